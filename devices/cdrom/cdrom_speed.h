// The CD-ROM controller's load-speed settings, read by the read stream's
// timing and recorded by the savestate section.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 = drive speed, N = N times faster, 0 = instant (paced per frame).
extern int32_t g_disc_speed_divisor;
// The divisor that becomes active once the game proper runs.
extern int32_t g_game_divisor;
// Sectors per 60 Hz frame in instant mode, 1..4096.
extern int32_t g_instant_max_per_frame;

#ifdef __cplusplus
}
#endif
