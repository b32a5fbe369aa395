// DMA controller.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void dma_advance(uint32_t cycles);
// Cycles to the next internal step that must be serviced (0xFFFFFFFF: none).
uint32_t dma_cycles_to_internal_event(void);
// Cycles to the next completion interrupt among the I_STAT bits in mask;
// the deliverable form counts only channels DICR lets through.
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);

#ifdef __cplusplus
}
#endif
