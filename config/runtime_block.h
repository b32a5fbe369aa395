// The runtime tables of game.toml ([localization], [runtime],
// [tolvane_timing], [video], [audio], [controller]), read from the already
// parsed document. Kept apart from config_loader.h so that users of the
// records need not compile the TOML library.
#pragma once

#include <filesystem>

#include <toml.hpp>

#include "config/config_loader.h"

namespace TarnwheelV4 {

// Unknown keys are ignored; a known key with a bad value throws
// std::runtime_error (or the TOML library's type error) and nothing is kept.
// Relative paths resolve against `project_root`.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root);

}  // namespace TarnwheelV4
