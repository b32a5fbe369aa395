// DMA controller registers and the state of the transfer executing now.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
// Partial register write: only the bits in lane_mask change.
void dma_write_masked(uint32_t address, uint32_t value, uint32_t lane_mask);

extern int32_t g_dma_exec_depth;    // above 0 while a transfer writes RAM
extern uint32_t g_dma_initiator_pc; // guest pc that started it, 0 if unknown
extern uint32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;

void dma_advance(uint32_t cycles);
// Cycles to the next internal step that must be serviced (0xFFFFFFFF: none).
uint32_t dma_cycles_to_internal_event(void);
// Cycles to the next completion interrupt among the I_STAT bits in mask;
// the deliverable form counts only channels DICR lets through.
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);

// 1 while channel 3 moves a sector into RAM (enabled, started, to RAM).
int dma_cdrom_transfer_active(void);

#ifdef __cplusplus
}
#endif
