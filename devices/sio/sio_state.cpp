// Serial port state and its lowest layer: every register, pacing, pad,
// card-machine, transaction, hold-off and diagnostic variable of port 0
// (declared for the other parts in devices/sio/sio_internal.h), the helpers the
// protocols and the port share (replies, interrupt 7 with its ring, the
// hand-off records, card and pad machine resets), the card transaction
// records and the card unstick workaround. Nothing here calls up into the
// protocols, the port or the savestate section.
// Invariants: the transaction and diagnostic rings wrap at their sizes and
// are never saved; environment switches are read once and cached.
#include <cstdlib>
#include <cstring>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "devices/sio/sio_internal.h"

namespace sio_internal {

// --- registers -------------------------------------------------------------
uint8_t sio_tx_data = 0;
uint8_t sio_rx_data = 0xFF;
uint16_t sio_stat = 5;
uint16_t sio_mode = 0;
uint16_t sio_ctrl = 0;
uint16_t sio_baud = 0;

// --- byte pacing -----------------------------------------------------------
int32_t g_sio_timing_active = 0;
int32_t sio_shift_active = 0;
uint8_t sio_shift_byte = 0;
int32_t sio_shift_remaining = 0;
int32_t sio_tx_buffered = 0;
uint8_t sio_tx_buffer = 0;
int32_t sio_shift_ack_irq_en = 0;
int32_t sio_tx_buffer_ack_irq_en = 0;
int32_t sio_pending_ack = 0;
int32_t sio_ack_remaining = 0;
int32_t sio_pending_ack_irq_en = 0;
int32_t sio_ack_visible_reads = 0;
int32_t sio_bus_owner = 0;
uint32_t sio_bus_byte_index = 0;
uint8_t sio_irq_pending_source = 0;
uint8_t sio_irq_pending_slot = 0;
uint8_t sio_irq_pending_delay = 0;
uint8_t sio_irq_pending_mc_state = 0;
uint32_t sio_irq_pending_byte_seq = 0;
int32_t sio_irq_pending = 0;
int32_t sio_irq_countdown = 0;
int32_t active_device = DEV_NONE;
int32_t selected_slot = 0;
bool s_dev_acked = false;  // the device acknowledged the byte just routed

// --- pads ------------------------------------------------------------------
uint16_t pad_buttons[2] = {0xFFFF, 0xFFFF};
uint8_t pad_stick[2][4] = {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};
uint8_t pad_analog[2] = {0, 0};
uint8_t pad_connected = 0;
uint8_t pad_supports_config[2] = {1, 1};
uint8_t pad_in_config[2] = {0, 0};
uint8_t analog_mode_locked[2] = {0, 0};
int8_t pad_type_req[2] = {-1, -1};
uint8_t pad_rumble_map[2][6];
uint8_t pad_rumble_small[2] = {0, 0};
uint8_t pad_rumble_large[2] = {0, 0};
int32_t pad_state = 0;
int32_t pad_active_logical = 0;
uint8_t pad_current_cmd = 0;
uint8_t pad_response[8];
uint8_t pad_response_len = 0;
uint8_t pad_response_idx = 0;
int32_t g_pad_legacy_cfg = 0;
int32_t sio_multitap_analog_hack = 0;

// --- memory-card machine ---------------------------------------------------

CardMachine mc{};
int32_t mc_slot = 0;
CardMachine mc_slots[2];

// Counters.
uint32_t s_mc_probe_count = 0;
uint32_t s_mc_ack_count = 0;
uint32_t s_mc_cmd_count = 0;
uint32_t s_mc_read_count = 0;
uint32_t s_mc_read_done = 0;
uint32_t s_mc_last_caller = 0;
uint32_t s_mc_abort_count = 0;
uint32_t s_mc_abort_state = 0;
uint32_t s_mc_abort_ctrl = 0;
uint32_t s_mc_max_state = 0;

// Transactions.
SioCardTxn sio_txn_cur{};
BigTable<SioCardTxn, kTxnRing> sio_txn_buf("the card transaction ring");
int32_t sio_txn_open = 0;
uint32_t sio_txn_seq = 0;
uint32_t sio_txn_idx = 0;

// Hold-offs and the unstick workaround.
uint64_t s_card_ct_defer_until_cyc = 0;
int32_t s_present_hold_armed = 0;
uint32_t s_present_hold_seq = 0;
uint64_t s_present_hold_cycle = 0;
SioCardHandoff s_card_handoff[kHandoffCap];
int32_t s_card_handoff_armed = 0;
int32_t s_card_handoff_idx = 0;
int32_t s_card_handoff_count = 0;
int32_t s_ovik_unstick_pending = 0;
int32_t s_ovik_unstick_pulses = 0;
uint64_t s_ovik_unstick_cooldown = 0;
int32_t s_ovik_unstick_setting = -1;  // -1 unread, 0 off, 1 on
int32_t s_imask_hold_countdown = 31;

// --- counters and the byte-trace sequence ----------------------------------
uint32_t s_irq_seq = 0;
uint32_t s_access_count = 0;
uint32_t s_tx_writes = 0;
uint32_t s_tx_gated = 0;
uint32_t s_tx_dropped = 0;
uint32_t s_tx_buffered_writes = 0;
uint32_t s_tx_promotions = 0;
uint16_t s_last_ctrl_on_tx = 0;
uint32_t s_advance_called = 0;
uint32_t s_advance_with_work = 0;
int32_t s_pad_sync_rx = -1;  // -1 unread

// --- diagnostic rings ----------------------------------------------------------
// One record per routed byte and per raised line-7 interrupt; never saved.
BigTable<SioTraceEntry, kDiagRing> s_trace("the serial byte trace");
uint32_t s_trace_idx = 0;
BigTable<SioIrqEntry, kDiagRing> s_irq_ring("the serial interrupt ring");
uint32_t s_irq_ring_idx = 0;
SioCardArmAudit s_arm_audit[3];  // none, pad, card

// --- helpers ---------------------------------------------------------------
bool pad_sync_rx() {
  if (s_pad_sync_rx < 0) {
    const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
    s_pad_sync_rx = (v && std::strcmp(v, "1") == 0) ? 1 : 0;
  }
  return s_pad_sync_rx == 1;
}

bool unstick_enabled() {
  if (s_ovik_unstick_setting < 0) {
    const char* v = std::getenv("PSX_OVIK_CARD_UNSTICK");
    s_ovik_unstick_setting = (v && v[0] == '0') ? 0 : 1;
  }
  return s_ovik_unstick_setting == 1;
}

// Reads the card driver's words; false while no guest RAM is attached.
bool guest_words(uint32_t* a, uint32_t* b, uint32_t* c) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return false;
  auto rd = [ram](uint32_t addr) {
    uint32_t off = addr & 0x1FFFFC;
    return static_cast<uint32_t>(ram[off]) | static_cast<uint32_t>(ram[off + 1]) << 8 |
           static_cast<uint32_t>(ram[off + 2]) << 16 | static_cast<uint32_t>(ram[off + 3]) << 24;
  };
  *a = rd(kWordA);
  *b = rd(kWordB);
  *c = rd(kWordC);
  return true;
}

