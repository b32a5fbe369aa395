// Dirty-RAM pages, the code generation, the reference text image and the
// overlay watch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Starts each test with no forced interpretation, game text from 0x10000 and the overlay region
// from 0x98000. The environment switches are cached, so after each change the cache must be reset
// before the new value counts.
class DirtyRam : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(9));
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    unsetenv("PSX_FORCE_INTERP");
    unsetenv("PSX_SHELLWIN_INTERP");
    dirty_ram_reset_env_cache();
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    dirty_ram_reset_for_boot();
  }
  TempDir dir_;
};

TEST_F(DirtyRam, DirtyRuleByRegion) {
  struct C {
    uint32_t offset;
    int dirty;
  };
  // With nothing marked, only the overlay region is dirty, from its floor 0x98000 to the last byte
  // of RAM at 0x1FFFFF. The word just below the floor and the first address past RAM are not.
  const std::vector<C> clean = {{0x98000, 1}, {0x97FFC, 0}, {0x8000, 0}, {0x200000, 0}, {0x1FFFFF, 1}, {0x10000, 0}};
  for (const C& c : clean) EXPECT_EQ(dirty_ram_is_dirty(c.offset), c.dirty) << std::hex << c.offset;
  // Marking works on whole 4 KiB pages: four bytes at 0x97000 make 0x97FFC dirty too, and one byte
  // at 0x8000 reaches 0x8FFF but not 0x9000.
  dirty_ram_mark_executable_range(0x97000, 4);
  dirty_ram_mark_executable_range(0x8000, 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x97FFC), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x8FFF), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x9000), 0);
  // Text below the game's image is never trusted.
  g_text_image_lo = 0x20000;
  EXPECT_EQ(dirty_ram_is_dirty(0x18000), 1);
  setenv("PSX_FORCE_INTERP", "1", 1);
  dirty_ram_reset_env_cache();
  EXPECT_EQ(dirty_ram_is_dirty(0x30000), 1);
  // Forcing interpretation covers game text but leaves an unmarked kernel page alone.
  EXPECT_EQ(dirty_ram_is_dirty(0x1000), 0);
  setenv("PSX_FORCE_INTERP", "0", 1);
  setenv("PSX_SHELLWIN_INTERP", "yes", 1);
  dirty_ram_reset_env_cache();
  // This switch makes a window dirty whose last byte is 0x5AFFF. The value "0" turned the other
  // switch off, or 0x5B000 would be dirty as well.
  EXPECT_EQ(dirty_ram_is_dirty(0x5AFFF), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x5B000), 0);
  unsetenv("PSX_FORCE_INTERP");
  unsetenv("PSX_SHELLWIN_INTERP");
  dirty_ram_reset_env_cache();
}

