// Game speed, the speed governor on scripted ticks and cycles, and the
// control API's accept and reject table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "tests/host/host_test_env.h"

namespace {

using host_test::SessionTest;
using session_fakes::S;

class GameSpeed : public SessionTest {};

TEST_F(GameSpeed, SpeedIsClampedAndDividesPeriodAndGuestFrame) {
  struct Case {
    int asked, netplay, want;
  };
  // Requests are clamped to 1 to 4, and netplay forces 1 whatever was asked for.
  const Case cases[] = {{7, 0, 4}, {0, 0, 1}, {-3, 0, 1}, {3, 0, 3}, {3, 1, 1}, {4, 1, 1}};
  for (const Case& c : cases) {
    S().netplay = c.netplay;
    psx_set_game_speed(c.asked);
    int req = 0, eff = 0;
    // The return value tells whether the governor is on. Outputs that are not wanted may be null.
    EXPECT_EQ(psx_game_speed_state(&req, &eff, nullptr, nullptr), 0);
    EXPECT_EQ(req, c.want) << c.asked;
    EXPECT_EQ(eff, c.want);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, (1000.0 / 59.94) / c.want);
    // The guest frame length is divided as an integer, so a remainder is cut off, unlike the
    // floating-point period above.
    EXPECT_EQ(interrupts_get_vblank_cycles(), interrupts_get_frame_base_cycles() / c.want);
  }
}

// Ticks every 500 ms with the guest cycles a host at `pct` percent reaches.
struct GovernorRun {
  // Both values keep growing over a run, because the governor measures differences between ticks.
  uint64_t ms = 1000;
  uint64_t cycles = 0;
  void tick(double pct) {
    ms += 500;
    // The PlayStation CPU runs at 33868800 cycles per second, and a tick covers half of that. pct
    // does not depend on the game speed: 50 means 8467200 cycles per tick at 3x just as at 1x.
    cycles += uint64_t(33868800.0 * pct / 100.0 / 2.0);
    S().ticks_ms = ms;
    S().cycles = int64_t(cycles);
    psx_speed_governor_tick();
  }
};

