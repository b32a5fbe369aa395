// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

// ---- Until the start-up work lands: the boot configuration's front-end
// setting variables and front-end state (defaults as the boot configuration
// gives them). Delete this group at merge.
#include <string>

#include "pending/host_boot_config.h"

std::string g_active_config_path;
int g_video_renderer = 0;
int g_video_scale = 1;
int g_video_aa = 0;
int g_video_texfilter = 0;
int g_video_geometry_correction = 0, g_video_perspective_texturing = 0, g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.0f;
int g_video_screen = 0;
int g_video_scanlines = 0;
float g_video_scanline_strength = 0.35f;
int g_video_aspect_num = 4, g_video_aspect_den = 3;
int g_video_vsync = 0;
int g_low_latency_input = 1;
int g_frame_interpolation = 0, g_frame_interpolation_fps = 0;
int g_smooth_60fps = 0;
int g_auto_skip_fmv = 0;
int g_turbo_loads_enabled = 0;
int g_fmv_skip_total_table = 0, g_fmv_skip_movie_id = 0, g_fmv_skip_end_total = 0,
    g_fmv_skip_no_xa = 0, g_fmv_skip_no_xa_hold = 0;
int g_audio_spu_hq = 0;
int g_offline_pad_count = 2;
uint32_t g_ws_anchor_addr = 0;
int g_ws_hud_sprt = 0, g_ws_native_wide = 0;
int g_gl_fbo_present = 0;
int g_turbo_audio_sink_enabled = 0;
std::string g_player_data_dir;
bool g_headless = false;
std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
// ---- end of the start-up group.

// ---- Until the player devices, pads, audio, window, events, present step,
// fast-forward, rings, aspect, smoothing and netplay admission land: the
// players' records, and entry points that do nothing or answer 0 (no input
// device, nothing pressed, no window). Delete this group at merge.
#include <filesystem>

#include "host/frame_calls.h"
#include "pending/host_players.h"

PlayerInput g_players[2] = {{0, "", 1, 3277, nullptr, -1, 0, 0, 0, 0},
                            {0, "", 1, 3277, nullptr, -1, 0, 0, 0, 0}};
std::filesystem::path sidecar_cfg_path(const char*, const std::string&) { return {}; }
int session_return_to_lobby(CPUState*, PsxBootConfig&) { return 0; }

extern "C" {
SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
int frame_host_events(void) { return 0; }
int dev_any_input_enabled(void) { return 0; }
void sample_pad_into_sio(void) {}
void apply_input_override_to_sio(uint16_t) {}
void sdl_audio_update(int, int) {}
void psx_host_audio_close(void) {}
void psx_host_audio_request_resync(void) {}
int fast_forward_frame(int*) { return 0; }
void present_frame(void) {}
void stack_profile_sample(void) {}
void load_transition_note(int, int, int, int) {}
void adaptive_display_aspect_tick(void) {}
void refresh_widescreen_projection(void) {}
void smooth_60fps_reset(void) {}
void netplay_hold_last_present_tick(void) {}
int g_native_rate_rendering = 0;
int g_ws_engaged = 0;
int g_ws_projection_mode = 0;
int s_d24_cutover_blank = 0, s_d24_saw_gap = 0, s_d24_prev_mdec = 0;
uint64_t g_turbo_loads_frames = 0;
int g_turbo_load_release_frames = 0, g_turbo_load_wall_multiplier = 0;
int netplay_barrier_admit(int) { return 1; }
void game_window_teardown(void) {}
}  // extern "C"
// ---- end of the host modules group.
