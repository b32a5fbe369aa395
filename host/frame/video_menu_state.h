// How the F10 menu's settings reach the host (renderers, window, SPU bus
// gains, game speed, governor, disc speed; a toast naming what changed; the
// settings file saved), the windowed scale, and the display aspect: 4:3, a
// fixed wider aspect chosen by a mod, or an adaptive aspect that follows the
// window, with the widescreen projection that follows it. State owned: the
// last applied menu state, the adaptive aspect's range, the recorded
// projection. Invariant: the projection is reconfigured only when its mode
// or aspect changed (or a re-configuration was forced). Emulation thread
// only.
#pragma once

#include <stdint.h>

#include "host/startup/front_calls.h"

extern "C" {

extern PsxVideoMenuState g_last_applied_vms;
extern uint8_t g_last_applied_valid;
extern uint8_t g_ws_adaptive_view;
extern int g_ws_adaptive_max_num, g_ws_adaptive_max_den;
extern int g_ws_projection_num, g_ws_projection_den;

void psx_apply_video_menu_state(const PsxVideoMenuState* state);
// psx_apply_windowed_scale, psx_set_native_rate_rendering and
// apply_netplay_local_viewport_aspect: front_calls.h.
void refresh_widescreen_projection(void);
void adaptive_display_aspect_tick(void);
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide(void);

}  // extern "C"