uint8_t guest_byte(uint32_t addr) {
  const uint8_t* ram = memory_get_ram_ptr();
  return ram ? ram[addr & 0x1FFFFF] : 0;
}

void handoff_push(uint8_t kind, uint8_t value) {
  if (!s_card_handoff_armed) return;
  SioCardHandoff& e = s_card_handoff[s_card_handoff_idx];
  e.kind = kind;
  e.value = value;
  e.imask = static_cast<uint16_t>(psx_i_mask & 0x7FF);
  e.last_store_pc = g_debug_last_store_pc;
  e.func = g_debug_current_func_addr;
  if (!guest_words(&e.word_a, &e.word_b, &e.word_c)) e.word_a = e.word_b = e.word_c = 0;
  e.cycle = now_cycles();
  s_card_handoff_idx = (s_card_handoff_idx + 1) % kHandoffCap;
  if (s_card_handoff_count < kHandoffCap) ++s_card_handoff_count;
}

void raise_line7(int32_t value) {
  const uint32_t istat_before = psx_i_stat;
  psx_irq_raise(7, value);
  ++s_irq_seq;
  SioIrqEntry& e = s_irq_ring[s_irq_ring_idx];
  e.irq_seq = s_irq_seq;
  e.byte_seq = g_sio_byte_seq;
  e.istat_before = istat_before;
  e.istat_after = psx_i_stat;
  e.card_state = static_cast<uint32_t>(mc.state);
  e.device = static_cast<uint32_t>(active_device);
  e.ctrl = sio_ctrl;
  e.func = g_debug_current_func_addr;
  e.guest_7514 = guest_byte(kWatchedByte);
  e.source = sio_irq_pending_source;
  e.slot = sio_irq_pending_slot;
  e.delay = sio_irq_pending_delay;
  s_irq_ring_idx = (s_irq_ring_idx + 1) & (kDiagRing - 1);
  event_ring_record_aux(10, 28, static_cast<uint32_t>(value));
}

void push_card_holdoff() {
  uint64_t until = now_cycles() + kCardHoldoffCycles;
  if (until > s_card_ct_defer_until_cyc) s_card_ct_defer_until_cyc = until;
}

