// Game speed (1x to 4x), the speed governor that eases the speed when the
// host falls behind and restores it when the host keeps up again, and the
// front-end control API through which savestates, rollback, mods, plugins,
// the debug server and translated code steer the front end. Setters return 1
// when accepted and 0 when rejected; a rejected setting changes nothing.
#pragma once

#include <stdint.h>

#include <string>

#include "host/frame/player_input.h"

extern "C" {

extern int g_speed_requested;
extern int g_speed_effective;
extern int g_speed_governor_enabled;
extern double g_speed_device_pct;
extern uint32_t g_speed_cooldown_ms;

// Set only through the control API, read by the session set-up, the devices
// and pad sampling; -1 = not set by a mod.
extern int g_mod_load_wall_multiplier, g_mod_load_release_frames;
extern int g_mod_disc_speed_divisor, g_mod_disc_instant_rate;
extern int g_mod_controller_mode_override[2];
// g_mod_controller_policy (host/frame/player_input.h) is set only through this API.
extern int g_frame_interpolation_blend;

void psx_set_game_speed(int speed);
int psx_game_speed_state(int* requested, int* effective, double* device_pct, uint32_t* cooldown_ms);
void psx_set_speed_governor(int on);
void psx_speed_governor_tick(void);

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded(void);
int psx_frontend_on_rb_snap_loaded(void);
int psx_smooth_60fps_set(int on);
void psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength);
void debug_get_fmv_config(int* auto_skip, uint32_t* table, uint32_t* movie_id, int* no_xa_hold,
                          const char** config_path);
int psx_mod_set_native_vblank_rate(uint32_t fps);
int psx_mod_set_frame_interpolation(uint32_t fps);
int psx_mod_set_frame_interpolation_blend(uint32_t mode);
int psx_mod_set_auto_skip_fmv(uint32_t on);
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);
int psx_mod_set_controller_presentation_policy(uint32_t player, ControllerPolicyCallback callback,
                                               uint32_t initial_mode, int config_capable);
const char* psx_mod_host_player_data_dir(void);
int psx_host_set_fast_loads(int mode);
// Around the plugins' activation at launch: the mod-driven variables back
// to "nothing chosen", then what the plugins chose taken into the run (pad
// modes into the boot record, load acceleration with its line).
void psx_mod_choices_reset(void);
void psx_mod_choices_apply(struct PsxBootConfig* config);
void psx_host_set_geometry_enhancements(int geometry, int perspective);
int psx_host_menu_settings_save(void);
void psx_runtime_request_quit(void);

}  // extern "C"

extern std::string g_bezel_path;
// Where the F10 menu's settings live; empty until the session knows.
extern std::string g_menu_settings_path;
