// Entry points of other modules that the session pass, the frame body,
// pacing and the control API call: later steps (menus, netplay, mods,
// renderers, diagnostics) and other host modules (events, fast-forward,
// aspect and projection). Each is defined by its module. What the front end's start-up, the pads, host audio, the game
// window and the presentation step declare comes from their own headers.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>

#include "core/machine/bios_hle.h"
#include "core/machine/fntrace.h"
#include "core/hooks/cpu_state.h"
#include "host/startup/front_calls.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/present_ring.h"
#include "host/frame/presentation_step.h"
#include "host/audio/psx_host_audio.h"
#include "host/platform/psx_paths.h"
#include "host/frame/sdl_presenter.h"
#include "host/frame/smooth_60.h"
#include "runcode/code_provider.h"
#include "runcode/overlay_autocapture.h"

extern "C" {

// ---- Guest machine core: game hooks, function trace, geometry, BIOS HLE
void psx_game_run_vblank_hooks(void);
void psx_game_run_stop_hooks(void);
void gte_geometry_correction_set(int on);
int pgxp_set_cpu_mode(int on);
void pgxp_set_tolerance(float tolerance);

// ---- GPU
void gpu_texture_correction_set(int on);

// ---- Devices: CD-ROM loading speed and activity, SPU shadow mixer
int32_t cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count,
                                  int32_t sectors_per_frame);
int cdrom_get_instant_rate(void);
int cdrom_xa_stream_active(void);
int cdrom_fmv_stream_pending(void);
int cdrom_load_in_progress(void);
int cdrom_savestate_cd_wait_active(void);
int cdrom_data_read_active(void);
void cdrom_savestate_boost_vblank(void);
void spu_shadow_set_enabled(int on);

// ---- Run-time code: slice counters (capture, autocompile and the code
// provider come from their own headers, included above)
extern uint64_t g_slice_fired, g_slice_irq_taken;
extern uint32_t g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_dispatchable,
    g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want;

// ---- Diagnostics: records the frame and advances the frame counter; 0 when
// the debug server does not record (the caller advances it).
int debug_server_record_frame(void);

// ---- Host: host events and modal menus; 1 when the netplay escape key
// ended the frame.
int frame_host_events(void);
// ---- Host: fast-forward; 1 when this frame is not presented. Sets *paced
// when it waited the frame itself.
int fast_forward_frame(int* paced);
// ---- Host: aspect and widescreen projection, native-rate rendering, load
// acceleration
void adaptive_display_aspect_tick(void);
void refresh_widescreen_projection(void);
extern int g_native_rate_rendering;
extern int g_ws_projection_mode;
extern uint64_t g_turbo_loads_frames;
extern int g_turbo_load_release_frames, g_turbo_load_wall_multiplier;

// ---- Menus, toasts, savestates, rewind, volume
void host_osd_set_status(const char* text);
int psx_video_menu_settings_save(const char* path);
void psx_video_menu_sync_fast_loads(int mode);
void psx_savestate_menu_note_slots_changed(void);
void savestate_diag_arm(const char* why);
void savestate_hold_guard_arm(void);
void savestate_input_guard_arm(void);
void psx_rewind_shutdown(void);

// ---- Netplay, rollback and the determinism self-check
void psx_netplay_finish_frame(void);
void psx_netplay_shutdown(void);
int psx_netplay_is_resimulating(void);
int psx_netplay_rb_tip_holding(void);
int psx_netplay_catchup_budget(void);
int psx_netplay_catchup_consume_frame(void);
void psx_netplay_rb_flush_resume(void);
int psx_netplay_rb_live_resume_pending(void);
uint32_t psx_netplay_rb_confirmed_remaining(void);
int psx_netplay_rb_fmv_media_active(void);
int psx_netplay_rb_media_kf_busy(void);
uint32_t psx_netplay_rb_phase(void);  // 0: no episode
uint32_t psx_netplay_rb_episode_target(void);
int psx_netplay_in_load_barrier(void);
uint64_t psx_netplay_rb_take_replay_ticks(void);
int psx_netplay_on_rb_snap_loaded(void);
void psx_selfcheck_flush_load(void);
int psx_selfcheck_replay_input(void);
int psx_selfcheck_mash_override(uint16_t* word);
void psx_selfcheck_finish_frame(int multitap_pending);
int psx_selfcheck_resim_active(void);
int psx_selfcheck_input_locked(void);

// ---- Mods
void mod_runtime_enable_disc_patches(void);
void mod_runtime_on_savestate_loaded(void);

// ---- Diagnostics
uint64_t runtime_perf_section_begin(void);
void runtime_perf_section_end(uint64_t start, int section);
void runtime_perf_frame_begin(void);
void runtime_perf_frame_end(void);
void runtime_perf_diag_tick(void);
void latency_ring_frame_begin(void);
void latency_ring_restamp_input(void);
void post_load_probe_on_vblank(int turbo, int presented);
void post_load_probe_arm(void);
void freeze_heartbeat_start(const char* name);
void debug_server_shutdown(void);

// ---- Hardware renderers
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);
void gl_renderer_set_scanlines(int on, float strength);
void gl_renderer_set_display_aspect(int num, int den);
void vk_renderer_set_display_aspect(int num, int den);
void gl_renderer_set_swap_interval(int interval);
void vk_renderer_set_present_mode(int mode);
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_flush_cpu_uploads(void);
void gl_renderer_restage_vram_after_savestate(void);
void vk_renderer_restage_vram_after_savestate(void);
void gl_renderer_invalidate_present(void);
void gl_renderer_shutdown(void);
void vk_renderer_shutdown(void);

}  // extern "C"

// ---- Host: return to the lobby after a netplay session; the result is that
// of finish_session_pass (C++)
int session_return_to_lobby(CPUState* cpu, PsxBootConfig& config);
