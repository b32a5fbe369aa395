// The software presentation path end to end: pictures drawn by the GPU
// through its ports, shown by the presentation step and the SDL presenter on
// SDL's dummy driver, and read back as the window shows them.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/render_backend.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/present_ring.h"
#include "host/frame/present_hooks.h"
#include "host/frame/presentation_step.h"
#include "host/frame/sdl_presenter.h"
#include "tests/host/window/window_fixture.h"
#include "ui/host_osd.h"

namespace {

using namespace window_test;

constexpr uint32_t kRed = 0x0000FF, kBlue = 0xFF0000, kGreen = 0x00FF00;

PresentRingEntry last_entry() {
  PresentRingEntry e{};
  EXPECT_EQ(present_ring_get(present_ring_total() - 1, &e), 1);
  return e;
}

class Presenter : public WindowTest {};

TEST_F(Presenter, Pictures320And640FillThe43Window) {
  ASSERT_TRUE(open(640));
  struct Case {
    int hres, interlace, w, h;
  } cases[] = {{1, 0, 320, 240}, {3, 1, 640, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    display(c.hres, c.interlace, 0, 0, 0, 16, 256);
    fill(0, 0, 1008, 511, kBlue);
    fill(0, 0, c.w / 2, c.h / 2, kRed);  // top-left quarter
    g_shots.clear();
    presentation_step();
    ASSERT_EQ(g_shots.size(), 1u);
    const Shot& s = g_shots[0];
    ASSERT_EQ(s.w, 640);
    ASSERT_EQ(s.h, 480);
    EXPECT_TRUE(is_red(s.at(0, 0)));
    EXPECT_TRUE(is_red(s.at(318, 238)));
    EXPECT_TRUE(is_blue(s.at(321, 0)));
    EXPECT_TRUE(is_blue(s.at(0, 241)));
    EXPECT_TRUE(is_blue(s.at(639, 479)));
    PresentRingEntry e = last_entry();
    EXPECT_EQ(e.path, 1);  // native43 before the game has started
    EXPECT_EQ(e.width, c.w);
    EXPECT_EQ(e.height, c.h);
  }
}

TEST_F(Presenter, Picture224LinesIs448HighAndCentred) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 24, 248);
  fill(0, 0, 1008, 511, kRed);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  const Shot& s = g_shots[0];
  EXPECT_TRUE(is_black(s.at(320, 15)));
  EXPECT_TRUE(is_red(s.at(320, 16)));
  EXPECT_TRUE(is_red(s.at(320, 463)));
  EXPECT_TRUE(is_black(s.at(320, 464)));
}

TEST_F(Presenter, WideAspectPillarboxesThe43Picture) {
  // 16:9 logical width 853; the window is 1024 x 576 on the dummy display.
  ASSERT_TRUE(open(1024, 16, 9));
  EXPECT_EQ(g_logical_w, 853);
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kRed);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  const Shot& s = g_shots[0];
  ASSERT_EQ(s.w, 1024);
  ASSERT_EQ(s.h, 576);
  // 640 logical columns from x 106: 127..895 in window pixels.
  EXPECT_TRUE(is_black(s.at(120, 288)));
  EXPECT_TRUE(is_red(s.at(134, 288)));
  EXPECT_TRUE(is_red(s.at(888, 288)));
  EXPECT_TRUE(is_black(s.at(903, 288)));
}

TEST_F(Presenter, StagingScaleTwoShowsTheSamePicture) {
  ASSERT_TRUE(open(640, 4, 3, 2));
  gr_set_scale(2);  // as the device set-up selects the supersampling factor
  EXPECT_EQ(g_logical_w, 1280);
  EXPECT_EQ(sdl_pixel_w, 1280);
  EXPECT_EQ(sdl_pixel_h, 1152);
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kBlue);
  fill(0, 0, 160, 120, kRed);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  const Shot& s = g_shots[0];
  EXPECT_TRUE(is_red(s.at(2, 2)));
  EXPECT_TRUE(is_red(s.at(316, 236)));
  EXPECT_TRUE(is_blue(s.at(324, 244)));
}

