// Where the launcher's own files (fonts under assets/fonts, pictures under
// assets/img, data) are found. A relative name is looked up beside the
// running program's real file (links resolved), then in the game's project
// root once the setup host has found one; the first folder holding the file
// wins. A setup host copied or started anywhere thus draws with the fonts
// its project ships. State owned: the project root (empty until set).
// Invariant: the lookup never depends on the working folder. Set the root
// before the launcher's window loads its files; UI thread only.
#pragma once

#include <string>

// The path of an asset: an absolute name (also "C:/..." or "\\server")
// unchanged apart from backslashes becoming slashes; a relative one in the
// first folder that holds it, else beside the program; an empty name gives
// the program's folder (with its trailing "/").
std::string asset(const char* name);
// The project root whose assets/ the lookup also reads; null or "" clears it.
void launcher_assets_set_project_root(const char* folder);
