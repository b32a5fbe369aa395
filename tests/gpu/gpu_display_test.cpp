// Display geometry and the readout of the displayed picture: every display
// mode's record, 15-bit pixels through each screen colour profile, 24-bit
// rows, the 24-bit upload span and present hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/core/color_lut.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "tests/gpu/gpu_test_backend.h"

namespace {

using gpu_test::calls;

// The pixel and row readouts take their origin from the record they are given, so a test can edit
// display_x and display_y in the copy from info() instead of writing GP1(05h).
class GpuDisplay : public gpu_test::GpuTest {
 protected:
  // The environment variable and the screen kind both outlive a test. The variable goes first, so
  // that the profile resolved after the two kind changes finds no override.
  void TearDown() override {
    unsetenv("PSX_SCREEN");
    gpu_set_screen_kind(3);  // leaves the profile stale for the next test
    gpu_set_screen_kind(0);
    gpu_test::GpuTest::TearDown();
  }
  static GpuDisplayInfo info() {
    GpuDisplayInfo d;
    // Filling the record with 0x55 makes a field that gpu_get_display_info leaves unwritten stand
    // out as a wrong value.
    std::memset(&d, 0x55, sizeof d);
    gpu_get_display_info(&d);
    return d;
  }
  static uint16_t* vram() { return gpu_test::vram(); }
};

struct Rec {
  int width, height, frame_height, top_line, skipped_lines, screen_offset_y, depth24;
};

void expect_rec(const GpuDisplayInfo& d, const Rec& r, const char* what) {
  EXPECT_EQ(d.width, r.width) << what;
  EXPECT_EQ(d.height, r.height) << what;
  EXPECT_EQ(d.frame_height, r.frame_height) << what;
  EXPECT_EQ(d.top_line, r.top_line) << what;
  EXPECT_EQ(d.skipped_lines, r.skipped_lines) << what;
  EXPECT_EQ(d.screen_offset_y, r.screen_offset_y) << what;
  EXPECT_EQ(d.depth24, r.depth24) << what;
}

// x1 fills bits 0 to 11 and x2 bits 12 to 23, unmasked, so neither may exceed 0xFFF: (0x200,
// 0xC00) gives 0x06C00200.
uint32_t gp1_hrange(int x1, int x2) { return 0x06000000u | uint32_t(x1) | uint32_t(x2) << 12; }
uint32_t gp1_vrange(int y1, int y2) { return 0x07000000u | uint32_t(y1) | uint32_t(y2) << 10; }
// GP1(08h): hres1, vres, PAL, 24-bit, interlace, hres2.
uint32_t gp1_mode(int hres1, int vres, int pal, int d24, int hres2 = 0) {
  // vres goes into bit 2 and bit 5 alike, so a 480-line mode built here is interlaced too: vres 1
  // alone gives 0x08000024.
  return 0x08000000u | uint32_t(hres1) | uint32_t(vres) << 2 | uint32_t(pal) << 3 |
         uint32_t(d24) << 4 | uint32_t(vres) << 5 | uint32_t(hres2) << 6;
}

TEST_F(GpuDisplay, RecordAfterReset) {
  const GpuDisplayInfo d = info();
  expect_rec(d, {256, 240, 240, 0, 0, 0, 0}, "reset");
  EXPECT_EQ(d.display_x, 0);
  EXPECT_EQ(d.display_y, 0);
  EXPECT_EQ(d.disabled, 1);
  gp1(0x03000000);
  gp1(0x05000000u | 320u | 100u << 10);
  EXPECT_EQ(info().disabled, 0);
  EXPECT_EQ(info().display_x, 320);
  EXPECT_EQ(info().display_y, 100);
}

// The expected widths are the range divided by the mode's dot clock divider, rounded to a multiple
// of four: 0xC00 - 0x200 is 2560, which over 10 is 256, while 7 * 350 over 7 is 350 and becomes
// 352. The cases pin a floor of 4, a ceiling of 640, and the mode's nominal width for a range that
// is empty or reversed.
TEST_F(GpuDisplay, WidthFromModeAndHorizontalRange) {
  struct Case {
    uint32_t mode;
    int x1, x2, width;
  } cases[] = {
      {gp1_mode(0, 0, 0, 0), 0x200, 0xC00, 256},
      {gp1_mode(1, 0, 0, 0), 0x260, 0xC60, 320},
      {gp1_mode(1, 0, 0, 0), 0x500, 0x500, 320},       // empty range: the table
      {gp1_mode(2, 0, 0, 0), 0x600, 0x100, 512},       // reversed range: the table
      {gp1_mode(3, 0, 0, 0), 0x100, 0x100 + 2800, 640},  // 702 clamped
      {gp1_mode(3, 0, 0, 0), 0x260, 0xC60, 640},
      {gp1_mode(0, 0, 0, 0), 0x200, 0x201, 4},          // rounds to 0: 4
      {gp1_mode(0, 0, 0, 0, 1), 0x300, 0x300, 368},
      {gp1_mode(0, 0, 0, 0, 1), 0x200, 0x200 + 7 * 350, 352},
      {gp1_mode(3, 0, 0, 0, 1), 0x000, 0xFFF, 584},     // 368 mode ignores hres1
  };
  // Mode and range stay in the GPU between cases, so each case writes both before reading the
  // record.
  for (const Case& c : cases) {
    gp1(c.mode);
    gp1(gp1_hrange(c.x1, c.x2));
    EXPECT_EQ(info().width, c.width) << std::hex << c.mode << " " << c.x1 << ".." << c.x2;
  }
}

TEST_F(GpuDisplay, VerticalRecordForEveryMode) {
  struct Case {
    const char* what;
    uint32_t mode;
    int y1, y2;
    Rec want;
  } cases[] = {
      {"ntsc 240", gp1_mode(0, 0, 0, 0), 16, 256, {256, 240, 240, 0, 0, 0, 0}},
      {"ntsc 480 clamped", gp1_mode(0, 1, 0, 0), 16, 272, {256, 480, 480, 0, 0, 0, 0}},
      {"ntsc odd centre toward zero", gp1_mode(0, 0, 0, 0), 16, 255, {256, 239, 239, 0, 0, 0, 0}},
      {"ntsc raised", gp1_mode(0, 0, 0, 0), 40, 200, {256, 160, 160, 0, 0, -16, 0}},
      {"pal clamped", gp1_mode(0, 0, 1, 0), 0, 400, {256, 288, 288, 0, 0, 1, 0}},
      {"pal 480 capped at 512", gp1_mode(0, 1, 1, 0), 0, 400, {256, 512, 512, 0, 0, 2, 0}},
      {"invalid range", gp1_mode(0, 0, 1, 0), 300, 300, {256, 240, 240, 0, 0, 0, 0}},
      {"empty after clamping", gp1_mode(0, 0, 0, 0), 300, 400, {256, 0, 0, 0, 0, 0, 0}},
      {"24 pal clamped", gp1_mode(0, 0, 1, 1), 0, 400, {256, 288, 288, 0, 20, 1, 1}},
      {"24 pal 480", gp1_mode(0, 1, 1, 1), 0, 400, {256, 576, 576, 0, 40, 2, 1}},
      {"24 ntsc raised", gp1_mode(0, 0, 0, 1), 40, 200, {256, 160, 240, 24, 0, -16, 1}},
      {"24 ntsc raised 480", gp1_mode(0, 1, 0, 1), 40, 200, {256, 320, 480, 48, 0, -32, 1}},
      {"24 ntsc low picture", gp1_mode(0, 0, 0, 1), 200, 256, {256, 56, 240, 184, 0, 92, 1}},
      {"24 invalid range 480", gp1_mode(0, 1, 0, 1), 100, 50, {256, 480, 480, 0, 0, 0, 1}},
      {"24 empty", gp1_mode(0, 0, 0, 1), 0, 10, {256, 0, 240, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    gp1(c.mode);
    gp1(gp1_vrange(c.y1, c.y2));
    expect_rec(info(), c.want, c.what);
  }
}

// Column and row wrap separately: from origin (1020, 510), pixel (5, 3) is column 1025 & 1023 = 1
// and row 513 & 511 = 1. A raw channel is its five bits shifted left by three, so 31 gives 0xF8
// rather than 0xFF.
TEST_F(GpuDisplay, Pixel15RawWrapsAtVramEdges) {
  vram()[1 * 1024 + 1] = 0x7FFF;
  vram()[510 * 1024 + 1020] = 0x8001;  // mask bit ignored
  vram()[511 * 1024 + 1023] = (3 << 10) | (2 << 5) | 1;
  GpuDisplayInfo d = info();
  d.display_x = 1020;
  d.display_y = 510;
  EXPECT_EQ(gpu_display_pixel_argb(&d, 5, 3), 0xFFF8F8F8u);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF080000u);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 3, 1), 0xFF081018u);
  uint8_t r = 0, g = 0, b = 0;
  gpu_display_pixel_rgb(&d, 3, 1, &r, &g, &b);
  EXPECT_EQ(r, 8);
  EXPECT_EQ(g, 16);
  EXPECT_EQ(b, 24);
}

