// Puts the widescreen engine back to a known configuration before each test
// and ages every activity stamp out of reach by moving the frame counter on.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/psx_cycles.h"
#include "core/session_hooks.h"
#include "devices/mdec.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_config.h"
#include "gpu/ws_aspect_cone.h"
#include "gpu/ws_site_tables.h"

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
