// Zero-filled allocation of the precision tables; see precision_alloc.h.
// No state.
#include "core/precision_alloc.h"

#include <cstdlib>

extern "C" void* precision_table_alloc(size_t bytes) { return std::calloc(1, bytes); }
