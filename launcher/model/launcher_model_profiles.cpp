// The launcher model's system profiles: the constant tables of buttons, pad
// modes, file patterns, renderers and panel lists of each system the
// launcher knows, the profiles built from them, and the lookup of a profile
// by the host's system name.
//
// State: the constant tables only, built once at static initialisation and
// never changed. Invariants: panel lists end with a null entry; a profile's
// counts match the lengths of the tables it points at.
#include <cstdint>

#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// System profiles.

namespace {

// Each entry pairs a button's label with a keyboard key. The left stick shares the arrow keys with
// the directional buttons, and the right stick has no key. The 24 entries must agree with
// button_count in kLauncherProfilePsx.
const LauncherButtonName kPsxButtons[24] = {
    {"Up", "Up"},          {"Down", "Down"},         {"Left", "Left"},     {"Right", "Right"},
    {"Triangle", "A"},     {"Circle", "S"},          {"Cross", "X"},       {"Square", "Z"},
    {"L1", "Q"},           {"L2", "E"},              {"R1", "W"},          {"R2", "R"},
    {"L3", "T"},           {"R3", "Y"},              {"Start", "Return"},  {"Select", "Right Shift"},
    {"LS Up", "Up"},       {"LS Down", "Down"},      {"LS Left", "Left"},  {"LS Right", "Right"},
    {"RS Up", nullptr},    {"RS Down", nullptr},     {"RS Left", nullptr}, {"RS Right", nullptr},
};

// The generic pad of the systems without a layout of their own.
const LauncherButtonName kGenericButtons[12] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"A", "X"},           {"B", "Z"},
    {"X", "S"},   {"Y", "A"},       {"L", "Q"},       {"R", "W"},         {"Start", "Return"}, {"Select", "Right Shift"},
};

// The other consoles' pads, in the index order of their binding stores (a
// grid cell, a capture and the stored entry name the same button).
const LauncherButtonName kN64Buttons[18] = {
    {"A", "X"},          {"B", "Z"},          {"Z", "Left Shift"},  {"Start", "Return"},  {"D-Up", "Up"},
    {"D-Down", "Down"},  {"D-Left", "Left"},  {"D-Right", "Right"}, {"L", "Q"},           {"R", "E"},
    {"C-Up", "I"},       {"C-Down", "K"},     {"C-Left", "J"},      {"C-Right", "L"},     {"Stick Up", "W"},
    {"Stick Down", "S"}, {"Stick Left", "A"}, {"Stick Right", "D"},
};
// A and B sit on Z and X, the reverse of the generic pad. With 8 entries instead of 12, a profile
// using this table must also lower its button_count.
const LauncherButtonName kNesButtons[8] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
    {"A", "Z"},   {"B", "X"},       {"Start", "Return"}, {"Select", "Backslash"},
};
// Differs from the NES table only in the key for Select, and serves both the Game Boy and the Game
// Boy Color profile.
const LauncherButtonName kGbButtons[8] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
    {"A", "Z"},   {"B", "X"},       {"Start", "Return"}, {"Select", "Backspace"},
};
// The generic pad without X and Y, which leaves 10 entries.
const LauncherButtonName kGbaButtons[10] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"A", "X"},
    {"B", "Z"},   {"L", "Q"},       {"R", "W"},       {"Start", "Return"}, {"Select", "Right Shift"},
};
// The order matters: the first 8 entries, up to Start, make the 3-button pad, and X, Y, Z and Mode
// follow for the 6-button pad. A button inserted earlier would shift what the pad modes below
// cover.
const LauncherButtonName kGenesisButtons[12] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"A", "Z"},  {"B", "X"},
    {"C", "C"},   {"Start", "Return"}, {"X", "A"},    {"Y", "S"},         {"Z", "D"},  {"Mode", "Tab"},
};

// The last number in each mode is a count from the start of kGenesisButtons: 8 stops after Start,
// 12 takes in the whole table.
const LauncherPadMode kGenesisPadModes[2] = {{0, "3-Button", 8}, {1, "6-Button", 12}};

