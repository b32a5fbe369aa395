// Serial port 0: the registers, byte pacing, /ACK timing and interrupt 7. A
// byte written to the data register shifts out for 1088 cycles; the
// addressed device answers when the shift ends (the pad protocol in
// sio_pad.cpp, the memory-card protocol in sio_card.cpp), and its /ACK
// shows (and may raise interrupt 7) 170 cycles later. The pacing the cycle
// service runs on every advance stays in this one unit. The port's state
// and shared helpers live in sio_state.cpp, its savestate section in
// sio_savestate.cpp; the diagnostic rings (byte trace, interrupt ring) are
// cleared at initialisation and never saved.
// Invariants: time only passes through sio_advance, sio_tick and
// sio_tick_quantum; whatever comes from outside the cycle service clears
// g_sio_idle first.
#include "devices/sio/sio.h"

#include <cstdlib>
#include <cstring>

#include "core/util/big_table.h"
#include "core/machine/bus_devices.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio_internal.h"
#include "devices/sio/sio_link.h"

using namespace sio_internal;

namespace {

// --- byte routing and pacing -----------------------------------------------
void route_byte_to_device(uint8_t b) {
  ++g_sio_byte_seq;
  s_dev_acked = false;
  if (active_device == DEV_NONE) {
    selected_slot = (sio_ctrl & CTRL_PORT2) ? 1 : 0;
    if (b == 0x01) {
      card_suspend_live();
      active_device = DEV_PAD;
      pad_process_byte(b);
    } else if (b == 0x81) {
      card_probe(true);
      return;
    } else if (!card_try_resume(b)) {
      reply_none();
    } else {
      return;
    }
  } else if (active_device == DEV_PAD) {
    pad_process_byte(b);
  } else if (mc.state != 0) {
    card_byte(b);
    return;
  } else if (b == 0x81) {
    card_probe(false);
    return;
  } else {
    active_device = DEV_NONE;
    if (b == 0x01) {
      active_device = DEV_PAD;
      pad_process_byte(b);
    } else {
      reply_none();
    }
  }
  if (sio_txn_open) txn_append(b, sio_rx_data);
}

// Routes one byte and records it in the byte trace.
void route_byte(uint8_t b) {
  const uint8_t card_before = static_cast<uint8_t>(mc.state);
  const uint8_t dev_before = static_cast<uint8_t>(active_device);
  const uint32_t aborts = s_mc_abort_count;
  route_byte_to_device(b);
  SioTraceEntry& e = s_trace[s_trace_idx];
  e.seq = g_sio_byte_seq;
  e.tx = b;
  e.rx = sio_rx_data;
  e.card_before = card_before;
  e.card_after = static_cast<uint8_t>(mc.state);
  e.dev_before = dev_before;
  e.dev_after = static_cast<uint8_t>(active_device);
  e.ctrl = sio_ctrl;
  e.func = g_debug_current_func_addr;
  e.abort_inc = s_mc_abort_count != aborts ? 1 : 0;
  e.countdown = static_cast<uint8_t>(sio_irq_countdown < 0 ? 0 : sio_irq_countdown > 255 ? 255 : sio_irq_countdown);
  e.in_exception = psx_get_in_exception() ? 1 : 0;
  e.guest_7514 = guest_byte(kWatchedByte);
  e.cpu_status = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
  e.slot0_state = static_cast<uint8_t>(mc_slots[0].state);
  e.slot1_state = static_cast<uint8_t>(mc_slots[1].state);
  s_trace_idx = (s_trace_idx + 1) & (kDiagRing - 1);
}

void finish_if_idle() {
  if (!work_pending()) g_sio_timing_active = 0;
}

void fire_ack() {
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_stat |= STAT_ACK;
  sio_ack_visible_reads = 2;
  if (!sio_pending_ack_irq_en && !(sio_ctrl & CTRL_ACK_IRQ_EN)) {
    finish_if_idle();
    return;
  }
  const bool card = sio_irq_pending_source == 1 || active_device == DEV_CARD;
  if (!card) {
    sio_stat |= STAT_IRQ;
    sio_pending_ack_irq_en = 0;
    raise_line7(0);
  } else if (psx_i_stat & 0x80) {
    // The previous serial interrupt is not acknowledged yet: raising now
    // would merge the two, so try again shortly.
    sio_pending_ack = 1;
    sio_ack_remaining = kCardAckRetryCycles;
    sio_pending_ack_irq_en = 1;
    g_sio_timing_active = 1;
    handoff_push(8, 0);
  } else {
    sio_stat |= STAT_IRQ;
    raise_line7(0);
    push_card_holdoff();
    handoff_push(5, 0);
  }
  finish_if_idle();
}

void start_shift(uint8_t b, int32_t irq_en) {
  sio_shift_active = 1;
  sio_shift_byte = b;
  sio_shift_remaining = scaled(kShiftCycles);
  sio_shift_ack_irq_en = irq_en;
  g_sio_timing_active = 1;
}

void complete_shift() {
  route_byte(sio_shift_byte);
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  const bool card = active_device == DEV_CARD;
  sio_irq_pending_source = card ? 1 : 2;
  sio_irq_pending_slot = static_cast<uint8_t>(card ? mc_slot : selected_slot);
  sio_irq_pending_mc_state = static_cast<uint8_t>(mc.state);
  sio_irq_pending_byte_seq = g_sio_byte_seq;
  const int32_t delay = scaled(kAckCycles);
  sio_irq_pending_delay = static_cast<uint8_t>(delay > 255 ? 255 : delay);
  if (s_dev_acked) {
    sio_pending_ack = 1;
    sio_ack_remaining = delay;
    sio_pending_ack_irq_en = sio_shift_ack_irq_en;
  }
  // The device's acknowledge only shows once the /ACK fires.
  sio_stat &= ~STAT_ACK;
  if (sio_tx_buffered) {
    sio_tx_buffered = 0;
    ++s_tx_promotions;
    ++sio_bus_byte_index;
    start_shift(sio_tx_buffer, sio_tx_buffer_ack_irq_en);
    sio_stat |= STAT_RX_READY | STAT_TX_IDLE;
  } else {
    sio_stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_IDLE;
    if (!sio_pending_ack) g_sio_timing_active = 0;
  }
}

// Runs at most one event within n cycles; time past that event is not carried.
void pace_walk(int32_t n) {
  if (n <= 0) {
    if (sio_shift_active && sio_shift_remaining <= 0) complete_shift();
    else if (sio_pending_ack && sio_ack_remaining <= 0) fire_ack();
    return;
  }
  if (!sio_shift_active) {
    if (!sio_pending_ack) return;
    if (sio_ack_remaining <= n) fire_ack();
    else sio_ack_remaining -= n;
    return;
  }
  if (!sio_pending_ack) {
    if (sio_shift_remaining <= n) complete_shift();
    else sio_shift_remaining -= n;
    return;
  }
  if (sio_ack_remaining <= 0) {
    if (sio_shift_remaining <= 0) complete_shift();
    else fire_ack();
    return;
  }
  if (sio_ack_remaining < sio_shift_remaining) {
    if (sio_ack_remaining <= n) {
      sio_shift_remaining -= sio_ack_remaining;
      fire_ack();
    } else {
      sio_ack_remaining -= n;
      sio_shift_remaining -= n;
    }
  } else if (sio_shift_remaining < sio_ack_remaining) {
    if (sio_shift_remaining <= n) {
      sio_ack_remaining -= sio_shift_remaining;
      complete_shift();
    } else {
      sio_ack_remaining -= n;
      sio_shift_remaining -= n;
    }
  } else if (sio_shift_remaining <= n) {
    sio_ack_remaining = 0;  // fires on the next walk
    complete_shift();
  } else {
    sio_ack_remaining -= n;
    sio_shift_remaining -= n;
  }
}

void countdown_step() {
  if (!sio_irq_pending) return;
  if (sio_irq_countdown > 0) --sio_irq_countdown;
  if (sio_irq_countdown > 0) return;
  sio_irq_pending = 0;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE | STAT_ACK | STAT_IRQ;
  sio_ack_visible_reads = 2;
  raise_line7(1);
}

void count_access() {
  if ((++s_access_count & 1023) == 0) debug_server_poll();
}

// Synchronous pad byte: answered at once, its /ACK paced as shift plus delay.
void pad_sync_byte(uint8_t b) {
  ++sio_bus_byte_index;
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_bus_owner = 2;
  g_sio_timing_active = 0;
  route_byte(b);
  if (s_dev_acked && (sio_ctrl & CTRL_ACK_IRQ_EN)) {
    sio_stat &= ~(STAT_TX_READY | STAT_TX_IDLE | STAT_ACK);
    sio_pending_ack = 1;
    sio_pending_ack_irq_en = 1;
    sio_ack_remaining = scaled(kAckCycles) + scaled(kShiftCycles);
    sio_irq_pending_source = 2;
    sio_irq_pending_slot = static_cast<uint8_t>(selected_slot);
    sio_irq_pending_byte_seq = g_sio_byte_seq;
    g_sio_timing_active = 1;
    event_ring_record_aux(9, 28, 0);
  } else {
    sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  }
}

void data_write(uint8_t b) {
  ++s_tx_writes;
  sio_tx_data = b;
  s_last_ctrl_on_tx = sio_ctrl;
  if (b == 0x81 && (sio_ctrl & CTRL_SELECT)) s_card_handoff_armed = 1;
  if (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57) handoff_push(4, b);
  if (!(sio_ctrl & CTRL_TX_ENABLE)) {
    ++s_tx_gated;
    return;
  }
  if (pad_sync_rx() && active_device != DEV_CARD &&
      (active_device == DEV_PAD || sio_bus_owner == 2 || b == 0x01)) {
    pad_sync_byte(b);
    return;
  }
  if (sio_bus_byte_index == 0) sio_bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
  ++sio_bus_byte_index;
  const int32_t irq_en = (sio_ctrl & CTRL_ACK_IRQ_EN) ? 1 : 0;
  if (!sio_shift_active) {
    start_shift(b, irq_en);
    sio_stat &= ~(STAT_TX_READY | STAT_TX_IDLE);
  } else if (!sio_tx_buffered) {
    sio_tx_buffered = 1;
    sio_tx_buffer = b;
    sio_tx_buffer_ack_irq_en = irq_en;
    sio_stat &= ~STAT_TX_IDLE;
    ++s_tx_buffered_writes;
  } else {
    ++s_tx_dropped;
  }
}

void cancel_pending_work() {
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_tx_buffered = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  g_sio_timing_active = 0;
}

void port_reset() {
  if (card_busy() || sio_txn_open) {
    if (mc.state != 0) {
      ++s_mc_abort_count;
      s_mc_abort_state = static_cast<uint32_t>(mc.state);
      s_mc_abort_ctrl = sio_ctrl;
    }
    txn_close(3, mc.state);
  }
  sio_stat = 5;
  sio_mode = 0;
  sio_ctrl = 0;
  sio_baud = 0;
  pad_machine_idle();
  reset_card_state(mc);
  reset_card_state(mc_slots[0]);
  reset_card_state(mc_slots[1]);
  active_device = DEV_NONE;
  sio_irq_pending = 0;
  sio_irq_countdown = 0;
  clear_transfer_state();
  sio_ack_visible_reads = 0;
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
}

void end_selection() {
  // The card /ACK may re-arm itself here because the controller still holds
  // the previous interrupt; it must survive the end of the selection.
  bool rearmed = false;
  int32_t rearm_remaining = kCardAckRetryCycles;
  if (active_device == DEV_CARD) {
    if (sio_shift_active && sio_shift_remaining <= 0) complete_shift();
    if (sio_pending_ack) {
      handoff_push(7, 0);
      fire_ack();
      rearmed = sio_pending_ack != 0;
      if (rearmed && sio_ack_remaining > 0) rearm_remaining = sio_ack_remaining;
    }
  }
  if (active_device == DEV_CARD) {
    if (mc.state != 0) txn_close(6, mc.state);
    mc_slots[mc_slot].flag = mc.flag;
  }
  pad_machine_idle();
  end_card_state(mc);
  end_card_state(mc_slots[0]);
  end_card_state(mc_slots[1]);
  active_device = DEV_NONE;
  clear_transfer_state();
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
  if (rearmed) {
    sio_pending_ack = 1;
    sio_pending_ack_irq_en = 1;
    sio_ack_remaining = rearm_remaining;
    sio_irq_pending_source = 1;
    g_sio_timing_active = 1;
  }
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  unstick_pump();
}

void ctrl_write(uint16_t value) {
  const uint16_t old = sio_ctrl;
  sio_ctrl = value;
  if (value & CTRL_ACK) {
    sio_stat &= ~(STAT_ACK | STAT_IRQ);
    sio_ack_visible_reads = 0;
  }
  if (value & CTRL_RESET) port_reset();
  const bool sel_before = old & CTRL_SELECT;
  const bool sel_after = sio_ctrl & CTRL_SELECT;
  const bool tx_off = (old & CTRL_TX_ENABLE) && !(sio_ctrl & CTRL_TX_ENABLE);
  if (sel_before) {
    if (tx_off && work_pending()) {
      cancel_pending_work();
      if (!sel_after) {
        sio_bus_owner = 0;
        sio_bus_byte_index = 0;
      }
    }
    if (sel_after) return;
    end_selection();
  } else {
    if (sel_after) {
      sio_bus_owner = 0;
      sio_bus_byte_index = 0;
    }
    if (tx_off && work_pending()) cancel_pending_work();
  }
}

void sio_bus_store(uint32_t address, uint32_t value, uint32_t width) {
  if (width != 1) return sio_write(address, value);
  // A byte store reaches the register that holds its byte: the transmit
  // register is a word, the others are halves, so a byte at 0x1F80104A is
  // CTRL's low byte, not MODE. The byte replaces its lane and the rest of
  // the register keeps its value; CTRL's acknowledge and reset bits are
  // actions, so the kept half never repeats them.
  if (address < kRegStat) return sio_write(kRegData, value & 0xFFu);
  const uint32_t half = address & ~1u;
  const uint32_t shift = (address & 1u) * 8u;
  uint32_t kept = 0;
  switch (half) {
    case kRegMode: kept = sio_mode; break;
    case kRegCtrl: kept = sio_ctrl & ~uint32_t(CTRL_ACK | CTRL_RESET); break;
    case kRegBaud: kept = sio_baud; break;
    default: break;
  }
  sio_write(half, (kept & ~(0xFFu << shift)) | ((value & 0xFFu) << shift));
}

// With no byte moving and no interrupt counting down, neither the advance
// nor the interrupt horizon has anything to do until an entry point runs.
int32_t port_idle() { return (!g_sio_timing_active && !sio_irq_pending) ? 1 : 0; }

// The register's value and a read's own effects on it.
uint32_t read_register(uint32_t address) {
  switch (address) {
    case kRegData: {
      const uint8_t v = sio_rx_data;
      sio_stat &= ~STAT_RX_READY;
      if (active_device == DEV_CARD && mc.state >= 10 && mc.state <= 12)
        card_data_writes_arm(v, static_cast<uint16_t>(mc.state), static_cast<uint8_t>(mc.data_idx),
                             static_cast<uint8_t>(mc_slot));
      return v;
    }
    case kRegStat: {
      const uint16_t v = sio_stat;
      if (sio_ack_visible_reads > 0 && --sio_ack_visible_reads == 0) sio_stat &= ~STAT_ACK;
      return v;
    }
    case kRegMode: return sio_mode;
    case kRegCtrl: return sio_ctrl;
    case kRegBaud: return sio_baud;
    default: return 0;
  }
}

}  // namespace

