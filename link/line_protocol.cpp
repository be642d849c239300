#include "link/line_protocol.h"
