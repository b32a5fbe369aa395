// Player devices and pad sampling (see the header).
#include "host/frame/player_input.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/hooks/session_hooks.h"
#include "devices/sio/sio.h"
#include "host/hooks/debug_input_hooks.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/game_window.h"
#include "host/frame/input_probes.h"
#include "host/bindings/psx_keybinds.h"
#include "host/bindings/psx_stick.h"

// Turns host keyboard and gamepad state into pad words, where a cleared bit is a pressed button,
// and stick bytes, where 0x80 is centre, and hands them to the serial port's slots.
// refresh_player_devices claims or releases gamepads and sets the slots up; sample_pad_into_sio
// then reads the devices. For a slot it picks a starting mode, lets a mod policy change it, reads
// the buttons again for the final mode, and passes the word through the savestate guards. During
// that pass gamepad reads made through read_pad share a small snapshot cache, which must be closed
// when the pass ends.
PlayerInput g_players[2];
ControllerPolicy g_mod_controller_policy[2];
char g_pending_pad_toast[96] = "";

namespace {

// Stands in for SDL's key array while the window lacks focus, so callers can index it by scancode
// without a null test.
const uint8_t s_no_keys[SDL_NUM_SCANCODES] = {};

bool menu_open() { return psx_video_menu_is_open() != 0; }

int effective_deadzone(const PlayerInput& p) { return p.deadzone < 1 ? controller_deadzone : p.deadzone; }

// One reading of a gamepad's buttons and axes, so a map of 24 entries costs
// one pass over SDL rather than one SDL call per source.
struct PadSnapshot {
  uint8_t buttons[PSX_SDL_GAMEPAD_BUTTONS];
  int16_t axes[PSX_SDL_GAMEPAD_AXES];
};

void snapshot(SDL_Gamepad* pad, PadSnapshot* s) {
  for (int b = 0; b < PSX_SDL_GAMEPAD_BUTTONS; ++b) s->buttons[b] = static_cast<uint8_t>(psx_sdl_gamepad_button(pad, b));
  for (int a = 0; a < PSX_SDL_GAMEPAD_AXES; ++a) s->axes[a] = static_cast<int16_t>(psx_sdl_gamepad_axis(pad, a));
}

// While one sampling pass runs, each gamepad is read once and its snapshot
// reused: SDL's state only moves when events are pumped, between frames.
struct CachedSnapshot {
  SDL_Gamepad* pad;
  PadSnapshot s;
};
// Holds four gamepads per pass; a fifth is read from SDL again on each call, into the caller's
// local snapshot.
CachedSnapshot s_cache[4];
// Doubles as the number of filled entries: 0 starts an empty pass, and -1 makes read_pad bypass
// the cache.
int s_cache_used = -1;  // -1: no sampling pass running

// The result refers either to a cache entry or to *local, so use it only while local lives and
// before forget_cached moves entries.
const PadSnapshot& read_pad(SDL_Gamepad* pad, PadSnapshot* local) {
  if (s_cache_used >= 0) {
    for (int i = 0; i < s_cache_used; ++i)
      if (s_cache[i].pad == pad) return s_cache[i].s;
    if (s_cache_used < 4) {
      CachedSnapshot& c = s_cache[s_cache_used++];
      c.pad = pad;
      snapshot(pad, &c.s);
      return c.s;
    }
  }
  snapshot(pad, local);
  return *local;
}

// A handle closed during a pass may come back as another gamepad's.
void forget_cached(SDL_Gamepad* pad) {
  // Fills the hole with the last entry. The moved entry needs no second test, because read_pad
  // looks a handle up before adding it and so stores it once. Outside a pass the count is -1 and
  // the loop does not run.
  for (int i = 0; i < s_cache_used; ++i)
    if (s_cache[i].pad == pad) s_cache[i] = s_cache[--s_cache_used];
}

// With analog set, axes 0 to 3 never count as buttons, while axes from 4 up still do. An index out
// of range counts as not pressed.
bool fires(const PadSnapshot& s, const ControllerSource& src, int dz, bool analog) {
  switch (src.kind) {
    case PSX_SRC_BUTTON:
      return src.index >= 0 && src.index < PSX_SDL_GAMEPAD_BUTTONS && s.buttons[src.index];
    case PSX_SRC_AXIS_POS:
    case PSX_SRC_AXIS_NEG: {
      if (src.index < 0 || src.index >= PSX_SDL_GAMEPAD_AXES) return false;
      if (analog && src.index < 4) return false;  // the sticks are sent as sticks
      const int v = s.axes[src.index];
      // The comparison is strict: with dz 3277 a value of 3277 is still at rest and 3278 fires.
      return src.kind == PSX_SRC_AXIS_POS ? v > dz : v < -dz;
    }
    default:
      return false;
  }
}

bool entry_fires(const PadSnapshot& s, const PsxButtonMap& e, int dz, bool analog) {
  for (const ControllerSource& src : e.sources)
    if (fires(s, src, dz, analog)) return true;
  return false;
}

// Starts with all bits set and clears those of each firing entry: a lone entry with mask 0x0010
// gives 0xFFFFFFEF. The dpad_alias bits are cleared only when analog is false, so in analog mode
// such an entry does not press the d-pad as well.
uint32_t buttons_from(const PadSnapshot& s, const PsxButtonMap* map, bool analog, int dz) {
  uint32_t word = 0xFFFFFFFFu;
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
    if (entry_fires(s, map[i], dz, analog)) word &= ~static_cast<uint32_t>(analog ? map[i].mask : (map[i].mask | map[i].dpad_alias));
  return word;
}

// A second source on the entry makes this false, which moves the whole stick to the digital path
// in stick_from.
bool single(const PsxButtonMap& e, int kind, int axis) {
  return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].index == axis;
}

