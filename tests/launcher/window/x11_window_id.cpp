// The X11 window id of an SDL window, kept apart from GoogleTest because the
// X11 headers define macros (None, Bool) that clash with it.
#include <SDL.h>
#include <SDL_syswm.h>

unsigned long launcher_test_x11_window_id(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<unsigned long>(info.info.x11.window);
}
