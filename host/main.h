// Process start-up and the emulation session loop.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host frame counter: 0 at session start, one more per presented vblank. Its
// low 32 bits stamp rings, tags and histories.
extern uint64_t s_frame_count;

#ifdef __cplusplus
}
#endif
