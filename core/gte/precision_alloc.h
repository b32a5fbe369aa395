// Zero-filled allocation of the large precision tables (the PGXP RAM shadows
// and the geometry-correction cache). A file of its own so tests can make it
// fail at link time and see each feature stay off.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// bytes of zeroes, or null when the memory is not there. Never freed.
void* precision_table_alloc(size_t bytes);

#ifdef __cplusplus
}
#endif
