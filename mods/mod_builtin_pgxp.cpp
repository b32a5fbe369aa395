// Built-in plugin for precise geometry: activated, it switches geometry and
// texture correction on and the CPU mode as the player chose. Registered
// before main by this file's static initialiser; no state.
#include "host/frame/frame_calls.h"
#include "mods/mod_builtin_options.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_interface.h"

using namespace TarnwheelV4;

namespace {

void builtin_pgxp_activate() {
  gte_geometry_correction_set(1);
  gpu_texture_correction_set(1);
  pgxp_set_cpu_mode(builtin_option_flag("psx.enhancement.pgxp", "pgxp", "cpu_mode") ? 1 : 0);
}

}  // namespace

extern "C" void psx_register_builtin_pgxp_plugin(void) {
  psx_mod_register_activation_plugin("psx.pgxp", &builtin_pgxp_activate);
}

namespace {
[[maybe_unused]] const int s_registered = (psx_register_builtin_pgxp_plugin(), 0);
}
