// The one place where the host front end meets SDL2, which stands in for the
// SDL3 calls the front end is written against. Everything that differs
// between the two lives here. No state of its own: every function forwards
// to SDL2 with the SDL3 behaviour the callers expect.
#pragma once

#include <SDL.h>
#include <stdint.h>

// ---- Window and 2D renderer (game window, software presenter) ------------
// SDL3 keeps one logical-presentation call with a letterbox mode, SDL3's
// render calls take float rectangles, displays are ids rather than indices,
// and vsync is a renderer property; SDL2 spells each of these differently.

// The primary display's usable area; 1 when both sizes are known (> 0).
int psx_sdl_primary_usable_area(int* w, int* h);
// A window at an undefined position; flags as SDL2 window flags.
SDL_Window* psx_sdl_create_window(const char* title, int w, int h, uint32_t flags);
// SDL3's fullscreen flag is the desktop-sized borderless mode.
uint32_t psx_sdl_fullscreen_flag(void);
// The display the window is on (SDL2 index; -1 when unknown).
int psx_sdl_window_display(SDL_Window* window);
// SDL's default 2D renderer for the window.
SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window);
// Logical presentation of w x h letterboxed into the output; 0 x 0 turns it
// off. 0 on success.
int psx_sdl_set_logical_letterbox(SDL_Renderer* renderer, int w, int h);
void psx_sdl_get_logical(SDL_Renderer* renderer, int* w, int* h);
// Draws src (whole texture when null) to a float rectangle. 0 on success.
int psx_sdl_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                           const SDL_FRect* dst);
// Renderer vsync on or off; 0 on success.
int psx_sdl_set_render_vsync(SDL_Renderer* renderer, int on);
// Output size in pixels; 0 on success.
int psx_sdl_render_output_size(SDL_Renderer* renderer, int* w, int* h);
// Texture sampling: nearest (1) or linear (0).
int psx_sdl_set_texture_nearest(SDL_Texture* texture, int nearest);
// Reads the whole output as packed RGB (w x 3 bytes a row, top row first)
// with logical presentation, scale and viewport set aside for the read and
// put back afterwards. out holds w x h x 3 bytes for the output size that
// psx_sdl_render_output_size reports. 0 on success.
int psx_sdl_read_output_rgb(SDL_Renderer* renderer, uint8_t* out, int w, int h);
// Sets the window icon from 8-bit RGBA pixels (bytes R, G, B, A in memory
// order). 0 on success.
int psx_sdl_set_window_icon_rgba(SDL_Window* window, const uint8_t* rgba, int w, int h);
