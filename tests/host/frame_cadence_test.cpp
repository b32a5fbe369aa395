// Presentation cadence on a scripted clock and display: the panel rate the
// pacer follows, the mismatch and unknown lines, the once-a-second re-probe,
// driver vsync never on, and the frames-per-second readout.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/host_test_env.h"

namespace {

using host_test::SessionTest;
using session_fakes::S;

class Cadence : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    S().clock = true;
    // A start well above zero leaves room for differences against an earlier probe time.
    S().ticks_ms = 5000;
    S().display_index = 0;
    // The window is opened last, so whatever it asks about time or display already gets scripted
    // answers.
    open_window();
  }
  // Runs one cadence refresh and returns what it printed. An empty string means that it had
  // nothing to report.
  std::string probe(int force, int now_flag) {
    testing::internal::CaptureStdout();
    refresh_host_display_cadence(force, now_flag);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Cadence, PanelWithinTwoPercentSetsThePeriodOthersKeepTheGuestRate) {
  struct Case {
    int hz, speed;
    double period;
    const char* line;
  };
  // Against 59.94 Hz, a 60 Hz panel is 0.1 % off and a 59 Hz one about 1.6 %, so both are
  // followed; 75 Hz is about 25 % off. At double speed the resulting period is halved in both
  // cases, but the texts differ: the panel line still shows the undivided 16.6667 ms, while the
  // keeping line shows the doubled 119.88 Hz.
  const Case cases[] = {
      {60, 1, 1000.0 / 60.0,
       "tarnwheel: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
      {75, 1, 1000.0 / 59.94,
       "tarnwheel: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
      {60, 2, 1000.0 / 60.0 / 2,
       "tarnwheel: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
      {75, 2, 1000.0 / 59.94 / 2,
       "tarnwheel: host panel 75.0 Hz does not match guest cadence; keeping 119.88 Hz pacing\n"},
      {59, 1, 1000.0 / 59.0,  // SDL2 reports whole hertz: a 59.94 panel may read 59
       "tarnwheel: sync-to-host-refresh: pacing to 59.0 Hz panel (16.9492 ms/frame)\n"},
      {0, 1, 1000.0 / 59.94, "tarnwheel: host refresh unknown; keeping 59.94 Hz pacing\n"},
  };
  for (const Case& c : cases) {
    psx_set_game_speed(c.speed);
    S().refresh_hz = c.hz;
    // No scripted display has index -2, so each case is handled as a newly seen display and prints
    // its line again.
    g_host_refresh_display_idx = -2;
    S().vsync_calls.clear();
    EXPECT_EQ(probe(1, 1), c.line) << c.hz << "@" << c.speed;
    EXPECT_NEAR(g_frame_period_ms, c.period, 1e-9) << c.hz << "@" << c.speed;
    EXPECT_EQ(g_host_refresh_hz, double(c.hz));
    // One probe makes exactly one vsync call, and that call turns it off.
    EXPECT_EQ(S().vsync_calls, std::vector<int>{0});
  }
  double base = 0, period = 0;
  int mult = 0;
  psx_frame_pacing_state(&base, &mult, &period);
  // The last case ran at speed 1 with an unknown panel, so the base, the multiplier and the
  // resulting period all describe plain guest pacing.
  EXPECT_NEAR(base, 1000.0 / 59.94, 1e-9);
  EXPECT_EQ(mult, 1);
  EXPECT_EQ(period, g_frame_period_ms);
  // A caller may pass null for the outputs it does not need.
  psx_frame_pacing_state(nullptr, nullptr, nullptr);
  EXPECT_EQ(psx_present_vsync_owns_cadence(), 0);
}

TEST_F(Cadence, FramesArePacedAtThePanelOrGuestPeriod) {
  struct Case {
    int hz, speed;
    uint64_t step_us;  // deadline spacing on the 1 MHz scripted counter
  };
  // The spacing is the period in microseconds with the fraction cut off: 1000000 / 59.94 is
  // 16683.35 and becomes 16683, and half of it is 8341.67 and becomes 8341.
  const Case cases[] = {{60, 1, 16666}, {75, 1, 16683}, {60, 2, 8333}, {75, 2, 8341}};
  S().read_step = 20;
  for (const Case& c : cases) {
    psx_set_game_speed(c.speed);
    S().refresh_hz = c.hz;
    g_host_refresh_display_idx = -2;
    probe(1, 1);
    // Drops the deadline of the previous case, which was spaced for another period.
    s_frame_pacer = 0;
    std::vector<uint64_t> ends;
    for (int f = 0; f < 8; ++f) {
      frame_pace_point(g_frame_period_ms, 1);
      ends.push_back(s_frame_pacer);
      // The 2000 us of work must not appear in the spacing. Deadlines advance from the previous
      // deadline and not from the moment the frame finished, so work shorter than a period causes
      // no drift.
      S().counter += 2000;  // the frame's own work
    }
    for (size_t i = 1; i < ends.size(); ++i)
      EXPECT_EQ(ends[i] - ends[i - 1], c.step_us) << c.hz << "@" << c.speed << " frame " << i;
  }
}

TEST_F(Cadence, SameDisplayReprobesAtMostOnceASecondAChangedOneAtOnce) {
  S().refresh_hz = 60;
  EXPECT_NE(probe(0, 0), "");  // first probe: new display
  // Counts how often the display was really asked, which separates a probe with nothing to report
  // from no probe at all.
  const int probes = S().display_probes;
  S().ticks_ms += 999;
  EXPECT_EQ(probe(0, 0), "");
  EXPECT_EQ(S().display_probes, probes);  // not asked within the second
  // This completes 1000 ms since the last probe, so the limit is inclusive.
  S().ticks_ms += 1;
  S().refresh_hz = 60;
  EXPECT_EQ(probe(0, 0), "");  // asked, unchanged: nothing to say
  EXPECT_EQ(S().display_probes, probes + 1);
  // Only 200 ms have passed, so the probe that follows comes from the changed display index and
  // not from the timer.
  S().ticks_ms += 200;
  S().display_index = 1;  // the window moved: probed at once
  S().refresh_hz = 75;
  EXPECT_EQ(probe(0, 0),
            "tarnwheel: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n");
  EXPECT_EQ(g_host_refresh_display_idx, 1);
  S().ticks_ms += 1000;
  S().refresh_hz = 60;
  EXPECT_NE(probe(0, 0), "");  // the rate moved on the same display
  EXPECT_NEAR(g_frame_period_ms, 1000.0 / 60.0, 1e-9);
}

TEST_F(Cadence, DriverVsyncIsNeverTurnedOn) {
  S().refresh_hz = 60;
  // The calls below reach the cadence code from different sides: start-up, speed changes, a direct
  // probe, interpolation and the governor.
  apply_present_cadence();
  psx_set_game_speed(3);
  speed_apply_effective(2);
  probe(1, 1);
  psx_mod_set_frame_interpolation(120);
  psx_set_speed_governor(1);
  psx_set_speed_governor(0);
  // Without this check the loop below would also pass if vsync had not been touched at all.
  ASSERT_FALSE(S().vsync_calls.empty());
  for (int v : S().vsync_calls) EXPECT_EQ(v, 0);
  // These globals were changed by the interpolation call and are put back for the tests that
  // follow.
  g_frame_interpolation = 0;
  g_frame_interpolation_fps = 0;
  g_video_renderer = 0;
}

TEST_F(Cadence, FpsReadoutLineAndTitle) {
  // The variable is removed again after the first sample, yet later samples still print, so the
  // setting is read once and remembered.
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  S().counter = 1000000;
  frame_cadence_readout();  // first sample: remembers time, frame and title
  unsetenv("PSX_FPS_TELEMETRY");
  EXPECT_EQ(s_fps_base_title, "Game");
  // 60 frames over exactly one second once both counter steps are added. The ratio is 60 / 59.94,
  // which prints as 1.00x.
  s_frame_count += 60;
  S().counter += 999999;
  testing::internal::CaptureStderr();
  frame_cadence_readout();  // under a second: nothing
  S().counter += 1;
  frame_cadence_readout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 60.0 fps (1.00x) | frames: 60\n");
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window), "Game  [Game 60 fps 1.00x]");
  // 30 frames over two seconds give 15 fps, a quarter of the guest rate. The frames figure is the
  // running total, 60 + 30 = 90.
  s_frame_count += 30;
  S().counter += 2000000;
  testing::internal::CaptureStderr();
  frame_cadence_readout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 15.0 fps (0.25x) | frames: 90\n");
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window), "Game  [Game 15 fps 0.25x]");
  // With OpenGL frame interpolation the display rate joins the title.
  g_frame_interpolation = 1;
  g_gl_active = 1;
  g_frame_interpolation_fps = 144;
  s_frame_count += 60;
  S().counter += 1000000;
  testing::internal::CaptureStderr();
  frame_cadence_readout();
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window), "Game  [Game 60 fps 1.00x | Display 144 fps]");
  g_frame_interpolation = 0;
  g_gl_active = 0;
  g_frame_interpolation_fps = 0;
}

