// The F10 menu bar driven the way a player drives it: events pushed into
// SDL's queue of a game window on a real X server go through the frame's
// event step (a click on the Audio title, Return, digits, Return; F10 twice;
// a slider drag), the presenter draws the open panel over the game picture,
// and the settings file the front end writes after the change holds the new
// values.
// (Registered after the icon test: the icon is looked up once per process.)
#include <SDL.h>
#include <gtest/gtest.h>

#include <sanitizer/lsan_interface.h>

#include <memory>
#include <string>

#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/frame/game_window.h"
#include "host/frame/host_events.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/presentation_step.h"
#include "host/frame/video_menu_state.h"
#include "tests/host/window/window_fixture.h"
#include "tests/support/testsupport.h"
#include "ui/host_osd.h"
#include "ui/psx_video_menu.h"

using namespace window_test;

namespace {

class MenuThroughTheHost : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();  // Mesa's blocks outlive SDL_Quit (see game_window_test)
#endif
    x_ = std::make_unique<Xvfb>(1280, 800);
    ASSERT_TRUE(x_->ok());
    env_.set("DISPLAY", x_->name());
    env_.set("SDL_VIDEODRIVER", "x11");
    env_.unset("SDL_RENDER_DRIVER");
    host_keymap_load(nullptr);
  }
  void TearDown() override {
    psx_video_menu_hide();
    host_osd_sdl_forget();
    g_menu_settings_path.clear();
    g_last_applied_valid = 0;
    WindowTest::TearDown();
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
  }
  SDL_Event of(uint32_t type) {
    SDL_Event ev;
    SDL_zero(ev);
    ev.type = type;
    ev.key.windowID = SDL_GetWindowID(sdl_window);  // same offset in every window event
    return ev;
  }
  void key(SDL_Keycode k) {
    SDL_Event ev = of(SDL_KEYDOWN);
    ev.key.state = SDL_PRESSED;
    ev.key.keysym.sym = k;
    ev.key.keysym.scancode = SDL_GetScancodeFromKey(k);
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
  }
  void button(uint32_t type, int x, int y) {
    SDL_Event ev = of(type);
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    ev.button.x = x;
    ev.button.y = y;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
  }
  void motion(int x, int y) {
    SDL_Event ev = of(SDL_MOUSEMOTION);
    ev.motion.x = x;
    ev.motion.y = y;
    ev.motion.state = SDL_BUTTON_LMASK;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
  }
  // The menu bar's state as the test reads it.
  static PsxVideoMenuDebugSnapshot snap() {
    PsxVideoMenuDebugSnapshot s{};
    psx_video_menu_debug_snapshot(&s);
    return s;
  }
  // Pixels of the last present that differ from an earlier one in a
  // rectangle of the window.
  static int changed(const Shot& before, int x0, int y0, int w, int h) {
    const Shot& s = g_shots.back();
    int n = 0;
    for (int y = y0; y < y0 + h && y < s.h; ++y)
      for (int x = x0; x < x0 + w && x < s.w; ++x) n += s.at(x, y) != before.at(x, y);
    return n;
  }
  std::unique_ptr<Xvfb> x_;
};

}  // namespace

