// The dashboard's player cards: a pad picture, the pad-mode switch, the
// input-source combo (its items are shared with the controller view),
// "Configure" and the connection status. The rules behind them sit in
// namespace player_panels so that tests call them directly.
// State owned: none; the candidate list is rebuilt each time the combo is
// open. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/bindings/launcher_pad.h"
#include "launcher/theme/launcher_theme.h"

void draw_player_panel(LauncherModel* model, const LauncherTheme& theme, int player, float width);
void draw_source_selectables(LauncherModel* model, int player);

namespace player_panels {

struct CardLayout {
  int cols;
  float card_w;
};
CardLayout card_layout(float avail_w, float gap, int count);

// The number player 1's card shows while netplay is offered (1-based).
int netplay_number(const LauncherModel* model);

struct Candidate {
  std::string guid;
  std::string name;
  int instance = LAUNCHER_PAD_NONE;
  bool connected = false;
};
// The gamepads the source combo of `player` lists, in order: on PSX the
// remembered pads, then the player's own pad; then every open pad. Keyed by
// GUID, at most 32.
std::vector<Candidate> candidates(const LauncherModel* model, int player, const LauncherPad* pads, int pad_count);
// Whether another visible player already uses this GUID as a gamepad.
bool guid_taken(const LauncherModel* model, int player, const std::string& guid);

}  // namespace player_panels
