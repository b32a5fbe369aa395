// Savestates: queued save and load requests served at the core's safe point.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Serves the queue; a load resumes the guest elsewhere and does not return.
void savestate_poll(CPUState* cpu, uint32_t resume_pc);

#ifdef __cplusplus
}
#endif