TEST_F(Cadence, FpsReadoutHeadlessPrintsTheLineOnlyAndOffDoesNothing) {
  g_headless = true;
  // Sets the remembered switch directly, without going through the environment variable.
  s_fps_telemetry_enabled = 1;
  // The first sample time is nonzero, so it differs from the zero that a reset leaves in the
  // stored time.
  S().counter = 1;
  frame_cadence_readout();
  s_frame_count += 120;
  S().counter += 2000000;
  testing::internal::CaptureStderr();
  frame_cadence_readout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 60.0 fps (1.00x) | frames: 120\n");
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window), "Game");
  // Five more seconds would be enough for another line, so the silence comes from the switch and
  // not from the one-second limit.
  s_fps_telemetry_enabled = 0;
  S().counter += 5000000;
  testing::internal::CaptureStderr();
  frame_cadence_readout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Cadence, PacePointWaitsOnlyWithAPositivePeriodButAlwaysMarks) {
  S().record = true;
  // Each counter read moves the clock on by 1 us, which lets the one real wait below reach its
  // deadline.
  S().read_step = 1;
  frame_pace_point(0.0, 1);
  frame_pace_point(-1.0, 1);
  // A positive period with the last argument zero also skips the wait, but the mark is still made.
  frame_pace_point(16.0, 0);
  EXPECT_EQ(S().waits, 0u);
  EXPECT_EQ(session_fakes::calls_of({"latency_ring_mark"}).size(), 3u);
  frame_pace_point(16.0, 1);
  EXPECT_EQ(S().waits, 1u);
}

}  // namespace
