// Event ring: a fixed ring of timed machine events.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each appends one record and returns the execution context recorded.
int event_ring_record(int kind, int detail);
int event_ring_record_aux(int kind, int detail, uint32_t aux);

#ifdef __cplusplus
}
#endif