// 24-bit pixels written straight into VRAM: bytes R, G, B per pixel.
void put_rgb24(int vx, int vy, int px, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* row = reinterpret_cast<uint8_t*>(gpu_get_vram() + vy * 1024 + vx);
  row[px * 3] = r;
  row[px * 3 + 1] = g;
  row[px * 3 + 2] = b;
}

TEST_F(Presenter, MovieCutOverShowsTwoBlackFramesThenThePicture) {
  ASSERT_TRUE(open(640));
  display(1, 0, 1, 0, 0, 16, 256);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) put_rgb24(0, y, x, 0, 0, 255);
  // MDEC idle for a while, then a movie starts.
  g_mdec_active = 0;
  presentation_step();
  g_mdec_active = 1;
  presentation_step();
  presentation_step();
  presentation_step();
  ASSERT_EQ(g_shots.size(), 4u);
  EXPECT_TRUE(is_blue(g_shots[0].at(320, 240)));
  EXPECT_TRUE(is_black(g_shots[1].at(320, 240)));
  EXPECT_TRUE(is_black(g_shots[2].at(320, 240)));
  EXPECT_TRUE(is_blue(g_shots[3].at(320, 240)));
  // The last 8 columns of a 24-bit picture are blackened.
  EXPECT_TRUE(is_blue(g_shots[3].at(600, 240)));
  EXPECT_TRUE(is_black(g_shots[3].at(637, 240)));
  EXPECT_EQ(last_entry().path, 1);
}

TEST_F(Presenter, DisabledDisplayIsShownBlackOnce) {
  ASSERT_TRUE(open(640));
  gp1(0x03000001);
  uint64_t before = present_ring_total();
  presentation_step();
  presentation_step();
  presentation_step();
  EXPECT_EQ(present_ring_total(), before + 3);
  EXPECT_EQ(last_entry().path, 0);
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_TRUE(is_black(g_shots[0].at(320, 240)));
  // A state load shows it again.
  s_force_present_after_load = 1;
  presentation_step();
  EXPECT_EQ(g_shots.size(), 2u);
}

struct Placement {
  int32_t v[10];
  int calls = 0;
} g_place;

int overlay_pixels(const uint32_t** px, int* w, int* h) {
  static uint32_t green[16 * 8];
  for (uint32_t& p : green) p = 0xFF00FF00;
  *px = green;
  *w = 16;
  *h = 8;
  return 1;
}
void overlay_position(int* x, int* y) {
  *x = 10;
  *y = 20;
}
void overlay_after(const int32_t p[10]) {
  for (int i = 0; i < 10; ++i) g_place.v[i] = p[i];
  ++g_place.calls;
}

TEST_F(Presenter, GuestOverlayPlacedFromGuestPixels) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kBlue);
  static const PsxGuestOverlay overlays[2] = {
      {overlay_pixels, overlay_position, nullptr, nullptr, -1, overlay_after},
      {nullptr, overlay_position, nullptr, nullptr, -1, overlay_after},  // no image: skipped
  };
  g_overlays = overlays;
  g_overlay_count = 2;
  g_place = {};
  presentation_step();
  ASSERT_EQ(g_place.calls, 1);
  const int32_t want[10] = {0, 0, 640, 480, 320, 240, 20, 40, 32, 16};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g_place.v[i], want[i]) << i;
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_EQ(g_shots[0].at(20, 40), 0x00FF00u);
  EXPECT_EQ(g_shots[0].at(51, 55), 0x00FF00u);
  EXPECT_TRUE(is_blue(g_shots[0].at(52, 56)));
  (void)kGreen;
}

