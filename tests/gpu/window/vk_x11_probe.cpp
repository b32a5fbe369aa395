// What the Vulkan tests ask of SDL's own X connection, kept apart from
// GoogleTest because the X11 headers define macros (None, Bool) that clash
// with it.
#include "tests/gpu/window/vk_x11_probe.h"

#include <vector>

// It pulls in Xlib.
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>

namespace vk_x11_probe {

namespace {

Display* sdl_display(SDL_Window* window, ::Window* id) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return nullptr;
  if (id) *id = info.info.x11.window;
  return info.info.x11.display;
}

}  // namespace

bool sdl_sends_large_request(SDL_Window* window, size_t bytes) {
  ::Window id = 0;
  Display* d = sdl_display(window, &id);
  if (!d) return false;
  const Atom prop = XInternAtom(d, "TARNWHEEL_LARGE_REQUEST", False);
  std::vector<unsigned char> data(bytes, 0x5A);
  XChangeProperty(d, id, prop, XA_STRING, 8, PropModeReplace, data.data(),
                  static_cast<int>(bytes));
  XSync(d, False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* got = nullptr;
  const int r = XGetWindowProperty(d, id, prop, 0, static_cast<long>(bytes / 4 + 1), True,
                                   XA_STRING, &type, &format, &n, &after, &got);
  if (got) XFree(got);
  return r == Success && n == bytes;
}

}  // namespace vk_x11_probe
