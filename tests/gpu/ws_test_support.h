// Puts the widescreen engine back to a known configuration before each test
// and ages every activity stamp out of reach by moving the frame counter on;
// draws the stretched backdrop scene the back ends' wide surfaces are held
// to the software wide pass with.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/render_backend.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_site_tables.h"

namespace ws_test {

inline void reset_engine() {
  unsetenv("PSX_WS_FORCE_2D");
  gpu_ws_reload_env();
  gpu_ws_configure(4, 3, 0, 0, 0);
  gpu_ws_set_full_2d(0);
  gpu_ws_set_gte_game_mode(0);
  gpu_ws_set_precise_nclip(0);
  gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
  gpu_ws_set_margin_override(-1);
  gpu_ws_set_cull_guard_pixels(0);
  gpu_ws_set_activation_guard_pixels(0);
  gpu_ws_set_netplay_local_viewport(0, 0);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
  gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
  gpu_ws_set_negsub_cull_sites(nullptr, 0);
  gpu_ws_set_vxrange_cull_sites(nullptr, 0);
  gpu_ws_set_depth_cull_sites(nullptr, 0);
  gpu_ws_set_plane_nx_sites(nullptr, 0);
  gpu_ws_set_xclip_load_sites(nullptr, 0);
  gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
  gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
  static const int w[] = {320, 321}, h[] = {224, 241};
  gpu_ws_set_cull_imms(w, 2, h, 2);
  gpu_ws_set_auto_hooks(0, 0);
  gpu_ws_set_angle_sites(nullptr, nullptr, 0);
  gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                         0, 0, 0, 0, nullptr, nullptr, nullptr);
  s_frame_count += 100000;
  psx_cycle_count += 100000000ull;  // any earlier movie output is long past
  mdec_init();
  ws_fmv_cache_reset();
}

inline void next_frame(int n = 1) { s_frame_count += uint64_t(n); }

// Covered surface columns of rows 16 .. 215 of a 448-wide surface (margin
// 64, base 0), one bit per column, drawn by table t: textured backdrop
// triangles and a rectangle stretched about the band's centre by pct
// percent (100: drawn where they are). Empty when a row cannot be read.
// Texture filtering, precise positions and blending are switched off
// first; the surface configuration and the stretch are off afterwards.
inline std::vector<std::vector<bool>> stretched_cover(const GrBackend* t, int pct) {
  const int W = 448, M = 64;
  const int page_x = 512;  // 15-bit page 8
  const int texpage = 8 | (2 << 7);
  t->wide_configure(0, 0);
  t->wide_configure(W, M);
  t->wide_set_target(0);
  t->wide_clear(0, 0, 512, 0);
  gpu_ws_set_nw_phase_backdrop(1);  // every primitive of the early phase is a backdrop
  next_frame();
  g_ws_bd_stretch_on = 1;
  g_ws_bd_stretch_pct = pct;
  std::vector<uint16_t> tex(64 * 64, 0x03E0);
  t->vram_transfer_in(page_x, 0, 64, 64, tex.data());
  // Opaque, unfiltered, whole-pixel and affine, whatever earlier drawing set.
  t->set_texture_filter(0);
  t->set_semi_transparency(0, 0);
  t->set_mask_bits(0, 0);
  t->set_texture_window(0);
  t->set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
  t->set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  t->set_color_modulation(128, 128, 128, 1);
  // Thin, steep and wide triangles, each edge at a different slope.
  t->draw_textured_triangle(40, 16, 0, 0, 300, 40, 7, 0, 70, 120, 0, 7, 0, 0, texpage);
  t->draw_textured_triangle(150, 125, 0, 0, 153, 215, 7, 0, 149, 215, 0, 7, 0, 0, texpage);
  t->draw_textured_triangle(20, 130, 0, 0, 110, 131, 7, 0, 60, 190, 0, 7, 0, 0, texpage);
  t->draw_textured_rect(203, 150, 37, 20, 0, 0, 0, 0, texpage);
  std::vector<std::vector<bool>> rows;
  std::vector<uint32_t> row(W);
  for (int y = 16; y < 216; ++y) {
    if (t->render_wide_display(row.data(), W * 4, 0, y, 1) != W) return {};
    std::vector<bool> bits(W);
    for (int x = 0; x < W; ++x) bits[size_t(x)] = (row[size_t(x)] & 0xFFFFFF) != 0;
    rows.push_back(bits);
  }
  t->wide_disable_target();
  t->wide_configure(0, 0);
  g_ws_bd_stretch_on = 0;
  g_ws_bd_stretch_pct = 0;
  gpu_ws_set_nw_phase_backdrop(0);
  return rows;
}

// MIPS words for hand-assembled code.
inline uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
inline uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
  return rs << 21 | rt << 16 | rd << 11 | funct;
}
inline uint32_t slti(uint32_t rt, uint32_t rs, int imm) { return i_type(0x0A, rs, rt, uint32_t(imm)); }
inline uint32_t sltiu(uint32_t rt, uint32_t rs, int imm) { return i_type(0x0B, rs, rt, uint32_t(imm)); }
inline uint32_t addiu(uint32_t rt, uint32_t rs, int imm) { return i_type(0x09, rs, rt, uint32_t(imm)); }
inline uint32_t bltz(uint32_t rs, int off) { return i_type(0x01, rs, 0, uint32_t(off)); }
inline uint32_t bgez(uint32_t rs, int off) { return i_type(0x01, rs, 1, uint32_t(off)); }
inline uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0x21); }
inline uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0x23); }

}  // namespace ws_test
