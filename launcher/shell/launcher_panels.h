// The panel registry: every panel the dashboard, the settings page and the
// controller view can show, with its placement group, its availability rule
// and its draw function, and the lookups the pages compose their panel
// lists with. No state beyond the constant table.
#pragma once

#include <stdint.h>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

extern "C" {

typedef struct LauncherPanel {
  const char* id;   // "" ends the table
  int32_t page;     // 0 dashboard, 1 settings page, 2 controller view
  int32_t slot;     // position group 0..2 within the page
  bool (*available)(const LauncherModel* model);  // null: always
  void (*draw)(LauncherModel* model, const LauncherTheme& theme);
} LauncherPanel;

const LauncherPanel* launcher_panels_all(void);
// Exact, case-sensitive id; null for an empty or unknown id.
const LauncherPanel* launcher_panel_find(const char* id);
// 0 for a null row, 1 without a rule, else the rule's answer.
int launcher_panel_available(const LauncherPanel* row, const LauncherModel* model);
// The row of id when the null-terminated list names it and it is available.
const LauncherPanel* find_composed(const char* const* list, const char* id, const LauncherModel* model);

// Availability rules (read the model only).
bool avail_identity(const LauncherModel* model);
bool avail_save(const LauncherModel* model);
bool avail_tpak(const LauncherModel* model);
bool avail_input(const LauncherModel* model);
bool avail_system(const LauncherModel* model);
bool avail_solar(const LauncherModel* model);

}  // extern "C"
