// Program and player-data paths: the program folder (the executable and
// what ships with the game), the player-data folder (what the player
// creates), searches for runtime files, and the one-path "sidecar" files
// (bios.cfg, disc.cfg, disc_verified.cfg). State: the command-line
// player-data folder and the per-user folder, resolved once per process.
// Nothing here throws; a failure is an empty path or a fallback folder.
#pragma once

#include <filesystem>
#include <string>

// The product title: window and launcher title and the name of the per-user
// player-data folder.
extern const char* const psx_product_title;

// The folder of the running executable: APPIMAGE's folder when that is set,
// else argv0's; "." when neither gives one.
std::filesystem::path exe_dir_from_argv(const char* argv0);

// The nearest folder at or above `start` holding `rel` (any file type);
// empty when none.
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& rel);

// An existing runtime file: `name` itself, else beside the program, else in
// the nearest folder above the program that holds it; absolute, or empty.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);

// True for a portable install: PSX_PORTABLE on, or "portable.txt" beside
// the program (its content is not read).
bool psx_portable_install(const char* argv0);

// The folder of the player's files (see the module comment).
std::filesystem::path psx_user_data_dir(const char* argv0);

// Sets (or, with an empty path, clears) the command-line player-data folder
// that --memcard-dir names; it overrides every other rule. Pass it absolute.
void psx_set_cli_player_data_dir(const std::filesystem::path& dir);

// Where the sidecar file `name` lives: the player-data folder, unless only a
// legacy copy beside the program exists.
std::filesystem::path sidecar_cfg_path(const char* argv0, const std::string& name);

// The first line of that sidecar without trailing CR/LF; empty when none.
std::filesystem::path read_cached_path(const char* argv0, const std::string& name);

// Whether something (any file type) is at `path`; errors read as absent.
bool path_present(const std::filesystem::path& path);

// A copy with the ASCII letters a-z upper-cased.
std::string uppercase_ascii(std::string text);
