// The launcher model's player input: each player's source (keyboard,
// gamepad, mouse), pad modes, deadzones, mouse and gyro settings, and the
// capture of key, pad, assist, hotkey and camera bindings, one at a time or
// all buttons in turn (map all).
//
// State: the constant gamepad binding order (kPsxGamepadBindOrder) and the
// static buffer the deadzone label is formatted into.
// Invariants: a captured key or pad code is stored only inside the edited
// player's button limit (or the shortcut list, for assist captures); the
// map-all walk follows the binding order and ends after its 24th step.
#include <cstdio>
#include <cstring>

#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// Player input sources and binding capture.

extern "C" const int kPsxGamepadBindOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                                 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

// The count is capped at 24, the length of kPsxGamepadBindOrder, and falls back to 12 without a
// profile. It ignores the pad mode: captures are opened against this count, while captured codes
// are stored against button_limit.
int profile_button_count(const LauncherModel* m) {
  return m->profile ? lm_clamp_int(m->profile->button_count, 0, 24) : 12;
}

bool has_pad_mode_table(const LauncherModel* m) {
  return m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0;
}

// Starts from the profile's own count and replaces it with that of the pad mode whose id matches
// the player's setting; an id not in the table keeps the profile's count. Modes are read from
// slots 0 and 1 only, so players 2 to 7 use slot 1.
int button_limit(const LauncherModel* m, int player) {
  if (!m->profile) return 12;
  int count = m->profile->button_count;
  if (has_pad_mode_table(m)) {
    const int mode = m->settings.pad_mode[lm_clamp_int(player, 0, 1)];
    for (int i = 0; i < m->profile->pad_mode_count; ++i) {
      if (m->profile->pad_modes[i].id == mode) {
        count = m->profile->pad_modes[i].button_count;
        break;
      }
    }
  }
  return lm_clamp_int(count, 0, 24);
}

// Without a mode table the source dictates the mode: keyboard (1) forces mode 2 and gamepad (2)
// resets to mode 1. Source 0 leaves the mode alone, and a profile with its own table is never
// touched here.
void pad_mode_rule(LauncherModel* m, int p) {
  if (!m->pad_modes_available || !m->pad_mode_choice || has_pad_mode_table(m)) return;
  if (m->settings.player_source[p] == 1) m->settings.pad_mode[p] = 2;
  if (m->settings.player_source[p] == 2) m->settings.pad_mode[p] = 1;
}

// Resets every other capture flag so that only a plain key capture for button b is left. Callers
// that want the pad or the alternate slot must set capture_pad or capture_alt_slot after this
// call, because it clears both.
void open_capture(LauncherModel* m, int b) {
  m->capturing = 1;
  m->capture_button = b;
  m->capture_alt_slot = 0;
  m->capture_mouse_ok = 1;
  m->camera_capture = 0;
  m->capture_pad = 0;
  m->capture_assist = 0;
  m->hotkey_capture = 0;
}

