// BIOS high-level emulation of the kernel event calls and the boot shell.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 = handled, 0 = run the BIOS code.
typedef int32_t (*PsxBiosHleHook)(CPUState* cpu, uint32_t address);

PsxBiosHleHook psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip);

#ifdef __cplusplus
}
#endif
