// Interpreter dispatch for guest code without trusted native code, with its
// precise slices and the load/store shadow replay.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_ls_mode;           // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_replay_active;  // 1 while a shadow replay runs
extern int32_t g_precise_mode;      // 1 while a precise slice runs

// Drops a pending delayed load (after a state restore).
void dirty_ram_ld_delay_discard(void);
// Resynchronises the interpreter's interrupt bookkeeping after a restore.
void dirty_ram_irq_ambient_resync_after_restore(void);

#ifdef __cplusplus
}
#endif
