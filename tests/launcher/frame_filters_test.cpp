// The two CPU-frame filters hosts may run on every presented frame: the
// frame blend (averaging with the previous frame) and the flash guard
// (softening large jumps of the mean colour). Frames sit inside guard words
// so that a write outside the frame shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "launcher/runtime/vantle_flash_guard.h"
#include "launcher/runtime/vantle_frame_blend.h"

namespace {

constexpr uint32_t kGuard = 0xDEADBEEFu;

// A frame of w x h pixels with rows `stride` pixels apart, every pixel `fill`,
// the row gaps and a margin around the buffer in guard words.
struct Frame {
  int w, h, stride;
  std::vector<uint32_t> buf;
  Frame(int w_, int h_, uint32_t fill, int stride_ = 0) : w(w_), h(h_), stride(stride_ ? stride_ : w_) {
    buf.assign(static_cast<size_t>(stride) * h + 32, kGuard);
    set(fill);
  }
  uint32_t* px() { return buf.data() + 16; }
  int pitch() const { return stride * 4; }
  uint32_t& at(int x, int y) { return px()[static_cast<size_t>(y) * stride + x]; }
  void set(uint32_t v) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = v;
  }
  bool all(uint32_t v) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (at(x, y) != v) return false;
    return true;
  }
  bool guards_intact() {
    for (size_t i = 0; i < buf.size(); ++i) {
      const size_t j = i - 16;
      const bool inside = i >= 16 && j < static_cast<size_t>(stride) * h && static_cast<int>(j % stride) < w;
      if (!inside && buf[i] != kGuard) return false;
    }
    return true;
  }
};

int blend(VantleFrameBlend* fb, Frame& f) { return vantle_frame_blend_apply(fb, f.px(), f.w, f.h, f.pitch()); }
int hold(VantleFrameBlend* fb, Frame& f) { return vantle_frame_blend_apply_holding(fb, f.px(), f.w, f.h, f.pitch()); }
int guard(VantleFlashGuard* g, Frame& f) { return vantle_flash_guard_apply(g, f.px(), f.w, f.h, f.pitch()); }

constexpr uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

}  // namespace

TEST(FrameBlend, FirstFrameIsStoredThenAveraged) {
  VantleFrameBlend* fb = vantle_frame_blend_create();
  ASSERT_NE(fb, nullptr);
  Frame a(4, 3, 0xFF000000u), b(4, 3, 0x00FFFFFFu);
  EXPECT_EQ(blend(fb, a), 0);
  EXPECT_TRUE(a.all(0xFF000000u));
  EXPECT_EQ(blend(fb, b), 1);
  EXPECT_TRUE(b.all(0x7F7F7F7Fu));
  // The history holds the input, not the average.
  Frame c(4, 3, 0x00FFFFFFu);
  EXPECT_EQ(blend(fb, c), 1);
  EXPECT_TRUE(c.all(0x00FFFFFFu));

  // Holding: same output twice, history untouched.
  Frame h1(4, 3, 0x01010101u), h2(4, 3, 0x01010101u);
  EXPECT_EQ(hold(fb, h1), 1);
  EXPECT_EQ(hold(fb, h2), 1);
  EXPECT_EQ(h1.buf, h2.buf);
  EXPECT_TRUE(h1.all(0x00808080u));

  // After a reset: holding leaves the frame, apply stores without blending.
  vantle_frame_blend_reset(fb);
  Frame r(4, 3, 0x11223344u);
  EXPECT_EQ(hold(fb, r), 0);
  EXPECT_TRUE(r.all(0x11223344u));
  EXPECT_EQ(blend(fb, r), 0);
  EXPECT_EQ(blend(fb, r), 1);

  // Shrinking keeps the buffer and stores the next frame.
  const uint32_t* before = fb->history;
  const size_t cap = fb->capacity;
  Frame small(2, 2, 0xFF00FF00u);
  EXPECT_EQ(blend(fb, small), 0);
  EXPECT_TRUE(small.all(0xFF00FF00u));
  EXPECT_EQ(fb->history, before);
  EXPECT_EQ(fb->capacity, cap);
  // A size change seen first by the holding call stores nothing.
  Frame other(3, 3, 0x10101010u);
  EXPECT_EQ(hold(fb, other), 0);
  EXPECT_EQ(hold(fb, other), 0);
  EXPECT_EQ(blend(fb, other), 0);
  vantle_frame_blend_destroy(fb);
}

