// Stand-in for the translated BIOS and game code. The external code
// generator is not available on this platform, so a build made by the
// project's own generator links this library instead of translated code: its
// backend records name the BIOS image they were made for, and their dispatch
// entry points run every guest address through the runtime's own instruction
// executor (ROM and clean RAM here, dirty RAM through dirty_ram_dispatch).
//
// State: the instruction count of the stand-in's own loop. Invariants: every
// entry raises g_psx_dispatch_depth by one and every exit lowers it again;
// a call returns with cpu->pc 0 once the guest returns to its return address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/machine/psx_bios_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs guest code from pc until it leaves with no continuation (pc 0), a
// native call bails, or an escape unwinds it.
void standin_dispatch(CPUState* cpu, uint32_t pc);
// Runs the guest function at target until it returns to return_pc; leaves
// cpu->pc 0 then, or the address control went to when it left otherwise.
void standin_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_pc);

// Instructions run by the stand-in's own loop (not counting the ones the
// interpreter ran for dirty RAM).
extern uint64_t g_standin_insns_run;

// The identity of a BIOS image as a backend record states it.
typedef struct StandinImageId {
  uint32_t size;
  uint32_t crc32;
  uint32_t wordsum;   // 32-bit wrapping sum of the little-endian words
  char sha256[65];    // lower-case hex
} StandinImageId;
void standin_image_id(const uint8_t* data, size_t size, StandinImageId* out);

// Fills a descriptor and a backend record for an image (the two live as long
// as the caller keeps them; image_id must outlive them too). The kernel
// lists are empty: the stand-in has no translated kernel bodies.
void standin_make_backend(const StandinImageId* id, const char* image_id, int32_t bundled,
                          PsxBiosImage* image, PsxBiosBackend* record);

#ifdef __cplusplus
}
#endif
