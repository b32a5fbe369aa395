// Host events and modal menus (see host_events.h).
#include "host/frame/host_events.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "core/util/starvation_ring.h"
#include "core/hooks/diag_hooks.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/event_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/frame/game_window.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/hotkeys.h"
#include "host/hooks/netplay_calls.h"
#include "host/frame/player_input.h"
#include "host/startup/psx_update_check.h"
#include "host/frame/sdl_presenter.h"
#include "host/frame/session.h"
#include "host/frame/video_menu_state.h"

namespace {

// Drains the host's event queue once per frame and runs the save-state panel and rewind strip as
// modal loops inside that frame. frame_host_events sends events through main_event, then handles
// what the video menu has requested, and last enters a modal loop if a panel is open. While such a
// loop runs, the game's frame does not advance, so the loop itself polls events, presents the
// picture and keeps the watchdog fed. Quitting from the menu is posted as an SDL_QUIT event, so it
// takes the same route as closing the window.
int was_away = -1;

// Without a window nothing matches, which keeps the mouse handlers from acting on events that
// belong to another window.
bool in_game_window(uint32_t window_id) { return sdl_window && window_id == SDL_GetWindowID(sdl_window); }

// Both sizes are 0 when there is no window, so the hit tests still receive defined values.
void pixel_size(int* w, int* h) {
  *w = *h = 0;
  if (sdl_window) SDL_GetWindowSizeInPixels(sdl_window, w, h);
}

[[noreturn]] void quit_now() { host_quit_session("sdl_window_close"); }

// Closes all player pads and scans again, so no player keeps a handle to the removed device. The
// modal loops use this, while the main queue passes on the removed device's id.
void close_and_refresh_pads() {
  close_player_gamepads();
  refresh_player_devices();
}

// The menu bar takes gamepad buttons as keys while it is open.
void menu_gamepad_button(int button) {
  // The guide button works whether the menu is open or closed, so it is tested before the open
  // check. The screen state is synchronized first so that the menu opens with the current
  // fullscreen setting.
  if (button == SDL_CONTROLLER_BUTTON_GUIDE) {
    psx_video_menu_sync_screen(g_fullscreen);
    psx_video_menu_toggle();
    return;
  }
  // With the menu closed the other buttons are dropped here, so ordinary play does not steer it.
  if (!psx_video_menu_is_open()) return;
  int key = 0;
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A: key = SDLK_RETURN; break;
    case SDL_CONTROLLER_BUTTON_B: key = SDLK_ESCAPE; break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: key = SDLK_UP; break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: key = SDLK_DOWN; break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: key = SDLK_LEFT; break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: key = SDLK_RIGHT; break;
    default: return;
  }
  // The key may have changed a setting or chosen to quit, so the results are collected straight
  // away.
  psx_video_menu_handle_key(key);
  video_menu_follow_up();
}

// One event of the main queue; 1 when the frame ends.
int main_event(SDL_Event& ev) {
  // A hook that returns non-zero consumes the event, and nothing below sees it, not even a quit or
  // a device change.
  if (psx_game_run_event_hooks(&ev)) return 0;
  switch (ev.type) {
    case SDL_QUIT:
      // A match is left through the netplay exit before the process ends. quit_now does not
      // return, so control cannot fall into the next case.
      if (psx_netplay_active()) netplay_desktop_exit();
      quit_now();
    case SDL_WINDOWEVENT:
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          psx_video_menu_quiet();
          break;
        default:
          break;
      }
      return 0;
    case SDL_CONTROLLERBUTTONDOWN:
      menu_gamepad_button(ev.cbutton.button);
      return 0;
    case SDL_CONTROLLERDEVICEADDED:
      refresh_player_devices();
      return 0;
    case SDL_CONTROLLERDEVICEREMOVED:
      player_input_gamepad_removed(ev.cdevice.which);
      return 0;
    case SDL_KEYDOWN:
      // The only case that can end the frame: the hotkey handler's result is passed straight
      // through.
      return hotkeys_key_down(ev.key.keysym.sym, ev.key.keysym.scancode, ev.key.keysym.mod,
                              ev.key.repeat);
    case SDL_MOUSEBUTTONUP:
      if (psx_video_menu_is_visible() && in_game_window(ev.button.windowID)) psx_video_menu_mouse_release();
      return 0;
    case SDL_MOUSEMOTION:
      if (psx_video_menu_is_visible() && in_game_window(ev.motion.windowID)) {
        int x, y;
        // Mouse events arrive in window units while the menu works in pixels, and the two differ
        // on high-density displays.
        host_window_to_pixels(ev.motion.x, ev.motion.y, &x, &y);
        psx_video_menu_mouse_move(x, y);
      }
      return 0;
    case SDL_MOUSEBUTTONDOWN:
      if (psx_video_menu_is_visible() && ev.button.button == SDL_BUTTON_LEFT &&
          in_game_window(ev.button.windowID)) {
        int x, y;
        host_window_to_pixels(ev.button.x, ev.button.y, &x, &y);
        psx_video_menu_mouse_click(x, y);
        video_menu_follow_up();
      }
      return 0;
    default:
      return 0;
  }
}

