// The host frame counter: one per presented vblank, 0 at session start.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint64_t s_frame_count;

#ifdef __cplusplus
}
#endif
