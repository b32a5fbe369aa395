// Launcher window platform layer. See the header for what it owns.
#include "launcher/shell/launcher_platform_sdl2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>

#include "host/platform/sdl_compat.h"
#include "launcher/theme/launcher_gl.h"

namespace {

// While false, neither a close nor a failed window or context creation shuts SDL down, so other
// users of SDL in the process keep it.
bool s_quit_sdl = true;

void quit_sdl_if_asked() {
  if (s_quit_sdl) SDL_Quit();
}

// LNG_FORCE_USABLE_BOUNDS as "<w>x<h>" with both positive; read once.
bool forced_bounds(int* w, int* h) {
  // The initialiser of ok writes these two, so they are declared before it. They stay 0 when the
  // variable is missing or malformed.
  static int fw = 0, fh = 0;
  static const bool ok = [] {
    const char* v = getenv("LNG_FORCE_USABLE_BOUNDS");
    int a = 0, b = 0;
    if (!v || sscanf(v, "%dx%d", &a, &b) != 2 || a <= 0 || b <= 0) return false;
    fw = a;
    fh = b;
    return true;
  }();
  // The caller's values are left alone on failure, so callers must test the result before using
  // them.
  if (ok) {
    *w = fw;
    *h = fh;
  }
  return ok;
}

// LNG_FORCE_SCALE when it lies in (1, 4]; 0 otherwise. Read once.
float forced_scale() {
  static const float s = [] {
    const char* v = getenv("LNG_FORCE_SCALE");
    if (!v || !*v) return 0.0f;
    const float f = strtof(v, nullptr);
    // A value of exactly 1 counts as no override, so 0 is free to mean "not forced" in
    // launcher_platform_refresh_metrics.
    return f > 1.0f && f <= 4.0f ? f : 0.0f;
  }();
  return s;
}

}  // namespace

// Shrinks a request that is too large by one factor, leaving 64 units free on each axis, then
// applies the 820 x 600 floor where there is room. A request of 1280 x 1024 on 1344 x 576 has 1280
// x 512 available, so the factor is 0.5 and the scaled size 640 x 512. The width rises to 820 and
// the height stays 512, so the aspect ratio is not kept.
void launcher_platform_fit_size(int req_w, int req_h, int usable_w, int usable_h, int* out_w, int* out_h) {
  *out_w = req_w;
  *out_h = req_h;
  if (req_w <= 0 || req_h <= 0 || usable_w <= 0 || usable_h <= 0) return;
  const int avail_w = usable_w - 64, avail_h = usable_h - 64;
  if (avail_w <= 0 || avail_h <= 0) return;
  if (req_w <= avail_w && req_h <= avail_h) return;
  const float sw = static_cast<float>(avail_w) / static_cast<float>(req_w);
  const float sh = static_cast<float>(avail_h) / static_cast<float>(req_h);
  const float s = sw < sh ? sw : sh;
  if (!(s > 0.0f && s < 1.0f)) return;
  const int scaled_w = static_cast<int>(static_cast<float>(req_w) * s);
  const int scaled_h = static_cast<int>(static_cast<float>(req_h) * s);
  if (scaled_w <= 819 && avail_w > 819) {
    *out_w = 820;
  } else {
    const int m = scaled_w < avail_w ? scaled_w : avail_w;
    *out_w = m > 0 ? m : req_w;
  }
  if (avail_h > 599 && scaled_h <= 599) {
    *out_h = 600;
  } else {
    const int m = scaled_h < avail_h ? scaled_h : avail_h;
    *out_h = m > 0 ? m : req_h;
  }
}

