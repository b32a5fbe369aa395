// The event ring: a fixed ring of timestamped machine events for diagnosis.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns the execution context code (1 compiled, 2 overlay loading, 3
// interpreter).
int event_ring_record_aux(int32_t kind, int32_t value, int32_t aux);

#ifdef __cplusplus
}
#endif
