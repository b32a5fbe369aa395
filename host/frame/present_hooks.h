// What the game window and the presenters call of modules that other steps
// build: the video menu's widescreen state, the menus and toasts, the latency
// ring and netplay. Those modules define these. Pacing and the refresh probe
// come from their own header.
#pragma once

#include <stdint.h>

#include "host/frame/frame_cadence.h"

struct SDL_Renderer;

// ---- Video menu
extern uint8_t g_ws_engaged;  // the game has started: widescreen may engage

extern "C" {
// ---- Menus, toasts and rewind
void host_osd_draw_sdl(SDL_Renderer* renderer);
// Drops the on-screen display's textures: before the renderer goes away.
void host_osd_sdl_forget(void);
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
