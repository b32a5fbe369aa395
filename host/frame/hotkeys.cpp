// Hotkeys and fast-forward (see hotkeys.h).
#include "host/frame/hotkeys.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/env_switch.h"
#include "core/util/frame_pacing.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/event_hooks.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/host_events.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/player_input.h"

extern "C" {
// Turns key-downs and polled gamepad codes into host actions, and paces fast-forwarded frames.
// Keyboard events enter through hotkeys_key_down, while gamepad codes are polled and compared with
// the remembered state, so that holding one acts once. Both paths flip the same latch, and
// fast_forward_frame combines it with the held key and the held gamepad code. Netplay overrides
// the latch: the flip and the poll clear it, and fast_forward_frame ignores it.
int g_manual_turbo_latched = 0;
}

namespace {

int s_ss_was_down = 0, s_rewind_was_down = 0, s_fft_was_down = 0;
int s_turbo_was_down = 0;
// Counts from 0 to divisor - 1 while fast-forward is engaged; fast_forward_frame returns 0 only
// when it is back at 0.
int s_turbo_skip = 0;
int s_multiplier = 0;  // 0: not read yet
// False until the first toggle, which takes its starting state from the environment instead of the
// flag.
bool s_perf_used = false;

// Navigation memories of the save-state menu.
int s_prev_toggle = 0, s_prev_load = 0, s_prev_save = 0, s_prev_cancel = 0;
// The direction last stepped, -1 or 1, or 0 when released; while it stays the same, further steps
// wait for the timer.
int s_held_dir = 0;
uint32_t s_last_step_ms = 0;

// SDL's game controller button numbers; a chord mask uses the same numbers as bit positions.
constexpr int kBack = 4, kSouth = 0, kEast = 1, kWest = 2;
constexpr int kDpadUp = 11, kDpadDown = 12, kDpadLeft = 13, kDpadRight = 14;

// The game window exists, lacks input focus, and another window has the keyboard.
bool other_window_focused() {
  if (!sdl_window) return false;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS) return false;
  // When no window is reported the answer is false, so gamepad codes still count;
  // game_window_focused returns 0 for that same state.
  SDL_Window* kf = psx_sdl_keyboard_focus();
  return kf && kf != sdl_window;
}

// 99 is the keycode of lowercase c, and KMOD_CTRL covers both the left and the right Ctrl key.
bool ctrl_c(int key, unsigned mods) { return key == 99 && (mods & KMOD_CTRL); }

void volume_keys(int key, int scancode, unsigned mods) {
  if (host_keymap_match_event(HOST_KEY_VOLUME_UP, key, scancode, mods)) host_volume_adjust(+5);
  else if (host_keymap_match_event(HOST_KEY_VOLUME_DOWN, key, scancode, mods)) host_volume_adjust(-5);
}

void disc_reinsert() {
  std::fputs("[DEBUG] Forzando reinserción de CD...\n", stdout);
  std::fflush(stdout);
  debug_force_cd_reinsert();
  host_osd_push("CD reinsert", 1500);
}

void toggle_fps_readout() {
  int current = s_fps_telemetry_enabled;
  if (!s_perf_used) {
    s_perf_used = true;
    // With the variable on, the first press therefore turns the readout off.
    current = env_switch_on("PSX_FPS_TELEMETRY");
  }
  if (!current) {
    s_fps_telemetry_enabled = 1;
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
    s_fps_base_title.clear();
    host_osd_push("FPS readout on", 1500);
  } else {
    s_fps_telemetry_enabled = 0;
    // An empty base title means none was recorded, and writing it would blank the window's title.
    if (sdl_window && !s_fps_base_title.empty()) SDL_SetWindowTitle(sdl_window, s_fps_base_title.c_str());
    host_osd_set_status(nullptr);
    host_osd_push("FPS readout off", 1500);
  }
}

