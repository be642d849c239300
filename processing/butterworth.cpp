#include "processing/butterworth.h"
