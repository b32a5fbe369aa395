// Rewind: a rolling history of in-memory machine states taken every few
// presented frames, each with a 128 x 96 thumbnail, and the strip that lets
// the player step back to one of them.
//
// State owned: the resolved settings (environment over preferences, read
// once), the snapshot ring of raw savestate containers keyed by the rewind
// frame counter, the strip's list of ticks and thumbnails (oldest first), the
// selection, the strip's slide animation, pad-navigation memory and its
// 640 x 176 image.
//
// Invariants: the list holds exactly the ticks the ring holds, in ascending
// order; captures and loads run only at the core's safe point
// (psx_rewind_poll); nothing is captured while the strip is open or netplay
// runs; a load that fails leaves the machine, the ring and the list as they
// were. Emulation thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PSX_REWIND_STRIP_W = 640, PSX_REWIND_STRIP_H = 176 };

// Configuration (the host calls them in this order at start-up).
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int depth);
void psx_rewind_set_interval(int interval);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown(void);
int psx_rewind_enabled(void);

// The value rules, without the environment: 1, 4, 8, 12 or 15 frames; 50,
// 100, 150 or 200 states; an FMV interval of 1..16.
int psx_rewind_snap_interval(int frames);
int psx_rewind_snap_depth(int states);
int psx_rewind_limit_fmv_interval(int frames);
// The settings in force (resolving them first).
void psx_rewind_settings(int* enabled, int* interval, int* fmv_interval, int* depth);
// Forgets the resolved settings, so the next entry point reads the
// environment again (tests).
void psx_rewind_forget_settings(void);

// Per presented frame.
void psx_rewind_note_frame(void);
void psx_rewind_present_tick(uint64_t now_ms);
int psx_rewind_needs_present(void);
float psx_rewind_slide(void);
int psx_rewind_is_open(void);
int psx_rewind_overlay_image(const uint32_t** pixels, int* w, int* h);

// The core's safe point: an accepted load (does not return when it
// succeeds) or a due capture.
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc_hint);

// Strip control.
int psx_rewind_toggle(void);
int psx_rewind_cancel(void);
int psx_rewind_accept(void);
void psx_rewind_move(int delta);
void psx_rewind_select(int index);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint64_t now_ms);
// A key that went down (not a repeat): acts at once, so a tap shorter than
// one sample of the held keys is not lost; the press then counts as held, so
// the next sample does not act on it again and holding it repeats.
void psx_rewind_nav_press(int left, int right, int accept, int cancel, uint64_t now_ms);
int psx_rewind_hit_thumb(int x, int y, int w, int h);
int psx_rewind_hit_action(int x, int y, int w, int h);  // 1 LOAD, 2 CLOSE
void psx_rewind_hover(int x, int y, int w, int h);
void psx_rewind_debug(int* open, int* selection, int* count, int* hover);

// The tick of list entry index (0 oldest), or 0xFFFFFFFF.
uint32_t psx_rewind_entry_tick(int index);
// The rewind frame counter and whether a capture is due.
uint32_t psx_rewind_frame(void);
// The allocator of the thumbnail and tick lists (calloc unless a test
// makes it fail).
extern void* (*g_psx_rewind_calloc)(size_t count, size_t size);
// The history's ring (null while unconfigured), for tests and diagnostics.
const struct RbeSnapRing* psx_rewind_ring(void);
int psx_rewind_capture_due(void);

#ifdef __cplusplus
}
#endif
