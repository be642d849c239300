#include "processing/autotune.h"
