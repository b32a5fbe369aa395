// Applying the F10 menu's settings, the windowed scale against the display's
// usable area, the adaptive and mod display aspects, and the widescreen
// projection's re-configuration.
#include <gtest/gtest.h>

#include <SDL.h>

#include "host/hooks/device_hooks.h"
#include "host/frame/event_hooks.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/video_menu_state.h"
#include "tests/host/event_fakes.h"
#include "tests/host/session_fakes.h"

using event_fakes::E;
using session_fakes::S;

namespace {

// Fields not set here are zero, so a test changes only the ones it is about.
PsxVideoMenuState base() {
  PsxVideoMenuState s{};
  s.scaling = 1;
  s.windowed_scale = 2;
  s.vsync = 0;
  s.supersampling = 1;
  s.speed = 1;
  s.vol_master = s.vol_music = s.vol_sound = 100;
  return s;
}

class VideoState : public ::testing::Test {
 protected:
  void SetUp() override {
    session_fakes::reset();
    event_fakes::reset();
    S().active = true;
    // With no valid last state, the next apply counts as the first one and raises no toast.
    g_last_applied_valid = 0;
    // An empty path keeps an apply from saving settings.
    g_menu_settings_path.clear();
  }
  void TearDown() override {
    // Only tests that called window() have one to destroy; the quit pairs with the subsystem init
    // made there.
    if (sdl_window) {
      SDL_DestroyWindow(sdl_window);
      sdl_window = nullptr;
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    g_menu_settings_path.clear();
    g_last_applied_valid = 0;
    // These globals outlive the fixture, so they go back to 4:3 with widescreen off for whichever
    // test runs next in the process.
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_ws_adaptive_view = 0;
    g_ws_engaged = 0;
    g_ws_native_wide = 1;
    psx_set_game_speed(1);
    psx_set_speed_governor(0);
    session_fakes::reset();
    event_fakes::reset();
  }
  void window(int w, int h) {
    // SDL picks its video driver during init, so the variable has to be set first.
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("video", 200, 100, w, h, 0);
    ASSERT_NE(sdl_window, nullptr);
  }
};

}  // namespace

TEST_F(VideoState, ToastNamesTheFirstChangeAndSettingsTakeEffect) {
  PsxVideoMenuState s = base();
  psx_apply_video_menu_state(&s);
  EXPECT_TRUE(S().toasts.empty()) << "the first state is not a change";

  s.present_filter = 1;  // two fields at once: the first in table order is named
  s.vol_sound = 40;
  psx_apply_video_menu_state(&s);
  s.vsync = 1;
  psx_apply_video_menu_state(&s);
  EXPECT_EQ(g_video_vsync, 1);
  EXPECT_TRUE(S().vsync_calls.empty()) << "vsync is only recorded";
  s.speed = 3;
  s.speed_governor = 1;
  s.fast_loads = 1;
  // Set only before the last two of the five applies in this sequence, which is why exactly two
  // saves are expected below.
  g_menu_settings_path = "/tmp/tarnwheel-menu/menu_settings.ini";
  psx_apply_video_menu_state(&s);
  s.windowed_scale = 5;
  s.screen = 1;
  psx_apply_video_menu_state(&s);
  EXPECT_EQ(S().toasts, (std::vector<std::string>{"Present filter: linear @900", "VSync: on @900",
                                                  "Fast loading: fast @900", "Borderless @900"}));
  EXPECT_EQ(g_speed_requested, 3);
  EXPECT_EQ(g_speed_governor_enabled, 1);
  ASSERT_FALSE(S().disc_divisors.empty());
  EXPECT_EQ(S().disc_divisors.back(), 8);
  EXPECT_EQ(g_video_aa, 1);
  EXPECT_EQ(event_fakes::calls_starting("settings_save"),
            (std::vector<std::string>{"settings_save(/tmp/tarnwheel-menu/menu_settings.ini)",
                                      "settings_save(/tmp/tarnwheel-menu/menu_settings.ini)"}));
  S().toasts.clear();
  s.screen = 0;
  s.windowed_scale = 4;
  s.scaling = 0;
  // Writing the baseline directly, without applying it, leaves the scale going from 4 to 6 as the
  // only difference the next apply sees. Scaling is already 0 in both states, which is why the
  // toast carries the integer scaling note.
  g_last_applied_vms = s;
  s.windowed_scale = 6;
  psx_apply_video_menu_state(&s);
  EXPECT_EQ(S().toasts, std::vector<std::string>{"Window scale: 6x (needs integer scaling) @900"});
}

TEST_F(VideoState, WindowedScaleLimitedByTheUsableArea) {
  window(640, 480);
  E().usable_scripted = true;
  // At 3x the width of 960 fits in 1280, but the height of 720 is cut to 700 on its own, without
  // narrowing the window to match. From x 200 the right edge is at 1160, so x stays; from y 100
  // the bottom would be at 800, past 700, so y moves to 0.
  E().usable = {0, 0, 1280, 700};
  PsxVideoMenuState s = base();
  s.windowed_scale = 3;
  psx_apply_windowed_scale(&s);
  int w = 0, h = 0, x = 0, y = 0;
  SDL_GetWindowSize(sdl_window, &w, &h);
  SDL_GetWindowPosition(sdl_window, &x, &y);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 700) << "720 asked";
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 0) << "moved inside the bounds";
  EXPECT_EQ(S().toasts, std::vector<std::string>{"Window scale limited by display size @1400"});
  // 2x fits the usable area, so no limit toast is added; the one counted at the end is still the
  // 3x toast.
  s.windowed_scale = 2;
  psx_apply_windowed_scale(&s);
  SDL_GetWindowSize(sdl_window, &w, &h);
  EXPECT_EQ(w, 640);
  // The picture at 2x plus the menu bar as it is drawn at that window size.
  EXPECT_EQ(h - 480, psx_video_menu_bar_h_px(640, h));
  EXPECT_EQ(S().toasts.size(), 1u);
}

