// Function trace and game-start detection.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int fntrace_is_game_started(void);

#ifdef __cplusplus
}
#endif
