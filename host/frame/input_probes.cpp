// Input probes and the input-latency measurement (see input_probes.h).
#include "host/frame/input_probes.h"

#include <SDL.h>

#include <cstring>

#include "host/hooks/device_hooks.h"
#include "host/frame/frame_body.h"
#include "host/frame/game_window.h"
#include "host/frame/player_input.h"
#include "host/frame/present_ring.h"
#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"

namespace {

// Reports host input devices and pad words, pushes synthetic events into SDL's queue, and times
// how long a press by player 1 waits until a later frame's sampling. The lag measurement holds one
// press at a time: host_input_lag_sample notes its frame, time and buttons here, and a call in a
// later frame moves them into the shared ring. The pad words come from the same player records and
// binding calls that the probes use.
uint64_t s_lag_pending_frame = 0;
uint16_t s_lag_pending_mask = 0;
double s_lag_pending_us = 0.0;

double now_us() {
  // Converting to double before multiplying avoids overflowing the 64-bit counter; 25,000,000
  // ticks at 10 MHz give 2,500,000 microseconds.
  return static_cast<double>(SDL_GetPerformanceCounter()) * 1000000.0 /
         static_cast<double>(SDL_GetPerformanceFrequency());
}

// Appends at *len; the text stays terminated and *len below size.
template <typename... A>
void append(char* buf, int size, int* len, const char* fmt, A... args) {
  if (*len >= size - 1) return;
  // The result is the length the full text needed, not what was stored, so it is clamped: size 10,
  // *len 4 and a result of 20 leave *len at 9.
  const int n = SDL_snprintf(buf + *len, static_cast<size_t>(size - *len), fmt, args...);
  if (n < 0) return;
  *len += n < size - *len ? n : size - 1 - *len;
}

// JSON string body of a device text: quotes, backslashes and control bytes
// escaped, cut to fit out.
void json_text(const char* in, char* out, size_t size) {
  size_t o = 0;
  // The longest escape takes six bytes, so the margin always leaves room for it and the
  // terminator. A null input gives an empty string.
  for (const char* p = in ? in : ""; *p && o + 7 < size; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = static_cast<char>(c);
    } else if (c < 0x20) {
      o += static_cast<size_t>(SDL_snprintf(out + o, size - o, "\\u%04x", c));
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = 0;
}

const char* kind_name(int kind) { return kind == 0 ? "none" : kind == 1 ? "keyboard" : "controller"; }

// Player 1's host word for the lag measurement; false when there is none.
bool lag_host_word(uint16_t* word) {
  // An open video menu hides the keyboard, so keys typed into it are not measured as presses; a
  // controller still counts.
  const PlayerInput& p = g_players[0];
  if (p.kind == 1 && !psx_video_menu_is_open()) {
    *word = static_cast<uint16_t>(psx_keybinds_pad_word(game_keys(), 1));
    return true;
  }
  if (p.kind == 2 && p.gamepad) {
    *word = static_cast<uint16_t>(controller_pad_buttons(controller_map_for(p.guid), p.gamepad, false, p.deadzone));
    return true;
  }
  return false;
}

// SDL_PushEvent returns 1 when queued, 0 when filtered out and a negative value on error; the last
// two both become 0.
int push_to_window(SDL_Event* ev) { return SDL_PushEvent(ev) == 1 ? 1 : 0; }

}  // namespace

extern "C" {

void host_input_lag_sample(void) {
  // Requiring an earlier frame keeps a second sampling within the same frame from ending the
  // measurement at once.
  if (s_lag_pending && s_lag_pending_frame < s_frame_count) {
    s_lag_ring[s_lag_head] = {s_lag_pending_frame, s_frame_count, s_lag_pending_us, now_us(), s_lag_pending_mask};
    s_lag_head = (s_lag_head + 1) % HOST_LAG_RING_SIZE;
    if (s_lag_count < HOST_LAG_RING_SIZE) ++s_lag_count;
    s_lag_pending = 0;
  }
  uint16_t word = 0xFFFF;
  if (!lag_host_word(&word)) {
    // Pad words are active low, so 0xFFFF means nothing is pressed; a button already down when a
    // device returns then counts as a new press.
    s_lag_prev_host = 0xFFFF;
    return;
  }
  // Keeps the bits that went from 1 to 0: 0xFFFF followed by 0xBFFF gives 0x4000. Releases give
  // nothing.
  const uint16_t pressed = static_cast<uint16_t>(s_lag_prev_host & ~word);
  s_lag_prev_host = word;
  // Presses made while one is pending are dropped, not queued, since the previous word has already
  // been updated.
  if (pressed && !s_lag_pending) {
    s_lag_pending = 1;
    s_lag_pending_frame = s_frame_count;
    s_lag_pending_mask = pressed;
    s_lag_pending_us = now_us();
  }
}

int psx_host_pad_devices_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  int len = 0;
  const int count = psx_sdl_joystick_count();
  append(buf, size, &len, "\"sdl_joysticks\":%d,\"devices\":[", count);
  // An entry starts only with more than 256 bytes left, enough for a whole one. In a short buffer
  // the list can therefore hold fewer devices than the count says.
  for (int i = 0; i < count && len < size - 256; ++i) {
    char guid[40];
    psx_sdl_joystick_guid_at(i, guid);
    char text[80];
    json_text(guid, text, sizeof text);
    append(buf, size, &len, "%s{\"index\":%d,\"is_gamepad\":%d,\"guid\":\"%s\",\"instance\":%d}", i ? "," : "", i,
           psx_sdl_is_gamepad_at(i) ? 1 : 0, text, psx_sdl_joystick_id_for_index(i));
  }
  append(buf, size, &len, "],\"players\":[");
  for (int slot = 0; slot < 2 && len < size - 192; ++slot) {
    const PlayerInput& p = g_players[slot];
    char guid[96], name[160];
    json_text(p.guid, guid, sizeof guid);
    json_text(p.gamepad ? psx_sdl_gamepad_name(p.gamepad) : "", name, sizeof name);
    append(buf, size, &len,
           "%s{\"slot\":%d,\"kind\":\"%s\",\"guid\":\"%s\",\"open\":%d,\"opened_name\":\"%s\","
           "\"instance\":%d,\"mode\":%d}",
           slot ? "," : "", slot, kind_name(p.kind), guid, p.gamepad ? 1 : 0, name, p.instance_id, p.mode);
  }
  append(buf, size, &len, "]");
  return len;
}

int psx_host_pad_mask_for_slot(unsigned slot) {
  if (slot > 1) return -1;
  const PlayerInput& p = g_players[slot];
  if (p.kind == 1) {
    if (psx_video_menu_is_open()) return -1;
    // The key bindings number players from 1, the slots from 0.
    return psx_keybinds_pad_word(game_keys(), static_cast<int>(slot) + 1);
  }
  if (p.kind == 2 && p.gamepad)
    return static_cast<int>(controller_pad_buttons(controller_map_for(p.guid), p.gamepad, false, p.deadzone));
  return -1;
}

int psx_host_inject_mouse_move(int x, int y) {
  if (!sdl_window) return 0;
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_MOUSEMOTION;
  ev.motion.windowID = SDL_GetWindowID(sdl_window);
  ev.motion.x = x;
  ev.motion.y = y;
  return push_to_window(&ev);
}

int psx_host_inject_mouse_click(int x, int y) {
  // Moving first puts the pointer at the target before the press, and its window check covers this
  // function too. No button release is pushed.
  if (!psx_host_inject_mouse_move(x, y)) return 0;
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_MOUSEBUTTONDOWN;
  ev.button.windowID = SDL_GetWindowID(sdl_window);
  ev.button.button = SDL_BUTTON_LEFT;
  ev.button.state = SDL_PRESSED;
  ev.button.clicks = 1;
  ev.button.x = x;
  ev.button.y = y;
  return push_to_window(&ev);
}

int psx_host_inject_key(int key) {
  if (!sdl_window) return 0;
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_KEYDOWN;
  ev.key.windowID = SDL_GetWindowID(sdl_window);
  ev.key.state = SDL_PRESSED;
  ev.key.keysym.sym = key;
  // The scancode is filled in because some hotkeys are matched with it as well as the keycode.
  // Modifiers stay zero, and no key-up follows.
  ev.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  return push_to_window(&ev);
}

}  // extern "C"
