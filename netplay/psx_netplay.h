// Netplay integration.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

int psx_netplay_active(void);  // 1 while a session runs
void psx_netplay_pump(void);
// Rollback snapshot work and a pending resume, at a safe point.
void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc);
// A recovery PC after the top-level dispatch ended; 0 when none.
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* pc_out);

#ifdef __cplusplus
}
#endif