void toggle_scanlines() {
  g_video_scanlines = !g_video_scanlines;
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
  char text[32];
  std::snprintf(text, sizeof text, "Scanlines %s", g_video_scanlines ? "on" : "off");
  host_osd_push(text, 1200);
}

void toggle_fullscreen() {
  if (!sdl_window) return;
  const bool fs = (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) != 0;
  SDL_SetWindowFullscreen(sdl_window, fs ? 0 : psx_sdl_fullscreen_flag());
  g_fullscreen = fs ? 0 : 1;  // the menu's screen value follows the window
  host_osd_push(fs ? "Windowed" : "Fullscreen", 1500);
}

// Returns -1 or 2..16, never 0. "8x" gives 8 because strtol stops at the x; "1", "20", "abc" and
// an empty or unset value give the default 4.
int parse_multiplier(const char* v) {
  if (!v || !*v) return 4;
  if (!std::strcmp(v, "max") || !std::strcmp(v, "MAX") || !std::strcmp(v, "0")) return -1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v) return 4;
  return n >= 2 && n <= 16 ? static_cast<int>(n) : 4;
}

bool button(SDL_Gamepad* pad, int b) { return pad && psx_sdl_gamepad_button(pad, b) != 0; }

}  // namespace

extern "C" {

int game_window_focused(void) {
  if (!sdl_window) return 1;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS) return 1;
  return psx_sdl_keyboard_focus() == sdl_window ? 1 : 0;
}

int hotkey_pad_binding_down(int code) {
  SDL_Gamepad* pad = g_players[0].gamepad;
  if (!pad || code == 0 || other_window_focused()) return 0;
  // Codes below 1000 count only while Back is held too. 1..26 mean button code - 1; 100..111 are
  // axis halves, so 103 is axis 1 above 16000 and 102 the same axis below -16000.
  if (code < 1000) {
    if (code < 1 || !button(pad, kBack)) return 0;
    if (code <= 26) return button(pad, code - 1) ? 1 : 0;
    if (code >= 100 && code <= 111) {
      const int v = psx_sdl_gamepad_axis(pad, (code - 100) / 2);
      return (code & 1) ? v > 16000 : v < -16000;
    }
    return 0;
  }
  // A chord; an empty mask (1000, or only bits past the last button) is never held.
  const uint32_t mask = static_cast<uint32_t>(code - 1000) & ((1u << PSX_SDL_GAMEPAD_BUTTONS) - 1);
  if (mask == 0) return 0;
  // Every button in the mask must be down, but extra ones do no harm: 1017 leaves mask 17, bits 0
  // and 4, so it needs South and Back.
  for (int b = 0; b < PSX_SDL_GAMEPAD_BUTTONS; ++b)
    if ((mask >> b & 1) && !button(pad, b)) return 0;
  return 1;
}

int manual_fast_forward_multiplier(void) {
  // Zero can stand for "not read" because parse_multiplier never returns it.
  if (s_multiplier == 0) s_multiplier = parse_multiplier(std::getenv("PSX_FAST_FORWARD_SPEED"));
  return s_multiplier;
}

void fast_forward_toggle_flip(void) {
  if (psx_netplay_active()) {
    g_manual_turbo_latched = 0;
    host_osd_push("Fast forward unavailable during netplay", 1200);
    return;
  }
  g_manual_turbo_latched = !g_manual_turbo_latched;
  if (!g_manual_turbo_latched) {
    host_osd_push("Fast forward: off", 900);
    return;
  }
  const int m = manual_fast_forward_multiplier();
  char text[48];
  if (m < 0) std::snprintf(text, sizeof text, "Fast forward: max (locked)");
  else std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", m);
  host_osd_push(text, 900);
}

void psx_clear_turbo_latches(void) {
  g_manual_turbo_latched = 0;
  s_turbo_was_down = 0;
  s_turbo_skip = 0;
  // With the edge memories cleared, a chord still held at the next poll counts as a new press.
  s_ss_was_down = s_rewind_was_down = s_fft_was_down = 0;
}