// Source 2 alone is not enough, since cycling the source can select the gamepad without giving it
// a guid.
bool bound_gamepad(const LauncherModel* m) {
  const int p = lm_clamp_int(m->edited_player, 0, 7);
  return m->settings.player_source[p] == 2 && m->settings.pad_guid[p][0];
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

extern "C" {

void launcher_model_set_source(LauncherModel* m, int p, int src, int instance_id, const char* name, const char* guid) {
  if (!m) return;
  p = lm_clamp_int(p, 0, 7);
  m->settings.player_source[p] = lm_clamp_int(src, 0, 2);
  if (src == 2) {
    m->pad_instance_id[p] = instance_id;
    safe_copy(m->pad_name[p], name ? name : "Gamepad");
    safe_copy(m->settings.pad_guid[p], guid);
  } else {
    m->pad_instance_id[p] = LAUNCHER_PAD_NONE;
    m->pad_name[p][0] = '\0';
    m->settings.pad_guid[p][0] = '\0';
  }
  // Must follow the source assignment, because the rule reads the stored player_source.
  pad_mode_rule(m, p);
}

void launcher_model_cycle_player_src(LauncherModel* m, int p) {
  if (!m) return;
  p = lm_clamp_int(p, 0, 7);
  const int v = m->settings.player_source[p];
  // Wraps 0, 1, 2 and back to 0, and also brings a stray value into range: a stored -1 gives (-1 +
  // 4) % 3 = 0.
  m->settings.player_source[p] = ((v % 3) + 3 + 1) % 3;
  pad_mode_rule(m, p);
}

// With a mode table only an id listed there is accepted and others are ignored. Without one, a
// keyboard port takes nothing but mode 2, in line with pad_mode_rule, and other sources have the
// mode clamped to 1 or 2.
void launcher_model_set_pad_mode(LauncherModel* m, int port, int mode) {
  if (!m || !m->pad_modes_available || !m->pad_mode_choice) return;
  port = lm_clamp_int(port, 0, 1);
  if (has_pad_mode_table(m)) {
    for (int i = 0; i < m->profile->pad_mode_count; ++i) {
      if (m->profile->pad_modes[i].id == mode) m->settings.pad_mode[port] = mode;
    }
    return;
  }
  if (m->settings.player_source[port] == 1) {
    if (mode == 2) m->settings.pad_mode[port] = 2;
    return;
  }
  m->settings.pad_mode[port] = lm_clamp_int(mode, 1, 2);
}

int launcher_model_active_button_count(const LauncherModel* m, int port) {
  if (!m) return 0;
  return button_limit(m, lm_clamp_int(port, 0, 1));
}

void launcher_model_deadzone_delta(LauncherModel* m, int p, int d) {
  if (!m) return;
  int32_t& dz = m->settings.deadzone_pct[lm_clamp_int(p, 0, 7)];
  const long v = long(dz) + d;
  dz = v < 0 ? 0 : (v > 100 ? 100 : int32_t(v));
}

void launcher_model_set_deadzone(LauncherModel* m, int p, int v) {
  if (m) m->settings.deadzone_pct[lm_clamp_int(p, 0, 7)] = lm_clamp_int(v, 0, 100);
}

void launcher_model_cycle_deadzone_pct(LauncherModel* m) {
  if (!m) return;
  int d = lm_clamp_int(m->settings.deadzone_pct[0], 0, 50);
  // Drops to the multiple of 5 below, then adds one step: 12 becomes 10 + 5 = 15. From 50 the
  // result is 55, which wraps to 0 on the next line.
  d = d - d % 5 + 5;
  if (d >= 51) d = 0;
  m->settings.deadzone_pct[0] = d;
  m->settings.deadzone_pct[1] = d;
}

const char* launcher_model_deadzone_pct_label(const LauncherModel* m) {
  // The returned text lives in one shared buffer, so the next call overwrites it; copy it if it
  // must last.
  static char buf[8];
  std::snprintf(buf, sizeof buf, "%d%%", lm_clamp_int(m ? m->settings.deadzone_pct[0] : 0, 0, 50));
  return buf;
}

// Player 0 becomes a keyboard player with no pad whether the mouse is turned on or off; the
// argument decides only mouse_enabled.
void launcher_model_set_mouse_source(LauncherModel* m, int on) {
  if (!m || !m->mouse_available) return;
  m->settings.player_source[0] = 1;
  m->pad_instance_id[0] = LAUNCHER_PAD_NONE;
  m->pad_name[0][0] = '\0';
  m->settings.pad_guid[0][0] = '\0';
  if (m->pad_modes_available && m->pad_mode_choice && !has_pad_mode_table(m)) m->settings.pad_mode[0] = 2;
  m->settings.mouse_enabled = on ? 1 : 0;
}

void launcher_model_set_mouse_sensitivity(LauncherModel* m, float s) {
  // The s != s test catches NaN, which would pass through clampf unchanged because both of its
  // comparisons are false.
  if (m) m->settings.mouse_sensitivity = s != s ? 0.01f : clampf(s, 0.01f, 0.5f);
}

void launcher_model_toggle_mouse_invert_x(LauncherModel* m) {
  if (m) m->settings.mouse_invert_x = lm_flip(m->settings.mouse_invert_x);
}

void launcher_model_toggle_mouse_invert_y(LauncherModel* m) {
  if (m) m->settings.mouse_invert_y = lm_flip(m->settings.mouse_invert_y);
}

void launcher_model_set_mouse_bind(LauncherModel* m, int b, int action) {
  if (!m || b < 0 || b > 2) return;
  // Any negative action is stored as -1, so there is a single negative value to test for.
  m->settings.mouse_bind[b] = action < 0 ? -1 : action;
}

void launcher_model_set_gyro_sensitivity(LauncherModel* m, float s) {
  if (m && m->gyro_available) m->settings.gyro_sensitivity = s != s ? 0.25f : clampf(s, 0.25f, 4.0f);
}

const char* launcher_model_player_src_label(const LauncherModel* m, int p) {
  if (!m) return "None";
  p = lm_clamp_int(p, 0, 7);
  const int src = m->settings.player_source[p];
  if (src <= 0) return "None";
  if (src == 1) return (p == 0 && m->mouse_available && m->settings.mouse_enabled) ? "Keyboard + Mouse" : "Keyboard";
  // "Gamepad" is the placeholder launcher_model_set_source stores for a null name, so it counts as
  // no name and the guid is preferred when there is one.
  if (m->pad_name[p][0] && std::strcmp(m->pad_name[p], "Gamepad") != 0) return m->pad_name[p];
  if (m->settings.pad_guid[p][0]) return m->settings.pad_guid[p];
  return "Gamepad";
}

void launcher_model_begin_capture(LauncherModel* m, int b) {
  if (!m || b < 0 || b >= profile_button_count(m)) return;
  open_capture(m, b);
}

void launcher_model_begin_capture_slot(LauncherModel* m, int b, int slot) {
  if (!m || b < 0 || b >= profile_button_count(m)) return;
  open_capture(m, b);
  m->capture_alt_slot = slot == 1 ? 1 : 0;
}

void launcher_model_begin_pad_capture(LauncherModel* m, int b) {
  if (!m) return;
  if (b >= 0 && b < profile_button_count(m)) {
    open_capture(m, b);
    m->capture_pad = 1;
  } else if (m->capturing) {
    m->capture_pad = 1;
  }
}

// Starts at button 0, the first entry of the binding order. The pad flag is set after
// open_capture, which would otherwise clear it.
void launcher_model_begin_map_all(LauncherModel* m) {
  if (!m || !m->profile || !m->profile->code || std::strcmp(m->profile->code, "psx") != 0) return;
  m->map_all_step = 0;
  m->map_all_active = 1;
  m->map_all_pad = 0;
  const bool any = profile_button_count(m) > 0 && m->profile->button_count > 0;
  if (bound_gamepad(m)) {
    if (any) open_capture(m, 0);
    if (any || m->capturing) m->capture_pad = 1;
  } else if (any) {
    open_capture(m, 0);
  }
}

void launcher_model_map_all_advance(LauncherModel* m) {
  if (!m || !m->map_all_active) return;
  m->map_all_step += 1;
  // Step 23 is the last index of the order, so the advance from it ends the walk and closes the
  // capture.
  if (m->map_all_step > 23) {
    m->map_all_pad = 0;
    m->map_all_step = 0;
    m->capturing = 0;
    m->capture_pad = 0;
    m->map_all_active = 0;
    return;
  }
  // The step indexes the order and is not itself the button: step 4 asks for button 16.
  const int button = kPsxGamepadBindOrder[m->map_all_step];
  const bool in_range = button < profile_button_count(m);
  if (bound_gamepad(m)) {
    m->map_all_pad = 1;
    if (in_range) open_capture(m, button);
    if (in_range || m->capturing) m->capture_pad = 1;
  } else {
    m->map_all_pad = 0;
    if (in_range) open_capture(m, button);
  }
}

void launcher_model_begin_assist_capture(LauncherModel* m, int i, int pad) {
  if (!m || !m->settings_bindings || i < 0 || i >= m->shortcut_count) return;
  m->capturing = 1;
  m->capture_assist = 1;
  m->hotkey_capture = 0;
  m->capture_pad = pad ? 1 : 0;
  m->capture_button = i;
  m->capture_alt_slot = 0;
}

// Ignored while a pad capture is open, as launcher_model_set_captured_pad is during a key capture.
// Storing does not close the capture: capturing stays set until the walk ends, the capture is
// cancelled or a hotkey or camera capture begins. No check is made for a key already bound
// elsewhere.
void launcher_model_set_captured_key(LauncherModel* m, int key) {
  if (!m || !m->capturing || m->capture_pad) return;
  const int b = m->capture_button;
  if (m->capture_assist) {
    if (b >= 0 && b < m->shortcut_count) m->settings.shortcut_keys[b] = key;
    return;
  }
  const int p = lm_clamp_int(m->edited_player, 0, 7);
  if (b >= 0 && b < button_limit(m, p)) m->settings.key_binds[p][b] = key;
}

void launcher_model_set_captured_pad(LauncherModel* m, int code) {
  if (!m || !m->capturing || !m->capture_pad) return;
  const int b = m->capture_button;
  if (m->capture_assist) {
    if (b >= 0 && b < m->shortcut_count) m->settings.shortcut_pad[b] = code;
    return;
  }
  const int p = lm_clamp_int(m->edited_player, 0, 7);
  if (b >= 0 && b < button_limit(m, p)) m->settings.pad_binds[p][b] = code;
}

// Also abandons a running map-all walk, so the next one starts from step 0; bindings stored so far
// are kept.
void launcher_model_cancel_capture(LauncherModel* m) {
  if (!m) return;
  m->capturing = 0;
  m->capture_assist = 0;
  m->capture_pad = 0;
  m->map_all_active = 0;
  m->map_all_pad = 0;
  m->map_all_step = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int p) {
  if (!m || !m->settings_bindings || !m->defaults_available) return;
  p = lm_clamp_int(p, 0, 7);
  // The whole row is copied, including buttons beyond the current limit.
  std::memcpy(m->settings.key_binds[p], m->defaults.key_binds[p], sizeof m->settings.key_binds[p]);
  std::memcpy(m->settings.pad_binds[p], m->defaults.pad_binds[p], sizeof m->settings.pad_binds[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m) {
  if (!m || !m->settings_bindings) return;
  std::memcpy(m->settings.shortcut_keys, m->shortcut_default_keys, sizeof m->settings.shortcut_keys);
  std::memcpy(m->settings.shortcut_pad, m->shortcut_default_pad, sizeof m->settings.shortcut_pad);
}

void launcher_model_begin_hk_capture(LauncherModel* m, int h) {
  // The unsigned cast turns a negative index into a huge value, so one comparison limits h to 0 to
  // 15.
  if (!m || static_cast<unsigned>(h) > 15) return;
  m->capturing = 0;
  m->camera_capture = 0;
  m->hotkey_capture = 1;
  m->hotkey_index = h;
}

void launcher_model_cancel_hk_capture(LauncherModel* m) {
  if (m) m->hotkey_capture = 0;
}

// Ends any button or hotkey capture first, so camera input is not also taken as a binding. Valid
// indexes are 0 to 11.
void launcher_model_begin_camera_capture(LauncherModel* m, int c) {
  if (!m || static_cast<unsigned>(c) > 11) return;
  m->capturing = 0;
  m->capture_pad = 0;
  m->hotkey_capture = 0;
  m->camera_capture = 1;
  m->camera_index = c;
}

void launcher_model_cancel_camera_capture(LauncherModel* m) {
  if (m) m->camera_capture = 0;
}

}  // extern "C"
