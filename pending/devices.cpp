// Entry points of the devices/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "devices/spu.h"

extern "C" {

// sio
void sio_advance(uint32_t) {}
uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
int32_t sio_get_seq(void) { return 0; }
int sio_card_protocol_active(void) { return 0; }

// cdrom
void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

// dma
void dma_advance(uint32_t) {}
uint32_t dma_cycles_to_internal_event(void) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_deliverable_irq(uint32_t) { return 0xFFFFFFFFu; }

// spu
uint32_t spu_ctrl_read(void) { return 0; }

}  // extern "C"
