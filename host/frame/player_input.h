// The two local players' host devices (keyboard, one SDL gamepad or none)
// and the once-per-frame sampling of their buttons and sticks into the
// serial port's pad slots. State owned: the PlayerInput records, the mod
// controller presentation policies and the pad toast waiting for the
// window. Invariants: a player holds at most one open gamepad and never the
// one the other player holds; gamepads opened only to look at them are
// closed again. Emulation thread only.
#pragma once

#include <stdint.h>

#include "host/bindings/psx_input_config.h"
#include "host/platform/sdl_compat.h"

struct PlayerInput {
  int kind = 0;         // 0 none, 1 keyboard, 2 controller
  char guid[40] = {};   // wanted or claimed gamepad; empty: any
  int mode = 1;         // 1 analog, 2 digital, other: digital but able to switch
  int deadzone = 3277;  // below 1: controller_deadzone applies
  SDL_Gamepad* gamepad = nullptr;
  int instance_id = -1;
  uint8_t rumble_small = 0, rumble_large = 0, rumble_known = 0, rumble_rejected = 0;
};

extern PlayerInput g_players[2];

// What a mod's presentation policy is asked.
struct ControllerPolicyQuery {
  uint32_t size;  // 48
  uint32_t player_number;
  uint32_t slot;
  uint32_t current_mode;
  uint32_t current_mode_again;
  uint32_t left_stick_deflected;
  uint32_t dpad_pressed;
  uint32_t pad_word;
  uint32_t lx, ly, rx, ry;
};
static_assert(sizeof(ControllerPolicyQuery) == 48);

typedef int (*ControllerPolicyCallback)(ControllerPolicyQuery* query);
struct ControllerPolicy {
  ControllerPolicyCallback callback = nullptr;
  int initial_mode = 1;
  int config_capable = 0;
};
extern ControllerPolicy g_mod_controller_policy[2];

// Which devices a policy query inspects.
struct PadSources {
  uint8_t own_device;
  uint8_t keyboard;
  uint8_t all_gamepads;
};

// A "Port %d: %s" toast kept until the game window exists; empty when none.
extern char g_pending_pad_toast[96];

// Boot settings (the boot configuration fills them).
extern int g_offline_pad_count;
extern int controller_anti_deadzone;

void refresh_player_devices();
void sample_pad_into_sio();
// Presents the debug server's pad override on top of the sampled pads:
// next_frame takes the next frame's word, otherwise this frame's is shown
// again. Offline play only; netplay input never sees it.
void apply_debug_pad_override(bool next_frame);
void apply_input_override_to_sio(uint16_t word);
// A gamepad went away: when it is a player's, both players let go of theirs
// (stopping rumble first) and claim again in order.
void player_input_gamepad_removed(int instance_id);
// Closes both players' gamepads, stopping a running motor first.
void close_player_gamepads();

uint32_t pad_buttons_for(const PlayerInput& player, int player_number, bool analog);
void pad_sticks_for(const PlayerInput& player, uint8_t out[4]);
uint32_t controller_pad_buttons(const PsxButtonMap* map, SDL_Gamepad* pad, bool analog,
                                int deadzone);
int controller_policy_resolve_mode(int slot, int player_number, int mode, const PadSources& sources,
                                   const PlayerInput& player, uint16_t pad_word,
                                   const uint8_t sticks[4]);
int psx_sdl_joystick_id_for_index(int i);
const uint8_t* game_keys();
bool dev_any_input_enabled();
int netplay_sdl_start_held(int player_index);
// "Port n" name of a gamepad: at most 14 characters, else cut at a blank
// with "..." appended; "Controller" without a name.
void pad_short_name(const char* name, char out[20]);

extern "C" int psx_savestate_host_resume_inputs_held(void);
