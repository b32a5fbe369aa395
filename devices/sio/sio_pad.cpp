// Pad protocol of serial port 0: the digital and analog pad answers to
// poll and configuration commands (analog mode, rumble map, the legacy
// configuration replies), the pads' power-on state and the host's entry
// points that set and read pad input. State: none of its own; the pad
// variables live in sio_state.cpp (devices/sio/sio_internal.h). Invariants:
// only pads 0 and 1 exist; a pad answers only while connected, and its
// response never holds more than 8 bytes.
#include "devices/sio/sio.h"

#include <cstring>

#include "devices/sio/sio_internal.h"
#include "devices/sio/sio_link.h"

using namespace sio_internal;

namespace {

// --- pad protocol ----------------------------------------------------------
uint8_t pad_id(int32_t p) {
  // Configuration mode outranks analog, so even a digital pad identifies as 0xF3 there. The low
  // digit counts the 16-bit words after the two header bytes: 0x41 goes with 2 + 1 * 2 = 4 bytes,
  // 0x73 and 0xF3 with 2 + 3 * 2 = 8.
  if (pad_in_config[p]) return 0xF3;
  return pad_analog[p] ? 0x73 : 0x41;
}

// Copies the input when the command byte arrives, so a host update during the exchange shows only
// in the next poll.
void pad_fill_poll(int32_t p) {
  pad_response[0] = pad_id(p);
  pad_response[1] = 0x5A;
  pad_response[2] = static_cast<uint8_t>(pad_buttons[p] & 0xFF);
  pad_response[3] = static_cast<uint8_t>(pad_buttons[p] >> 8);
  if (pad_analog[p] || pad_in_config[p]) {
    // The wire order is right stick, then left, while pad_stick holds lx, ly, rx, ry.
    pad_response[4] = pad_stick[p][2];
    pad_response[5] = pad_stick[p][3];
    pad_response[6] = pad_stick[p][0];
    pad_response[7] = pad_stick[p][1];
    pad_response_len = 8;
  } else {
    pad_response_len = 4;
  }
}

// Copies the tail, which must hold 6 bytes; the 0x4D reply therefore keeps the old rumble map
// while the new one is being written.
void pad_fill_config(const uint8_t tail[6]) {
  pad_response[0] = 0xF3;
  pad_response[1] = 0x5A;
  std::memcpy(pad_response + 2, tail, 6);
  pad_response_len = 8;
}

// Prepares the reply to a command byte; false for a command the pad does not answer.
bool pad_prepare(int32_t p, uint8_t cmd) {
  static const uint8_t kZeros[6] = {0, 0, 0, 0, 0, 0};
  static const uint8_t k46[6] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
  static const uint8_t k47[6] = {0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
  static const uint8_t k4C[6] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
  // Tested before the capability check, so a pad without configuration support still answers
  // polls.
  if (cmd == 0x42) {
    pad_fill_poll(p);
    return true;
  }
  if (!pad_supports_config[p]) return false;
  const bool legacy = g_pad_legacy_cfg != 0;
  const bool cfg = pad_in_config[p] != 0;
  // Outside configuration mode the reply is an ordinary poll, because the mode changes only when
  // the parameter at index 2 arrives.
  if (cmd == 0x43) {
    if (legacy || cfg) {
      pad_fill_config(kZeros);
      if (!legacy) pad_response[0] = pad_id(p);
    } else {
      pad_fill_poll(p);
    }
    return true;
  }
  // Legacy replies need no configuration mode but leave out 0x44 and 0x4F; otherwise these
  // commands are answered only inside it.
  const bool answered = legacy ? (cmd == 0x45 || cmd == 0x46 || cmd == 0x47 || cmd == 0x4C || cmd == 0x4D)
                               : cfg && (cmd == 0x44 || cmd == 0x45 || cmd == 0x46 || cmd == 0x47 ||
                                         cmd == 0x4C || cmd == 0x4D || cmd == 0x4F);
  if (!answered) return false;
  switch (cmd) {
    case 0x45: {
      const uint8_t t[6] = {0x03, static_cast<uint8_t>(pad_analog[p] ? 1 : 0), 0x01, 0x02, 0x01, 0x00};
      pad_fill_config(t);
      break;
    }
    case 0x46: pad_fill_config(k46); break;
    case 0x47: pad_fill_config(k47); break;
    case 0x4C: pad_fill_config(k4C); break;
    case 0x4D: pad_fill_config(legacy ? kZeros : pad_rumble_map[p]); break;
    default: pad_fill_config(kZeros); break;  // 0x44, 0x4F
  }
  return true;
}

}  // namespace

namespace sio_internal {

// Takes one byte and gives one reply per call: state 0 awaits the address, 1 the command, 2
// exchanges the rest. A digital poll sends 0x01, 0x42 and three more bytes, and receives 0xFF,
// 0x41, 0x5A and the two button bytes, the last without acknowledge.
void pad_process_byte(uint8_t b) {
  switch (pad_state) {
    case 0: {
      for (int p = 0; p < 2; ++p) {
        // Host type requests take effect only between exchanges, so a reply's identifier and
        // length stay consistent. A request blocked by configuration mode or the lock stays
        // pending.
        if (pad_type_req[p] >= 0 && !pad_in_config[p] && !analog_mode_locked[p]) {
          pad_analog[p] = static_cast<uint8_t>(pad_type_req[p]);
          pad_type_req[p] = -1;
        }
      }
      const int32_t slot = selected_slot;
      if (b == 0x01 && (slot == 0 || slot == 1) && (pad_connected & (1u << slot))) {
        pad_active_logical = slot;
        pad_state = 1;
        reply(0xFF, true);
      } else {
        reply(0xFF, false);
      }
      break;
    }
    case 1: {
      const int32_t p = pad_active_logical;
      pad_current_cmd = b;
      // The connection is tested again because the host can unplug the pad between two bytes.
      if (!(pad_connected & (1u << p)) || !pad_prepare(p, b)) {
        pad_machine_idle();
        reply(0xFF, false);
        break;
      }
      // Byte 0 answers the command itself, so the next call starts at index 1.
      pad_response_idx = 1;
      pad_state = 2;
      reply(pad_response[0], true);
      break;
    }
    case 2: {
      const int32_t p = pad_active_logical;
      const uint8_t k = pad_response_idx;
      // With the length at most 8, this bound keeps k inside pad_response, also for an index
      // restored from a savestate.
      if (k >= pad_response_len) {
        pad_machine_idle();
        reply(0xFF, false);
        break;
      }
      // Parameters begin alongside reply index 2, so k - 2 gives map entries 0 to 5. With a map
      // starting 0x00, 0x01, a poll's byte at k = 2 drives the small motor and the one at k = 3
      // the large; 0xFF entries drive neither.
      if (k >= 2 && k <= 7) {
        if (pad_current_cmd == 0x42) {
          const uint8_t m = pad_rumble_map[p][k - 2];
          if (m == 0) pad_rumble_small[p] = b;
          else if (m == 1) pad_rumble_large[p] = b;
        } else if (pad_current_cmd == 0x4D) {
          pad_rumble_map[p][k - 2] = b;
        }
      }
      // In legacy mode the guest gets replies but cannot change the pad's mode or lock.
      if (!g_pad_legacy_cfg) {
        if (pad_current_cmd == 0x43 && k == 2) {
          pad_in_config[p] = b == 1 ? 1 : 0;
        } else if (pad_current_cmd == 0x44 && k == 2) {
          // The guest's own switch ignores the lock and drops a pending host request, which would
          // otherwise override it at the next address byte.
          pad_analog[p] = b == 1 ? 1 : 0;
          pad_type_req[p] = -1;
        } else if (pad_current_cmd == 0x44 && k == 3) {
          if (b == 3) analog_mode_locked[p] = 1;
          else if (b == 2) analog_mode_locked[p] = 0;
        }
      }
      const uint8_t out = pad_response[k];
      pad_response_idx = static_cast<uint8_t>(k + 1);
      // The final byte goes out without acknowledge, which ends the exchange.
      if (pad_response_idx >= pad_response_len) {
        pad_state = 0;
        pad_response_idx = 0;
        reply(out, false);
      } else {
        reply(out, true);
      }
      break;
    }
    // A savestate can restore a pad_state outside 0 to 2; the machine then returns to idle.
    default:
      pad_machine_idle();
      reply(0xFF, false);
      break;
  }
}

// Leaves the connection bits and any running exchange alone. Buttons are active low, so 0xFFFF
// means none pressed, and 0x80 centres a stick axis.
void pads_power_on() {
  for (int p = 0; p < 2; ++p) {
    pad_buttons[p] = 0xFFFF;
    std::memset(pad_stick[p], 0x80, 4);
    pad_analog[p] = 0;
    pad_supports_config[p] = 1;
    pad_in_config[p] = 0;
    analog_mode_locked[p] = 0;
    pad_type_req[p] = -1;
    std::memset(pad_rumble_map[p], 0xFF, 6);
    pad_rumble_small[p] = 0;
    pad_rumble_large[p] = 0;
  }
}

}  // namespace sio_internal

namespace {

bool valid_pad(int32_t p) { return p == 0 || p == 1; }

}  // namespace

extern "C" {

// --- pads ------------------------------------------------------------------
void sio_connect_pad(int32_t pad) {
  wake();
  if (valid_pad(pad)) pad_connected |= static_cast<uint8_t>(1u << pad);
}

void sio_set_pad_connected(int32_t pad, int32_t on) {
  wake();
  if (!valid_pad(pad)) return;
  if (on) {
    pad_connected |= static_cast<uint8_t>(1u << pad);
  } else {
    pad_connected &= static_cast<uint8_t>(~(1u << pad));
    pad_rumble_small[pad] = 0;
    pad_rumble_large[pad] = 0;
  }
}

void sio_set_pad_config_capable(int32_t pad, int32_t on) {
  wake();
  if (!valid_pad(pad)) return;
  pad_supports_config[pad] = on ? 1 : 0;
  // Configuration mode must end here: pad_prepare would now refuse the 0x43 that leaves it.
  if (!on) {
    pad_in_config[pad] = 0;
    pad_rumble_small[pad] = 0;
    pad_rumble_large[pad] = 0;
  }
}

void sio_set_pad_state(uint16_t buttons) {
  wake();
  pad_buttons[0] = buttons;
}

void sio_set_pad_state_slot(int32_t pad, uint16_t buttons) {
  wake();
  if (valid_pad(pad)) pad_buttons[pad] = buttons;
}

void sio_set_pad_sticks(int32_t pad, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  wake();
  if (!valid_pad(pad)) return;
  pad_stick[pad][0] = lx;
  pad_stick[pad][1] = ly;
  pad_stick[pad][2] = rx;
  pad_stick[pad][3] = ry;
}

void sio_set_pad_analog(int32_t pad, int32_t on, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  wake();
  if (!valid_pad(pad)) return;
  // Applies at once, past the lock, unlike sio_request_pad_type, and cancels a pending request
  // that could undo it.
  pad_analog[pad] = on ? 1 : 0;
  pad_type_req[pad] = -1;
  sio_set_pad_sticks(pad, lx, ly, rx, ry);
}

void sio_request_pad_type(int32_t pad, int32_t analog) {
  wake();
  if (!valid_pad(pad)) return;
  const uint8_t want = analog ? 1 : 0;
  // Asking for the current type cancels an opposite request still waiting: on a digital pad,
  // analog then digital leaves -1.
  pad_type_req[pad] = pad_analog[pad] == want ? -1 : static_cast<int8_t>(want);
}

uint16_t sio_get_pad_buttons(void) { return pad_buttons[0]; }

uint32_t sio_get_pad_buttons_slot(int32_t pad) {
  // The invalid-pad value lies outside 16 bits, so it cannot be mistaken for 0xFFFF, no buttons
  // pressed.
  return valid_pad(pad) ? pad_buttons[pad] : 0xFFFFFFFFu;
}

int32_t sio_get_pad_connected(int32_t pad) {
  return valid_pad(pad) ? ((pad_connected >> pad) & 1) : 0;
}

int32_t sio_get_pad_analog(int32_t pad) { return valid_pad(pad) ? (pad_analog[pad] ? 1 : 0) : 0; }

void sio_get_pad_sticks(int32_t pad, uint8_t* out4) {
  if (!out4) return;
  if (!valid_pad(pad)) {
    std::memset(out4, 0x80, 4);
    return;
  }
  std::memcpy(out4, pad_stick[pad], 4);
}

void sio_get_pad_rumble(int32_t pad, uint8_t* out_small, uint8_t* out_large) {
  const bool live = valid_pad(pad) && ((pad_connected >> pad) & 1);
  if (out_small) *out_small = live ? pad_rumble_small[pad] : 0;
  if (out_large) *out_large = live ? pad_rumble_large[pad] : 0;
}

void sio_set_legacy_cfg(int32_t on) {
  wake();
  g_pad_legacy_cfg = on ? 1 : 0;
  // Legacy mode ignores the 0x43 parameter, so a pad left in configuration mode would keep
  // identifying as 0xF3.
  pad_in_config[0] = 0;
  pad_in_config[1] = 0;
}

int32_t sio_get_legacy_cfg(void) { return g_pad_legacy_cfg; }

void sio_netplay_canonicalize_session_pads(int32_t) {
  wake();
  // Only a pad exchange gives up the port; another active device keeps its ownership.
  const bool polling = active_device == DEV_PAD;
  pad_machine_idle();
  selected_slot = 0;
  if (polling) active_device = DEV_NONE;
  pads_power_on();
  pad_connected = 0x03;
}

// Multitap calls ignore their arguments and report 0; only the analog setting is stored and read
// back.
void sio_set_multitap(int32_t) {}
int32_t sio_get_multitap(void) { return 0; }
void sio_set_multitap_port(int32_t) {}
int32_t sio_get_multitap_port(void) { return 0; }
int32_t sio_pad_on_multitap(int32_t) { return 0; }
void sio_set_multitap_analog(int32_t on) { sio_multitap_analog_hack = on ? 1 : 0; }
int32_t sio_get_multitap_analog(void) { return sio_multitap_analog_hack; }

}  // extern "C"
