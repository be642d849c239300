#include "export/workbook_export.h"
