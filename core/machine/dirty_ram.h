// Dirty-RAM pages, code generation, the reference text image and the
// overlay watch. The bus updates these on every RAM store, so the state is
// plain global storage that it can test inline.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIRTY_RAM_PAGE_WORDS 16u   // 512 pages of 4 KiB, one bit each

extern uint32_t dirty_ram_bitmap[DIRTY_RAM_PAGE_WORDS];
extern uint32_t g_dirty_ram_code_gen;
extern const uint8_t* text_ref_image;   // null while no text image is registered
extern uint32_t text_ref_lo;            // RAM range [lo, hi) of the image
extern uint32_t text_ref_hi;
extern uint32_t text_modified_bitmap[DIRTY_RAM_PAGE_WORDS];
extern uint32_t overlay_watch_bitmap[DIRTY_RAM_PAGE_WORDS];
extern uint32_t overlay_page_gen[512];

extern uint32_t text_diverged_bitmap[DIRTY_RAM_PAGE_WORDS];
extern uint32_t g_text_image_lo;          // start of the game's native text (RAM offset)
extern uint32_t g_overlay_region_floor;   // where the game loads overlays

// PSX_FORCE_INTERP (bit 0) and PSX_SHELLWIN_INTERP (bit 1): -1 until read.
// One word, so the inline rule below tests both switches with one load.
#define DIRTY_RAM_FORCE_INTERP 1
#define DIRTY_RAM_SHELLWIN_INTERP 2
extern int32_t g_dirty_ram_switches;

void dirty_ram_reset_for_boot(void);
int dirty_ram_is_dirty(uint32_t offset);

// The rule for a RAM offset (at most 0x1FFFFF) with both switches off: a
// marked page, the overlay region, or RAM between the kernel window and the
// game's text. The page bit first: the interpreter asks about code it runs,
// mostly on pages already marked, and the rule is an "or" of its tests.
static inline int dirty_ram_rule_switches_off(uint32_t offset) {
  if ((dirty_ram_bitmap[offset >> 17] >> ((offset >> 12) & 31)) & 1u) return 1;
  return offset >= g_overlay_region_floor || (offset > 0xFFFFu && offset < g_text_image_lo);
}

// dirty_ram_is_dirty for the interpreter's loop: the common case (both
// switches read and off) as bit tests, everything else through the function.
static inline int dirty_ram_is_dirty_inline(uint32_t offset) {
  if (g_dirty_ram_switches != 0) return dirty_ram_is_dirty(offset);
  if (offset > 0x1FFFFFu) return 0;
  return dirty_ram_rule_switches_off(offset);
}
void dirty_ram_mark_executable_range(uint32_t offset, uint32_t len);
void dirty_ram_clear_image_baseline(void);
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_get_bitmap_word_count(void);
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n);
// Re-reads PSX_FORCE_INTERP and PSX_SHELLWIN_INTERP at the next query.
void dirty_ram_reset_env_cache(void);

// The image is copied; registering again replaces (and frees) the old copy.
void dirty_ram_register_text_image(uint32_t offset, const uint8_t* image, uint32_t len);
int dirty_ram_text_image_registered(void);
int dirty_ram_text_native_ok(uint32_t offset);
typedef struct DirtyRamTextRange {
  uint32_t address;
  uint32_t length;
} DirtyRamTextRange;
int dirty_ram_text_native_ok_ranges(const DirtyRamTextRange* ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges_from(const DirtyRamTextRange* ranges, uint32_t count, uint32_t from);
int dirty_ram_text_bless(uint32_t offset, const uint8_t* source, uint32_t len);
void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, uint32_t* out_last);
uint64_t dirty_ram_text_native_blocked(void);
uint32_t dirty_ram_text_diverged_pages(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
void dirty_ram_text_guard_resync_after_restore(void);

void overlay_watch_set_range(uint32_t offset, uint32_t len);
void overlay_watch_clear_range(uint32_t offset, uint32_t len);
uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t len);
void overlay_watch_invalidate_after_ram_restore(void);

// Marks the pages of RAM [offset, offset + length) dirty and bumps the code
// generation; nothing for length 0 or an offset above 0x1FFFFF.
void dirty_ram_mark_executable_range(uint32_t offset, uint32_t length);

#ifdef __cplusplus
}
#endif
