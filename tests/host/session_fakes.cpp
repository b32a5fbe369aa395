#include "tests/host/session_fakes.h"

#include <SDL.h>

#include <algorithm>
#include <filesystem>

#include "host/frame/frame_calls.h"
#include "disc/disc_identity.h"
#include "host/startup/front_calls.h"

namespace session_fakes {

// A function-local static is built on first use, so a wrap reached early, even from another file's
// static initialiser, still finds a constructed Script.
Script& S() {
  static Script s;
  return s;
}

// Assigning a fresh Script restores each field's default, including the -1 values that mean "use
// the real answer". State held outside Script, namely s_process_heartbeats and s_instant,
// survives.
void reset() { S() = Script{}; }

// Kept out of Script so that reset() between tests does not lose the count for the whole process.
static int s_process_heartbeats = 0;
int process_heartbeats() { return s_process_heartbeats; }
void count_heartbeat() { ++s_process_heartbeats; }

// This is a reference to the live log, not a snapshot: later recorded calls show up in it and
// reset() empties it.
const std::vector<std::string>& calls() { return S().calls; }

// Filters the log without sorting or merging: a call made twice appears twice, and the order is
// that of the log, not of `names`.
std::vector<std::string> calls_of(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& c : S().calls)
    if (std::find(names.begin(), names.end(), c) != names.end()) out.push_back(c);
  return out;
}

}  // namespace session_fakes

using session_fakes::S;

namespace {
// Depends on `record` alone, not on `active`, so a test can log the order of calls while the real
// functions do the work.
void note(const char* name) {
  if (S().record) S().calls.push_back(name);
}
}  // namespace

// Recorded pass-through wraps of void entry points.
#define RECORD_VOID(name)           \
  void __real_##name(void);         \
  void __wrap_##name(void) {        \
    note(#name);                    \
    __real_##name();                \
  }

