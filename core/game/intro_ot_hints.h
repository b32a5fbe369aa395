// Intro ordering-table hints: guest ordering-table addresses that
// game-specific hooks report while the intro runs, so rendering hooks can
// tell which table carries a batch of primitives. Only addresses that are
// multiples of 4 in 0x800F0000..0x800F7FFF are taken.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void psx_sarn_note_wood_batch_ot(uint32_t ot);
// Tags "CODE", "GLOW" and "BOX_" (as bytes in memory) also keep a per-tag
// address; any other tag sets only the general one.
void psx_sarn_note_wood_batch_ot_tagged(uint32_t ot, uint32_t tag);
// The code, glow or box table, the first one set in that order, else the
// general one (0 when nothing was reported).
uint32_t psx_sarn_wood_batch_ot(void);
void psx_sarn_note_sibling_ot_hint(uint32_t ot);
uint32_t psx_sarn_sibling_ot_hint(void);

#ifdef __cplusplus
}
#endif
