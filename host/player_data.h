// The player's folder beyond the path helpers: whether this is a portable
// install, writing the one-path sidecar files, and the one-time move of
// saves from an older install layout into the per-user folder.
#pragma once

#include <filesystem>

// True for a portable install: PSX_PORTABLE on, or "portable.txt" beside
// the program (its content is not read).
bool psx_portable_install(const char* argv0);

// Replaces the sidecar file `name` with the path and a line feed, in one
// step. A failure keeps the old file and prints one line.
void write_cached_path(const char* argv0, const char* name, const std::filesystem::path& path);

// Copies the player's saves from `from` into the per-user folder once
// (marker ".migrated"); *user receives the per-user folder in every case.
// True when anything was copied.
bool psx_migrate_player_data(const char* argv0, const std::filesystem::path& from,
                             std::filesystem::path* user);
