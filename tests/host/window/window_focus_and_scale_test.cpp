// The game window on a real X server where the screen and the focus matter:
// a windowed scale too tall for the screen is cut to it and the window moved
// inside, and while another window holds the keyboard the held fast-forward
// key and the gamepad chords do nothing, though a latched fast-forward stays.
// (Registered after the icon test: the icon is looked up once per process.)
#include <SDL.h>
#include <gtest/gtest.h>

#include <sanitizer/lsan_interface.h>

#include <memory>
#include <string>
#include <vector>

#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/hotkeys.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"
#include "host/frame/video_menu_state.h"
#include "tests/host/virtual_pads.h"
#include "tests/host/window/window_fixture.h"
#include "tests/support/wait_until.h"

using namespace window_test;

std::vector<std::string> g_toasts;

extern "C" {
void __real_host_osd_push(const char*, int);
void __wrap_host_osd_push(const char* text, int ms) {
  g_toasts.push_back(std::string(text) + " @" + std::to_string(ms));
  __real_host_osd_push(text, ms);
}
}

namespace {

class OnXServer : public WindowTest {
 protected:
  void use_x(int w, int h) {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();  // Mesa's blocks outlive SDL_Quit (see game_window_test)
    lsan_disabled_ = true;
#endif
    x_ = std::make_unique<Xvfb>(w, h);
    ASSERT_TRUE(x_->ok());
    env_.set("DISPLAY", x_->name());
    env_.set("SDL_VIDEODRIVER", "x11");
    env_.unset("SDL_RENDER_DRIVER");
    g_toasts.clear();
  }
  void TearDown() override {
    if (other_) SDL_DestroyWindow(other_);
    close_player_gamepads();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    psx_clear_turbo_latches();
    pads_.reset();
    WindowTest::TearDown();
#ifdef __SANITIZE_ADDRESS__
    if (lsan_disabled_) __lsan_enable();
#endif
  }
  // Pumps X events until the keyboard focus is on `w`.
  bool focus(SDL_Window* w) {
    SDL_RaiseWindow(w);
    SDL_SetWindowInputFocus(w);
    return tw_test::wait_until([&] {
      SDL_PumpEvents();
      return SDL_GetKeyboardFocus() == w;
    }, tw_test::kHangMs, 10);
  }
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<tw_test::VirtualPads> pads_;
  SDL_Window* other_ = nullptr;
  bool lsan_disabled_ = false;
};

}  // namespace

TEST_F(OnXServer, WindowedScaleIsCutToTheScreenAndTheWindowMovedInside) {
  use_x(1280, 700);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(640));
  testing::internal::GetCapturedStdout();
  SDL_SetWindowPosition(sdl_window, 500, 300);
  SDL_PumpEvents();
  g_toasts.clear();
  PsxVideoMenuState s{};
  s.scaling = 1;
  s.windowed_scale = 3;
  psx_apply_windowed_scale(&s);
  // The X server's resize and move events come when they come.
  int w = 0, h = 0, x = 0, y = 0;
  tw_test::wait_until([&] {
    SDL_PumpEvents();
    SDL_GetWindowSize(sdl_window, &w, &h);
    SDL_GetWindowPosition(sdl_window, &x, &y);
    return h == 700 && x >= 0 && y >= 0 && x + w <= 1280 && y + h <= 700;
  }, tw_test::kHangMs, 5);
  EXPECT_EQ(h, 700) << "3x with the menu bar is taller than the screen";
  EXPECT_LE(w, 1280);
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + w, 1280);
  EXPECT_LE(y + h, 700);
  EXPECT_EQ(g_toasts, std::vector<std::string>{"Window scale limited by display size @1400"});
}

TEST_F(OnXServer, AnotherWindowsFocusKeepsHotkeysOutButALatchStays) {
  use_x(1024, 768);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(640));
  testing::internal::GetCapturedStdout();
  // The virtual controller joins once the X video driver is up.
  pads_ = std::make_unique<tw_test::VirtualPads>();
  ASSERT_TRUE(pads_->ok());
  set_default_controller_mapping();
  host_keymap_load(nullptr);
  pads_->plug("Pad", 0x0201);
  g_players[0].kind = 2;
  testing::internal::CaptureStdout();
  refresh_player_devices();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(g_players[0].gamepad, nullptr);
  const double period = g_frame_period_ms;
  g_frame_period_ms = 0.0;  // no pacing waits here
  enum { BACK = 4, START = 6 };
  Uint8* keys = const_cast<Uint8*>(SDL_GetKeyboardState(nullptr));
  int paced = 0;

  // With focus: the held Tab and the Back+Start chord both count.
  ASSERT_TRUE(focus(sdl_window));
  keys[SDL_SCANCODE_TAB] = 1;
  const int shown_with_focus = fast_forward_frame(&paced) + fast_forward_frame(&paced);
  keys[SDL_SCANCODE_TAB] = 0;
  EXPECT_EQ(shown_with_focus, 1) << "fast-forward skips every second frame";
  pads_->button(0, BACK, true);
  pads_->button(0, START, true);
  EXPECT_EQ(hotkey_pad_binding_down(7), 1);
  psx_clear_turbo_latches();

  // Another window takes the keyboard.
  other_ = SDL_CreateWindow("other", 0, 0, 200, 200, 0);
  ASSERT_NE(other_, nullptr);
  ASSERT_TRUE(focus(other_));
  ASSERT_FALSE(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS);
  keys[SDL_SCANCODE_TAB] = 1;
  EXPECT_EQ(fast_forward_frame(&paced), 0) << "Turbo is not ours while unfocused";
  keys[SDL_SCANCODE_TAB] = 0;
  EXPECT_EQ(hotkey_pad_binding_down(7), 0) << "chords are not ours while unfocused";
  pads_->button(0, BACK, false);
  pads_->button(0, START, false);

  // A latch set before the focus moved keeps fast-forwarding.
  g_manual_turbo_latched = 1;
  EXPECT_EQ(fast_forward_frame(&paced) + fast_forward_frame(&paced), 1);
  EXPECT_EQ(g_manual_turbo_latched, 1);
  g_frame_period_ms = period;
}
