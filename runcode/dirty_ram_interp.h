// Dispatch into guest code that has no trusted native translation.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What runs guest code now: 0 nothing, 1 the interpreter, 2 a native overlay
// function, 3 translated static code, 4 the GPU processing a GP0 word.
extern int32_t g_exec_phase;

#ifdef __cplusplus
}
#endif
