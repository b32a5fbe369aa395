// The BIOS and disc checks of the front end that start-up calls: which BIOS
// image and which disc image a run uses, and whether they are the ones this
// build was made from.
#pragma once

#include <filesystem>
#include <string>

#include "disc/disc_identity.h"

// The BIOS image to run, or empty after a notice when none can be used.
std::filesystem::path resolve_bios_for_runtime(const char* cli_bios, const char* argv0,
                                               bool use_cli);
// Identifies the image against the compiled-in BIOS backends and activates
// the match; false after the "BIOS Mismatch" notice.
bool validate_bios_for_launch(const std::filesystem::path& path);
// The disc image to run (command line, configured, disc.cfg), accepted for
// launch, or empty.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& configured,
                                               const char* cli_disc,
                                               const std::string& default_serial,
                                               const char* argv0);
// The image the launch checks mount for a picked disc path.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);
// The serial expected of that disc (by file stem), else the default.
std::string expected_serial_for_disc(const std::filesystem::path& disc,
                                     const std::string& default_serial);
// The netplay expectation of the game configuration for that disc.
TarnwheelV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc);
