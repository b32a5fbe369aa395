// The widescreen engine's hooks the interpreter asks at widescreen code
// sites, the same hooks translated code calls at the sites the code
// generator marked. The engine lives in gpu/, above runcode/, so the
// interpreter declares them here and gpu/ defines them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every membership query answers 0 for an address in no table, and every
// hook returns the game's own value while no margin applies.
struct CPUState;
int psx_ws_angle_site(uint32_t pc, uint32_t insn, int* out);
int psx_ws_aspect_cone_site(struct CPUState* cpu, uint32_t pc, uint32_t insn, int result, int* out);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int result, int* out);
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_backdrop_site(uint32_t pc);
int psx_ws_is_cull_w_imm(int imm);
int psx_ws_auto_cull_on(void);
int psx_ws_activation_margin(void);
int psx_ws_x_margin(void);
int psx_ws_screen_x_bound(int v);
int psx_ws_player_x_bound(int v);
int psx_ws_depth_bound(int v);
int psx_ws_plane_nx(int v);
int psx_ws_xclip_bound(int v);
int psx_ws_cull_slti(int a, int imm);
int psx_ws_cull_slti_lower(int a, int imm);
int psx_ws_cull_sltiu(int a, int imm);
int psx_ws_cull_vxrange(int a, int imm);
int psx_ws_cull_bltz(int a);
int psx_ws_func_has_screen_cull(const uint32_t* words, int n);
int psx_ws_cull_bltz_at(const uint32_t* words, int n, int i);
// Backdrop scroll hooks; the interpreter sets g_ws_bd_from_interp before each
// psx_ws_backdrop_value call because it logs a richer ring entry itself.
extern int g_ws_bd_from_interp;
int psx_ws_backdrop_preload(void);
int psx_ws_backdrop_value(int value, int right_edge, int wc);
int psx_ws_backdrop_x(int x);
void psx_ws_backdrop_ring_note(uint32_t pc, int k, int wc, int o, int fin, int ext, uint32_t cam,
                               uint32_t cnt, uint32_t base, uint32_t dl);

// Native overlay libraries reach these through their callback table.
void psx_ws_sprite_tag(struct CPUState* cpu);
int psx_ws_cull_keep_result(int result, int keep);
int psx_ws_aspect_cone_result(uint32_t pc, int result, uint32_t object, int x, int z, int y);
int psx_ws_angle_widen(int angle);

#ifdef __cplusplus
}
#endif
