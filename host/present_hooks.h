// What the game window and the presenters call of modules that other steps
// build: pacing and the refresh probe, the video menu's widescreen state,
// the mod-set presentation settings, the menus and toasts, the latency ring
// and netplay. Those modules define these; until they exist the entries in
// pending/ do nothing or answer the neutral value.
#pragma once

#include <stdint.h>

#include <string>

struct SDL_Renderer;

// ---- Pacing (the wall-clock pacer's period and the panel's refresh)
extern double g_frame_period_ms;  // 0 or less: uncapped
extern double g_host_refresh_hz;  // 0: unknown
void refresh_host_display_cadence(int force, int probe_now);
void netplay_note_present(void);

// ---- Video menu and mod settings
extern uint8_t g_ws_engaged;  // the game has started: widescreen may engage
extern int g_frame_interpolation_blend;
extern std::string g_bezel_path;

extern "C" {
// ---- Menus, toasts and rewind
void host_osd_draw_sdl(SDL_Renderer* renderer);
int psx_video_menu_is_visible(void);
int psx_video_menu_bar_px(int out_w, int out_h);
void psx_rewind_present_tick(uint64_t now_ms);

// ---- Latency statistics
void latency_ring_mark(int mark);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);

// ---- Netplay
int psx_netplay_local_slot(void);
}