int launcher_platform_open(LauncherPlatform* p, const char* title, int width, int height) {
  if (!p) return 0;
  // Clearing the record first means a failed open leaves null handles, and a later close does
  // nothing.
  memset(p, 0, sizeof *p);
  SDL_SetMainReady();
  // Hints and SDL_SetMainReady come before SDL_Init, which is when the subsystems start and read
  // them.
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
    fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
    fflush(stderr);
    return 0;
  }
  SDL_version v;
  SDL_GetVersion(&v);
  fprintf(stderr, "[launcher] SDL runtime %d.%d.%d (%s)\n", v.major, v.minor, v.patch, SDL_GetRevision());
  fflush(stderr);
  // SDL applies the context attributes when the window and context are created, so they must be
  // set before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);

  int w = width, h = height;
  if (width > 0 && height > 0) {
    int uw = 0, uh = 0;
    if (!forced_bounds(&uw, &uh)) {
      SDL_Rect r;
      // A failed query becomes 0 x 0, which makes launcher_platform_fit_size return the request
      // unchanged.
      if (!(SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0 && r.h > 0)) r.w = r.h = 0;
      uw = r.w;
      uh = r.h;
    }
    launcher_platform_fit_size(width, height, uw, uh, &w, &h);
  }
  p->window = SDL_CreateWindow(title ? title : "Launcher", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!p->window) {
    fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
    fflush(stderr);
    quit_sdl_if_asked();
    return 0;
  }
  p->gl_context = SDL_GL_CreateContext(p->window);
  if (!p->gl_context) {
    fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
    fflush(stderr);
    SDL_DestroyWindow(p->window);
    p->window = nullptr;
    quit_sdl_if_asked();
    return 0;
  }
  SDL_GL_MakeCurrent(p->window, p->gl_context);
  // Presenting waits for the display's refresh, where the driver grants it, so the frame loop is
  // paced by SDL_GL_SwapWindow.
  SDL_GL_SetSwapInterval(1);
  launcher_platform_refresh_metrics(p);

  // Second sizing pass. The first one used display 0 and knew neither the scale nor the window
  // borders; now the window exists, so its own display, scale and frame can be measured.
  if (width > 0 && height > 0) {
    // mouse_scale is window points per logical unit, so it turns the requested logical size into
    // points: a width of 1280 at 1.5 becomes 1920.
    float m = p->mouse_scale > 0.0f ? p->mouse_scale : 1.0f;
    const int tw = static_cast<int>(static_cast<float>(width) * m);
    const int th = static_cast<int>(static_cast<float>(height) * m);
    SDL_Rect b{0, 0, 0, 0};
    bool have = forced_bounds(&b.w, &b.h);
    if (!have) {
      const int d = SDL_GetWindowDisplayIndex(p->window);
      have = d >= 0 && SDL_GetDisplayUsableBounds(d, &b) == 0 && b.w > 0 && b.h > 0;
    }
    if (!have) {
      if (m != 1.0f) {
        SDL_SetWindowSize(p->window, tw, th);
        SDL_SetWindowPosition(p->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        launcher_platform_refresh_metrics(p);
      }
    } else {
      int top = 0, left = 0, bottom = 0, right = 0;
      if (SDL_GetWindowBordersSize(p->window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
      // 16 logical units on each side, in window points: at a scale of 1.5 this is 2 * 24 = 48.
      const int margin = 2 * static_cast<int>(m * 16);
      const int room_w = b.w - left - right - margin;
      const int room_h = b.h - top - bottom - margin;
      bool maximise = false;
      int sw = tw, sh = th;
      if (room_w > 0 && room_h > 0 && (tw > room_w || th > room_h)) {
        sw = tw < room_w ? tw : room_w;
        sh = th < room_h ? th : room_h;
        maximise = true;
      }
      SDL_SetWindowSize(p->window, sw, sh);
      if (maximise) SDL_MaximizeWindow(p->window);
      int ww = 0, wh = 0;
      // The size is read back because the window manager may have granted another one, above all
      // after maximising.
      SDL_GetWindowSize(p->window, &ww, &wh);
      // The position is that of the client area, so the borders are taken out before centring.
      // With 1920 points, borders of 8 and a window of 1280, x is 8 + (1920 - 8 - 1280 - 8) / 2 =
      // 320. The clamps below keep the top left corner on the usable area when the window is
      // larger than it.
      int x = b.x + left + (b.w - left - ww - right) / 2;
      int y = b.y + top + (b.h - top - wh - bottom) / 2;
      if (x < b.x + left) x = b.x + left;
      if (y < b.y + top) y = b.y + top;
      SDL_SetWindowPosition(p->window, x, y);
      launcher_platform_refresh_metrics(p);
    }
  }
  return 1;
}

void launcher_platform_refresh_metrics(LauncherPlatform* p) {
  if (!p || !p->window) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(p->window, &w, &h);
  SDL_GL_GetDrawableSize(p->window, &p->pixel_width, &p->pixel_height);
  const float d = psx_sdl_window_display_scale(p->window);
  float s = forced_scale();
  if (s == 0.0f) s = d > 0.0f ? d : 1.0f;
  p->ui_scale = s;
  p->mouse_scale = 1.0f;
  p->width = w;
  p->height = h;
  // Equal point and pixel widths mean the system does not scale the window itself, so the logical
  // size is divided here: 1920 pixels at 1.5 give 1280 units and a mouse_scale of 1.5. Where the
  // widths differ, points already serve as logical units and mouse_scale stays 1.
  if (s > 1.0f && w > 0 && w == p->pixel_width) {
    p->width = static_cast<int>(static_cast<float>(p->pixel_width) / s);
    p->height = static_cast<int>(static_cast<float>(p->pixel_height) / s);
  }
  if (w > 0 && p->width > 0) p->mouse_scale = static_cast<float>(w) / static_cast<float>(p->width);
}

void launcher_platform_set_icon(LauncherPlatform* p, const char* path) {
  if (!p || !p->window || !path || !*path) return;
  int w = 0, h = 0;
  uint8_t* px = launcher_image_load_rgba(path, &w, &h);
  if (!px) return;
  psx_sdl_set_window_icon_rgba(p->window, px, w, h);
  launcher_image_free(px);
}

void launcher_platform_present(LauncherPlatform* p) {
  if (p && p->window) SDL_GL_SwapWindow(p->window);
}

void launcher_platform_close(LauncherPlatform* p) {
  if (!p) return;
  if (p->gl_context) SDL_GL_DeleteContext(p->gl_context);
  if (p->window) SDL_DestroyWindow(p->window);
  // Must be read before the handles are cleared below.
  const bool had = p->window || p->gl_context;
  p->gl_context = nullptr;
  p->window = nullptr;
  // A second close of an empty record leaves SDL as it is.
  if (had) quit_sdl_if_asked();
}

void launcher_platform_set_quit_sdl(bool quit) { s_quit_sdl = quit; }
