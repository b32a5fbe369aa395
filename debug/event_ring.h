// Global event ring of the diagnostics.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t event_ring_record_aux(int32_t kind, int32_t value, int32_t aux);

#ifdef __cplusplus
}
#endif