// Every profile gives exactly the colour table's entries.
TEST_F(GpuDisplay, Pixel15ThroughEachProfile) {
  const uint16_t probes[] = {0x0000, 0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x1234, 0x8421, 0x5AD6};
  for (int i = 0; i < 8; ++i) vram()[i] = probes[i];
  const GpuDisplayInfo d = info();
  for (int kind = 1; kind <= 3; ++kind) {
    gpu_set_screen_kind(kind);
    const ColorLutParams params{kind, -1.0, 0};
    ColorLut* lut = color_lut_create(&params);
    ASSERT_NE(lut, nullptr);
    for (int i = 0; i < 8; ++i) {
      uint8_t r, g, b;
      color_lut_map555(lut, probes[i], &r, &g, &b);
      const uint32_t want = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
      EXPECT_EQ(gpu_display_pixel_argb(&d, uint32_t(i), 0), want) << kind << " " << probes[i];
    }
    color_lut_destroy(lut);
  }
  // The loop compares the readout with the table; these fixed values also catch a change in the
  // table itself, which would move both sides together.
  gpu_set_screen_kind(1);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF0D0D0Du);  // black lift
  EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFFF6F6F6u);  // white under the gain
  gpu_set_screen_kind(7);  // unknown: raw
  EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFFF8F8F8u);
}

