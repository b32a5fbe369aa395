// The CLUT override: textured primitives whose palette, depth and page match
// an entry draw with the replacement colours installed in a spare VRAM row;
// the row's own pixels come back before anything could read or overwrite
// them, at every vblank, and around savestates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "tests/gpu/gpu_test_backend.h"

namespace {

constexpr int kRow = 500, kDest = 256;
// The palette field holds y from bit 6 up and x in units of 16 pixels below it, so adding 1 to the
// field moves the palette 16 pixels right.
constexpr uint32_t kGuestClut = 480u << 6;  // (0, 480)
constexpr uint16_t kSaved = 0x1234;

uint32_t xy(int x, int y) { return (uint32_t(y) & 0xFFFF) << 16 | (uint32_t(x) & 0xFFFF); }
void gp0(const std::vector<uint32_t>& words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

struct Stats {
  uint64_t hits = 0, installs = 0, restores = 0;
};
// The counters are cumulative, so the tests compare them with an earlier reading instead of
// expecting absolute values.
Stats stats() {
  Stats s;
  gpu_clut_override_stats(&s.hits, &s.installs, &s.restores);
  return s;
}

uint16_t g_colours[256];

// Bit n of the page mask stands for texture page n. Page 10 starts at x 10 * 64 = 640, where the
// fixture puts its texels. The colour count has to agree with the depth: 16 for 4-bit, 256 for
// 8-bit.
int set_default(int index = 0, uint32_t pages = 1u << 10, int row = kRow, int bpp = 4) {
  return gpu_clut_override_set(index, 0, 480, bpp, pages, kDest, row, g_colours, bpp == 4 ? 16 : 256);
}

// Software back end: a 4-bit page at x 640 whose texels are all index 1;
// the guest palette at (0, 480) gives index 1 pure red.
class ClutOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
    // The index sits in the low bits, so a drawn pixel tells which replacement colour it came
    // from: texel index 1 gives 0x7C01, which cannot be confused with the guest's 0x001F.
    for (int i = 0; i < 256; ++i) g_colours[i] = uint16_t(0x7C00 | i);
    v = gpu_get_vram();
    // Each VRAM word holds four 4-bit texels, so two words of 0x1111 across eight lines cover the
    // 8 x 8 sprite with index 1.
    for (int y = 0; y < 8; ++y) v[y * 1024 + 640] = v[y * 1024 + 641] = 0x1111;
    v[480 * 1024 + 1] = 0x001F;
    for (int x = 0; x < 1024; ++x) v[kRow * 1024 + x] = kSaved;
    gp0({0xE100000A, 0xE3000000, 0xE4000000 | 1023u | 511u << 10});
  }
  void TearDown() override {
    // Goes through every valid index, 0 to 15, so that no replacement registered by one test can
    // match a sprite of the next.
    for (int i = 0; i < 16; ++i) gpu_clut_override_clear(i);
    gpu_init();
  }
  static void sprite(int x = 100, int y = 100, uint32_t clut = kGuestClut) {
    gp0({0x75000000, xy(x, y), clut << 16});
  }
  uint16_t px(int x, int y) const { return v[y * 1024 + x]; }
  // Looks only at the 16 pixels from kDest, the ones a 4-bit entry overwrites. A single pixel
  // differing from kSaved means that the replacement is installed.
  bool row_is_saved() const {
    for (int x = kDest; x < kDest + 16; ++x)
      if (px(x, kRow) != kSaved) return false;
    return true;
  }
  uint16_t* v = nullptr;
};