TEST_F(Presenter, ThreeSlowPresentsSwitchVsyncOffOnce) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  const uint64_t f = SDL_GetPerformanceFrequency();
  const uint64_t slow = f / 2, quick = f / 100;
  g_vsync_calls = 0;
  const uint32_t slow_before = g_present_slow_count;
  for (uint64_t d : {slow, quick, slow, slow, slow, slow}) {
    g_counter_script = {1000, 1000 + d};
    presentation_step();
  }
  EXPECT_EQ(g_present_slow_count - slow_before, 3u);
  EXPECT_EQ(g_vsync_calls, 1);
  EXPECT_EQ(g_present_vsync_disabled, 1);
}

TEST_F(Presenter, NativeWideFillsTheWideWindowOrFallsBackWhenItDoesNotFit) {
  ASSERT_TRUE(open(1024, 16, 9));  // logical 853 x 480
  g_ws_engaged = 1;
  g_wide_colour = 0xFF00FF00;
  g_wide_result = 1;
  g_wide_extra = 106;  // 320 + 106 = 426 columns: fits
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kRed);
  presentation_step();
  EXPECT_EQ(g_wide_calls, 1);
  PresentRingEntry e = last_entry();
  EXPECT_EQ(e.path, 2);
  EXPECT_EQ(e.fallback, 0);
  EXPECT_EQ(e.present_width, 426);
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_EQ(g_shots[0].at(4, 288), 0x00FF00u);  // edge to edge, not pillarboxed
  EXPECT_EQ(g_shots[0].at(1019, 288), 0x00FF00u);

  // 640 interlaced at 16:9 needs 854 x 480, more than the 640 x 576 staging
  // image: the canonical picture instead, recorded as a fallback.
  g_wide_extra = 214;
  display(3, 1, 0, 0, 0, 16, 256);
  presentation_step();
  EXPECT_EQ(g_wide_calls, 1);  // never asked to render into too small an image
  e = last_entry();
  EXPECT_EQ(e.path, 3);
  EXPECT_EQ(e.fallback, 1);
  EXPECT_EQ(e.present_width, 640);
  ASSERT_EQ(g_shots.size(), 2u);
  EXPECT_TRUE(is_red(g_shots[1].at(512, 288)));

  // A wide render that fails falls back the same way.
  g_wide_extra = 106;
  g_wide_result = 0;
  display(1, 0, 0, 0, 0, 16, 256);
  presentation_step();
  EXPECT_EQ(g_wide_calls, 2);
  EXPECT_EQ(last_entry().fallback, 1);
  ASSERT_EQ(g_shots.size(), 3u);
  EXPECT_TRUE(is_red(g_shots[2].at(512, 288)));
}

TEST_F(Presenter, NetplayForcesSoftwarePresentationAtScaleOne) {
  ASSERT_TRUE(open(640, 4, 3, 2));
  testing::internal::CaptureStderr();
  psx_frontend_netplay_force_sw_gpu();
  psx_frontend_netplay_force_sw_gpu();  // a later session re-asserts quietly
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tarnwheel: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
  EXPECT_EQ(s_netplay_sw_gpu_locked, 1);
  EXPECT_EQ(s_netplay_sim_native_scale, 1);
  EXPECT_EQ(g_latency_backend, "software");
  EXPECT_EQ(sw_staging_scale(), 1);
  EXPECT_EQ(gr_scale(), 1);
}

TEST_F(Presenter, NetplayWithoutAWindowSaysThePresentPathFailed) {
  testing::internal::CaptureStderr();
  psx_frontend_netplay_force_sw_gpu();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: netplay SW GPU forced but present path failed (expect black/empty window "
            "\xE2\x80\x94 will retry)\n");
  EXPECT_EQ(s_netplay_sw_gpu_locked, 0);
}