TEST_F(GpuDisplay, ScreenVariableOverridesTheConfiguredProfile) {
  vram()[0] = 0x7FFF;
  const GpuDisplayInfo d = info();
  struct Case {
    const char* env;
    int cfg;
    uint32_t want;
  } cases[] = {
      {"crt", 0, 0xFFF6F6F6u},
      {"raw", 1, 0xFFF8F8F8u},
      {"CRT", 0, 0xFFF8F8F8u},   // not an exact name: the configuration holds
      {"crt ", 0, 0xFFF8F8F8u},
  };
  for (const Case& c : cases) {
    setenv("PSX_SCREEN", c.env, 1);
    // This value differs from c.cfg in each case, so the next call is a real change and the new
    // PSX_SCREEN is taken into account.
    gpu_set_screen_kind(c.cfg == 0 ? 2 : 0);  // a change makes the profile stale
    gpu_set_screen_kind(c.cfg);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), c.want) << c.env;
  }
}

// 24-bit rows: three bytes per pixel from byte 2 x display_x on, no colour
// profile, black where the pixel would run past byte 2047 of the row.
TEST_F(GpuDisplay, Depth24Readout) {
  gp1(gp1_mode(0, 0, 0, 1));
  EXPECT_EQ(gpu_display_is_depth24(), 1);
  // Kind 1 alters 15-bit colours; the unchanged bytes expected below show that 24-bit rows bypass
  // it.
  gpu_set_screen_kind(1);
  auto* row = reinterpret_cast<uint8_t*>(vram() + 7 * 1024);
  for (int k = 0; k < 2048; ++k) row[k] = static_cast<uint8_t>(k * 7 + 3);
  auto byte = [&](int k) { return uint32_t(row[k]); };
  auto want = [&](int k) { return 0xFF000000u | byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2); };

  GpuDisplayInfo d = info();
  d.display_x = 1000;
  d.display_y = 5;
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 2), want(2000));
  // Pixel 15 starts at byte 2000 + 3 * 15 = 2045 and ends on the row's last byte, 2047.
  EXPECT_EQ(gpu_display_pixel_argb(&d, 15, 2), want(2045));
  EXPECT_EQ(gpu_display_pixel_argb(&d, 16, 2), 0xFF000000u);
  // In 32 bits 3 * 0xFFFFFFFF wraps to -3, which would lead to byte 1997 inside the row. Black
  // shows that the limit holds against this overflow.
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0xFFFFFFFFu, 2), 0xFF000000u);

  uint32_t out[20];
  std::memset(out, 0xAB, sizeof out);
  gpu_depth24_present_row(&d, 2, out, 20);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want(2000 + 3 * i)) << i;
  for (int i = 16; i < 20; ++i) EXPECT_EQ(out[i], 0xFF000000u) << i;

  // Byte 2046 leaves two bytes, too few for a single pixel, so the whole row is black.
  d.display_x = 1023;
  gpu_depth24_present_row(&d, 2, out, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], 0xFF000000u);
  d.display_x = 0;
  d.display_y = 510;
  gpu_depth24_present_row(&d, 9, out, 2);  // row (510 + 9) & 511 = 7
  EXPECT_EQ(out[0], want(0));
  EXPECT_EQ(out[1], want(3));
}

