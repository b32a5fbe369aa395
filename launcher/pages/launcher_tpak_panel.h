// The Transfer Pak tiles (one per N64 controller port) and the modal where
// a port's Game Boy cartridge and battery save are chosen. The rules behind
// them sit in namespace tpak_panel so that tests call them directly.
// State owned: g_tpak_open_req (the port whose modal a tile asked for, -1
// none) and g_tpak_modal_slot (the port the open modal edits, -1 none).
// UI thread only.
#pragma once

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

extern int g_tpak_open_req;
extern int g_tpak_modal_slot;

void draw_tpak_tile(LauncherModel* model, const LauncherTheme& theme, int port);

namespace tpak_panel {
// Index of the port's cartridge picture: the kind (1..4) of a readable
// cartridge, else 0 (the empty cartridge).
int cart_picture(const LauncherModel* model, int port);
// The cartridge's title when readable and set, else the file name of its
// path; "" without a cartridge.
std::string cart_label(const LauncherModel* model, int port);
// "Trainer %s  ·  ID %s", "Trainer %s" or "No save data".
std::string trainer_line(const LauncherModel* model, int port);
// The battery save's file name, or "Default (runtime chooses)".
std::string save_label(const LauncherModel* model, int port);
}  // namespace tpak_panel