extern "C" {

int32_t g_sio_idle = 0;
uint32_t g_sio_byte_seq = 0;

void sio_init(void) {
  wake();
  s_trace_idx = 0;
  s_irq_ring_idx = 0;
  std::memset(s_arm_audit, 0, sizeof s_arm_audit);
  sio_stat = 5;
  sio_ctrl = 0;
  sio_mode = 0;
  sio_baud = 0;
  sio_tx_data = 0;
  sio_rx_data = 0xFF;
  pads_power_on();
  pad_connected = 0;
  pad_machine_idle();
  reset_card_state(mc);
  reset_card_state(mc_slots[0]);
  reset_card_state(mc_slots[1]);
  mc_slot = 0;
  active_device = DEV_NONE;
  selected_slot = 0;
  sio_irq_pending = 0;
  sio_irq_countdown = 0;
  clear_transfer_state();
  sio_ack_visible_reads = 0;
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
  sio_txn_open = 0;
  s_card_ct_defer_until_cyc = 0;
  s_present_hold_armed = 0;
  s_card_handoff_armed = 0;
  s_ovik_unstick_pending = 0;
  s_ovik_unstick_pulses = 0;
  s_ovik_unstick_cooldown = 0;
  s_imask_hold_countdown = 31;
}

uint32_t sio_read(uint32_t address) {
  wake();
  count_access();
  countdown_step();
  unstick_pump();
  const uint32_t v = read_register(address);
  // A read starts no work, so the polls of a pad loop leave an idle port
  // idle and the next service does not step a port with nothing to do.
  g_sio_idle = port_idle();
  return v;
}

void sio_write(uint32_t address, uint32_t value) {
  wake();
  count_access();
  debug_server_log_sio_write(address, value, 4);
  switch (address) {
    case kRegData: data_write(static_cast<uint8_t>(value)); break;
    case kRegMode: sio_mode = static_cast<uint16_t>(value); break;
    case kRegCtrl: ctrl_write(static_cast<uint16_t>(value)); break;
    case kRegBaud: sio_baud = static_cast<uint16_t>(value); break;
    default: break;
  }
  sio_tick(0);
}

uint32_t sio_cycles_to_irq(uint32_t i_mask) {
  if (!(i_mask & 0x80)) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&best](int32_t v) {
    if (v > 0 && static_cast<uint32_t>(v) < best) best = static_cast<uint32_t>(v);
  };
  if (sio_irq_pending) consider(sio_irq_countdown);
  if (g_sio_timing_active) {
    if (sio_pending_ack) consider(sio_ack_remaining);
    if (sio_shift_active) consider(sio_shift_remaining);
  }
  return best;
}

