// Determinism self-check.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// C linkage, so both C and C++ code can call these.
int psx_selfcheck_enabled(void);
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc);

#ifdef __cplusplus
}
#endif