void clear_transfer_state() {
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_tx_buffered = 0;
  sio_shift_ack_irq_en = 0;
  sio_tx_buffer_ack_irq_en = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_pending_ack_irq_en = 0;
  g_sio_timing_active = 0;
}

void reset_card_state(CardMachine& m) {
  std::memset(&m, 0, sizeof(m));
  m.flag = 0x08;
}

// Clears what a suspended transfer needs to continue; the data and the FLAG
// byte of the slot stay.
void end_card_state(CardMachine& m) {
  m.state = 0;
  m.cmd = 0;
  m.sector = 0;
  m.sector_msb = 0;
  m.sector_lsb = 0;
  m.data_idx = 0;
  m.checksum = 0;
}

void pad_machine_idle() {
  pad_state = 0;
  pad_active_logical = 0;
  pad_current_cmd = 0;
  std::memset(pad_response, 0, sizeof(pad_response));
  pad_response_len = 0;
  pad_response_idx = 0;
}

void reply(uint8_t byte, bool ack) {
  sio_rx_data = byte;
  sio_stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_IDLE;
  if (ack) sio_stat |= STAT_ACK;
  s_dev_acked = ack;
}

void reply_none() {
  sio_rx_data = 0xFF;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  s_dev_acked = false;
}

// --- transaction records ---------------------------------------------------
void txn_open_new() {
  std::memset(&sio_txn_cur, 0, sizeof(sio_txn_cur));
  sio_txn_cur.txn_seq = sio_txn_seq;
  sio_txn_cur.start_byte_seq = g_sio_byte_seq;
  sio_txn_cur.last_byte_seq = g_sio_byte_seq;
  sio_txn_cur.start_func = g_debug_current_func_addr;
  sio_txn_cur.slot = static_cast<uint8_t>(mc_slot);
  sio_txn_cur.sector = 0xFFFF;
  sio_txn_open = 1;
}

void txn_close(uint8_t reason, int32_t state) {
  if (!sio_txn_open) return;
  SioCardTxn& t = sio_txn_cur;
  t.end_reason = reason;
  t.term_state = static_cast<uint8_t>(state);
  t.end_func = g_debug_current_func_addr;
  sio_txn_buf[sio_txn_idx % kTxnRing] = t;
  sio_txn_idx = (sio_txn_idx + 1) % kTxnRing;
  ++sio_txn_seq;
  sio_txn_open = 0;

  // A read command dropped after its third byte is how the game's card
  // driver hands the port over; keep its interrupt from being lost.
  if (reason == 6 && t.byte_count == 3 && t.tx[0] == 0x81 && t.tx[1] == 0x52) {
    s_card_handoff_armed = 1;
    s_ovik_unstick_pulses = 0;
    handoff_push(1, 0x52);
    s_card_ct_defer_until_cyc = now_cycles() + kCardHoldoffCycles;
    uint32_t a, b, c;
    if (unstick_enabled() && guest_words(&a, &b, &c) && static_cast<int32_t>(a) >= 0 && c == 0) {
      psx_irq_reopen_line(7);
      handoff_push(9, static_cast<uint8_t>(a));
      raise_line7(0);
    }
  }
  if (unstick_enabled()) {
    s_ovik_unstick_pending = 1;
    unstick_pump();
  }
}

void txn_append(uint8_t tx, uint8_t rx) {
  SioCardTxn& t = sio_txn_cur;
  if (t.byte_count < 256) {
    t.tx[t.byte_count] = tx;
    t.rx[t.byte_count] = rx;
  }
  if (t.byte_count < 0xFFFF) ++t.byte_count;
  t.last_byte_seq = g_sio_byte_seq;
  if (!t.cmd && mc.cmd) t.cmd = mc.cmd;
  if (t.sector == 0xFFFF && mc.state >= 6 && mc.state <= 18) t.sector = mc.sector;
}

// --- unstick workaround ----------------------------------------------------
void unstick_step() {
  if (now_cycles() < s_ovik_unstick_cooldown) return;
  uint32_t a, b, c;
  if (!guest_words(&a, &b, &c)) {
    s_ovik_unstick_pending = 0;
    return;
  }
  if (c != 0 || static_cast<int32_t>(a) < 0) {
    s_ovik_unstick_pending = 0;
    s_ovik_unstick_pulses = 0;
    return;
  }
  if (b == 0) {
    s_ovik_unstick_pending = 0;
    return;
  }
  psx_irq_reopen_line(7);
  raise_line7(0);
  s_ovik_unstick_cooldown = now_cycles() + kUnstickCooldownCycles;
  handoff_push(6, static_cast<uint8_t>(a));
  if (++s_ovik_unstick_pulses >= 128) s_ovik_unstick_pending = 0;
}

}  // namespace sio_internal
