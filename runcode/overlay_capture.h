// Capture of guest code loaded at run time: the hooks around CD-ROM DMA into RAM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Before the first word of a CD-ROM transfer lands below 0x1C0000.
void overlay_capture_before_dma(uint32_t address, uint32_t bytes);
// When such a transfer completes; data points at the bytes in RAM.
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data);

#ifdef __cplusplus
}
#endif
