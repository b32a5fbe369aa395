// What the OpenGL presentation asks of the modules above the GPU: the menus,
// toasts and rewind strip it composites, the screenshot hand-over and PNG
// writer of the front end, the vsync pacer's cadence question and the
// latency ring. The GPU sits below them, so it declares exactly these entry
// points here; ui/, host/ and debug/ define them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- On-screen display (toasts, status, volume bar).
void host_osd_set_layout(int width, int height);
int host_osd_needs_present(void);
int host_osd_image(const uint32_t** pixels, int* w, int* h);
int host_osd_volume_image(const uint32_t** pixels, int* w, int* h);
int host_osd_present_done(void);

// ---- Rewind strip and save-state menu.
float psx_rewind_slide(void);
int psx_rewind_overlay_image(const uint32_t** pixels, int* w, int* h);
void psx_savestate_menu_set_layout(int width, int height);
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* w, int* h);

// ---- F10 menu.
int psx_video_menu_ui_scale(int out_w, int out_h);
void psx_video_menu_set_layout(int width, int height, int ui_scale);
int psx_video_menu_bar_px(int out_w, int out_h);
int psx_video_menu_needs_present(void);
void psx_video_menu_prepare(void);
int psx_video_menu_overlay_image(const uint32_t** pixels, int* w, int* used_h);

// ---- Screenshots, PNG files, pacing and latency.
int present_shot_take(char* buf, int size);
void present_shot_done(int ok);
// 1 only when the file was written and closed without error.
int png_write_rgb_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);
int psx_present_vsync_owns_cadence(void);
void latency_ring_mark(int mark);

#ifdef __cplusplus
}
#endif
