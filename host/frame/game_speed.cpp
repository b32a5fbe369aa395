// Game speed, speed governor and the front-end control API. The governor
// measures guest cycles per wall second every 500 ms and steps the effective
// speed down when the host runs below 97 % of the guest's clock, and back up
// one step after three evaluations in a row at 99.5 % or more once its
// back-off (10 s, doubling to 80 s) has passed. State: requested and
// effective speed, the governor's window, and the mod-set variables.
// Emulation thread only.
#include "host/frame/game_speed.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/gte/gte.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_body.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/startup/boot_config.h"
#include "host/frame/event_hooks.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"

extern "C" {

// The speed asked for, 1 to 4, and the speed in force. The governor moves only the second one,
// never below 1 and never above the request. A new request sets both.
int g_speed_requested = 1;
int g_speed_effective = 1;
int g_speed_governor_enabled = 0;
// Guest clock reached in the last window, in percent. It reads 100 until the first window has been
// measured.
double g_speed_device_pct = 100.0;
uint32_t g_speed_cooldown_ms = 0;
// In these mod choices -1 means that no mod chose. 0 cannot serve for that, because a load
// multiplier of 0 asks for uncapped loading.
int g_mod_load_wall_multiplier = -1, g_mod_load_release_frames = -1;
int g_mod_disc_speed_divisor = -1, g_mod_disc_instant_rate = -1;
// One entry per player, player 1 first. A set entry holds mode 1 or 2.
int g_mod_controller_mode_override[2] = {-1, -1};
int g_frame_interpolation_blend = 0;
// Load acceleration: frames run accelerated, the frames it lingers after a
// load ends and the wall-clock multiplier while it runs.
uint64_t g_turbo_loads_frames = 0;
int g_turbo_load_release_frames = 0, g_turbo_load_wall_multiplier = 0;

}  // extern "C"

std::string g_bezel_path;
std::string g_menu_settings_path;

namespace {

// Guest cycles per second. The two limits are 0.97 and 0.995 of it, written out so that rates
// compare as integers. A rate between them neither lowers the speed nor counts towards raising it.
constexpr uint64_t kGuestHz = 33868800;
constexpr uint64_t kSlowRate = 32852736;  // 97 %
constexpr uint64_t kGoodRate = 33699456;  // 99.5 %

// Start of the measuring window; 0 means none is open and the next tick starts one.
uint32_t s_gov_last_ms = 0;
uint64_t s_gov_last_cyc = 0;
// Tick from which a step up is allowed. It is only used through 32-bit differences from the
// current tick, so a counter wrap does not upset it.
int s_gov_retry_at = 0;
int s_gov_backoff_ms = 10000;
int s_gov_good_runs = 0;

// Drops the open window and returns the back-off to 10 s. Called when the speed or the governor
// switch changes, because cycles counted before the change say nothing about the new setting.
void governor_reset() {
  s_gov_last_ms = 0;
  s_gov_last_cyc = 0;
  s_gov_retry_at = 0;
  s_gov_backoff_ms = 10000;
  s_gov_good_runs = 0;
  g_speed_device_pct = 100.0;
  g_speed_cooldown_ms = 0;
}

// The format must take exactly one int. Text beyond 95 characters is cut off.
void toast(int duration_ms, const char* fmt, int value) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, value);
  host_osd_push(text, duration_ms);
}

void reject(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

// Calls both hardware renderers, whichever is in use, and shares this step between full state
// loads and rollback snapshots.
void renderers_after_load() {
  gl_renderer_restage_vram_after_savestate();
  vk_renderer_restage_vram_after_savestate();
  gl_renderer_invalidate_present();
}

}  // namespace

