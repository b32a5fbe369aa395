// Serial port 0's savestate section: registers, pad protocol, the card
// machines, the transfer state, the pending interrupt and the rumble
// settings, encoded, checked and committed as one packed record. State: the
// decoding scratch only. Invariants: a section is committed only when whole
// and every card state and slot is in range, so a refused load changes
// nothing; sections written before the rumble part still load.
#include "devices/sio/sio.h"

#include <cstring>

#include "core/util/state_cursor.h"
#include "devices/sio/sio_internal.h"

using namespace sio_internal;

// --- savestate section -------------------------------------------------------
// Registers, pad protocol, the card machines, the transfer state, the
// pending interrupt and the rumble settings as one packed record. Loading
// decodes into a scratch copy and commits only a whole accepted section, so a
// refused one changes nothing. Host-owned pad input (buttons, sticks,
// connection, config capability, lock) and the card images stay outside.

namespace {

constexpr uint32_t kSioSnapshotBytes = 557;
constexpr uint32_t kSioSnapshotNoRumble = 541;  // sections written before the rumble part
constexpr int32_t kCardLastState = 22;

struct SioSnap {
  uint8_t tx_data, rx_data;
  uint16_t stat, mode, ctrl, baud;
  uint8_t pad_analog[2];
  uint8_t pad_connected;
  int32_t pad_state, selected_slot;
  uint8_t pad_response[8];
  uint8_t pad_response_len, pad_response_idx, pad_current_cmd;
  uint8_t pad_in_config[2];
  int16_t pad_type_req[2];
  CardMachine mc;
  int32_t mc_slot;
  CardMachine mc_slots[2];
  int32_t active_device, timing_active, shift_active;
  uint8_t shift_byte;
  int32_t shift_remaining, tx_buffered;
  uint8_t tx_buffer;
  int32_t shift_ack_irq_en, tx_buffer_ack_irq_en, pending_ack, ack_remaining, pending_ack_irq_en, bus_owner;
  uint32_t bus_byte_index;
  int32_t irq_pending, irq_countdown, ack_visible_reads;
  uint8_t irq_source, irq_slot, irq_delay, irq_mc_state;
  uint32_t irq_byte_seq;
  uint8_t rumble_map[2][6];
  uint8_t rumble_small[2], rumble_large[2];
};

template <class V>
void sio_card_walk(V& v, CardMachine& m, int32_t* slot) {
  v.u32(m.state);
  if (slot) v.u32(*slot);
  v.u8(m.cmd);
  v.u16(m.sector);
  v.u8(m.sector_msb);
  v.u8(m.sector_lsb);
  v.bytes(m.data, sizeof m.data);
  v.u32(m.data_idx);
  v.u8(m.checksum);
  v.u8(m.flag);
}

// The parts end at 10 (registers), 38 (pads), 475 (card machines), 533
// (transfer state) and 557 (interrupt description and rumble); `ends`
// receives the cursor's total at each.
template <class V>
void sio_snap_walk(V& v, SioSnap& s, uint32_t* ends) {
  auto mark = [&](int i) {
    if (ends) ends[i] = v.c.total;
  };
  v.u8(s.tx_data);
  v.u8(s.rx_data);
  v.u16(s.stat);
  v.u16(s.mode);
  v.u16(s.ctrl);
  v.u16(s.baud);
  mark(0);
  v.bytes(s.pad_analog, 2);
  v.u8(s.pad_connected);
  v.u32(s.pad_state);
  v.u32(s.selected_slot);
  v.bytes(s.pad_response, 8);
  v.u8(s.pad_response_len);
  v.u8(s.pad_response_idx);
  v.u8(s.pad_current_cmd);
  v.bytes(s.pad_in_config, 2);
  v.u16(s.pad_type_req[0]);
  v.u16(s.pad_type_req[1]);
  mark(1);
  sio_card_walk(v, s.mc, &s.mc_slot);
  sio_card_walk(v, s.mc_slots[0], nullptr);
  sio_card_walk(v, s.mc_slots[1], nullptr);
  v.u32(s.active_device);
  mark(2);
  v.u32(s.timing_active);
  v.u32(s.shift_active);
  v.u8(s.shift_byte);
  v.u32(s.shift_remaining);
  v.u32(s.tx_buffered);
  v.u8(s.tx_buffer);
  v.u32(s.shift_ack_irq_en);
  v.u32(s.tx_buffer_ack_irq_en);
  v.u32(s.pending_ack);
  v.u32(s.ack_remaining);
  v.u32(s.pending_ack_irq_en);
  v.u32(s.bus_owner);
  v.u32(s.bus_byte_index);
  v.u32(s.irq_pending);
  v.u32(s.irq_countdown);
  v.u32(s.ack_visible_reads);
  mark(3);
  v.u8(s.irq_source);
  v.u8(s.irq_slot);
  v.u8(s.irq_delay);
  v.u8(s.irq_mc_state);
  v.u32(s.irq_byte_seq);
  v.bytes(s.rumble_map, sizeof s.rumble_map);
  v.bytes(s.rumble_small, 2);
  v.bytes(s.rumble_large, 2);
  mark(4);
}

SioSnap sio_snap_capture() {
  SioSnap s{};
  s.tx_data = sio_tx_data;
  s.rx_data = sio_rx_data;
  s.stat = sio_stat;
  s.mode = sio_mode;
  s.ctrl = sio_ctrl;
  s.baud = sio_baud;
  std::memcpy(s.pad_analog, pad_analog, 2);
  s.pad_connected = pad_connected;
  s.pad_state = pad_state;
  s.selected_slot = selected_slot;
  std::memcpy(s.pad_response, pad_response, 8);
  s.pad_response_len = pad_response_len;
  s.pad_response_idx = pad_response_idx;
  s.pad_current_cmd = pad_current_cmd;
  std::memcpy(s.pad_in_config, pad_in_config, 2);
  s.pad_type_req[0] = pad_type_req[0];
  s.pad_type_req[1] = pad_type_req[1];
  s.mc = mc;
  s.mc_slot = mc_slot;
  s.mc_slots[0] = mc_slots[0];
  s.mc_slots[1] = mc_slots[1];
  s.active_device = active_device;
  s.timing_active = g_sio_timing_active;
  s.shift_active = sio_shift_active;
  s.shift_byte = sio_shift_byte;
  s.shift_remaining = sio_shift_remaining;
  s.tx_buffered = sio_tx_buffered;
  s.tx_buffer = sio_tx_buffer;
  s.shift_ack_irq_en = sio_shift_ack_irq_en;
  s.tx_buffer_ack_irq_en = sio_tx_buffer_ack_irq_en;
  s.pending_ack = sio_pending_ack;
  s.ack_remaining = sio_ack_remaining;
  s.pending_ack_irq_en = sio_pending_ack_irq_en;
  s.bus_owner = sio_bus_owner;
  s.bus_byte_index = sio_bus_byte_index;
  s.irq_pending = sio_irq_pending;
  s.irq_countdown = sio_irq_countdown;
  s.ack_visible_reads = sio_ack_visible_reads;
  s.irq_source = sio_irq_pending_source;
  s.irq_slot = sio_irq_pending_slot;
  s.irq_delay = sio_irq_pending_delay;
  s.irq_mc_state = sio_irq_pending_mc_state;
  s.irq_byte_seq = sio_irq_pending_byte_seq;
  std::memcpy(s.rumble_map, pad_rumble_map, sizeof s.rumble_map);
  std::memcpy(s.rumble_small, pad_rumble_small, 2);
  std::memcpy(s.rumble_large, pad_rumble_large, 2);
  return s;
}

// Values the port uses as indexes: out of range refuses the section.
bool card_sound(const CardMachine& m) {
  return m.state >= 0 && m.state <= kCardLastState && m.data_idx >= 0 && m.data_idx <= 128;
}

bool sio_snap_sound(const SioSnap& s) {
  return s.selected_slot >= 0 && s.selected_slot <= 1 && s.mc_slot >= 0 && s.mc_slot <= 1 && card_sound(s.mc) &&
         card_sound(s.mc_slots[0]) && card_sound(s.mc_slots[1]);
}

void sio_snap_commit(const SioSnap& s) {
  sio_tx_data = s.tx_data;
  sio_rx_data = s.rx_data;
  sio_stat = s.stat;
  sio_mode = s.mode;
  sio_ctrl = s.ctrl;
  sio_baud = s.baud;
  std::memcpy(pad_analog, s.pad_analog, 2);
  pad_connected = s.pad_connected;
  pad_state = s.pad_state;
  selected_slot = s.selected_slot;
  std::memcpy(pad_response, s.pad_response, 8);
  pad_response_len = s.pad_response_len;
  pad_response_idx = s.pad_response_idx;
  pad_current_cmd = s.pad_current_cmd;
  std::memcpy(pad_in_config, s.pad_in_config, 2);
  pad_type_req[0] = static_cast<int8_t>(s.pad_type_req[0]);
  pad_type_req[1] = static_cast<int8_t>(s.pad_type_req[1]);
  pad_active_logical = selected_slot > 1 ? -1 : selected_slot;
  if (pad_response_len > 8) pad_machine_idle();
  mc = s.mc;
  mc_slot = s.mc_slot;
  mc_slots[0] = s.mc_slots[0];
  mc_slots[1] = s.mc_slots[1];
  active_device = s.active_device;
  g_sio_timing_active = s.timing_active;
  sio_shift_active = s.shift_active;
  sio_shift_byte = s.shift_byte;
  sio_shift_remaining = s.shift_remaining;
  sio_tx_buffered = s.tx_buffered;
  sio_tx_buffer = s.tx_buffer;
  sio_shift_ack_irq_en = s.shift_ack_irq_en;
  sio_tx_buffer_ack_irq_en = s.tx_buffer_ack_irq_en;
  sio_pending_ack = s.pending_ack;
  sio_ack_remaining = s.ack_remaining;
  sio_pending_ack_irq_en = s.pending_ack_irq_en;
  sio_bus_owner = s.bus_owner;
  sio_bus_byte_index = s.bus_byte_index;
  sio_irq_pending = s.irq_pending;
  sio_irq_countdown = s.irq_countdown;
  sio_ack_visible_reads = s.ack_visible_reads;
  sio_irq_pending_source = s.irq_source;
  sio_irq_pending_slot = s.irq_slot;
  sio_irq_pending_delay = s.irq_delay;
  sio_irq_pending_mc_state = s.irq_mc_state;
  sio_irq_pending_byte_seq = s.irq_byte_seq;
  g_sio_byte_seq = s.irq_byte_seq;
  std::memcpy(pad_rumble_map, s.rumble_map, sizeof pad_rumble_map);
  std::memcpy(pad_rumble_small, s.rumble_small, 2);
  std::memcpy(pad_rumble_large, s.rumble_large, 2);
}

}  // namespace

