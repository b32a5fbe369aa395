// Kernel bless: which translated kernel bodies still match the ROM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void kbless_note_write(uint32_t offset);
void psx_kernel_bless_reset_for_boot(void);
int psx_kernel_bless_dispatchable(uint32_t offset);
int psx_kernel_patch_range_ends_at(uint32_t offset);
void psx_kernel_bless_note_range(uint32_t offset, uint32_t len);

#ifdef __cplusplus
}
#endif