int fast_forward_frame(int* paced) {
  // The key needs input focus when a window exists; the latch does not, so latched fast-forward
  // continues in the background.
  const bool keys = (!sdl_window || (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS)) &&
                    host_keymap_down(HOST_KEY_TURBO, game_keys(), SDL_GetModState());
  const bool engaged = !psx_netplay_active() &&
                       (keys || g_manual_turbo_latched || hotkey_pad_binding_down(g_hotkey_pad_fast_forward));
  if (!engaged) {
    // Restarting the count makes each new engagement begin with the same skip pattern.
    s_turbo_skip = 0;
    s_turbo_was_down = 0;
    return 0;
  }
  const int m = manual_fast_forward_multiplier();
  // Announced only on the first held frame; the latch was already announced by
  // fast_forward_toggle_flip.
  if (!s_turbo_was_down && !g_manual_turbo_latched) {
    char text[32];
    if (m < 0) std::snprintf(text, sizeof text, "Fast forward: max");
    else std::snprintf(text, sizeof text, "Fast forward: %dx", m);
    host_osd_push(text, 900);
  }
  s_turbo_was_down = 1;
  // Multipliers 2..4 give a divisor of 2 and return 1, 0, 1, 0; higher ones and max give 4 and
  // return 1, 1, 1, 0.
  const int divisor = (m >= 2 && m <= 4) ? 2 : 4;
  // Waits for a shortened period: 16 ms at 4x becomes 4 ms. Max is -1 and skips the wait, yet
  // *paced is still set below.
  if (m > 0 && g_frame_period_ms > 0.0) {
    const uint64_t start = runtime_perf_section_begin();
    frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / m);
    runtime_perf_section_end(start, 0);
  }
  if (paced) *paced = 1;
  s_turbo_skip = (s_turbo_skip + 1) % divisor;
  return s_turbo_skip != 0 ? 1 : 0;
}

void savestate_menu_poll_nav(uint32_t now) {
  if (other_window_focused()) {
    // Forgets held buttons and direction, so nothing from before the focus change carries over
    // into the next edge test.
    s_prev_toggle = s_prev_load = s_prev_save = s_prev_cancel = s_held_dir = 0;
    return;
  }
  SDL_Gamepad* pad = g_players[0].gamepad;
  const int lx = pad ? psx_sdl_gamepad_axis(pad, 0) : 0;
  const int prev = button(pad, kDpadLeft) || button(pad, kDpadUp) || lx < -16000;
  const int next = button(pad, kDpadRight) || button(pad, kDpadDown) || lx > 16000;
  const int load = button(pad, kSouth), save = button(pad, kWest);
  int cancel = button(pad, kEast);
  const int chord = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
  // Until the chord has been seen released once, it cannot cancel; otherwise the press that opened
  // the menu could close it again. After that, a new press acts as cancel.
  if (savestate_menu_ignore_toggle_release) {
    if (!chord) savestate_menu_ignore_toggle_release = 0;
  } else if (chord && !s_prev_toggle) {
    cancel = 1;
  }
  s_prev_toggle = chord;
  if (load && !s_prev_load) savestate_menu_submit(0);
  if (save && !s_prev_save) savestate_menu_submit(1);
  if (cancel && !s_prev_cancel) savestate_menu_close();
  s_prev_load = load;
  s_prev_save = save;
  s_prev_cancel = cancel;
  // Submit or close may have ended the menu just above, so movement is checked last, after the
  // button memories are stored.
  if (!savestate_menu_open) return;
  const int dir = next ? 1 : prev ? -1 : 0;
  if (dir == 0) {
    s_held_dir = 0;
    return;
  }
  // A new direction steps at once, a held one again after at least 160 ms. The unsigned
  // subtraction stays right when the millisecond counter wraps.
  if (dir != s_held_dir || now - s_last_step_ms > 159) {
    savestate_menu_move(dir);
    s_held_dir = dir;
    s_last_step_ms = now;
  }
}

}  // extern "C"

