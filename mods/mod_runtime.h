// Mod runtime: what other folders call of the committed mod plan.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Applies the committed plan's disc writes and overlays to one sector just
// read (raw 0: 2048 user bytes; raw 1: the 2352-byte raw sector), in place.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

#ifdef __cplusplus
}
#endif