TEST_F(GameSpeed, GovernorEasesOnASlowHostAndRestoresAfterBackOffs) {
  S().clock = true;
  psx_set_game_speed(3);
  psx_set_speed_governor(1);
  GovernorRun run;
  run.tick(90);  // first call: remembers the window
  run.tick(90);
  int req = 0, eff = 0;
  EXPECT_EQ(psx_game_speed_state(&req, &eff, nullptr, nullptr), 1);
  // A single measured window at 90 % is enough to step down, and the step is one level, from 3x to
  // 2x.
  EXPECT_EQ(eff, 2);
  EXPECT_DOUBLE_EQ(g_frame_period_ms, (1000.0 / 59.94) / 2);
  ASSERT_EQ(S().toasts.size(), 1u);
  EXPECT_EQ(S().toasts[0], "Speed eased to 2x to keep audio clean @1500");

  // The host recovers: no step up before the 10 s back-off, then after three
  // good evaluations in a row.
  std::vector<uint64_t> restored_at;
  std::vector<uint64_t> eased_at;
  auto watch = [&](double pct) {
    // Comparing the speed on both sides of one tick gives the exact time of a change and its
    // direction.
    const int before = g_speed_effective;
    run.tick(pct);
    if (g_speed_effective > before) restored_at.push_back(run.ms);
    if (g_speed_effective < before) eased_at.push_back(run.ms);
  };
  // Two ticks from the start value of 1000 put this at 2000 ms.
  const uint64_t eased = run.ms;
  // 30 ticks are 15 seconds, enough for the 10 second back-off and the three good evaluations that
  // may follow it.
  for (int i = 0; i < 30; ++i) watch(100);
  ASSERT_EQ(restored_at.size(), 1u);
  EXPECT_GE(restored_at[0], eased + 10000);
  // The three evaluations come 500 ms apart, so the restore falls between 12000 and 13500 ms.
  EXPECT_LE(restored_at[0], eased + 10000 + 1500);
  EXPECT_EQ(g_speed_effective, 3);
  EXPECT_EQ(S().toasts.back(), "Speed restored to 3x @1200");

  // Until the requested speed is regained each slow-down waits twice as long
  // as the one before: 10, 20, 40, then 80 s for every later one.
  psx_set_game_speed(4);  // a fresh governor
  run.tick(100);
  // Drops the slow-down recorded during the first part, so the loop below counts those of the new
  // run alone.
  eased_at.clear();
  while (eased_at.size() < 2) watch(50);  // 4x -> 3x (10 s), 3x -> 2x (20 s)
  run.tick(100);
  uint32_t cooldown = 0;
  psx_game_speed_state(nullptr, nullptr, nullptr, &cooldown);
  // The second slow-down set a back-off of 20 seconds, and one 500 ms tick has passed since then.
  EXPECT_NEAR(double(cooldown), 20000.0 - 500.0, 1.0);
  std::vector<uint64_t> gaps;
  uint64_t t0 = eased_at[1];
  // Each round recovers to 3x and is then slowed to 2x again. The gap runs from the latest
  // slow-down to the restore. Since 3x is still short of the requested 4x, the back-off is not
  // reset between rounds.
  for (int step = 0; step < 4; ++step) {
    restored_at.clear();
    while (restored_at.empty()) watch(100);  // 2x -> 3x, still below 4x
    gaps.push_back(restored_at[0] - t0);
    eased_at.clear();
    while (eased_at.empty()) watch(50);  // 3x -> 2x
    t0 = eased_at[0];
  }
  // The first gap still belongs to the slow-down before the loop, hence 20 seconds. It doubles to
  // 40 and 80 and then stays at 80. The extra 1250 ms with its tolerance of 300 accepts a restore
  // 1000 or 1500 ms after the back-off, which are the possible ticks on the 500 ms grid.
  const double want[] = {20000, 40000, 80000, 80000};
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR(double(gaps[i]), want[i] + 1250.0, 300.0) << i;
  EXPECT_EQ(S().toasts.back(), "Speed eased to 2x to keep audio clean @1500");
}

TEST_F(GameSpeed, GovernorOffMeasuresButNeverChangesSpeed) {
  S().clock = true;
  psx_set_game_speed(3);
  GovernorRun run;
  run.tick(50);
  run.tick(50);
  double pct = 0;
  EXPECT_EQ(psx_game_speed_state(nullptr, nullptr, &pct, nullptr), 0);
  // The load is measured even while the governor is off, so the figure can be shown without the
  // speed being changed.
  EXPECT_NEAR(pct, 50.0, 0.01);
  EXPECT_EQ(g_speed_effective, 3);
  // Switching it off while eased restores the requested speed.
  psx_set_speed_governor(1);
  run.tick(50);
  run.tick(50);
  EXPECT_EQ(g_speed_effective, 2);
  psx_set_speed_governor(0);
  EXPECT_EQ(g_speed_effective, 3);
}

// A row of the control API table. want selects both the expected return value and the stream on
// which the text must appear; the other stream has to stay empty.
struct SetterCase {
  const char* what;
  int (*call)();
  int want;
  const char* out;  // the exact line on stdout (accepted) or stderr (rejected)
};

