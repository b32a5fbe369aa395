// The widescreen engine: the state and transforms the GP0 executors
// consult and the hooks of a DMA linked-list walk. The queries the GTE makes
// while projecting (core/gte/gte_ws_hooks.h) and the hooks the interpreter asks
// at widescreen code sites (runcode/ws_site_hooks.h) are declared by their
// callers' folders and defined by the engine, like everything here.
#pragma once

#include <stdint.h>

#include "core/gte/gte_ws_hooks.h"
#include "runcode/ws_site_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

// The widescreen engine's state and transforms that the GP0 executors consult.
extern int ws_mode;  // 0 off, 1 stretch, 2 native wide
extern int ws_xnum, ws_xden;  // stretch-mode squash ratio
extern int ws_hud_sprt;
extern int ws_clear_reveal;
extern int ws_local_viewport_cfg;
extern int ws_precise_nclip_cfg;  // precise n-clip wanted (PGXP runs for it)
extern int ws_census_on;
extern uint32_t ws_last_3d_stamp;
extern uint32_t s_bg_phase_frame;
extern int s_bg_phase_over;

int gpu_ws_present_native_43(void);
int ws_native_wide_active(void);
int ws_nw_offset(void);
// The display width primitives are placed against: the local player's
// half while the netplay local viewport applies, else the display's width
// (320 while it has none).
int ws_disp_w(void);
int ws_local_viewport_layout(int* x, int* half_w, int* wide_w, int* extra_half);
int ws_local_viewport_draw_target(int* x);
int ws_display_viewport_draw_target(int* x);
int gpu_ws_netplay_local_viewport_base_x(void);
// The local player's half-screen widened to the target aspect while the
// netplay local viewport applies; 0 otherwise.
int gpu_ws_netplay_local_viewport_width(void);
// Extra display columns native-wide rendering adds (0 when not active).
int ws_nw_extra(void);
// Publishes the widescreen debug gate's per-frame match counters and resets
// them (once per presented OpenGL frame).
void psx_ws_dbg_gate_frame_snapshot(void);

// The widescreen engine's diagnostic record, in the debug server's order.
typedef struct GpuWsDebug {
  int32_t configured;
  int32_t active;
  int32_t game_mode;
  int32_t present_native_43;
  int32_t x_margin;
  int32_t activation_margin;
  int32_t squash[2];
  int32_t mode;
  int32_t nw_extra;  // twice the native-wide offset
  uint64_t cur_frame;
  int32_t last_tag_frame;
  int32_t last_3d_frame;
  int32_t gte_verts;
  int32_t last_world3d_frame;
  int32_t ovh_prims;
  int32_t last_ovh_frame;
  int32_t auto_ui_configured;
  int32_t auto_ui_dense;
  int32_t ot_rank;
  uint64_t candidates;
  uint64_t transforms;
  uint64_t cone_calls, cone_identity_43, cone_vanilla_keep, cone_visible_keep, cone_guard_keep,
      cone_hysteresis_keep, cone_outside_reject, cone_queue_reject;
  uint32_t queue_highwater[3];
  uint64_t angle_calls, angle_identity_43;
  uint32_t max_vanilla, max_widened;
} GpuWsDebug;
// Fills the record; null is ignored.
void gpu_ws_get_debug(GpuWsDebug* out);
void ws_nw_sync_target(void);
void split_trace_note_draw_area(void);
// Vblank: closes this frame's split-screen trace and ages the halves.
void split_trace_vblank(void);
int psx_ws_prim_is_tagged(void);
int ws_tagged_anchor(int* anchor);
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);
int ws_sprt_fixed_transform(int* x, int y, int w);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
void ws_auto_ui_transform_quad(int xs[4], const int ys[4]);
void ws_expand_fullscreen_rect(int* x, int y, int* w, int h);
int ws_nw_hud_shift(int x, int w);
void ws_nw_hud_shift_vertices(int* xs, int n);
void ws_nw_backdrop_stretch_quad(int xs[4], const int ys[4]);
void ws_repeat_textured_rect_reveal(int x, int y, int w, int h, int u, int v, int clut_x,
                                    int clut_y);
// 1 when the packet at src holds a fresh black-reveal tag whose word count and
// content match the command being executed.
int ws_black_reveal_tag_match(uint32_t src, const uint32_t* cmd, int count);
// One polygon overhanging the screen by more than the guard, this frame.
void ws_note_overhang(void);
// ---- Packet tags and the stretch-mode squash of 2D elements

// The anchor squash of stretch mode: x moved towards anchor a by
// ws_xnum/ws_xden, rounding half away from zero; a width keeps at least 1.
static inline int ws_squash_about(int x, int a) {
  const int d = x - a;
  const int r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
  return a + (ws_xnum * d + r) / ws_xden;
}
static inline int ws_squash_width(int w) {
  const int v = (ws_xnum * w + ws_xden / 2) / ws_xden;
  return v < 1 ? 1 : v;
}

