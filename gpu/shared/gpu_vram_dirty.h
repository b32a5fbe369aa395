// Which of the 512 rows of the 1x VRAM changed since a consumer last took a
// copy. Netplay rollback keeps a VRAM mirror per tick; with this record the
// savestate writer refreshes only the rows that changed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exported so that pixel writers can test it inline before marking.
extern int g_psx_vram_dirty_tracking;

// On: every row counts as dirty. Off: all marks are dropped.
void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking(void);

// Sets one row's bit (row modulo 512) without looking at the switch.
void gpu_vram_dirty_mark_row_impl(int row);
void gpu_vram_dirty_mark_rows(int first, int count);
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_mark_all(void);
void gpu_vram_dirty_clear(void);

int gpu_vram_dirty_any(void);
unsigned gpu_vram_dirty_row_count(void);
// Eight 64-bit words; row r is bit (r & 63) of word (r >> 6).
const uint64_t* gpu_vram_dirty_mask(void);

// PSX_NET_VRAM_DIRTY_VERIFY, read once.
int gpu_vram_dirty_verify_enabled(void);

#ifdef __cplusplus
}
#endif
