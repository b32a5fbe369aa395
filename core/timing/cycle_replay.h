// The cycle replay's flag, read by the slow advance path. Internal to core;
// the entry points are declared in core/timing/psx_cycles.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_psx_cycle_replay_active;  // 1 between begin and end

#ifdef __cplusplus
}
#endif
