// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"

extern "C" {

// Hardware renderers: their tables carry only a name until they land, and
// the getters report them unavailable so selection falls back to software.
static constexpr GrBackend named_table(const char* name) {
  GrBackend t{};
  t.name = name;
  return t;
}
const GrBackend GL_BACKEND = named_table("opengl");
const GrBackend VK_BACKEND = named_table("vulkan");
const GrBackend* gl_backend_get(void) { return nullptr; }
const GrBackend* vk_backend_get(void) { return nullptr; }

// Vblank hand-off.
void gpu_vblank_tick(void) {}
void gpu_vblank_clear_deferred_present(void) {}
void gpu_vblank_flush_present(void) {}

// Display geometry.
void gpu_get_display_info(GpuDisplayInfo* out) {
  if (out) std::memset(out, 0, sizeof *out);
}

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
void gpu_clut_override_gate(uint32_t, uint32_t*) {}

// Widescreen engine: off, so every transform leaves the primitive as the
// game drew it.
int ws_mode = 0;
int ws_xnum = 1;
int ws_xden = 1;
int ws_hud_sprt = 0;
int ws_clear_reveal = 0;
int ws_local_viewport_cfg = 0;
int ws_census_on = 1;
uint32_t ws_last_3d_stamp = static_cast<uint32_t>(-1000);
uint32_t s_bg_phase_frame = static_cast<uint32_t>(-1);
int s_bg_phase_over = 0;

int gpu_ws_present_native_43(void) { return 0; }
int ws_native_wide_active(void) { return 0; }
int ws_nw_offset(void) { return 0; }
int ws_disp_w(void) { return 320; }
int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }
int ws_local_viewport_draw_target(int*) { return 0; }
int ws_display_viewport_draw_target(int*) { return 0; }
int gpu_ws_netplay_local_viewport_base_x(void) { return 0; }
void ws_nw_sync_target(void) {}
void split_trace_note_draw_area(void) {}
int psx_ws_prim_is_tagged(void) { return 0; }
int ws_tagged_anchor(int*) { return 0; }
int ws_sprt_fixed_transform(int*, int, int) { return 0; }
int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
void ws_auto_ui_transform_quad(int*, const int*) {}
void ws_expand_fullscreen_rect(int*, int, int*, int) {}
int ws_nw_hud_shift(int, int) { return 0; }
void ws_nw_hud_shift_vertices(int*, int) {}
void ws_nw_backdrop_stretch_quad(int*, const int*) {}
void ws_repeat_textured_rect_reveal(int, int, int, int, int, int, int, int) {}
int ws_black_reveal_tag_match(uint32_t, const uint32_t*, int) { return 0; }
void ws_note_overhang(void) {}
void ws_census_append(const uint32_t*, int, uint32_t) {}
void ws_tags_clear_used(void) {}
void split_trace_reset(void) {}
void ws_fmv_cache_reset(void) {}

}  // extern "C"

// Software rasteriser operations, until the rasteriser lands: they draw
// nothing and answer 0.
#include "gpu/gpu_sw_renderer.h"

extern "C" {

void sw_wide_configure(int, int) {}
void sw_wide_set_target(int) {}
void sw_wide_disable_target(void) {}
void sw_wide_clear(int, int, int, uint16_t) {}
void sw_wide_clear_margins(int, int, int, uint16_t, int) {}
int sw_render_wide_display(uint32_t*, int, int, int, int) { return 0; }
int sw_wide_dump_full(uint32_t*, int, int*, int*, int) { return 0; }

}  // extern "C"

#include "gpu/gpu_ws.h"

extern "C" {

// Widescreen queries of the GTE
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }

}  // extern "C"
