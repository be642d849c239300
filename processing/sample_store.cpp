#include "processing/sample_store.h"