TEST_F(ClutOverride, MatchingSpriteDrawsReplacementUntilVblank) {
  sprite(20, 20);
  EXPECT_EQ(px(20, 20), 0x001F);  // no entry yet: the guest palette
  ASSERT_EQ(set_default(), 0);
  const Stats base = stats();
  sprite(100, 100);
  EXPECT_EQ(px(100, 100), 0x7C01);
  EXPECT_EQ(px(kDest + 1, kRow), 0x7C01);
  sprite(120, 100);  // same frame: installed once
  EXPECT_EQ(px(120, 100), 0x7C01);
  Stats s = stats();
  EXPECT_EQ(s.hits - base.hits, 2u);
  EXPECT_EQ(s.installs - base.installs, 1u);
  EXPECT_EQ(s.restores - base.restores, 0u);
  // The end of the frame puts the saved pixels back but keeps the entry registered, so the next
  // matching sprite has to install again and the install count reaches 2.
  gpu_vblank_tick();
  EXPECT_TRUE(row_is_saved());
  EXPECT_EQ(stats().restores - base.restores, 1u);
  sprite(140, 100);  // next frame installs again
  EXPECT_EQ(px(140, 100), 0x7C01);
  EXPECT_EQ(stats().installs - base.installs, 2u);
}

TEST_F(ClutOverride, OnlyTheSamePaletteDepthAndPageMatch) {
  // Each case departs from a matching setup in one respect. The entry is set first, then the page
  // word is sent, and the hit count is read just before the sprite, so a change can only come from
  // that sprite.
  struct Case {
    const char* what;
    uint32_t page_word;  // E1
    uint32_t pages;
    int bpp;
    uint32_t clut;
  } cases[] = {
      {"other palette", 0xE100000A, 1u << 10, 4, kGuestClut | 1},
      {"page outside the mask", 0xE100000A, 1u << 11, 4, kGuestClut},
      {"8-bit entry, 4-bit texture", 0xE100000A, 1u << 10, 8, kGuestClut},
      {"15-bit texture", 0xE100010A, 1u << 10, 4, kGuestClut},
      {"reserved depth", 0xE100018A, 1u << 10, 4, kGuestClut},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set_default(0, c.pages, kRow, c.bpp), 0);
    gp0({c.page_word});
    const uint64_t hits = stats().hits;
    sprite(100, 100, c.clut);
    EXPECT_EQ(stats().hits, hits) << c.what;
    gpu_clut_override_clear(0);
  }
}

