// Dirty-RAM pages, code generation, the reference text image and the overlay
// watch. Queries here run on every dispatch, so they are bit tests plus one
// cached environment flag.
#include "core/machine/dirty_ram.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/util/env_switch.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/machine/memory.h"
#include "core/hooks/interp_hooks.h"

namespace {

// Offsets here are plain RAM offsets without segment bits, so 0x1FFFFF is the last byte of 2 MiB
// and 0x1FF (511) the last page.
constexpr uint32_t kRamEnd = 0x1FFFFFu;

// text_ref_image points into this vector, so anything that replaces or resizes it must set that
// pointer again.
std::vector<uint8_t> s_text_copy;  // owned copy behind text_ref_image
uint64_t s_exact_mismatches = 0;
// In order: range start, range length, address of the first differing byte, the byte in RAM, the
// byte in the reference.
uint32_t s_last_mismatch[5] = {};
uint64_t s_native_blocked = 0;
// Kept equal to the number of bits set in text_diverged_bitmap; code that changes one must change
// the other.
uint32_t s_diverged_pages = 0;

// The page must be below 512. Page 37, for example, is bit 5 of word 1.
inline bool bit(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1u; }
inline void set_bit(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }
inline void clr_bit(uint32_t* bm, uint32_t page) { bm[page >> 5] &= ~(1u << (page & 31)); }

// Pages [first, last] of [offset, offset + len); false when nothing to do.
bool page_range(uint32_t offset, uint32_t len, uint32_t* first, uint32_t* last) {
  if (offset > kRamEnd || len == 0) return false;
  *first = offset >> 12;
  // The end is inclusive: offset 0x1FF0 with length 0x20 ends at 0x200F and gives pages 1 and 2. A
  // sum that wraps past 32 bits comes out below offset and is clamped to the last page, like one
  // that runs past RAM.
  const uint32_t end = offset + len - 1;
  *last = (end < offset || end > kRamEnd) ? 511u : end >> 12;
  return true;
}

bool kernel_window_overlap(uint32_t offset) { return offset <= 0xFFFFu; }

// Tests the switches before the page rule, since either one can make an unmarked page count as
// dirty.
bool dirty_by_rule(uint32_t offset) {
  if (offset > kRamEnd) return false;
  if (g_dirty_ram_switches < 0)
    g_dirty_ram_switches = (env_switch_on("PSX_FORCE_INTERP") ? DIRTY_RAM_FORCE_INTERP : 0) |
                           (env_switch_on("PSX_SHELLWIN_INTERP") ? DIRTY_RAM_SHELLWIN_INTERP : 0);
  if (g_dirty_ram_switches & DIRTY_RAM_FORCE_INTERP) {
    // Even when forced, the first 64 KiB stay native unless their page is marked or the overlay
    // floor lies that low.
    if (offset > 0xFFFFu || offset >= g_overlay_region_floor) return true;
    return bit(dirty_ram_bitmap, offset >> 12);
  }
  if ((g_dirty_ram_switches & DIRTY_RAM_SHELLWIN_INTERP) && offset >= 0x30000u && offset <= 0x5AFFFu) return true;
  return dirty_ram_rule_switches_off(offset) != 0;
}

void mark_diverged(uint32_t page) {
  if (!bit(text_diverged_bitmap, page)) {
    set_bit(text_diverged_bitmap, page);
    ++s_diverged_pages;
  }
}

}  // namespace

extern "C" {

uint32_t dirty_ram_bitmap[DIRTY_RAM_PAGE_WORDS] = {};
uint32_t g_dirty_ram_code_gen = 1;
const uint8_t* text_ref_image = nullptr;
uint32_t text_ref_lo = 0;
uint32_t text_ref_hi = 0;
uint32_t text_modified_bitmap[DIRTY_RAM_PAGE_WORDS] = {};
uint32_t text_diverged_bitmap[DIRTY_RAM_PAGE_WORDS] = {};
uint32_t overlay_watch_bitmap[DIRTY_RAM_PAGE_WORDS] = {};
uint32_t overlay_page_gen[512] = {};
uint32_t g_text_image_lo = 0x10000u;
uint32_t g_overlay_region_floor = 0x98000u;
int32_t g_dirty_ram_switches = -1;

void dirty_ram_reset_env_cache(void) {
  g_dirty_ram_switches = -1;
}

int dirty_ram_is_dirty(uint32_t offset) { return dirty_by_rule(offset) ? 1 : 0; }

void dirty_ram_mark_executable_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_range(offset, len, &first, &last)) return;
  // Testing the start alone is enough: a range grows upwards, so one that starts above 0xFFFF
  // cannot reach back into the window.
  if (kernel_window_overlap(offset)) psx_kernel_bless_note_range(offset, len);
  for (uint32_t p = first; p <= last; ++p) set_bit(dirty_ram_bitmap, p);
  ++g_dirty_ram_code_gen;
}