// One stick: converted when its four entries are the identity map, else
// built from its entries as a digital stick (right and down win).
void stick_from(const PadSnapshot& s, const PsxButtonMap* map, int up, int x_axis, int dz, uint8_t* ox,
                uint8_t* oy) {
  // Relies on the map listing a stick's entries as up, down, left, right, and on the y axis
  // directly following the x axis.
  const int down = up + 1, left = up + 2, right = up + 3, y_axis = x_axis + 1;
  if (single(map[up], PSX_SRC_AXIS_NEG, y_axis) && single(map[down], PSX_SRC_AXIS_POS, y_axis) &&
      single(map[left], PSX_SRC_AXIS_NEG, x_axis) && single(map[right], PSX_SRC_AXIS_POS, x_axis)) {
    // Only this path gives values between centre and the ends; the one below yields 0, 0x80 or
    // 255.
    psx_stick_to_dualshock(s.axes[x_axis], s.axes[y_axis], dz, controller_anti_deadzone, ox, oy);
    return;
  }
  *ox = 0x80;
  *oy = 0x80;
  // Passes analog as false because fires would otherwise reject axes 0 to 3, which a remapped
  // stick may still use. The later test overwrites the earlier one when opposite directions are
  // both held.
  if (entry_fires(s, map[left], dz, false)) *ox = 0;
  if (entry_fires(s, map[right], dz, false)) *ox = 255;
  if (entry_fires(s, map[up], dz, false)) *oy = 0;
  if (entry_fires(s, map[down], dz, false)) *oy = 255;
}

// Output order is left x, left y, right x, right y, the order in which sio_set_pad_sticks is given
// them.
void sticks_from(const PadSnapshot& s, const PsxButtonMap* map, int dz, uint8_t out[4]) {
  stick_from(s, map, PSX_MAP_LS_UP, 0, dz, &out[0], &out[1]);
  stick_from(s, map, PSX_MAP_RS_UP, 2, dz, &out[2], &out[3]);
}

