// The host's side of the launcher's game-information record: the game's
// texts, limits and offers, its callbacks and the mod and netplay tables,
// plus the small adapters the launcher calls (key-binding file places,
// memory-card summaries, input-source kinds).
//
// State: the key-binding paths (set once per launcher session, kept for the
// process); the label tables are constant. The record only points at texts
// that outlive the launcher window (static tables, these module strings, or
// texts the caller keeps).
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/machine/psx_bios_backend.h"
#include "devices/sio/memcard.h"
#include "host/startup/front_calls.h"
#include "host/startup/frontend_state.h"
#include "host/launcher/launcher_session.h"
#include "host/launcher/launcher_verify.h"
#include "host/platform/psx_paths.h"
#include "host/platform/psx_window_icon.h"

namespace fs = std::filesystem;

// Both are empty until zu_vui_set_sidecar_paths runs. The record keeps their c_str() pointers, so
// assigning them again while a filled record is in use would leave it pointing at old text.
std::string g_vui_keybinds_path, g_vui_config_ini_path;

// Kept by the lobby for its adapters (defined there).
extern int32_t g_lnch_game_players;

namespace {

// Vulkan must stay last: the record hides it by giving a count of 2 instead of 3, which cuts the
// list from its end.
const char* const kPsxRendererLabels[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
// shortcut_count is a literal 4 in the fill function, so a label added or removed here needs that
// number changed too.
const char* const kPsxHostShortcutLabels[] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};

// Turns empty text into null, so the record has one form for "not given". The result is the
// argument itself, not a copy.
const char* text_or_null(const char* text) { return text && text[0] ? text : nullptr; }

}  // namespace

extern "C" void zu_fill_psx_launcher_game_info(VantleLauncherCGameInfo* info, const char* title,
                                               const char* region_label, int players, int offers_vulkan,
                                               int lock_mode, int lock_device, int default_pad_mode,
                                               const char* const* language_names, int language_count,
                                               int open_netplay_at_start) {
  if (!info) return;
  // Fields not set below stay zero or null. The zeroing also means a caller must add its own
  // fields, such as the disc roster and prepare_disc, after this call.
  std::memset(info, 0, sizeof *info);
  info->title = text_or_null(title);
  info->region = text_or_null(region_label);
  info->player_count = players;
  info->system_name = "PLAYSTATION";
  info->system_code = "psx";
  info->config_ini_path = text_or_null(g_vui_config_ini_path.c_str());
  info->keybinds_path = text_or_null(g_vui_keybinds_path.c_str());
  info->pad_modes_available = 1;
  info->pad_mode_choice = lock_mode ? 0 : 1;
  info->default_pad_mode = default_pad_mode;
  info->hide_controller_panel = lock_device;
  info->window_size_available = 1;
  info->renderer_choice_available = 1;
  info->supersampling_available = 1;
  info->antialiasing_available = 1;
  info->texture_filter_available = 1;
  info->screen_kind_available = 1;
  info->spu_hq_available = 1;
  info->deadzone_available = 1;
  info->perspective_available = 1;
  info->rewind_available = 1;
  info->vsync_available = 1;
  info->fmv_filter_available = 1;
  info->frame_interp_available = 0;
  info->audio_device_count = 0;
  // A first answer only: run_launcher_window later forces it to 0 when no BIOS choice is offered,
  // or to 1 when a codegen host is set.
  info->bios_required = psx_bios_has_selectable() ? 1 : 0;
  info->media_noun = "Disc";
  // An empty list leaves both fields zeroed. Otherwise the record borrows the caller's array,
  // which must live as long as the record.
  if (language_names && language_count > 0) {
    info->languages = language_names;
    info->language_count = language_count;
  }
  info->disc_verify = zu_disc_verify;
  info->memcard_inspect = zu_memcard_inspect;
  info->renderer_labels = kPsxRendererLabels;
  info->renderer_count = offers_vulkan ? 3 : 2;
  // Netplay needs exactly two players; a game for one player, or for more than two, gets no table.
  const bool two_players = players == 2;
  info->netplay_available = two_players ? 1 : 0;
  info->netplay = two_players ? psx_netplay_launcher_table() : nullptr;
  info->return_to_lobby = open_netplay_at_start;
  info->bios_verify = zu_bios_verify;
  info->mod_provider = TarnwheelV4::mod_runtime_launcher_provider();
  info->settings_bindings = 1;
  info->shortcut_labels = kPsxHostShortcutLabels;
  info->shortcut_count = 4;
  info->window_icon_path = psx_window_icon_path(g_lnch_argv0 ? g_lnch_argv0 : "");
  // Published for code outside the record: zu_disc_verify reads the netplay flag to decide whether
  // a disc's fingerprint counts, so this must run before the launcher calls it.
  g_lnch_game_players = players;
  g_lnch_netplay_available = two_players;
}

extern "C" void zu_vui_set_sidecar_paths(const char* argv0) {
  if (!argv0) argv0 = "";
  const fs::path program = exe_dir_from_argv(argv0);
  const fs::path data = psx_user_data_dir(argv0);
  // Without a user data folder the player's copy falls back to the program folder, where it is the
  // shipped file itself.
  const fs::path player_copy = (data.empty() ? program : data) / "keybinds.ini";
  const fs::path program_copy = program / "keybinds.ini";
  std::error_code ec;
  // An error, for instance because neither file exists, counts as "not the same"; the checks below
  // then decide whether there is anything to copy.
  const bool same = fs::equivalent(player_copy, program_copy, ec) && !ec;
  // The shipped bindings seed a player who has none; a player's own copy,
  // rebinds included, is never replaced.
  if (!same && fs::is_regular_file(program_copy, ec) && !path_present(player_copy)) {
    fs::create_directories(player_copy.parent_path(), ec);
    // A failed copy is ignored, and the path set below still names the player's place even if no
    // file is there yet.
    fs::copy_file(program_copy, player_copy, fs::copy_options::skip_existing, ec);
  }
  g_vui_keybinds_path = player_copy.string();
  g_vui_config_ini_path = (program / "config.ini").string();
}

extern "C" int zu_memcard_inspect(const char* path, VantleLauncherCMemcard* out) {
  if (!path || !path[0] || !out) return 0;
  MemcardSummary summary{};
  // A read error returns before the record is touched, so the caller's old contents remain.
  if (memcard_summary_path(path, &summary) < 0) return 0;
  out->valid = summary.valid ? 1 : 0;
  out->used_count = summary.used_count;
  // The size comes from the launcher's array, so the summary's array must be at least that long
  // and have the same element layout.
  std::memcpy(out->used, summary.used, sizeof out->used);
  return 1;
}

namespace TarnwheelV4 {

// Trims and lowercases before comparing: " Keyboard " gives 1, "None" or blank text gives 0, and
// any other text counts as a gamepad, 2.
int launcher_source_from_device(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string word = text.substr(begin, end - begin);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word.empty() || word == "none") return 0;
  return word == "keyboard" ? 1 : 2;
}

}  // namespace TarnwheelV4

bool lps_streq_ci(const char* text) {
  if (!text) return false;
  static const char kCode[] = "psx";
  for (size_t i = 0;; ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // Testing for a mismatch first keeps the index inside kCode: "psx2" stops at index 3, where
    // '2' meets the terminator, and "ps" stops at index 2. "PSX" matches through to the shared
    // end.
    if (a != kCode[i]) return false;
    if (!a) return true;
  }
}
