// Front-end setting variables: filled once by the boot configuration, read
// by the window, frame body, pacing, input and disc checks. The values
// before any file is read are the defaults named in boot_config.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "host/startup/frontend_state.h"

// Shares the settings as plain mutable globals: these lines only declare them, so each needs one
// definition of the same type in a source file, and all includers then use that one object. No
// lock, range check or change notice comes with them, so a usable value must be stored before
// readers run.
extern std::string g_active_config_path;
extern int g_video_renderer;  // 0 software, 1 OpenGL, 2 Vulkan
extern int g_video_scale;
extern int g_video_win_w, g_video_win_w_explicit;
extern int g_video_aa;
extern int g_video_texfilter;
extern int g_video_fmv_filter;
extern int g_video_geometry_correction, g_video_perspective_texturing, g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int g_video_screen;
extern int g_video_scanlines;
extern float g_video_scanline_strength;
// The two values form one ratio, 16 and 9 for 16:9, so change them together and keep the divisor
// nonzero.
extern int g_video_aspect_num, g_video_aspect_den;
extern int g_video_vsync;
extern int g_low_latency_input;
extern int g_frame_interpolation, g_frame_interpolation_fps;
extern int g_smooth_60fps;
extern int g_fullscreen;
extern int g_auto_skip_fmv;
extern int g_turbo_loads_enabled;
extern int g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_end_total, g_fmv_skip_no_xa,
    g_fmv_skip_no_xa_hold;
extern int g_audio_freq;
extern int g_audio_buffer_ms;
extern int g_audio_spu_hq;
extern int g_rewind_enabled, g_rewind_depth, g_rewind_interval;
extern int g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu, g_hotkey_pad_fast_forward,
    g_hotkey_pad_fast_forward_toggle;
extern int g_offline_pad_count;
extern int g_force_digital_pads;
// Unsigned because a 32-bit address such as 0x80010000 (2147549184) exceeds the largest 32-bit
// int, 2147483647.
extern uint32_t g_ws_anchor_addr;
extern int g_ws_hud_sprt, g_ws_native_wide;
extern int g_gl_fbo_present;
extern int g_turbo_audio_sink_config_enabled, g_turbo_audio_sink_enabled;
extern int g_netplay_guest_memcard_default, g_netplay_local_viewport,
    g_netplay_local_viewport_aspect;
// Static initialisers in other source files must not rely on these strings, as initialisation
// order across files is not fixed.
extern std::string s_session_argv0, s_session_game_id;
extern std::string g_lnch_settings_path, g_lnch_lobby_url;
extern int g_lnch_multitap_analog;
extern std::string g_player_data_dir;
extern int g_player_data_migrated;
extern int controller_anti_deadzone;