// Runs fn(pad, guid) for every connected gamepad: SDL's open handle, or one
// opened for the look and closed afterwards. Stops when fn answers true.
template <typename Fn>
bool for_each_gamepad(Fn fn) {
  const int n = psx_sdl_joystick_count();
  for (int i = 0; i < n; ++i) {
    if (!psx_sdl_is_gamepad_at(i)) continue;
    char guid[40];
    psx_sdl_joystick_guid_at(i, guid);
    // A handle that is already open, such as a player's, is borrowed here and must not be closed
    // by this loop.
    SDL_Gamepad* pad = psx_sdl_gamepad_from_instance(psx_sdl_joystick_instance_at(i));
    bool opened = false;
    if (!pad) {
      pad = psx_sdl_gamepad_open_at(i);
      opened = pad != nullptr;
    }
    if (!pad) continue;
    const bool stop = fn(pad, guid);
    // The cache entry goes first, while the handle still identifies it.
    if (opened) {
      forget_cached(pad);
      psx_sdl_gamepad_close(pad);
    }
    // Tested after the close, so stopping early does not leave a gamepad open.
    if (stop) return true;
  }
  return false;
}

// Keeps guid, so the next claim looks for the same gamepad first. The motors are stopped before
// the close because the handle is needed for that.
void release_gamepad(PlayerInput& p) {
  if (!p.gamepad) return;
  if (p.rumble_small || p.rumble_large) psx_sdl_gamepad_rumble(p.gamepad, 0, 0, 0);
  psx_sdl_gamepad_close(p.gamepad);
  p.gamepad = nullptr;
  p.instance_id = -1;
  p.rumble_small = p.rumble_large = p.rumble_known = p.rumble_rejected = 0;
}

bool on_multitap_without_analog(int slot) {
  return sio_pad_on_multitap(slot) && !sio_get_multitap_analog();
}

// Mode 2 is forced for the keyboard and for a multitap slot without analog support; otherwise the
// player's own mode passes through, including values other than 1 and 2.
int presentation_mode(int slot, const PlayerInput& p) {
  return (on_multitap_without_analog(slot) || p.kind == 1) ? 2 : p.mode;
}