// The pattern tables have no null at the end, unlike the panel lists. Whoever adds a pattern must
// also raise the count given in the profile, here 5.
const char* const kPsxPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.chd"};
// Only the PlayStation profile points at renderer labels; cartridge() leaves that field null.
const char* const kPsxRenderers[] = {"Software", "OpenGL"};
const char* const kSnesPatterns[] = {"*.sfc", "*.smc"};
const char* const kN64Patterns[] = {"*.z64", "*.n64", "*.v64"};
// "*.bin" is also a PlayStation pattern, so the extension alone does not tell the two systems
// apart.
const char* const kGenesisPatterns[] = {"*.md", "*.gen", "*.bin"};
const char* const kGbaPatterns[] = {"*.gba"};
const char* const kNesPatterns[] = {"*.nes"};
// The Game Boy Color profile takes plain Game Boy files as well, while the Game Boy profile below
// accepts "*.gb" alone.
const char* const kGbcPatterns[] = {"*.gbc", "*.gb"};
const char* const kGbPatterns[] = {"*.gb"};
const char* const kNdsPatterns[] = {"*.nds"};
// Game Gear files are accepted under the Master System profile; there is no profile of their own.
const char* const kSmsPatterns[] = {"*.sms", "*.gg"};
const char* const kVbPatterns[] = {"*.vb"};

