// The player's folder beyond the path helpers: writing the one-path sidecar
// files, and the one-time move of saves from an older install layout into
// the per-user folder.
#pragma once

#include <filesystem>


// Replaces the sidecar file `name` in the player-data folder with the path
// and a line feed, in one step. A failure keeps the old file and prints one
// line.
void write_cached_path(const char* argv0, const char* name, const std::filesystem::path& path);

// Copies the player's saves from `from` into the per-user folder once
// (marker ".migrated"); *user receives the per-user folder in every case.
// True when anything was copied.
bool psx_migrate_player_data(const char* argv0, const std::filesystem::path& from,
                             std::filesystem::path* user);