// Run at game start to drop marks left on the game's own text, while marks below 0x10000 stay.
// With the default bounds it clears pages 16 to 151.
void dirty_ram_clear_image_baseline(void) {
  if (g_overlay_region_floor <= 0x10000u) return;
  const uint32_t lo = g_text_image_lo > 0x10000u ? g_text_image_lo : 0x10000u;
  const uint32_t hi = g_overlay_region_floor < 0x200000u ? g_overlay_region_floor : 0x200000u;
  if (lo >= hi) return;
  // The upper bound rounds up, so a page that straddles the overlay floor loses its mark too; its
  // part above the floor still counts as dirty by the rule.
  for (uint32_t p = lo >> 12; p < ((hi + 0xFFFu) >> 12); ++p) clr_bit(dirty_ram_bitmap, p);
}

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }
uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < DIRTY_RAM_PAGE_WORDS ? dirty_ram_bitmap[i] : 0; }
uint32_t dirty_ram_get_bitmap_word_count(void) { return DIRTY_RAM_PAGE_WORDS; }

// Words beyond n keep their old value. The generation moves even when words is null.
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n) {
  if (n > DIRTY_RAM_PAGE_WORDS) n = DIRTY_RAM_PAGE_WORDS;
  if (words) memcpy(dirty_ram_bitmap, words, n * sizeof(uint32_t));
  ++g_dirty_ram_code_gen;
}

// The registered text image and its bounds survive this; only marks, generations and execution
// records are cleared.
void dirty_ram_reset_for_boot(void) {
  memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
  s_diverged_pages = 0;
  ++g_dirty_ram_code_gen;
  memory_store_observers_changed();
}

void dirty_ram_register_text_image(uint32_t offset, const uint8_t* image, uint32_t len) {
  if (len == 0 || offset > kRamEnd || image == nullptr) return;
  const uint32_t room = 0x200000u - offset;
  const uint32_t n = len < room ? len : room;
  // Copied before the old buffer is released, so image may point into the current reference.
  std::vector<uint8_t> copy(image, image + n);
  s_text_copy.swap(copy);  // the old copy is freed when `copy` goes
  text_ref_image = s_text_copy.data();
  text_ref_lo = offset;
  text_ref_hi = offset + n;
  s_native_blocked = 0;
  s_diverged_pages = 0;
  s_exact_mismatches = 0;
  memset(s_last_mismatch, 0, sizeof s_last_mismatch);
  memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  memory_store_observers_changed();
}

int dirty_ram_text_image_registered(void) { return text_ref_image != nullptr; }

int dirty_ram_text_native_ok(uint32_t offset) {
  if (text_ref_image && offset >= text_ref_lo && offset < text_ref_hi) {
    const uint32_t page = offset >> 12;
    // Divergence is sticky: once one comparison fails, the whole page is refused without looking
    // at RAM again, until a bless, a resync, a boot reset or a new image clears the mark.
    if (bit(text_diverged_bitmap, page)) {
      ++s_native_blocked;
      return 0;
    }
    if (bit(text_modified_bitmap, page) || dirty_by_rule(offset)) {
      // Compares at most 256 bytes from the offset, less at the image's end. The window can cross
      // a page: 0x10F80 is checked through 0x1107F, and a mismatch there still marks the page of
      // 0x10F80.
      const uint32_t span = text_ref_hi - offset < 256u ? text_ref_hi - offset : 256u;
      const uint8_t* ram = memory_get_ram_ptr();
      if (memcmp(ram + offset, text_ref_image + (offset - text_ref_lo), span) != 0) {
        mark_diverged(page);
        ++s_native_blocked;
        return 0;
      }
    }
    // A dirty or modified page is still accepted when its bytes match the reference.
    return 1;
  }
  if (offset > kRamEnd) return 1;
  return dirty_by_rule(offset) ? 0 : 1;
}