extern "C" {

// Brings any value into 1 to 4: 0 becomes 1 and 9 becomes 4, while netplay forces 1. It sets the
// request as well as the running speed, unlike speed_apply_effective, so the governor has nothing
// left to restore.
void psx_set_game_speed(int speed) {
  if (psx_netplay_active() || speed < 1) speed = 1;
  if (speed > 4) speed = 4;
  g_speed_requested = g_frame_speed_mult = speed;
  g_frame_period_ms = g_frame_period_base_ms > 0.0 ? g_frame_period_base_ms / speed : 0.0;
  interrupts_set_vblank_divisor(static_cast<uint32_t>(speed));
  g_speed_effective = speed;
  apply_present_cadence();
  governor_reset();
}

// Every output pointer may be null. The result is 1 while the governor holds the speed away from
// the request.
int psx_game_speed_state(int* requested, int* effective, double* device_pct, uint32_t* cooldown_ms) {
  if (requested) *requested = g_speed_requested;
  if (effective) *effective = g_speed_effective;
  if (device_pct) *device_pct = g_speed_device_pct;
  if (cooldown_ms) *cooldown_ms = g_speed_cooldown_ms;
  return g_speed_requested != g_speed_effective;
}

// Repeating the current value does nothing and keeps the running window and back-off. Switching
// off returns to the requested speed at once, without the gradual steps up.
void psx_set_speed_governor(int on) {
  if (g_speed_governor_enabled == on) return;
  g_speed_governor_enabled = on;
  governor_reset();
  if (!on && g_speed_effective != g_speed_requested) speed_apply_effective(g_speed_requested);
}

// Called often, but evaluates only when at least 500 ms have passed. The measurement is kept up
// with the governor off, so the state query still reports a current percentage.
void psx_speed_governor_tick(void) {
  const uint32_t now = static_cast<uint32_t>(SDL_GetTicks64());
  const uint64_t c = psx_get_cycle_count();
  if (s_gov_last_ms == 0) {
    s_gov_last_ms = now;
    s_gov_last_cyc = c;
    return;
  }
  // Unsigned subtraction stays correct when the 32-bit millisecond count wraps. The check below
  // also keeps dt from being 0 in the division.
  const uint32_t dt = now - s_gov_last_ms;
  if (dt <= 499) return;
  // For example, 16000000 cycles in 500 ms give 32000000 per second, about 94.5 % of the guest's
  // clock and under the slow limit.
  const uint64_t rate = (c - s_gov_last_cyc) * 1000ull / dt;
  s_gov_last_ms = now;
  s_gov_last_cyc = c;
  // Read as signed, so a moment already passed comes out negative and is reported as 0. With the
  // retry at 15000 and now at 12000, 3000 ms remain.
  const int32_t until = static_cast<int32_t>(static_cast<uint32_t>(s_gov_retry_at) - now);
  g_speed_cooldown_ms = until > 0 ? static_cast<uint32_t>(until) : 0;
  g_speed_device_pct = 100.0 * static_cast<double>(rate) / static_cast<double>(kGuestHz);
  if (!g_speed_governor_enabled) {
    s_gov_good_runs = 0;
    return;
  }
  // Speed 1 is the floor; a host too slow even for that gets no further step.
  if (g_speed_effective > 1 && rate < kSlowRate) {
    speed_apply_effective(g_speed_effective - 1);
    s_gov_good_runs = 0;
    // Uses the back-off before it is doubled. Easing from 4 to 3, 2 and 1 in a row sets waits of
    // 10, 20 and 40 s; the next step would wait 80 s, where the doubling stops.
    s_gov_retry_at = static_cast<int>(now + static_cast<uint32_t>(s_gov_backoff_ms));
    if (s_gov_backoff_ms <= 59999) s_gov_backoff_ms *= 2;
    toast(1500, "Speed eased to %dx to keep audio clean", g_speed_effective);
    return;
  }
  if (g_speed_effective < g_speed_requested) {
    // A good window during the back-off lands in the else branch and clears the count, so all
    // three good windows must come after the wait has ended.
    if (rate >= kGoodRate && static_cast<int32_t>(now - static_cast<uint32_t>(s_gov_retry_at)) >= 0) {
      if (++s_gov_good_runs > 2) {
        speed_apply_effective(g_speed_effective + 1);
        s_gov_good_runs = 0;
        toast(1200, "Speed restored to %dx", g_speed_effective);
        // The back-off returns to 10 s only on full recovery. After a partial one it keeps its
        // length, so a relapse waits longer.
        if (g_speed_effective == g_speed_requested) s_gov_backoff_ms = 10000;
      }
    } else {
      s_gov_good_runs = 0;
    }
    return;
  }
  if (g_speed_effective == g_speed_requested) s_gov_backoff_ms = 10000;
  s_gov_good_runs = 0;
}

// Only a successful save refreshes the slot menu and arms the hold guard, and only a successful
// load arms the input guard. A failure arms the diagnostics alone.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  const char* fmt;
  if (!is_load && ok) {
    psx_savestate_menu_note_slots_changed();
    savestate_diag_arm("notify-save");
    savestate_hold_guard_arm();
    fmt = "Saved slot %d";
  } else if (!is_load) {
    savestate_diag_arm("notify-save");
    fmt = "Save failed slot %d";
  } else if (ok) {
    savestate_input_guard_arm();
    savestate_diag_arm("notify-load");
    fmt = "Loaded slot %d";
  } else {
    savestate_diag_arm("notify-load");
    fmt = "Load failed slot %d";
  }
  // Slots count from 0 internally and from 1 on screen, so slot 0 is shown as slot 1.
  toast(2000, fmt, slot + 1);
}

