// The SDL software presenter: shows the staging image through SDL's 2D
// renderer when no hardware renderer is active, draws guest overlays and the
// on-screen display on top, serves screenshot requests, and re-presents the
// held picture while a modal overlay or a netplay catch-up holds the game.
#pragma once

#include <stdint.h>

struct SDL_Renderer;
struct SDL_Rect;

extern "C" {
// 0 when renderer, texture and staging image exist (creating what is
// missing); -1 on failure or without a window.
int ensure_sw_sdl_present(void);
// Shows the staging image: texture width tw, image height th, native width
// nw, present height ph, pinned to 4:3, 24-bit, native-wide rendered, and
// the display width.
void sdl_present_image(int tw, int th, int nw, int ph, int pin, int depth24, int wide_rendered,
                       int display_w);
// Black, with the on-screen display.
void sdl_present_blank(void);
void rewind_pause_present(void);
void netplay_hold_last_present_tick(void);
// Draws the registered guest overlays over the picture at frame.
void sw_draw_guest_overlays(SDL_Renderer* renderer, const SDL_Rect* frame, int native_w,
                            int native_h, int guest_xoff);
// Destroys the cached guest overlay textures and forgets the renderer.
void sw_guest_overlay_cache_clear(void);
// Forgets the held picture and the netplay hold clock: the next window
// holds nothing of the last one's.
void sw_presenter_forget_hold(void);

extern uint32_t g_present_slow_count;  // presents slower than 250 ms
extern int g_present_vsync_disabled;   // renderer vsync switched off after slow presents
}