// These small functions fix the arguments of one call each, so calls with different signatures fit
// the single pointer type in the table.
int native_59() { return psx_mod_set_native_vblank_rate(59); }
int native_1001() { return psx_mod_set_native_vblank_rate(1001); }
int native_60() { return psx_mod_set_native_vblank_rate(60); }
int native_0() { return psx_mod_set_native_vblank_rate(0); }
int interp_30() { return psx_mod_set_frame_interpolation(30); }
int interp_120() { return psx_mod_set_frame_interpolation(120); }
int interp_0() { return psx_mod_set_frame_interpolation(0); }
int blend_2() { return psx_mod_set_frame_interpolation_blend(2); }
int blend_1() { return psx_mod_set_frame_interpolation_blend(1); }
int blend_0() { return psx_mod_set_frame_interpolation_blend(0); }
int fmv_2() { return psx_mod_set_auto_skip_fmv(2); }
int fmv_1() { return psx_mod_set_auto_skip_fmv(1); }
int fmv_0() { return psx_mod_set_auto_skip_fmv(0); }
int bezel_null() { return psx_mod_set_bezel_artwork(nullptr); }
int bezel_empty() { return psx_mod_set_bezel_artwork(""); }
int bezel_ok() { return psx_mod_set_bezel_artwork("art/frame.png"); }
// 1025 and 61 lie one past the limits, while load_ok sits exactly on both, so the two limits are
// themselves accepted.
int load_bad_mult() { return psx_mod_set_load_acceleration(1025, 0); }
int load_bad_release() { return psx_mod_set_load_acceleration(8, 61); }
int load_ok() { return psx_mod_set_load_acceleration(1024, 60); }
// With a divisor of zero the second argument decides: 0 and 257 are refused and 256 is accepted.
// With the nonzero divisor 4 the call is accepted with 99.
int disc_0_0() { return psx_mod_set_disc_speed(0, 0); }
int disc_0_257() { return psx_mod_set_disc_speed(0, 257); }
int disc_1025() { return psx_mod_set_disc_speed(1025, 5); }
int disc_4() { return psx_mod_set_disc_speed(4, 99); }
int disc_instant() { return psx_mod_set_disc_speed(0, 256); }
// Players are numbered 0 and 1, so 2 is the first invalid one.
int mode_p2() { return psx_mod_set_controller_mode_override(2, 1); }
int mode_m3() { return psx_mod_set_controller_mode_override(0, 3); }
int mode_ok() { return psx_mod_set_controller_mode_override(1, 2); }
// Serves as a valid non-null callback; the test compares its address and does not rely on its
// answer.
int policy_cb(ControllerPolicyQuery*) { return 1; }
int policy_null() { return psx_mod_set_controller_presentation_policy(0, nullptr, 1, 0); }
int policy_p2() { return psx_mod_set_controller_presentation_policy(2, policy_cb, 1, 0); }
// Initial mode 0 is refused for a policy, so this row fails although its callback and player are
// valid.
int policy_m0() { return psx_mod_set_controller_presentation_policy(1, policy_cb, 0, 1); }
int policy_ok() { return psx_mod_set_controller_presentation_policy(1, policy_cb, 2, 7); }