void sio_advance(uint32_t cycles) {
  if (cycles != 0) {
    ++s_advance_called;
    if (g_sio_timing_active) {
      ++s_advance_with_work;
      pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(cycles));
    }
  }
  g_sio_idle = port_idle();
}

void sio_tick(uint32_t cycles) {
  wake();
  if (cycles > 0) pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(cycles));
  // The countdown's own first test, here: the bus calls this before every
  // I_STAT load, and with no interrupt counting down that saves the call.
  if (sio_irq_pending) countdown_step();
  unstick_pump();
}

void sio_tick_quantum(void) {
  wake();
  pace_walk(scaled(kQuantumCycles));
  countdown_step();
  unstick_pump();
}

uint16_t sio_peek_stat(void) { return sio_stat; }
uint16_t sio_peek_ctrl(void) { return sio_ctrl; }
uint8_t sio_peek_rx_data(void) { return sio_rx_data; }
int32_t sio_get_seq(void) { return static_cast<int32_t>(g_sio_byte_seq); }

uint32_t sio_get_trace(const SioTraceEntry** out_buf, int32_t* out_idx) {
  if (out_buf) *out_buf = s_trace.data();
  if (out_idx) *out_idx = static_cast<int32_t>(s_trace_idx);
  return g_sio_byte_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** out_buf, int32_t* out_idx) {
  if (out_buf) *out_buf = s_irq_ring.data();
  if (out_idx) *out_idx = static_cast<int32_t>(s_irq_ring_idx);
  return s_irq_seq;
}

