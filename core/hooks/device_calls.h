// What core calls in the devices above it (serial port, CD-ROM, DMA, SPU,
// GPU). Core owns these declarations; the devices define them, with the same
// signatures their own headers give. The cycle service steps the devices
// through the machine's device table (core/timing/psx_cycles.h); this header holds
// the few entry points and words the clocks, the interrupt controller and the
// interrupt check reach directly.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// SPU: the control register (bit 6: sample events wanted).
uint32_t spu_ctrl_read(void);
extern const uint16_t* const g_spu_ctrl_reg;

// Serial port: byte-trace sequence and the memory-card transfer in flight.
int32_t sio_get_seq(void);
extern uint32_t g_sio_byte_seq;
int sio_card_protocol_active(void);
void sio_ovik_card_unstick_pump(void);
uint32_t sio_cycles_to_irq(uint32_t i_mask);

// CD-ROM and DMA: interrupt distances (debug server) and what the
// interrupt check records about a transfer in flight.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// 1 while the CD-ROM is reading data for the game (the load accelerator).
int cdrom_load_in_progress(void);
uint32_t dma_cycles_to_irq(uint32_t imask);
int dma_cdrom_transfer_active(void);
extern int32_t g_dma_exec_depth;

// GPU: the frame hand-off at vblank and the deferred present.
void gpu_vblank_tick(void);
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_flush_present(void);
void gpu_vblank_release_present_flush_guard(void);

#ifdef __cplusplus
}
#endif