// The exact check: all bytes of each suspect range must match. It neither reads nor sets the
// diverged marks, so a refusal lasts only as long as the bytes differ. Without an image the answer
// is 0.
int dirty_ram_text_native_ok_ranges(const DirtyRamTextRange* ranges, uint32_t count) {
  if (!text_ref_image || !ranges || count == 0) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = ranges[i].address & 0x1FFFFFFFu;
    const uint32_t len = ranges[i].length;
    // Written as a subtraction because a + len could wrap for a huge length.
    if (len == 0 || a < text_ref_lo || a >= text_ref_hi || len > text_ref_hi - a) {
      ++s_native_blocked;
      return 0;
    }
    bool suspect = false;
    // The first page is probed at the range's own start and later ones at their first byte:
    // 0x12340 with length 0x1000 probes 0x12340 and 0x13000.
    for (uint32_t p = a >> 12; p <= (a + len - 1) >> 12 && !suspect; ++p)
      suspect = bit(text_modified_bitmap, p) || dirty_by_rule(p << 12 > a ? p << 12 : a);
    if (!suspect) continue;
    const uint8_t* ref = text_ref_image + (a - text_ref_lo);
    if (memcmp(ram + a, ref, len) != 0) {
      uint32_t k = 0;
      while (k < len && ram[a + k] == ref[k]) ++k;
      s_last_mismatch[0] = a;
      s_last_mismatch[1] = len;
      s_last_mismatch[2] = a + k;
      s_last_mismatch[3] = k < len ? ram[a + k] : 0;
      s_last_mismatch[4] = k < len ? ref[k] : 0;
      ++s_exact_mismatches;
      ++s_native_blocked;
      return 0;
    }
  }
  return 1;
}

int dirty_ram_text_native_ok_ranges_from(const DirtyRamTextRange* ranges, uint32_t count, uint32_t) {
  return dirty_ram_text_native_ok_ranges(ranges, count);
}

// Makes source the new reference for the part of the range inside the image. Answers 1 only if
// reference bytes changed.
int dirty_ram_text_bless(uint32_t offset, const uint8_t* source, uint32_t len) {
  if (!text_ref_image || !source || len == 0) return 0;
  uint32_t lo = offset, hi = offset + len;
  if (hi < lo) hi = 0xFFFFFFFFu;
  if (lo < text_ref_lo) {
    // Source moves along with the clipped start: with the image at 0x10000, offset 0xFF00 and
    // length 0x200, the first 0x100 bytes are skipped and the next 0x100 copied.
    source += text_ref_lo - lo;
    lo = text_ref_lo;
  }
  if (hi > text_ref_hi) hi = text_ref_hi;
  if (lo >= hi) return 0;
  uint8_t* ref = s_text_copy.data() + (lo - text_ref_lo);
  if (memcmp(ref, source, hi - lo) == 0) return 0;
  memcpy(ref, source, hi - lo);
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; ++p) {
    if (bit(text_diverged_bitmap, p)) {
      // The modified bits stay set, so the next query on such a page compares its bytes afresh.
      clr_bit(text_diverged_bitmap, p);
      if (s_diverged_pages) --s_diverged_pages;
    }
  }
  return 1;
}

void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, uint32_t* out_last) {
  if (out_count) *out_count = s_exact_mismatches;
  // out_last needs room for five words.
  if (out_last) memcpy(out_last, s_last_mismatch, sizeof s_last_mismatch);
}

uint64_t dirty_ram_text_native_blocked(void) { return s_native_blocked; }
uint32_t dirty_ram_text_diverged_pages(void) { return s_diverged_pages; }
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) {
  return i < DIRTY_RAM_PAGE_WORDS ? text_modified_bitmap[i] : 0;
}
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) {
  return i < DIRTY_RAM_PAGE_WORDS ? text_diverged_bitmap[i] : 0;
}

void dirty_ram_text_guard_resync_after_restore(void) {
  memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  s_diverged_pages = 0;
}

void overlay_watch_set_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_range(offset, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; ++p) set_bit(overlay_watch_bitmap, p);
  memory_store_observers_changed();
}

void overlay_watch_clear_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_range(offset, len, &first, &last)) return;
  // Watches are not counted per page, so this also ends any other watch that shares a page with
  // the range.
  for (uint32_t p = first; p <= last; ++p) clr_bit(overlay_watch_bitmap, p);
  memory_store_observers_changed();
}

// Meant for comparing with a sum taken earlier over the same range: generations 3 and 5 give 8,
// and one bump on either page gives 9.
uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t len) {
  uint32_t first, last, sum = 0;
  if (!page_range(offset, len, &first, &last)) return 0;
  for (uint32_t p = first; p <= last; ++p) sum += overlay_page_gen[p];
  return sum;
}

void overlay_watch_invalidate_after_ram_restore(void) {
  // Bumping each page changes the sum of any non-empty range, by 3 for three pages, so sums saved
  // before the restore no longer match.
  for (uint32_t& g : overlay_page_gen) ++g;
  overlay_loader_note_code_write();
  dirty_ram_text_guard_resync_after_restore();
  psx_kernel_bless_note_range(0, 0x200000u);
  overlay_loader_resync_validation_after_restore();
}

}  // extern "C"
