// Crash reports and the fatal halt.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records the reason ("(fatal)" for null), writes the run report once and
// ends the process with exit status 1. Never returns.
__attribute__((noreturn)) void psx_fatal_halt(const char* reason);

// The reason recorded by the first psx_fatal_halt, or null.
const char* psx_fatal_halt_reason(void);

#ifdef __cplusplus
}
#endif
