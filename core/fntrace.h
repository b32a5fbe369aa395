// Function trace and game-start detection.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int fntrace_is_game_started(void);
struct CPUState;
void fntrace_maybe_mark_game_started(struct CPUState* cpu, uint32_t pc);

#ifdef __cplusplus
}
#endif
