// Built-in plugins for disc speed and fast loading: the player's feature
// options of the game's own enhancement packages become the front end's disc
// speed and load acceleration when the plan is activated. Registered before
// main by this file's static initialiser; no state.
#include "host/frame/game_speed.h"
#include "mods/mod_builtin_options.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_interface.h"

using namespace TarnwheelV4;

namespace {

void builtin_cd_speed_activate() {
  const char* pkg = "psx.enhancement.cd-speed";
  const char* feature = "cd-speed";
  if (builtin_option_flag(pkg, feature, "instant")) {
    psx_mod_set_disc_speed(0, builtin_option_positive(pkg, feature, "instant_budget", 32));
    return;
  }
  psx_mod_set_disc_speed(builtin_option_positive(pkg, feature, "multiplier", 4), 0);
}

void builtin_fast_loading_activate() {
  const char* pkg = "psx.enhancement.fast-loading";
  const char* feature = "fast-loading";
  if (builtin_option_flag(pkg, feature, "uncapped")) {
    psx_mod_set_load_acceleration(0, 0);
    return;
  }
  psx_mod_set_load_acceleration(builtin_option_positive(pkg, feature, "multiplier", 4), 0);
}

}  // namespace

extern "C" void psx_register_builtin_speed_plugins(void) {
  psx_mod_register_activation_plugin("psx.fast-loading", &builtin_fast_loading_activate);
  psx_mod_register_activation_plugin("psx.cd-speed", &builtin_cd_speed_activate);
}

namespace {
[[maybe_unused]] const int s_registered = (psx_register_builtin_speed_plugins(), 0);
}
