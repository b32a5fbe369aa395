// Entry points of the core/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"

extern "C" {

// interrupts
uint32_t psx_i_stat = 0;
uint32_t psx_i_mask = 0;
void psx_irq_raise(int32_t, int32_t) {}
void psx_irq_refresh_cause_ip2(void) {}
void psx_irq_set_cause_ptr(uint32_t*) {}
void interrupts_init(void) {}
void interrupts_resync_after_restore(void) {}
void interrupts_set_vblank_divisor(uint32_t) {}
uint32_t interrupts_get_vblank_cycles(void) { return 0; }
uint32_t interrupts_cycles_to_vblank(void) { return 0; }
uint32_t interrupts_get_cycles_since_vblank(void) { return 0; }
void interrupts_set_cycles_since_vblank(uint32_t) {}
void interrupts_advance_cycles(uint32_t) {}
void interrupts_service_scheduled_events(void) {}
void psx_set_midframe_audio_pump(void (*)(void)) {}
uint32_t psx_spu_sample_event_cycles_to_next(void) { return 0; }
void psx_spu_sample_event_service(void) {}

// psx_cycles
uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
uint32_t g_psx_cpu_overclock = 1;
void psx_devices_service_to_now(void) {}
void psx_advance_cycles(uint32_t) {}
void psx_devices_mmio_sync(void) {}
uint64_t psx_get_cycle_count(void) { return 0; }

// memory
uint8_t* memory_get_ram_ptr(void) { return nullptr; }

}  // extern "C"

// PGXP precise-coordinate shadows
#include "core/pgxp.h"
extern "C" {
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_gte_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}
int pgxp_suppress_begin(void) { return 0; }
void pgxp_suppress_end(void) {}
void pgxp_invalidate_all(void) {}
}

// CPU timing model
#include "core/psx_icache.h"
extern "C" {
uint32_t psx_gte_cmd_latency(uint32_t) { return 0; }
void psx_gte_set(CPUState*, uint32_t) {}
}
