// The render back-end table: every drawing, VRAM-transfer and display-readout
// request of the GPU core goes through one table of operations, reached via
// the gr_* forwarding functions. Exactly one table is active at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A name followed by 38 operations, in this fixed order. colour15 values are
// VRAM pixels, colour24 values 0xBBGGRR as in GP0 command words. Output pixels
// of the render_* operations are 0xFFRRGGBB.
typedef struct GrBackend {
  // The name is a pointer like the slots below it, which lets the size assertion further down
  // count the whole table in pointer units.
  const char* name;
  // Choosing a back end with gr_set_backend does not run this, so a newly chosen table still needs
  // gr_init with the VRAM buffer.
  void (*init)(uint16_t* vram);
  void (*set_scale)(int scale);
  int (*scale)(void);
  void (*set_texture_filter)(int enable);
  int (*texture_filter)(void);
  // The draw operations have no blending parameter. Blending is state held by the back end, so it
  // has to be set before the primitive it is meant for.
  void (*set_semi_transparency)(int enable, int mode);
  void (*set_mask_bits)(int set_bit, int check_bit);
  void (*set_texture_window)(uint32_t window);
  // The plain textured triangle and rectangles carry no colour of their own, so their modulation
  // colour and raw-texture choice have to arrive here first. The shaded textured triangle takes
  // both as arguments instead.
  void (*set_color_modulation)(int r, int g, int b, int raw_texture);
  // Extra vertex positions for a triangle, sent ahead of it because the draw operations have room
  // for one integer x, y pair per corner. A caller with no such positions passes valid as 0.
  void (*set_precise_triangle)(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t x2, int32_t y2);
  // The three weights have the form gpu_perspective_weights produces, with the largest equal to 1.
  // That function returns 0 and leaves its output alone when a depth is 0, so weights from such a
  // call must not be passed as valid.
  void (*set_perspective_triangle)(int valid, float q0, float q1, float q2);
  // The colour is one finished VRAM pixel, so a 24-bit command colour has to be reduced first.
  // With c24_to_c15, 0xFF8040 gives red 0x40 >> 3 = 8, green 0x80 >> 3 = 16 and blue 0xFF >> 3 =
  // 31, packed as 8 | 16 << 5 | 31 << 10 = 0x7E08.
  void (*fill_rect)(int x, int y, int w, int h, uint16_t colour15);
  void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15);
  // Corner colours arrive already cut to five bits a channel, so nearby shades can coincide before
  // interpolation starts: red 0x40 and red 0x47 both become 8.
  void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                                int y2, uint16_t c2);
  // CLUT position and texture page are 16 bits wide here but int in the gr_ function, which casts
  // them. Positions made by clut_x_of and clut_y_of fit easily, since they reach at most 63 * 16 =
  // 1008 and 511.
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                 int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                 uint16_t texpage);
  // Each corner's colour follows its own u, v pair, and keeps eight bits a channel, unlike the
  // Gouraud triangle's 16-bit colours. Mixing up the argument order still compiles, because
  // integers convert silently.
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                        int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                        int u2, int v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t texpage, int raw_texture);
  void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour15);
  // One texture position is enough here because the rectangle has no separate texture size.
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                             uint16_t clut_y, uint16_t texpage);
  // Two texture corners are passed, so the texture span need not equal w by h as drawn on screen.
  void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                    uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
  void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t colour15);
  void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
  // The pitch counts bytes although out points to 32-bit pixels: a tightly packed row of 320
  // pixels has a pitch of 1280. No buffer size is passed, so the caller must provide enough room
  // for the rows it asks for.
  int (*render_display)(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
  int (*render_display_hires)(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
  void (*vram_write)(int x, int y, uint16_t pixel);
  uint16_t (*vram_read)(int x, int y);
  // The const source marks the direction: pixels are read from the caller's buffer and go into
  // VRAM. The operation below goes the other way and writes to the caller's buffer.
  void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* pixels);
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* pixels);
  void (*set_draw_area)(int x0, int y0, int x1, int y1);
  void (*get_draw_area)(int* x0, int* y0, int* x1, int* y1);
  void (*set_draw_offset)(int x, int y);
  // The wide operations form a group that a table may be unable to serve. gr_wide_supported
  // answers for the active table, so an answer obtained before a switch of back end may no longer
  // hold.
  void (*wide_configure)(int wide_w, int wide_off);
  // A wide surface is named by its base here and in the clear, display and dump operations, so the
  // same base has to be used to draw into a surface and to read it back.
  void (*wide_set_target)(int base);
  void (*wide_disable_target)(void);
  void (*wide_clear)(int base, int y, int h, uint16_t colour15);
  void (*wide_clear_margins)(int base, int y, int h, uint16_t colour15, int flags);
  int (*render_wide_display)(uint32_t* out, int pitch_bytes, int base, int y, int h);
  // The caller does not know the surface's size beforehand, so the dimensions come back through
  // width and height, while capacity tells the operation how much room out has.
  int (*wide_dump_full)(uint32_t* out, int capacity, int* width, int* height, int base);
} GrBackend;

