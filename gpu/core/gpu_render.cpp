// The render back-end table and its gr_* forwarding functions. State: the
// active table, the copy of its hot slots (gr_hot) and the effective back
// end. Invariants: exactly one table is active, the software rasteriser until
// a selection is made; gr_hot always holds the active table's slots; every
// forwarding call reaches the active table unchanged.
// The exported forwarders are defined here, out of line.
#define GR_FORWARDERS_OUT_OF_LINE
#include "gpu/shared/render_backend.h"

#include <cstdio>

#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_renderer.h"

extern "C" {

// The entries are positional, so their order has to follow the slot order of GrBackend. Slots that
// share a signature, such as the plain and the hires display readout, could be swapped without the
// compiler noticing. Because the table is constexpr, it can also seed gr_hot at compile time.
constexpr GrBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
}  // extern "C"

namespace {

// Empty bodies that make_active puts into gr_hot when a table leaves one of these two slots null.
// A back end without precise or perspective triangles therefore still gives gr_hot a callable
// pointer, and the call simply has no effect.
void no_precise_triangle(int, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void no_perspective_triangle(int, float, float, float) {}

// The copy as the table holds it; the software table fills every slot.
constexpr GrHotSlots hot_slots_of(const GrBackend& t) {
  // Positional as well: the order has to match the members of GrHotSlots. A null slot is copied as
  // null, and make_active replaces the two that may be empty.
  return {t.set_semi_transparency,
          t.set_color_modulation,
          t.set_precise_triangle,
          t.set_perspective_triangle,
          t.fill_rect,
          t.draw_flat_triangle,
          t.draw_gouraud_triangle,
          t.draw_textured_triangle,
          t.draw_shaded_textured_triangle,
          t.draw_flat_rect,
          t.draw_textured_rect,
          t.draw_textured_rect_scaled,
          t.draw_line,
          t.draw_shaded_line};
}

// The active table; the software rasteriser serves until a selection is made.
const GrBackend* g_b = &SW_BACKEND;
// 0 is software, 1 OpenGL and 2 Vulkan. It holds what gr_set_backend ended up with, which differs
// from the request when the wanted back end was unavailable.
int g_effective = 0;

// Changes g_b and gr_hot together, so calls through the table and calls through the hot copy reach
// the same back end. The table is kept by pointer and must outlive its use, and t must not be null
// because it is dereferenced here.
void make_active(const GrBackend* t) {
  g_b = t;
  gr_hot = hot_slots_of(*t);
  if (gr_hot.set_precise_triangle == nullptr) gr_hot.set_precise_triangle = no_precise_triangle;
  if (gr_hot.set_perspective_triangle == nullptr)
    gr_hot.set_perspective_triangle = no_perspective_triangle;
}

// Keeps the low 16 bits: 0x12345 becomes 0x2345.
inline uint16_t n16(int v) { return static_cast<uint16_t>(v); }

}  // namespace

extern "C" {

// Initialised at compile time, so a draw call made from another static constructor already finds
// valid pointers. The value has to agree with the initial g_b, which is the software table too.
constinit GrHotSlots gr_hot = hot_slots_of(SW_BACKEND);

// Selects 1 for OpenGL, 2 for Vulkan and software for any other number. Neither init nor any state
// call is made on the new table here, so VRAM, scale, filter and drawing state reach it only
// through later gr_* calls.
void gr_set_backend(int which) {
  if (which == 1) {
    if (const GrBackend* t = gl_backend_get()) {
      make_active(t);
      g_effective = 1;
      std::printf("tarnwheel: renderer = opengl (%s)\n", t->name);
      // Flushed so that the line appears at once even when stdout is a pipe or a file and
      // therefore fully buffered.
      std::fflush(stdout);
      return;
    }
    std::printf("tarnwheel: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n");
    std::fflush(stdout);
  } else if (which == 2) {
    if (const GrBackend* t = vk_backend_get()) {
      make_active(t);
      g_effective = 2;
      std::printf("tarnwheel: renderer = vulkan (%s)\n", t->name);
      std::fflush(stdout);
      return;
    }
    std::printf("tarnwheel: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
    std::fflush(stdout);
  }
  // Reached for a software request, for an unknown number and after a failed getter; a successful
  // hardware choice has already returned above.
  make_active(&SW_BACKEND);
  g_effective = 0;
}

int gr_backend(void) { return g_effective; }

// A null table selects the software rasteriser. Otherwise the caller's table is used in place, not
// copied, apart from the hot slots.
void gr_set_backend_table(const GrBackend* table) { make_active(table ? table : &SW_BACKEND); }

const GrBackend* gr_backend_table(void) { return g_b; }

// Required slots are called without a check: every table fills them.
void gr_init(uint16_t* vram) { g_b->init(vram); }
void gr_set_scale(int scale) { g_b->set_scale(scale); }
int gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int enable) { g_b->set_texture_filter(enable); }
int gr_texture_filter(void) { return g_b->texture_filter(); }
void gr_set_mask_bits(int set_bit, int check_bit) { g_b->set_mask_bits(set_bit, check_bit); }
void gr_set_texture_window(uint32_t window) { g_b->set_texture_window(window); }

GR_HOT_FORWARDERS()

void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
  g_b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
}

int gr_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  return g_b->render_display(out, pitch_bytes, x, y, w, h);
}

int gr_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  return g_b->render_display_hires(out, pitch_bytes, x, y, w, h);
}

// The pixel arrives as an int and is cut to 16 bits before the table sees it.
void gr_vram_write(int x, int y, int pixel) { g_b->vram_write(x, y, n16(pixel)); }
uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }

void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels) {
  g_b->vram_transfer_in(x, y, w, h, pixels);
}

void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* pixels) {
  g_b->vram_transfer_out(x, y, w, h, pixels);
}

void gr_set_draw_area(int x0, int y0, int x1, int y1) { g_b->set_draw_area(x0, y0, x1, y1); }
void gr_get_draw_area(int* x0, int* y0, int* x1, int* y1) { g_b->get_draw_area(x0, y0, x1, y1); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }

// Native-wide slots are optional: an empty one does nothing or answers 0
// ("no image").
void gr_wide_configure(int wide_w, int wide_off) {
  if (g_b->wide_configure) g_b->wide_configure(wide_w, wide_off);
}

void gr_wide_set_target(int base) {
  if (g_b->wide_set_target) g_b->wide_set_target(base);
}

void gr_wide_disable_target(void) {
  if (g_b->wide_disable_target) g_b->wide_disable_target();
}

void gr_wide_clear(int base, int y, int h, uint16_t colour15) {
  if (g_b->wide_clear) g_b->wide_clear(base, y, h, colour15);
}

void gr_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags) {
  if (g_b->wide_clear_margins) g_b->wide_clear_margins(base, y, h, colour15, flags);
}

int gr_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h) {
  return g_b->render_wide_display ? g_b->render_wide_display(out, pitch_bytes, base, y, h) : 0;
}

int gr_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base) {
  return g_b->wide_dump_full ? g_b->wide_dump_full(out, capacity, width, height, base) : 0;
}

// One slot decides the answer: a table counts as supporting native-wide output when it can render
// the wide display, whatever its other wide slots hold.
int gr_wide_supported(void) { return g_b->render_wide_display ? 1 : 0; }

}  // extern "C"
