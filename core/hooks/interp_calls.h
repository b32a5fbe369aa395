// What the BIOS HLE and the function trace use of the interpreter, which
// sits above the core: the execution-phase marker, the instruction-log
// freeze flag and the game-text queries. The interpreter defines them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What runs guest code now: 0 nothing, 1 the interpreter, 2 a native overlay
// function, 3 translated static code, 4 the GPU processing a GP0 word.
extern int32_t g_exec_phase;
// 1 once the interpreter's instruction log stopped changing.
extern int32_t g_insn_log_frozen;

// Whether an address lies in the game's executable text, and whether native
// game text may run there.
int32_t psx_game_address_in_text(uint32_t address);
int32_t psx_game_text_native_ok(uint32_t address);

#ifdef __cplusplus
}
#endif
