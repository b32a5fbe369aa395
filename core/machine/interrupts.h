// The interrupt component: the controller (I_STAT/I_MASK and the CAUSE IP2
// mirror, core/machine/interrupts.cpp), the vblank clock (core/machine/vblank_clock.cpp), the
// SPU sample event (core/machine/spu_sample_event.cpp), the debugging frame gate
// (core/machine/frame_gate.cpp) and the memory-card vblank hold
// (core/machine/card_vblank_hold.cpp). The controller owns I_STAT and I_MASK
// (psx_i_stat, psx_i_mask) and is their only writer: devices raise lines
// through psx_irq_raise, the guest reaches the registers through the bus
// (interrupts_bus_read / interrupts_bus_write, inline in
// core/machine/interrupts_bus.h); everyone else only reads them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t psx_i_stat;  // bits 0..10
extern uint32_t psx_i_mask;  // 11 bits

// Guest frame length at speed 1, by video region.
#define PSX_FRAME_CYCLES_NTSC 564480u
#define PSX_FRAME_CYCLES_PAL 677376u

void psx_irq_raise(int32_t line, int32_t source_value);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);

// Non-zero while a guest exception handler runs (the interrupt check).
uint32_t psx_get_in_exception(void);
// Guest PC of the last interrupt check and the resume PC armed by compiled
// code for interrupt delivery (0 when none).
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);

// Checks completed since the last vblank (the interrupt check counts them).
void interrupts_note_check_dispatch(void);
int32_t interrupts_get_dispatch_count(void);

void interrupts_init(void);
void interrupts_resync_after_restore(void);
// Region frame length that the speed divisor divides (0 means NTSC).
void interrupts_set_frame_base_cycles(uint32_t cycles);
uint32_t interrupts_get_frame_base_cycles(void);
void interrupts_set_vblank_divisor(uint32_t divisor);
uint32_t interrupts_get_vblank_cycles(void);
uint32_t interrupts_cycles_to_vblank(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception);

// Fewest cycles to the next interrupt I_MASK lets through (0xFFFFFFFF: none).
uint32_t cycles_to_next_event(void);

void psx_set_midframe_audio_pump(void (*pump)(void));
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);

// Debugging frame gate: adds extra (0..15) to a guest word at every vblank.
void psx_frame_gate_set(uint32_t address, int32_t extra);
void psx_frame_gate_get(uint32_t* address, uint32_t* extra, uint64_t* ticks, uint32_t* word);

extern uint64_t g_vblank_raise_count;

// What the scheduled events read from other devices. The running system
// uses the real devices; tests install scripted ones (null restores).
typedef struct PsxIrqInputs {
  uint32_t (*spu_ctrl_read)(void);
  int32_t (*sio_get_seq)(void);
  int (*sio_card_protocol_active)(void);
} PsxIrqInputs;
void interrupts_set_inputs(const PsxIrqInputs* inputs);
const PsxIrqInputs* interrupts_real_inputs(void);

// The sample event's switch and diagnostic counters are read and bumped at
// every device service.
// PSX_SPU_SAMPLE_EVENTS, cached: -1 not read yet, 0 off, 1 on.
extern int32_t g_spu_sample_events_switch;
int32_t psx_spu_sample_events_parse(const char* value);

extern uint64_t g_spu_sample_deadline_queries;
extern uint64_t g_spu_sample_mode_rejects;
extern uint64_t g_spu_sample_pump_null_rejects;
extern uint64_t g_spu_sample_ctrl_rejects;
extern uint64_t g_spu_sample_enabled_queries;
extern uint32_t g_spu_sample_last_query_phase;
extern uint32_t g_spu_sample_last_query_delta;
extern uint64_t g_spu_sample_service_checks;
extern uint64_t g_spu_sample_enabled_services;
extern uint32_t g_spu_sample_last_service_phase;
extern uint64_t g_spu_sample_raw_boundaries;
extern uint64_t g_spu_sample_deferred_mismatches;
extern uint64_t g_spu_sample_service_pumps;

// Zeroes I_STAT and I_MASK (the bus's reset at BIOS load).
void interrupts_clear_registers(void);
// Opens a line afresh: I_MASK lets it through and its I_STAT bit is cleared,
// so that a raise which follows is a new edge (the serial port's memory-card
// hand-off).
void psx_irq_reopen_line(int32_t line);

// Guest writes that clear I_STAT bit 0; only grows.
extern uint64_t g_vblank_ack_count;

// I_MASK write trace: one record per guest write of I_MASK.
typedef struct PsxImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func;      // g_debug_current_func_addr
  uint32_t store_pc;  // g_debug_last_store_pc
  uint8_t width;      // 32, 16 or 8
  uint8_t bit7_set;
  uint8_t bit7_cleared;
  uint8_t in_exception;
} PsxImaskTraceRecord;
#define PSX_IMASK_TRACE_SIZE 4096u

uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);
const PsxImaskTraceRecord* memory_get_imask_trace(uint32_t* out_index, uint64_t* out_count);

#ifdef __cplusplus
}
#endif