// The row readout gives exactly the per-pixel readout, across the VRAM
// edge, in both depths and with odd counts.
TEST_F(GpuDisplay, RowsMatchPixels) {
  for (int i = 0; i < 1024 * 512; ++i) vram()[i] = static_cast<uint16_t>(i * 2654435761u >> 13);
  // The second case crosses both edges: columns 1000 to 1639, and row 520 & 511 = 8. In the last
  // one 2048 - 1800 = 248 bytes hold 82 pixels, and the other 17 are black.
  struct Case {
    uint32_t mode;
    int kind, display_x, display_y, y, count;
  } cases[] = {
      {gp1_mode(1, 0, 0, 0), 0, 0, 0, 3, 320},   {gp1_mode(3, 0, 0, 0), 1, 1000, 500, 20, 640},
      {gp1_mode(3, 0, 0, 0), 3, 1023, 0, 511, 5}, {gp1_mode(1, 0, 0, 1), 0, 0, 0, 3, 321},
      {gp1_mode(1, 0, 0, 1), 0, 1, 7, 2, 5},     {gp1_mode(1, 0, 0, 1), 0, 900, 7, 2, 99},
  };
  for (const Case& c : cases) {
    gp1(c.mode);
    gpu_set_screen_kind(c.kind);
    GpuDisplayInfo d = info();
    d.display_x = c.display_x;
    d.display_y = c.display_y;
    // The extra element holds a marker that must survive, since the row readout may write count
    // pixels and no more.
    std::vector<uint32_t> row(size_t(c.count) + 1, 0x12345678u);
    gpu_display_row_argb(&d, uint32_t(c.y), row.data(), c.count);
    for (int x = 0; x < c.count; ++x)
      ASSERT_EQ(row[size_t(x)], gpu_display_pixel_argb(&d, uint32_t(x), uint32_t(c.y))) << c.display_x << " " << x;
    EXPECT_EQ(row[size_t(c.count)], 0x12345678u);
  }
}

TEST_F(GpuDisplay, VramPeekStaysInsideVram) {
  vram()[3 * 1024 + 2] = 0x4321;
  gpu_test::clear();
  EXPECT_EQ(gpu_vram_peek(2, 3), 0x4321);
  EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
  EXPECT_EQ(gpu_vram_peek(0, 512), 0);
  EXPECT_EQ(gpu_vram_peek(0xFFFFFFFFu, 0), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(GpuDisplay, Depth24UploadSpanAndPresentHold) {
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 50), 50);  // 15-bit: everything
  gp1(gp1_mode(0, 0, 0, 1));
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 50), 0);
  gp0({0xA0000000, 0, 0x00010100});  // 256 x 1 upload at column 0
  // A word holds two pixels, so 256 pixels take 128 words. With fewer, the transfer would stay
  // open and swallow later GP0 words as data.
  for (int i = 0; i < 128; ++i) gp0({0});
  // x is a VRAM column of two bytes and the result a number of whole three-byte pixels: the 512
  // uploaded bytes hold 170, and the 12 bytes left from column 250 hold 4. At column 1024, n comes
  // back unchanged.
  struct Case {
    int x, n, want;
  } cases[] = {{0, 200, 170}, {0, 100, 100}, {250, 10, 4}, {254, 10, 1}, {255, 10, 0},
               {300, 10, 0},  {1024, 100, 100}, {0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(gpu_depth24_rgb_limit(c.x, c.n), c.want) << c.x << " " << c.n;
  gpu_depth24_upload_span_reset();
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 50), 0);

  gp1(gp1_vrange(16, 256));
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  gp1(gp1_vrange(16, 200));  // height change: three presents held
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  // Another height change would hold presents again, but loading a savestate cancels the hold.
  gp1(gp1_vrange(16, 256));
  gpu_depth24_on_savestate_loaded();
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
}

}  // namespace
