// Memory-card protocol of serial port 0: the card machine that answers a
// selected card byte by byte (read, write, ID), parking and resuming a
// transfer per slot, and the card-side entry points the kernel hooks and
// diagnostics use (present hold, thread-switch deferral, I_MASK bit 7 hold,
// hand-off records, counters). State: none of its own; the card machines,
// counters and transaction records live in sio_state.cpp
// (devices/sio/sio_internal.h). Invariants: every card byte of a live transfer
// is appended to the open transaction; the machine falling back to idle
// closes it.
#include "devices/sio/sio.h"

#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio_internal.h"
#include "devices/sio/sio_link.h"

using namespace sio_internal;

namespace {

// --- memory-card protocol --------------------------------------------------
void mc_track_state() {
  if (static_cast<uint32_t>(mc.state) > s_mc_max_state) s_mc_max_state = static_cast<uint32_t>(mc.state);
}

uint8_t mc_xor_data(uint8_t seed) {
  uint8_t x = seed;
  for (uint8_t d : mc.data) x ^= d;
  return x;
}

void mc_process_byte(uint8_t b) {
  switch (mc.state) {
    case 0:
      if (!memcard_is_present(mc_slot)) {
        reply(0xFF, false);
        return;
      }
      ++s_mc_ack_count;
      if (sio_txn_open) ++sio_txn_cur.acked_probes;
      reply(0xFF, true);
      mc.state = 1;
      break;
    case 1:
      if (b == 'R' || b == 'S' || b == 'W') {
        mc.cmd = b;
        ++s_mc_cmd_count;
        if (b == 'R') ++s_mc_read_count;
        reply(mc.flag, true);
        mc.state = 2;
      } else {
        reply(0xFF, false);
        mc.state = 0;
      }
      break;
    case 2:
      reply(0x5A, true);
      mc.state = 3;
      break;
    case 3:
      reply(0x5D, true);
      mc.state = mc.cmd == 'S' ? 19 : 4;
      break;
    case 4:
      mc.sector_msb = b;
      reply(0x00, true);
      mc.state = 5;
      break;
    case 5:
      mc.sector_lsb = b;
      mc.sector = static_cast<uint16_t>(mc.sector_msb << 8 | b);
      mc.data_idx = 0;
      if (mc.cmd == 'R') {
        if (mc.sector >= MEMCARD_SECTORS || memcard_read_sector(mc_slot, mc.sector, mc.data) != 0)
          std::memset(mc.data, 0xFF, sizeof(mc.data));
        mc.checksum = mc_xor_data(mc.sector_msb ^ mc.sector_lsb);
        reply(0x00, true);
        mc.state = 6;
      } else {
        reply(mc.sector_msb, true);
        mc.state = 13;
      }
      break;
    case 6:
      reply(0x5C, true);
      mc.state = 7;
      break;
    case 7:
      reply(0x5D, true);
      mc.state = 8;
      break;
    case 8:
      reply(mc.sector_msb, true);
      mc.state = 9;
      break;
    case 9:
      reply(mc.sector_lsb, true);
      mc.data_idx = 0;
      mc.state = 10;
      break;
    case 10:
      reply(mc.data[mc.data_idx & 127], true);
      if (++mc.data_idx >= 128) mc.state = 11;
      break;
    case 11:
      reply(mc.checksum, true);
      mc.state = 12;
      break;
    case 12:
      reply(mc.sector >= MEMCARD_SECTORS ? 0xFF : 0x47, false);
      mc.state = 0;
      ++s_mc_read_done;
      card_read_summary_record(static_cast<uint8_t>(mc_slot), mc.cmd, mc.sector, mc.checksum,
                               static_cast<uint8_t>(mc.data_idx), mc.data);
      break;
    case 13:
      mc.data[0] = b;
      mc.data_idx = 1;
      reply(mc.sector_lsb, true);
      mc.state = 14;
      break;
    case 14:
      mc.data[mc.data_idx & 127] = b;
      reply(0x00, true);
      if (++mc.data_idx >= 128) mc.state = 15;
      break;
    case 15: {
      const bool good = b == mc_xor_data(mc.sector_msb ^ mc.sector_lsb);
      const bool in_range = mc.sector < MEMCARD_SECTORS;
      if (good && in_range) {
        // The sector goes into the card's file now (its sync comes later,
        // off this thread): a card whose file cannot be written must not
        // tell the game it saved.
        if (memcard_write_sector(mc_slot, mc.sector, mc.data) == 0 && memcard_commit_sector(mc_slot, mc.sector) == 0) {
          mc.checksum = 0x47;
        } else {
          mc.checksum = 0xFF;  // the card went away under the transfer, or its file cannot be written
        }
      } else if (!good) {
        mc.checksum = in_range ? 0x4E : 0xFF;
      } else {
        mc.checksum = 0xFF;
      }
      reply(0x00, true);
      mc.state = 16;
      break;
    }
    case 16:
      reply(0x5C, true);
      mc.state = 17;
      break;
    case 17:
      reply(0x5D, true);
      mc.state = 18;
      break;
    case 18:
      reply(mc.checksum, false);
      mc.flag = 0x00;
      mc.state = 0;
      break;
    case 19:
      reply(0x04, true);
      mc.state = 20;
      break;
    case 20:
      reply(0x00, true);
      mc.state = 21;
      break;
    case 21:
      reply(0x00, true);
      mc.state = 22;
      break;
    case 22:
      reply(0x80, false);
      mc.state = 0;
      break;
    default:
      reply(0xFF, false);
      mc.state = 0;
      break;
  }
  mc_track_state();
}

}  // namespace