// Clears host state that described the moment before the load: the pacer's deadline, the readout's
// baseline, the audio baseline and the 24-bit display tracking.
void psx_frontend_on_savestate_loaded(void) {
  mod_runtime_on_savestate_loaded();
  s_disabled_frame_presented = 0;
  s_force_present_after_load = 1;
  smooth_60_reset();
  s_frame_pacer = 0;
  s_fps_last_time = 0;
  s_fps_last_frame = 0;
  // The sound's new baseline is the loaded moment itself, not the next
  // pump: what falls due after it is rendered as in the run that saved.
  psx_host_audio_request_resync();
  sdl_audio_pump_midframe();
  gpu_depth24_on_savestate_loaded();
  s_d24_cutover_blank = 0;
  s_d24_saw_gap = 0;
  // Taken from the display depth after the GPU has been told of the load, so the tracking starts
  // from the restored picture rather than the previous one.
  s_d24_prev_mdec = gpu_display_is_depth24() ? 1 : 0;
  renderers_after_load();
  post_load_probe_arm();
}

// The narrower counterpart for rollback snapshots. It leaves the mods, smooth 60, pacer and
// readout alone and returns the netplay handler's result. Depth and decoder activity are read
// first, before the GPU is notified.
int psx_frontend_on_rb_snap_loaded(void) {
  const int d24 = gpu_display_is_depth24();
  const int mdec = mdec_recently_active(8);
  psx_host_audio_request_resync();
  sdl_audio_pump_midframe();
  gpu_depth24_on_savestate_loaded();
  s_d24_cutover_blank = 0;
  // Only when a movie may be running does the snapshot force a present and restart the tracking.
  // Other rollbacks keep the normal presentation decision.
  if (d24 || mdec || cdrom_fmv_stream_pending() || cdrom_xa_stream_active()) {
    s_d24_saw_gap = 0;
    s_d24_prev_mdec = (d24 || mdec) ? 1 : 0;
    s_disabled_frame_presented = 0;
    s_force_present_after_load = 1;
  }
  renderers_after_load();
  return psx_netplay_on_rb_snap_loaded();
}

int psx_smooth_60fps_set(int on) {
  g_smooth_60fps = on != 0;
  return on != 0;
}

// A strength outside 0 to 1 is ignored rather than clamped: 1.5 keeps the previous strength, while
// the on or off choice still applies.
void psx_video_set_scanlines(int on, float strength) {
  g_video_scanlines = on != 0;
  if (strength >= 0.0f && strength <= 1.0f) g_video_scanline_strength = strength;
  gl_renderer_set_scanlines(on != 0, g_video_scanline_strength);
}

int psx_video_get_scanlines(float* strength) {
  if (strength) *strength = g_video_scanline_strength;
  return g_video_scanlines;
}

// Every output may be null. The path points into g_active_config_path, so it must not be freed or
// kept across a change to that string.
void debug_get_fmv_config(int* auto_skip, uint32_t* table, uint32_t* movie_id, int* no_xa_hold,
                          const char** config_path) {
  if (auto_skip) *auto_skip = g_auto_skip_fmv;
  if (table) *table = static_cast<uint32_t>(g_fmv_skip_total_table);
  if (movie_id) *movie_id = static_cast<uint32_t>(g_fmv_skip_movie_id);
  if (no_xa_hold) *no_xa_hold = g_fmv_skip_no_xa_hold;
  if (config_path) *config_path = g_active_config_path.empty() ? "(null)" : g_active_config_path.c_str();
}