TEST_F(GameSpeed, ControlApiAcceptsAndRejectsWithItsExactLines) {
  // The order of the rows matters. Each one starts from what the accepted rows before it left, and
  // the checks after the loop read the final values: native 0 comes after native 60, so the period
  // ends at 0.
  const SetterCase cases[] = {
      {"native 59", native_59, 0, "tarnwheel: mod rejected invalid native VBlank rate 59 FPS\n"},
      {"native 1001", native_1001, 0, "tarnwheel: mod rejected invalid native VBlank rate 1001 FPS\n"},
      {"native 60", native_60, 1,
       "tarnwheel: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n"},
      {"native 0", native_0, 1, "tarnwheel: mod selected uncapped native guest VBlank pacing\n"},
      {"interp 30", interp_30, 0, "tarnwheel: mod rejected invalid interpolated frame rate 30 FPS\n"},
      {"interp 120", interp_120, 1,
       "tarnwheel: mod selected presentation-only temporal blending at 120 presents/s; guest timing "
       "remains stock (no motion vectors)\n"},
      {"interp 0", interp_0, 1,
       "tarnwheel: mod selected display-refresh presentation-only temporal blending; guest timing "
       "remains stock (no motion vectors)\n"},
      {"blend 2", blend_2, 0, "tarnwheel: mod rejected invalid frame-interpolation blend 2\n"},
      {"blend 1", blend_1, 1, "tarnwheel: frame-interpolation blend = motion-adaptive clarity\n"},
      {"blend 0", blend_0, 1, "tarnwheel: frame-interpolation blend = linear crossfade\n"},
      {"fmv 2", fmv_2, 0, "tarnwheel: mod rejected invalid auto-skip-FMV value 2\n"},
      {"fmv 1", fmv_1, 1, "tarnwheel: mod enabled automatic FMV skipping\n"},
      {"fmv 0", fmv_0, 1, "tarnwheel: mod disabled automatic FMV skipping\n"},
      {"bezel null", bezel_null, 0, "tarnwheel: mod rejected empty bezel artwork path\n"},
      {"bezel empty", bezel_empty, 0, "tarnwheel: mod rejected empty bezel artwork path\n"},
      {"bezel", bezel_ok, 1, "tarnwheel: mod selected bezel artwork art/frame.png\n"},
      {"load mult", load_bad_mult, 0,
       "tarnwheel: mod rejected load acceleration (multiplier 1025, release frames 0)\n"},
      {"load release", load_bad_release, 0,
       "tarnwheel: mod rejected load acceleration (multiplier 8, release frames 61)\n"},
      {"load ok", load_ok, 1, ""},
      {"disc 0/0", disc_0_0, 0, "tarnwheel: mod rejected disc speed (divisor 0, instant budget 0)\n"},
      {"disc 0/257", disc_0_257, 0,
       "tarnwheel: mod rejected disc speed (divisor 0, instant budget 257)\n"},
      {"disc 1025", disc_1025, 0, "tarnwheel: mod rejected disc speed (divisor 1025, instant budget 5)\n"},
      {"disc 4", disc_4, 1, ""},
      {"disc instant", disc_instant, 1, ""},
      {"mode p2", mode_p2, 0, "tarnwheel: mod rejected controller-mode override (player 2, mode 1)\n"},
      {"mode 3", mode_m3, 0, "tarnwheel: mod rejected controller-mode override (player 0, mode 3)\n"},
      {"mode ok", mode_ok, 1, ""},
      {"policy null", policy_null, 0,
       "tarnwheel: mod rejected controller-presentation policy (player 0, initial mode 1)\n"},
      {"policy p2", policy_p2, 0,
       "tarnwheel: mod rejected controller-presentation policy (player 2, initial mode 1)\n"},
      {"policy mode 0", policy_m0, 0,
       "tarnwheel: mod rejected controller-presentation policy (player 1, initial mode 0)\n"},
      {"policy ok", policy_ok, 1, ""},
  };
  for (const SetterCase& c : cases) {
    // Snapshot what a rejection must leave alone.
    const double period = g_frame_period_ms;
    // These copies are taken anew for each row, since an accepted row legitimately changes them
    // for the next.
    const int interp = g_frame_interpolation, renderer = g_video_renderer, fmv = g_auto_skip_fmv;
    const int ldm = g_mod_load_wall_multiplier, ldr = g_mod_load_release_frames;
    const int dsd = g_mod_disc_speed_divisor, dsi = g_mod_disc_instant_rate;
    const int mo1 = g_mod_controller_mode_override[1], blend = g_frame_interpolation_blend;
    const ControllerPolicyCallback pol = g_mod_controller_policy[1].callback;
    const std::string bezel = g_bezel_path;
    testing::internal::CaptureStdout();
    // Both streams are captured, so a message that goes to the wrong one fails the test as well.
    testing::internal::CaptureStderr();
    const int got = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.want) {
      EXPECT_EQ(out, c.out) << c.what;
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_EQ(err, c.out) << c.what;
      EXPECT_EQ(out, "") << c.what;
      // A refused call must leave the whole configuration as it was, not just the value it was
      // asked to change.
      EXPECT_EQ(g_frame_period_ms, period) << c.what;
      EXPECT_EQ(g_frame_interpolation, interp) << c.what;
      EXPECT_EQ(g_video_renderer, renderer) << c.what;
      EXPECT_EQ(g_auto_skip_fmv, fmv) << c.what;
      EXPECT_EQ(g_mod_load_wall_multiplier, ldm) << c.what;
      EXPECT_EQ(g_mod_load_release_frames, ldr) << c.what;
      EXPECT_EQ(g_mod_disc_speed_divisor, dsd) << c.what;
      EXPECT_EQ(g_mod_disc_instant_rate, dsi) << c.what;
      EXPECT_EQ(g_mod_controller_mode_override[1], mo1) << c.what;
      EXPECT_EQ(g_frame_interpolation_blend, blend) << c.what;
      EXPECT_EQ(g_mod_controller_policy[1].callback, pol) << c.what;
      EXPECT_EQ(g_bezel_path, bezel) << c.what;
    }
  }
  // What the accepted ones left behind.
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(g_frame_interpolation, 1);
  // The last interpolation row passed zero, which keeps blending on but follows the display's
  // refresh instead of a fixed rate.
  EXPECT_EQ(g_frame_interpolation_fps, 0);
  EXPECT_EQ(g_bezel_path, "art/frame.png");
  EXPECT_EQ(g_mod_load_wall_multiplier, 1024);
  EXPECT_EQ(g_mod_load_release_frames, 60);
  EXPECT_EQ(g_mod_disc_speed_divisor, 0);
  EXPECT_EQ(g_mod_disc_instant_rate, 256);
  EXPECT_EQ(g_mod_controller_mode_override[1], 2);
  EXPECT_EQ(g_mod_controller_policy[1].initial_mode, 2);
  // The row passed 7, so a nonzero flag is stored as 1.
  EXPECT_EQ(g_mod_controller_policy[1].config_capable, 1);
  EXPECT_EQ(g_frame_period_ms, 0.0);  // uncapped: no pacing
  g_frame_interpolation = 0;
  g_video_renderer = 0;
  g_bezel_path.clear();
  // The unset value is -1 and not zero, because zero is a real choice, such as the disc divisor
  // accepted above.
  g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
  g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
  g_mod_controller_mode_override[1] = -1;
  g_mod_controller_policy[1] = {nullptr, 1, 0};
}

