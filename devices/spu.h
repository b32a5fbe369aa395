// SPU registers 0x1F801C00..0x1F801FFF (16-bit values).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);

uint32_t spu_ctrl_read(void);  // SPUCNT, 16 bits

// DMA channel 4 side: one word at the transfer address, which advances by 4.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);

#ifdef __cplusplus
}
#endif
