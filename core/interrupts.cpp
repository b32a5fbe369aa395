// The interrupt controller: I_STAT and I_MASK, and the CAUSE IP2 mirror of
// "an enabled interrupt is pending", so translated code and the interrupt
// check only test the CPU state. Devices raise lines through psx_irq_raise;
// the guest acknowledges and masks through the bus.
//
// State: the pointer to the CPU's CAUSE register and the table of device
// inputs the clocks read. The storage of I_STAT and I_MASK is the bus's
// (psx_i_stat, psx_i_mask); their meaning is this module's. The vblank
// clock, the SPU sample event, the frame gate and the memory-card vblank hold
// are modules of their own beside this one.
// Invariant: after every change of I_STAT or I_MASK, CAUSE bit 10 is set
// exactly when I_STAT & I_MASK & 0x7FF is non-zero; the other CAUSE bits are
// left alone.
#include "core/interrupts.h"

#include "core/card_vblank_hold.h"
#include "core/device_calls.h"
#include "core/diag_hooks.h"
#include "core/interrupt_check.h"
#include "core/irq_inputs.h"
#include "core/memory.h"
#include "core/timers.h"
#include "core/vblank_clock.h"

namespace {

constexpr uint32_t kIrqLines = 0x7FFu;
constexpr uint32_t kCauseIp2 = 1u << 10;

uint32_t* s_cause_ptr = nullptr;

inline void refresh_ip2() {
  uint32_t* cause = s_cause_ptr;
  if (!cause) return;
  if (psx_i_stat & psx_i_mask & kIrqLines)
    *cause |= kCauseIp2;
  else
    *cause &= ~kCauseIp2;
}

}  // namespace

extern "C" {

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
  s_cause_ptr = cause;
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