TEST_F(GameSpeed, NativeVblankRateKeepsVsyncOnlyAtSixtyAndHonoursTheSpeed) {
  // Set before the rate, so the new period must include it: 1000 / 60 / 2 is 8.3333 ms and 1000 /
  // 120 / 2 is 4.1667 ms.
  psx_set_game_speed(2);
  // Starts switched on, so the test can tell that a rate of 60 leaves it alone and 120 clears it.
  g_video_vsync = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1);
  EXPECT_EQ(g_video_vsync, 1);
  EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 60 / 2);
  EXPECT_EQ(psx_mod_set_native_vblank_rate(120), 1);
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: mod selected native guest VBlank pacing at 60 FPS (8.3333 ms/frame)\n"
            "tarnwheel: mod selected native guest VBlank pacing at 120 FPS (4.1667 ms/frame)\n");
}

TEST_F(GameSpeed, SavestateLoadResetsPacerAndSmoothingRollbackLoadDoesNot) {
  S().record = true;
  // Nonzero values, so that the reset to zero is visible.
  s_frame_pacer = 12345;
  s_fps_last_time = 99;
  psx_frontend_on_savestate_loaded();
  EXPECT_EQ(s_frame_pacer, 0u);
  EXPECT_EQ(s_fps_last_time, 0u);
  EXPECT_EQ(s_force_present_after_load, 1);
  EXPECT_EQ(session_fakes::calls_of({"mod_runtime_on_savestate_loaded", "smooth_60_reset",
                                     "psx_host_audio_request_resync", "gl_renderer_invalidate_present",
                                     "post_load_probe_arm"}),
            (std::vector<std::string>{"mod_runtime_on_savestate_loaded", "smooth_60_reset",
                                      "psx_host_audio_request_resync", "gl_renderer_invalidate_present",
                                      "post_load_probe_arm"}));

  session_fakes::S().calls.clear();
  // Cleared by hand, because the full load above set it and the rollback load must be judged on
  // its own effect.
  s_force_present_after_load = 0;
  s_frame_pacer = 777;
  psx_frontend_on_rb_snap_loaded();  // no movie on screen
  // A rollback load keeps the pacing deadline, so the frames after it go on at the same rhythm. Of
  // the two steps asked for below, it requests the audio resync and leaves the smoothing alone.
  EXPECT_EQ(s_frame_pacer, 777u);
  EXPECT_EQ(s_force_present_after_load, 0);
  EXPECT_EQ(session_fakes::calls_of({"smooth_60_reset", "psx_host_audio_request_resync"}),
            (std::vector<std::string>{"psx_host_audio_request_resync"}));
  // XA playback is taken as a sign of a movie, and this is the case in which a rollback load does
  // force the next frame to be shown.
  S().xa = 1;  // a movie may be on screen
  psx_frontend_on_rb_snap_loaded();
  EXPECT_EQ(s_force_present_after_load, 1);
  EXPECT_EQ(s_frame_pacer, 777u);
}