// Accepts 0 for uncapped or 60 to 1000. A rejected rate returns 0 and leaves the periods as they
// were.
int psx_mod_set_native_vblank_rate(uint32_t fps) {
  if (fps != 0 && (fps < 60 || fps > 1000)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid native VBlank rate %u FPS\n", fps);
    std::fflush(stderr);
    return 0;
  }
  if (fps == 0) {
    // With a period of 0 the pacing point skips its wait.
    g_guest_frame_period_ms = g_frame_period_base_ms = g_frame_period_ms = 0.0;
    g_video_vsync = 0;
    std::printf("tarnwheel: mod selected uncapped native guest VBlank pacing\n");
  } else {
    // The guest's period must change along with the base, because the refresh probe reloads the
    // base from it. A rate of 120 gives 8.333 ms, or 4.167 ms at speed 2.
    g_guest_frame_period_ms = g_frame_period_base_ms = 1000.0 / fps;
    g_frame_period_ms = g_frame_period_base_ms / g_frame_speed_mult;
    if (fps != 60) g_video_vsync = 0;
    std::printf("tarnwheel: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps,
                g_frame_period_ms);
  }
  std::fflush(stdout);
  return 1;
}

// A rate of 0 follows the display's refresh; otherwise 60 to 1000 presents a second. The guest's
// periods are not touched, so game timing stays the same.
int psx_mod_set_frame_interpolation(uint32_t fps) {
  if (fps != 0 && (fps < 60 || fps > 1000)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid interpolated frame rate %u FPS\n", fps);
    std::fflush(stderr);
    return 0;
  }
  g_frame_interpolation_fps = static_cast<int>(fps);
  g_video_renderer = 1;
  g_video_vsync = 0;
  g_frame_interpolation = 1;
  if (fps)
    std::printf("tarnwheel: mod selected presentation-only temporal blending at %u presents/s; guest "
                "timing remains stock (no motion vectors)\n",
                fps);
  else
    std::printf("tarnwheel: mod selected display-refresh presentation-only temporal blending; guest "
                "timing remains stock (no motion vectors)\n");
  std::fflush(stdout);
  return 1;
}

int psx_mod_set_frame_interpolation_blend(uint32_t mode) {
  if (mode > 1) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid frame-interpolation blend %u\n", mode);
    std::fflush(stderr);
    return 0;
  }
  g_frame_interpolation_blend = static_cast<int>(mode);
  std::printf("tarnwheel: frame-interpolation blend = %s\n",
              mode == 1 ? "motion-adaptive clarity" : "linear crossfade");
  std::fflush(stdout);
  return 1;
}

int psx_mod_set_auto_skip_fmv(uint32_t on) {
  if (on > 1) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid auto-skip-FMV value %d\n", static_cast<int>(on));
    std::fflush(stderr);
    return 0;
  }
  g_auto_skip_fmv = static_cast<int>(on);
  std::printf("tarnwheel: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
  std::fflush(stdout);
  return 1;
}

// The path is copied, so the caller's buffer is free afterwards. Whether the file exists is not
// checked here.
int psx_mod_set_bezel_artwork(const char* path) {
  if (!path || !path[0]) {
    reject("tarnwheel: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_bezel_path = path;
  g_video_renderer = 1;
  std::printf("tarnwheel: mod selected bezel artwork %s\n", path);
  std::fflush(stdout);
  return 1;
}

// Only stores the choice; psx_mod_choices_apply puts it into force. A multiplier of 0 is valid and
// means uncapped.
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "tarnwheel: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                 multiplier, release_frames);
    std::fflush(stderr);
    return 0;
  }
  g_mod_load_wall_multiplier = static_cast<int>(multiplier);
  g_mod_load_release_frames = static_cast<int>(release_frames);
  return 1;
}

// The two choices exclude each other. A divisor of 4 stores 4 and clears the instant rate whatever
// the budget; a divisor of 0 with a budget of 32 stores 0 and 32. Both at 0 is rejected.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  if (divisor >= 1 && divisor <= 1024) {
    g_mod_disc_speed_divisor = static_cast<int>(divisor);
    g_mod_disc_instant_rate = -1;
    return 1;
  }
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    g_mod_disc_instant_rate = static_cast<int>(instant_budget);
    g_mod_disc_speed_divisor = 0;
    return 1;
  }
  std::fprintf(stderr, "tarnwheel: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
               instant_budget);
  std::fflush(stderr);
  return 0;
}