// Content hash of a packet of count words (the same everywhere in the engine).
uint64_t ws_packet_hash(const uint32_t* words, int count);
// The packet at a guest address when it is a whole drawing command inside
// the first 2 MiB: 1 with its words and count, else 0.
int ws_hud_command_words(uint32_t packet, uint32_t words[12], uint32_t* count);
// Tag writers, called by translated code inside the game's drawing functions.
void psx_ws_sprite_tag(struct CPUState* cpu);
void gpu_ws_tag_hud_prim(uint32_t node, int kind);
void gpu_ws_tag_black_reveal_rect(uint32_t node);
void gpu_ws_tag_repeat_rect(uint32_t node, uint32_t period);
// Consumers of the packet tags: 1 when src holds a fresh tag whose word count
// and content hash match the command; the HUD kind is -1, 0 or 1.
int ws_hud_tag_kind(uint32_t src, const uint32_t* cmd, int count, int* kind);
int ws_repeat_tag_period(uint32_t src, const uint32_t* cmd, int count, uint32_t* period);
// A fresh sprite tag for the node (src - 4) or the packet (src) address.
int ws_sprite_tagged_at(uint32_t src);
int ws_ui_anchor_for_bounds(int x, int w, int W);
int ws_auto_ui_anchor(int* anchor);
void gpu_ws_set_auto_ui_squash(int on);
extern int ws_auto_ui_squash;
extern uint64_t ws_auto_ui_candidate_count, ws_auto_ui_transform_count;
// The ordering-table pre-pass as the automatic UI squash reads it: the
// anchor, word count and content hash recorded for a masked packet address;
// discard empties it (stale counts a changed packet).
int ws_prepass_find(uint32_t packet, int* anchor, uint32_t* word_count, uint64_t* hash);
void ws_prepass_discard(int stale);
// The configured sprite anchor address (0 = none), and the note that a
// sprite tag was written this frame.
uint32_t ws_anchor_address(void);
void ws_note_sprite_tag(void);

// ---- Native-wide targets, margins and HUD shift

extern int ws_nw_hud_corners, ws_nw_hud_tag_rects, ws_nw_backdrop, ws_nw_flat_backdrop,
    ws_nw_phase_backdrop, ws_nw_textured_edges, ws_nw_textured_edge_pct;
extern uint32_t ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;
void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_hud_tag_rects(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
int gpu_ws_nw_flat_backdrop_enabled(void);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_nw_textured_edges(int on, int pct);
void gpu_ws_set_clear_reveal(int on);
// Width of the presented picture (the display width plus both margins
// while native-wide rendering is active).
int ws_nw_present_width(void);
// 1 and the frame buffer X when the primitive being drawn has a native-wide
// target (local viewport, displayed area or a known frame buffer).
int ws_nw_wide_target(int* x);

// ---- Backdrops and margin fill

extern int g_ws_bd_margin;  // <0 whole row, 0 off, >0 widen by that many columns
// Backdrop stretch switches (ws_backdrop.cpp), read by the software
// rasteriser's wide pass and the OpenGL renderer.
extern int g_ws_bd_stretch_on, g_ws_bd_stretch_pct;
// 1: the core's backdrop classification decides; 0: a geometric test with a
// tolerance of g_ws_bd_phase_thresh VRAM pixels around the band.
extern int g_ws_bd_phase_mode, g_ws_bd_phase_thresh;
// Stretch percent of textured edge primitives; below 1 the backdrop factor.
extern int g_ws_tex_edge_pct;
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;
extern int g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi, g_dbg_clut, g_dbg_match_n, g_dbg_match_tagged;
// At most WS_BACKDROP_SITE_CAPACITY sites are kept.
#define WS_BACKDROP_SITE_CAPACITY 16
void psx_ws_set_backdrop_sites(const uint32_t* addresses, int count);
int psx_ws_backdrop_ring_json(char* buf, int size);
void ws_bg_phase_note(uint32_t rank);
// 0 not a backdrop, 1 stretch over the margins, 2 textured edge primitive.
int psx_ws_prim_in_backdrop(void);

// GPU reset: tag tables' used flags, split-screen traces, movie cache.
void ws_tags_clear_used(void);
void split_trace_reset(void);
void ws_fmv_cache_reset(void);

// Ordering-table rank and pre-pass around a DMA linked-list walk.
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_ws_restore_linked_list_rank(int rank);
void gpu_ws_prepass_linked_list(uint32_t address);
void gpu_ws_validate_linked_list_header(uint32_t node_address, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_address, uint32_t word_count);
// An empty node (word_count 0) advances the rank by one.
void gpu_set_gp0_linked_list_node(uint32_t node_address, uint32_t word_count);

#ifdef __cplusplus
}
#endif