TEST_F(GameSpeed, SavestateNotifyToasts) {
  // The arguments are save (0) or load (1), the slot counted from zero, and success. The text
  // counts slots from one, so slot 9 is shown as 10.
  psx_frontend_on_savestate_notify(0, 0, 1);
  psx_frontend_on_savestate_notify(0, 2, 0);
  psx_frontend_on_savestate_notify(1, 4, 1);
  psx_frontend_on_savestate_notify(1, 9, 0);
  EXPECT_EQ(S().toasts, (std::vector<std::string>{"Saved slot 1 @2000", "Save failed slot 3 @2000",
                                                  "Loaded slot 5 @2000", "Load failed slot 10 @2000"}));
}

TEST_F(GameSpeed, FastLoadsAndGeometryAndScanlines) {
  // The return value is the divisor that was applied: mode 2 gives 0 together with an instant rate
  // of 32, mode 1 gives 8, and the unknown mode 5 falls back to 1.
  EXPECT_EQ(psx_host_set_fast_loads(2), 0);
  EXPECT_EQ(S().instant_rates, std::vector<int>{32});
  EXPECT_EQ(psx_host_set_fast_loads(1), 8);
  EXPECT_EQ(psx_host_set_fast_loads(5), 1);
  // Netplay overrides the request, so the mode that gave 8 above now gives 1.
  S().netplay = 1;
  EXPECT_EQ(psx_host_set_fast_loads(1), 1);
  EXPECT_EQ(S().disc_divisors, (std::vector<int>{0, 8, 1, 1}));

  g_video_scanline_strength = 0.25f;
  // The mode is stored as on or off, so 5 reads back as 1.
  psx_video_set_scanlines(5, 1.5f);  // strength out of range: the stored one stays
  float st = 0;
  EXPECT_EQ(psx_video_get_scanlines(&st), 1);
  EXPECT_FLOAT_EQ(st, 0.25f);
  // A valid strength is stored even while the scanlines are being switched off.
  psx_video_set_scanlines(0, 0.75f);
  EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
  EXPECT_FLOAT_EQ(g_video_scanline_strength, 0.75f);

  g_video_geometry_correction = 0;
  g_video_perspective_texturing = 1;
  // A negative argument leaves that setting as it is, so the two can be changed separately.
  psx_host_set_geometry_enhancements(1, -1);
  EXPECT_EQ(g_video_geometry_correction, 1);
  EXPECT_EQ(g_video_perspective_texturing, 1);
  psx_host_set_geometry_enhancements(-1, 0);
  EXPECT_EQ(g_video_perspective_texturing, 0);
  g_video_geometry_correction = 0;

  int skip = -1, hold = -1;
  // Starting from 1 makes the zero check on the table meaningful.
  uint32_t table = 1, movie = 1;
  const char* path = nullptr;
  debug_get_fmv_config(&skip, &table, &movie, &hold, &path);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(table, 0u);
  // An unset path is reported as this literal text and not as a null pointer, so a caller can
  // print it directly.
  EXPECT_STREQ(path, "(null)");
  debug_get_fmv_config(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(GameSpeed, RequestQuitPushesAQuitEvent) {
  // The event subsystem has to be running before an event can be queued and polled.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
  // Empties the queue first, so the one event polled below must be the one that the quit request
  // pushed.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  psx_runtime_request_quit();
  SDL_Event ev;
  ASSERT_EQ(SDL_PollEvent(&ev), 1);
  EXPECT_EQ(ev.type, uint32_t(SDL_QUIT));
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

}  // namespace