void sio_get_freeze_diag(int32_t* out_irq_pending, int32_t* out_countdown, uint16_t* out_stat, uint16_t* out_ctrl,
                         int32_t* out_card_busy) {
  if (out_irq_pending) *out_irq_pending = sio_irq_pending;
  if (out_countdown) *out_countdown = sio_irq_countdown;
  if (out_stat) *out_stat = sio_stat;
  if (out_ctrl) *out_ctrl = sio_ctrl;
  if (out_card_busy) *out_card_busy = card_busy() ? 1 : 0;
}

void sio_get_pace_state(SioPaceState* out) {
  if (!out) return;
  *out = SioPaceState{};
  out->mode = 1;
  out->quantum = kQuantumCycles;
  out->shift_active = sio_shift_active;
  out->shift_remaining = sio_shift_remaining;
  out->tx_buffered = sio_tx_buffered;
  out->ack_pending = sio_pending_ack;
  out->ack_remaining = sio_ack_remaining;
  out->bus_owner = sio_bus_owner;
  out->bus_byte_index = sio_bus_byte_index;
  out->buffered_writes = s_tx_buffered_writes;
  out->dropped_writes = s_tx_dropped;
  out->promotions = s_tx_promotions;
}

void sio_get_burst_stats(uint8_t* out) {
  if (out) std::memset(out, 0, SIO_BURST_STATS_BYTES);  // the port keeps no burst statistics
}