// The built-in tables are const. To replace a single operation, copy a table, change the copy and
// activate it with gr_set_backend_table.
extern const GrBackend SW_BACKEND;  // "software"
extern const GrBackend GL_BACKEND;  // "opengl"
extern const GrBackend VK_BACKEND;  // "vulkan"

// 1 OpenGL, 2 Vulkan (each falls back to software when unavailable), anything
// else software. Does not call the table's init.
void gr_set_backend(int which);
// 0 software, 1 OpenGL, 2 Vulkan.
int gr_backend(void);
// Makes a caller's table active without changing gr_backend(): test and tool
// back ends (recorders, null back ends) plug in here.
void gr_set_backend_table(const GrBackend* table);
// This identifies a caller's own table too, which gr_backend() cannot do because its number stays
// unchanged when such a table is plugged in.
const GrBackend* gr_backend_table(void);

// Call it after the back end has been chosen, since it reaches whichever table is active at that
// moment.
void gr_init(uint16_t* vram);
void gr_set_scale(int scale);
int gr_scale(void);
void gr_set_texture_filter(int enable);
int gr_texture_filter(void);
// C++ callers normally get this function's inlined body from the macro below, while C callers link
// to the exported function. Both go through gr_hot.
void gr_set_semi_transparency(int enable, int mode);
// Mask bits and the texture window have no slot in gr_hot, so these two calls are not among the
// inlined forwarders.
void gr_set_mask_bits(int set_bit, int check_bit);
void gr_set_texture_window(uint32_t window);
void gr_set_color_modulation(int r, int g, int b, int raw_texture);
void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2);
// In C++ the call goes straight from here to gr_hot.fill_rect and on to the back end, with the
// arguments unchanged.
void gr_fill_rect(int x, int y, int w, int h, uint16_t colour15);
// Unlike the fill above, the copy has no hot slot. A wrapper that intercepts drawing through
// gr_hot alone would therefore miss it.
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15);
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
// The int arguments for the CLUT and page are cut to 16 bits on the way to the table, so -1 would
// arrive as 65535 and 65536 as 0.
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                               int texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, int clut_x, int clut_y, int texpage,
                                      int raw_texture);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                           int texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  int clut_x, int clut_y, int texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15);
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gr_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
int gr_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
// The pixel is an int here, but the table's slot takes 16 bits, so a value above 0xFFFF cannot
// reach the back end whole.
void gr_vram_write(int x, int y, int pixel);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* pixels);
void gr_set_draw_area(int x0, int y0, int x1, int y1);
void gr_get_draw_area(int* x0, int* y0, int* x1, int* y1);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int wide_w, int wide_off);
void gr_wide_set_target(int base);
void gr_wide_disable_target(void);
void gr_wide_clear(int base, int y, int h, uint16_t colour15);
void gr_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags);
int gr_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h);
int gr_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base);
// 1 when the active table can render native-wide surfaces.
int gr_wide_supported(void);

#ifdef __cplusplus
}  // extern "C"

// One name and 38 operations make 39 pointers, or 312 bytes where pointers take 8. The check
// catches an added or removed slot, but not two slots swapped, so any table filled by position
// must be kept in step by hand.
static_assert(sizeof(GrBackend) == 39 * sizeof(void*), "name plus 38 operations");

// The active table's slots that the GP0 executor calls for every primitive,
// copied whenever the active table changes (gr_set_backend,
// gr_set_backend_table): a forwarder calls through the copy without first
// loading the table, and an empty optional slot is copied as an operation
// that does nothing, so its forwarder needs no test.
struct GrHotSlots {
  // Taking the type from the table keeps both in step: a changed signature in GrBackend carries
  // over to this copy, and a forwarder whose arguments no longer convert stops compiling.
  decltype(GrBackend::set_semi_transparency) set_semi_transparency;
  decltype(GrBackend::set_color_modulation) set_color_modulation;
  decltype(GrBackend::set_precise_triangle) set_precise_triangle;
  decltype(GrBackend::set_perspective_triangle) set_perspective_triangle;
  decltype(GrBackend::fill_rect) fill_rect;
  decltype(GrBackend::draw_flat_triangle) draw_flat_triangle;
  decltype(GrBackend::draw_gouraud_triangle) draw_gouraud_triangle;
  // This slot keeps the table's 16-bit CLUT and page parameters, so the narrowing takes place in
  // the forwarder before the call.
  decltype(GrBackend::draw_textured_triangle) draw_textured_triangle;
  decltype(GrBackend::draw_shaded_textured_triangle) draw_shaded_textured_triangle;
  decltype(GrBackend::draw_flat_rect) draw_flat_rect;
  decltype(GrBackend::draw_textured_rect) draw_textured_rect;
  decltype(GrBackend::draw_textured_rect_scaled) draw_textured_rect_scaled;
  decltype(GrBackend::draw_line) draw_line;
  // A further hot operation needs a slot here, a forwarder in the macro below and a line in the
  // code that fills gr_hot. Without the last, the forwarder would call through a pointer nobody
  // set.
  decltype(GrBackend::draw_shaded_line) draw_shaded_line;
};
// This is a copy, not a view. Editing an active caller-owned table in place leaves these pointers
// as they were, so activate the table again after a change. If the copy and the active table ever
// differed, fills and draws would reach one back end while VRAM transfers and copies reached
// another.
extern "C" GrHotSlots gr_hot;

