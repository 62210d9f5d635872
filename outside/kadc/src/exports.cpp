// The shared library's body comes whole from the core archive; this unit only
// gives the target a source of its own.
#include "velkor/kadc/kadc.h"