uint32_t sio_get_advance_called(void) { return s_advance_called; }
uint32_t sio_get_advance_with_work(void) { return s_advance_with_work; }
uint32_t sio_get_tx_writes(void) { return s_tx_writes; }
uint32_t sio_get_tx_gated(void) { return s_tx_gated; }
uint16_t sio_get_last_ctrl_on_tx(void) { return s_last_ctrl_on_tx; }

void sio_card_arm_audit_record(int32_t kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int32_t armed,
                               int32_t countdown) {
  SioCardArmAudit& a = s_arm_audit[kind == 2 ? 2 : kind == 1 ? 1 : 0];
  ++a.count;
  if (armed)
    ++a.armed;
  else if (!(stat_after & STAT_ACK))
    ++a.without_ack;
  else if (!(ctrl & CTRL_ACK_IRQ_EN))
    ++a.irq_disabled;
  a.last_ctrl = ctrl;
  a.last_stat_before = stat_before;
  a.last_stat_after = stat_after;
  a.last_armed = armed;
  a.countdown_after = countdown;
}

void sio_get_card_arm_audit(SioCardArmAudit* out) {
  if (out) std::memcpy(out, s_arm_audit, sizeof s_arm_audit);
}

int32_t sio_get_card_arm_countdown_after(void) { return s_arm_audit[2].countdown_after; }

// Words and halves reach a register at their own address. Bytes reach the
// data and status words only (0x1F801040..0x1F80104F), as the low byte of
// the word they fall in; a byte store writes the whole register.
uint32_t sio_bus_read(uint32_t address, uint32_t width) {
  if (width != 1) return sio_read(address);
  if (address > 0x1F80104Fu) return psx_bus_open_read();
  return sio_read(address & ~3u) & 0xFFu;
}

void sio_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  sio_bus_store(address, value, width);
  // A transmitted byte starts a shift whose end is an event of its own.
  psx_devices_event_moved();
}

}  // extern "C"