// The interpreter's inline copy of the rule answers as the rule does, for
// every switch setting, region bounds and marked pages, at page edges and
// beyond RAM.
TEST_F(DirtyRam, InlineRuleAnswersAsTheRule) {
  struct Env {
    const char* force;
    const char* shellwin;
  };
  // A null leaves the variable unset, which is tested apart from "0".
  const Env envs[] = {{nullptr, nullptr}, {"1", nullptr}, {nullptr, "1"}, {"1", "1"}, {"0", "0"}};
  struct Bounds {
    uint32_t text_lo, floor;
  };
  // The third pair moves the overlay floor down to 0x40000, inside the shell window; the last puts
  // it at the end of RAM, so no overlay region remains.
  const Bounds bounds[] = {{0x10000, 0x98000}, {0x20000, 0x98000}, {0x11000, 0x40000}, {0x10000, 0x200000}};
  std::vector<uint32_t> offsets;
  // RAM has 512 pages, so the 513th is the first one past its end, where there is no bitmap bit to
  // look up.
  for (uint32_t page = 0; page < 513; ++page)
    for (uint32_t at : {0u, 4u, 0xFFCu}) offsets.push_back(page * 0x1000u + at);
  for (uint32_t far : {0x200000u, 0x3FFFFCu, 0x7FFFFFFFu, 0xFFFFFFFCu}) offsets.push_back(far);
  for (const Env& env : envs) {
    if (env.force) setenv("PSX_FORCE_INTERP", env.force, 1);
    else unsetenv("PSX_FORCE_INTERP");
    if (env.shellwin) setenv("PSX_SHELLWIN_INTERP", env.shellwin, 1);
    else unsetenv("PSX_SHELLWIN_INTERP");
    for (const Bounds& b : bounds) {
      // The reset comes before the bounds and marks are set, so marks made for the previous pair
      // do not carry over.
      dirty_ram_reset_for_boot();
      dirty_ram_reset_env_cache();
      g_text_image_lo = b.text_lo;
      g_overlay_region_floor = b.floor;
      // Marked pages in each region: kernel, below the text, text, overlays, the last page.
      for (uint32_t page : {3u, 0x12u, 0x35u, 0x50u, 0x97u, 0x120u, 0x1FFu}) dirty_ram_mark_executable_range(page << 12, 4);
      for (uint32_t off : offsets)
        ASSERT_EQ(dirty_ram_is_dirty_inline(off), dirty_ram_is_dirty(off))
            << std::hex << off << " force " << (env.force ? env.force : "-") << " shellwin "
            << (env.shellwin ? env.shellwin : "-") << " text " << b.text_lo << " floor " << b.floor;
    }
  }
  unsetenv("PSX_FORCE_INTERP");
  unsetenv("PSX_SHELLWIN_INTERP");
  dirty_ram_reset_env_cache();
}

TEST_F(DirtyRam, MarkingClipsAndBumpsTheGenerationOnce) {
  const uint32_t gen = g_dirty_ram_code_gen;
  // The range runs a page past the end of RAM. Only page 511 is marked, which is bit 31 of word
  // 15, and the whole call counts as one generation step.
  dirty_ram_mark_executable_range(0x1FF000, 0x2000);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u);
  dirty_ram_mark_executable_range(0x200000, 16);
  dirty_ram_mark_executable_range(0x1000, 0);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  // Start plus length wraps to 0x1000 in 32 bits; a plain end comparison could take this for a
  // range that reaches low RAM.
  dirty_ram_mark_executable_range(0xFFFFF000u, 0x2000);  // outside RAM: nothing
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);

  // Sixteen words of 32 bits cover the 512 pages; the four surplus words are ignored, and reading
  // word 16 gives 0.
  std::vector<uint32_t> words(20, 0x55555555u);
  dirty_ram_set_bitmap_words(words.data(), 20);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x55555555u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 2);
  // Setting zero words still moves the generation on but leaves the bits alone, as the pattern
  // found below shows.
  dirty_ram_set_bitmap_words(nullptr, 0);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 3);

  // The baseline at game start clears the game text pages only.
  g_text_image_lo = 0x11000;
  dirty_ram_clear_image_baseline();
  // Text starts at page 17, so bits 0 to 16 of the pattern survive in word 0. In word 4 the floor
  // 0x98000 is page 152, bit 24, so the top byte survives.
  EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0x00015555u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(4), 0x55000000u);  // pages from the floor on stay
  EXPECT_EQ(dirty_ram_get_bitmap_word(5), 0x55555555u);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 3);
}

