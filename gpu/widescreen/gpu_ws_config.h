// The widescreen engine's configuration and activity: the setters the host
// front end pushes the game's [widescreen] settings through, the margin and
// the per-frame decision between a wide and a plain 4:3 picture, and the
// netplay local viewport over a vertical split screen. The hooks the lower
// layers call are in gpu/widescreen/gpu_ws.h, core/gte/gte_ws_hooks.h and
// runcode/ws_site_hooks.h; the site tables are in gpu/widescreen/ws_site_tables.h and
// the aspect cone in gpu/widescreen/ws_aspect_cone.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Configuration (every flag argument is stored as 0 or 1)
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
void gpu_ws_set_full_2d(int on);
void gpu_ws_set_gte_game_mode(int on);
void gpu_ws_set_precise_nclip(int on);
// count is clamped to 0..WS_GAMEPLAY_GATE_CAPACITY; that many values are copied.
#define WS_GAMEPLAY_GATE_CAPACITY 16
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count);
// 0 or more forces the margin; negative returns to the computed one.
void gpu_ws_set_margin_override(int margin);
void gpu_ws_set_cull_guard_pixels(int pixels);        // clamped to 0..256
void gpu_ws_set_activation_guard_pixels(int pixels);  // clamped to 0..256
void gpu_ws_set_netplay_local_viewport(int on, int slot);

// ---- Activity and queries
// The margin as every hook computes it: 1 and *m when a margin applies
// (possibly 0 through the override), 0 when the game's own result stands.
int ws_margin_applies(int* m);
// The target aspect the configuration holds (4:3 until configured).
// The cull guard is part of every computed margin.
int gpu_ws_cull_guard_pixels(void);
void gpu_ws_get_aspect(int* num, int* den);

// ---- Split-screen detection
int gpu_last_frame_vertical_split_screen(void);
void gpu_vertical_split_debug(int* active, int* left_age, int* right_age);

// Re-reads PSX_WS_FORCE_2D at the next decision (tests).
void gpu_ws_reload_env(void);

#ifdef __cplusplus
}
#endif
