// Exports of libKnetE622.
#include "knet/core/library.h"

KNET_COMMON_EXPORTS(E622, knet::kFamilyE622)
