// Entry points of later steps that the front end's start-up calls: the
// launcher, the session pass, the window, menus, mods, netplay and the
// diagnostics. Each is defined by its own module, or by pending/ (doing
// nothing or answering the neutral value) until that module lands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "host/boot_config.h"

// The F10 menu's settings, in menu_settings.ini key order.
struct PsxVideoMenuState {
  int32_t scaling;
  int32_t present_filter;
  int32_t texture_filter;
  int32_t screen;
  int32_t windowed_scale;
  int32_t vsync;
  int32_t supersampling;
  int32_t speed;
  int32_t native_rate_rendering;
  int32_t fast_loads;
  int32_t vol_master;
  int32_t vol_music;
  int32_t vol_sound;
  int32_t speed_governor;
  int32_t update_check;
  int32_t renderer;
};

// Front end: launcher session, session pass, window, frame hook.
// 0 go on, 1 the player closed the launcher, 2 failed after saying why.
int run_launcher_session(int argc, char** argv, PsxBootConfig& config);
bool init_runtime_devices(char** argv, PsxBootConfig& config,
                          const std::filesystem::path& mounted_disc, bool rematch);
bool open_game_window(char** argv, PsxBootConfig& config);
// After the guest run: 0 normal end (exit status 0), 1 rematch (another
// session pass), 2 failed after saying why (exit status 1).
int finish_session_pass(CPUState* cpu, PsxBootConfig& config);

extern "C" {
void sdl_vblank_present(void);

// Launcher and code-generation host.
void launcher_boot_timing_mark(const char* mark);
void psx_game_codegen_forward_if_built(int argc, char** argv);

// Diagnostics.
void psx_crash_trace_install_handlers(void);

// Menus and toasts.
int psx_video_menu_settings_load(const char* path, PsxVideoMenuState* state);
void host_osd_push(const char* text, int duration_ms);

// Run-time code and guest machine core.
void psx_precise_slice_init_from_env(void);
void psx_vsync_query_hle_add_event_horizon_site(int address);
void psx_vsync_query_hle_add_extra_event_horizon_site(int address);
typedef struct PsxBiosHlePlan {
  int32_t call_hle;
  int32_t boot_skip;
  int32_t call_hle_refused;
  int32_t boot_skip_refused;
} PsxBiosHlePlan;
PsxBiosHlePlan psx_bios_hle_plan(int bios_hle, int keep_intro, int fast_boot, int has_deliver_event,
                                 int has_shell_entry, int has_entry_pc);
const char* psx_bios_hle_backend_name(void);
int psx_bios_hle_boot_skip_enabled(void);

// Netplay and lobby.
void psx_netplay_config_defaults(PsxNetplayConfig* config);
void psx_netplay_apply_env(PsxNetplayConfig* config);
int psx_netplay_start(const PsxNetplayConfig* config);
const char* psx_netplay_transport_name(void);
void psx_netplay_cold_reset(void);
int psx_netplay_active(void);
void psx_lobby_set_disc_fp(const char* fingerprint);

// Guest text translation.
int text_xlate_init(const char* game_dir, const char* language);
}

// Mods.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            uint32_t entry_pc, const std::string& exe_path, std::string* error);
std::filesystem::path mod_runtime_effective_disc_path();