TEST_F(ClutOverride, RejectedArguments) {
  // Each row breaks one rule of an otherwise valid call. The last one is aligned but too long: 784
  // + 256 = 1040, past the 1024 pixels of a row.
  struct Case {
    const char* what;
    int index, clut_x, clut_y, bpp, dest_x, dest_row, count;
    bool colours;
  } cases[] = {
      {"index", 16, 0, 480, 4, 256, 500, 16, true},
      {"negative index", -1, 0, 480, 4, 256, 500, 16, true},
      {"no colours", 0, 0, 480, 4, 256, 500, 16, false},
      {"bpp", 0, 0, 480, 15, 256, 500, 16, true},
      {"count", 0, 0, 480, 4, 256, 500, 32, true},
      {"clut y", 0, 0, 512, 4, 256, 500, 16, true},
      {"dest row", 0, 0, 480, 4, 256, 512, 16, true},
      {"negative dest row", 0, 0, 480, 4, 256, -1, 16, true},
      {"clut x", 0, 1024, 480, 4, 256, 500, 16, true},
      {"clut x alignment", 0, 8, 480, 4, 256, 500, 16, true},
      {"dest x alignment", 0, 0, 480, 4, 264, 500, 16, true},
      {"negative dest x", 0, 0, 480, 4, -16, 500, 16, true},
      {"past the row's end", 0, 0, 480, 8, 784, 500, 256, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_clut_override_set(c.index, c.clut_x, c.clut_y, c.bpp, 1, c.dest_x, c.dest_row,
                                    c.colours ? g_colours : nullptr, c.count),
              -1)
        << c.what;
  // The largest values that are still accepted: 768 + 256 ends exactly at 1024. The limit on
  // length applies to the destination only, since the guest palette at x 1008 is accepted with 256
  // colours.
  EXPECT_EQ(gpu_clut_override_set(15, 1008, 511, 8, 1, 768, 0, g_colours, 256), 0);
  gpu_clut_override_clear(15);
  gpu_clut_override_clear(99);  // ignored
}

TEST_F(ClutOverride, AllEntriesShareOneRow) {
  ASSERT_EQ(set_default(0), 0);
  // Entry 0 already uses row 500, so another entry asking for row 501 is refused. The move below
  // works because entry 0 is the only one registered, and once it is cleared a new entry may
  // choose any row.
  EXPECT_EQ(gpu_clut_override_set(1, 16, 480, 4, 1, 512, kRow + 1, g_colours, 16), -1);
  EXPECT_EQ(set_default(0, 1u << 10, kRow + 1), 0);  // an entry may move itself
  gpu_clut_override_clear(0);
  EXPECT_EQ(gpu_clut_override_set(1, 16, 480, 4, 1, 512, kRow + 2, g_colours, 16), 0);
}

TEST_F(ClutOverride, RestoredBeforeAnythingMightTouchTheRow) {
  ASSERT_EQ(set_default(), 0);
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool restores;
  } cases[] = {
      {"fill elsewhere", {0x02000000, xy(0, 0), xy(16, 1)}, true},
      {"copy elsewhere", {0x80000000, xy(0, 0), xy(0, 1), xy(1, 1)}, true},
      {"environment", {0xE2000000, 0xE6000000}, false},
      {"nop", {0x00000000}, false},
      {"unused command", {0x03000000}, true},
      {"environment slot without a register", {0xE7000000}, true},
      {"upload elsewhere", {0xA0000000, xy(0, 0), xy(2, 1), 0}, true},
      {"download elsewhere", {0xC0000000, xy(0, 0), xy(1, 1)}, true},
      {"triangle, area below the row",
       {0xE3000000 | 505u << 10, 0xE4000000 | 1023u | 511u << 10, 0x20FFFFFF, xy(0, 0), xy(9, 0),
        xy(0, 9)},
       false},
      {"triangle, area over the row",
       {0xE3000000, 0xE4000000 | 1023u | 511u << 10, 0x20FFFFFF, xy(0, 0), xy(9, 0), xy(0, 9)},
       true},
      {"sprite from a page over the row",
       {0xE3000000 | 505u << 10, 0xE1000014, 0x75000000, xy(600, 505), 0}, true},
      {"sprite whose palette lies on the row",
       {0xE3000000 | 505u << 10, 0xE100000A, 0x75000000, xy(600, 505), (uint32_t(kRow) << 6 | 16) << 16},
       true},
      {"sprite elsewhere", {0xE3000000 | 505u << 10, 0xE100000A, 0x75000000, xy(600, 505), 0}, false},
  };
  for (const Case& c : cases) {
    // Earlier cases leave their own drawing area and page behind. Both must be reset before the
    // sprite, or it would not match the entry and nothing would be installed for the case to
    // restore.
    gp0({0xE3000000, 0xE4000000 | 1023u | 511u << 10, 0xE100000A});
    sprite();
    ASSERT_FALSE(row_is_saved()) << c.what;
    const uint64_t before = stats().restores;
    gp0(c.words);
    EXPECT_EQ(stats().restores - before, c.restores ? 1u : 0u) << c.what;
    EXPECT_EQ(row_is_saved(), c.restores) << c.what;
    // Gives the row back after the cases that leave it installed, so that each case starts from
    // the guest's pixels.
    gpu_vblank_tick();
  }
}

