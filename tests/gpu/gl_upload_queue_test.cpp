// The OpenGL back end's parts that need no context: the upload queue's
// coalescing and wrap rules, the upload conversion, and the diagnostics
// rings with the present-dirty tile marking.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/opengl/gpu_gl_internal.h"

namespace {

using glr::Rect;
using glr::UpQueue;

::testing::AssertionResult same_rect(const Rect& r, int x0, int y0, int x1, int y1) {
  // Bounds are inclusive on both ends, so a single pixel has x0 equal to x1. The valid flag must
  // be exactly 1, not merely nonzero.
  if (r.x0 == x0 && r.y0 == y0 && r.x1 == x1 && r.y1 == y1 && r.valid == 1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << r.x0 << "," << r.y0 << ")-(" << r.x1 << ","
                                       << r.y1 << ") valid " << r.valid;
}

TEST(GlUploadQueue, CoalescesWritesAndReportsOverflow) {
  UpQueue q{};
  for (int x = 100; x < 116; ++x) EXPECT_EQ(glr::up_queue_add(&q, x, 7, x, 7), 0);
  ASSERT_EQ(q.n, 1);
  EXPECT_TRUE(same_rect(q.r[0], 100, 7, 115, 7));
  // Covered: nothing changes. Next line of equal width: grows vertically.
  EXPECT_EQ(glr::up_queue_add(&q, 104, 7, 104, 7), 0);
  EXPECT_EQ(glr::up_queue_add(&q, 100, 8, 115, 8), 0);
  ASSERT_EQ(q.n, 1);
  EXPECT_TRUE(same_rect(q.r[0], 100, 7, 115, 8));
  // A containing rectangle replaces the entry.
  EXPECT_EQ(glr::up_queue_add(&q, 90, 0, 120, 20), 0);
  ASSERT_EQ(q.n, 1);
  EXPECT_TRUE(same_rect(q.r[0], 90, 0, 120, 20));
  // Fifteen more disjoint rectangles fill the queue; the seventeenth asks
  // the caller to flush or collapse and leaves the queue as it was.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(glr::up_queue_add(&q, i * 40, 100, i * 40 + 2, 102), 0);
  EXPECT_EQ(q.n, 16);
  // A return of 1 means the rectangle was not stored, so the caller still owns it and must pass it
  // on, as the collapse below does. Dropping it would lose that upload.
  EXPECT_EQ(glr::up_queue_add(&q, 0, 300, 3, 300), 1);
  EXPECT_EQ(q.n, 16);
  glr::up_queue_collapse(&q, Rect{0, 300, 3, 300, 1});
  ASSERT_EQ(q.n, 1);
  EXPECT_TRUE(same_rect(q.r[0], 0, 0, 602, 300));
}

TEST(GlUploadQueue, ClampsWildRectangles) {
  UpQueue q{};
  EXPECT_EQ(glr::up_queue_add(&q, -50, -9, 5000, 100000), 0);
  ASSERT_EQ(q.n, 1);
  EXPECT_TRUE(same_rect(q.r[0], 0, 0, 1023, 511));
  UpQueue e{};
  // Zero only says that the queue did not overflow. A rectangle that is empty after clamping also
  // returns 0 and takes no slot, which is why the count is checked separately.
  EXPECT_EQ(glr::up_queue_add(&e, 2000, 0, 3000, 5), 0);  // entirely right of VRAM
  EXPECT_EQ(glr::up_queue_add(&e, 10, 10, 5, 20), 0);     // inverted
  EXPECT_EQ(e.n, 0);
}

TEST(GlUploadQueue, TransfersWrapIntoUpToFourParts) {
  struct Case {
    int x, y, w, h, n;
    Rect want[4];
  };
  // Origins are taken modulo 1024 x 512, then the part past an edge continues at 0. For x 1020 and
  // width 16, four columns fit (1020 to 1023) and twelve wrap (0 to 11); for y 510 and height 16,
  // two lines fit and fourteen wrap. The order is fixed: the unwrapped part, the x wrap, the y
  // wrap, then both. Oversized transfers become the whole VRAM once, and an empty or negative size
  // gives no part.
  const Case cases[] = {
      {1020, 510, 16, 16, 4,
       {{1020, 510, 1023, 511, 1}, {0, 510, 11, 511, 1}, {1020, 0, 1023, 13, 1}, {0, 0, 11, 13, 1}}},
      {10, 20, 30, 40, 1, {{10, 20, 39, 59, 1}}},
      {1000, 0, 100, 2, 2, {{1000, 0, 1023, 1, 1}, {0, 0, 75, 1, 1}}},
      {2048 + 5, 512 + 500, 4, 20, 2, {{5, 500, 8, 511, 1}, {5, 0, 8, 7, 1}}},
      {0, 0, 99999, 99999, 1, {{0, 0, 1023, 511, 1}}},
      {0, 0, 0, 5, 0, {}},
      {0, 0, 5, -1, 0, {}},
  };
  for (const Case& c : cases) {
    Rect out[4];
    ASSERT_EQ(glr::up_transfer_rects(c.x, c.y, c.w, c.h, out), c.n) << c.x << "," << c.y;
    for (int i = 0; i < c.n; ++i)
      EXPECT_TRUE(same_rect(out[i], c.want[i].x0, c.want[i].y0, c.want[i].x1, c.want[i].y1))
          << c.x << "," << c.y << " part " << i;
  }
}

TEST(GlUploadConversion, MatchesTheChannelRuleForEveryWord) {
  std::vector<uint16_t> src(65536 + 5);
  // The multiplier is odd, so 65536 consecutive indices produce each 16-bit value exactly once.
  // The five extra words make the length odd, so a conversion working in blocks also has a
  // remainder to handle.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i * 40503u + 7);
  std::vector<uint32_t> dst(src.size());
  glr::convert_rgba(src.data(), dst.data(), static_cast<int>(src.size()));
  for (size_t i = 0; i < src.size(); ++i) {
    const uint16_t p = src[i];
    // Five-bit channels are shifted, not stretched, so 31 becomes 248 rather than 255. Bit 15
    // alone decides alpha: 0x801F gives the bytes 248, 0, 0, 255.
    const uint8_t want[4] = {uint8_t((p & 31) << 3), uint8_t(((p >> 5) & 31) << 3),
                             uint8_t(((p >> 10) & 31) << 3), uint8_t(p & 0x8000 ? 255 : 0)};
    uint8_t got[4];
    std::memcpy(got, &dst[i], 4);
    ASSERT_EQ(std::memcmp(got, want, 4), 0) << std::hex << p;
  }
}

TEST(GlDiagnostics, RingsRefuseOverwrittenAndUnwrittenIndices) {
  // The ring is shared by the whole process and may already hold records, so the indices below are
  // relative to the total found here.
  const uint64_t base = gl_renderer_pres_total();
  // Each record stores its own index as the source x, which lets the read below prove that it got
  // the right slot and not merely some slot.
  for (int i = 0; i < 5000; ++i) glr::pres_record(0, static_cast<int>(base) + i, 0, 0, 0, 0, 0, 0, 0);
  const uint64_t total = gl_renderer_pres_total();
  ASSERT_EQ(total, base + 5000);
  GlPresentRecord r{};
  // The ring keeps the latest 4096 records. Index total - 4097 has been overwritten, total - 4096
  // is the oldest still readable, and total itself is not written yet.
  EXPECT_EQ(gl_renderer_pres_get(total - 4097, &r), 0);
  ASSERT_EQ(gl_renderer_pres_get(total - 4096, &r), 1);
  EXPECT_EQ(r.src_x, static_cast<uint16_t>(total - 4096));
  // Probing is off: nothing was read from OpenGL.
  EXPECT_EQ(r.gl_error, 0);
  EXPECT_EQ(r.src_probed, 0);
  EXPECT_EQ(r.dest_rgb[0] | r.dest_rgb[1] | r.dest_rgb[2], 0);
  EXPECT_EQ(gl_renderer_pres_get(total, &r), 0);
  if (base == 0) {  // the issue's own figures on a fresh ring
    EXPECT_EQ(gl_renderer_pres_get(903, &r), 0);
    EXPECT_EQ(gl_renderer_pres_get(904, &r), 1);
  }
  GlCoherenceRecord c{};
  EXPECT_EQ(gl_renderer_coh_get(gl_renderer_coh_total(), &c), 0);
}

TEST(GlDiagnostics, CoherenceRecordsMarkPresentTilesOfDrawingKindsOnly) {
  std::memset(glr::g_r.present_dirty, 0, sizeof glr::g_r.present_dirty);
  gl_renderer_present_probe_reset();
  glr::coh_record(5, -20, 500, 2000, 600);
  GlCoherenceRecord c{};
  ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &c), 1);
  EXPECT_EQ(c.kind, 5);
  EXPECT_EQ(c.x0, 0xFFEC);
  EXPECT_EQ(c.x1, 2000);
  for (int r = 0; r < 32; ++r) EXPECT_EQ(glr::g_r.present_dirty[r], r == 31 ? ~0ull : 0ull) << r;
  glr::coh_record(3, 0, 0, 100, 100);   // copy source: no marking
  glr::coh_record(2, 10, 10, 5, 20);    // empty after clamping
  EXPECT_EQ(glr::g_r.present_dirty[0], 0ull);
  glr::coh_record(1, 16, 16, 47, 16);   // columns 1..2 of band 1
  EXPECT_EQ(glr::g_r.present_dirty[1], 0x6ull);
  uint64_t skips = 9, swaps = 9, marks = 0;
  uint32_t forced = 9;
  gl_renderer_present_probe_take(&skips, &swaps, &marks, &forced);
  // Marks count the calls that marked something, not the tiles: the kind 5 and kind 1 records, but
  // neither the copy source nor the empty one. Taking the counters also resets them, as the second
  // take shows.
  EXPECT_EQ(marks, 2u);
  gl_renderer_present_probe_take(nullptr, nullptr, &marks, nullptr);
  EXPECT_EQ(marks, 0u);
}

TEST(GlDiagnostics, ReadersAnswerNothingWithoutAContext) {
  uint16_t out[30];
  EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1, 1, out), 0);
  uint32_t count = 7;
  EXPECT_EQ(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 16, 16), 0);
  GlPerfAggregate a{};
  // A stale value is planted so that the check below proves the output is zeroed even when the
  // call returns 0.
  a.frames = 5;
  EXPECT_EQ(gl_renderer_perf_aggregate(-1, &a), 0);
  EXPECT_EQ(a.frames, 0u);
  double split = 3;
  gl_renderer_perf_prim_split(&split);
  EXPECT_EQ(split, 0.0);
}

}  // namespace
