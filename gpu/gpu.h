// GPU ports: GP0/GPUREAD at 0x1F801810, GP1/GPUSTAT at 0x1F801814.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
void gpu_write_gp0(uint32_t value);
void gpu_write_gp1(uint32_t value);
// Where the next GP0 word comes from (a register or a RAM address).
void gpu_set_gp0_source(uint32_t source);

#ifdef __cplusplus
}
#endif
