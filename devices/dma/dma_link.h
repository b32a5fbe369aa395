// Private to the DMA controller's files: what the diagnostics read of the
// controller without touching its registers' side effects.
#pragma once

#include <stdint.h>

void dma_debug_channel_regs(int ch, uint32_t* madr, uint32_t* bcr, uint32_t* chcr);
uint32_t dma_debug_initiator_pc(int ch);
int dma_debug_walk_active();
