// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_diag.h"

// ---- PGXP (precise geometry) is not built yet: nothing to switch on or
// off, and no provenance counted.
extern "C" {
void gpu_pgxp_rederive_enable(void) {}
void gpu_texture_provenance_stats(uint32_t* attempts, uint32_t* no_source, uint32_t* no_prov,
                                  uint32_t* zero_depth) {
  if (attempts) *attempts = 0;
  if (no_source) *no_source = 0;
  if (no_prov) *no_prov = 0;
  if (zero_depth) *zero_depth = 0;
}
}  // extern "C"

// ---- Until the Vulkan host functions land (called by the session pass,
// pacing and the control API).
#include "host/frame_calls.h"

extern "C" {
void vk_renderer_restage_vram_after_savestate(void) {}
}  // extern "C"

// ---- The Vulkan presents, until they land.
extern "C" {
void vk_renderer_sync_cpu(void) {}
int vk_renderer_present_vram(int, int, int, int, int, int) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }
void vk_renderer_present_cpu(const uint32_t*, int, int, int, int) {}
void vk_renderer_present_blank(void) {}
}  // extern "C"


// ---- The Vulkan back end's drawing, coherence, wide-surface and
// presentation modules. The getter reports the table unavailable, so a
// player's Vulkan choice is served by the software rasteriser (and the
// Vulkan context made for the window is given back).
#include "gpu/gpu_vk_internal.h"

extern "C" {

const GrBackend* vk_backend_get(void) { return nullptr; }

void vkb_set_semi_transparency(int, int) {}
void vkb_set_mask_bits(int, int) {}
void vkb_set_texture_window(uint32_t) {}
void vkb_set_color_modulation(int, int, int, int) {}
void vkb_set_precise_triangle(int, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void vkb_set_perspective_triangle(int, float, float, float) {}
void vkb_fill_rect(int, int, int, int, uint16_t) {}
void vkb_copy_rect(int, int, int, int, int, int) {}
void vkb_draw_flat_triangle(int, int, int, int, int, int, uint16_t) {}
void vkb_draw_gouraud_triangle(int, int, uint16_t, int, int, uint16_t, int, int, uint16_t) {}
void vkb_draw_textured_triangle(int, int, int, int, int, int, int, int, int, int, int, int,
                                uint16_t, uint16_t, uint16_t) {}
void vkb_draw_shaded_textured_triangle(int, int, int, int, uint32_t, int, int, int, int, uint32_t,
                                       int, int, int, int, uint32_t, uint16_t, uint16_t, uint16_t,
                                       int) {}
void vkb_draw_flat_rect(int, int, int, int, uint16_t) {}
void vkb_draw_textured_rect(int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {}
void vkb_draw_textured_rect_scaled(int, int, int, int, int, int, int, int, uint16_t, uint16_t,
                                   uint16_t) {}
void vkb_draw_line(int, int, int, int, uint16_t) {}
void vkb_draw_shaded_line(int, int, uint16_t, int, int, uint16_t) {}
int vkb_render_display(uint32_t*, int, int, int, int, int) { return 0; }
int vkb_render_display_hires(uint32_t*, int, int, int, int, int) { return 0; }
void vkb_vram_write(int, int, uint16_t) {}
uint16_t vkb_vram_read(int, int) { return 0; }
void vkb_vram_transfer_in(int, int, int, int, const uint16_t*) {}
void vkb_vram_transfer_out(int, int, int, int, uint16_t*) {}
void vkb_set_draw_area(int, int, int, int) {}
void vkb_wide_configure(int, int) {}
void vkb_wide_set_target(int) {}
void vkb_wide_disable_target(void) {}
void vkb_wide_clear(int, int, int, uint16_t) {}
void vkb_wide_clear_margins(int, int, int, uint16_t, int) {}
int vkb_render_wide_display(uint32_t*, int, int, int, int) { return 0; }

}  // extern "C"

// The upload queue and its flush: nothing is queued yet.
void up_add(int, int, int, int) {}
void flush_cpu_upload(void) {}
