// Built-in plugin for a bezel picture: activated, it hands the artwork file
// the player chose for its feature to the front end. Registered before main
// by this file's static initialiser; no state.
#include <cstdio>

#include "host/frame/game_speed.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_interface.h"

namespace {

void builtin_bezel_activate() {
  char path[1024];
  if (psx_mod_current_resource_path("artwork", path, sizeof path)) {
    psx_mod_set_bezel_artwork(path);
    return;
  }
  std::printf("tarnwheel: bezel artwork enabled with no image selected\n");
  std::fflush(stdout);
}

}  // namespace

extern "C" void psx_register_builtin_bezel_plugin(void) {
  psx_mod_register_activation_plugin("psx.bezel", &builtin_bezel_activate);
}

namespace {
[[maybe_unused]] const int s_registered = (psx_register_builtin_bezel_plugin(), 0);
}
