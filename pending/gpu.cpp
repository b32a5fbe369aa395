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

// Backdrop stretch switches of the OpenGL renderer, read by the software
// rasteriser's wide pass.
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;

// Ordering-table rank and pre-pass of a DMA linked-list walk.
void gpu_ws_begin_linked_list(void) {}
void gpu_ws_end_linked_list(void) {}
void gpu_ws_restore_linked_list_rank(int) {}
void gpu_ws_prepass_linked_list(uint32_t) {}
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t) {}

}  // extern "C"

// ---- Until texture correction and the hardware renderers' host functions
// land (called by the session pass, pacing and the control API).
#include "host/frame_calls.h"

extern "C" {
void gpu_texture_correction_set(int) {}
void gl_renderer_set_scanlines(int, float) {}
void gl_renderer_set_display_aspect(int, int) {}
int gl_renderer_interpolation_owns_cadence(void) { return 0; }
void gl_renderer_invalidate_present(void) {}
}  // extern "C"

// ---- Hardware renderers' host present API: nothing presents through
// OpenGL yet, so the game window presents in software; every present and
// setter does nothing.
// Display services the presentation step asks: no split screen, no sprite
// watch, no native-wide columns, an empty widescreen record.
extern "C" {
int gl_renderer_set_bezel(const unsigned char*, int, int) { return 0; }
int gl_renderer_set_interpolation(int, int, double, double, double) { return 0; }
void gl_renderer_set_interpolation_suspended(int) {}
void gl_renderer_present_vram(int, int, int, int, int, int) {}
int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
void gl_renderer_present(const uint32_t*, int, int, int, int, int) {}
void gl_renderer_present_blank(void) {}
int gl_renderer_present_hold_last(void) { return 0; }
void gl_renderer_set_present_native_size(int, int) {}
void gl_renderer_set_fmv_filter(unsigned) {}
// No OpenGL presentation yet: the window presents in software.
int gl_renderer_presents(void) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }

int gpu_sprite_watch_query(int, int*, int*, int*) { return 0; }
}  // extern "C"

// ---- Until the widescreen engine and the OpenGL presenter's scale land
// (called by the host's video state): nothing to configure, no native size.
#include "host/event_hooks.h"
extern "C" {
void gl_renderer_set_integer_scale(int) {}
void gl_renderer_get_present_native_size(int*, int*) {}
}  // extern "C"

// ---- The Vulkan back end's wide-surface and presentation modules. The
// getter reports the table unavailable until the presents land, so a
// player's Vulkan choice is served by the software rasteriser (and the
// Vulkan context made for the window is given back).
#include "gpu/gpu_vk_internal.h"

extern "C" {

const GrBackend* vk_backend_get(void) { return nullptr; }

void vkb_wide_configure(int, int) {}
void vkb_wide_set_target(int) {}
void vkb_wide_disable_target(void) {}
void vkb_wide_clear(int, int, int, uint16_t) {}
void vkb_wide_clear_margins(int, int, int, uint16_t, int) {}
int vkb_render_wide_display(uint32_t*, int, int, int, int) { return 0; }

}  // extern "C"