TEST(FrameBlend, PitchGapsAreLeftAloneAndHistoryStaysPacked) {
  VantleFrameBlend* fb = vantle_frame_blend_create();
  Frame a(3, 4, 0x00000000u, 5), b(3, 4, 0x02020202u, 5);
  a.at(2, 3) = 0x20202020u;
  EXPECT_EQ(blend(fb, a), 0);
  EXPECT_EQ(fb->history[3 * 3 + 2], 0x20202020u);  // packed: row 3 at 9
  EXPECT_EQ(blend(fb, b), 1);
  EXPECT_EQ(b.at(0, 0), 0x01010101u);
  EXPECT_EQ(b.at(2, 3), 0x11111111u);
  EXPECT_TRUE(a.guards_intact());
  EXPECT_TRUE(b.guards_intact());
  vantle_frame_blend_destroy(fb);
}

TEST(FrameBlend, RefusedArguments) {
  VantleFrameBlend* fb = vantle_frame_blend_create();
  Frame f(4, 2, 0x12345678u);
  struct Case {
    VantleFrameBlend* fb;
    uint32_t* px;
    int w, h, pitch;
  } cases[] = {{nullptr, f.px(), 4, 2, 16}, {fb, nullptr, 4, 2, 16}, {fb, f.px(), 0, 2, 16},
               {fb, f.px(), 4, -1, 16},     {fb, f.px(), 4, 2, 15},    {fb, f.px(), -4, 2, 16}};
  for (const Case& c : cases) {
    EXPECT_EQ(vantle_frame_blend_apply(c.fb, c.px, c.w, c.h, c.pitch), 0);
    EXPECT_EQ(vantle_frame_blend_apply_holding(c.fb, c.px, c.w, c.h, c.pitch), 0);
  }
  EXPECT_EQ(fb->history, nullptr);
  EXPECT_TRUE(f.all(0x12345678u));
  vantle_frame_blend_destroy(fb);
  vantle_frame_blend_destroy(nullptr);
  vantle_frame_blend_reset(nullptr);
}

TEST(FlashGuard, LimitClampsAndZeroSwitchesOff) {
  VantleFlashGuard* g = vantle_flash_guard_create();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(vantle_flash_guard_get_limit(g), 12);
  vantle_flash_guard_set_limit(g, 300);
  EXPECT_EQ(vantle_flash_guard_get_limit(g), 255);
  vantle_flash_guard_set_limit(g, -5);
  EXPECT_EQ(vantle_flash_guard_get_limit(g), 0);
  EXPECT_EQ(vantle_flash_guard_get_limit(nullptr), 0);
  Frame f(8, 8, kWhite);
  EXPECT_EQ(guard(g, f), 0);
  EXPECT_TRUE(f.all(kWhite));
  VantleFlashGuardStats s;
  vantle_flash_guard_get_stats(g, &s);
  EXPECT_EQ(s.frames, 0u);
  memset(&s, 0xAB, sizeof s);
  vantle_flash_guard_get_stats(nullptr, &s);
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.limited_frames, 0u);
  EXPECT_EQ(s.flash_events, 0u);
  EXPECT_EQ(s.peak_delta, 0);
  EXPECT_EQ(s.holding, 0);
  vantle_flash_guard_get_stats(g, nullptr);
  vantle_flash_guard_destroy(g);
  vantle_flash_guard_destroy(nullptr);
}

