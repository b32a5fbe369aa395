// The game's own window icon, "tarnwheel.png" shipped beside the program:
// found once per process and set on SDL windows. A missing or broken icon is
// never an error; the window keeps the system's default icon.
#pragma once

#include <filesystem>

struct SDL_Window;

// The first existing icon file, or an empty path: assets/tarnwheel.png,
// tarnwheel.png, ../assets/tarnwheel.png under the base folder (APPIMAGE's
// folder, argv0's folder, SDL's base path, or ".").
std::filesystem::path find_icon_png(const char* argv0);

extern "C" {
// The cached path (searched on the first call only); empty text when none.
// The text stays valid for the whole process.
const char* psx_window_icon_path(const char* argv0);
// Sets the icon of an SDL window; nothing for a null window or no icon.
void psx_apply_window_icon(SDL_Window* window, const char* argv0);
}
