// Program and player-data paths: where the program's own files are (the
// folder of the executable, or of the packaged application file), where the
// player's files go (the per-user folder, a --memcard-dir folder or, for a
// portable install, the program folder), the one-line "sidecar" files that
// remember a chosen BIOS or disc, and the one-time move of saves from an
// older install layout into the per-user folder.
//
// None of these throws; a failure gives an empty path or false.
#pragma once

#include <filesystem>

// The product title: the window and launcher title and the name of the
// per-user player-data folder.
#define PSX_PRODUCT_TITLE "Vireloft Ashen Pact Vantleiled"

// The command-line player-data folder (--memcard-dir), absolute and
// normalised; empty when not given. When set it overrides every other rule.
extern std::filesystem::path g_cli_user_data_dir;

// The program folder, never empty ("." when nothing better is known).
std::filesystem::path exe_dir_from_argv(const char* argv0);
// The folder at or above `start` that holds `rel`, or empty.
std::filesystem::path find_upward(const std::filesystem::path& start,
                                  const std::filesystem::path& rel);
// The absolute path of an existing runtime file, or empty.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);
// The player-data folder of this process (resolved once).
std::filesystem::path psx_user_data_dir(const char* argv0);
// Where the sidecar file `name` is read from and written to.
std::filesystem::path sidecar_cfg_path(const char* argv0, const char* name);
// The path on the first line of a sidecar file, or empty.
std::filesystem::path read_cached_path(const char* argv0, const char* name);

// True for a portable install: PSX_PORTABLE on, or "portable.txt" beside
// the program.
bool psx_portable_install(const char* argv0);
// Replaces the sidecar file with the path and a line feed, in one step. A
// failure keeps the old file and prints one line.
void write_cached_path(const char* argv0, const char* name, const std::filesystem::path& path);
// Copies the player's saves from `from` into the per-user folder once
// (marker ".migrated"); *user receives the per-user folder in every case.
// True when anything was copied.
bool psx_migrate_player_data(const char* argv0, const std::filesystem::path& from,
                             std::filesystem::path* user);
