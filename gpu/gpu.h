// GPU.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Per-vblank work and the frame hand-off to the host.
void gpu_vblank_tick(void);
// Forgets an owed present (after a state restore).
void gpu_vblank_clear_deferred_present(void);

#ifdef __cplusplus
}
#endif
