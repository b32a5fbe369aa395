// Interrupt controller: I_STAT/I_MASK, the CAUSE IP2 mirror, the vblank clock
// and the SPU sample event. The bus owns the storage of I_STAT and I_MASK
// (psx_i_stat, psx_i_mask); this module owns their meaning.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t psx_i_stat;  // bits 0..10
extern uint32_t psx_i_mask;  // 11 bits

void psx_irq_raise(int32_t line, int32_t source_value);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);

void interrupts_init(void);
void interrupts_resync_after_restore(void);
void interrupts_set_vblank_divisor(uint32_t divisor);
uint32_t interrupts_get_vblank_cycles(void);
uint32_t interrupts_cycles_to_vblank(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);

void psx_set_midframe_audio_pump(void (*pump)(void));
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);

// 1 while a guest exception handler runs.
uint32_t psx_get_in_exception(void);
// Guest PC of the last interrupt check and the resume PC armed by compiled
// code for interrupt delivery (0 when none).
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);

#ifdef __cplusplus
}
#endif
