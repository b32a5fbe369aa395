// Test programs keep the system's shared libraries (GPU drivers, their
// compilers, the windowing libraries) loaded until exit. The leak checker
// runs at exit and names each frame of a leak by the module it lies in; a
// driver the window code has already closed leaves a leak of its own with
// nothing but "<unknown module>" frames, which no suppression can name. Kept
// loaded, such a leak is named by its module and tools/lsan.supp can suppress
// it, while leaks with a frame of the project's code still fail.
// Libraries outside the system folders (overlay libraries the tests build and
// reload) are closed as usual.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" int dlclose(void* handle) {
  using close_fn = int (*)(void*);
  static const close_fn real = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "dlclose"));
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
    const char* name = map->l_name;
    if (std::strncmp(name, "/usr/lib/", 9) == 0 || std::strncmp(name, "/lib/", 5) == 0) return 0;
  }
  return real ? real(handle) : -1;
}
