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

void dirty_ram_reset_for_boot(void);

// Marks the pages of RAM [offset, offset + length) dirty and bumps the code
// generation; nothing for length 0 or an offset above 0x1FFFFF.
void dirty_ram_mark_executable_range(uint32_t offset, uint32_t length);

#ifdef __cplusplus
}
#endif
