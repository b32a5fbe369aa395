// The F10 menu bar in a real window on the X server the test runner starts:
// SDL's software renderer, the on-screen display's compositor drawing the
// bar, and input arriving as SDL events in window pixels (a click on the
// Audio title, Return, digits, Return; F10 twice; a slider drag). The
// settings change, the open panel is on screen, and the settings file
// written after the change holds the new values.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/golden_png.h"
#include "tests/support/testsupport.h"
#include "tests/ui/menu_driver.h"
#include "ui/host_osd.h"
#include "ui/psx_video_menu.h"

namespace {

using namespace menu_test;

// Hands window events to the menu the way the front end routes them: F10
// toggles the bar, other keys reach it while a panel is open, the primary
// button and motion in window pixels.
void route_events() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_KEYDOWN:
        if (ev.key.keysym.sym == SDLK_F10) {
          psx_video_menu_toggle();
        } else if (psx_video_menu_is_open()) {
          psx_video_menu_handle_key(ev.key.keysym.sym);
        }
        break;
      case SDL_MOUSEMOTION: psx_video_menu_mouse_move(ev.motion.x, ev.motion.y); break;
      case SDL_MOUSEBUTTONDOWN:
        if (ev.button.button == SDL_BUTTON_LEFT) psx_video_menu_mouse_click(ev.button.x, ev.button.y);
        break;
      case SDL_MOUSEBUTTONUP: psx_video_menu_mouse_release(); break;
      default: break;
    }
  }
}

void push_key(SDL_Keycode key) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.state = SDL_PRESSED;
  ev.key.keysym.sym = key;
  ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
}

void push_button(Uint32 type, int x, int y) {
  SDL_Event ev{};
  ev.type = type;
  ev.button.button = SDL_BUTTON_LEFT;
  ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  ev.button.x = x;
  ev.button.y = y;
  ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
}

void push_motion(int x, int y) {
  SDL_Event ev{};
  ev.type = SDL_MOUSEMOTION;
  ev.motion.x = x;
  ev.motion.y = y;
  ev.motion.state = SDL_BUTTON_LMASK;
  ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
}

class MenuWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "window tests need an X server (tools/run-tests.sh starts one)";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("tarnwheel menu test", SDL_WINDOWPOS_UNDEFINED,
                               SDL_WINDOWPOS_UNDEFINED, kW, kH, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    host_osd_sdl_forget();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // A dark game picture with the overlays composited over it.
  void draw() {
    SDL_SetRenderDrawColor(renderer_, 40, 60, 50, 255);
    SDL_RenderClear(renderer_);
    host_osd_draw_sdl(renderer_);
  }

  std::vector<uint32_t> read_back() {
    std::vector<uint32_t> px(size_t(kW) * kH);
    EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), kW * 4),
              0)
        << SDL_GetError();
    for (uint32_t& p : px) p |= 0xFF000000u;
    return px;
  }

  static constexpr int kW = 1280, kH = 720;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

TEST_F(MenuWindow, EventsChangeSettingsThePanelShowsAndTheFileKeepsThem) {
  start(defaults(), kW, kH);
  draw();  // lays the menu out for the window: scale 1, unit 1.5
  ASSERT_EQ(snap().logical_w, kW);
  const auto audio = title_span(3);
  ASSERT_GE(audio.first, 0);

  // The Music slider's track, found with the pointer: the rightmost press
  // that drags.
  const float u = kH / 480.0f;
  auto R = [](float v) { return int(v + 0.5f); };
  const int music_y = R(22 * u) + R(3 * u) + R(6 * u) + R(19 * u) + R(19 * u) / 2;
  int track = -1;
  for (int x = kW - 1; x >= 0 && track < 0; --x) {
    start(defaults(), kW, kH);
    open_menu(1);
    psx_video_menu_mouse_click(x, music_y);
    psx_video_menu_mouse_move(0, music_y);
    if (snap().vol_music == 0) track = x;
    psx_video_menu_mouse_release();
  }
  ASSERT_GE(track, 0);
  start(defaults(), kW, kH);
  draw();

  push_button(SDL_MOUSEBUTTONDOWN, (audio.first + audio.second) / 2, R(11 * u));
  push_button(SDL_MOUSEBUTTONUP, (audio.first + audio.second) / 2, R(11 * u));
  for (SDL_Keycode k : {SDLK_RETURN, SDLK_5, SDLK_5, SDLK_RETURN, SDLK_F10, SDLK_F10}) push_key(k);
  push_button(SDL_MOUSEBUTTONDOWN, track, music_y);
  push_motion(track - 40, music_y);
  push_motion(-20, music_y);
  push_button(SDL_MOUSEBUTTONUP, -20, music_y);
  route_events();

  EXPECT_EQ(psx_video_menu_is_open(), 1);
  EXPECT_EQ(snap().menu, 3);
  PsxVideoMenuState now{};
  ASSERT_EQ(psx_video_menu_take_change(&now), 1);
  EXPECT_EQ(now.vol_master, 55);
  EXPECT_EQ(now.vol_music, 0);
  tw_test::TempDir dir;
  const std::string path = (dir / "menu_settings.ini").string();
  ASSERT_EQ(psx_video_menu_settings_save(path.c_str()), 1);
  const std::string text = tw_test::read_text(path);
  EXPECT_NE(text.find("\nvol_master=55 "), std::string::npos) << text;
  EXPECT_NE(text.find("\nvol_music=0 "), std::string::npos) << text;

  draw();
  const std::vector<uint32_t> shot = read_back();
  // The Audio title and its panel: 640 x 240 from x 260, clear of the toast
  // and volume bar an earlier test in this process may have left showing.
  constexpr int kX = 260, kCw = 640, kCh = 240;
  std::vector<uint32_t> crop(size_t(kCw) * kCh);
  for (int y = 0; y < kCh; ++y) {
    std::copy_n(shot.begin() + size_t(y) * kW + kX, kCw, crop.begin() + size_t(y) * kCw);
  }
  std::string why;
  EXPECT_TRUE(tw_test::matches_golden("ui/menu_window_audio_1280x720.png", crop.data(), kCw, kCh,
                                      2, &why))
      << why;
  SDL_RenderPresent(renderer_);
}

}  // namespace
