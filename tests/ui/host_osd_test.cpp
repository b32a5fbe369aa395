// The on-screen display on a scripted SDL millisecond clock: toasts, the
// status line, the volume bar, the layout unit, the present requests, and
// the compositor on SDL's software renderer drawing into a plain surface.
#include "ui/host_osd.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/psx_ui_font.h"

namespace {
uint32_t g_ticks = 1000;
}  // namespace

// The module reads its clock through SDL_GetTicks; the test links it to
// this one.
extern "C" uint32_t __wrap_SDL_GetTicks(void) { return g_ticks; }

namespace {

struct Image {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  bool operator==(const Image& o) const { return w == o.w && h == o.h && px == o.px; }
};

Image toast_image() {
  const uint32_t* px = nullptr;
  Image im;
  if (host_osd_image(&px, &im.w, &im.h)) im.px.assign(px, px + size_t(im.w) * im.h);
  return im;
}

Image volume_image() {
  const uint32_t* px = nullptr;
  Image im;
  if (host_osd_volume_image(&px, &im.w, &im.h)) im.px.assign(px, px + size_t(im.w) * im.h);
  return im;
}

// Leaves nothing shown and nothing to present, at unit 1 and full volume.
void settle() {
  host_osd_set_status(nullptr);
  g_ticks += 100000;
  host_osd_needs_present();
  host_osd_present_done();
  host_osd_set_layout(640, 480);
  host_volume_set(100);
}

class Osd : public ::testing::Test {
 protected:
  void SetUp() override { settle(); }
  void TearDown() override { settle(); }
};

TEST_F(Osd, EmptyPushChangesNothing) {
  host_osd_push("", 1000);
  host_osd_push(nullptr, 1000);
  EXPECT_EQ(host_osd_needs_present(), 0);
  const uint32_t* px = reinterpret_cast<const uint32_t*>(1);
  int w = 5, h = 5;
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 0);
}

// Texts are cut to 63 bytes; a character the cut would split goes whole.
TEST_F(Osd, LongTextsAreCutAtSixtyThreeBytes) {
  auto image_of = [](const std::string& text) {
    host_osd_push(text.c_str(), 1000);
    return toast_image();
  };
  const Image cut63 = image_of(std::string(63, 'x'));
  EXPECT_EQ(image_of(std::string(100, 'x')), cut63);
  EXPECT_FALSE(image_of(std::string(62, 'x')) == cut63);
  // 62 letters and a two-byte character: bytes 63 and 64 form it.
  const Image cut62 = image_of(std::string(62, 'a'));
  EXPECT_EQ(image_of(std::string(62, 'a') + "\xC3\x97 and more"), cut62);
  // 61 letters and a three-byte character, likewise.
  EXPECT_EQ(image_of(std::string(61, 'a') + "\xE2\x80\x94"), image_of(std::string(61, 'a')));
  // The status line follows the same rule.
  host_osd_set_status((std::string(62, 'a') + "\xC3\x97").c_str());
  g_ticks += 5000;
  EXPECT_EQ(toast_image(), cut62);
}

TEST_F(Osd, DurationAndRestart) {
  const struct {
    int duration, lasts;
  } cases[] = {{0, 2000}, {-5, 2000}, {500, 500}, {7000, 7000}};
  for (const auto& c : cases) {
    const uint32_t t0 = g_ticks;
    host_osd_push("Saved slot 3", c.duration);
    g_ticks = t0 + uint32_t(c.lasts) - 1;
    EXPECT_EQ(toast_image().w > 0, true) << c.duration;
    g_ticks = t0 + uint32_t(c.lasts);
    EXPECT_EQ(toast_image().w, 0) << c.duration;
    settle();
  }
  // A new push replaces the text and starts the time again.
  const uint32_t t0 = g_ticks;
  host_osd_push("first", 1000);
  const Image first = toast_image();
  g_ticks = t0 + 900;
  host_osd_push("second", 1000);
  g_ticks = t0 + 1500;
  const Image second = toast_image();
  EXPECT_GT(second.w, 0);
  EXPECT_FALSE(second == first);
  g_ticks = t0 + 1900;
  EXPECT_EQ(toast_image().w, 0);
}

