// Presentation cadence and frame pacing: the guest's vblank period, the game
// speed's share of it, the refresh probe that lets the pacer follow a panel
// within 2 % of the guest rate, driver vsync kept off, the low-latency pad
// re-sample after the wait, and the frames-per-second readout.
#pragma once

#include <stdint.h>

#include <string>

extern "C" {

extern double g_guest_frame_period_ms;  // the guest's own vblank period; 0 = uncapped
extern double g_frame_period_base_ms;   // what the speed multiplier divides
extern int g_frame_speed_mult;          // 1..4
extern double g_frame_period_ms;        // the pacer's period; 0 or less = no waiting
extern uint64_t s_frame_pacer;          // pacer deadline; 0 after state loads
extern int g_host_refresh_display_idx;  // -2 = never probed
extern double g_host_refresh_hz;        // 0 = unknown
extern uint64_t g_host_refresh_last_probe_ms;
extern int s_fps_telemetry_enabled;     // -1 = not read yet
extern uint64_t s_fps_last_time, s_fps_last_frame;
extern int s_np_timing_enabled;         // -1 = not read yet
extern uint32_t s_present_gaps_ms[128];
extern uint32_t s_present_gaps_n;
extern uint64_t s_present_s_gov_last_ms;
extern uint64_t s_np_timing_frames, s_np_guest_ticks, s_np_admit_ticks;

// Driver vsync off on every presenter.
void apply_present_cadence(void);
void speed_apply_effective(int speed);
void refresh_host_display_cadence(int force, int probe_now);
void psx_frame_pacing_state(double* base_ms, int* mult, double* period_ms);
int psx_present_vsync_owns_cadence(void);
void netplay_note_present(void);

// One pacing point: runtime-perf section 0 around the wait (skipped when
// frame interpolation owns the cadence or the period is not positive, or
// when `wait` is 0), then the latency mark.
void frame_pace_point(double period_ms, int wait);
// Pads sampled again right after the wait, when low-latency input is on.
void frame_low_latency_resample(void);
// The frames-per-second readout (once a second, while telemetry is on).
void frame_cadence_readout(void);

}  // extern "C"

// The window title before the readout was added.
extern std::string s_fps_base_title;