TEST_F(DirtyRam, TextImageIsCopiedAndGuardsNativeCode) {
  uint8_t* ram = memory_get_ram_ptr();
  std::vector<uint8_t> image(0x3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
  // RAM is filled through the raw pointer, without a bus store, so it equals the image and the
  // pages stay unmarked until the test marks one.
  std::memcpy(ram + 0x20000, image.data(), image.size());
  dirty_ram_register_text_image(0x20000, image.data(), uint32_t(image.size()));
  std::fill(image.begin(), image.end(), 0);  // the caller's buffer may go away
  ASSERT_TRUE(dirty_ram_text_image_registered());
  EXPECT_EQ(dirty_ram_text_native_ok(0x20100), 1);

  // A dirty page whose bytes still match passes and marks nothing.
  dirty_ram_mark_executable_range(0x21000, 4);
  EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
  // A changed byte diverges the page; later queries refuse at once.
  ram[0x21010] ^= 0xFF;
  EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 0);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  // The bytes at 0x21800 are intact, but they share the diverged page, so the query is refused and
  // counted as the second block.
  EXPECT_EQ(dirty_ram_text_native_ok(0x21800), 0);
  EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);

  // Range lists.
  const DirtyRamTextRange good[] = {{0x80020000u, 0x100}};
  // The 32 bytes from 0x21000 include the changed one at 0x21010, while the good range lies wholly
  // in the page before.
  const DirtyRamTextRange bad[] = {{0x80021000u, 0x20}};
  const DirtyRamTextRange empty[] = {{0x80020000u, 0}};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(good, 1), 1);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(bad, 1), 0);
  uint64_t count = 0;
  uint32_t last[5] = {};
  dirty_ram_text_exact_mismatch_stats(&count, last);
  // Only the refused range counts as a mismatch. The record holds the range's start, the address
  // of the differing byte and the value RAM has there.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(last[0], 0x21000u);
  EXPECT_EQ(last[2], 0x21010u);
  EXPECT_EQ(last[3], uint32_t(ram[0x21010]));
  const uint64_t blocked = dirty_ram_text_native_blocked();
  // A range of length zero proves nothing about the code, so it is refused and counted as blocked.
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(empty, 1), 0);
  EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1);

  // Blessing the new bytes lifts the divergence; the same bytes again change nothing.
  EXPECT_EQ(dirty_ram_text_bless(0x21010, ram + 0x21010, 1), 1);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
  EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1);
  EXPECT_EQ(dirty_ram_text_bless(0x21010, ram + 0x21010, 1), 0);

  // Registering again replaces the copy and the counters.
  std::vector<uint8_t> other(16, 0xEE);
  // Sixteen bytes from 0x1FFFF8 would end at 0x200008, so the reference is cut to the eight that
  // lie in RAM.
  dirty_ram_register_text_image(0x1FFFF8, other.data(), 16);
  EXPECT_EQ(text_ref_lo, 0x1FFFF8u);
  EXPECT_EQ(text_ref_hi, 0x200000u);
  EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
}

// Changes are noticed by comparing sums of page generations: a store to a watched page changes the
// sum of a range holding it, and a store elsewhere changes neither sum.
TEST_F(DirtyRam, OverlayWatchSeesStoresToWatchedPagesOnly) {
  overlay_watch_set_range(0x100000, 0x2000);
  const uint32_t watched = overlay_watch_pagegen_sum(0x100000, 0x2000);
  const uint32_t other = overlay_watch_pagegen_sum(0x180000, 0x1000);
  psx_write_word(0x80180000u, 1);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x180000, 0x1000), other);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x2000), watched);
  psx_write_word(0x80101000u, 1);
  EXPECT_NE(overlay_watch_pagegen_sum(0x100000, 0x2000), watched);
  const uint32_t after = overlay_watch_pagegen_sum(0x100000, 0x2000);
  overlay_watch_invalidate_after_ram_restore();
  // The range spans two pages, and a RAM restore that bypasses the stores must make both look
  // changed, so the sum rises by two.
  EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x2000), after + 2);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0), 0u);
  overlay_watch_clear_range(0x100000, 0x2000);
  // Read after the range is cleared, so the check covers the later store alone, whatever clearing
  // itself does to the sum.
  const uint32_t cleared = overlay_watch_pagegen_sum(0x100000, 0x2000);
  psx_write_word(0x80101000u, 2);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x2000), cleared);
}

}  // namespace
