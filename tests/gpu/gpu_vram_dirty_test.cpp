/*
 * Checks the bookkeeping of changed VRAM rows: which rows a mark sets, how the count and mask
 * agree, and what is reported with tracking off. The tracking state is shared by the process, so
 * each test sets the mode it needs first and clears between steps.
 */
#include "gpu/shared/gpu_vram_dirty.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each mask word covers 64 rows: row 300 is bit 44 of word 4, as 4 * 64 + 44 = 300.
bool row_set(int r) { return (gpu_vram_dirty_mask()[r >> 6] >> (r & 63)) & 1; }

TEST(VramDirty, CountsFollowTheConsumerCycle) {
  gpu_vram_dirty_set_tracking(1);
  // Switching tracking on starts with all rows dirty, before anything is marked.
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
  EXPECT_EQ(gpu_vram_dirty_any(), 0);
  gpu_vram_dirty_mark_row_impl(300);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 1u);
  EXPECT_EQ(gpu_vram_dirty_mask()[4], uint64_t{1} << 44);
  EXPECT_EQ(gpu_vram_dirty_any(), 1);

  gpu_vram_dirty_clear();
  // Rows 510 to 513 wrap, so the last two become 0 and 1.
  gpu_vram_dirty_mark_rows(510, 4);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
  for (int r : {510, 511, 0, 1}) EXPECT_TRUE(row_set(r)) << r;

  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_rect(5, 508, 3, 6);  // rows 508..513 wrap
  EXPECT_EQ(gpu_vram_dirty_row_count(), 6u);
  EXPECT_TRUE(row_set(1));
  gpu_vram_dirty_mark_rect(5, 7, 0, 3);  // zero width only gates the call
  gpu_vram_dirty_mark_rows(7, 0);
  // Row 7 was clean, so a mark from either empty call would push the count past 6.
  EXPECT_EQ(gpu_vram_dirty_row_count(), 6u);

  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_rect(0, 0, 1, 512);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_clear();
  // More rows than VRAM has: the count must stop at 512, not reach 600.
  gpu_vram_dirty_mark_rows(3, 600);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_all();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_set_tracking(0);
}

TEST(VramDirty, TrackingOffAlwaysMeansFullCopies) {
  gpu_vram_dirty_set_tracking(0);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
  gpu_vram_dirty_mark_rows(3, 2);
  gpu_vram_dirty_mark_rect(0, 9, 4, 4);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  EXPECT_EQ(gpu_vram_dirty_any(), 1);
  // The mask stays zero although the count says 512, so with tracking off the mask alone does not
  // show that a full copy is due.
  for (int w = 0; w < 8; ++w) EXPECT_EQ(gpu_vram_dirty_mask()[w], 0u);
}

TEST(VramDirty, VerifySwitchParsesFirstCharacter) {
  // The switch is read once per process, so each value is tried in a child.
  struct Case {
    // Null means the variable is removed from the environment.
    const char* value;
    int want;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0}, {"1", 1}, {"10", 1}, {"yes", 1}};
  for (const Case& c : cases) {
    // The child reports through its exit code, 0 for the wanted answer, and its environment change
    // ends with it.
    EXPECT_EXIT(
        {
          if (c.value) setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
          else unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
          std::exit(gpu_vram_dirty_verify_enabled() == c.want ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