TEST_F(MenuThroughTheHost, EventsChangeSettingsThePanelShowsAndTheFileKeepsThem) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(960));
  testing::internal::GetCapturedStdout();
  const std::string ini = (tmp_ / "menu_settings.ini").string();
  g_menu_settings_path = ini;
  const PsxVideoMenuState defaults{0, 1, 0, 0, 3, 0, 1, 1, 1, 0, 100, 100, 100, 0, 1, -1};
  psx_video_menu_set_launcher_available(0);
  psx_video_menu_init(&defaults);
  g_last_applied_vms = defaults;
  g_last_applied_valid = 1;

  // A blue game picture, presented once so the bar is laid out for the window.
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0xFF0000);
  presentation_step();
  ASSERT_FALSE(g_shots.empty());
  const Shot closed = g_shots.back();
  // The X server's own events of the new window (shown, exposed, focus)
  // are taken first: a window change closes an open panel.
  for (int i = 0; i < 10; ++i) {
    SDL_Delay(10);
    ASSERT_EQ(frame_host_events(), 0);
  }
  int pw = 0, ph = 0;
  SDL_GetWindowSizeInPixels(sdl_window, &pw, &ph);
  const int scale = snap().ui_scale;
  ASSERT_GE(scale, 1);
  const int bar = psx_video_menu_bar_px(pw, ph);
  ASSERT_GT(bar, 0);

  // The Audio title and the Music slider's track, found with the pointer.
  int first = -1, last = -1;
  for (int x = 0; x < pw; x += scale) {
    psx_video_menu_mouse_move(x, bar / 2);
    if (snap().hover_menu == 3) {
      if (first < 0) first = x;
      last = x;
    }
  }
  psx_video_menu_mouse_leave();
  ASSERT_GE(first, 0);
  const int audio = (first + last) / 2;
  const int below_panel = ph - 10;

  // The Music slider's track: the rightmost press on its row that drags
  // (probed on a fresh bar, which is then started again).
  const int lh = snap().logical_h;
  auto R = [](float v) { return int(v + 0.5f); };
  const float u = lh / 480.0f;
  const int music_y = (R(22 * u) + R(3 * u) + R(6 * u) + R(19 * u) + R(19 * u) / 2) * scale;
  int track = -1;
  for (int x = pw - 1; x >= 0 && track < 0; --x) {
    psx_video_menu_init(&defaults);
    if (psx_video_menu_is_visible()) psx_video_menu_toggle();
    psx_video_menu_toggle();  // the bar with the Video panel open
    psx_video_menu_handle_key(SDLK_RIGHT);
    psx_video_menu_mouse_click(x, music_y);
    psx_video_menu_mouse_move(0, music_y);
    if (snap().vol_music == 0) track = x;
    psx_video_menu_mouse_release();
  }
  ASSERT_GE(track, 0);
  psx_video_menu_init(&defaults);
  psx_video_menu_take_change(nullptr);

  button(SDL_MOUSEBUTTONDOWN, audio, bar / 2);
  button(SDL_MOUSEBUTTONUP, audio, bar / 2);


  for (SDL_Keycode k : {SDLK_RETURN, SDLK_5, SDLK_5, SDLK_RETURN}) key(k);
  ASSERT_EQ(frame_host_events(), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 1);
  EXPECT_EQ(snap().menu, 3);
  std::string text = tw_test::read_text(ini);
  EXPECT_NE(text.find("\nvol_master=55 "), std::string::npos) << "saved after the change:\n" << text;

  // F10 closes and opens the bar again on the panel it had.
  key(SDLK_F10);
  ASSERT_EQ(frame_host_events(), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  key(SDLK_F10);
  ASSERT_EQ(frame_host_events(), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 1);

  // The open panel covers the picture under the Audio title.
  presentation_step();
  EXPECT_GT(changed(closed, first, bar, 100, 100), 5000) << "the Audio panel is on screen";
  // (The volume bar at the right edge shows the new level.)
  EXPECT_EQ(changed(closed, 0, below_panel, pw / 2, 5), 0) << "the game picture below it is untouched";

  // Dragging the Music slider from its track past the window's left edge
  // sets it to 0.
  button(SDL_MOUSEBUTTONDOWN, track, music_y);
  motion(track - 40, music_y);
  motion(-20, music_y);
  button(SDL_MOUSEBUTTONUP, -20, music_y);
  ASSERT_EQ(frame_host_events(), 0);
  text = tw_test::read_text(ini);
  EXPECT_NE(text.find("\nvol_music=0 "), std::string::npos) << text;
  EXPECT_NE(text.find("\nvol_master=55 "), std::string::npos) << text;
}