namespace sio_internal {

// A byte for the busy card machine; closes the transaction when the machine
// falls back to idle.
void card_byte(uint8_t b) {
  const int32_t before = mc.state;
  mc_process_byte(b);
  if (sio_txn_open) txn_append(b, sio_rx_data);
  if (before != 0 && mc.state == 0) {
    uint8_t reason = (before == 12 || before == 18 || before == 22) ? 1 : before == 1 ? 5 : 6;
    txn_close(reason, before);
  }
}

}  // namespace sio_internal

namespace {

void mc_load_slot(int32_t slot) { mc = mc_slots[slot]; }

void card_abort(uint8_t reason) {
  ++s_mc_abort_count;
  s_mc_abort_state = static_cast<uint32_t>(mc.state);
  s_mc_abort_ctrl = sio_ctrl;
  txn_close(reason, mc.state);
}

}  // namespace

namespace sio_internal {

void card_probe(bool selection_start) {
  if (selection_start) {
    mc_load_slot(selected_slot);
    if (mc.state != 0) {
      card_abort(2);
      end_card_state(mc);
    }
  }
  ++s_mc_probe_count;
  active_device = DEV_CARD;
  mc_slot = selected_slot;
  s_mc_last_caller = g_debug_current_func_addr;
  if (!sio_txn_open) txn_open_new();
  mc.state = 0;
  card_byte(0x81);
}

// A pad selection while the card machine is mid-transfer parks the transfer
// in its slot.
void card_suspend_live() {
  if (mc.state == 0) return;
  mc_slots[mc_slot] = mc;
  end_card_state(mc);
}

// Any other first byte continues a parked transfer of the selected slot.
bool card_try_resume(uint8_t b) {
  mc_load_slot(selected_slot);
  if (mc.state == 0) return false;
  if (selected_slot != mc_slot) {
    txn_close(4, mc.state);
    return false;
  }
  active_device = DEV_CARD;
  if (!sio_txn_open) txn_open_new();
  card_byte(b);
  return true;
}

}  // namespace sio_internal

extern "C" {

// --- card side ---------------------------------------------------------------
int sio_card_protocol_active(void) { return card_busy() ? 1 : 0; }

int32_t sio_hold_present_for_card(void) {
  wake();
  if (!card_busy()) {
    s_present_hold_armed = 0;
    return 0;
  }
  const uint64_t now = now_cycles();
  if (!s_present_hold_armed || s_present_hold_seq != g_sio_byte_seq) {
    s_present_hold_armed = 1;
    s_present_hold_seq = g_sio_byte_seq;
    s_present_hold_cycle = now;
    return 1;
  }
  return now - s_present_hold_cycle < kPresentHoldCycles ? 1 : 0;
}

int32_t sio_should_defer_thread_switch(void) {
  return (card_busy() || sio_txn_open || now_cycles() < s_card_ct_defer_until_cyc) ? 1 : 0;
}

int32_t sio_card_should_hold_imask_bit7(void) {
  wake();
  if (!unstick_enabled()) return 0;
  uint32_t a = 0, b = 0, c = 0;
  const bool cond = (s_card_handoff_armed || s_ovik_unstick_pending) && guest_words(&a, &b, &c) &&
                    static_cast<int32_t>(a) >= 0 && c == 0;
  if (!cond) {
    s_imask_hold_countdown = 31;
    return 0;
  }
  if (s_imask_hold_countdown < 0) return 0;
  --s_imask_hold_countdown;
  handoff_push(10, static_cast<uint8_t>(a));
  return 1;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask) {
  wake();
  if (!s_card_handoff_armed) return;
  if ((old_mask & 0x80) && !(new_mask & 0x80)) {
    handoff_push(3, 0);
    unstick_pump();
  } else if (!(old_mask & 0x80) && (new_mask & 0x80)) {
    handoff_push(2, 0);
  }
}

void sio_ovik_card_unstick_pump(void) {
  wake();
  unstick_pump();
}

uint32_t sio_get_card_txns(const SioCardTxn** out_buf, int32_t* out_idx, int32_t* out_open) {
  if (out_buf) *out_buf = sio_txn_buf.data();
  if (out_idx) *out_idx = static_cast<int32_t>(sio_txn_idx);
  if (out_open) *out_open = sio_txn_open;
  return sio_txn_seq;
}

const SioCardTxn* sio_get_card_txn_live(void) { return sio_txn_open ? &sio_txn_cur : nullptr; }

const SioCardHandoff* sio_get_card_handoff(int32_t* out_idx, int32_t* out_count) {
  if (out_idx) *out_idx = s_card_handoff_idx;
  if (out_count) *out_count = s_card_handoff_count;
  return s_card_handoff;
}

int32_t sio_card_handoff_cap(void) { return kHandoffCap; }
int32_t sio_card_handoff_armed(void) { return s_card_handoff_armed; }
uint32_t sio_get_mc_probe_count(void) { return s_mc_probe_count; }
uint32_t sio_get_mc_ack_count(void) { return s_mc_ack_count; }
uint32_t sio_get_mc_cmd_count(void) { return s_mc_cmd_count; }
uint32_t sio_get_mc_read_count(void) { return s_mc_read_count; }
uint32_t sio_get_mc_read_done(void) { return s_mc_read_done; }
uint32_t sio_get_mc_last_caller(void) { return s_mc_last_caller; }
uint32_t sio_get_mc_abort_count(void) { return s_mc_abort_count; }
uint32_t sio_get_mc_abort_state(void) { return s_mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl(void) { return s_mc_abort_ctrl; }
uint32_t sio_get_mc_max_state(void) { return s_mc_max_state; }

}  // extern "C"
