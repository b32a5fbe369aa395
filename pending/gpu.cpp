// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"

extern "C" {

// Diagnostics fed by the executors.
void gp0_ring_record(const uint32_t*, int) {}
int spw_active = 0;
int spw_occ_armed = 0;
void gpu_spw_note_sighting(int, int, int, int, int, int, uint32_t) {}
void spw_occlude(int, int, int, int) {}
void gpu_a0_history_start(int, int, int, int) {}
void gpu_a0_history_word(uint32_t) {}
void gpu_c0_history_start(int, int, int, int) {}
void gpu_c0_history_read(uint32_t, int) {}

// Widescreen census and ordering-table pre-pass: not built yet, so the
// automatic UI squash finds no element.
int ws_census_on = 1;
void ws_census_append(const uint32_t*, int, uint32_t) {}
int ws_prepass_find(uint32_t, int*, uint32_t*, uint64_t*) { return 0; }
void ws_prepass_discard(int) {}

// Ordering-table rank and pre-pass of a DMA linked-list walk.
void gpu_ws_begin_linked_list(void) {}
void gpu_ws_end_linked_list(void) {}
void gpu_ws_restore_linked_list_rank(int) {}
void gpu_ws_prepass_linked_list(uint32_t) {}
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t) {}

}  // extern "C"

// ---- Until texture correction and the Vulkan host functions land (called
// by the session pass, pacing and the control API).
#include "host/frame_calls.h"

extern "C" {
void gpu_texture_correction_set(int) {}
void vk_renderer_restage_vram_after_savestate(void) {}
}  // extern "C"

// ---- The Vulkan presents, until they land.
// Display services the presentation step asks: no split screen, no sprite
// watch, no native-wide columns, an empty widescreen record.
extern "C" {
void vk_renderer_sync_cpu(void) {}
int vk_renderer_present_vram(int, int, int, int, int, int) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }
void vk_renderer_present_cpu(const uint32_t*, int, int, int, int) {}
void vk_renderer_present_blank(void) {}

int gpu_sprite_watch_query(int, int*, int*, int*) { return 0; }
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