// Takes the first free gamepad whose GUID matches the wanted one, else the first free one. On
// failure the player keeps a null handle, and the next refresh_player_devices tries again.
void claim_gamepad(int p) {
  PlayerInput& pl = g_players[p];
  const PlayerInput& other = g_players[p ^ 1];
  const int n = psx_sdl_joystick_count();
  if (n < 1) return;
  int take = -1, first = -1;
  for (int i = 0; i < n; ++i) {
    if (!psx_sdl_is_gamepad_at(i)) continue;
    const int id = psx_sdl_joystick_instance_at(i);
    // Compares instance ids rather than GUIDs, since two gamepads of the same model can share a
    // GUID; the second player can then still claim the second one.
    if (other.gamepad && other.instance_id == id) continue;
    char guid[40];
    psx_sdl_joystick_guid_at(i, guid);
    if (pl.guid[0] && strcmp(guid, pl.guid) == 0) {
      take = i;
      break;
    }
    if (first < 0) first = i;
  }
  if (take < 0) take = first;
  if (take < 0) return;
  char guid[40];
  psx_sdl_joystick_guid_at(take, guid);
  SDL_Gamepad* pad = psx_sdl_gamepad_open_at(take);
  if (!pad) return;
  pl.gamepad = pad;
  pl.instance_id = psx_sdl_gamepad_instance(pad);
  // A gamepad taken as a fallback becomes the wanted one from here on, and its GUID also selects
  // the button map.
  snprintf(pl.guid, sizeof pl.guid, "%s", guid);
  const char* name = psx_sdl_gamepad_name(pad);
  printf("tarnwheel runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
  fflush(stdout);
  char short_name[20];
  pad_short_name(name, short_name);
  char toast[96];
  snprintf(toast, sizeof toast, "Port %d: %s", p + 1, short_name);
  if (sdl_window) host_osd_push(toast, 2500);
  else snprintf(g_pending_pad_toast, sizeof g_pending_pad_toast, "%s", toast);
  pl.rumble_known = pl.rumble_rejected = 0;
}

// A mod policy replaces the player's mode for both settings. Without one, mode 1 starts analog and
// able to switch, mode 2 starts digital and fixed, and mode 0 starts digital but able to switch.
void configure_sio_slot(int slot) {
  const PlayerInput& p = g_players[slot];
  const int pres = presentation_mode(slot, p);
  const ControllerPolicy& pol = g_mod_controller_policy[slot];
  sio_set_pad_connected(slot, p.kind != 0);
  const bool analog = pol.callback ? pol.initial_mode == 1 : pres == 1;
  sio_set_pad_analog(slot, analog ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
  sio_set_pad_config_capable(slot, (pol.callback ? pol.config_capable != 0 : pres != 2) ? 1 : 0);
}

// The answer is printed as unsigned, so -1 shows up as 4294967295.
void invalid_policy_answer(int answer, int player_number) {
  fprintf(stderr, "tarnwheel: mod controller policy returned invalid mode %u (player %u)\n",
          static_cast<unsigned>(answer), static_cast<unsigned>(player_number));
  fflush(stderr);
}

// Reads the raw axes straight from SDL, past both the snapshot cache and the button map.
void left_stick_xy(SDL_Gamepad* pad, double* x, double* y) {
  *x = psx_sdl_gamepad_axis(pad, 0);
  *y = psx_sdl_gamepad_axis(pad, 1);
}

}  // namespace

void pad_short_name(const char* name, char out[20]) {
  if (!name || !*name) {
    snprintf(out, 20, "Controller");
    return;
  }
  const size_t len = strlen(name);
  if (len <= 14) {
    snprintf(out, 20, "%s", name);
    return;
  }
  // The search starts at index 14, so a first word of exactly 14 characters stays whole. "Wireless
  // Controller" has its blank at index 8 and becomes "Wireless...". Without a blank the cut stays
  // at 14, and 14 characters plus the dots and the terminator fit in 20 bytes.
  size_t cut = 14;
  for (size_t i = 15; i-- > 0;)
    if (name[i] == ' ') {
      cut = i;
      break;
    }
  while (cut > 0 && name[cut - 1] == ' ') --cut;
  snprintf(out, 20, "%.*s...", static_cast<int>(cut), name);
}

// With the window open but focus elsewhere, all keys read as released. Before the window exists
// there is no focus to test, and SDL's state is returned directly.
const uint8_t* game_keys() {
  SDL_Window* window = sdl_window;
  if (window && psx_sdl_keyboard_focus() != window) return s_no_keys;
  return psx_sdl_keyboard_state();
}

// Reads the environment once; later changes to PSX_DEV_INPUT have no effect. Blanks around the
// value and letter case are ignored, so " Yes " enables it, while an unset variable or any other
// text leaves it off.
bool dev_any_input_enabled() {
  static int cached = -1;
  if (cached < 0) {
    std::string v;
    if (const char* e = getenv("PSX_DEV_INPUT")) v = e;
    size_t b = 0, e = v.size();
    while (b < e && isspace(static_cast<unsigned char>(v[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(v[e - 1]))) --e;
    v = v.substr(b, e - b);
    // The cast to unsigned char matters: tolower and isspace are undefined for negative char
    // values.
    for (char& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    cached = (v == "1" || v == "true" || v == "yes" || v == "on") ? 1 : 0;
  }
  return cached == 1;
}

int psx_sdl_joystick_id_for_index(int i) {
  const int id = psx_sdl_joystick_instance_at(i);
  return id < 0 ? 0 : id;
}

// Without a gamepad or a map the answer is "nothing pressed", all bits set, so callers can AND it
// in without a test. A deadzone of 0 or less selects controller_deadzone.
uint32_t controller_pad_buttons(const PsxButtonMap* map, SDL_Gamepad* pad, bool analog, int deadzone) {
  if (!pad || !map) return 0xFFFFFFFFu;
  PadSnapshot local;
  const PadSnapshot& s = read_pad(pad, &local);
  return buttons_from(s, map, analog, deadzone > 0 ? deadzone : controller_deadzone);
}

// An open menu releases all buttons here, so keys and buttons used in the menu do not reach the
// game by this route.
uint32_t pad_buttons_for(const PlayerInput& p, int player_number, bool analog) {
  if (menu_open()) return 0xFFFFFFFFu;
  if (p.kind == 1) return static_cast<uint32_t>(psx_keybinds_pad_word(game_keys(), player_number));
  if (p.kind == 2) return controller_pad_buttons(controller_map_for(p.guid), p.gamepad, analog, p.deadzone);
  return 0xFFFFFFFFu;
}

// Leaves out untouched when there is no gamepad, so the caller must fill it with 0x80 beforehand.
void pad_sticks_for(const PlayerInput& p, uint8_t out[4]) {
  if (!p.gamepad) return;
  PadSnapshot local;
  const PadSnapshot& s = read_pad(p.gamepad, &local);
  sticks_from(s, controller_map_for(p.guid), effective_deadzone(p), out);
}

// Returns mode unchanged when the slot has no policy or the answer is neither 1 nor 2. The policy
// sees any mode other than 2 as 1, but a rejected answer restores the original value, not that
// simplified one.
int controller_policy_resolve_mode(int slot, int player_number, int mode, const PadSources& src,
                                   const PlayerInput& p, uint16_t pad_word, const uint8_t sticks[4]) {
  if (slot < 0 || slot > 1 || !g_mod_controller_policy[slot].callback) return mode;
  ControllerPolicyQuery q{};
  q.size = sizeof q;
  q.player_number = static_cast<uint32_t>(player_number);
  q.slot = static_cast<uint32_t>(slot);
  q.current_mode = q.current_mode_again = mode == 2 ? 2 : 1;
  bool deflected = false, dpad = false;
  if (src.own_device && p.kind == 2 && p.gamepad) {
    // Double avoids an overflow: two axes at -32768 give a sum of squares of 2147483648, one more
    // than a 32-bit int can hold. The test is on distance, so x 3000 and y 2000 give about 3606
    // and pass a deadzone of 3277 that neither axis passes alone.
    double x, y;
    left_stick_xy(p.gamepad, &x, &y);
    deflected = sqrt(x * x + y * y) > effective_deadzone(p);
  }
  if (!deflected && src.all_gamepads)
    deflected = for_each_gamepad([](SDL_Gamepad* pad, const char*) {
      double x, y;
      left_stick_xy(pad, &x, &y);
      return sqrt(x * x + y * y) > controller_deadzone;
    });
  // Words are inverted before the mask, so a nonzero result means a direction is held. The calls
  // pass analog as true to keep stick movement from counting as the d-pad.
  const uint32_t kDpad = 0x10 | 0x20 | 0x40 | 0x80;
  if (src.own_device && p.gamepad)
    dpad = (~controller_pad_buttons(controller_map_for(p.guid), p.gamepad, true, p.deadzone) & kDpad) != 0;
  if (!dpad && src.all_gamepads)
    dpad = for_each_gamepad([&](SDL_Gamepad* pad, const char* guid) {
      return (~controller_pad_buttons(controller_map_for(guid), pad, true, controller_deadzone) & kDpad) != 0;
    });
  if (!dpad && src.keyboard) dpad = psx_keybinds_dpad_active(game_keys(), player_number) != 0;
  q.left_stick_deflected = deflected;
  q.dpad_pressed = dpad;
  q.pad_word = pad_word;
  q.lx = sticks[0];
  q.ly = sticks[1];
  q.rx = sticks[2];
  q.ry = sticks[3];
  // The query is a local copy; only the returned mode is used, whatever the callback writes into
  // it.
  const int answer = g_mod_controller_policy[slot].callback(&q);
  if (answer == 1 || answer == 2) return answer;
  invalid_policy_answer(answer, player_number);
  return mode;
}

// Player 1 is finished before player 2, which gives player 1 the first choice of gamepad.
// Releasing comes before claiming and slot setup, so the slot reflects the current kind.
void refresh_player_devices() {
  for (int p = 0; p < 2; ++p) {
    PlayerInput& pl = g_players[p];
    if (pl.kind != 2 && pl.gamepad) release_gamepad(pl);
    if (pl.kind == 2 && !pl.gamepad) claim_gamepad(p);
    // During netplay the serial port's slots are left as they are; only the host devices change.
    if (!psx_netplay_active()) configure_sio_slot(p);
  }
}

void close_player_gamepads() {
  for (PlayerInput& p : g_players) release_gamepad(p);
}

void player_input_gamepad_removed(int instance_id) {
  bool ours = false;
  for (const PlayerInput& p : g_players) ours |= p.gamepad && p.instance_id == instance_id;
  // A gamepad that neither player holds can go without disturbing rumble or claims.
  if (!ours) return;
  close_player_gamepads();
  refresh_player_devices();
}

// Reads a player's own device twice: once in the starting mode for the policy's query, then in the
// mode the policy settles on, because the button word depends on it.
void sample_pad_into_sio() {
  host_input_lag_sample();
  // Opens the snapshot pass, and the -1 at the end closes it. Left open, later calls would keep
  // getting this pass's readings.
  s_cache_used = 0;
  int count = g_offline_pad_count < 1 ? 1 : (g_offline_pad_count > 2 ? 2 : g_offline_pad_count);
  uint32_t consumer_frame = 0;
  // Fetched once before the loop so that both slots are noted under the same frame.
  if (psx_start_consumer_enabled()) consumer_frame = psx_start_consumer_offline_frame();
  const bool dev = dev_any_input_enabled();
  for (int i = 0; i < count; ++i) {
    const PlayerInput& p = g_players[i];
    // A slot without a device is skipped, except the first one in developer mode, which then
    // listens to the keyboard and all gamepads.
    if (p.kind == 0 && !(dev && i == 0)) continue;
    const PadSources src{static_cast<uint8_t>(p.kind != 0), 1, static_cast<uint8_t>(dev && i == 0)};
    const bool policy = g_mod_controller_policy[i].callback != nullptr;
    const int start_mode = presentation_mode(i, p);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    const bool menu = menu_open();
    // A policy needs stick values for its query even when the slot starts digital.
    if ((start_mode == 1 || policy) && !menu) {
      if (p.kind == 1) psx_keybinds_sticks(game_keys(), i + 1, sticks);
      else if (p.kind == 2 && p.gamepad) pad_sticks_for(p, sticks);
    }
    const uint32_t query_word = src.own_device ? pad_buttons_for(p, i + 1, start_mode == 1) : 0xFFFFu;
    const int mode = controller_policy_resolve_mode(i, i + 1, start_mode, src, p,
                                                    static_cast<uint16_t>(query_word), sticks);
    const bool analog = mode == 1;
    // While the savestate guard is active the game gets a released, centred pad, but the pad type
    // request still goes out. The rest of the path, including the hold guard, is skipped for this
    // slot.
    if (savestate_input_guard_active()) {
      savestate_diag_note("cap", i, 0xFFFF, 0xFFFF, 1);
      sio_set_pad_state_slot(i, 0xFFFF);
      sio_set_pad_sticks(i, 0x80, 0x80, 0x80, 0x80);
      sio_request_pad_type(i, analog ? 1 : 0);
      continue;
    }
    // Sources are merged with AND because pressed bits are 0: 0xFFEF and 0xFFF7 combine to 0xFFE7,
    // with both buttons down.
    uint32_t word = src.own_device ? pad_buttons_for(p, i + 1, analog) : 0xFFFFFFFFu;
    if (!menu) word &= static_cast<uint32_t>(psx_keybinds_pad_word(game_keys(), i + 1));
    if (src.all_gamepads)
      for_each_gamepad([&](SDL_Gamepad* pad, const char* guid) {
        word &= controller_pad_buttons(controller_map_for(guid), pad, analog, controller_deadzone);
        return false;
      });
    if (analog) {
      // Runs after the gamepad's sticks were stored, so whatever it writes replaces them.
      if (!menu) psx_keybinds_sticks(game_keys(), i + 1, sticks);
      if (src.all_gamepads)
        for_each_gamepad([&](SDL_Gamepad* pad, const char*) {
          uint8_t s[4];
          psx_stick_to_dualshock(psx_sdl_gamepad_axis(pad, 0), psx_sdl_gamepad_axis(pad, 1),
                                 controller_deadzone, controller_anti_deadzone, &s[0], &s[1]);
          psx_stick_to_dualshock(psx_sdl_gamepad_axis(pad, 2), psx_sdl_gamepad_axis(pad, 3),
                                 controller_deadzone, controller_anti_deadzone, &s[2], &s[3]);
          // A centred stick does not overwrite, so an idle gamepad cannot cancel another one's
          // movement. If several are deflected, the last one visited wins, separately for each
          // stick.
          if (s[0] != 0x80 || s[1] != 0x80) sticks[0] = s[0], sticks[1] = s[1];
          if (s[2] != 0x80 || s[3] != 0x80) sticks[2] = s[2], sticks[3] = s[3];
          return false;
        });
    } else {
      // Discards values gathered only for the policy's query when the final mode is digital.
      memset(sticks, 0x80, 4);
    }
    const uint16_t raw = static_cast<uint16_t>(word);
    // From here on the filtered word is what the serial port, the self-check and the start
    // consumer receive; the raw one only reaches the diagnostic note.
    const uint16_t filtered = savestate_hold_guard_apply(i, raw);
    savestate_diag_note("cap", i, raw, filtered, 0);
    // Overrides a policy that declared the slot config capable in configure_sio_slot.
    if (on_multitap_without_analog(i)) sio_set_pad_config_capable(i, 0);
    savestate_diag_note("sio", i, filtered, filtered, 0);
    sio_set_pad_state_slot(i, filtered);
    sio_set_pad_sticks(i, sticks[0], sticks[1], sticks[2], sticks[3]);
    sio_request_pad_type(i, analog ? 1 : 0);
    psx_selfcheck_note_pad(i, filtered, sticks[0], sticks[1], sticks[2], sticks[3], analog ? 1 : 0);
    if (psx_start_consumer_enabled()) psx_start_consumer_note(i, consumer_frame, filtered);
    if (psx_start_bisect_enabled() && i == 0)
      psx_start_bisect_log("offline", netplay_sdl_start_held(0), (filtered & 0x0008) == 0,
                           (sio_get_pad_buttons_slot(0) & 0x0008) == 0, 0, 0, 0, 0, 0);
  }
  s_cache_used = -1;
}

// The debug server's override of this frame (-1: none), kept so that a
// resample within the frame presents it again.
static int32_t s_debug_pad_word = -1;
static int32_t s_debug_pad_slot = 0;

// Must run after sample_pad_into_sio, whose slot state it overwrites. Word and slot are kept from
// the last next_frame call, while the axis override is asked for again each time.
void apply_debug_pad_override(bool next_frame) {
  if (next_frame) {
    s_debug_pad_word = debug_server_get_input_override();
    s_debug_pad_slot = debug_server_get_input_slot();
  }
  // Any negative word means no override and leaves the sampled pad in place.
  if (s_debug_pad_word < 0) return;
  sio_set_pad_state_slot(s_debug_pad_slot, static_cast<uint16_t>(s_debug_pad_word));
  unsigned char sticks[4];
  if (debug_server_get_axis_override(sticks))
    sio_set_pad_sticks(s_debug_pad_slot, sticks[0], sticks[1], sticks[2], sticks[3]);
}

// Drives the first slot from the given word alone, without reading keyboard or gamepad. A mod
// policy can still change the mode.
void apply_input_override_to_sio(uint16_t word) {
  savestate_diag_note("ovr", 0, word, word, 0);
  sio_set_pad_state_slot(0, word);
  const PlayerInput& p = g_players[0];
  int mode;
  if (p.kind == 1) mode = 2;
  else if (p.kind == 2) mode = p.mode;
  else mode = dev_any_input_enabled() ? 1 : p.mode;
  if (g_mod_controller_policy[0].callback) {
    ControllerPolicyQuery q{};
    q.size = sizeof q;
    q.player_number = 1;
    q.slot = 0;
    q.current_mode = q.current_mode_again = mode == 2 ? 2 : 1;
    // All four direction bits set means none is held. For 0xFFEF the masked value is 0xE0, so the
    // query reports the d-pad as pressed.
    q.dpad_pressed = (word & 0x00F0) != 0x00F0;
    q.pad_word = word;
    q.lx = q.ly = q.rx = q.ry = 0x80;
    const int answer = g_mod_controller_policy[0].callback(&q);
    if (answer == 1 || answer == 2) mode = answer;
    else invalid_policy_answer(answer, 1);
  }
  const bool analog = mode == 1;
  uint8_t lx = 0x80, ly = 0x80;
  if (analog) {
    // In analog mode the direction bits also move the left stick: 0xFFDF gives lx 255 and ly 0x80.
    // Down wins over up and right over left, and the bits stay pressed in the word too.
    ly = !(word & 0x0040) ? 255 : (!(word & 0x0010) ? 0 : 0x80);
    lx = !(word & 0x0020) ? 255 : (!(word & 0x0080) ? 0 : 0x80);
  }
  sio_set_pad_sticks(0, lx, ly, 0x80, 0x80);
  sio_request_pad_type(0, analog ? 1 : 0);
  psx_selfcheck_note_pad(0, word, lx, ly, 0x80, 0x80, analog ? 1 : 0);
}

// For a gamepad the button is read directly, past the player's map; for the keyboard the bound key
// is found through bit 0x0008 of the pad word.
int netplay_sdl_start_held(int index) {
  if (index < 0 || index > 1) return 0;
  const PlayerInput& p = g_players[index];
  if (p.kind == 2) return p.gamepad ? psx_sdl_gamepad_button(p.gamepad, 6) : 0;
  if (p.kind == 1 && !menu_open())
    return (psx_keybinds_pad_word(game_keys(), index + 1) & 0x0008) == 0 ? 1 : 0;
  return 0;
}

// The four scancodes count whatever the key bindings or the menu say, whereas bound pad keys count
// only with the menu closed. An unfocused window yields no keys at all.
extern "C" int psx_savestate_host_resume_inputs_held(void) {
  const uint8_t* keys = game_keys();
  if (keys[40] || keys[88] || keys[44] || keys[15]) return 1;
  if (!menu_open() && (psx_keybinds_pad_word(keys, 1) & 0xFFFF) != 0xFFFF) return 1;
  // Looks at all connected gamepads, not just the players', and at raw buttons; axes are not
  // examined.
  return for_each_gamepad([](SDL_Gamepad* pad, const char*) {
           for (int b = 0; b < PSX_SDL_GAMEPAD_BUTTONS; ++b)
             if (psx_sdl_gamepad_button(pad, b)) return true;
           return false;
         })
             ? 1
             : 0;
}