extern "C" {

// Each of these logs its own name and then runs the real function, whatever the script says. The
// note comes first, so nested wrapped calls are logged after their caller.
RECORD_VOID(psx_game_run_vblank_hooks)
RECORD_VOID(latency_ring_frame_begin)
RECORD_VOID(cdrom_savestate_boost_vblank)
RECORD_VOID(latency_ring_restamp_input)
RECORD_VOID(adaptive_display_aspect_tick)
RECORD_VOID(refresh_widescreen_projection)
RECORD_VOID(presentation_step)
RECORD_VOID(runtime_perf_frame_end)
RECORD_VOID(psx_selfcheck_flush_load)
RECORD_VOID(psx_netplay_rb_flush_resume)
RECORD_VOID(overlay_autocapture_tick)
RECORD_VOID(psx_netplay_finish_frame)
RECORD_VOID(runtime_perf_frame_begin)
RECORD_VOID(mod_runtime_on_savestate_loaded)
RECORD_VOID(smooth_60_reset)
RECORD_VOID(post_load_probe_arm)
RECORD_VOID(psx_game_run_stop_hooks)
RECORD_VOID(psx_netplay_shutdown)
RECORD_VOID(psx_rewind_shutdown)
RECORD_VOID(memcard_flush_all)
RECORD_VOID(autocompile_shutdown)
RECORD_VOID(overlay_autocapture_shutdown)
RECORD_VOID(overlay_capture_wait_pending)
RECORD_VOID(overlay_capture_write_json)
RECORD_VOID(psx_host_audio_close)
RECORD_VOID(debug_server_shutdown)
RECORD_VOID(psx_host_audio_request_resync)
RECORD_VOID(gl_renderer_invalidate_present)
RECORD_VOID(dma_init)
RECORD_VOID(mdec_init)
RECORD_VOID(timers_init)
RECORD_VOID(interrupts_init)
RECORD_VOID(sio_init)
RECORD_VOID(psx_event_step_conservative_env_init)
RECORD_VOID(spu_init)
RECORD_VOID(gpu_init)
RECORD_VOID(mod_runtime_enable_disc_patches)

int __real_frame_host_events(void);
// While active the real event handling does not run at all, and only then is the call logged. The
// pass-through path leaves no entry even with `record` on.
int __wrap_frame_host_events(void) {
  if (!S().active) return __real_frame_host_events();
  note("frame_host_events");
  return S().host_events_result;
}
int __real_fast_forward_frame(int*);
int __wrap_fast_forward_frame(int* paced) {
  if (!S().active) return __real_fast_forward_frame(paced);
  note("fast_forward_frame");
  return S().fast_forward_result;
}
void __real_psx_selfcheck_finish_frame(int);
void __wrap_psx_selfcheck_finish_frame(int m) {
  note("psx_selfcheck_finish_frame");
  __real_psx_selfcheck_finish_frame(m);
}
void __real_stack_profile_sample(uint64_t);
void __wrap_stack_profile_sample(uint64_t frame) {
  note("stack_profile_sample");
  __real_stack_profile_sample(frame);
}
void __real_load_transition_note(int, int, int, int);
void __wrap_load_transition_note(int a, int b, int c, int d) {
  note("load_transition_note");
  __real_load_transition_note(a, b, c, d);
}
void __real_sdl_audio_update(int, int);
// Packs both flags into one number, so movie 1 with sink 0 is stored as 2 and movie 1 with sink 1
// as 3. The pair can be told apart only while sink is 0 or 1.
void __wrap_sdl_audio_update(int movie, int sink) {
  if (!S().active) return __real_sdl_audio_update(movie, sink);
  note("sdl_audio_update");
  S().audio_update_args.push_back(movie * 2 + sink);
}
void __real_latency_ring_mark(int);
void __wrap_latency_ring_mark(int w) {
  note("latency_ring_mark");
  __real_latency_ring_mark(w);
}
void __real_post_load_probe_on_vblank(int, int);
void __wrap_post_load_probe_on_vblank(int turbo, int presented) {
  if (!S().active) return __real_post_load_probe_on_vblank(turbo, presented);
  note("post_load_probe_on_vblank");
  S().probe_args.push_back({turbo, presented});
}
int __real_netplay_barrier_admit(int);
int __wrap_netplay_barrier_admit(int pad) {
  note("netplay_barrier_admit");
  return __real_netplay_barrier_admit(pad);
}
void __real_frame_pacer_wait(uint64_t*, double);
// The count and the period are stored even when `record` is off; only the name in the call log
// depends on it.
void __wrap_frame_pacer_wait(uint64_t* deadline, double period_ms) {
  note("frame_pacer_wait");
  S().waits++;
  S().wait_periods.push_back(period_ms);
  __real_frame_pacer_wait(deadline, period_ms);
}
// The pad module's entry points are C++ functions: wrapped by their mangled
// names (sample_pad_into_sio(), apply_input_override_to_sio(uint16_t),
// dev_any_input_enabled()).
void __real__Z17close_game_windowv(void);
// The log gets the plain name, not the mangled one, and that is the spelling tests must pass to
// calls_of().
void __wrap__Z17close_game_windowv(void) {
  note("close_game_window");
  __real__Z17close_game_windowv();
}
void __real__Z19sample_pad_into_siov(void);
void __wrap__Z19sample_pad_into_siov(void) {
  note("sample_pad_into_sio");
  __real__Z19sample_pad_into_siov();
}
void __real__Z27apply_input_override_to_siot(uint16_t);
void __wrap__Z27apply_input_override_to_siot(uint16_t w) {
  note("apply_input_override_to_sio");
  __real__Z27apply_input_override_to_siot(w);
}
void __real_host_osd_push(const char*, int);
// Text and duration are joined into one string, so "Saved" shown for 1500 ms is stored as "Saved
// @1500".
void __wrap_host_osd_push(const char* text, int ms) {
  S().toasts.push_back(std::string(text) + " @" + std::to_string(ms));
  __real_host_osd_push(text, ms);
}
void __real_freeze_heartbeat_start(const char*);
// Counts twice: once in the script, which reset() clears, and once for the whole process.
void __wrap_freeze_heartbeat_start(const char* name) {
  S().heartbeats++;
  session_fakes::count_heartbeat();
  __real_freeze_heartbeat_start(name);
}
void __real_cdrom_set_game_speed(int);
void __wrap_cdrom_set_game_speed(int d) {
  S().disc_divisors.push_back(d);
  __real_cdrom_set_game_speed(d);
}
// The last rate passed to the setter, which the getter returns while the script is active. It is
// updated in pass-through mode too and is not cleared by reset(), so a test may see a rate set by
// an earlier one.
static int s_instant = 0;
void __real_cdrom_set_instant_rate(int);
void __wrap_cdrom_set_instant_rate(int r) {
  S().instant_rates.push_back(r);
  s_instant = r;
  __real_cdrom_set_instant_rate(r);
}
int __real_cdrom_get_instant_rate(void);
int __wrap_cdrom_get_instant_rate(void) { return S().active ? s_instant : __real_cdrom_get_instant_rate(); }
void __real_dirty_ram_register_text_image(uint32_t, const uint8_t*, uint32_t);
// Copies the bytes, so a test can compare them after the caller's buffer is gone. `image` must
// have `len` readable bytes.
void __wrap_dirty_ram_register_text_image(uint32_t off, const uint8_t* image, uint32_t len) {
  S().text_images.push_back({off, std::vector<uint8_t>(image, image + len)});
  __real_dirty_ram_register_text_image(off, image, len);
}
int __real_psx_video_menu_settings_load(const char*, PsxVideoMenuState*);
// Writes only the supersampling field and leaves the rest of `state` as the caller had it. A
// scripted 0 returns 0 without touching `state`.
int __wrap_psx_video_menu_settings_load(const char* path, PsxVideoMenuState* state) {
  if (!S().active) return __real_psx_video_menu_settings_load(path, state);
  if (S().menu_supersampling == 0) return 0;
  state->supersampling = S().menu_supersampling;
  return 1;
}

void __real_cdrom_set_disc_scex(const char*);
// A null pointer is stored as an empty string, since a std::string cannot be assigned from null;
// the real function still receives the null.
void __wrap_cdrom_set_disc_scex(const char* letters) {
  S().scex = letters ? letters : "";
  __real_cdrom_set_disc_scex(letters);
}
void __real_sio_set_pad_config_capable(int32_t, int32_t);
// The range check protects the two-element array; a pad outside 0 and 1 is not stored but still
// reaches the real function.
void __wrap_sio_set_pad_config_capable(int32_t pad, int32_t on) {
  if (pad >= 0 && pad < 2) S().config_capable[pad] = on;
  __real_sio_set_pad_config_capable(pad, on);
}
bool __real__Z21dev_any_input_enabledv(void);
// Three states: negative asks the real function, 0 answers false, any other value true. `active`
// plays no part.
bool __wrap__Z21dev_any_input_enabledv(void) {
  return S().any_input >= 0 ? S().any_input != 0 : __real__Z21dev_any_input_enabledv();
}

// Scripted answers.
int __real_psx_netplay_active(void);
int __wrap_psx_netplay_active(void) { return S().netplay >= 0 ? S().netplay : __real_psx_netplay_active(); }
int __real_fntrace_is_game_started(void);
int __wrap_fntrace_is_game_started(void) {
  return S().game_started >= 0 ? S().game_started : __real_fntrace_is_game_started();
}
int __real_cdrom_load_in_progress(void);
int __wrap_cdrom_load_in_progress(void) { return S().active ? S().loading : __real_cdrom_load_in_progress(); }
int __real_cdrom_xa_stream_active(void);
int __wrap_cdrom_xa_stream_active(void) { return S().active ? S().xa : __real_cdrom_xa_stream_active(); }
uint32_t __real_mdec_get_decode_count(void);
uint32_t __wrap_mdec_get_decode_count(void) {
  return S().mdec_count >= 0 ? uint32_t(S().mdec_count) : __real_mdec_get_decode_count();
}
void __real_sio_get_pad_rumble(int32_t, uint8_t*, uint8_t*);
// Masking with 1 keeps the index inside the two-element arrays, so pad 3 would read slot 1.
void __wrap_sio_get_pad_rumble(int32_t pad, uint8_t* small, uint8_t* large) {
  if (!S().rumble_scripted) return __real_sio_get_pad_rumble(pad, small, large);
  *small = S().rumble_small[pad & 1];
  *large = S().rumble_large[pad & 1];
}
uint64_t __real_psx_get_cycle_count(void);
uint64_t __wrap_psx_get_cycle_count(void) {
  return S().cycles >= 0 ? uint64_t(S().cycles) : __real_psx_get_cycle_count();
}

// Clocks.
Uint64 __real_SDL_GetTicks64(void);
Uint64 __wrap_SDL_GetTicks64(void) { return S().clock ? S().ticks_ms : __real_SDL_GetTicks64(); }
uint64_t __real_psx_host_perf_counter(void);
// Steps before returning: from counter 0 with read_step 10 the first read gives 10. With read_step
// 0 only sleeps move the counter, so a loop that polls without sleeping would never see time pass.
uint64_t __wrap_psx_host_perf_counter(void) {
  if (!S().clock) return __real_psx_host_perf_counter();
  S().counter += S().read_step;
  return S().counter;
}
uint64_t __real_psx_host_perf_frequency(void);
uint64_t __wrap_psx_host_perf_frequency(void) {
  return S().clock ? 1000000u : __real_psx_host_perf_frequency();
}
void __real_psx_host_sleep_ms(uint32_t);
// Returns at once and moves the counter instead: 16 ms adds 16000 counts at 1 MHz. ticks_ms does
// not move, so a test that needs both clocks to agree must set it itself.
void __wrap_psx_host_sleep_ms(uint32_t ms) {
  if (!S().clock) return __real_psx_host_sleep_ms(ms);
  S().sleeps.push_back(ms);
  S().counter += uint64_t(ms) * 1000u;
}

// Display probe and driver vsync.
int __real_SDL_GetWindowDisplayIndex(SDL_Window*);
// Only -1 means unscripted; another negative value, such as -2, is handed back as the answer.
int __wrap_SDL_GetWindowDisplayIndex(SDL_Window* w) {
  return S().display_index != -1 ? S().display_index : __real_SDL_GetWindowDisplayIndex(w);
}
int __real_SDL_GetCurrentDisplayMode(int, SDL_DisplayMode*);
// The real call fills in the rest of the mode, with a negative index replaced by display 0. A
// scripted refresh, 0 included, then overrides the rate and reports success even if the real call
// failed.
int __wrap_SDL_GetCurrentDisplayMode(int index, SDL_DisplayMode* mode) {
  S().display_probes++;
  const int r = __real_SDL_GetCurrentDisplayMode(index < 0 ? 0 : index, mode);
  if (S().refresh_hz >= 0) {
    mode->refresh_rate = S().refresh_hz;
    return 0;
  }
  return r;
}
int __real_SDL_RenderSetVSync(SDL_Renderer*, int);
int __wrap_SDL_RenderSetVSync(SDL_Renderer* r, int vsync) {
  S().vsync_calls.push_back(vsync);
  return __real_SDL_RenderSetVSync(r, vsync);
}

// Disc identity (C++): the scripted region and serial.
TarnwheelV4::DiscIdentity
__real__ZN11TarnwheelV413identify_discERKNSt10filesystem7__cxx114pathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjbbPKNS_17NetplayDiscExpectE(
    const std::filesystem::path&, const std::string&, uint32_t, bool, bool,
    const TarnwheelV4::NetplayDiscExpect*);
// The symbol encodes the parameter types, so changing identify_disc's signature changes the name
// and this pair must be renamed with it. While active the arguments are ignored and no disc is
// read: only region and serial are filled, and the other fields keep DiscIdentity's defaults.
TarnwheelV4::DiscIdentity
__wrap__ZN11TarnwheelV413identify_discERKNSt10filesystem7__cxx114pathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjbbPKNS_17NetplayDiscExpectE(
    const std::filesystem::path& disc, const std::string& serial, uint32_t crc, bool has_crc,
    bool compute, const TarnwheelV4::NetplayDiscExpect* expect) {
  if (!S().active)
    return __real__ZN11TarnwheelV413identify_discERKNSt10filesystem7__cxx114pathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjbbPKNS_17NetplayDiscExpectE(
        disc, serial, crc, has_crc, compute, expect);
  TarnwheelV4::DiscIdentity id;
  id.region = S().region;
  id.serial = S().serial;
  return id;
}

}  // extern "C"

