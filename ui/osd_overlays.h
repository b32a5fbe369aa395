// What the on-screen display's software compositor reads of the other
// in-game overlays: the rewind strip, the save-state menu and the F10 menu
// bar. Their modules define these (a menu scale of 0 counts as 1).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Rewind strip
int psx_rewind_needs_present(void);
float psx_rewind_slide(void);  // 0 hidden .. 1 fully shown
int psx_rewind_overlay_image(const uint32_t** pixels, int* w, int* h);

// ---- Save-state menu
int psx_savestate_menu_needs_present(void);  // the menu is open
void psx_savestate_menu_set_layout(int width, int height);
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* w, int* h);

// ---- F10 menu bar
int psx_video_menu_ui_scale(int out_w, int out_h);
void psx_video_menu_set_layout(int width, int height, int ui_scale);
// Gives the canvas, its layout width and the height in use.
int psx_video_menu_overlay_image(const uint32_t** pixels, int* w, int* used_h);
int psx_video_menu_bar_px(int out_w, int out_h);

#ifdef __cplusplus
}
#endif
