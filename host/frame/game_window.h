// The game window of a session pass: SDL set-up, input and audio start, the
// window at its size with its icon, the hardware renderer context or the SDL
// software presentation objects, the staging image and the present cadence
// line. With the headless front end it opens nothing.
#pragma once

#include <stdint.h>

#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

extern "C" {
// Session handles, released by close_game_window.
extern SDL_Window* sdl_window;
extern SDL_Renderer* sdl_renderer;   // software presentation only
extern SDL_Texture* sdl_texture;     // ARGB8888 streaming, (s x 640) x (s x 576)
extern uint32_t* sdl_pixel_buf;      // staging image, sdl_pixel_w x sdl_pixel_h pixels
extern int sdl_pixel_w, sdl_pixel_h; // staging capacity as an image (0 x 0 when none)
extern int g_gl_active, g_vk_active;
extern int g_logical_w;              // logical presentation width
// What the SDL software presenter keeps per window (guest overlay textures,
// the held picture) is dropped through this before the renderer goes; the
// presenter sets it when it is linked in, null otherwise.
extern void (*g_sw_presenter_release)(void);

// 1 when driver vsync cannot be trusted (WSL), else 0; cached per process.
int host_driver_vsync_unreliable(void);
}

// The verdict itself, uncached: PSX_TRUST_DRIVER_VSYNC, the WSL variables and
// the first 511 bytes of proc_version.
int host_driver_vsync_evaluate(const char* proc_version);

struct GameWindowSize {
  int w;
  int h;
};
// Window size for a configured width (<= 0: the area's width) at num:den in
// a usable area (area_w or area_h <= 0: unknown).
GameWindowSize game_window_size(int configured_w, int num, int den, int area_w, int area_h);

// Dead zone of a setting: negative gives fallback, else capped at 32767.
int game_window_deadzone(int value, int fallback);

// The "present cadence" line (without newline).
std::string present_cadence_text(double period_ms, int vsync, int interpolation, int forced_off,
                                 int unreliable, double refresh_hz);

// Allocates the staging image for staging scale s (s x 640 by s x 576).
// false when memory runs out.
bool staging_alloc(int s);

// Tears the session's presentation down: hardware renderers, guest overlay
// textures, texture, renderer, window and staging image.
void close_game_window();
