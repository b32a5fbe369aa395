// SDL2 forms of the SDL3 calls the front end uses; see sdl_compat.h.
#include "host/sdl_compat.h"

// ---- Window and 2D renderer (game window, software presenter) ------------

int psx_sdl_primary_usable_area(int* w, int* h) {
  SDL_Rect r{};
  // A failed query may leave the rectangle undefined, so it is zeroed again: the caller then gets
  // 0 x 0 and a return of 0.
  if (SDL_GetDisplayUsableBounds(0, &r) != 0) r = SDL_Rect{};
  if (w) *w = r.w;
  if (h) *h = r.h;
  return r.w > 0 && r.h > 0;
}

SDL_Window* psx_sdl_create_window(const char* title, int w, int h, uint32_t flags) {
  return SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
}

uint32_t psx_sdl_fullscreen_flag(void) { return SDL_WINDOW_FULLSCREEN_DESKTOP; }

int psx_sdl_window_display(SDL_Window* window) {
  return window ? SDL_GetWindowDisplayIndex(window) : -1;
}

SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window) {
  // Index -1 takes the first driver that fits the flags; 0 asks for no vsync, which
  // psx_sdl_set_render_vsync can turn on later.
  return SDL_CreateRenderer(window, -1, 0);
}

int psx_sdl_set_logical_letterbox(SDL_Renderer* renderer, int w, int h) {
  // SDL2 letterboxes whenever integer scaling is off.
  SDL_RenderSetIntegerScale(renderer, SDL_FALSE);
  return SDL_RenderSetLogicalSize(renderer, w, h);
}

void psx_sdl_get_logical(SDL_Renderer* renderer, int* w, int* h) {
  SDL_RenderGetLogicalSize(renderer, w, h);
}

int psx_sdl_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                           const SDL_FRect* dst) {
  return SDL_RenderCopyF(renderer, texture, src, dst);
}

int psx_sdl_set_render_vsync(SDL_Renderer* renderer, int on) {
  return renderer ? SDL_RenderSetVSync(renderer, on ? 1 : 0) : -1;
}

int psx_sdl_render_output_size(SDL_Renderer* renderer, int* w, int* h) {
  return SDL_GetRendererOutputSize(renderer, w, h);
}

int psx_sdl_set_texture_nearest(SDL_Texture* texture, int nearest) {
  return SDL_SetTextureScaleMode(texture, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
}

int psx_sdl_read_output_rgb(SDL_Renderer* renderer, uint8_t* out, int w, int h) {
  if (!renderer || !out || w <= 0 || h <= 0) return -1;
  int lw = 0, lh = 0;
  float sx = 1.0f, sy = 1.0f;
  SDL_Rect viewport{};
  // The state is saved before the logical size is cleared, since that call changes what these
  // getters return.
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  SDL_RenderGetScale(renderer, &sx, &sy);
  SDL_RenderGetViewport(renderer, &viewport);
  // SDL2 keeps the logical viewport and scale when the logical size is
  // cleared, so both are reset by hand.
  SDL_RenderSetLogicalSize(renderer, 0, 0);
  SDL_RenderSetScale(renderer, 1.0f, 1.0f);
  SDL_RenderSetViewport(renderer, nullptr);
  SDL_Rect all{0, 0, w, h};
  // The pitch is w * 3 with no row padding, so a 320-pixel row takes 960 bytes of out.
  int rc = SDL_RenderReadPixels(renderer, &all, SDL_PIXELFORMAT_RGB24, out, w * 3);
  // Setting a logical size recomputes scale and viewport, so it comes before both. The viewport
  // goes last because SDL2 multiplies it by the current scale: 320 wide at scale 2 covers 640
  // pixels.
  if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, lw, lh);
  SDL_RenderSetScale(renderer, sx, sy);
  SDL_RenderSetViewport(renderer, &viewport);
  return rc;
}

int psx_sdl_set_window_icon_rgba(SDL_Window* window, const uint8_t* rgba, int w, int h) {
  // The surface borrows rgba instead of copying it, so the pixels must stay valid until it is
  // freed. ABGR8888 names a packed 32-bit value, which little-endian memory holds as R, G, B, A.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(rgba), w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return -1;
  SDL_SetWindowIcon(window, surface);
  // SDL keeps its own copy of the icon, and rgba remains the caller's.
  SDL_FreeSurface(surface);
  return 0;
}