// Savestates: the writer must see the guest's own row; a load brings its own
// VRAM, so the saved pixels are dropped, not written over it.
TEST_F(ClutOverride, SavestatesSeeTheGuestRow) {
  ASSERT_EQ(set_default(), 0);
  sprite();
  ASSERT_FALSE(row_is_saved());
  std::vector<uint8_t> snap(static_cast<size_t>(gpu_snapshot_bytes()));
  // Writing the snapshot restores the row first, so the replacement colours do not end up in the
  // saved state.
  gpu_snapshot_write(snap.data());
  EXPECT_TRUE(row_is_saved());

  sprite();
  // Must come after the sprite, while the override still holds saved pixels. If the load did not
  // drop them, the vblank below would write 0x1234 over these values and count a restore.
  for (int x = 0; x < 1024; ++x) v[kRow * 1024 + x] = 0x5555;  // the loaded state's VRAM
  const uint64_t restores = stats().restores;
  ASSERT_EQ(gpu_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  gpu_vblank_tick();
  EXPECT_EQ(stats().restores, restores);
  EXPECT_EQ(px(kDest, kRow), 0x5555);
  sprite();  // the entry is still registered
  EXPECT_EQ(px(100, 100), 0x7C01);
}

// Reading VRAM from outside is not an event: the installed palettes stay,
// and the next matching sprite in the frame needs no second install.
TEST_F(ClutOverride, ReadingVramLeavesTheOverrideInstalled) {
  ASSERT_EQ(set_default(), 0);
  sprite();
  ASSERT_FALSE(row_is_saved());
  const Stats base = stats();
  // Both accessors are checked the same way: the caller sees the replacement colours in the row,
  // and the read triggers no restore.
  for (uint16_t* (*read)() : {gpu_get_vram, gpu_get_vram_ptr}) {
    EXPECT_EQ(read()[kRow * 1024 + kDest + 1], 0x7C01);
    EXPECT_FALSE(row_is_saved());
  }
  sprite(120, 100);
  EXPECT_EQ(px(120, 100), 0x7C01);
  const Stats s = stats();
  EXPECT_EQ(s.restores, base.restores);
  EXPECT_EQ(s.installs, base.installs);
  EXPECT_EQ(s.hits - base.hits, 1u);
  gpu_vblank_tick();  // the frame's end still gives the row back
  EXPECT_TRUE(row_is_saved());
}

// The redirected palette field reaches the back end for every textured kind:
// polygons take page and depth from their page word (word 4, word 5 when
// shaded), rectangles from the drawing state.
class ClutOverrideKinds : public gpu_test::GpuTest {};

TEST_F(ClutOverrideKinds, EveryTexturedKindIsRedirected) {
  ASSERT_EQ(set_default(), 0);
  // In polygons the palette field is the upper half of the first texture coordinate word and the
  // page word the upper half of the second. Page 10 with the depth bits at zero means a 4-bit
  // texture at x 640, matching the default entry.
  const uint32_t uv_clut = kGuestClut << 16, page = 10u << 16;
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
  } cases[] = {
      {"textured triangle", {0x25000000, xy(0, 0), uv_clut, xy(8, 0), page, xy(0, 8), 0}},
      {"shaded textured triangle",
       {0x34808080, xy(0, 0), uv_clut, 0x808080, xy(8, 0), page, 0x808080, xy(0, 8), 0}},
      {"textured quad",
       {0x2D000000, xy(0, 0), uv_clut, xy(8, 0), page | 0x08, xy(0, 8), 0x0800, xy(8, 9), 0x0808}},
      {"shaded textured quad",
       {0x3C808080, xy(0, 0), uv_clut, 0x808080, xy(8, 0), page, 0x808080, xy(0, 8), 0, 0x808080,
        xy(9, 8), 0}},
      {"variable sprite", {0x65000000, xy(0, 0), uv_clut, xy(8, 8)}},
      {"16x16 sprite", {0x7D000000, xy(0, 0), uv_clut}},
  };
  ::gp0({0xE100000A, 0xE3000000, 0xE4000000 | 1023u | 511u << 10});
  for (const Case& c : cases) {
    // Drops the calls recorded for the previous case, which would otherwise satisfy the search
    // below.
    gpu_test::clear();
    const uint64_t hits = stats().hits;
    ::gp0(c.words);
    // One hit per primitive, quads included, although they have four corners.
    EXPECT_EQ(stats().hits, hits + 1) << c.what;
    // The recorded draw call must contain the palette position as neighbouring arguments,
    // ",256,500,". Without the redirection it would carry the guest's 0 and 480.
    bool found = false;
    for (const std::string& d : gpu_test::calls_named({"draw_"}))
      if (d.find(std::string(",").append(std::to_string(kDest)).append(",").append(std::to_string(kRow)).append(",")) !=
          std::string::npos)
        found = true;
    EXPECT_TRUE(found) << c.what;
  }
  // This fixture does not share the teardown of ClutOverride, so the entry has to be cleared here.
  gpu_clut_override_clear(0);
}

}  // namespace