TEST_F(Presenter, HeldPictureIsShownAgainWhileTheGameIsHeld) {
  ASSERT_TRUE(open(640));
  netplay_hold_last_present_tick();  // nothing presented yet: nothing to hold
  EXPECT_TRUE(g_shots.empty());
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kBlue);
  fill(0, 0, 160, 120, kRed);
  presentation_step();
  fill(0, 0, 1008, 511, kRed);  // the guest draws on; the hold shows the old picture
  rewind_pause_present();
  g_ticks = 100000;
  netplay_hold_last_present_tick();
  g_ticks = 100016;  // within the 17 ms of a 59.94 Hz frame: skipped
  netplay_hold_last_present_tick();
  ASSERT_EQ(g_shots.size(), 3u);
  EXPECT_EQ(g_shots[1].rgb, g_shots[0].rgb);
  EXPECT_EQ(g_shots[2].rgb, g_shots[0].rgb);
  g_ticks = 100017;
  netplay_hold_last_present_tick();
  EXPECT_EQ(g_shots.size(), 4u);
}

TEST_F(Presenter, NoWindowMeansNoPresenter) {
  EXPECT_EQ(ensure_sw_sdl_present(), -1);
  display(1, 0, 0, 0, 0, 16, 256);
  presentation_step();  // nothing to show on, nothing breaks
  EXPECT_TRUE(g_shots.empty());
}

uint32_t half_mix(uint32_t a, uint32_t b) { return ((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F); }

TEST_F(Presenter, SmoothingShowsAnInBetweenFrameAfterEachRepeat) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  g_ws_engaged = 1;  // the game has started: pictures are no longer pinned
  g_smooth_60fps = 1;
  const uint32_t a = 0x404040, b = 0x606060, c = 0x808080, cut = 0x0000FF;
  for (uint32_t colour : {a, a, b, b, c, c, cut}) {
    fill(0, 0, 1008, 511, colour);
    presentation_step();
  }
  g_smooth_60fps = 0;
  g_ws_engaged = 0;
  ASSERT_EQ(g_shots.size(), 7u);
  auto px = [](int i) { return g_shots[size_t(i)].at(320, 240); };
  EXPECT_EQ(px(0), px(1));
  EXPECT_EQ(px(2), half_mix(px(1), px(3)));  // (A+B)/2
  EXPECT_NE(px(2), px(3));
  EXPECT_EQ(px(4), half_mix(px(3), px(5)));  // (B+C)/2
  EXPECT_TRUE(is_red(px(6)));                // a scene cut after C C is not blended
  EXPECT_EQ(last_entry().path, 3);
}

}  // namespace

namespace {

// The on-screen display rides on every software present: a toast in the
// top-left corner m pixels in, the volume bar m pixels from the right edge,
// centred, both over the game's picture.
TEST_F(Presenter, ToastAndVolumeBarAreCompositedOverThePicture) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kBlue);
  // Short enough that the next test in this process starts without them.
  host_osd_push("Saved slot 3", 300);
  host_volume_set(100);
  host_osd_show_volume(70, 300);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  const Shot& s = g_shots[0];
  const uint32_t* px;
  int tw = 0, th = 0, bw = 0, bh = 0;
  ASSERT_EQ(host_osd_image(&px, &tw, &th), 1);
  ASSERT_EQ(host_osd_volume_image(&px, &bw, &bh), 1);
  const int m = 8, mid = m + th / 2;
  EXPECT_TRUE(is_blue(s.at(m - 1, mid)));
  EXPECT_FALSE(is_blue(s.at(m + 2, mid)));  // the toast's dark panel
  EXPECT_FALSE(is_blue(s.at(m + tw - 3, mid)));
  EXPECT_TRUE(is_blue(s.at(m + tw + 1, mid)));
  const int bx = 640 - m - bw, by = (480 - bh) / 2;
  EXPECT_TRUE(is_blue(s.at(bx - 1, 240)));
  EXPECT_EQ(s.at(bx, by), 0x3A4352u);                  // border
  EXPECT_EQ(s.at(bx + bw / 2, by + bh - 10), 0x7FA6FFu);  // the level, filled from below
  EXPECT_EQ(s.at(bx + bw / 2, by + 10), 0x141826u);       // above 70 %
  EXPECT_TRUE(is_blue(s.at(bx + bw, 240)));
  SDL_Delay(320);
  host_osd_needs_present();
  host_osd_present_done();
  EXPECT_EQ(host_osd_needs_present(), 0);
}

}  // namespace