// Panel lists of the profiles (null-terminated; the ids of the registry).
const char* const kPanelsDashboardPsx[] = {"game", "controller", "save", nullptr};
// Has "tpak" where the PlayStation list has "save".
const char* const kPanelsDashboardN64[] = {"game", "controller", "tpak", nullptr};
const char* const kPanelsDashboardNds[] = {"game", "controller", "identity", nullptr};
// The dashboard of the cartridge systems that need no panel of their own; a change here reaches
// all of them except the Nintendo 64 and the DS.
const char* const kPanelsDashboardCommon[] = {"game", "controller", nullptr};
const char* const kPanelsSettingsPsx[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
// The only settings list with the "solar" panel.
const char* const kPanelsSettingsGba[] = {"video", "audio", "system", "solar", "hotkeys", nullptr};
const char* const kPanelsSettingsNds[] = {"video", "audio", "input", nullptr};
// Holds the same ids as the stub list below but is a separate table, so a panel added here shows
// up for the SNES alone.
const char* const kPanelsSettingsSnes[] = {"video", "audio", "hotkeys", nullptr};
// Shared by the Master System and Virtual Boy profiles.
const char* const kPanelsSettingsStub[] = {"video", "audio", "hotkeys", nullptr};
// Shared by the Game Boy and Game Boy Color profiles.
const char* const kPanelsSettingsGb[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsGenesis[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsNes[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsN64[] = {"video", "audio", nullptr};
// Used by every profile: cartridge() sets it, and the PlayStation profile names it directly.
const char* const kPanelsControllerCommon[] = {"controller_config", nullptr};

// Fills in what the cartridge systems have in common; each profile except the PlayStation's starts
// from it and then changes single fields. The code doubles as the asset code. The pattern count is
// passed by hand and must equal the length of the table given with it.
constexpr LauncherSystemProfile cartridge(const char* code, const char* name, int32_t max_players,
                                          const char* const* patterns, int32_t pattern_count, const char* desc,
                                          const char* const* dashboard, const char* const* settings) {
  // Designated initialisers have to follow the order in which the struct declares its fields, so a
  // new field belongs at its matching place here and in kLauncherProfilePsx.
  return LauncherSystemProfile{.code = code,
                               .name = name,
                               .asset_code = code,
                               .media_noun = "ROM",
                               .buttons = kGenericButtons,
                               .button_count = 12,
                               .pad_picture = nullptr,
                               .pad_picture_analog = nullptr,
                               .pad_picture_digital = nullptr,
                               .max_players = max_players,
                               .bind_slots = 1,
                               .save_kind = 1,
                               .pad_modes = nullptr,
                               .pad_mode_count = 0,
                               .gamepad_bind_order = nullptr,
                               .memcard_preview = nullptr,
                               .ws_cells_supported = 0,
                               .media_kind = 0,
                               .builtin_disc_verify = nullptr,
                               .panels_dashboard = dashboard,
                               .panels_settings = settings,
                               .panels_controller = kPanelsControllerCommon,
                               .screen_kinds = nullptr,
                               .screen_kind_count = 0,
                               .file_patterns = patterns,
                               .file_pattern_count = pattern_count,
                               .file_description = desc,
                               .renderer_labels = nullptr,
                               .brand_mark = nullptr,
                               .wordmark = nullptr,
                               .fixed_sample_rate = 0,
                               .hotkey_mask = 2047};
}

}  // namespace

extern "C" {

// Written out in full because it differs from cartridge() in many fields, among them the media
// kind, the save kind, the pad pictures and the second binding slot. It has no built-in disc
// check, so verify_disc relies on the host's check and, without one, counts a chosen disc as
// identified.
const LauncherSystemProfile kLauncherProfilePsx = {.code = "psx",
                                                   .name = "PLAYSTATION",
                                                   .asset_code = "psx",
                                                   .media_noun = "Disc",
                                                   .buttons = kPsxButtons,
                                                   .button_count = 24,
                                                   .pad_picture = "psx_pad.tga",
                                                   .pad_picture_analog = "psx_pad_analog.tga",
                                                   .pad_picture_digital = "psx_pad_digital.tga",
                                                   .max_players = 8,
                                                   .bind_slots = 2,
                                                   .save_kind = 2,
                                                   .pad_modes = nullptr,
                                                   .pad_mode_count = 0,
                                                   .gamepad_bind_order = nullptr,
                                                   .memcard_preview = nullptr,
                                                   .ws_cells_supported = 0,
                                                   .media_kind = 1,
                                                   .builtin_disc_verify = nullptr,
                                                   .panels_dashboard = kPanelsDashboardPsx,
                                                   .panels_settings = kPanelsSettingsPsx,
                                                   .panels_controller = kPanelsControllerCommon,
                                                   .screen_kinds = nullptr,
                                                   .screen_kind_count = 0,
                                                   .file_patterns = kPsxPatterns,
                                                   .file_pattern_count = 5,
                                                   .file_description = "PlayStation disc images",
                                                   .renderer_labels = kPsxRenderers,
                                                   .brand_mark = nullptr,
                                                   .wordmark = "psx_wordmark.tga",
                                                   .fixed_sample_rate = 0,
                                                   .hotkey_mask = 0xC391};

// The lambda runs once, at the definition: it adjusts a local copy while that can still be
// changed, and the finished profile is constant. The profiles below that need overrides are built
// the same way.
const LauncherSystemProfile kLauncherProfileSnes = [] {
  LauncherSystemProfile p =
      cartridge("snes", "SUPER NINTENDO", 2, kSnesPatterns, 2, "SNES ROMs", kPanelsDashboardCommon, kPanelsSettingsSnes);
  // The only profile that turns this on; cartridge() and the PlayStation profile leave it at 0.
  p.ws_cells_supported = 1;
  return p;
}();

}  // extern "C"

namespace {

// Allows four players and two binding slots, where cartridge() gives one slot.
const LauncherSystemProfile kN64 = [] {
  LauncherSystemProfile p =
      cartridge("n64", "NINTENDO 64", 4, kN64Patterns, 3, "N64 ROMs", kPanelsDashboardN64, kPanelsSettingsN64);
  p.bind_slots = 2;
  p.buttons = kN64Buttons;
  // Must follow the change of table: the inherited count of 12 would cut off the C buttons from
  // C-Left on and the whole stick.
  p.button_count = 18;
  return p;
}();
const LauncherSystemProfile kGenesis = [] {
  LauncherSystemProfile p = cartridge("genesis", "SEGA GENESIS", 2, kGenesisPatterns, 3, "Genesis ROMs",
                                      kPanelsDashboardCommon, kPanelsSettingsGenesis);
  // The only profile with pad modes. Their button counts refer to the table set below, so the
  // modes and that table have to be changed together.
  p.pad_modes = kGenesisPadModes;
  p.pad_mode_count = 2;
  // button_count is not set again, because this table has 12 entries just like the generic one it
  // replaces.
  p.buttons = kGenesisButtons;
  return p;
}();
const LauncherSystemProfile kGba = [] {
  LauncherSystemProfile p =
      cartridge("gba", "GAME BOY ADVANCE", 1, kGbaPatterns, 1, "GBA ROMs", kPanelsDashboardCommon, kPanelsSettingsGba);
  p.buttons = kGbaButtons;
  // The inherited count of 12 would run two entries past the end of this table.
  p.button_count = 10;
  return p;
}();
// The NES and DS cores mix at their own output rate.
const LauncherSystemProfile kNes = [] {
  LauncherSystemProfile p = cartridge("nes", "NINTENDO ENTERTAINMENT SYSTEM", 2, kNesPatterns, 1, "NES ROMs",
                                      kPanelsDashboardCommon, kPanelsSettingsNes);
  // Replaces the 0 from cartridge(), which the other cartridge profiles keep, apart from the DS.
  p.fixed_sample_rate = 48000;
  p.buttons = kNesButtons;
  // Lowered from 12 together with the table, so that a loop over the buttons stops at its last
  // entry.
  p.button_count = 8;
  return p;
}();
// Shares its buttons and settings panels with the Game Boy profile; the two differ in code, name,
// file patterns and description.
const LauncherSystemProfile kGbc = [] {
  LauncherSystemProfile p = cartridge("gbc", "GAME BOY COLOR", 1, kGbcPatterns, 2, "Game Boy Color ROMs",
                                      kPanelsDashboardCommon, kPanelsSettingsGb);
  p.buttons = kGbButtons;
  p.button_count = 8;
  return p;
}();
const LauncherSystemProfile kGb = [] {
  LauncherSystemProfile p =
      cartridge("gb", "GAME BOY", 1, kGbPatterns, 1, "Game Boy ROMs", kPanelsDashboardCommon, kPanelsSettingsGb);
  p.buttons = kGbButtons;
  p.button_count = 8;
  return p;
}();
// Keeps the generic pad, whose 12 entries already include X, Y, L and R, and brings its own
// dashboard and settings lists.
const LauncherSystemProfile kNds = [] {
  LauncherSystemProfile p =
      cartridge("nds", "NINTENDO DS", 1, kNdsPatterns, 1, "Nintendo DS ROMs", kPanelsDashboardNds, kPanelsSettingsNds);
  p.fixed_sample_rate = 32768;
  return p;
}();
// Needs no overrides, so the result of cartridge() is used directly, with the generic pad and the
// stub settings list. The Virtual Boy profile below does the same.
const LauncherSystemProfile kSms = cartridge("sms", "MASTER SYSTEM", 2, kSmsPatterns, 2, "Master System ROMs",
                                             kPanelsDashboardCommon, kPanelsSettingsStub);
const LauncherSystemProfile kVb =
    cartridge("vb", "VIRTUAL BOY", 2, kVbPatterns, 1, "Virtual Boy ROMs", kPanelsDashboardCommon, kPanelsSettingsStub);

// Ties a system name to a profile it does not own; the profiles are constants that last as long as
// the program.
struct ProfileName {
  const char* name;
  const LauncherSystemProfile* profile;
};

// Several names may lead to one profile: "GENESIS" and "SEGA GENESIS" are the same system, and
// plain "NINTENDO" means the NES. A new profile of this file cannot be found by name until it has
// a row here.
const ProfileName kProfileNames[] = {
    {"PLAYSTATION", &kLauncherProfilePsx},
    {"SUPER NINTENDO", &kLauncherProfileSnes},
    {"NINTENDO 64", &kN64},
    {"SEGA GENESIS", &kGenesis},
    {"GENESIS", &kGenesis},
    {"GAME BOY ADVANCE", &kGba},
    {"NINTENDO ENTERTAINMENT SYSTEM", &kNes},
    {"NINTENDO", &kNes},
    {"GAME BOY COLOR", &kGbc},
    {"GAME BOY", &kGb},
    {"NINTENDO DS", &kNds},
    {"MASTER SYSTEM", &kSms},
    {"VIRTUAL BOY", &kVb},
};

}  // namespace

// Returns null for a null or unknown name, so the caller must test the result. The profile belongs
// to this file and must not be freed.
const LauncherSystemProfile* launcher_profile_for_name(const char* system_name) {
  if (!system_name) return nullptr;
  for (const ProfileName& p : kProfileNames) {
    // The whole name is compared, so "GAME BOY" cannot pick up the Color or Advance row and the
    // order of the rows does not matter. "Genesis", for instance, fails on "SEGA GENESIS" and
    // matches the next row.
    if (lps_streq_ci(system_name, p.name)) return p.profile;
  }
  return nullptr;
}