TEST(FlashGuard, CutFromBlackToWhiteSoftensTwoFramesThenPasses) {
  VantleFlashGuard* g = vantle_flash_guard_create();
  Frame f(16, 9, kBlack, 20);
  EXPECT_EQ(guard(g, f), 0);  // primes, counted
  VantleFlashGuardStats s;
  vantle_flash_guard_get_stats(g, &s);
  EXPECT_EQ(s.frames, 1u);
  f.set(kWhite);
  EXPECT_EQ(guard(g, f), 1);
  EXPECT_TRUE(f.all(0xFF0B0B0Bu));  // 255 x 12 / 256 = 11 per channel
  EXPECT_EQ(g->shown_mean[0], 11);
  f.set(kWhite);
  EXPECT_EQ(guard(g, f), 1);
  f.set(kWhite);
  EXPECT_EQ(guard(g, f), 0);
  EXPECT_TRUE(f.all(kWhite));
  EXPECT_TRUE(f.guards_intact());
  vantle_flash_guard_get_stats(g, &s);
  EXPECT_EQ(s.frames, 4u);
  EXPECT_EQ(s.limited_frames, 2u);
  EXPECT_EQ(s.flash_events, 0u);
  EXPECT_EQ(s.peak_delta, 255);
  vantle_flash_guard_destroy(g);
}

TEST(FlashGuard, FlickerCountsOneEventAndHolds) {
  VantleFlashGuard* g = vantle_flash_guard_create();
  Frame f(8, 6, kBlack);
  ASSERT_EQ(guard(g, f), 0);
  f.set(kWhite);
  ASSERT_EQ(guard(g, f), 1);
  VantleFlashGuardStats s;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    f.set(kBlack);
    EXPECT_EQ(guard(g, f), 0);  // within the limit of what was shown
    EXPECT_TRUE(f.all(kBlack));
    vantle_flash_guard_get_stats(g, &s);
    EXPECT_EQ(s.flash_events, 1u);
    EXPECT_EQ(s.holding, 1);
    f.set(kWhite);
    EXPECT_EQ(guard(g, f), 1);
    EXPECT_TRUE(f.all(0xFF0B0B0Bu));
  }
  // Steady black: the hold runs out after 44 frames.
  int held = 0;
  for (int i = 0; i < 50; ++i) {
    f.set(kBlack);
    guard(g, f);
    vantle_flash_guard_get_stats(g, &s);
    held += s.holding;
  }
  EXPECT_EQ(s.holding, 0);
  EXPECT_EQ(held, 44);  // the first black frame restarts the 44, each later one counts down
  EXPECT_EQ(g->hold_frames, 0);
  vantle_flash_guard_destroy(g);
}

TEST(FlashGuard, OpposedChannelsAreNoFlash) {
  VantleFlashGuard* g = vantle_flash_guard_create();
  const uint32_t a = 0xFF608060u, b = 0xFF888038u;  // red +40, blue -40
  Frame f(8, 8, a);
  guard(g, f);
  for (int i = 0; i < 6; ++i) {
    f.set(i % 2 ? a : b);
    guard(g, f);
  }
  VantleFlashGuardStats s;
  vantle_flash_guard_get_stats(g, &s);
  EXPECT_EQ(s.flash_events, 0u);
  EXPECT_EQ(s.peak_delta, 40);
  EXPECT_EQ(s.holding, 0);
  vantle_flash_guard_destroy(g);
}

TEST(FlashGuard, SizeChangeAndResetPrimeAgainAndFramesStayInside) {
  VantleFlashGuard* g = vantle_flash_guard_create();
  for (int w = 1; w <= 9; ++w) {
    for (int h = 1; h <= 5; ++h) {
      Frame black(w, h, kBlack, w + 3), white(w, h, kWhite, w + 3);
      EXPECT_EQ(guard(g, black), 0) << w << "x" << h;  // a new size primes
      EXPECT_EQ(guard(g, white), 1) << w << "x" << h;
      EXPECT_TRUE(black.guards_intact() && white.guards_intact()) << w << "x" << h;
    }
  }
  Frame f(4, 4, kBlack);
  guard(g, f);
  vantle_flash_guard_reset(g);
  f.set(kWhite);
  EXPECT_EQ(guard(g, f), 0);
  EXPECT_TRUE(f.all(kWhite));
  vantle_flash_guard_destroy(g);
}