// The forwarders of those slots are inlined into C++ callers: a call to a
// forwarder that only makes the table's call costs as much as the null back
// end's whole operation. The exported functions run the same bodies
// (gpu_render.cpp); taking an address gives those.
#define GR_HOT_FORWARDERS(SPEC)                                                                      \
  SPEC void gr_set_semi_transparency(int enable, int mode) {                                         \
    gr_hot.set_semi_transparency(enable, mode);                                                      \
  }                                                                                                  \
  SPEC void gr_set_color_modulation(int r, int g, int b, int raw_texture) {                          \
    gr_hot.set_color_modulation(r, g, b, raw_texture);                                               \
  }                                                                                                  \
  SPEC void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,       \
                                    int32_t x2, int32_t y2) {                                        \
    gr_hot.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);                                      \
  }                                                                                                  \
  SPEC void gr_set_perspective_triangle(int valid, float q0, float q1, float q2) {                   \
    gr_hot.set_perspective_triangle(valid, q0, q1, q2);                                              \
  }                                                                                                  \
  SPEC void gr_fill_rect(int x, int y, int w, int h, uint16_t colour15) {                            \
    gr_hot.fill_rect(x, y, w, h, colour15);                                                          \
  }                                                                                                  \
  SPEC void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15) { \
    gr_hot.draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour15);                                     \
  }                                                                                                  \
  SPEC void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,       \
                                     int x2, int y2, uint16_t c2) {                                  \
    gr_hot.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);                                \
  }                                                                                                  \
  SPEC void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1,        \
                                      int v1, int x2, int y2, int u2, int v2, int clut_x,            \
                                      int clut_y, int texpage) {                                     \
    gr_hot.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, (uint16_t)clut_x,  \
                                  (uint16_t)clut_y, (uint16_t)texpage);                              \
  }                                                                                                  \
  SPEC void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,    \
                                             int y1, int u1, int v1, uint32_t c1, int x2, int y2,    \
                                             int u2, int v2, uint32_t c2, int clut_x, int clut_y,    \
                                             int texpage, int raw_texture) {                         \
    gr_hot.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, \
                                         (uint16_t)clut_x, (uint16_t)clut_y, (uint16_t)texpage,      \
                                         raw_texture);                                               \
  }                                                                                                  \
  SPEC void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15) {                       \
    gr_hot.draw_flat_rect(x, y, w, h, colour15);                                                     \
  }                                                                                                  \
  SPEC void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,  \
                                  int texpage) {                                                     \
    gr_hot.draw_textured_rect(x, y, w, h, u, v, (uint16_t)clut_x, (uint16_t)clut_y,                  \
                              (uint16_t)texpage);                                                    \
  }                                                                                                  \
  SPEC void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, \
                                         int clut_x, int clut_y, int texpage) {                      \
    gr_hot.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, (uint16_t)clut_x,                   \
                                     (uint16_t)clut_y, (uint16_t)texpage);                           \
  }                                                                                                  \
  SPEC void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15) {                        \
    gr_hot.draw_line(x0, y0, x1, y1, colour15);                                                      \
  }                                                                                                  \
  SPEC void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {          \
    gr_hot.draw_shaded_line(x0, y0, c0, x1, y1, c1);                                                 \
  }

#ifndef GR_FORWARDERS_OUT_OF_LINE
extern "C" {
// With gnu_inline, an extern inline body serves inlining alone and emits no symbol, so including
// this header in many files creates no duplicate definitions. The exported functions must
// therefore be defined elsewhere. A source that defines GR_FORWARDERS_OUT_OF_LINE before the
// include skips these bodies and can expand the macro itself as ordinary functions.
GR_HOT_FORWARDERS(extern inline __attribute__((gnu_inline, always_inline)))
}
#endif
#endif
