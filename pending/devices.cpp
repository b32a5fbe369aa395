// Entry points of the devices/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"

extern "C" {

// dma
uint32_t dma_read(uint32_t) { return 0; }
void dma_write(uint32_t, uint32_t) {}
void dma_write_masked(uint32_t, uint32_t, uint32_t) {}
int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
uint32_t g_dma_cur_ch = 0;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
void dma_advance(uint32_t) {}
uint32_t dma_cycles_to_internal_event(void) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_deliverable_irq(uint32_t) { return 0xFFFFFFFFu; }

// cdrom
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

// audio_trace
void audio_trace_pcm(int, const int16_t*, int) {}
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}

// spu event ring
void spu_event_record(uint8_t, uint8_t, uint32_t) {}
void spu_event_reset(void) {}

// spu_shadow
int spu_shadow_enabled(void) { return 0; }
void spu_shadow_reset(void) {}
void spu_shadow_process(int16_t*, int) {}

}  // extern "C"
