// The interrupt controller: I_STAT and I_MASK, and the CAUSE IP2 mirror of
// "an enabled interrupt is pending", so translated code and the interrupt
// check only test the CPU state. Devices raise lines through psx_irq_raise;
// the guest acknowledges and masks through the bus.
//
// State: I_STAT and I_MASK (psx_i_stat, psx_i_mask; this module is their only
// writer), the pointer to the CPU's CAUSE register and the table of device
// inputs the clocks read. The vblank clock, the SPU sample event, the frame
// gate and the memory-card vblank hold are modules of their own beside this
// one.
// Invariant: after every change of I_STAT or I_MASK, CAUSE bit 10 is set
// exactly when I_STAT & I_MASK & 0x7FF is non-zero; the other CAUSE bits are
// left alone.
#include "core/machine/interrupts.h"

#include <cstdlib>

#include "core/machine/bus_devices.h"
#include "core/machine/interrupts_bus.h"
#include "core/machine/card_vblank_hold.h"
#include "core/hooks/device_calls.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/irq_inputs.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "core/machine/vblank_clock.h"

namespace {

inline void refresh_ip2() { interrupts_refresh_ip2_inline(); }

}  // namespace

extern "C" {

uint32_t* g_irq_cause_ptr = nullptr;

const PsxIrqInputs g_irq_real_inputs = {spu_ctrl_read, sio_get_seq, sio_card_protocol_active};
const PsxIrqInputs* g_irq_inputs = &g_irq_real_inputs;

void psx_irq_raise(int32_t line, int32_t source_value) {
  psx_i_stat |= 1u << (static_cast<uint32_t>(line) & 31u);
  refresh_ip2();
  device_trace_note(static_cast<uint32_t>(line), static_cast<uint32_t>(source_value));
}

void psx_irq_refresh_cause_ip2(void) { refresh_ip2(); }

void interrupts_set_inputs(const PsxIrqInputs* inputs) {
  g_irq_inputs = inputs ? inputs : &g_irq_real_inputs;
}

const PsxIrqInputs* interrupts_real_inputs(void) { return &g_irq_real_inputs; }

void psx_irq_set_cause_ptr(uint32_t* cause) {
  g_irq_cause_ptr = cause;
  refresh_ip2();
}

void interrupts_init(void) {
  interrupt_check_reset_for_init();
  vblank_clock_init();
  psx_i_stat = 0;
  psx_i_mask = 0;
  card_hold_reset();
  refresh_ip2();
}

void interrupts_resync_after_restore(void) {
  interrupt_check_resync_after_restore();
  vblank_clock_restart_dispatch_count();
  card_hold_reset();
  // The snapshot wrote I_STAT and I_MASK behind our back.
  refresh_ip2();
  gpu_vblank_clear_deferred_present();
}

uint32_t cycles_to_next_event(void) {
  uint32_t mask = psx_i_mask;
  uint32_t best = 0xFFFFFFFFu;
  auto take = [&best](uint32_t v) {
    if (v < best) best = v;
  };
  if (mask & 1u) take(interrupts_cycles_to_vblank());
  take(timers_cycles_to_irq(mask));
  take(cdrom_cycles_to_irq(mask));
  take(dma_cycles_to_irq(mask));
  take(sio_cycles_to_irq(mask));
  return best;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// I_STAT and I_MASK: the registers themselves, the guest's access to them
// through the bus, and the I_MASK write trace. Nothing outside this module
// writes them; after every change here IP2 is refreshed, except where a
// raise that refreshes it follows at once.

namespace {

PsxImaskTraceRecord imask_trace[PSX_IMASK_TRACE_SIZE];
uint32_t imask_trace_next = 0;
uint64_t imask_trace_count = 0;
uint32_t imask_bit7_set_count = 0;
uint32_t imask_bit7_clear_count = 0;

}  // namespace

extern "C" {

// The bus's I_STAT load and acknowledge are inline (core/machine/interrupts_bus.h).
void interrupts_write_mask_masked(uint32_t value, uint32_t mask, uint32_t width) {
  const uint32_t old = psx_i_mask;
  const uint32_t merged = old ^ ((value ^ old) & mask);
  uint32_t now = merged & 0x7FFu;
  uint8_t set = 0, cleared = 0;
  if ((old & 0x80u) && !(merged & 0x80u)) {
    if (sio_card_should_hold_imask_bit7()) {
      // A memory-card transfer is in flight: keep the line open and make
      // sure its pending interrupt is not lost.
      now |= 0x80u;
      psx_i_stat |= 0x80u;
    } else {
      cleared = 1;
    }
  } else if (!(old & 0x80u) && (merged & 0x80u)) {
    set = 1;
  }
  psx_i_mask = now;
  PsxImaskTraceRecord& r = imask_trace[imask_trace_next];
  r.old_mask = old;
  r.new_mask = now;
  r.func = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
  r.width = static_cast<uint8_t>(width);
  r.bit7_set = set;
  r.bit7_cleared = cleared;
  r.in_exception = static_cast<uint8_t>(psx_get_in_exception());
  imask_trace_next = (imask_trace_next + 1) & (PSX_IMASK_TRACE_SIZE - 1);
  imask_trace_count++;
  if (set) imask_bit7_set_count++;
  if (cleared) imask_bit7_clear_count++;
  sio_card_handoff_on_imask(old, now);
  refresh_ip2();
}

uint32_t psx_i_stat = 0;
uint32_t psx_i_mask = 0;
uint64_t g_vblank_ack_count = 0;

void interrupts_clear_registers(void) {
  psx_i_stat = 0;
  psx_i_mask = 0;
}

void psx_irq_reopen_line(int32_t line) {
  const uint32_t bit = 1u << (static_cast<uint32_t>(line) & 31u);
  psx_i_mask |= bit;
  psx_i_stat &= ~bit;
  refresh_ip2();
}

uint32_t memory_get_imask_bit7_set_count(void) { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count(void) { return imask_bit7_clear_count; }
const PsxImaskTraceRecord* memory_get_imask_trace(uint32_t* out_index, uint64_t* out_count) {
  if (out_index) *out_index = imask_trace_next;
  if (out_count) *out_count = imask_trace_count;
  return imask_trace;
}

}  // extern "C"
