// The software rasteriser: the operations behind SW_BACKEND. The hardware
// renderers may call them directly to keep a 1x VRAM image of their own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The pointer comes without a size: VRAM is 1024 by 512 words of 16 bits, so the buffer has to
// hold 524288 of them.
void sw_renderer_init(uint16_t* vram);
void sw_renderer_set_scale(int scale);
int sw_renderer_scale(void);
void sw_set_texture_filter(int enable);
int sw_texture_filter(void);
// The triangle, rectangle and line calls take no blend argument, so this has to be set before
// them. sw_wide_emit_tile sets its own values, so set these again after it instead of counting on
// the earlier ones.
void sw_set_semi_transparency(int enable, int mode);
void sw_set_mask_bits(int set_bit, int check_bit);
void sw_set_texture_window(uint32_t window);
void sw_set_color_modulation(int r, int g, int b, int raw_texture);
void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2);
uint32_t sw_perspective_triangle_count(void);
void sw_fill_rect(int x, int y, int w, int h, uint16_t colour15);
void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int raw_texture);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
// vkb_render_display first runs vk_rule_v, which outside netplay copies drawn words back to the
// CPU copy, and then returns this call's result; without that step the picture could lack what the
// GPU drew. The pitch counts bytes although out points to 32-bit pixels: a tightly packed row of
// 320 pixels is 1280.
int sw_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
// vkb_vram_write calls this before its context check and passes x and y unwrapped, so the CPU copy
// is written even when nothing can be uploaded.
void sw_vram_write(int x, int y, uint16_t pixel);
uint16_t sw_vram_read(int x, int y);
// The Vulkan back end calls this before it queues the rectangle, because its upload pass takes the
// words from the CPU copy and not from pixels.
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* pixels);
void sw_set_draw_area(int x0, int y0, int x1, int y1);
void sw_get_draw_area(int* x0, int* y0, int* x1, int* y1);
void sw_set_draw_offset(int x, int y);
void sw_wide_configure(int wide_w, int wide_off);
void sw_wide_set_target(int base);
void sw_wide_disable_target(void);
void sw_wide_clear(int base, int y, int h, uint16_t colour15);
void sw_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags);
int sw_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base);
// The configured surface width in 1x pixels (0 = native-wide off).
int sw_wide_width(void);
// One 16 x 16 sprite straight into the current wide surface, clipped to the
// 240 rows from row0; sets the modulation and semi-transparency it uses.
void sw_wide_emit_tile(int row0, int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       uint32_t colour24, int semi_enable, int semi_mode, int raw);

#ifdef __cplusplus
}
#endif
