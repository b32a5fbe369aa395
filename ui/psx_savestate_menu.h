// The save-state menu's view: a full-screen ARGB canvas listing three of the
// twelve save slots around the selection with their thumbnails and file
// times, a close button and a footer of actions, drawn in layout units
// (layout height / 480), plus the mouse hit tests against that geometry.
//
// State owned: the controller's last open state and selection, the hover
// states, the dirty flag, the canvas (a static 1280 x 720 buffer, replaced
// once by a 3840 x 2160 one for larger layouts) and the thumbnails read at
// each redraw. Invariants: the canvas is redrawn only when dirty; the
// layout never exceeds the canvas capacity. Emulation thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void psx_savestate_menu_set_state(int open, int slot);
void psx_savestate_menu_set_layout(int width, int height);
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);
int psx_savestate_menu_needs_present(void);
void psx_savestate_menu_note_slots_changed(void);

// Window position (x, y) in a window of w x h.
int psx_savestate_menu_hit_close(int x, int y, int w, int h);
int psx_savestate_menu_hit_slot(int x, int y, int w, int h);    // slot or -1
int psx_savestate_menu_hit_action(int x, int y, int w, int h);  // 1 Load, 2 Save, 3 Back
void psx_savestate_menu_hover(int x, int y, int w, int h);

// For tests and benchmarks: the canvas capacity, the unit, and whether a
// redraw is pending.
void psx_savestate_menu_canvas_info(int* cap_w, int* cap_h, float* unit, int* dirty);

#ifdef __cplusplus
}
#endif
