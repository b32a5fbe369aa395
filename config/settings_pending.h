// The settings of this run that could not be saved, and the line that says
// so. Per settings file, the record the last failed save meant to write:
// reading that file gives the record back instead of the older text on disk,
// so a later save (which regenerates the whole file from a record read
// first) writes every choice of the run, not only its own.
#pragma once

#include <filesystem>
#include <string>

#include "config/user_settings.h"

namespace TarnwheelV4 {

// Remembers `settings` as the unsaved state of `file` (replacing any older).
void settings_pending_keep(const std::filesystem::path& file, const UserSettings& settings);
// Forgets the unsaved state of `file` after it was saved.
void settings_pending_drop(const std::filesystem::path& file);
// The unsaved state of `file`, when a save of it failed in this run.
bool settings_pending_get(const std::filesystem::path& file, UserSettings* out);

// The one line for a player's file that could not be saved: it names the
// file and the folder it belongs in, and why. The same wording serves every
// small file the program keeps beside itself (settings.toml, bios.cfg,
// disc.cfg).
std::string save_failure_line(const std::filesystem::path& file, const std::string& why);

}  // namespace TarnwheelV4
