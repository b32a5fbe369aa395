// Entry points of later steps that the front end's start-up calls: the
// launcher, the session pass, the window, menus, mods, netplay and the
// diagnostics. Each is defined by its own module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/machine/bios_hle_plan.h"
#include "core/hooks/cpu_state.h"
#include "host/startup/boot_config.h"
#include "host/hooks/device_hooks.h"  // toasts and the host volume
#include "host/hooks/launcher_hooks.h"  // the launcher entry and boot timing
#include "host/hooks/psx_video_menu_state.h"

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

// The code-generation host and the launcher's boot timing: host/hooks/launcher_hooks.h.

// Diagnostics.
int psx_crash_trace_install_handlers(void);

// Front end, later parts: key map, window scale, game speed, netplay input.
void host_keymap_load(const char* path);
void psx_apply_windowed_scale(const PsxVideoMenuState* state);
void psx_set_game_speed(int speed);
void psx_set_native_rate_rendering(int on);
void psx_set_speed_governor(int mode);
void psx_clear_turbo_latches(void);
void apply_netplay_local_viewport_aspect(int netplay);
void apply_present_cadence(void);
extern int g_netplay_vsync_forced_off;
extern uint32_t s_netplay_present_sim_watermark;
// Waits until netplay admits the next tick (at once outside netplay).
// override_word: a pad word staged for player 1 instead of capturing; -1
// captures from the host device.
int netplay_barrier_admit(int override_word);

// Menus, toasts, savestates and rewind.
int psx_video_menu_settings_load(const char* path, PsxVideoMenuState* state);
void psx_video_menu_set_menu_enabled(int index, int enabled, const char* hint);
void psx_video_menu_set_launcher_available(int available);
void psx_video_menu_init(const PsxVideoMenuState* state);
void psx_video_menu_apply_restored(void);
void savestate_set_disc_scope(int disc);
void savestate_configure(const char* folder, uint32_t bios_checksum, uint32_t entry_pc,
                         const char* bios_token, uint32_t openbios_wordsum);
int savestate_request_load(int slot);
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int depth);
void psx_rewind_set_interval(int interval);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);

// Devices: loading speed.
void cdrom_set_speed(int divisor);
void cdrom_set_game_speed(int divisor);
void cdrom_set_instant_rate(int sectors_per_frame);

// Guest machine core: the game's start hooks.
void psx_game_run_start_hooks(void);

// Diagnostics: the debug server's trace words, zeroed at every session.
extern uint32_t g_debug_current_func_addr;
extern uint32_t g_debug_last_store_pc;
void debug_server_set_cpu(CPUState* cpu);
// Starts the debug server on 127.0.0.1 (a port of 0 keeps 4370).
void debug_server_init(int port);
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_offset,
                         uint32_t state_offset, const uint32_t* watch, int watch_count);
void parity_trace_arm(int on);
void device_trace_arm(int on);

// Run-time code and guest machine core.
void psx_precise_slice_init_from_env(void);
void psx_vsync_query_hle_add_event_horizon_site(int address);
void psx_vsync_query_hle_add_extra_event_horizon_site(int address);

// Netplay and lobby.
void psx_netplay_config_defaults(PsxNetplayConfig* config);
void psx_netplay_apply_env(PsxNetplayConfig* config);
int psx_netplay_start(const PsxNetplayConfig* config);
const char* psx_netplay_transport_name(void);
void psx_netplay_cold_reset(void);
int psx_netplay_active(void);
void psx_lobby_set_disc_fp(const char* fingerprint);
// The disc this machine plays, as its peers compare it before the first
// tick ("" or null: no comparison).
void psx_netplay_set_disc_identity(const char* text);
void psx_netplay_bind_guest_saves(void);
void psx_netplay_bind_cpu(CPUState* cpu);
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
uint32_t psx_netplay_sim_tick(void);
void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* tick, int* lead);

// Guest text translation.
int text_xlate_init(const char* game_dir, const char* language);
void text_xlate_set_language(const char* language);

// Starts the committed mod plan's plugins, once per launch after the commit.
void mod_runtime_activate_plugins(void);
}

// Mods.
namespace TarnwheelV4 {
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            uint32_t entry_pc, const std::string& main_executable,
                            std::string* error);
std::filesystem::path mod_runtime_effective_disc_path();
// The player's selection committed for the disc; false with the reason.
bool mod_runtime_commit(const std::filesystem::path& disc, std::string* error);
// Every mod off for a netplay session; always true.
bool mod_runtime_clear_for_netplay(std::string* error);
// The mod provider table the launcher session puts in the game information.
const VantleLauncherCModProvider* mod_runtime_launcher_provider();
}  // namespace TarnwheelV4
