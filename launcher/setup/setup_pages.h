// The setup pages: the first-run wizard, the progress modal that covers the
// launcher while a setup job runs, the disc verdict block, and the file
// requests with the launcher's own file browser. The pure rules behind them
// sit in namespace setup_pages so that tests call them directly.
// State owned: the browser (g_rom_picker) and the disc slot a picked disc of
// a set goes to (g_disc_slot_target, -1 none), both in file_browser.cpp.
// UI thread only.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/setup/setup_titles.h"

// The kind of a file request: what the chosen path becomes.
enum BuiltinPickerKind {
  PICKER_GAME_FILE = 0,  // the chosen game file or disc
  PICKER_BIOS = 1,       // the BIOS image
  PICKER_TOOLCHAIN_ZIP = 2,
  PICKER_SET_DISC = 3,  // one disc of a set, slot g_disc_slot_target
};

// One listed entry of the browser.
struct PickerEntry {
  std::string path;
  bool is_dir = false;
};

// The browser's state: one instance, g_rom_picker.
struct BuiltinRomPicker {
  bool open = false;
  bool embedded = false;  // drawn inside the wizard rather than its own modal
  bool focus_file = false;
  int kind = 0;
  char caption[96] = {};
  char dir[1024] = {};
  char selected[1024] = {};
  char message[256] = {};
  std::vector<std::string> patterns;
  std::string label;
};

extern BuiltinRomPicker g_rom_picker;
extern int g_disc_slot_target;

// Asks for a file: the desktop's dialog unless VANTLE_UI_BUILTIN_FILE_PICKER
// asks for the built-in browser or no dialog can run. `embedded` draws the
// browser inside the calling window (the wizard).
void request_file_picker(LauncherModel* model, BuiltinPickerKind kind, const char* title,
                         const char* const* patterns, int count, const char* label, bool embedded);
void request_bios_picker(LauncherModel* model, const char* title, bool embedded);
void open_builtin_file_picker(LauncherModel* model, BuiltinPickerKind kind, const char* title,
                              const char* const* patterns, int count, const char* label, bool embedded);
// Hands a chosen path to the model by the browser's kind. False (nothing
// applied, the kind's message in the browser) when the path does not fit
// the model field it goes to.
bool apply_builtin_picker_selection(LauncherModel* model, const char* path);
// Whether the file name of `path` matches the open request's patterns.
bool builtin_picker_matches(const char* path);

void draw_setup_progress_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_verdict_block(LauncherModel* model, const LauncherTheme& theme, float width);

namespace setup_pages {

// The system families the wizard's texts depend on.
enum Family { FAMILY_GENERAL = 0, FAMILY_PLAYSTATION, FAMILY_GBA, FAMILY_SNES };
Family family_of(const char* system_name);

// Colour roles of the pages' texts.
enum Role { ROLE_TEXT, ROLE_MUTED, ROLE_OK, ROLE_WARN, ROLE_BAD };
// Icons of the verdict headline.
enum Icon { ICON_NONE, ICON_OK, ICON_WARN, ICON_BAD };
struct Headline {
  const char* text;
  Role role;
  Icon icon;
};
Headline verdict_headline(bool has_media, int verdict);

// The progress modal's status shortened to fit box_height: the whole text
// when measure(text) fits, else the longest prefix (cut at a character
// start) followed by "…", or "…" alone. `measure` gives the wrapped height
// of a text. out_size >= 4.
typedef float (*MeasureFn)(const char* text, void* ctx);
void status_cut(const char* status, float box_height, MeasureFn measure, void* ctx, char* out, size_t out_size);
// Whether a status line is shown as a warning.
bool status_is_warning(const char* status);

// The browser's rules: pattern match on a path's file name, entry order,
// the folder listing (false when the folder cannot be read), the start
// folder of a request (its file in `selected` when the seed names one), and
// the parent a folder's "Up" leads to (false: none).
bool pattern_matches(const char* path, const std::vector<std::string>& patterns);
bool entry_before(const PickerEntry& a, const PickerEntry& b);
bool list_folder(const char* dir, const std::vector<std::string>& patterns, std::vector<PickerEntry>* out);
std::string start_folder(const char* seed, std::string* selected);
bool parent_folder(const char* dir, std::string* parent);
// Whether the built-in browser is forced by the environment.
bool builtin_forced();
// The longest path the model takes for a kind (its field size minus one).
size_t kind_path_limit(int kind);
const char* kind_refusal(int kind);

// The wizard's heading and explanation of the BIOS and media step.
struct Heading {
  std::string heading;
  std::string explanation;
};
Heading media_step_heading(const LauncherModel* model);
// The mark of the single-medium row: true "OK", false "Needed".
bool media_row_ok(const LauncherModel* model);
// The finish button's first reason for being disabled; "" when none.
std::string finish_block_reason(const LauncherModel* model);
// The track-image extension of a PlayStation pick (".bin"/".img" in any
// case, as written), or "" when the path names none.
std::string track_image_extension(const char* path);
// title_or_default and noun_or_default: setup_titles.h.

}  // namespace setup_pages