TEST_F(VideoState, AdaptiveAspectFollowsTheWindow) {
  window(640, 480);
  g_ws_adaptive_view = 1;
  g_ws_adaptive_max_num = 21;
  g_ws_adaptive_max_den = 9;
  struct Case {
    // 1920x1080 is exactly 16:9. 2560x1080 is about 2.37 and is held to the 21:9 maximum of 2.33,
    // while 1000x760 is about 1.32 and is raised to 4:3. 641x480 is a hair wider than 4:3 but
    // still gives 4:3, so a pixel of rounding in the window size does not change the aspect.
    int w, h, num, den;
  } cases[] = {{1920, 1080, 16, 9}, {2560, 1080, 21, 9}, {1000, 760, 4, 3}, {641, 480, 4, 3}};
  for (const Case& c : cases) {
    SDL_SetWindowSize(sdl_window, c.w, c.h);
    adaptive_display_aspect_tick();
    EXPECT_EQ(g_video_aspect_num, c.num) << c.w << "x" << c.h;
    EXPECT_EQ(g_video_aspect_den, c.den) << c.w << "x" << c.h;
  }
}

TEST_F(VideoState, ModAspectsAndTheProjection) {
  // The accepted range runs from 4:3 to 32:9 with both ends included: 33:9 is just too wide, 5:4
  // at 1.25 is too narrow, and a zero numerator is refused as well.
  struct Case {
    unsigned num, den;
    int ok;
    const char* err;
  } cases[] = {{4, 3, 1, ""},
               {32, 9, 1, ""},
               {33, 9, 0, "tarnwheel: mod rejected invalid display aspect 33:9\n"},
               {5, 4, 0, "tarnwheel: mod rejected invalid display aspect 5:4\n"},
               {0, 3, 0, "tarnwheel: mod rejected invalid display aspect 0:3\n"}};
  for (const Case& c : cases) {
    // Acceptance is reported on stdout and refusal on stderr, so both are captured; an accepted
    // aspect must leave stderr empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_fixed_display_aspect(c.num, c.den), c.ok) << c.num << ":" << c.den;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.ok) {
      EXPECT_EQ(out, "tarnwheel: mod selected fixed display aspect " + std::to_string(c.num) + ":" +
                         std::to_string(c.den) + "\n");
      EXPECT_EQ(g_video_aspect_num, static_cast<int>(c.num));
    }
  }
  testing::internal::CaptureStderr();
  // The adaptive maximum has the same 32:9 ceiling but its own message.
  EXPECT_EQ(psx_mod_set_adaptive_display_aspect(33, 9), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnwheel: mod rejected invalid adaptive display aspect 33:9\n");

  // Engaged, a stretched 16:9 squashes in the GTE; only a change reconfigures.
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
  g_ws_native_wide = 0;
  g_ws_engaged = 1;
  // Clears the calls recorded so far, so the list compared below starts with the first refresh.
  event_fakes::reset();
  refresh_widescreen_projection();
  // Nothing has changed since the first refresh, so this one must add no calls.
  refresh_widescreen_projection();
  // Switching to native wide reconfigures at once, without another refresh: the GTE goes back to
  // 4:3, so it no longer squashes, and the GPU keeps 16:9 while its last argument goes from 1 to
  // 2.
  psx_ws_set_native_wide(1);
  EXPECT_EQ(E().calls, (std::vector<std::string>{"gte_set_display_aspect(16,9)", "gpu_ws_configure(16,9,1)",
                                                 "gte_set_display_aspect(4,3)", "gpu_ws_configure(16,9,2)"}));
  EXPECT_EQ(psx_ws_get_native_wide(), 1);
}
