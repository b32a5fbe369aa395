// CPU timing model: multiply/divide and GTE ready cycles, instruction cache.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t psx_gte_cmd_latency(uint32_t command);
void psx_gte_set(CPUState* cpu, uint32_t latency);

#ifdef __cplusplus
}
#endif