TEST_F(Osd, ToastHidesTheStatusLineUntilItExpires) {
  host_osd_set_status("Game 60 FPS  1.00x");
  const Image status = toast_image();
  ASSERT_GT(status.w, 0);
  EXPECT_EQ(host_osd_needs_present(), 1);
  const uint32_t t0 = g_ticks;
  host_osd_push("Loaded slot 2", 1000);
  const Image toast = toast_image();
  EXPECT_FALSE(toast == status);
  g_ticks = t0 + 1000;
  EXPECT_EQ(toast_image(), status);
  // Clearing the status asks for one more present, then nothing.
  host_osd_set_status("");
  EXPECT_EQ(toast_image().w, 0);
  EXPECT_EQ(host_osd_needs_present(), 1);
  EXPECT_EQ(host_osd_present_done(), 0);
  EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(Osd, ToastImageLayout) {
  host_osd_push("Saved slot 3", 1000);
  const Image im = toast_image();
  PsxUiFontFace* f = psx_ui_font_face(0, 10);
  // 6 units of padding above and below, 11 on each side, at unit 1.
  EXPECT_EQ(im.h, psx_ui_font_ascent(f) + psx_ui_font_descent(f) + 12);
  EXPECT_EQ(im.w, psx_ui_font_text_w(f, "Saved slot 3") + 22);
  // Rounded panel: transparent corner, panel colour inside, light text in
  // the middle.
  EXPECT_EQ(im.px[0], 0u);
  EXPECT_EQ(im.px[size_t(im.h / 2) * im.w + 4], 0xE8141826u);
  int text = 0;
  for (uint32_t p : im.px) text += (p >> 16 & 0xFF) > 0x90;
  EXPECT_GT(text, 20);
  // At 1080 lines the unit is 2.25: everything grows.
  host_osd_set_layout(1920, 1080);
  const Image big = toast_image();
  PsxUiFontFace* f23 = psx_ui_font_face(0, 23);  // 10 units = 22.5 + 0.5
  EXPECT_EQ(big.h, psx_ui_font_ascent(f23) + psx_ui_font_descent(f23) + 2 * 14);
  EXPECT_EQ(big.w, psx_ui_font_text_w(f23, "Saved slot 3") + 2 * 25);
}

TEST_F(Osd, VolumeAdjustClampsAndShowsTheBar) {
  EXPECT_EQ(volume_image().w, 0);
  EXPECT_EQ(host_volume_adjust(-250), 0);
  EXPECT_EQ(host_volume_get(), 0);
  Image bar = volume_image();
  ASSERT_EQ(bar.w, 28);
  ASSERT_EQ(bar.h, 214);
  auto count = [](const Image& im, uint32_t colour) {
    int n = 0;
    for (uint32_t p : im.px) n += p == colour;
    return n;
  };
  EXPECT_EQ(count(bar, 0xFF7FA6FFu), 0);
  EXPECT_EQ(bar.px[0], 0xFF3A4352u);  // the border, 2 pixels thick
  EXPECT_EQ(bar.px[size_t(107) * 28 + 14], 0xFF141826u);
  host_volume_set(98);
  EXPECT_EQ(host_volume_adjust(5), 100);
  bar = volume_image();
  EXPECT_EQ(count(bar, 0xFF7FA6FFu), (28 - 4) * (214 - 4));
  host_volume_set(50);
  EXPECT_EQ(host_volume_adjust(0), 50);
  bar = volume_image();
  EXPECT_EQ(count(bar, 0xFF7FA6FFu), (28 - 4) * 105);  // (50 * 210 + 50) / 100
  EXPECT_EQ(bar.px[size_t(2 + 104) * 28 + 14], 0xFF141826u);
  EXPECT_EQ(bar.px[size_t(2 + 105) * 28 + 14], 0xFF7FA6FFu);  // it grows from the bottom
  // Setting the volume does not show the bar.
  g_ticks += 3000;
  host_volume_set(-7);
  EXPECT_EQ(host_volume_get(), 0);
  EXPECT_EQ(volume_image().w, 0);
  host_osd_show_volume(250, 0);
  EXPECT_EQ(count(volume_image(), 0xFF7FA6FFu), (28 - 4) * (214 - 4));
}

TEST_F(Osd, UnitFollowsTheOutputHeight) {
  const struct {
    int height, bar_w, bar_h;
  } cases[] = {
      {240, 28, 214},     // unit 1 below 480 lines
      {480, 28, 214},
      {1080, 63, 482},    // unit 2.25: 28 x 2.25 = 63, 214 x 2.25 = 481.5
      {2160, 126, 963},   // unit 4.5
      {4320, 140, 1070},  // unit 5, the limit
      {9000, 140, 1070},
  };
  host_osd_show_volume(40, 60000);
  for (const auto& c : cases) {
    host_osd_set_layout(100, c.height);
    const Image bar = volume_image();
    EXPECT_EQ(bar.w, c.bar_w) << c.height;
    EXPECT_EQ(bar.h, c.bar_h) << c.height;
  }
}

TEST_F(Osd, OneClearingPresentAfterExpiry) {
  const uint32_t t0 = g_ticks;
  host_osd_push("Saved slot 3", 1000);
  EXPECT_EQ(host_osd_needs_present(), 1);
  EXPECT_EQ(host_osd_present_done(), 1);  // still active
  EXPECT_EQ(host_osd_needs_present(), 1);
  g_ticks = t0 + 1000;
  EXPECT_EQ(host_osd_needs_present(), 1);  // the frame that removes it
  EXPECT_EQ(host_osd_needs_present(), 1);
  EXPECT_EQ(host_osd_present_done(), 0);
  EXPECT_EQ(host_osd_needs_present(), 0);
  // The volume bar the same way.
  host_volume_adjust(-10);
  g_ticks += 2000;
  EXPECT_EQ(host_osd_needs_present(), 1);
  EXPECT_EQ(host_osd_present_done(), 0);
  EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(Osd, WrappedTickCounter) {
  g_ticks = 0xFFFFFF00u;
  host_osd_push("wrap", 1000);  // ends at 0x2E8 after the wrap
  g_ticks = 0xFFFFFFF0u;
  EXPECT_GT(toast_image().w, 0);
  g_ticks = 0x100;
  EXPECT_GT(toast_image().w, 0);
  EXPECT_EQ(host_osd_needs_present(), 1);
  g_ticks = 0x2E8;
  EXPECT_EQ(toast_image().w, 0);
  g_ticks = 1000;
}

// The compositor on SDL's software renderer over a surface: where the toast
// and the bar land at a few output sizes, and that the renderer's state
// comes back as it was.
struct Target {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* r = nullptr;
  Target(int w, int h) {
    surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface) r = SDL_CreateSoftwareRenderer(surface);
  }
  ~Target() {
    host_osd_sdl_forget();
    if (r) SDL_DestroyRenderer(r);
    if (surface) SDL_FreeSurface(surface);
  }
  uint32_t at(int x, int y) const {
    return static_cast<const uint32_t*>(surface->pixels)[size_t(y) * surface->pitch / 4 + x];
  }
  // The bounding box of pixels that are not black within columns x0..x1.
  SDL_Rect ink(int x0, int x1) const {
    int l = x1, t = surface->h, rr = -1, b = -1;
    for (int y = 0; y < surface->h; ++y) {
      for (int x = x0; x < x1; ++x) {
        if ((at(x, y) & 0xFFFFFF) == 0) continue;
        l = std::min(l, x), t = std::min(t, y), rr = std::max(rr, x), b = std::max(b, y);
      }
    }
    return {l, t, rr - l + 1, b - t + 1};
  }
};

TEST_F(Osd, CompositorPlacesToastAndBarInOutputPixels) {
  const struct {
    int w, h, margin;
  } cases[] = {{640, 360, 8}, {640, 480, 8}, {1920, 1080, 16}, {1200, 4320, 64}};
  for (const auto& c : cases) {
    Target t(c.w, c.h);
    ASSERT_NE(t.r, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(t.r, 0, 0, 0, 255);
    SDL_RenderClear(t.r);
    host_osd_push("Saved slot 3", 60000);
    host_volume_adjust(-50);
    host_osd_draw_sdl(t.r);
    SDL_RenderFlush(t.r);
    const Image toast = toast_image();
    const Image bar = volume_image();
    const SDL_Rect left = t.ink(0, c.w / 2);
    EXPECT_EQ(left.x, c.margin) << c.h;
    EXPECT_EQ(left.y, c.margin) << c.h;  // no menu bar above it
    EXPECT_EQ(left.w, toast.w) << c.h;
    EXPECT_EQ(left.h, toast.h) << c.h;
    const SDL_Rect right = t.ink(c.w / 2, c.w);
    EXPECT_EQ(right.x, c.w - c.margin - bar.w) << c.h;
    EXPECT_EQ(right.w, bar.w) << c.h;
    EXPECT_EQ(right.h, bar.h) << c.h;
    EXPECT_EQ(right.y, (c.h - bar.h) / 2) << c.h;
    settle();
  }
}

TEST_F(Osd, CompositorRestoresTheRendererState) {
  Target t(800, 600);
  ASSERT_NE(t.r, nullptr);
  host_osd_push("Saved slot 3", 60000);
  const struct {
    int logical_w, logical_h;
    float sx, sy;
    SDL_Rect viewport;
    bool clip;
  } cases[] = {
      {640, 480, 0, 0, {0, 0, 0, 0}, true},
      {320, 240, 0, 0, {0, 0, 0, 0}, false},
      {0, 0, 2.0f, 1.5f, {10, 20, 300, 200}, true},
      {0, 0, 1.0f, 1.0f, {0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SDL_RenderSetLogicalSize(t.r, 0, 0);
    if (c.logical_w) {
      SDL_RenderSetLogicalSize(t.r, c.logical_w, c.logical_h);
    } else {
      SDL_RenderSetScale(t.r, c.sx, c.sy);
      if (c.viewport.w) SDL_RenderSetViewport(t.r, &c.viewport);
    }
    const SDL_Rect clip = {5, 6, 70, 80};
    SDL_RenderSetClipRect(t.r, c.clip ? &clip : nullptr);
    int lw0, lh0, lw1, lh1;
    float sx0, sy0, sx1, sy1;
    SDL_Rect vp0, vp1, cr0, cr1;
    SDL_RenderGetLogicalSize(t.r, &lw0, &lh0);
    SDL_RenderGetScale(t.r, &sx0, &sy0);
    SDL_RenderGetViewport(t.r, &vp0);
    SDL_RenderGetClipRect(t.r, &cr0);
    const bool on0 = SDL_RenderIsClipEnabled(t.r);
    host_osd_draw_sdl(t.r);
    SDL_RenderGetLogicalSize(t.r, &lw1, &lh1);
    SDL_RenderGetScale(t.r, &sx1, &sy1);
    SDL_RenderGetViewport(t.r, &vp1);
    SDL_RenderGetClipRect(t.r, &cr1);
    EXPECT_EQ(lw1, lw0);
    EXPECT_EQ(lh1, lh0);
    EXPECT_EQ(sx1, sx0);
    EXPECT_EQ(sy1, sy0);
    EXPECT_TRUE(SDL_RectEquals(&vp1, &vp0)) << vp1.x << "," << vp1.y << " " << vp1.w << "x" << vp1.h;
    EXPECT_EQ(bool(SDL_RenderIsClipEnabled(t.r)), on0);
    EXPECT_TRUE(SDL_RectEquals(&cr1, &cr0));
  }
  host_osd_draw_sdl(nullptr);
}

// A renderer that goes away after host_osd_sdl_forget leaves nothing
// behind: the next renderer, wherever it lands, gets fresh textures.
TEST_F(Osd, CompositorSurvivesANewRenderer) {
  host_osd_push("Saved slot 3", 60000);
  for (int i = 0; i < 3; ++i) {
    Target t(320, 240);
    ASSERT_NE(t.r, nullptr);
    host_osd_draw_sdl(t.r);
    SDL_RenderFlush(t.r);
    EXPECT_NE(t.at(8 + 10, 8 + 5) & 0xFFFFFF, 0u);
  }
}

}  // namespace
