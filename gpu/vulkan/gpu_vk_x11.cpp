// The game window's Vulkan surface on X11, made on an X connection of its
// own so that its presents can be sent in requests the server reads fast.
//
// Where the X server offers no DRI3 (Xvfb, VNC servers, remote displays),
// lavapipe presents a frame as PutImage requests as large as the connection
// allows. With BIG-REQUESTS that is the whole frame in one request (4.9 MB
// at 1280x960), which the server reads three to four times slower than the
// same bytes in requests of the classic 256 KB limit. The driver asks
// xcb_get_maximum_request_length before each put; this module defines that
// call for the process, answers its own connection with the classic limit
// and every other connection with libxcb's answer. Only the swapchain uses
// this connection and the driver splits its puts by the answer, so nothing
// ever sends it a request over the cap (libxcb itself would close the
// connection on one). Where the executable does not export the symbol, or
// the driver presents through DRI3 or shared memory, nothing changes.
//
// State: the display connection (null while the surface is SDL's), its xcb
// connection and the Xlib call that closes it. Invariants: the connection
// outlives the surface made on it; it is opened and closed on the emulation
// thread, with no swapchain on it.
#include "gpu/vulkan/gpu_vk_x11.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include <SDL2/SDL_vulkan.h>
#include <xcb/xcb.h>
// Last: the X11 headers define macros (None, Bool, Status) others use; the
// Xlib surface structure names their types.
#include <SDL2/SDL_syswm.h>
#include <vulkan/vulkan_xlib.h>

namespace {

// The largest request without BIG-REQUESTS, in 4-byte units.
constexpr uint32_t kClassicRequestUnits = 65535;

using OpenFn = Display* (*)(const char*);
using CloseFn = int (*)(Display*);
using XcbOfFn = xcb_connection_t* (*)(Display*);
using MaxLenFn = uint32_t (*)(xcb_connection_t*);

Display* s_dpy = nullptr;
// Read by the request-length answer on any thread that talks to X.
std::atomic<xcb_connection_t*> s_conn{nullptr};
CloseFn s_close = nullptr;

bool has_extension(SDL_Window* window, const char* name) {
  unsigned int n = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr) || n == 0) return false;
  const char* names[16];
  unsigned int got = n < 16 ? n : 16;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &got, names) && got == 0) return false;
  for (unsigned int i = 0; i < got; ++i)
    if (names[i] && std::strcmp(names[i], name) == 0) return true;
  return false;
}

// A library the process has loaded already (SDL's Xlib, the driver's
// Xlib-xcb glue), or loads now; it stays loaded for the process.
void* library(const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  return lib ? lib : dlopen(soname, RTLD_NOW);
}

// The surface on a display connection of our own; false (nothing kept) when
// the window is not on X11 or any step fails.
bool own_surface(SDL_Window* window, VkInstance instance, PFN_vkGetInstanceProcAddr gipa,
                 VkSurfaceKHR* surface) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 ||
      !info.info.x11.display || !info.info.x11.window)
    return false;
  if (!has_extension(window, VK_KHR_XLIB_SURFACE_EXTENSION_NAME)) return false;
  auto create =
      reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(gipa(instance, "vkCreateXlibSurfaceKHR"));
  void* x11 = library("libX11.so.6");
  void* x11_xcb = library("libX11-xcb.so.1");
  if (!create || !x11 || !x11_xcb) return false;
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto xcb_of = reinterpret_cast<XcbOfFn>(dlsym(x11_xcb, "XGetXCBConnection"));
  if (!open || !close || !xcb_of) return false;
  Display* dpy = open(DisplayString(info.info.x11.display));
  if (!dpy) return false;
  xcb_connection_t* conn = xcb_of(dpy);
  VkXlibSurfaceCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  ci.dpy = dpy;
  ci.window = info.info.x11.window;
  if (!conn || create(instance, &ci, nullptr, surface) != VK_SUCCESS) {
    *surface = VK_NULL_HANDLE;
    close(dpy);
    return false;
  }
  s_dpy = dpy;
  s_conn.store(conn, std::memory_order_relaxed);
  s_close = close;
  return true;
}

}  // namespace

int vk_x11_surface_create(SDL_Window* window, VkInstance instance, PFN_vkGetInstanceProcAddr gipa,
                          VkSurfaceKHR* surface) {
  *surface = VK_NULL_HANDLE;
  if (!s_dpy && window && instance && gipa && own_surface(window, instance, gipa, surface)) return 1;
  if (!SDL_Vulkan_CreateSurface(window, instance, surface)) {
    *surface = VK_NULL_HANDLE;
    return 0;
  }
  return 1;
}

xcb_connection_t* vk_x11_surface_connection(void) {
  return s_conn.load(std::memory_order_relaxed);
}

void vk_x11_surface_close(void) {
  if (s_dpy && s_close) s_close(s_dpy);
  s_dpy = nullptr;
  s_conn.store(nullptr, std::memory_order_relaxed);
}

// Called by libxcb's users (and by libxcb itself) for every connection in the
// process; see the top of this file.
extern "C" uint32_t xcb_get_maximum_request_length(xcb_connection_t* c) {
  static const MaxLenFn real =
      reinterpret_cast<MaxLenFn>(dlsym(RTLD_NEXT, "xcb_get_maximum_request_length"));
  if (!real) return 0;
  const uint32_t units = real(c);
  const bool own = c && c == s_conn.load(std::memory_order_relaxed);
  return own && units > kClassicRequestUnits ? kClassicRequestUnits : units;
}
