// The panel registry. See the header; the table is constant.
#include "launcher/shell/launcher_panels.h"

#include <string.h>

#include "launcher/shell/launcher_pages.h"

extern "C" {

bool avail_identity(const LauncherModel* m) { return m && m->identity_available; }

// Kind 2 shows the save panel whatever save_available says. Kind 1 needs save_available, and other
// kinds hide the panel.
bool avail_save(const LauncherModel* m) {
  if (!m || !m->profile) return false;
  return m->profile->save_kind == 2 || (m->profile->save_kind == 1 && m->save_available);
}

bool avail_tpak(const LauncherModel* m) { return m && m->tpak_ports > 0; }

// One panel serves three options, so a single available one is enough to show it.
bool avail_input(const LauncherModel* m) {
  return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m) ||
         launcher_model_virtual_stylus_available(m);
}

bool avail_system(const LauncherModel* m) { return m && m->bios_required; }

bool avail_solar(const LauncherModel* m) { return m && m->solar_available; }

}  // extern "C"

namespace {

// Ids must be unique, because a lookup returns the first match. The row with the empty id must
// stay last: it is the only thing that stops launcher_panel_find, and the loop has no count to
// fall back on.
const LauncherPanel kPanels[] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 2, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
    {"", 0, 0, nullptr, nullptr},
};

}  // namespace

extern "C" {

const LauncherPanel* launcher_panels_all(void) { return kPanels; }

const LauncherPanel* launcher_panel_find(const char* id) {
  if (!id || !*id) return nullptr;
  for (const LauncherPanel* p = kPanels; p->id[0]; ++p) {
    if (strcmp(p->id, id) == 0) return p;
  }
  return nullptr;
}

int launcher_panel_available(const LauncherPanel* row, const LauncherModel* model) {
  if (!row) return 0;
  if (!row->available) return 1;
  return row->available(model) ? 1 : 0;
}

// The page's list decides whether the panel may appear, and the table supplies its row. An id that
// is listed but absent from the table also gives null, because launcher_panel_available answers 0
// for a null row. The first match settles the result, so a repeated list entry changes nothing.
const LauncherPanel* find_composed(const char* const* list, const char* id, const LauncherModel* model) {
  if (!list || !id || !*id) return nullptr;
  for (const char* const* e = list; *e; ++e) {
    if (strcmp(*e, id) != 0) continue;
    const LauncherPanel* row = launcher_panel_find(id);
    return launcher_panel_available(row, model) ? row : nullptr;
  }
  return nullptr;
}

}  // extern "C"
