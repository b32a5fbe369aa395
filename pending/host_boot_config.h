// ---- Until the start-up work lands: the part of the boot configuration
// record, the front-end setting variables and the front-end state that the
// session pass reads. Names and types are those of the start-up's
// host/boot_config.h, host/front_settings.h and host/frontend_state.h; at
// merge this header goes and its includers include those three instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"

struct PsxNetplayConfig {
  int32_t enabled = 0;
};

struct PsxBootConfig {
  PsxBootConfig() = default;
  PsxBootConfig(const PsxBootConfig&) = delete;
  PsxBootConfig& operator=(const PsxBootConfig&) = delete;

  const char* game_toml = nullptr;
  PsxNetplayConfig netplay;
  std::filesystem::path player_data_dir;
  std::filesystem::path card1_path, card2_path;
  uint8_t card1_enabled = 1, card2_enabled = 1;
  std::string p1_device = "keyboard", p2_device = "none";
  int32_t p1_mode = 1, p2_mode = 1;
  int32_t p1_deadzone = 3277, p2_deadzone = 3277;
  std::string game_id;
  std::string disc_speed;
  int32_t instant_max_per_frame = 0;
  std::vector<TarnwheelV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
  uint32_t entry_pc = 0;
  std::string exe_path;
  uint32_t load_address = 0;
};

extern std::string g_active_config_path;
extern int g_video_renderer;
extern int g_video_scale;
extern int g_video_aa;
extern int g_video_texfilter;
extern int g_video_geometry_correction, g_video_perspective_texturing, g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int g_video_screen;
extern int g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num, g_video_aspect_den;
extern int g_video_vsync;
extern int g_low_latency_input;
extern int g_frame_interpolation, g_frame_interpolation_fps;
extern int g_smooth_60fps;
extern int g_auto_skip_fmv;
extern int g_turbo_loads_enabled;
extern int g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_end_total, g_fmv_skip_no_xa,
    g_fmv_skip_no_xa_hold;
extern int g_audio_spu_hq;
extern int g_offline_pad_count;
extern uint32_t g_ws_anchor_addr;
extern int g_ws_hud_sprt, g_ws_native_wide;
extern int g_gl_fbo_present;
extern int g_turbo_audio_sink_enabled;
extern std::string g_player_data_dir;

extern bool g_headless;
extern std::string g_lnch_expected_serial;
extern uint32_t g_lnch_expected_crc;
extern bool g_lnch_has_crc;
