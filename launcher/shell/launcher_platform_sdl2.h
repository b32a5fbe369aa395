// The launcher's window: an SDL window with an OpenGL 3.3 core context,
// sized and centred on the usable part of the display, with the metrics
// that translate window points, drawable pixels and the UI's logical units.
// State owned: the process-wide quit-SDL flag (set at start). The record is
// the caller's; main thread only.
#pragma once

#include <stdint.h>

struct SDL_Window;

struct LauncherPlatform {
  SDL_Window* window;
  void* gl_context;  // SDL_GLContext
  int32_t width, height;              // logical UI size
  int32_t pixel_width, pixel_height;  // drawable size
  float ui_scale;
  float mouse_scale;
  bool quit_requested;
};

// 1 with the window and its context made current; 0 (one line on stderr, no
// window left) on failure.
int launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height);
void launcher_platform_refresh_metrics(LauncherPlatform* platform);
void launcher_platform_set_icon(LauncherPlatform* platform, const char* path);
void launcher_platform_present(LauncherPlatform* platform);
void launcher_platform_close(LauncherPlatform* platform);
void launcher_platform_set_quit_sdl(bool quit);

// The size a window of req_w x req_h gets on a usable area of usable_w x
// usable_h (0 x 0: unknown, no fitting).
void launcher_platform_fit_size(int req_w, int req_h, int usable_w, int usable_h, int* out_w, int* out_h);
