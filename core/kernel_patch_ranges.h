// Kernel bless: which translated kernel bodies still match the ROM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void kbless_note_write(uint32_t offset);
void psx_kernel_bless_reset_for_boot(void);

#ifdef __cplusplus
}
#endif
