// Rewind: periodic captures and the player's chosen snapshot.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes a due capture or loads the chosen snapshot (then does not return).
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc);

#ifdef __cplusplus
}
#endif