void menu_quiet_across_window_changes() {
  if (!sdl_window) return;
  const uint32_t f = SDL_GetWindowFlags(sdl_window);
  // 0 only when the window has focus and is neither minimized nor hidden. A window flagged as both
  // focused and minimized still counts as away.
  const int away =
      (f & (SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != SDL_WINDOW_INPUT_FOCUS;
  // The first sample only records the state, as there is nothing to compare it with. Comparing
  // states also catches the return of focus, which main_event does not handle as an event.
  if (was_away >= 0 && away != was_away) psx_video_menu_quiet();
  was_away = away;
}

void update_notice() {
  char version[64], page[512];
  if (!psx_update_check_take(version, sizeof version, page, sizeof page)) return;
  char text[640];
  std::snprintf(text, sizeof text, "%s is available.\n\nYou are running %s.\n\nOpen the download page now?",
                version, psx_update_check_current_version());
  std::fprintf(stderr, "%s: %s\n", "Update available", text);
  std::fflush(stderr);
  starvation_watchdog_heartbeat();
}

void take_change() {
  PsxVideoMenuState state;
  if (psx_video_menu_take_change(&state)) psx_apply_video_menu_state(&state);
}

void menu_requests() {
  take_change();
  if (psx_video_menu_take_savestate()) {
    // The save-state panel and the rewind strip exclude each other: each request is refused with a
    // message while the other is open, so two modal loops are not wanted at once.
    if (psx_rewind_is_open()) host_osd_push("Close rewind first", 1200);
    else savestate_menu_toggle(0);
  }
  if (psx_video_menu_take_rewind()) {
    if (savestate_menu_open) {
      host_osd_push("Close save states first", 1200);
    } else if (!psx_rewind_toggle() && !psx_rewind_enabled()) {
      host_osd_push("Rewind is off (set snapshots above 0)", 1500);
    }
  }
  if (psx_video_menu_take_pick_disc()) {
    if (savestate_menu_open) {
      host_osd_push("Close save states first", 1200);
    } else if (psx_rewind_is_open()) {
      host_osd_push("Close rewind first", 1200);
    } else if (!g_headless) {
      const std::string& name = s_picker_game_name;
      const std::string prompt =
          name + " — select " + name + " disc image (.cue / .bin / .img / .iso / .car)";
      std::fprintf(stderr,
                   "tarnwheel: no graphical file picker on this platform — '%s'\n"
                   "  must be supplied on the command line:  %s <path>\n"
                   "  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN --disc "
                   "/path/to/game.cue\n"
                   "  (or set the path in game.toml). See the game's README, \"Building From Source\".\n",
                   prompt.c_str(), "--disc");
      std::fflush(stderr);
    }
  }
}

// The overlay's modal pass ends: the heartbeat runs again, inputs wait.
void modal_end() {
  freeze_heartbeat_set_paused(0);
  savestate_input_guard_arm();
}

// Stands in for the work of a normal frame while a panel holds the loop. The 8 ms sleep limits it
// to about 125 passes a second, so waiting does not occupy a whole core.
void modal_idle() {
  debug_server_poll();
  rewind_pause_present();
  starvation_watchdog_heartbeat();
  SDL_Delay(8);
}

// A click in the save-state panel; true when the loop ends.
bool savestate_click(int x, int y) {
  int pw, ph;
  pixel_size(&pw, &ph);
  // The menu bar gets the click first, and a click it takes does not reach the panel beneath.
  if (psx_video_menu_is_visible() && psx_video_menu_mouse_click(x, y)) {
    take_change();
    video_menu_dispatch_quit();
    // Choosing save states in the menu while the panel is already open closes it. The request is
    // taken here because menu_requests does not run until this loop ends.
    if (psx_video_menu_take_savestate()) {
      savestate_menu_close();
      return true;
    }
    return false;
  }
  if (psx_savestate_menu_hit_close(x, y, pw, ph)) {
    savestate_menu_close();
    return true;
  }
  const int slot = psx_savestate_menu_hit_slot(x, y, pw, ph);
  // Slot 0 is valid, so only a negative result means that no slot was hit. Choosing a slot keeps
  // the panel open.
  if (slot >= 0) {
    savestate_menu_set_slot(slot);
    return false;
  }
  switch (psx_savestate_menu_hit_action(x, y, pw, ph)) {
    // Submitting ends the loop only if it closed the panel, so the open flag is read after the
    // call. If the panel is still open, the user can choose again.
    case 1: savestate_menu_submit(0); return !savestate_menu_open;
    case 2: savestate_menu_submit(1); return !savestate_menu_open;
    case 3: savestate_menu_close(); return true;
    default: return false;
  }
}

// One event of the save-state loop; true when the loop ends.
bool savestate_event(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_QUIT:
      if (psx_netplay_active()) netplay_desktop_exit();
      quit_now();
    case SDL_CONTROLLERDEVICEADDED:
      refresh_player_devices();
      return false;
    case SDL_CONTROLLERDEVICEREMOVED:
      close_and_refresh_pads();
      return false;
    case SDL_KEYDOWN: {
      const int key = ev.key.keysym.sym;
      const int mods = ev.key.keysym.mod;
      // Auto-repeat reaches only the panel, and only with the menu bar closed. Holding the menu
      // key therefore does not flip the menu open and shut.
      if (ev.key.repeat) {
        if (!psx_video_menu_is_open()) savestate_menu_handle_key(key, mods, 1);
        return false;
      }
      if (host_keymap_match(HOST_KEY_VIDEO_MENU, key, static_cast<unsigned>(mods))) {
        psx_video_menu_sync_screen(g_fullscreen);
        psx_video_menu_toggle();
      } else if (psx_video_menu_is_open()) {
        psx_video_menu_handle_key(key);
        // Settings are applied before a quit is dispatched, so a change made with the same key is
        // not left behind.
        take_change();
        video_menu_dispatch_quit();
        if (psx_video_menu_take_savestate()) {
          savestate_menu_close();
          return true;
        }
      } else {
        savestate_menu_handle_key(key, mods, 0);
      }
      return false;
    }
    case SDL_MOUSEMOTION:
      if (in_game_window(ev.motion.windowID)) {
        int x, y, pw, ph;
        host_window_to_pixels(ev.motion.x, ev.motion.y, &x, &y);
        pixel_size(&pw, &ph);
        if (psx_video_menu_is_visible()) psx_video_menu_mouse_move(x, y);
        psx_savestate_menu_hover(x, y, pw, ph);
      }
      return false;
    case SDL_WINDOWEVENT:
      if (ev.window.event == SDL_WINDOWEVENT_LEAVE) psx_video_menu_mouse_leave();
      return false;
    case SDL_MOUSEBUTTONUP:
      if (in_game_window(ev.button.windowID)) psx_video_menu_mouse_release();
      return false;
    case SDL_MOUSEWHEEL:
      // Wheel up moves to the previous slot and wheel down to the next. A purely horizontal scroll
      // has y = 0 and does nothing.
      if (ev.wheel.y > 0) savestate_menu_move(-1);
      else if (ev.wheel.y < 0) savestate_menu_move(1);
      return false;
    case SDL_MOUSEBUTTONDOWN:
      if (ev.button.button == SDL_BUTTON_LEFT && in_game_window(ev.button.windowID)) {
        int x, y;
        host_window_to_pixels(ev.button.x, ev.button.y, &x, &y);
        return savestate_click(x, y);
      }
      return false;
    case SDL_KEYUP:
      // The key that opened the panel is remembered until it is released. Releases of other keys
      // leave the memory alone.
      if (savestate_menu_open_key && ev.key.keysym.sym == savestate_menu_open_key) savestate_menu_open_key = 0;
      return false;
    default:
      return false;
  }
}

// The host's menu in a match: the link keeps running (a peer silent past
// the liveness limit ends the match), and a peer's goodbye closes the menu
// so the admission barrier ends the match with its line.
bool savestate_netplay_pass() {
  // Outside a match there is nothing to pump, and true lets the loop go on. False is returned only
  // after the panel has been closed for a departed peer.
  if (!psx_netplay_active()) return true;
  psx_netplay_pump();
  if (!psx_netplay_peer_disconnected(0)) return true;
  savestate_menu_close();
  return false;
}

void savestate_modal_loop() {
  // The freeze heartbeat is paused because the game makes no progress in here. Each way out of the
  // loop that returns must reach modal_end, so leave with break and not with return.
  freeze_heartbeat_set_paused(1);
  SDL_Event ev;
  bool done = false;
  // A soft-exit signal ends the menu, so the frame loop ends the run.
  while (!done && savestate_menu_open && !g_psx_soft_stop) {
    while (!done && SDL_PollEvent(&ev)) done = savestate_event(ev);
    // An event can close the panel and still report false, as the panel's own key handler may, so
    // the flag is checked again before navigation is polled.
    if (done || !savestate_menu_open) break;
    savestate_menu_poll_nav(static_cast<uint32_t>(SDL_GetTicks64()));
    if (!savestate_menu_open || !savestate_netplay_pass()) break;
    modal_idle();
  }
  modal_end();
}

// The rewind strip's keys, for key-down events and for the held sample alike.
enum class RewindKey { none, left, right, accept, cancel };
// Scancodes name key positions and not letters, so the strip's controls stay in place across
// layouts: on a QWERTZ keyboard SDL_SCANCODE_Z is the key labelled Y. Several entries may share
// one action, but a code should appear once, since rewind_key_of takes the first match.
constexpr struct {
  SDL_Scancode code;
  RewindKey what;
} kRewindKeys[] = {
    {SDL_SCANCODE_LEFT, RewindKey::left},        {SDL_SCANCODE_RIGHT, RewindKey::right},
    {SDL_SCANCODE_RETURN, RewindKey::accept},    {SDL_SCANCODE_SPACE, RewindKey::accept},
    {SDL_SCANCODE_Z, RewindKey::accept},         {SDL_SCANCODE_A, RewindKey::accept},
    {SDL_SCANCODE_ESCAPE, RewindKey::cancel},    {SDL_SCANCODE_BACKSPACE, RewindKey::cancel},
    {SDL_SCANCODE_X, RewindKey::cancel},         {SDL_SCANCODE_B, RewindKey::cancel},
};

RewindKey rewind_key_of(SDL_Scancode code) {
  for (const auto& k : kRewindKeys)
    if (k.code == code) return k.what;
  return RewindKey::none;
}

// keys is indexed by scancode, so it must cover SDL_NUM_SCANCODES entries. One held key of the
// action is enough.
bool rewind_key_held(const uint8_t* keys, RewindKey what) {
  for (const auto& k : kRewindKeys)
    if (k.what == what && keys[k.code]) return true;
  return false;
}

void rewind_event(const SDL_Event& ev) {
  int pw, ph, x, y;
  switch (ev.type) {
    case SDL_QUIT:
      quit_now();
    case SDL_CONTROLLERDEVICEADDED:
      refresh_player_devices();
      return;
    case SDL_CONTROLLERDEVICEREMOVED:
      close_and_refresh_pads();
      return;
    case SDL_KEYDOWN: {
      // Auto-repeat is dropped because rewind_nav_sample reports held keys on each pass.
      if (ev.key.repeat) return;
      // The hotkey is matched before the strip's own keys, so a binding that uses one of them
      // toggles the strip instead of navigating.
      if (host_keymap_match_event(HOST_KEY_REWIND, ev.key.keysym.sym, ev.key.keysym.scancode, ev.key.keysym.mod)) {
        psx_rewind_toggle();
        return;
      }
      const RewindKey k = rewind_key_of(ev.key.keysym.scancode);
      // At most one of the four flags is set: Backspace sends 0, 0, 0, 1.
      if (k != RewindKey::none)
        psx_rewind_nav_press(k == RewindKey::left, k == RewindKey::right, k == RewindKey::accept,
                             k == RewindKey::cancel, SDL_GetTicks64());
      return;
    }
    case SDL_MOUSEMOTION:
      pixel_size(&pw, &ph);
      host_window_to_pixels(ev.motion.x, ev.motion.y, &x, &y);
      psx_rewind_hover(x, y, pw, ph);
      return;
    case SDL_MOUSEBUTTONDOWN: {
      if (ev.button.button != SDL_BUTTON_LEFT) return;
      pixel_size(&pw, &ph);
      host_window_to_pixels(ev.button.x, ev.button.y, &x, &y);
      // Thumbnails are tested before the accept and cancel buttons, and a hit only selects,
      // leaving the strip open for a decision.
      const int thumb = psx_rewind_hit_thumb(x, y, pw, ph);
      if (thumb >= 0) {
        psx_rewind_select(thumb);
        return;
      }
      const int action = psx_rewind_hit_action(x, y, pw, ph);
      if (action == 1) psx_rewind_accept();
      else if (action == 2) psx_rewind_cancel();
      return;
    }
    case SDL_MOUSEWHEEL:
      if (ev.wheel.y > 0) psx_rewind_move(-1);
      else if (ev.wheel.y < 0) psx_rewind_move(1);
      return;
    default:
      return;
  }
}

void rewind_nav_sample(uint64_t now) {
  // If another window of this program has the keyboard, the whole sample is skipped, pads
  // included. With focus outside the program kf is null and sampling continues, so a pad still
  // works.
  if (sdl_window && !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS)) {
    SDL_Window* kf = psx_sdl_keyboard_focus();
    if (kf && kf != sdl_window) return;
  }
  // An all-released keyboard for use when the game window lacks focus, so keys typed elsewhere do
  // not move the strip.
  static const uint8_t released[SDL_NUM_SCANCODES] = {};
  const uint8_t* keys =
      (!sdl_window || psx_sdl_keyboard_focus() == sdl_window) ? psx_sdl_keyboard_state() : released;
  const PlayerInput& p1 = g_players[0];
  const uint32_t pad = pad_buttons_for(p1, 1, p1.mode == 1);
  SDL_Gamepad* gp = p1.gamepad;
  // Pad bits are active low: a clear bit means pressed. With pad = 0xFF7F only bit 0x0080 is
  // clear, so only left is held.
  auto held = [&](uint32_t bit) { return (pad & bit) == 0; };
  auto btn = [&](int b) { return gp && psx_sdl_gamepad_button(gp, b) != 0; };
  // The stick counts as a direction only beyond 16000, roughly half its travel, so small drift is
  // ignored. Without a gamepad it reads as centred.
  const int lx = gp ? psx_sdl_gamepad_axis(gp, 0) : 0;
  const int left = held(0x0080) || rewind_key_held(keys, RewindKey::left) ||
                   btn(SDL_CONTROLLER_BUTTON_DPAD_LEFT) || lx < -16000;
  const int right = held(0x0020) || rewind_key_held(keys, RewindKey::right) ||
                    btn(SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || lx > 16000;
  // The gamepad's own buttons are combined with the mapped pad word and the keyboard, so any one
  // source is enough, even if the player's mapping puts those buttons elsewhere.
  const int accept = held(0x4000) || rewind_key_held(keys, RewindKey::accept) || btn(SDL_CONTROLLER_BUTTON_A);
  const int cancel = held(0x0001) || held(0x2000) || held(0x0004) || rewind_key_held(keys, RewindKey::cancel) ||
                     btn(SDL_CONTROLLER_BUTTON_B) || btn(SDL_CONTROLLER_BUTTON_BACK) ||
                     btn(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
  psx_rewind_nav_held(left, right, accept, cancel, now);
}

void rewind_modal_loop() {
  freeze_heartbeat_set_paused(1);
  SDL_Event ev;
  while (psx_rewind_is_open() && !g_psx_soft_stop) {
    while (SDL_PollEvent(&ev)) rewind_event(ev);
    // An event may have accepted or cancelled, so the strip is checked again before held inputs
    // are fed to it.
    if (!psx_rewind_is_open()) break;
    rewind_nav_sample(SDL_GetTicks64());
    modal_idle();
  }
  modal_end();
}

}  // namespace

// Scales by the ratio of pixel size to window size: in a 1280x720 window backed by 2560x1440
// pixels, the point 100, 50 becomes 200, 100. With no window or a zero size the coordinates pass
// through unchanged, which also avoids dividing by zero.
void host_window_to_pixels(int x, int y, int* px, int* py) {
  int ww = 0, wh = 0, pw = 0, ph = 0;
  if (sdl_window) {
    SDL_GetWindowSize(sdl_window, &ww, &wh);
    SDL_GetWindowSizeInPixels(sdl_window, &pw, &ph);
  }
  *px = ww >= 1 ? pw * x / ww : x;
  *py = wh >= 1 ? ph * y / wh : y;
}

// Changes are applied before quitting is considered, so the last setting takes effect even when
// the session is about to end.
void video_menu_follow_up(void) {
  take_change();
  video_menu_dispatch_quit();
}

extern "C" {

void host_quit_session(const char* origin) {
  // The origin is recorded before teardown starts. A null origin leaves an earlier one standing.
  if (origin) psx_crash_trace_set_exit_origin(origin);
  shutdown_runtime();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

void video_menu_dispatch_quit(void) {
  if (psx_video_menu_take_quit_to_launcher()) {
    psx_crash_trace_set_exit_origin("menu_quit_to_launcher");
    // A match has a peer to take leave of, so it ends through the netplay soft exit. Otherwise the
    // return to the lobby is only requested here and control comes back to the caller.
    if (psx_netplay_active()) netplay_soft_exit("menu_quit_to_launcher");
    else psx_request_return_to_lobby();
  }
  // Quitting is queued and not carried out here, so whichever loop polls next handles it,
  // including the netplay exit in main_event and savestate_event.
  if (psx_video_menu_take_quit()) {
    SDL_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = SDL_QUIT;
    SDL_PushEvent(&ev);
  }
}

// Returns 1 when a hotkey ends the frame. In that case the remaining events stay queued, and the
// hooks, menu requests and modal loops below are skipped for this call.
int frame_host_events(void) {
  SDL_Event ev;
  while (SDL_PollEvent(&ev))
    if (main_event(ev)) return 1;
  // SDL stops a drain at the sentinel it queued when the drain began, so an
  // event pushed while draining (the menu's quit) would wait a frame; a quit
  // among them is taken now.
  if (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT) == 1) main_event(ev);
  psx_game_run_frame_hooks();
  menu_quiet_across_window_changes();
  psx_video_menu_tick(SDL_GetTicks64());
  update_notice();
  // Runs before the panel checks at the end, so a panel requested from the menu opens its modal
  // loop in the same frame.
  menu_requests();
  hotkeys_pad_poll();
  psx_rewind_present_tick(SDL_GetTicks64());
  // Both loops block until their panel closes or a soft stop is signalled. The rewind flag is read
  // after the first loop, so a strip opened by then is handled in this frame too.
  if (savestate_menu_open) savestate_modal_loop();
  if (psx_rewind_is_open()) rewind_modal_loop();
  return 0;
}

}  // extern "C"