extern "C" {

uint32_t sio_snapshot_bytes(void) {
  PstOut out{pst_writer(nullptr, 0)};
  SioSnap s{};
  sio_snap_walk(out, s, nullptr);
  return out.c.total;
}

void sio_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  PstOut out{pst_writer(buf, kSioSnapshotBytes)};
  SioSnap s = sio_snap_capture();
  sio_snap_walk(out, s, nullptr);
}

int sio_snapshot_read(const uint8_t* buf, uint32_t len) {
  if (!buf || (len != kSioSnapshotBytes && len != kSioSnapshotNoRumble)) return 0;
  SioSnap s{};
  if (len == kSioSnapshotNoRumble) {
    // An older section: motors off, each pad's default map.
    for (auto& m : s.rumble_map) {
      std::memset(m, 0xFF, 6);
      m[0] = 0x00;
      m[1] = 0x01;
    }
  }
  PstIn in{pst_reader(buf, len)};
  sio_snap_walk(in, s, nullptr);
  // The short form ends exactly where the rumble part begins.
  if (in.c.total != len) return 0;
  if (!sio_snap_sound(s)) return 0;
  wake();
  sio_snap_commit(s);
  return 1;
}

void sio_snapshot_section_ends(uint32_t* out) {
  if (!out) return;
  PstOut w{pst_writer(nullptr, 0)};
  SioSnap s{};
  sio_snap_walk(w, s, out);
}

}  // extern "C"