int hotkeys_key_down(int key, int scancode, unsigned mods, int repeat) {
  const bool nplay = psx_netplay_active() != 0;
  // Tested before the repeat check and the menus, so Escape leaves a match whatever else is open.
  if (nplay && key == SDLK_ESCAPE) {
    netplay_soft_exit("netplay_escape");
    return 1;
  }
  // Auto-repeat reaches only the disc reinsert and the volume; repeating a toggle would flip it
  // back and forth.
  if (repeat) {
    if (psx_video_menu_is_open()) return 0;
    if (ctrl_c(key, mods)) disc_reinsert();
    else volume_keys(key, scancode, mods);
    return 0;
  }
  // The order decides who gets a key: the menu's own key comes first so that it can also close the
  // menu, and an open menu then takes the remaining keys before any hotkey sees them.
  if (host_keymap_match(HOST_KEY_VIDEO_MENU, key, mods)) {
    // Fullscreen can change outside the menu, so its screen value is refreshed before it is shown.
    psx_video_menu_sync_screen(g_fullscreen);
    psx_video_menu_toggle();
  } else if (psx_video_menu_is_open()) {
    psx_video_menu_handle_key(key);
    video_menu_follow_up();
  } else if (host_keymap_match(HOST_KEY_REWIND, key, mods)) {
    if (!nplay) psx_rewind_toggle();
  } else if (host_keymap_match_event(HOST_KEY_SAVE_STATE_MENU, key, scancode, mods)) {
    // In a match the host's menu is how a synced save or load starts; the
    // menu itself turns a guest away.
    savestate_menu_toggle(key);
  } else if (ctrl_c(key, mods)) {
    disc_reinsert();
  } else if (host_keymap_match_event(HOST_KEY_TURBO_TOGGLE, key, scancode, mods)) {
    fast_forward_toggle_flip();
  } else if (host_keymap_match_event(HOST_KEY_DISPLAY_PERF, key, scancode, mods)) {
    toggle_fps_readout();
  } else if (host_keymap_match_event(HOST_KEY_SCANLINES, key, scancode, mods)) {
    toggle_scanlines();
  } else if (host_keymap_match_event(HOST_KEY_VOLUME_UP, key, scancode, mods) ||
             host_keymap_match_event(HOST_KEY_VOLUME_DOWN, key, scancode, mods)) {
    volume_keys(key, scancode, mods);
  } else if (host_keymap_match_event(HOST_KEY_FULLSCREEN, key, scancode, mods)) {
    toggle_fullscreen();
  }
  return 0;
}

void hotkeys_pad_poll(void) {
  const bool nplay = psx_netplay_active() != 0;
  if (nplay) {
    // Cleared on every poll, so a latch set before the match cannot survive into it.
    g_manual_turbo_latched = 0;
    if (psx_rewind_is_open()) psx_rewind_shutdown();
  }
  const int focused = game_window_focused();
  int held = focused && hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
  if (held && !s_ss_was_down && !psx_rewind_is_open()) savestate_menu_toggle(0);
  // Recorded even when the open rewind strip blocked the action, so a chord held until the strip
  // closes does not fire then.
  s_ss_was_down = held;
  if (nplay) return;
  held = focused && hotkey_pad_binding_down(g_hotkey_pad_rewind);
  if (held && !s_rewind_was_down && !psx_rewind_is_open()) psx_rewind_toggle();
  s_rewind_was_down = held;
  // Unlike the two chords above, this one does not require the game window to have focus.
  held = hotkey_pad_binding_down(g_hotkey_pad_fast_forward_toggle);
  if (held && !s_fft_was_down) fast_forward_toggle_flip();
  s_fft_was_down = held;
  psx_rewind_note_frame();
}

void hotkeys_forget_environment(void) {
  s_multiplier = 0;
  s_perf_used = false;
}

