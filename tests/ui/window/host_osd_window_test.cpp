// The on-screen display in a presented frame: a real SDL2 window on the X
// server the test runner starts, SDL's software renderer, a known game
// picture laid out at 640 x 480 logical pixels, and a toast and the volume
// bar composited over it by host_osd_draw_sdl.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/golden_png.h"
#include "ui/host_osd.h"

namespace {

// The game picture: colour bars over a grey ramp with a checker strip, 320
// x 240 like the console's most common mode.
std::vector<uint32_t> game_picture() {
  constexpr int kW = 320, kH = 240;
  static const uint32_t bars[8] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
                                   0xFFC000C0, 0xFFC00000, 0xFF0000C0, 0xFF101010};
  std::vector<uint32_t> px(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint32_t p;
      if (y < 150) {
        p = bars[x * 8 / kW];
      } else if (y < 190) {
        const uint32_t v = uint32_t(x * 255 / (kW - 1));
        p = 0xFF000000u | v << 16 | v << 8 | v;
      } else {
        p = ((x / 16 + y / 16) & 1) ? 0xFF202840u : 0xFFE0D8B0u;
      }
      px[size_t(y) * kW + x] = p;
    }
  }
  return px;
}

struct Frame {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // ARGB, opaque
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
  // Bounding box of the pixels that differ from another frame, within
  // columns x0..x1.
  SDL_Rect diff(const Frame& o, int x0, int x1) const {
    int l = x1, t = h, r = -1, b = -1;
    for (int y = 0; y < h; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (at(x, y) == o.at(x, y)) continue;
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
    }
    return {l, t, r - l + 1, b - t + 1};
  }
};

struct RendererState {
  int lw = 0, lh = 0;
  float sx = 0, sy = 0;
  SDL_Rect viewport{}, clip{};
  bool clip_on = false;
  explicit RendererState(SDL_Renderer* r) {
    SDL_RenderGetLogicalSize(r, &lw, &lh);
    SDL_RenderGetScale(r, &sx, &sy);
    SDL_RenderGetViewport(r, &viewport);
    SDL_RenderGetClipRect(r, &clip);
    clip_on = SDL_RenderIsClipEnabled(r);
  }
  bool operator==(const RendererState& o) const {
    return lw == o.lw && lh == o.lh && sx == o.sx && sy == o.sy &&
           SDL_RectEquals(&viewport, &o.viewport) && SDL_RectEquals(&clip, &o.clip) &&
           clip_on == o.clip_on;
  }
};

class OsdWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "window tests need an X server (tools/run-tests.sh starts one)";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    // The window's own pixels go to X directly (shared memory), not through
    // an OpenGL texture: the software renderer draws the same either way,
    // and Mesa, which SDL would load and unload for that, stays out of the
    // leak check.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    host_osd_sdl_forget();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  void open(int w, int h) {
    window_ = SDL_CreateWindow("tarnwheel osd test", SDL_WINDOWPOS_UNDEFINED,
                               SDL_WINDOWPOS_UNDEFINED, w, h, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    SDL_RendererInfo info;
    SDL_GetRendererInfo(renderer_, &info);
    ASSERT_STREQ(info.name, "software");
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer_, &ow, &oh);
    ASSERT_EQ(ow, w);
    ASSERT_EQ(oh, h);
    picture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                                 320, 240);
    ASSERT_NE(picture_, nullptr);
    const std::vector<uint32_t> px = game_picture();
    SDL_UpdateTexture(picture_, nullptr, px.data(), 320 * 4);
    // The game's picture is laid out at 640 x 480 logical pixels, letterboxed
    // in a wider window.
    SDL_RenderSetLogicalSize(renderer_, 640, 480);
  }

  void draw_picture() {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, picture_, nullptr, nullptr);
  }

  Frame read_back() {
    Frame f;
    SDL_GetRendererOutputSize(renderer_, &f.w, &f.h);
    f.px.resize(size_t(f.w) * f.h);
    // Read in output pixels, whatever the logical layout.
    const RendererState before(renderer_);
    SDL_RenderSetLogicalSize(renderer_, 0, 0);
    SDL_RenderSetScale(renderer_, 1, 1);
    SDL_RenderSetViewport(renderer_, nullptr);
    EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, f.px.data(), f.w * 4),
              0)
        << SDL_GetError();
    SDL_RenderSetLogicalSize(renderer_, before.lw, before.lh);
    for (uint32_t& p : f.px) p |= 0xFF000000u;
    return f;
  }

  // The frame with the toast and the bar, checked against the golden and
  // the layout rules: toast at (m, m) below the (hidden) menu bar, the bar m
  // from the right edge and centred vertically.
  void check_frame(int w, int h, int margin, const char* golden) {
    open(w, h);
    if (HasFatalFailure()) return;
    draw_picture();
    const Frame bare = read_back();

    host_osd_push("Saved slot 3", 60000);
    host_volume_set(100);
    ASSERT_EQ(host_volume_adjust(-30), 70);
    draw_picture();
    const SDL_Rect clip = {20, 10, 600, 460};
    SDL_RenderSetClipRect(renderer_, &clip);
    const RendererState before(renderer_);
    host_osd_draw_sdl(renderer_);
    EXPECT_TRUE(RendererState(renderer_) == before) << "renderer state changed";
    SDL_RenderSetClipRect(renderer_, nullptr);
    const Frame shot = read_back();

    const uint32_t* px;
    int tw = 0, th = 0, bw = 0, bh = 0;
    ASSERT_EQ(host_osd_image(&px, &tw, &th), 1);
    ASSERT_EQ(host_osd_volume_image(&px, &bw, &bh), 1);
    const SDL_Rect toast = shot.diff(bare, 0, w / 2);
    EXPECT_EQ(toast.x, margin);
    EXPECT_EQ(toast.y, margin);
    EXPECT_EQ(toast.w, tw);
    EXPECT_EQ(toast.h, th);
    const SDL_Rect bar = shot.diff(bare, w / 2, w);
    EXPECT_EQ(bar.x, w - margin - bw);
    EXPECT_EQ(bar.y, (h - bh) / 2);
    EXPECT_EQ(bar.w, bw);
    EXPECT_EQ(bar.h, bh);

    std::string why;
    // SDL's blitters may round a blend differently from one release to the
    // next; a placement or drawing fault moves far more than that.
    EXPECT_TRUE(tw_test::matches_golden(golden, shot.px.data(), shot.w, shot.h, 2, &why)) << why;
    SDL_RenderPresent(renderer_);
  }

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* picture_ = nullptr;
};

TEST_F(OsdWindow, ToastAndVolumeBarOverTheGameAt640x480) {
  check_frame(640, 480, 8, "ui/osd_toast_volume_640x480.png");
}

TEST_F(OsdWindow, ToastAndVolumeBarOverTheGameAt1920x1080) {
  check_frame(1920, 1080, 16, "ui/osd_toast_volume_1920x1080.png");
}

}  // namespace
