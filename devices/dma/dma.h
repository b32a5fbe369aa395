// DMA controller: seven channels at 0x1F801080..0x1F8010FF (MADR, BCR, CHCR
// each), DPCR and DICR. Transfers to the GPU in block mode, the SPU, PIO and
// the ordering-table clear move at once; MDEC, CD-ROM and the GPU linked-list
// walk are paced against guest cycles through dma_advance.
#pragma once

#include <stdint.h>

#include "core/machine/bus_devices.h"
// dma_cdrom_transfer_active: declared where the CD-ROM below asks for it.
#include "devices/cdrom/dma_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
// Partial register write: only the bits in lane_mask change.
void dma_write_masked(uint32_t address, uint32_t value, uint32_t lane_mask);

// Session reset.
void dma_init(void);
// Cycle service: spend `cycles` on paced and deferred work.
void dma_advance(uint32_t cycles);
// Cycles until dma_advance has work (1: at once; 0xFFFFFFFF: none).
uint32_t dma_cycles_to_internal_event(void);
// 1 while dma_advance would do nothing and dma_cycles_to_internal_event
// answers none, so the cycle service may skip both; set by dma_advance,
// cleared by every register store and by dma_init.
extern int32_t g_dma_idle;
// Estimates of the next DMA interrupt; 0xFFFFFFFF when imask bit 3 is clear.
uint32_t dma_cycles_to_irq(uint32_t imask);
// The same, counting only sources whose DICR enable and master enable are set.
uint32_t dma_cycles_to_deliverable_irq(uint32_t imask);

uint32_t dma_get_dicr(void);  // with the computed master flag in bit 31
uint32_t dma_get_dpcr(void);

// Savestate section: 253 bytes, a pure function of the controller's state.
// dma_snapshot_read returns 1 when it restored the section, 0 (changing
// nothing) for a wrong size, a null or short buffer or an inconsistent walker.
uint32_t dma_snapshot_bytes(void);
void dma_snapshot_write(uint8_t* buf);
int dma_snapshot_read(const uint8_t* buf, uint32_t len);

// Published while DMA work runs so the bus sees its memory accesses as DMA:
// g_dma_exec_depth, g_dma_initiator_pc, g_dma_cur_ch, g_dma_cur_madr and
// g_dma_cur_bcr, declared in core/machine/bus_devices.h.

#ifdef __cplusplus
}
#endif