// Players count from 0 here, so 0 sets the override that later replaces p1_mode.
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode) {
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "tarnwheel: mod rejected controller-mode override (player %u, mode %u)\n",
                 player, mode);
    std::fflush(stderr);
    return 0;
  }
  g_mod_controller_mode_override[player] = static_cast<int>(mode);
  return 1;
}

// The callback is kept as a pointer, so it must stay callable until psx_mod_choices_reset or
// another policy replaces it.
int psx_mod_set_controller_presentation_policy(uint32_t player, ControllerPolicyCallback callback,
                                               uint32_t initial_mode, int config_capable) {
  if (player >= 2 || !callback || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr,
                 "tarnwheel: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    std::fflush(stderr);
    return 0;
  }
  g_mod_controller_policy[player] = {callback, static_cast<int>(initial_mode), config_capable != 0};
  return 1;
}

// Must run before the mods make their choices, since it would wipe them. The audio sink goes back
// to the configured value, because a load choice may have overridden it.
void psx_mod_choices_reset(void) {
  g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
  for (ControllerPolicy& p : g_mod_controller_policy) p = ControllerPolicy();
  g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
  g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
  g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
  g_turbo_load_wall_multiplier = 0;
  g_turbo_load_release_frames = 6;
  g_turbo_loads_enabled = 0;
  g_frame_interpolation_blend = 0;
}

// Run after the mods have chosen; config must not be null. Controller modes without an override
// keep the value from the configuration.
void psx_mod_choices_apply(PsxBootConfig* config) {
  if (g_mod_controller_mode_override[0] >= 0) config->p1_mode = g_mod_controller_mode_override[0];
  if (g_mod_controller_mode_override[1] >= 0) config->p2_mode = g_mod_controller_mode_override[1];
  // Without a load choice the function ends here and the acceleration settings stay as they are.
  if (g_mod_load_wall_multiplier < 0) return;
  g_turbo_loads_enabled = 1;
  g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
  g_turbo_load_release_frames = g_mod_load_release_frames;
  // The sink is enabled only above 1x. An uncapped choice is stored as 0 and therefore turns it
  // off.
  g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier > 1;
  if (g_mod_load_wall_multiplier > 0)
    std::printf("tarnwheel: mod selected %dx load acceleration (%d release frames)\n", g_mod_load_wall_multiplier,
                g_mod_load_release_frames);
  else
    std::printf("tarnwheel: mod selected uncapped load acceleration (%d release frames)\n",
                g_mod_load_release_frames);
  std::fflush(stdout);
}

const char* psx_mod_host_player_data_dir(void) { return g_player_data_dir.c_str(); }

// Returns the speed put into force: 8 for mode 1, 0 for mode 2 and 1 otherwise. Netplay gets 1
// whatever the mode, and returns before the menu is synchronised.
int psx_host_set_fast_loads(int mode) {
  if (psx_netplay_active()) {
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    return 1;
  }
  int result;
  if (mode == 1) {
    cdrom_set_speed(8);
    cdrom_set_game_speed(8);
    result = 8;
  } else if (mode == 2) {
    // Speed 0 goes together with an instant rate, the same pairing psx_mod_set_disc_speed stores.
    cdrom_set_speed(0);
    cdrom_set_game_speed(0);
    cdrom_set_instant_rate(32);
    result = 0;
  } else {
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    result = 1;
  }
  psx_video_menu_sync_fast_loads(mode);
  return result;
}

// A negative argument leaves that setting unchanged, so either one can be set alone.
void psx_host_set_geometry_enhancements(int geometry, int perspective) {
  if (geometry >= 0) {
    g_video_geometry_correction = geometry;
    gte_geometry_correction_set(geometry != 0);
  }
  if (perspective >= 0) {
    g_video_perspective_texturing = perspective;
    gpu_texture_correction_set(perspective != 0);
  }
}

int psx_host_menu_settings_save(void) {
  if (g_menu_settings_path.empty()) return 0;
  return psx_video_menu_settings_save(g_menu_settings_path.c_str());
}

void psx_runtime_request_quit(void) {
  if (g_headless) {
    // No event queue is drained headless: the frame body ends the session
    // as the window close would.
    psx_crash_trace_set_exit_origin("sdl_window_close");
    g_psx_soft_stop = 1;
    return;
  }
  SDL_Event ev;
  // Clears the fields not set below. SDL copies the event into its queue, so a local variable is
  // enough.
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_QUIT;
  SDL_PushEvent(&ev);
}

}  // extern "C"
