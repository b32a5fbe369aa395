// The launcher model: initialisation from the host's records, commit back
// into the settings block, the system profiles, media selection (with the
// disc set and its verdict), the BIOS choice and status, the save password,
// the settings operations the pages call per click (video, audio, input and
// captures, memory cards and other systems' extras) and the prepared-ROM
// cache. See launcher/launcher_model.h for the record and its rules.
//
// State: none of its own beyond the constant profile tables; everything
// lives in the caller's LauncherModel. Invariants kept by every operation:
// texts terminated inside their arrays, disc_selected is -1 exactly when
// there is no disc set, and disc_result is cleared whenever no medium is
// selected on a disc system.
#include "launcher/launcher_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "launcher/crc32.h"
#include "launcher/ips_patch.h"
#include "launcher/lm_util.h"
#include "launcher/memcard_format.h"
#include "launcher/sha1.h"
#include "launcher/sha256.h"

// ---------------------------------------------------------------------------
// Shared helpers.

bool lps_streq_ci(const char* a, const char* b) {
  // Folds the letters A to Z and no others, so the result does not depend on the locale and bytes
  // above 127 must match exactly. A null pointer equals nothing, not even another null.
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    // Both bytes are equal here, so a zero means the two texts end together. A prefix does not
    // match: "GAME BOY" against "GAME BOY COLOR" stops at the terminator against the space.
    if (!x) return true;
  }
}

// Cuts the text to size - 1 bytes and terminates it: "abcdef" into five bytes becomes "abcd". A
// null text gives an empty string, so callers can pass optional host strings straight through.
void safe_copy(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t n = 0;
  if (text) {
    while (n + 1 < size && text[n]) ++n;
    // memmove rather than memcpy, because the text may be the buffer itself or overlap it, as when
    // a model path is set again from the model's own field.
    std::memmove(buffer, text, n);
  }
  buffer[n] = '\0';
}

// Opening the file tests permission and existence in one step. A directory can also be opened for
// reading, so the regular-file test on the descriptor is what rejects it. An empty file counts as
// readable, and *size is written only when the result is true.
bool lm_file_readable(const char* path, uint64_t* size) {
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (ok && size) *size = static_cast<uint64_t>(st.st_size);
  return ok;
}

bool lm_self_exe_folder(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  char* slash = std::strrchr(self, '/');
  if (!slash) return false;
  *slash = '\0';
  // A folder that does not fit is refused rather than cut, since a shortened path would name some
  // other folder. out is still the empty string set at the top.
  if (std::strlen(self) + 1 > size) return false;
  safe_copy(out, size, self);
  return true;
}

// Sizes the buffer from fstat and then loops, because one read may return less than was asked for.
// The result is whole or nothing: out is emptied on every failure. An empty regular file succeeds
// with an empty vector, so callers must allow for size zero.
bool lm_read_whole_file(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kLmMaxFileBytes) {
    ::close(fd);
    // Refuses files above kLmMaxFileBytes before any memory is taken for them.
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;  // an error, or the file shrank under us
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) {
    out.clear();
    return false;
  }
  return true;
}

// Copies through an 8 KB buffer. fread returns 0 both at the end of the file and on an error, so
// ferror is asked after the loop to tell the two apart.
bool lm_copy_file(const char* from, const char* to) {
  if (!from || !to) return false;
  FILE* in = std::fopen(from, "rb");
  if (!in) return false;
  FILE* out = std::fopen(to, "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) break;
    if (std::fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // fclose writes out what is still buffered, so a full disk may show up only here. Ignoring its
  // result would report a short copy as good.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

namespace {

// Returns a pointer into path, not a copy, so it lives as long as path does. Both kinds of slash
// separate, and a path that ends in one gives "". path must not be null.
const char* last_component(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

// Gives the file name without folder and last extension, in lower case, for comparing disc images:
// "/games/Final.Disc1.BIN" becomes "final.disc1". A dot at the very start of the name is not an
// extension, so ".bin" stays ".bin". Longer stems are cut to 127 characters, and two names that
// agree that far compare equal.
size_t lm_path_stem(const char* path, char out[128]) {
  out[0] = '\0';
  if (!path) return 0;
  const char* base = last_component(path);
  size_t len = std::strlen(base);
  const char* dot = std::strrchr(base, '.');
  if (dot && dot != base) len = static_cast<size_t>(dot - base);
  if (len > 127) len = 127;
  for (size_t i = 0; i < len; ++i) {
    const char c = base[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  out[len] = '\0';
  return len;
}

// ---------------------------------------------------------------------------
// System profiles.

namespace {

// The position in this table is the button's identity: captures, key_binds, pad_binds and
// kPsxGamepadBindOrder all use the same index, so reordering entries would move the players'
// stored bindings to other buttons. A null default key is shown as "(unbound)".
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
// Up to Select take indices 0 to 7, and kNes must state the same count of 8, since the table
// carries no length of its own.
const LauncherButtonName kNesButtons[8] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
    {"A", "Z"},   {"B", "X"},       {"Start", "Return"}, {"Select", "Backslash"},
};
const LauncherButtonName kGbButtons[8] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
    {"A", "Z"},   {"B", "X"},       {"Start", "Return"}, {"Select", "Backspace"},
};
const LauncherButtonName kGbaButtons[10] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"A", "X"},
    {"B", "Z"},   {"L", "Q"},       {"R", "W"},       {"Start", "Return"}, {"Select", "Right Shift"},
};
// The order matters beyond the bindings: the 3-button mode uses the first 8 entries, up to Start,
// and the 6-button mode all 12. X, Y, Z and Mode must therefore stay at the end.
const LauncherButtonName kGenesisButtons[12] = {
    {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"A", "Z"},  {"B", "X"},
    {"C", "C"},   {"Start", "Return"}, {"X", "A"},    {"Y", "S"},         {"Z", "D"},  {"Mode", "Tab"},
};

// Each entry is an id, a label and the number of leading buttons in use. button_limit reads that
// number to decide which captured bindings are kept, and normalise_pad_modes replaces an unknown
// stored id with the first one here.
const LauncherPadMode kGenesisPadModes[2] = {{0, "3-Button", 8}, {1, "6-Button", 12}};

// The pattern lists have no terminator. Their lengths are written as literals in the profiles, so
// adding a pattern here also means raising file_pattern_count from 5; the same holds for the lists
// below.
const char* const kPsxPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.chd"};
// Read as a pair by launcher_model_renderer_label_at when the host supplies no labels: index 0
// gives the first, any other index the second. It needs exactly two entries.
const char* const kPsxRenderers[] = {"Software", "OpenGL"};
const char* const kSnesPatterns[] = {"*.sfc", "*.smc"};
const char* const kN64Patterns[] = {"*.z64", "*.n64", "*.v64"};
const char* const kGenesisPatterns[] = {"*.md", "*.gen", "*.bin"};
const char* const kGbaPatterns[] = {"*.gba"};
const char* const kNesPatterns[] = {"*.nes"};
const char* const kGbcPatterns[] = {"*.gbc", "*.gb"};
const char* const kGbPatterns[] = {"*.gb"};
const char* const kNdsPatterns[] = {"*.nds"};
const char* const kSmsPatterns[] = {"*.sms", "*.gg"};
const char* const kVbPatterns[] = {"*.vb"};

// Panel lists of the profiles (null-terminated; the ids of the registry).
const char* const kPanelsDashboardPsx[] = {"game", "controller", "save", nullptr};
const char* const kPanelsDashboardN64[] = {"game", "controller", "tpak", nullptr};
const char* const kPanelsDashboardNds[] = {"game", "controller", "identity", nullptr};
const char* const kPanelsDashboardCommon[] = {"game", "controller", nullptr};
const char* const kPanelsSettingsPsx[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char* const kPanelsSettingsGba[] = {"video", "audio", "system", "solar", "hotkeys", nullptr};
const char* const kPanelsSettingsNds[] = {"video", "audio", "input", nullptr};
const char* const kPanelsSettingsSnes[] = {"video", "audio", "hotkeys", nullptr};
const char* const kPanelsSettingsStub[] = {"video", "audio", "hotkeys", nullptr};
const char* const kPanelsSettingsGb[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsGenesis[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsNes[] = {"video", "audio", nullptr};
const char* const kPanelsSettingsN64[] = {"video", "audio", nullptr};
const char* const kPanelsControllerCommon[] = {"controller_config", nullptr};

// Fills in what the cartridge systems share, so a profile names only its differences. media_kind 0
// makes lm_is_disc_system false, which sends the medium through hash_cartridge instead of
// verify_disc. A caller that replaces the button table must also correct button_count unless the
// new table has 12 entries.
constexpr LauncherSystemProfile cartridge(const char* code, const char* name, int32_t max_players,
                                          const char* const* patterns, int32_t pattern_count, const char* desc,
                                          const char* const* dashboard, const char* const* settings) {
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

// The one profile here with media_kind 1, so disc sets are verified and the multitap and map-all
// operations, which compare the code with "psx", apply to it. builtin_disc_verify is null, which
// leaves the host's disc_verify as the sole check.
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

const LauncherSystemProfile kLauncherProfileSnes = [] {
  LauncherSystemProfile p =
      cartridge("snes", "SUPER NINTENDO", 2, kSnesPatterns, 2, "SNES ROMs", kPanelsDashboardCommon, kPanelsSettingsSnes);
  // Opens the cell-count setting: clamp_choices and launcher_model_ws_cells_delta leave ws_cells
  // alone for profiles without this flag.
  p.ws_cells_supported = 1;
  return p;
}();

}  // extern "C"

namespace {

// Starts from the cartridge defaults and puts in the 18-button pad with two binding slots. Table
// and count change together, because loops over the buttons run to button_count.
const LauncherSystemProfile kN64 = [] {
  LauncherSystemProfile p =
      cartridge("n64", "NINTENDO 64", 4, kN64Patterns, 3, "N64 ROMs", kPanelsDashboardN64, kPanelsSettingsN64);
  p.bind_slots = 2;
  p.buttons = kN64Buttons;
  p.button_count = 18;
  return p;
}();
const LauncherSystemProfile kGenesis = [] {
  LauncherSystemProfile p = cartridge("genesis", "SEGA GENESIS", 2, kGenesisPatterns, 3, "Genesis ROMs",
                                      kPanelsDashboardCommon, kPanelsSettingsGenesis);
  // With this table present, pad modes are checked against its ids instead of the built-in rule
  // that ties mode 1 to a gamepad and mode 2 to the keyboard. button_count stays at 12, which is
  // the length of kGenesisButtons.
  p.pad_modes = kGenesisPadModes;
  p.pad_mode_count = 2;
  p.buttons = kGenesisButtons;
  return p;
}();
const LauncherSystemProfile kGba = [] {
  LauncherSystemProfile p =
      cartridge("gba", "GAME BOY ADVANCE", 1, kGbaPatterns, 1, "GBA ROMs", kPanelsDashboardCommon, kPanelsSettingsGba);
  p.buttons = kGbaButtons;
  p.button_count = 10;
  return p;
}();
// The NES and DS cores mix at their own output rate.
const LauncherSystemProfile kNes = [] {
  LauncherSystemProfile p = cartridge("nes", "NINTENDO ENTERTAINMENT SYSTEM", 2, kNesPatterns, 1, "NES ROMs",
                                      kPanelsDashboardCommon, kPanelsSettingsNes);
  p.fixed_sample_rate = 48000;
  p.buttons = kNesButtons;
  p.button_count = 8;
  return p;
}();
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
const LauncherSystemProfile kNds = [] {
  LauncherSystemProfile p =
      cartridge("nds", "NINTENDO DS", 1, kNdsPatterns, 1, "Nintendo DS ROMs", kPanelsDashboardNds, kPanelsSettingsNds);
  p.fixed_sample_rate = 32768;
  return p;
}();
const LauncherSystemProfile kSms = cartridge("sms", "MASTER SYSTEM", 2, kSmsPatterns, 2, "Master System ROMs",
                                             kPanelsDashboardCommon, kPanelsSettingsStub);
const LauncherSystemProfile kVb =
    cartridge("vb", "VIRTUAL BOY", 2, kVbPatterns, 1, "Virtual Boy ROMs", kPanelsDashboardCommon, kPanelsSettingsStub);

struct ProfileName {
  const char* name;
  const LauncherSystemProfile* profile;
};

// Names are compared whole, so the order of the entries does not matter and "GAME BOY" cannot
// catch "GAME BOY COLOR". Two systems are listed under two names each, sharing one profile object.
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

// Ignores letter case. A null or unknown name gives nullptr, which choose_profile answers by
// judging from the features the host offers.
const LauncherSystemProfile* launcher_profile_for_name(const char* system_name) {
  if (!system_name) return nullptr;
  for (const ProfileName& p : kProfileNames) {
    if (lps_streq_ci(system_name, p.name)) return p.profile;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Initialisation and commit.

namespace {

// Reduces a host flag to exactly 0 or 1, so the model's flags can be compared and copied without
// regard to which non-zero value came in.
constexpr uint8_t flag(int32_t v) { return v ? 1 : 0; }

// Expects lo <= hi. With an empty list the upper limit would be -1 and the result could be -1 too,
// so callers that clamp to "count - 1" check first that the count is positive.
int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool one_of(int v, std::initializer_list<int> values) {
  for (int x : values) {
    if (x == v) return true;
  }
  return false;
}

}  // namespace

// m must not be null, but a model without a profile is accepted and counts as a cartridge system.
bool lm_is_disc_system(const LauncherModel* m) { return m->profile && m->profile->media_kind == 1; }

namespace {

bool is_disc_system(const LauncherModel* m) { return lm_is_disc_system(m); }

// Every text array of a settings block ends inside its array: the host's
// block may come from anywhere, and the pages read these as C strings.
void terminate_settings_texts(VantleLauncherCSettings& s) {
  // Writes a terminator into the last byte only. A text that already ends earlier is unchanged;
  // one that fills its whole array loses its last character.
  auto end = [](char* text, size_t size) { text[size - 1] = '\0'; };
  end(s.msu1_dir, sizeof s.msu1_dir);
  end(s.bios_path, sizeof s.bios_path);
  for (auto& p : s.memcard_path) end(p, sizeof p);
  end(s.audio_device, sizeof s.audio_device);
  for (auto& p : s.tpak_rom) end(p, sizeof p);
  for (auto& p : s.tpak_save) end(p, sizeof p);
  end(s.hdpack_dir, sizeof s.hdpack_dir);
  end(s.netplay_name, sizeof s.netplay_name);
  for (auto& p : s.pad_guid) end(p, sizeof p);
  end(s.solar_zip, sizeof s.solar_zip);
  end(s.solar_country, sizeof s.solar_country);
  end(s.identity_name, sizeof s.identity_name);
  end(s.shader_path, sizeof s.shader_path);
  end(s.rom_patch_path, sizeof s.rom_patch_path);
  end(s.rom_patch_source, sizeof s.rom_patch_source);
  end(s.rom_patch_sha1, sizeof s.rom_patch_sha1);
  end(s.rom_patch_crc32, sizeof s.rom_patch_crc32);
}

// Texts, tables and callbacks are taken over as pointers, so the host's strings and lists must
// outlive the model. Flags become 0 or 1, and counts are brought into a range the later steps can
// index with. It must run first in initialisation, because the settings are then normalised
// against what is stored here.
void copy_game_info(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  // Group 1.
  m->title = g.title ? g.title : "Unknown Game";
  m->region = g.region ? g.region : "";
  m->system_name = g.system_name;
  m->widescreen_available = flag(g.widescreen_available);
  m->msu1_available = flag(g.msu1_available);
  m->msu1_help = g.msu1_help;
  m->msu1_patch_path = g.msu1_patch_path;
  // Says that the host names a save file, not that one exists yet; import and clear look at the
  // file themselves.
  m->save_available = g.save_path ? 1 : 0;
  m->save_path = g.save_path;
  m->solar_available = flag(g.solar_available);
  m->integer_scale_available = flag(g.integer_scale_available);
  m->hdpack_available = flag(g.hdpack_available);
  m->password_file = g.password_file;
  m->password_label = g.password_label;
  m->password_save_file = g.password_save_file;
  m->password_title = g.password_title;
  m->password_file_min_size = g.password_file_min_size;
  m->password_block_offset = g.password_block_offset;
  m->zapper_available = flag(g.zapper_available);

  // Group 2.
  m->disc_verify = g.disc_verify;
  m->reserved_callback = g.reserved_callback;
  m->memcard_inspect = g.memcard_inspect;
  m->bios_verify = g.bios_verify;
  m->persist_setup = g.persist_setup;
  m->persist_setup_discs = g.persist_setup_discs;
  m->persist_setup_ctx = g.persist_setup_ctx;

  // Group 3: the setup services proper only in the setup host.
  m->codegen_host = flag(g.codegen_host);
  // Outside the setup host these fields keep the null they got from the initial memset, so a
  // service offered by mistake is not picked up.
  if (m->codegen_host) {
    m->prepare_disc = g.prepare_disc;
    m->prepare_generate = g.prepare_generate;
    m->rebuild = g.rebuild;
    m->setup_action_label = g.setup_action_label;
    m->setup_action_note = g.setup_action_note;
    m->generate_label = g.generate_label;
    m->generate_busy_text = g.generate_busy_text;
    m->generate_done_text = g.generate_done_text;
    m->rebuild_busy_text = g.rebuild_busy_text;
    m->rebuild_done_text = g.rebuild_done_text;
  }
  m->pgo_optimize = g.pgo_optimize;
  m->fmv_timing_optimize = g.fmv_timing_optimize;
  m->pgo_busy_text = g.pgo_busy_text;
  m->pgo_done_text = g.pgo_done_text;
  m->fmv_timing_busy_text = g.fmv_timing_busy_text;
  m->fmv_timing_done_text = g.fmv_timing_done_text;
  m->generate_available = flag(g.generate_available);
  m->rebuild_available = flag(g.rebuild_available);
  m->relaunch_after_rebuild = flag(g.relaunch_after_rebuild);
  m->setup_blocks_play = flag(g.setup_blocks_play);
  m->build_available = flag(g.build_available);
  m->toolchain_ready = g.toolchain_ready;
  m->ensure_toolchain = g.ensure_toolchain;
  m->toolchain_update_available = g.toolchain_update_available;
  m->toolchain_repair_note = g.toolchain_repair_note;

  // Group 5.
  m->boxart_path = g.boxart_path ? g.boxart_path : "assets/img/boxart.tga";
  m->tpak_ports = clamp_int(g.tpak_ports, 0, 4);
  m->tpak_inspect = g.tpak_inspect;
  m->audio_devices = g.audio_devices;
  // A missing list forces the count to 0 and a negative count becomes 0, so a positive count later
  // implies a list. The same pattern is used for the renderer, aspect, layout and language lists,
  // whose readers test the count alone.
  m->audio_device_count = g.audio_devices ? (g.audio_device_count > 0 ? g.audio_device_count : 0) : 0;
  m->renderer_labels = g.renderer_labels;
  m->renderer_count = g.renderer_labels ? (g.renderer_count > 0 ? g.renderer_count : 0) : 0;
  m->hide_bindings = flag(g.hide_bindings);
  m->mouse_available = flag(g.mouse_available);
  m->gyro_available = flag(g.gyro_available);
  m->sharp_fractional_available = flag(g.sharp_fractional_available);
  m->affine_filter_available = flag(g.affine_filter_available);
  m->frame_blend_available = flag(g.frame_blend_available);
  m->run_ahead_available = flag(g.run_ahead_available);
  m->shader_available = flag(g.shader_available);
  // Needs both the flag and the callback table. Code that has tested netplay_available, such as
  // rematch, may therefore use m->netplay without a further null test.
  m->netplay_available = (g.netplay_available && g.netplay) ? 1 : 0;
  m->netplay = g.netplay;
  m->mod_provider = g.mod_provider;

  // Group 7.
  m->rom_patch_available = flag(g.rom_patch_available);
  m->rom_patch_note = g.rom_patch_note;
  m->rom_patch_cache_dir = g.rom_patch_cache_dir;
  m->rom_patch_expected_sha1 = g.rom_patch_expected_sha1;

  // Group 8.
  m->aspect_labels = g.aspect_labels;
  m->aspect_label_count = g.aspect_labels ? (g.aspect_label_count > 0 ? g.aspect_label_count : 0) : 0;
  m->aspect_experimental = flag(g.aspect_experimental);
  m->aspect_row_label = g.aspect_row_label;
  m->aspect_tooltip = g.aspect_tooltip;
  m->adaptive_view_available = flag(g.adaptive_view_available);
  m->display_layouts = g.display_layouts;
  m->display_layout_count = g.display_layouts ? (g.display_layout_count > 0 ? g.display_layout_count : 0) : 0;
  m->assist_available = flag(g.assist_available);
  m->assist_description = g.assist_description;
  m->virtual_stylus_available = flag(g.virtual_stylus_available);
  m->settings_bindings = flag(g.settings_bindings);
  m->shortcut_labels = g.shortcut_labels;
  m->shortcut_count = clamp_int(g.shortcut_count, 0, 8);
  m->credits_text = g.credits_text;
  m->fast_forward_min = g.fast_forward_min > 0 ? g.fast_forward_min : 2;
  // The maximum is raised to the minimum when it lies below it, so the range is never inverted: a
  // host that gives 0 and 0 gets 2 to 2, one that gives 3 and 8 keeps both.
  m->fast_forward_max = g.fast_forward_max < m->fast_forward_min ? m->fast_forward_min : g.fast_forward_max;

  // Group 9.
  m->player_count = g.player_count == 0 ? 2 : clamp_int(g.player_count, 1, 8);
  m->rom_crc32 = g.rom_crc32;
  m->rom_crc32_known = flag(g.rom_crc32_known);
  m->rom_sha256 = g.rom_sha256;
  m->rom_sha256_count = g.rom_sha256 && g.rom_sha256_count > 0 ? g.rom_sha256_count : 0;
  m->rom_sha1 = g.rom_sha1;
  m->rom_sha1_count = g.rom_sha1 && g.rom_sha1_count > 0 ? g.rom_sha1_count : 0;
  m->pad_modes_available = flag(g.pad_modes_available);
  m->pad_mode_choice = flag(g.pad_mode_choice);
  m->default_pad_mode = clamp_int(g.default_pad_mode, 0, 2);
  m->hide_controller_panel = flag(g.hide_controller_panel);
  m->aspect_mask = g.aspect_mask;
  m->window_size_available = flag(g.window_size_available);
  m->renderer_choice_available = flag(g.renderer_choice_available);
  m->supersampling_available = flag(g.supersampling_available);
  m->antialiasing_available = flag(g.antialiasing_available);
  m->texture_filter_available = flag(g.texture_filter_available);
  m->fmv_filter_available = flag(g.fmv_filter_available);
  m->screen_kind_available = flag(g.screen_kind_available);
  m->frame_interp_available = flag(g.frame_interp_available);
  m->spu_hq_available = flag(g.spu_hq_available);
  m->rewind_available = flag(g.rewind_available);
  m->vsync_available = flag(g.vsync_available);
  m->skip_fmv_available = flag(g.skip_fmv_available);
  m->reserved_flag2 = flag(g.reserved_flag2);
  m->perspective_available = flag(g.perspective_available);
  m->bios_required = flag(g.bios_required);
  m->deadzone_available = flag(g.deadzone_available);
  m->identity_available = flag(g.identity_available);
  m->identity_tooltip = g.identity_tooltip;
  m->media_noun = g.media_noun ? g.media_noun : "ROM";
  m->languages = g.languages;
  m->language_count = g.languages ? (g.language_count > 0 ? g.language_count : 0) : 0;

  // The disc set: leading entries with a path, at most eight.
  m->discs = g.discs;
  int count = 0;
  if (g.discs) {
    // The count stops at the first entry without a path: with three discs and the second one
    // blank, only one is used. The limit of eight keeps later indices within eight discs, and a
    // negative count gives none.
    const int limit = g.disc_count < 8 ? g.disc_count : 8;
    while (count < limit && g.discs[count].expected_path && g.discs[count].expected_path[0]) ++count;
  }
  m->disc_count = count;
  // Keeps the pointer and the count in step: no usable disc means no list.
  if (!count) m->discs = nullptr;
}

// Brings the player's block into the ranges that the host's features allow. It reads availability
// flags and limits from the model, so copy_game_info has to come before it. Choices that depend on
// the system profile wait for clamp_choices.
void normalise_settings(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  VantleLauncherCSettings& s = m->settings;
  if (!one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  // Intervals outside the list become 15, so a stored 30 reads as 15.
  if (!one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;

  if (!m->rom_patch_available) {
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = '\0';
  } else {
    // Enabled without a path would leave the patch step nothing to read, so the switch is kept
    // only together with a path.
    s.rom_patch_enabled = (s.rom_patch_enabled && s.rom_patch_path[0]) ? 1 : 0;
  }
  // Nothing counts as prepared until the patch step runs again.
  s.rom_patch_source[0] = '\0';
  s.rom_patch_sha1[0] = '\0';
  s.rom_patch_crc32[0] = '\0';

  // Zero or less means not set and takes the minimum. With limits of 2 and 8, a stored 0 becomes 2
  // and a stored 12 becomes 8.
  if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
  s.fast_forward_speed = clamp_int(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);

  if (g.shortcut_default_keys && g.shortcut_default_pad) {
    // Copies the model's whole arrays whatever shortcut_count says, so the host's tables must be
    // at least as long as those arrays.
    std::memcpy(m->shortcut_default_keys, g.shortcut_default_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, g.shortcut_default_pad, sizeof m->shortcut_default_pad);
    for (int i = 0; i < m->shortcut_count; ++i) {
      // A zero binding means not set and takes the default. Keys and pad codes are filled in
      // separately, so a player's own key survives beside a default pad button.
      if (!s.shortcut_keys[i]) s.shortcut_keys[i] = m->shortcut_default_keys[i];
      if (!s.shortcut_pad[i]) s.shortcut_pad[i] = m->shortcut_default_pad[i];
    }
  } else {
    // One table alone gives no defaults: the block's own bindings stand in.
    std::memcpy(m->shortcut_default_keys, s.shortcut_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, s.shortcut_pad, sizeof m->shortcut_default_pad);
  }

  if (m->sharp_fractional_available) {
    // When a stored block has both filters on, the linear one wins and the sharp fractional one is
    // dropped. The toggle and cycle operations keep the same exclusion afterwards.
    s.filter = s.filter ? 1 : 0;
    if (s.filter) s.scaling_filter = 0;  // the two are exclusive
  }
  if (m->frame_blend_available) s.frame_blend = s.frame_blend ? 1 : 0;
  if (m->run_ahead_available) s.run_ahead = clamp_int(s.run_ahead, 0, 4);
  std::memset(&s.netplay_launch, 0, sizeof s.netplay_launch);
}

// Fills in the netplay page before it is first shown. A stored player name has priority, then the
// host's player_name; the default lobby name is built from whichever was found and stays empty
// without one.
void netplay_page_defaults(LauncherModel* m) {
  VantleLauncherCSettings& s = m->settings;
  const VantleLauncherCNetplayCallbacks* np = m->netplay;
  if (!s.netplay_name[0] && np && np->player_name) safe_copy(s.netplay_name, np->player_name(np->ctx));
  safe_copy(m->np_name_edit, s.netplay_name);
  if (np && np->default_url) safe_copy(m->np_lobby_url, np->default_url(np->ctx));
  if (s.netplay_name[0]) std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "%s's Lobby", s.netplay_name);

  safe_copy(m->np_port, "7777");
  safe_copy(m->np_advertised_ip, "Detecting...");
  safe_copy(m->np_direct_ip, "127.0.0.1");
  safe_copy(m->np_direct_port, "7777");
  m->np_rollback = 1;
  m->np_input_delay = 6;
  m->np_prediction = 10;
  m->np_selected_lobby = -1;
  // A lobby needs two places at least, so a single-player count gives 2; counts above 8 give 8 and
  // the rest carry over unchanged.
  m->np_max_players = m->player_count <= 1 ? 2 : (m->player_count > 8 ? 8 : m->player_count);
}

// Leaves the model with a profile in every case. An unknown name is settled by features: any one
// of pad modes, window size, renderer choice, required BIOS or supersampling points to the disc
// console, otherwise the SNES profile is taken.
void choose_profile(LauncherModel* m) {
  const LauncherSystemProfile* p = launcher_profile_for_name(m->system_name);
  if (!p) {
    const bool psx_like = m->pad_modes_available || m->window_size_available || m->renderer_choice_available ||
                          m->bios_required || m->supersampling_available;
    p = psx_like ? &kLauncherProfilePsx : &kLauncherProfileSnes;
  }
  m->profile = p;
  // A profile maximum below 1 is read as 1 so the clamp keeps a valid range. A host that reports 4
  // players on a one-player system ends with 1.
  m->player_count = clamp_int(m->player_count, 1, p->max_players < 1 ? 1 : p->max_players);
}

// Three cases: without a choice every player gets the host's default; with a profile table an
// unknown id becomes the table's first; otherwise an unset 0 becomes 1 and a keyboard player
// (source 1) gets 2, as pad_mode_rule does later. The profile must already be chosen.
void normalise_pad_modes(LauncherModel* m) {
  if (!m->pad_modes_available) return;
  VantleLauncherCSettings& s = m->settings;
  const LauncherSystemProfile* p = m->profile;
  for (int i = 0; i < 8; ++i) {
    if (!m->pad_mode_choice) {
      s.pad_mode[i] = m->default_pad_mode;
    } else if (p && p->pad_modes && p->pad_mode_count > 0) {
      bool known = false;
      for (int k = 0; k < p->pad_mode_count; ++k) known = known || p->pad_modes[k].id == s.pad_mode[i];
      if (!known) s.pad_mode[i] = p->pad_modes[0].id;
    } else {
      if (s.pad_mode[i] == 0) s.pad_mode[i] = 1;
      if (s.player_source[i] == 1) s.pad_mode[i] = 2;
    }
  }
}

void inspect_tpaks(LauncherModel* m) {
  for (int port = 0; port < m->tpak_ports; ++port) {
    // Cleared before the inspector runs, so a port without a ROM or with a failed inspection shows
    // no details from earlier. An empty save path is handed over as null.
    m->tpak_info_valid[port] = 0;
    std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
    const char* rom = m->settings.tpak_rom[port];
    if (!m->tpak_inspect || !rom[0]) continue;
    const char* save = m->settings.tpak_save[port][0] ? m->settings.tpak_save[port] : nullptr;
    m->tpak_info_valid[port] = m->tpak_inspect(rom, save, &m->tpak_info[port], 0) ? 1 : 0;
  }
}

// Holds each stored choice to what host and profile offer, so that the label functions and cycles
// start from a valid value. Most settings are touched only when their feature is available; the
// others keep what the player had stored. Runs after choose_profile because screen kinds and cells
// come from the profile.
void clamp_choices(LauncherModel* m) {
  VantleLauncherCSettings& s = m->settings;
  if (m->aspect_label_count > 0) {
    s.aspect = clamp_int(s.aspect, 0, m->aspect_label_count - 1);
  } else if (m->aspect_mask) {
    if (s.aspect <= 0) {
      s.aspect = 0;
    } else if (s.aspect > 30 || !(m->aspect_mask & (1 << s.aspect))) {
      // The test for values above 30 comes first because it keeps the shift in range. An aspect
      // that is not offered falls back to 0, except that 2 falls to 1 when bit 1 is set: mask 2
      // turns a stored 2 into 1, mask 4 turns a stored 1 into 0.
      s.aspect = (s.aspect == 2 && (m->aspect_mask & 2)) ? 1 : 0;
    }
  }
  s.display_layout = m->display_layout_count > 0 ? clamp_int(s.display_layout, 0, m->display_layout_count - 1) : 0;
  if (m->window_size_available && !one_of(s.window_size, {960, 1280, 1600, 1920})) s.window_size = 960;
  if (m->supersampling_available) s.supersampling = s.supersampling == 0 ? 1 : clamp_int(s.supersampling, 1, 4);
  if (m->screen_kind_available) {
    const LauncherSystemProfile* p = m->profile;
    // Without a profile list the four built-in kinds apply, as in screen_kind_list; the two places
    // must agree on that 4.
    const int count = (p && p->screen_kinds && p->screen_kind_count > 0) ? p->screen_kind_count : 4;
    s.screen_kind = clamp_int(s.screen_kind, 0, count - 1);
  }
  if (m->texture_filter_available) s.texture_filter = s.texture_filter ? 1 : 0;
  if (m->fmv_filter_available && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  if (m->renderer_choice_available) {
    // Without host labels there are just two renderers, 0 and 1. With labels an index outside the
    // list moves to the first label containing "OpenGL", or to 0 when none does; a valid index is
    // left alone.
    if (m->renderer_count <= 0) {
      s.renderer = s.renderer ? 1 : 0;
    } else if (s.renderer < 0 || s.renderer >= m->renderer_count) {
      s.renderer = 0;
      for (int i = 0; i < m->renderer_count; ++i) {
        if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
          s.renderer = i;
          break;
        }
      }
    }
  }
  if (m->frame_interp_available && !one_of(s.interp_fps, {0, 90, 120, 144, 165, 240})) s.interp_fps = 0;
  if (m->vsync_available && (s.vsync < 1 || s.vsync > 3)) s.vsync = 1;
  if (m->language_count > 0) s.language = clamp_int(s.language, 0, m->language_count - 1);
  if (m->deadzone_available) {
    int dz = s.deadzone_pct[0];
    // Rounds down to a step of 5 and then caps at 50: 37 becomes 35, 63 becomes 60 and then 50, a
    // negative value 0. The first two players share the result, as they do in
    // launcher_model_cycle_deadzone_pct.
    dz = dz < 0 ? 0 : dz - dz % 5;
    dz = clamp_int(dz, 0, 50);
    s.deadzone_pct[0] = dz;
    s.deadzone_pct[1] = dz;
  }
  if (m->mouse_available) {
    // Written as a negated comparison so that a NaN is caught along with zero and negative values.
    // All of these mean the mouse was never set up, and then the whole group gets its defaults,
    // including the keyboard as player one's source.
    if (!(s.mouse_sensitivity > 0.0f)) {
      // No mouse set-up yet.
      s.player_source[0] = 1;
      s.mouse_enabled = 1;
      s.mouse_sensitivity = 0.06f;
      s.mouse_invert_x = 0;
      s.mouse_invert_y = 1;
      s.mouse_bind[0] = 0;
      s.mouse_bind[1] = 2;
      s.mouse_bind[2] = -1;
    } else if (s.mouse_sensitivity < 0.01f) {
      s.mouse_sensitivity = 0.01f;
    } else if (s.mouse_sensitivity > 0.5f) {
      s.mouse_sensitivity = 0.5f;
    }
  }
  if (m->gyro_available) {
    // The negated comparison again sends a NaN to the default of 1.0; other values are held to
    // 0.25 to 4.0.
    if (!(s.gyro_sensitivity > 0.0f)) {
      s.gyro_sensitivity = 1.0f;
    } else if (s.gyro_sensitivity < 0.25f) {
      s.gyro_sensitivity = 0.25f;
    } else if (s.gyro_sensitivity > 4.0f) {
      s.gyro_sensitivity = 4.0f;
    }
  }
  // Zero means not set and becomes 8, the same reading the cell label and the delta operation use.
  if (m->profile && m->profile->ws_cells_supported) s.ws_cells = s.ws_cells == 0 ? 8 : clamp_int(s.ws_cells, 1, 16);
}

// Asks the host's inspector about the card in a slot and records its used
// blocks; leaves the slot's fields alone when there is nothing to ask or the
// inspector fails.
void read_memcard_usage(LauncherModel* m, int slot) {
  const char* path = m->settings.memcard_path[slot];
  if (!path[0] || !m->memcard_inspect) return;
  // Zeroed so that fields the inspector does not fill in read as unused and not valid.
  VantleLauncherCMemcard card;
  std::memset(&card, 0, sizeof card);
  if (!m->memcard_inspect(path, &card)) return;
  uint16_t mask = 0;
  for (int b = 0; b < 15; ++b) {
    // One bit for each used block, block 0 lowest: blocks 0 and 2 in use give 5. The mask is
    // gathered locally and stored only after the inspector has succeeded.
    if (card.used[b]) mask = static_cast<uint16_t>(mask | (1u << b));
  }
  m->memcard_used[slot] = mask;
  m->memcard_valid[slot] = card.valid ? 1 : 0;
  m->memcard_known[slot] = 1;
}

void inspect_memcards(LauncherModel* m) {
  for (int slot = 0; slot < 2; ++slot) read_memcard_usage(m, slot);
}

// Brings the player back to the lobby after a game. The page is opened and a connection requested
// in any case, but the endpoint, rollback and delay are taken over only when the netplay service
// says it is still in a lobby. Must run after the page defaults, which would overwrite these
// values.
void rematch(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  if (!g.return_to_lobby || !m->netplay_available) return;
  const VantleLauncherCNetplayCallbacks* np = m->netplay;
  m->view = 3;
  m->np_connect_request = 1;
  if (!np->in_lobby || !np->in_lobby(np->ctx)) return;
  if (g.lobby_endpoint && g.lobby_endpoint[0]) safe_copy(m->np_rejoin_endpoint, g.lobby_endpoint);
  if (np->rollback_get) m->np_rollback = np->rollback_get(np->ctx) ? 1 : 0;
  if (np->input_delay_get) {
    const int delay = np->input_delay_get(np->ctx);
    // A delay of 1 or less is not taken over and gives 6, the same value the page starts with.
    m->np_input_delay = delay <= 1 ? 6 : delay;
  }
}

// Decides whether setup begins at the toolchain step (0) or after it (1). Without a build service
// the toolchain counts as ready. It reads setup_open, so it has to follow the decision in
// launcher_model_init that may open the setup.
void toolchain_step(LauncherModel* m) {
  if (!m->build_available) {
    m->toolchain_ok = 1;
    m->setup_step = 1;
    return;
  }
  if (m->toolchain_ready && m->toolchain_ready()) {
    m->toolchain_ok = 1;
    if (m->toolchain_update_available &&
        m->toolchain_update_available(m->toolchain_version, sizeof m->toolchain_version, m->toolchain_latest,
                                      sizeof m->toolchain_latest)) {
      m->toolchain_update = 1;
    }
    // The version texts are written by a host callback, so their last bytes are forced to zero
    // before anything reads them as strings.
    m->toolchain_version[sizeof m->toolchain_version - 1] = '\0';
    m->toolchain_latest[sizeof m->toolchain_latest - 1] = '\0';
  } else if (m->toolchain_repair_note) {
    safe_copy(m->job_status, m->toolchain_repair_note());
  }
  // An available update also holds the player at the toolchain step, unless it has been skipped,
  // even though the installed toolchain works.
  const bool needs_toolchain = !m->toolchain_ok || (m->toolchain_update && !m->toolchain_update_skipped);
  m->setup_step = (m->setup_open && needs_toolchain) ? 0 : 1;
}

// Writes display texts only; no binding in the settings changes. The first keyboard slot shows the
// profile's default keys, while the second slot and both gamepad slots start as "(unbound)".
void default_binding_labels(LauncherModel* m) {
  const LauncherSystemProfile* p = m->profile;
  int buttons = p ? p->button_count : 12;
  buttons = clamp_int(buttons, 0, 24);
  for (int b = 0; b < buttons; ++b) {
    const char* key = nullptr;
    if (p && p->buttons) key = p->buttons[b].default_key;
    safe_copy(m->key_labels[0][b], key ? key : "(unbound)");
    safe_copy(m->key_labels[1][b], "(unbound)");
    safe_copy(m->pad_labels[0][b], "(unbound)");
    safe_copy(m->pad_labels[1][b], "(unbound)");
  }
  for (auto& label : m->hotkey_labels) label[0] = '\0';
}

}  // namespace

extern "C" {

// Builds the whole model from the host's two records. The order carries dependencies: game info
// before settings, profile before pad modes and choices, medium and BIOS status before the
// decision to open setup, and the toolchain step after it. Either record may be null; a null model
// does nothing.
void launcher_model_init(LauncherModel* m, const VantleLauncherCSettings* settings_in,
                         const VantleLauncherCGameInfo* info, const char* initial_rom) {
  if (!m) return;
  // Everything starts at zero, and many later steps rely on that instead of clearing their own
  // fields. The model must therefore be plain data, and calling this on a model in use discards
  // its state.
  std::memset(m, 0, sizeof *m);
  // Zero does not mean "no gamepad" in these ids, so the memset alone is not enough.
  for (int32_t& id : m->pad_instance_id) id = LAUNCHER_PAD_NONE;
  // A missing record reads as an all-zero one: "Unknown Game", two players,
  // no services.
  static const VantleLauncherCGameInfo kNoInfo = {};
  const VantleLauncherCGameInfo& g = info ? *info : kNoInfo;
  copy_game_info(m, g);

  if (settings_in) {
    std::memcpy(&m->settings, settings_in, sizeof m->settings);
    terminate_settings_texts(m->settings);
  } else {
    m->settings.rewind_depth = 50;
  }
  // disc_number counts from 1 and is used here as a position: number 2 of three discs selects
  // index 1. Out-of-range numbers go to the nearest disc, and follow_disc_set may still move the
  // selection when the ROM path belongs to another one.
  m->disc_selected = m->disc_count > 0 ? clamp_int(m->settings.disc_number - 1, 0, m->disc_count - 1) : -1;

  normalise_settings(m, g);
  netplay_page_defaults(m);
  if (g.settings_defaults) {
    std::memcpy(&m->defaults, g.settings_defaults, sizeof m->defaults);
    terminate_settings_texts(m->defaults);
    m->defaults_available = 1;
  }
  VantleLauncherCSettings& s = m->settings;
  s.adaptive_view = m->adaptive_view_available ? (s.adaptive_view ? 1 : 0) : 0;
  // A negative value means switched off. Zero, as in a fresh block, counts as on, so both cards
  // are enabled until the player turns one off.
  for (int& on : s.memcard_enabled) on = on < 0 ? 0 : 1;

  choose_profile(m);
  normalise_pad_modes(m);
  inspect_tpaks(m);
  clamp_choices(m);

  // Needs the profile, since that decides between hashing a cartridge and verifying a disc. It
  // also settles the disc selection and the patch offer.
  launcher_model_set_rom(m, initial_rom);
  launcher_model_password_reload(m);
  inspect_memcards(m);

  // View and setup defaults; the toolchain, BIOS, job and setup-result
  // fields are still zero from the start.
  m->view = 0;
  m->exit_request = 0;
  m->edited_player = 0;
  m->setup_step = 1;
  m->toolchain_auto_download = 1;
  m->job_progress = -1.0f;

  // Without a build service the toolchain hooks are dropped, so no later step can call them. This
  // comes before toolchain_step, which looks at them.
  if (!m->build_available) {
    m->toolchain_ready = nullptr;
    m->ensure_toolchain = nullptr;
    m->toolchain_update_available = nullptr;
    m->toolchain_repair_note = nullptr;
  }
  launcher_model_refresh_bios_status(m);
  rematch(m, g);

  if (m->codegen_host) {
    // A BIOS that merely needs a rebuild does not open the setup by itself; one that is refused
    // outright does.
    const bool bios_blocks = m->bios_required && !m->bios_ok && !m->bios_needs_rebuild;
    // A size text of "--" is how launcher_model_set_rom marks a medium that is missing, unreadable
    // or empty, so this covers a stored path whose file has gone.
    if (!m->rom_set || std::strcmp(m->rom_size_text, "--") == 0 || bios_blocks || g.setup_required) {
      m->setup_open = 1;
    }
  }
  toolchain_step(m);
  default_binding_labels(m);
}

// Copies the complete settings block out in one piece. Nothing is normalised here; the operations
// in between are expected to have kept the values in range.
void launcher_model_commit(const LauncherModel* m, VantleLauncherCSettings* out) {
  if (!m || !out) return;
  std::memcpy(out, &m->settings, sizeof *out);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Media selection.

namespace {

// Disc i's effective path: the player's choice, else the expected path.
const char* effective_disc_path(const LauncherModel* m, int i) {
  // Returns "" rather than null for a bad index or a missing path, so the result can be compared
  // and copied directly. The pointer leads into the model or the host's list; copy it before
  // calling anything that changes disc paths.
  if (i < 0 || i >= m->disc_count) return "";
  if (m->disc_paths[i][0]) return m->disc_paths[i];
  const char* expected = m->discs ? m->discs[i].expected_path : nullptr;
  return expected ? expected : "";
}

// A host number of zero or less falls back to the position counted from 1, so index 2 becomes disc
// 3. The index is not checked here; callers do that.
int disc_number_of(const LauncherModel* m, int i) {
  const int n = m->discs ? m->discs[i].number : 0;
  return n > 0 ? n : i + 1;
}

// Compares the ROM with the host's expected checksums after removing a known header, because those
// sums are taken over the content alone. The result flags are only ever raised here;
// launcher_model_set_rom clears them first. A file that cannot be read leaves them all at 0.
void hash_cartridge(LauncherModel* m) {
  std::vector<uint8_t> rom;
  if (!lm_read_whole_file(m->rom_path, rom)) return;
  size_t skip = 0;
  // An iNES file starts with "NES" and 0x1A and has a 16-byte header. Asking for 17 bytes leaves
  // at least one byte of content.
  if (rom.size() >= 17 && rom[0] == 'N' && rom[1] == 'E' && rom[2] == 'S' && rom[3] == 0x1A) {
    skip = 16;
  } else if (rom.size() % 1024 == 512) {
    skip = 512;  // a copier header
  }
  const uint8_t* data = rom.data() + skip;
  const size_t size = rom.size() - skip;

  m->rom_crc_ok = (m->rom_crc32_known && vantleui_crc32_compute(data, size) == m->rom_crc32) ? 1 : 0;
  if (m->rom_sha256_count > 0) {
    uint8_t digest[32];
    vantleui_sha256_compute(data, size, digest);
    for (int64_t i = 0; i < m->rom_sha256_count && !m->rom_sha256_ok; ++i) {
      if (std::memcmp(m->rom_sha256[i], digest, 32) == 0) m->rom_sha256_ok = 1;
    }
  }
  if (m->rom_sha1_count > 0) {
    uint8_t digest[20];
    vantleui_sha1_compute(data, size, digest);
    // Kept as text in the model because launcher_model_prepare_rom_patch needs it as proof of the
    // source and as the first half of the cache file's name.
    vantleui_sha1_hex(digest, m->rom_sha1_hex);
    for (int64_t i = 0; i < m->rom_sha1_count && !m->rom_sha1_ok; ++i) {
      const char* want = m->rom_sha1[i];
      if (want && std::strlen(want) == 40 && lps_streq_ci(want, m->rom_sha1_hex)) m->rom_sha1_ok = 1;
    }
  }
}

// Makes the disc selection agree with the chosen path. A disc matches by exact path or by equal
// stem, so "Game (Disc 2).cue" in another folder still finds "game (disc 2).bin". The first match
// wins; with no match the file is taken as the player's image for the disc selected now.
void follow_disc_set(LauncherModel* m) {
  if (m->disc_count <= 0) {
    m->disc_selected = -1;
    return;
  }
  if (m->disc_selected < 0 || m->disc_selected >= m->disc_count) m->disc_selected = 0;
  // With no medium chosen, the selection is merely brought into range; disc_number and the stored
  // paths stay as they are.
  if (!m->rom_set) return;
  char stem[128];
  lm_path_stem(m->rom_path, stem);
  for (int i = 0; i < m->disc_count; ++i) {
    const char* path = effective_disc_path(m, i);
    char disc_stem[128];
    lm_path_stem(path, disc_stem);
    if (std::strcmp(path, m->rom_path) == 0 || (stem[0] && std::strcmp(stem, disc_stem) == 0)) {
      m->disc_selected = i;
      m->settings.disc_number = disc_number_of(m, i);
      return;
    }
  }
  safe_copy(m->disc_paths[m->disc_selected], m->rom_path);
  m->settings.disc_number = disc_number_of(m, m->disc_selected);
}

// The verdict was filled in by a callback, so the last byte of each text is forced to zero after
// the copy and the pages can read them as strings.
void copy_verdict(VantleLauncherCDiscVerify& dst, const VantleLauncherCDiscVerify& src) {
  dst = src;
  dst.serial[15] = '\0';
  dst.region[7] = '\0';
  dst.toc_fingerprint[64] = '\0';
  dst.message[159] = '\0';
}

void verify_disc(LauncherModel* m) {
  // Cleared before the early return, so removing the medium also removes the old disc's verdict.
  std::memset(&m->disc_result, 0, sizeof m->disc_result);
  if (!m->rom_set) return;
  // The host's check is asked first, then the profile's own. Either may be absent.
  const VantleLauncherCDiscVerifyFn checks[2] = {m->disc_verify, m->profile ? m->profile->builtin_disc_verify : nullptr};
  bool any_check = false;
  for (VantleLauncherCDiscVerifyFn check : checks) {
    if (!check) continue;
    any_check = true;
    VantleLauncherCDiscVerify v;
    std::memset(&v, 0, sizeof v);
    // A true result means the check reached a verdict, not that the disc passed. The first one to
    // do so decides, and the second is then not asked.
    if (check(m->rom_path, &v)) {
      copy_verdict(m->disc_result, v);
      return;
    }
  }
  if (any_check) {
    // A check that exists but could not judge the disc leaves it unverified:
    // an unchecked image must not reach Play.
    m->disc_result.verdict = 0;
    safe_copy(m->disc_result.message, "Disc verification failed.");
    return;
  }
  // Nothing can judge the disc here: it counts as identified.
  m->disc_result.identified = 1;
  m->disc_result.verdict = 1;
  safe_copy(m->disc_result.region, m->region && m->region[0] ? m->region : "NTSC-U");
  safe_copy(m->disc_result.serial, "UNKN-00000");
}

}  // namespace

extern "C" {

// The single way a medium enters the model. It resets everything derived from the previous one
// (name, size, hash results, patched copy, job error) before judging the new file, so no result
// outlives its ROM. A null or empty path removes the medium and shows "(none)".
void launcher_model_set_rom(LauncherModel* m, const char* path) {
  if (!m) return;
  m->job_error[0] = '\0';
  safe_copy(m->rom_path, path);
  m->rom_set = m->rom_path[0] ? 1 : 0;
  m->rom_sha1_hex[0] = '\0';
  m->patched_rom_path[0] = '\0';
  m->patched_rom_sha1[0] = '\0';

  safe_copy(m->rom_name, m->rom_set ? last_component(m->rom_path) : "(none)");
  safe_copy(m->rom_size_text, "--");
  m->rom_crc_ok = 0;
  m->rom_sha256_ok = 0;
  m->rom_sha1_ok = 0;

  uint64_t size = 0;
  if (m->rom_set && lm_file_readable(m->rom_path, &size) && size > 0) {
    // One MB is 1048576 bytes and one Mbit 131072 bytes, so a 4194304-byte ROM shows as "4.00 MB
    // (32 Mbit)".
    std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%.2f MB (%ld Mbit)", double(size) / 1048576.0,
                  static_cast<long>(size / 131072));
    // Only cartridges are read whole and hashed; disc images are left to the verification
    // callbacks below.
    if (!is_disc_system(m)) hash_cartridge(m);
  }

  follow_disc_set(m);
  if (is_disc_system(m)) verify_disc(m);

  // Worked out again on each change of ROM. The patch is offered only for a ROM whose CRC matched,
  // and not again once it was applied or skipped, which msu1_patch_done remembers.
  m->msu1_patch_offer = (m->msu1_available && m->msu1_patch_path && m->msu1_patch_path[0] && m->rom_set &&
                         m->rom_crc_ok && !m->msu1_patch_done)
                            ? 1
                            : 0;
}

void launcher_model_select_disc(LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || i == m->disc_selected) return;
  m->disc_selected = i;
  // A local copy, because the effective path may lie in m->disc_paths, which
  // launcher_model_set_rom can write while it follows the disc set.
  char path[512];
  safe_copy(path, effective_disc_path(m, i));
  launcher_model_set_rom(m, path);
}

// An empty path takes back the player's choice, and the disc returns to its expected path. The
// medium is loaded and verified again only when the disc is the selected one; for the others the
// path is just remembered.
void launcher_model_set_disc_path(LauncherModel* m, int i, const char* path) {
  if (!m || i < 0 || i >= m->disc_count) return;
  safe_copy(m->disc_paths[i], path);
  if (i == m->disc_selected) {
    char effective[512];
    safe_copy(effective, effective_disc_path(m, i));
    launcher_model_set_rom(m, effective);
  }
}

int launcher_model_disc_count(const LauncherModel* m) { return m ? m->disc_count : 0; }

int launcher_model_disc_selected(const LauncherModel* m) {
  if (!m || m->disc_count <= 0) return -1;
  return clamp_int(m->disc_selected, 0, m->disc_count - 1);
}

int launcher_model_disc_number(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count) return 0;
  return disc_number_of(m, i);
}

// Generated labels go into a buffer for each disc, so labels of several discs can be shown side by
// side. The host's own label is preferred when it is not empty.
const char* launcher_model_disc_label(LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count) return "";
  const char* label = m->discs ? m->discs[i].label : nullptr;
  if (label && label[0]) return label;
  std::snprintf(m->disc_labels[i], sizeof m->disc_labels[i], "Disc %d", disc_number_of(m, i));
  return m->disc_labels[i];
}

const char* launcher_model_disc_path(const LauncherModel* m, int i) {
  if (!m) return "";
  return effective_disc_path(m, i);
}

// Taken from the host's expected path and not from the player's choice, so it still tells which
// file is wanted after another one was picked.
const char* launcher_model_disc_suggested_name(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || !m->discs) return "";
  const char* expected = m->discs[i].expected_path;
  return expected ? last_component(expected) : "";
}

// Opens the file on each call, so the answer follows the disk and not a stored state. An empty
// file counts as ready.
int launcher_model_disc_ready(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count) return 0;
  return lm_file_readable(effective_disc_path(m, i)) ? 1 : 0;
}

int launcher_model_discs_ready_count(const LauncherModel* m) {
  if (!m) return 0;
  int ready = 0;
  for (int i = 0; i < m->disc_count; ++i) ready += launcher_model_disc_ready(m, i);
  return ready;
}

// Cartridge systems pass at once. A disc needs verdict 1 and a fingerprint; the fallback in
// verify_disc, used when nothing can check the disc, gives verdict 1 without a fingerprint and so
// does not qualify.
int launcher_model_netplay_disc_ok(const LauncherModel* m) {
  if (!m || !m->netplay_available) return 0;
  if (!is_disc_system(m)) return 1;
  return (m->rom_set && m->disc_result.verdict == 1 && m->disc_result.fingerprint_valid &&
          m->disc_result.toc_fingerprint[0])
             ? 1
             : 0;
}

}  // extern "C"

namespace {

// Replaces every "<word><sep><from>" not followed by a further digit with
// the same text and <to> in place of <from>; the word is matched without
// regard to case and keeps its own letters. False when nothing matched or
// the result would not fit a path.
bool replace_disc_number(const std::string& tmpl, const char* word, const char* sep, int from, int to,
                         std::string& out) {
  // With word "disc", sep " ", from 1 and to 2, "Game (Disc 1).cue" becomes "Game (Disc 2).cue",
  // while "Disc 12" is left alone. Folder names in the path are rewritten too, so discs kept in
  // numbered folders are found. The word must be given in lower case, as only the template's
  // letters are folded.
  const std::string f = std::to_string(from), t = std::to_string(to);
  const size_t wl = std::strlen(word), sl = std::strlen(sep);
  out.clear();
  bool replaced = false;
  size_t i = 0;
  while (i < tmpl.size()) {
    // The length test comes first and keeps every index and comparison below inside the template.
    bool match = i + wl + sl + f.size() <= tmpl.size();
    for (size_t k = 0; match && k < wl; ++k) {
      char c = tmpl[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      match = c == word[k];
    }
    match = match && tmpl.compare(i + wl, sl, sep) == 0 && tmpl.compare(i + wl + sl, f.size(), f) == 0;
    const size_t end = i + wl + sl + f.size();
    if (match && end < tmpl.size() && tmpl[end] >= '0' && tmpl[end] <= '9') match = false;
    if (match) {
      // Copies word and separator from the template, not from the arguments, which is how the
      // original letters are kept.
      out.append(tmpl, i, wl + sl);
      out += t;
      i = end;
      replaced = true;
    } else {
      out += tmpl[i++];
    }
  }
  // The limit leaves room for the terminator in a 512-byte path, so 511 characters is the longest
  // result accepted.
  return replaced && out.size() < 512;
}

}  // namespace

extern "C" int launcher_model_autofill_sibling_discs(LauncherModel* m) {
  // Finds the other discs from the first one that is ready, by swapping the number in its path.
  // For disc 2 it tries "disc 2", "disc2", "cd 2" and "cd2" in that order and takes the first file
  // that exists. Discs already ready are not touched; the result is the number filled in.
  if (!m || m->disc_count < 2) return 0;
  int source = -1;
  for (int i = 0; i < m->disc_count && source < 0; ++i) {
    if (launcher_model_disc_ready(m, i)) source = i;
  }
  if (source < 0) return 0;
  const int s = disc_number_of(m, source);
  // Held as a string of its own, since launcher_model_set_disc_path changes the arrays the path
  // may come from.
  const std::string tmpl = effective_disc_path(m, source);
  int filled = 0;
  for (int j = 0; j < m->disc_count; ++j) {
    if (j == source || launcher_model_disc_ready(m, j)) continue;
    const int t = disc_number_of(m, j);
    // Two entries with the same number would lead back to the source's own file.
    if (t == s) continue;
    bool done = false;
    for (const char* word : {"disc", "cd"}) {
      for (const char* sep : {" ", ""}) {
        std::string candidate;
        if (done || !replace_disc_number(tmpl, word, sep, s, t, candidate)) continue;
        if (!lm_file_readable(candidate.c_str())) continue;
        launcher_model_set_disc_path(m, j, candidate.c_str());
        ++filled;
        done = true;
      }
    }
  }
  return filled;
}

// ---------------------------------------------------------------------------
// BIOS choice and status.

namespace {

constexpr const char* kBiosVerifyFailed = "BIOS verification failed.";
constexpr const char* kUsingOpenBios = "Using OpenBIOS.";

// The canonical form of a chosen BIOS path: resolved when the file exists,
// else the text as given; at most 511 characters.
void canonical_bios_path(const char* path, char out[512]) {
  // Resolving links and relative parts lets launcher_model_request_bios_path recognise the same
  // file by a plain text comparison. path must not point into out, which is emptied before path is
  // read.
  out[0] = '\0';
  if (!path || !path[0]) return;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved)) {
    safe_copy(out, 512, resolved);
  } else {
    safe_copy(out, 512, path);
  }
}

}  // namespace

// Puts back the path saved before a pending switch and forgets the pending one. Call it only while
// bios_saved is set: otherwise bios_saved_path is empty and the BIOS choice would be cleared. The
// copy must come before the saved path is wiped, and the status is worked out again from the
// restored path.
void lm_undo_bios_switch(LauncherModel* m) {
  safe_copy(m->settings.bios_path, m->bios_saved_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

namespace {

void undo_bios_switch(LauncherModel* m) { lm_undo_bios_switch(m); }

}  // namespace

extern "C" {

void launcher_model_refresh_bios_status(LauncherModel* m) {
  if (!m) return;
  // Cleared first, so each early return below needs to set only what applies. A BIOS that cannot
  // be judged stays refused.
  m->bios_ok = 0;
  m->bios_warning = 0;
  m->bios_needs_rebuild = 0;
  m->bios_message[0] = '\0';
  if (!m->bios_required) {
    m->bios_ok = 1;
    return;
  }
  const char* path = m->settings.bios_path;
  VantleLauncherCBiosVerify v;
  std::memset(&v, 0, sizeof v);
  if (path[0]) {
    if (!m->bios_verify) {
      // Without a verifier the file only has to be readable; its content is not judged.
      if (lm_file_readable(path)) {
        m->bios_ok = 1;
      } else {
        safe_copy(m->bios_message, "BIOS file not found.");
      }
      return;
    }
    if (!m->bios_verify(path, &v)) {
      safe_copy(m->bios_message, kBiosVerifyFailed);
      return;
    }
    v.message[sizeof v.message - 1] = '\0';
    m->bios_ok = v.accepted ? 1 : 0;
    m->bios_warning = v.warning ? 1 : 0;
    m->bios_needs_rebuild = v.needs_rebuild ? 1 : 0;
    if (v.message[0]) safe_copy(m->bios_message, v.message);
    return;
  }
  // An empty path stands for OpenBIOS. Without a verifier it is accepted as it is; with one, the
  // verifier is asked about "" and may still refuse it.
  if (!m->bios_verify) {
    m->bios_ok = 1;
    safe_copy(m->bios_message, kUsingOpenBios);
    return;
  }
  if (!m->bios_verify("", &v)) {
    safe_copy(m->bios_message, kBiosVerifyFailed);
    return;
  }
  v.message[sizeof v.message - 1] = '\0';
  m->bios_ok = v.accepted ? 1 : 0;
  m->bios_warning = v.warning ? 1 : 0;
  if (v.message[0]) {
    safe_copy(m->bios_message, v.message);
  } else if (v.accepted) {
    safe_copy(m->bios_message, kUsingOpenBios);
  }
}

// Applies a choice at once, without asking about a rebuild. Any pending switch and its way back
// are dropped, so an undo cannot return to an older BIOS afterwards.
void launcher_model_set_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  canonical_bios_path(path, m->settings.bios_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

// The cautious way to change the BIOS. The verifier is asked first, and there are three outcomes:
// the path is applied at once, refused with a message, or kept as pending because the build must
// be made again. In the last case an open setup switches straight away, and otherwise the
// confirmation dialog is opened.
void launcher_model_request_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  char wanted[512];
  canonical_bios_path(path, wanted);
  if (std::strcmp(wanted, m->settings.bios_path) == 0) return;
  if (!m->bios_verify) {
    launcher_model_set_bios_path(m, wanted);
    return;
  }
  VantleLauncherCBiosVerify v;
  std::memset(&v, 0, sizeof v);
  if (!m->bios_verify(wanted, &v)) {
    // A verifier that fails may have left its record half filled, so it is cleared again. A chosen
    // file is then handled as needing a rebuild, while OpenBIOS is refused with the message.
    std::memset(&v, 0, sizeof v);
    safe_copy(v.message, kBiosVerifyFailed);
    v.needs_rebuild = wanted[0] ? 1 : 0;
  }
  v.message[sizeof v.message - 1] = '\0';
  if (!wanted[0]) {
    // OpenBIOS takes no rebuild route: it is accepted now, or the BIOS in force stays and the
    // reason is shown.
    if (v.accepted) {
      launcher_model_set_bios_path(m, "");
    } else {
      safe_copy(m->bios_message, v.message);
    }
    return;
  }
  if (!v.needs_rebuild) {
    if (v.accepted) {
      launcher_model_set_bios_path(m, wanted);
    } else if (v.message[0]) {
      safe_copy(m->bios_message, v.message);
    }
    return;
  }
  safe_copy(m->bios_pending_path, wanted);
  char message[256];
  // Kept in a local buffer because the status refresh at the end clears bios_message; it is put
  // back there if the refresh has nothing to say.
  safe_copy(message, sizeof message,
            v.message[0] ? v.message
                         : "This retail BIOS is not compiled into the current build. Generate & rebuild to add it "
                           "(or Use OpenBIOS).");
  safe_copy(m->bios_message, message);
  if (!m->setup_open) {
    m->bios_confirm_open = 1;
    return;
  }
  // Saves the path only for the first of several switches in a row. Choosing B and then C from A
  // must still undo to A.
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, wanted);
  m->bios_saved = 1;
  launcher_model_refresh_bios_status(m);
  if (!m->bios_message[0]) safe_copy(m->bios_message, message);
}

void launcher_model_bios_confirm_accept(LauncherModel* m) {
  // Refused while a job runs, since accepting would start another one; the dialog then stays open.
  if (!m || m->job_running) return;
  m->bios_confirm_open = 0;
  // A switch already pending keeps the BIOS in force before it, so that an
  // undo returns to what the build was made from.
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, m->bios_pending_path);
  m->bios_saved = 1;
  launcher_model_refresh_bios_status(m);
  // Only the setup host can make the build again. Elsewhere the switch is undone at once, so the
  // settings do not name a BIOS the build lacks.
  if (m->codegen_host) {
    launcher_model_setup_start_bios_regen(m);
  } else {
    undo_bios_switch(m);
  }
  m->bios_reopen_setup = 0;
}

void launcher_model_bios_confirm_cancel(LauncherModel* m) {
  if (!m) return;
  m->bios_confirm_open = 0;
  m->bios_pending_path[0] = '\0';
  // The dialog may have taken the place of the setup, which then comes back.
  if (m->bios_reopen_setup) {
    m->bios_reopen_setup = 0;
    m->setup_open = 1;
  }
  // The request wrote its question into bios_message; the refresh brings back the status text of
  // the BIOS still in force.
  launcher_model_refresh_bios_status(m);
}

// Returns 1 only when the chosen BIOS is what stands in the way. A running job, a missing medium,
// or a disc with verdict 0 or 3 returns 0, so the BIOS prompt is not raised for those. With an
// empty path, meaning OpenBIOS, it also returns 0.
int launcher_model_bios_blocks_play(const LauncherModel* m) {
  if (!m || !m->bios_required || m->job_running) return 0;
  if (!m->rom_set || std::strcmp(m->rom_size_text, "--") == 0) return 0;
  if (is_disc_system(m) && (m->disc_result.verdict == 0 || m->disc_result.verdict == 3)) return 0;
  if (!m->settings.bios_path[0]) return 0;
  return (m->bios_needs_rebuild || !m->bios_ok) ? 1 : 0;
}

void launcher_model_bios_play_prompt(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m) {
  if (!m) return;
  m->bios_play_prompt_open = 0;
  // Goes through the request and not straight to the setter, so a verifier that refuses OpenBIOS
  // leaves the present choice in place with a message.
  launcher_model_request_bios_path(m, "");
}

void launcher_model_bios_play_cancel(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Save password.

namespace {

// The block is a 7-byte signature, the bytes 0 and 1, twelve digits at offsets 9 to 20 and a check
// byte at 21, which makes 22. Reload and commit both rely on this layout.
constexpr size_t kPasswordBlock = 22;
constexpr size_t kPasswordSaveMax = 16u << 20;  // a save file larger than this is not touched

// Each step multiplies by 33, keeps the low 8 bits and mixes in the next digit. For digits that
// are all 1 it starts at 155; 155 * 33 is 5115, whose low byte is 251, and mixing in 1 gives 250.
// Changing it would make existing saves fail the check in the reload.
uint8_t password_check(const uint8_t digits[12]) {
  uint8_t h = static_cast<uint8_t>(digits[0] ^ 0x9A);
  for (int i = 1; i < 12; ++i) h = static_cast<uint8_t>((h * 33) ^ digits[i]);
  return h;
}

bool has_text(const char* s) { return s && s[0]; }

}  // namespace

extern "C" {

// Reads the password shown on the page from disk. The block in the save file has priority and the
// one-line text file is used only when no save file is named. Any failure leaves the text empty,
// so a damaged block is never shown as a password.
void launcher_model_password_reload(LauncherModel* m) {
  if (!m) return;
  m->password_text[0] = '\0';
  if (has_text(m->password_save_file)) {
    FILE* f = std::fopen(m->password_save_file, "rb");
    if (!f) return;
    uint8_t block[kPasswordBlock];
    const bool positioned = m->password_block_offset <= 0 || std::fseek(f, m->password_block_offset, SEEK_SET) == 0;
    const size_t got = positioned ? std::fread(block, 1, sizeof block, f) : 0;
    std::fclose(f);
    if (got != sizeof block || std::memcmp(block, "QORPASS", 7) != 0 || block[7] != 0 || block[8] != 1) return;
    for (int i = 0; i < 12; ++i) {
      // Digits are stored as the values 1 to 8, not as characters. Checked before formatting, so
      // each takes one place and the text has the form 1234-5678-1234.
      if (block[9 + i] < 1 || block[9 + i] > 8) return;
    }
    if (password_check(block + 9) != block[21]) return;
    const uint8_t* d = block + 9;
    std::snprintf(m->password_text, sizeof m->password_text, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
    return;
  }
  if (has_text(m->password_file)) {
    FILE* f = std::fopen(m->password_file, "rb");
    if (!f) return;
    char line[128];
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
    std::fclose(f);
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    safe_copy(m->password_text, line);
  }
}

// Stores a password where the reload will look for it. The text file takes any line, even an empty
// one; the save block takes exactly twelve digits from 1 to 8, with blanks, tabs, line ends and
// hyphens ignored. An invalid entry changes nothing on disk.
void launcher_model_password_commit(LauncherModel* m, const char* text) {
  if (!m) return;
  if (!has_text(m->password_save_file)) {
    if (!has_text(m->password_file)) return;
    std::string data = text ? text : "";
    data += '\n';
    if (TarnwheelV4::write_file_atomically(m->password_file, data)) launcher_model_password_reload(m);
    return;
  }
  if (!has_text(text)) return;
  uint8_t digits[12];
  int count = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') continue;
    if (c < '1' || c > '8' || count == 12) return;  // rejected: nothing is written
    digits[count++] = static_cast<uint8_t>(c - '0');
  }
  if (count != 12) return;

  const size_t offset = m->password_block_offset > 0 ? static_cast<size_t>(m->password_block_offset) : 0;
  // The file must at least hold the block. With an offset of 2040 and the default size of 2048,
  // the block would end at 2062, so that becomes the target.
  size_t target = m->password_file_min_size > 0 ? static_cast<size_t>(m->password_file_min_size) : 2048;
  if (offset + kPasswordBlock > target) target = offset + kPasswordBlock;
  if (target > kPasswordSaveMax) return;

  std::string data;
  std::error_code ec;
  const bool exists = std::filesystem::exists(m->password_save_file, ec);
  // An existing save that cannot be read in full is left alone; going on would replace the rest of
  // the player's data with zeros.
  if (exists && !TarnwheelV4::read_small_file(m->password_save_file, data, kPasswordSaveMax)) return;
  // Only ever grows the data, so a longer save keeps its tail. The block pointer is taken
  // afterwards because resizing may move the buffer.
  if (data.size() < target) data.resize(target, '\0');
  char* block = data.data() + offset;
  std::memcpy(block, "QORPASS", 7);
  block[7] = 0;
  block[8] = 1;
  std::memcpy(block + 9, digits, 12);
  block[21] = static_cast<char>(password_check(digits));
  // The save file is the player's: it is replaced whole, never left half
  // written.
  if (!TarnwheelV4::write_file_atomically(m->password_save_file, data)) return;
  // Read back from the file, so the page shows what was actually stored, in its grouped form.
  launcher_model_password_reload(m);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Video and display settings.

namespace {

const char* const kAspectNames[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
const char* const kFullscreenNames[3] = {"Off", "Borderless", "Exclusive"};
const char* const kDefaultScreenKinds[4] = {"Raw", "CRT", "Composite", "Trinitron"};
// The same values as in clamp_choices. A rate added here alone would be reset to 0 at the next
// start.
constexpr int kInterpRates[6] = {0, 90, 120, 144, 165, 240};

int32_t flip(int32_t v) { return v ? 0 : 1; }

// The next index of a host or profile list of n > 0 entries.
int next_list_index(int i, int n) {
  // A value out of range counts as the nearest entry before stepping. With three entries, -1 acts
  // as 0 and gives 1, while 2 and 9 both give 0. A list of one entry always gives 0; n must not be
  // zero.
  if (i < 0) return 1 % n;
  return ((i < n - 1 ? i : n - 1) + 1) % n;
}

// A list label: the first entry for a negative index, the last past the end.
const char* list_label(const char* const* list, int n, int i) {
  const char* s = list[i < 0 ? 0 : (i >= n ? n - 1 : i)];
  return s ? s : "";
}

// Bit n of the mask offers aspect n, so the mask value 6 used below means 16:9 or 21:9. Callers
// pass only 1 or 2.
bool aspect_bit(const LauncherModel* m, int kind) { return (m->aspect_mask & (1 << kind)) != 0; }

void screen_kind_list(const LauncherModel* m, const char* const** list, int* n) {
  const LauncherSystemProfile* p = m->profile;
  if (p && p->screen_kinds && p->screen_kind_count > 0) {
    *list = p->screen_kinds;
    *n = p->screen_kind_count;
  } else {
    *list = kDefaultScreenKinds;
    *n = 4;
  }
}

}  // namespace

extern "C" {

void launcher_model_cycle_scale(LauncherModel* m) {
  if (!m) return;
  int32_t& s = m->settings.scale;
  // The upper test runs first, so s + 1 cannot overflow. 6 and above wrap to 1, negative values
  // restart at 1, and 0 steps to 1.
  s = (s >= 6 || s + 1 <= 0) ? 1 : s + 1;
}

void launcher_model_set_scale(LauncherModel* m, int s) {
  if (m) m->settings.scale = clamp_int(s, 1, 6);
}

const char* launcher_model_scale_label(const LauncherModel* m) {
  static char buf[16];  // room for any int, though the scale is 1..6
  const int s = m ? m->settings.scale : 1;
  std::snprintf(buf, sizeof buf, "%dx", s <= 0 ? 1 : s);
  return buf;
}

void launcher_model_cycle_window_size(LauncherModel* m) {
  if (!m) return;
  int32_t& w = m->settings.window_size;
  switch (w) {
    case 960: w = 1280; break;
    case 1280: w = 1600; break;
    case 1600: w = 1920; break;
    case 1920: w = 960; break;
    // An unknown width counts as 960, the value the label shows for an unset one, so the next step
    // is 1280.
    default: w = 1280; break;
  }
}

const char* launcher_model_window_size_label(const LauncherModel* m) {
  static char buf[32];
  int w = m ? m->settings.window_size : 960;
  if (w <= 0) w = 960;
  const int aspect = m ? m->settings.aspect : 0;
  // The height follows the chosen aspect with integer division: a width of 1280 gives 960 at 4:3,
  // 720 at 16:9 and 548 at 21:9. The text lives in a static buffer that the next call overwrites,
  // and its bytes C3 97 are the UTF-8 multiplication sign.
  const int h = aspect == 1 ? w * 9 / 16 : (aspect >= 2 ? w * 9 / 21 : w * 3 / 4);
  std::snprintf(buf, sizeof buf, "%d \xC3\x97 %d", w, h);
  return buf;
}

void launcher_model_cycle_fullscreen(LauncherModel* m) {
  if (!m) return;
  m->settings.fullscreen = (clamp_int(m->settings.fullscreen, 0, 2) + 1) % 3;
}

void launcher_model_set_fullscreen(LauncherModel* m, int f) {
  if (m) m->settings.fullscreen = clamp_int(f, 0, 2);
}

void launcher_model_toggle_fullscreen(LauncherModel* m) {
  // Exclusive counts as on, so toggling from it goes to Off and the next toggle gives Borderless.
  if (m) m->settings.fullscreen = m->settings.fullscreen == 0 ? 1 : 0;
}

const char* launcher_model_fullscreen_label(const LauncherModel* m) {
  return kFullscreenNames[clamp_int(m ? m->settings.fullscreen : 0, 0, 2)];
}

void launcher_model_toggle_filter(LauncherModel* m) {
  if (!m) return;
  m->settings.filter = flip(m->settings.filter);
  // Keeps the two filters exclusive where the sharp one is offered.
  if (m->settings.filter && m->sharp_fractional_available) m->settings.scaling_filter = 0;
}

void launcher_model_cycle_scaling_filter(LauncherModel* m) {
  if (!m || !m->sharp_fractional_available) return;
  VantleLauncherCSettings& s = m->settings;
  // The cycle runs Nearest, Linear, Sharp fractional and back. The state is spread over two
  // fields, and each branch leaves at most one of them set, which is also the order in which the
  // label reads them.
  if (s.scaling_filter) {
    s.scaling_filter = 0;
    s.filter = 0;
  } else if (s.filter) {
    s.filter = 0;
    s.scaling_filter = 1;
  } else {
    s.filter = 1;
  }
}

const char* launcher_model_scaling_filter_label(const LauncherModel* m) {
  if (m && m->settings.scaling_filter) return "Sharp fractional";
  if (m && m->settings.filter) return "Linear";
  return "Nearest";
}

void launcher_model_toggle_affine_filter(LauncherModel* m) {
  if (m && m->affine_filter_available) m->settings.affine_filter = flip(m->settings.affine_filter);
}

void launcher_model_toggle_frame_blend(LauncherModel* m) {
  if (m && m->frame_blend_available) m->settings.frame_blend = flip(m->settings.frame_blend);
}

void launcher_model_set_run_ahead(LauncherModel* m, int n) {
  if (m && m->run_ahead_available) m->settings.run_ahead = clamp_int(n, 0, 4);
}

void launcher_model_toggle_widescreen(LauncherModel* m) {
  if (m && m->widescreen_available) m->settings.widescreen = flip(m->settings.widescreen);
}

void launcher_model_toggle_adaptive_view(LauncherModel* m) {
  if (m && m->adaptive_view_available) m->settings.adaptive_view = flip(m->settings.adaptive_view);
}

// 4:3 is offered whatever the mask says; the wider two depend on their bits and any other kind is
// refused.
int launcher_model_aspect_offered(const LauncherModel* m, int kind) {
  if (!m) return 0;
  if (kind == 0) return 1;
  if (kind == 1 || kind == 2) return aspect_bit(m, kind) ? 1 : 0;
  return 0;
}

void launcher_model_cycle_aspect(LauncherModel* m) {
  if (!m) return;
  VantleLauncherCSettings& s = m->settings;
  // In fullscreen with adaptive view on, the fixed aspect is not changed, so the click has no
  // effect.
  if (m->adaptive_view_available && s.adaptive_view && s.fullscreen != 0) return;
  if (m->aspect_label_count > 0) {
    s.aspect = next_list_index(s.aspect, m->aspect_label_count);
    return;
  }
  if (!(m->aspect_mask & 6)) return;
  // Steps from 0 to 1 to 2 and passes over aspects that are not offered. With mask 4, aspect 0
  // goes to 2 and then back to 0; with mask 2, it goes to 1 and back.
  const int candidate = (clamp_int(s.aspect, 0, 2) + 1) % 3;
  if (candidate == 0) {
    s.aspect = 0;
  } else if (candidate == 1) {
    s.aspect = aspect_bit(m, 1) ? 1 : (aspect_bit(m, 2) ? 2 : 0);
  } else {
    s.aspect = aspect_bit(m, 2) ? 2 : 0;
  }
}

const char* launcher_model_aspect_label(const LauncherModel* m) {
  if (!m) return kAspectNames[0];
  if (m->aspect_label_count > 0) return list_label(m->aspect_labels, m->aspect_label_count, m->settings.aspect);
  return kAspectNames[clamp_int(m->settings.aspect, 0, 2)];
}

// Joins the aspects, widescreen and adaptive view into one button. With both wide aspects and
// adaptive view offered it runs 4:3, 16:9, 21:9, Adaptive and back to 4:3. Hosts without aspects
// get Native, fixed 16:9, Adaptive. launcher_model_view_mode_label tests in the same order and has
// to stay in step.
void launcher_model_cycle_view_mode(LauncherModel* m) {
  if (!m) return;
  VantleLauncherCSettings& s = m->settings;
  // The end of the aspect list leads to adaptive view where it exists, and otherwise straight back
  // to the first aspect.
  auto end_cycle = [m, &s] {
    if (m->adaptive_view_available) {
      s.adaptive_view = 1;
    } else {
      s.aspect = 0;
    }
  };
  if (m->aspect_label_count > 0 || (m->aspect_mask & 6)) {
    if (s.adaptive_view && m->adaptive_view_available) {
      s.adaptive_view = 0;
      s.aspect = 0;
      return;
    }
    const int next = s.aspect + 1;
    if (m->aspect_label_count > 0) {
      if (next >= m->aspect_label_count || next < 0) {
        end_cycle();
      } else {
        s.aspect = next;
      }
      return;
    }
    if (next > 2) {
      end_cycle();
    } else if (next < 0 || next == 0) {
      s.aspect = 0;
    } else if (next == 1) {
      if (aspect_bit(m, 1)) {
        s.aspect = 1;
      } else if (aspect_bit(m, 2)) {
        s.aspect = 2;
      } else {
        end_cycle();
      }
    } else if (aspect_bit(m, 2)) {
      s.aspect = 2;
    } else {
      end_cycle();
    }
    return;
  }
  if (s.adaptive_view) {
    if (m->adaptive_view_available) {
      s.adaptive_view = 0;
      s.widescreen = 0;
    } else if (m->widescreen_available) {
      s.widescreen = flip(s.widescreen);
    } else {
      s.widescreen = 0;
    }
  } else if (m->widescreen_available && !s.widescreen) {
    s.widescreen = 1;
  } else {
    // Reached from widescreen or when there is none. Adaptive view becomes the next stop if it is
    // offered; otherwise the cycle is back at Native.
    s.widescreen = 0;
    if (m->adaptive_view_available) s.adaptive_view = 1;
  }
}

const char* launcher_model_view_mode_label(const LauncherModel* m) {
  if (!m) return "Native";
  if (m->adaptive_view_available && m->settings.adaptive_view) return "Adaptive";
  if (m->aspect_label_count > 0) return list_label(m->aspect_labels, m->aspect_label_count, m->settings.aspect);
  if (m->aspect_mask & 6) return kAspectNames[clamp_int(m->settings.aspect, 0, 2)];
  return m->settings.widescreen ? "16:9 fixed" : "Native";
}

void launcher_model_cycle_display_layout(LauncherModel* m) {
  if (!m || m->display_layout_count <= 0) return;
  m->settings.display_layout = next_list_index(m->settings.display_layout, m->display_layout_count);
}

const char* launcher_model_display_layout_label(const LauncherModel* m) {
  if (!m || m->display_layout_count <= 0) return "Default";
  return list_label(m->display_layouts, m->display_layout_count, m->settings.display_layout);
}

void launcher_model_ws_cells_delta(LauncherModel* m, int d) {
  if (!m || !m->profile || !m->profile->ws_cells_supported) return;
  // An unset 0 counts as 8 before the step, so the first click upwards gives 9 and not 1.
  const int cells = m->settings.ws_cells == 0 ? 8 : m->settings.ws_cells;
  m->settings.ws_cells = clamp_int(cells + d, 1, 16);
}

const char* launcher_model_ws_cells_label(const LauncherModel* m) {
  static char buf[16];
  const int cells = m ? m->settings.ws_cells : 0;
  std::snprintf(buf, sizeof buf, "%d cells", cells == 0 ? 8 : clamp_int(cells, 1, 16));
  return buf;
}

void launcher_model_toggle_renderer(LauncherModel* m) {
  if (!m) return;
  if (m->renderer_count > 0) {
    const int r = m->settings.renderer;
    // Adding the count after the remainder handles negative values: with three renderers, -1 gives
    // (-1 + 3 + 1) % 3 = 0, and 2 also wraps to 0.
    m->settings.renderer = ((r % m->renderer_count) + m->renderer_count + 1) % m->renderer_count;
  } else {
    m->settings.renderer = m->settings.renderer == 0 ? 1 : 0;
  }
}

int launcher_model_renderer_count(const LauncherModel* m) {
  if (!m) return 0;
  // Without host labels there are still two choices, matching the toggle and the built-in label
  // pair.
  return m->renderer_count > 0 ? m->renderer_count : 2;
}

const char* launcher_model_renderer_label_at(const LauncherModel* m, int i) {
  if (!m) return "";
  if (m->renderer_count > 0) {
    if (i < 0 || i >= m->renderer_count) return "";
    return m->renderer_labels[i] ? m->renderer_labels[i] : "";
  }
  // The profile's own pair comes before the general names. It is reached only when the host gave
  // no labels.
  const char* const* pair = m->profile ? m->profile->renderer_labels : nullptr;
  if (pair) return pair[i == 0 ? 0 : 1];
  return i == 0 ? "Software" : "OpenGL";
}

const char* launcher_model_renderer_label(const LauncherModel* m) {
  if (!m) return "";
  int r = m->settings.renderer;
  if (m->renderer_count > 0) r = clamp_int(r, 0, m->renderer_count - 1);
  return launcher_model_renderer_label_at(m, r);
}

void launcher_model_set_renderer(LauncherModel* m, int i) {
  if (!m || !m->renderer_choice_available) return;
  const int max = m->renderer_labels ? (m->renderer_count > 0 ? m->renderer_count - 1 : 1) : 1;
  m->settings.renderer = clamp_int(i, 0, max);
}

// Choosing a shader also sets the video mode and renderer along with it. Clearing the shader
// leaves those two as they are, so the player's display does not change a second time.
void launcher_model_set_shader_path(LauncherModel* m, const char* path) {
  if (!m || !m->shader_available) return;
  safe_copy(m->settings.shader_path, path);
  if (m->settings.shader_path[0]) {
    m->settings.video_mode = 2;
    m->settings.renderer = 1;
  }
}

void launcher_model_clear_shader_path(LauncherModel* m) {
  if (m && m->shader_available) m->settings.shader_path[0] = '\0';
}

void launcher_model_set_vsync(LauncherModel* m, int v) {
  if (m && m->vsync_available && v >= 1 && v <= 3) m->settings.vsync = v;
}

void launcher_model_cycle_vsync(LauncherModel* m) {
  if (!m || !m->vsync_available) return;
  const int v = m->settings.vsync;
  // Runs 1, 2, 3 and back to 1. A value outside that range is labelled "On" like 1, so it steps to
  // 2.
  m->settings.vsync = (v < 1 || v > 3) ? 2 : v % 3 + 1;
}

void launcher_model_toggle_vsync(LauncherModel* m) {
  // Adaptive is treated as on, so it goes to Off; from there the toggle gives plain On, not
  // Adaptive.
  if (m && m->vsync_available) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}

const char* launcher_model_vsync_label(const LauncherModel* m) {
  const int v = m ? m->settings.vsync : 1;
  return v == 2 ? "Off" : (v == 3 ? "Adaptive" : "On");
}

void launcher_model_cycle_supersampling(LauncherModel* m) {
  if (!m) return;
  const int v = m->settings.supersampling;
  // Steps from 1 to 4 and back to 1. Unset values are shown as "1x", so they step to 2 like a 1.
  m->settings.supersampling = v <= 0 ? 2 : (v >= 4 ? 1 : v + 1);
}

const char* launcher_model_supersampling_label(const LauncherModel* m) {
  static char buf[24];
  const int v = m ? m->settings.supersampling : 1;
  std::snprintf(buf, sizeof buf, "%dx", v <= 1 ? 1 : (v > 4 ? 4 : v));
  return buf;
}

void launcher_model_cycle_aa(LauncherModel* m) {
  if (!m) return;
  int32_t& aa = m->settings.antialiasing;
  // Runs 0, 2, 4, 8 and back to 0. An unlisted value, labelled "On", goes to Off.
  aa = aa == 0 ? 2 : (aa == 2 ? 4 : (aa == 4 ? 8 : 0));
}

const char* launcher_model_aa_label(const LauncherModel* m) {
  switch (m ? m->settings.antialiasing : 0) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    default: return "On";
  }
}

void launcher_model_toggle_texture_filter(LauncherModel* m) {
  if (m) m->settings.texture_filter = flip(m->settings.texture_filter);
}

const char* launcher_model_texture_filter_label(const LauncherModel* m) {
  return m && m->settings.texture_filter ? "Bilinear" : "Nearest";
}

void launcher_model_cycle_fmv_filter(LauncherModel* m) {
  if (!m || !m->fmv_filter_available) return;
  const int v = m->settings.fmv_filter;
  // A value out of range is labelled "Bicubic" like 4, and like 4 it steps to 1.
  m->settings.fmv_filter = (v < 1 || v > 4) ? 1 : v % 4 + 1;
}

const char* launcher_model_fmv_filter_label(const LauncherModel* m) {
  switch (m ? m->settings.fmv_filter : 4) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
  }
}

void launcher_model_cycle_screen_kind(LauncherModel* m) {
  if (!m) return;
  const char* const* list;
  int n;
  screen_kind_list(m, &list, &n);
  m->settings.screen_kind = next_list_index(m->settings.screen_kind, n);
}

const char* launcher_model_screen_kind_label(const LauncherModel* m) {
  if (!m) return kDefaultScreenKinds[0];
  const char* const* list;
  int n;
  screen_kind_list(m, &list, &n);
  return list_label(list, n, m->settings.screen_kind);
}

void launcher_model_toggle_frame_interp(LauncherModel* m) {
  if (m) m->settings.frame_interp = flip(m->settings.frame_interp);
}

void launcher_model_cycle_interp_fps(LauncherModel* m) {
  if (!m) return;
  int32_t& fps = m->settings.interp_fps;
  for (int i = 0; i < 6; ++i) {
    if (kInterpRates[i] == fps) {
      fps = kInterpRates[(i + 1) % 6];
      return;
    }
  }
  // A rate outside the table is treated like 0 and moves to the first real rate.
  fps = 90;
}

const char* launcher_model_interp_fps_label(const LauncherModel* m) {
  static char buf[24];
  const int fps = m ? m->settings.interp_fps : 0;
  if (fps == 0) return "Display refresh";
  std::snprintf(buf, sizeof buf, "%d fps", fps);
  return buf;
}

void launcher_model_toggle_geometry_correction(LauncherModel* m) {
  if (m) m->settings.geometry_correction = flip(m->settings.geometry_correction);
}

// Tells the page that geometry correction is switched on but has no effect, because supersampling
// is below 2.
int launcher_model_geometry_correction_inert(const LauncherModel* m) {
  return (m && m->settings.geometry_correction && m->settings.supersampling < 2) ? 1 : 0;
}

void launcher_model_toggle_perspective_texturing(LauncherModel* m) {
  if (m) m->settings.perspective_texturing = flip(m->settings.perspective_texturing);
}

void launcher_model_toggle_integer_scale(LauncherModel* m) {
  if (m && m->integer_scale_available) m->settings.integer_scale = flip(m->settings.integer_scale);
}

void launcher_model_toggle_hdpack(LauncherModel* m) {
  if (m && m->hdpack_available) m->settings.hdpack_enabled = flip(m->settings.hdpack_enabled);
}

void launcher_model_set_hdpack_dir(LauncherModel* m, const char* path) {
  if (m) safe_copy(m->settings.hdpack_dir, path);
}

}  // extern "C"
// ---------------------------------------------------------------------------
// Audio, rewind, language and general settings.

extern "C" {

void launcher_model_cycle_freq(LauncherModel* m) {
  if (!m) return;
  int32_t& f = m->settings.audio_freq;
  // Runs 32000, 44100, 48000, 32040 and back; a rate outside these four restarts at 32000.
  f = f == 32000 ? 44100 : (f == 44100 ? 48000 : (f == 48000 ? 32040 : 32000));
}

const char* launcher_model_freq_label(const LauncherModel* m) {
  static char buf[16];
  std::snprintf(buf, sizeof buf, "%d Hz", m ? m->settings.audio_freq : 0);
  return buf;
}

void launcher_model_volume_delta(LauncherModel* m, int d) {
  if (!m) return;
  // Added in a wider type, so a large step cannot overflow before the result is held to 0 to 100.
  const long v = long(m->settings.volume) + d;
  m->settings.volume = v < 0 ? 0 : (v > 100 ? 100 : int32_t(v));
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name) {
  if (m) safe_copy(m->settings.audio_device, name);
}

const char* launcher_model_audio_device_label(const LauncherModel* m) {
  // An empty name is the stored form of the system default, so a device is deselected by setting
  // "".
  if (!m || !m->settings.audio_device[0]) return "(system default)";
  return m->settings.audio_device;
}

void launcher_model_toggle_spu_hq(LauncherModel* m) {
  if (m) m->settings.spu_hq = flip(m->settings.spu_hq);
}

void launcher_model_toggle_rewind_enabled(LauncherModel* m) {
  if (m && m->rewind_available) m->settings.rewind_enabled = flip(m->settings.rewind_enabled);
}

void launcher_model_cycle_rewind_depth(LauncherModel* m) {
  if (!m || !m->rewind_available) return;
  int32_t& d = m->settings.rewind_depth;
  // An unlisted depth is shown as 50, so it moves on to 100 just as 50 does.
  d = d == 50 ? 100 : (d == 100 ? 150 : (d == 150 ? 200 : (d == 200 ? 50 : 100)));
}

const char* launcher_model_rewind_depth_label(const LauncherModel* m) {
  static char buf[16];
  const int d = m ? m->settings.rewind_depth : 50;
  std::snprintf(buf, sizeof buf, "%d", one_of(d, {50, 100, 150, 200}) ? d : 50);
  return buf;
}

void launcher_model_cycle_rewind_interval(LauncherModel* m) {
  if (!m || !m->rewind_available) return;
  // The rewind ring and initialisation both read 30 as 15, so the cycle
  // offers only what they keep.
  int32_t& v = m->settings.rewind_interval;
  v = v == 1 ? 4 : (v == 4 ? 8 : (v == 8 ? 12 : (v == 12 ? 15 : (v == 15 ? 1 : 15))));
}

const char* launcher_model_rewind_interval_label(const LauncherModel* m) {
  static char buf[16];
  const int v = m ? m->settings.rewind_interval : 15;
  std::snprintf(buf, sizeof buf, "%d", one_of(v, {1, 4, 8, 12, 15}) ? v : 15);
  return buf;
}

void launcher_model_cycle_language(LauncherModel* m) {
  if (!m || m->language_count <= 0) return;
  const int n = m->language_count;
  // The remainder may be negative, so the count is added before stepping: with four languages, -1
  // gives 0 and 3 wraps to 0.
  m->settings.language = ((m->settings.language % n) + n + 1) % n;
}

const char* launcher_model_language_label(const LauncherModel* m) {
  if (!m || m->language_count <= 0) return "";
  return list_label(m->languages, m->language_count, m->settings.language);
}

void launcher_model_toggle_skip_fmv(LauncherModel* m) {
  if (m) m->settings.skip_fmv = flip(m->settings.skip_fmv);
}

void launcher_model_toggle_turbo_loads(LauncherModel* m) {
  if (m) m->settings.turbo_loads = flip(m->settings.turbo_loads);
}

int launcher_model_can_restore_defaults(const LauncherModel* m) { return m && m->defaults_available ? 1 : 0; }

void launcher_model_request_restore_defaults(LauncherModel* m) {
  // Only opens the question; launcher_model_restore_defaults does the work once the player
  // confirms.
  if (m && m->defaults_available) m->restore_confirm_open = 1;
}

void launcher_model_restore_defaults(LauncherModel* m) {
  if (!m || !m->defaults_available) return;
  // Replaces the complete block, not just the page in view. The range rules are applied again
  // because the defaults were kept as the host gave them, apart from terminated texts.
  std::memcpy(&m->settings, &m->defaults, sizeof m->settings);
  VantleLauncherCSettings& s = m->settings;
  if (!one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  if (!one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;
  s.run_ahead = clamp_int(s.run_ahead, 0, 4);
  m->restore_confirm_open = 0;
}

void launcher_model_cancel_restore_defaults(LauncherModel* m) {
  if (m) m->restore_confirm_open = 0;
}

void launcher_model_request_skip_toggle(LauncherModel* m) {
  if (!m) return;
  // Turning the launcher back on takes effect at once. Skipping it is confirmed first, as the
  // launcher will then no longer appear by itself.
  if (m->settings.skip_launcher) {
    m->settings.skip_launcher = 0;
  } else {
    m->skip_confirm_open = 1;
  }
}

void launcher_model_skip_confirm(LauncherModel* m) {
  if (!m) return;
  m->settings.skip_launcher = 1;
  m->skip_confirm_open = 0;
}

void launcher_model_skip_cancel(LauncherModel* m) {
  if (m) m->skip_confirm_open = 0;
}

void launcher_model_set_view(LauncherModel* m, int v) {
  // The unsigned cast turns negative views into huge numbers, so one comparison accepts exactly 0
  // to 9.
  if (!m || static_cast<unsigned>(v) > 9) return;
  // Leaving the netplay view drops a connection request that is still waiting, such as the one
  // made by rematch.
  if (m->view == 3 && v != 3) m->np_connect_request = 0;
  m->view = v;
}

void launcher_model_open_config(LauncherModel* m, int p) {
  if (!m) return;
  m->view = 2;
  m->edited_player = clamp_int(p, 0, 7);
}

const char* launcher_model_rom_path(const LauncherModel* m) { return m ? m->rom_path : ""; }

const char* launcher_model_effective_rom_path(const LauncherModel* m) {
  if (!m) return "";
  // The patched copy takes priority whenever one has been prepared. Changing the ROM or the patch
  // empties that path, which brings this back to the plain ROM.
  return m->patched_rom_path[0] ? m->patched_rom_path : m->rom_path;
}

// Every kind of checksum the host supplied has to match; one good sum does not outweigh a bad one.
// With none supplied the ROM counts as unverified, not as good.
int launcher_model_rom_verified(const LauncherModel* m) {
  if (!m || !m->rom_set) return 0;
  const bool crc = m->rom_crc32_known, sha256 = m->rom_sha256_count > 0, sha1 = m->rom_sha1_count > 0;
  if (!crc && !sha256 && !sha1) return 0;
  if ((crc && !m->rom_crc_ok) || (sha256 && !m->rom_sha256_ok)) return 0;
  if (sha1) return m->rom_sha1_ok ? 1 : 0;
  return 1;
}

}  // extern "C"
// ---------------------------------------------------------------------------
// Player input sources and binding capture.

extern "C" const int kPsxGamepadBindOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                                 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

int profile_button_count(const LauncherModel* m) {
  return m->profile ? clamp_int(m->profile->button_count, 0, 24) : 12;
}

bool has_pad_mode_table(const LauncherModel* m) {
  return m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0;
}

// The number of buttons that count in the player's present pad mode: 8 for a Genesis pad in mode 0
// and 12 in mode 1. Modes are kept for two ports here, so players after the second are judged by
// the second port's mode.
int button_limit(const LauncherModel* m, int player) {
  if (!m->profile) return 12;
  int count = m->profile->button_count;
  if (has_pad_mode_table(m)) {
    const int mode = m->settings.pad_mode[clamp_int(player, 0, 1)];
    for (int i = 0; i < m->profile->pad_mode_count; ++i) {
      if (m->profile->pad_modes[i].id == mode) {
        count = m->profile->pad_modes[i].button_count;
        break;
      }
    }
  }
  return clamp_int(count, 0, 24);
}

// Ties the mode to the input source: the keyboard takes 2, a gamepad 1, and no source leaves it
// alone. Systems with a mode table of their own are exempt, since their ids mean something else.
void pad_mode_rule(LauncherModel* m, int p) {
  if (!m->pad_modes_available || !m->pad_mode_choice || has_pad_mode_table(m)) return;
  if (m->settings.player_source[p] == 1) m->settings.pad_mode[p] = 2;
  if (m->settings.player_source[p] == 2) m->settings.pad_mode[p] = 1;
}

// Starts a keyboard capture on the first slot and ends every other kind. Callers that want a
// gamepad or the second slot must set that after this call, or it would be reset.
void open_capture(LauncherModel* m, int b) {
  m->capturing = 1;
  m->capture_button = b;
  m->capture_alt_slot = 0;
  m->capture_mouse_ok = 1;
  m->camera_capture = 0;
  m->capture_pad = 0;
  m->capture_assist = 0;
  m->hotkey_capture = 0;
}

// A gamepad source alone is not enough: a stored GUID is needed, so a player set to "Gamepad"
// without a known device is mapped from the keyboard.
bool bound_gamepad(const LauncherModel* m) {
  const int p = clamp_int(m->edited_player, 0, 7);
  return m->settings.player_source[p] == 2 && m->settings.pad_guid[p][0];
}

// A NaN fails both comparisons and comes back unchanged, which is why the sensitivity setters test
// "s != s" before calling this.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

extern "C" {

void launcher_model_set_source(LauncherModel* m, int p, int src, int instance_id, const char* name, const char* guid) {
  if (!m) return;
  p = clamp_int(p, 0, 7);
  m->settings.player_source[p] = clamp_int(src, 0, 2);
  if (src == 2) {
    m->pad_instance_id[p] = instance_id;
    safe_copy(m->pad_name[p], name ? name : "Gamepad");
    safe_copy(m->settings.pad_guid[p], guid);
  } else {
    m->pad_instance_id[p] = LAUNCHER_PAD_NONE;
    m->pad_name[p][0] = '\0';
    m->settings.pad_guid[p][0] = '\0';
  }
  // Last, because the rule reads the source that has just been stored.
  pad_mode_rule(m, p);
}

void launcher_model_cycle_player_src(LauncherModel* m, int p) {
  if (!m) return;
  p = clamp_int(p, 0, 7);
  const int v = m->settings.player_source[p];
  // Runs none, keyboard, gamepad and back, and brings a negative value into range first. The
  // gamepad's name and GUID are kept, so coming round to gamepad again finds the same device.
  m->settings.player_source[p] = ((v % 3) + 3 + 1) % 3;
  pad_mode_rule(m, p);
}

void launcher_model_set_pad_mode(LauncherModel* m, int port, int mode) {
  if (!m || !m->pad_modes_available || !m->pad_mode_choice) return;
  port = clamp_int(port, 0, 1);
  if (has_pad_mode_table(m)) {
    for (int i = 0; i < m->profile->pad_mode_count; ++i) {
      // Only an id from the profile's table is stored; any other request is ignored.
      if (m->profile->pad_modes[i].id == mode) m->settings.pad_mode[port] = mode;
    }
    return;
  }
  if (m->settings.player_source[port] == 1) {
    // A keyboard player is fixed to mode 2, the same rule pad_mode_rule applies, so a request for
    // another mode does nothing.
    if (mode == 2) m->settings.pad_mode[port] = 2;
    return;
  }
  m->settings.pad_mode[port] = clamp_int(mode, 1, 2);
}

int launcher_model_active_button_count(const LauncherModel* m, int port) {
  if (!m) return 0;
  return button_limit(m, clamp_int(port, 0, 1));
}

void launcher_model_deadzone_delta(LauncherModel* m, int p, int d) {
  if (!m) return;
  int32_t& dz = m->settings.deadzone_pct[clamp_int(p, 0, 7)];
  const long v = long(dz) + d;
  dz = v < 0 ? 0 : (v > 100 ? 100 : int32_t(v));
}

void launcher_model_set_deadzone(LauncherModel* m, int p, int v) {
  if (m) m->settings.deadzone_pct[clamp_int(p, 0, 7)] = clamp_int(v, 0, 100);
}

void launcher_model_cycle_deadzone_pct(LauncherModel* m) {
  if (!m) return;
  int d = clamp_int(m->settings.deadzone_pct[0], 0, 50);
  // Goes to the next multiple of 5: 37 becomes 35 and then 40. After 50 it starts again at 0, and
  // both of the first two players get the value.
  d = d - d % 5 + 5;
  if (d >= 51) d = 0;
  m->settings.deadzone_pct[0] = d;
  m->settings.deadzone_pct[1] = d;
}

const char* launcher_model_deadzone_pct_label(const LauncherModel* m) {
  static char buf[8];
  std::snprintf(buf, sizeof buf, "%d%%", clamp_int(m ? m->settings.deadzone_pct[0] : 0, 0, 50));
  return buf;
}

void launcher_model_set_mouse_source(LauncherModel* m, int on) {
  if (!m || !m->mouse_available) return;
  // Mouse play goes with the keyboard, so player one is moved to it and the gamepad identity
  // dropped, even when the mouse is being turned off; the last line alone decides whether the
  // mouse takes part.
  m->settings.player_source[0] = 1;
  m->pad_instance_id[0] = LAUNCHER_PAD_NONE;
  m->pad_name[0][0] = '\0';
  m->settings.pad_guid[0][0] = '\0';
  if (m->pad_modes_available && m->pad_mode_choice && !has_pad_mode_table(m)) m->settings.pad_mode[0] = 2;
  m->settings.mouse_enabled = on ? 1 : 0;
}

void launcher_model_set_mouse_sensitivity(LauncherModel* m, float s) {
  if (m) m->settings.mouse_sensitivity = s != s ? 0.01f : clampf(s, 0.01f, 0.5f);
}

void launcher_model_toggle_mouse_invert_x(LauncherModel* m) {
  if (m) m->settings.mouse_invert_x = flip(m->settings.mouse_invert_x);
}

void launcher_model_toggle_mouse_invert_y(LauncherModel* m) {
  if (m) m->settings.mouse_invert_y = flip(m->settings.mouse_invert_y);
}

void launcher_model_set_mouse_bind(LauncherModel* m, int b, int action) {
  if (!m || b < 0 || b > 2) return;
  // Any negative action is stored as -1, so "no action" has a single form in the settings.
  m->settings.mouse_bind[b] = action < 0 ? -1 : action;
}

void launcher_model_set_gyro_sensitivity(LauncherModel* m, float s) {
  if (m && m->gyro_available) m->settings.gyro_sensitivity = s != s ? 0.25f : clampf(s, 0.25f, 4.0f);
}

const char* launcher_model_player_src_label(const LauncherModel* m, int p) {
  if (!m) return "None";
  p = clamp_int(p, 0, 7);
  const int src = m->settings.player_source[p];
  if (src <= 0) return "None";
  if (src == 1) return (p == 0 && m->mouse_available && m->settings.mouse_enabled) ? "Keyboard + Mouse" : "Keyboard";
  // The generic name "Gamepad" is passed over in favour of the GUID, which at least tells two
  // devices apart.
  if (m->pad_name[p][0] && std::strcmp(m->pad_name[p], "Gamepad") != 0) return m->pad_name[p];
  if (m->settings.pad_guid[p][0]) return m->settings.pad_guid[p];
  return "Gamepad";
}

void launcher_model_begin_capture(LauncherModel* m, int b) {
  if (!m || b < 0 || b >= profile_button_count(m)) return;
  open_capture(m, b);
}

void launcher_model_begin_capture_slot(LauncherModel* m, int b, int slot) {
  if (!m || b < 0 || b >= profile_button_count(m)) return;
  open_capture(m, b);
  m->capture_alt_slot = slot == 1 ? 1 : 0;
}

void launcher_model_begin_pad_capture(LauncherModel* m, int b) {
  if (!m) return;
  // A valid button starts a new gamepad capture. An invalid one does not start anything, but turns
  // a capture already running from the keyboard to the gamepad.
  if (b >= 0 && b < profile_button_count(m)) {
    open_capture(m, b);
    m->capture_pad = 1;
  } else if (m->capturing) {
    m->capture_pad = 1;
  }
}

void launcher_model_begin_map_all(LauncherModel* m) {
  // Walks the player through all 24 buttons and applies to the psx profile alone, because the
  // order table is written for its indices. The first button can be given as 0 directly, since
  // that is also the table's first entry.
  if (!m || !m->profile || !m->profile->code || std::strcmp(m->profile->code, "psx") != 0) return;
  m->map_all_step = 0;
  m->map_all_active = 1;
  m->map_all_pad = 0;
  const bool any = profile_button_count(m) > 0 && m->profile->button_count > 0;
  if (bound_gamepad(m)) {
    if (any) open_capture(m, 0);
    if (any || m->capturing) m->capture_pad = 1;
  } else if (any) {
    open_capture(m, 0);
  }
}

void launcher_model_map_all_advance(LauncherModel* m) {
  if (!m || !m->map_all_active) return;
  m->map_all_step += 1;
  // After the last of the steps 0 to 23 the whole walk is closed, including the capture itself.
  if (m->map_all_step > 23) {
    m->map_all_pad = 0;
    m->map_all_step = 0;
    m->capturing = 0;
    m->capture_pad = 0;
    m->map_all_active = 0;
    return;
  }
  // The gamepad order differs from the button index: step 4 asks for button 16, the left stick's
  // Up, before the face buttons follow at step 8 with Cross.
  const int button = kPsxGamepadBindOrder[m->map_all_step];
  const bool in_range = button < profile_button_count(m);
  // Asked again at each step, so connecting or dropping the gamepad during the walk changes the
  // device for the next button.
  if (bound_gamepad(m)) {
    m->map_all_pad = 1;
    if (in_range) open_capture(m, button);
    if (in_range || m->capturing) m->capture_pad = 1;
  } else {
    m->map_all_pad = 0;
    if (in_range) open_capture(m, button);
  }
}

// Uses the same capture fields as the buttons, but capture_button now holds a shortcut index;
// capture_assist tells the two set_captured functions which table it refers to.
void launcher_model_begin_assist_capture(LauncherModel* m, int i, int pad) {
  if (!m || !m->settings_bindings || i < 0 || i >= m->shortcut_count) return;
  m->capturing = 1;
  m->capture_assist = 1;
  m->hotkey_capture = 0;
  m->capture_pad = pad ? 1 : 0;
  m->capture_button = i;
  m->capture_alt_slot = 0;
}

void launcher_model_set_captured_key(LauncherModel* m, int key) {
  // Keys are ignored while a gamepad input is awaited, and the gamepad counterpart ignores codes
  // in a key capture. The capture is not closed here; the caller ends it or moves the walk on.
  if (!m || !m->capturing || m->capture_pad) return;
  const int b = m->capture_button;
  if (m->capture_assist) {
    if (b >= 0 && b < m->shortcut_count) m->settings.shortcut_keys[b] = key;
    return;
  }
  const int p = clamp_int(m->edited_player, 0, 7);
  // Checked against the pad mode and not the full table, so in Genesis 3-button mode a key
  // captured for button 9 is dropped.
  if (b >= 0 && b < button_limit(m, p)) m->settings.key_binds[p][b] = key;
}

void launcher_model_set_captured_pad(LauncherModel* m, int code) {
  if (!m || !m->capturing || !m->capture_pad) return;
  const int b = m->capture_button;
  if (m->capture_assist) {
    if (b >= 0 && b < m->shortcut_count) m->settings.shortcut_pad[b] = code;
    return;
  }
  const int p = clamp_int(m->edited_player, 0, 7);
  if (b >= 0 && b < button_limit(m, p)) m->settings.pad_binds[p][b] = code;
}

// Ends button and shortcut captures together with a running map-all walk. Hotkey and camera
// captures have cancel functions of their own.
void launcher_model_cancel_capture(LauncherModel* m) {
  if (!m) return;
  m->capturing = 0;
  m->capture_assist = 0;
  m->capture_pad = 0;
  m->map_all_active = 0;
  m->map_all_pad = 0;
  m->map_all_step = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int p) {
  // Bindings are reset only where they live in the settings block and the host supplied a default
  // block to copy from.
  if (!m || !m->settings_bindings || !m->defaults_available) return;
  p = clamp_int(p, 0, 7);
  std::memcpy(m->settings.key_binds[p], m->defaults.key_binds[p], sizeof m->settings.key_binds[p]);
  std::memcpy(m->settings.pad_binds[p], m->defaults.pad_binds[p], sizeof m->settings.pad_binds[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m) {
  if (!m || !m->settings_bindings) return;
  // These are the host's defaults or, when it did not give both tables, the bindings the block
  // held at start-up.
  std::memcpy(m->settings.shortcut_keys, m->shortcut_default_keys, sizeof m->settings.shortcut_keys);
  std::memcpy(m->settings.shortcut_pad, m->shortcut_default_pad, sizeof m->settings.shortcut_pad);
}

void launcher_model_begin_hk_capture(LauncherModel* m, int h) {
  // Accepts 0 to 15; the cast rejects negative numbers too. Starting a hotkey capture ends a
  // button or camera capture, so one input cannot land in two places.
  if (!m || static_cast<unsigned>(h) > 15) return;
  m->capturing = 0;
  m->camera_capture = 0;
  m->hotkey_capture = 1;
  m->hotkey_index = h;
}

void launcher_model_cancel_hk_capture(LauncherModel* m) {
  if (m) m->hotkey_capture = 0;
}

void launcher_model_begin_camera_capture(LauncherModel* m, int c) {
  if (!m || static_cast<unsigned>(c) > 11) return;
  m->capturing = 0;
  m->capture_pad = 0;
  m->hotkey_capture = 0;
  m->camera_capture = 1;
  m->camera_index = c;
}

void launcher_model_cancel_camera_capture(LauncherModel* m) {
  if (m) m->camera_capture = 0;
}

}  // extern "C"
// ---------------------------------------------------------------------------
// Memory cards and per-system extras.

namespace {

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

// The multitap exists only for the psx profile with more than two players. A null model gives
// false, which lets the callers use this as their only check.
bool psx_multitap_model(const LauncherModel* m) {
  return m && m->player_count > 2 && m->profile && m->profile->code && std::strcmp(m->profile->code, "psx") == 0;
}

void inspect_memcard_slot(LauncherModel* m, int slot) {
  // Cleared here because read_memcard_usage leaves the fields alone when it has no path or no
  // answer; without this the slot would show the previous card.
  m->memcard_created[slot] = 0;
  m->memcard_known[slot] = 0;
  m->memcard_valid[slot] = 0;
  read_memcard_usage(m, slot);
}

bool tpak_port_ok(const LauncherModel* m, int port) { return m && port >= 0 && port < m->tpak_ports; }

// The single-port form of inspect_tpaks, run after each change of ROM or save so that the details
// always belong to the present paths.
void inspect_tpak_port(LauncherModel* m, int port) {
  m->tpak_info_valid[port] = 0;
  std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
  const char* rom = m->settings.tpak_rom[port];
  if (!m->tpak_inspect || !rom[0]) return;
  const char* save = m->settings.tpak_save[port][0] ? m->settings.tpak_save[port] : nullptr;
  m->tpak_info_valid[port] = m->tpak_inspect(rom, save, &m->tpak_info[port], 0) ? 1 : 0;
}

// Leading and trailing blanks and tabs dropped, at most max characters.
void trimmed_copy(char* dst, size_t size, const char* text, size_t max) {
  if (!text) {
    dst[0] = '\0';
    return;
  }
  while (*text == ' ' || *text == '\t') ++text;
  // Trimmed before it is cut, so leading blanks do not use up the limit: "  12345 " is stored as
  // "12345". The limit is the smaller of max and the array's size less the terminator, so size
  // must be at least 1.
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

// Replaces dst with a copy of src through a temporary file in dst's folder.
bool replace_with_copy(const char* src, const char* dst) {
  // The source is read completely before the target is touched, so an unreadable source leaves the
  // target as it was.
  std::string data;
  if (!TarnwheelV4::read_small_file(src, data, kLmMaxFileBytes)) return false;
  return TarnwheelV4::write_file_atomically(dst, data);
}

// A complete "<path>.bak" copy of an existing save; true when there is no
// save to keep.
bool backup_save(const char* path) {
  // With no save there is nothing to lose, and the caller may go on. An earlier ".bak" is
  // replaced, so one generation is kept.
  if (!lm_file_readable(path)) return true;
  return replace_with_copy(path, (std::string(path) + ".bak").c_str());
}

}  // namespace

extern "C" {

void launcher_model_set_memcard_path(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot)) return;
  safe_copy(m->settings.memcard_path[slot], path);
  inspect_memcard_slot(m, slot);
}

void launcher_model_new_memcard(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot) || !path || !path[0]) return;
  // Formats first: if that fails, the slot keeps its present card.
  if (vantleui_memcard_format_file(path) != 0) return;
  launcher_model_set_memcard_path(m, slot, path);
  // Set after the path, because changing the path clears this mark. It makes a card without an
  // inspector show as empty instead of as the preview.
  m->memcard_created[slot] = 1;
}

void launcher_model_toggle_memcard(LauncherModel* m, int slot) {
  if (m && valid_slot(slot)) m->settings.memcard_enabled[slot] = flip(m->settings.memcard_enabled[slot]);
}

// Returns a bit mask, not a number of blocks. A known card gives its real mask; a newly created
// one, or one an inspector exists for but could not judge, gives 0. The preview values are masks
// too: 37 marks blocks 0, 2 and 5, and 9 marks blocks 0 and 3.
int launcher_model_memcard_blocks_used(const LauncherModel* m, int slot) {
  if (!m || !valid_slot(slot)) return 0;
  if (m->memcard_known[slot]) return m->memcard_used[slot];
  if (m->memcard_created[slot] || m->memcard_inspect) return 0;
  if (m->profile && m->profile->memcard_preview && m->profile->memcard_preview(m, slot)) return m->memcard_used[slot];
  return slot == 0 ? 37 : 9;  // a preview for the empty launcher
}

int launcher_model_multitap_available(const LauncherModel* m) { return psx_multitap_model(m) ? 1 : 0; }

int launcher_model_multitap_enabled(const LauncherModel* m) {
  return psx_multitap_model(m) && m->settings.multitap ? 1 : 0;
}

void launcher_model_toggle_multitap(LauncherModel* m) {
  if (!psx_multitap_model(m)) return;
  m->settings.multitap = flip(m->settings.multitap);
  // Switching the multitap off leaves two players. If player index 4 was being edited, the editor
  // moves to index 1 so that it does not stay on a hidden player.
  const int limit = m->settings.multitap ? (m->player_count > 8 ? 8 : m->player_count) : 2;
  if (m->edited_player >= limit) m->edited_player = limit - 1;
}

int launcher_model_multitap_analog_available(const LauncherModel* m) {
  if (!psx_multitap_model(m)) return 0;
  // Not offered when the host fixes all pads to mode 2 without a choice.
  return (!m->pad_mode_choice && m->default_pad_mode == 2) ? 0 : 1;
}

int launcher_model_multitap_analog_enabled(const LauncherModel* m) {
  return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog ? 1 : 0;
}

void launcher_model_toggle_multitap_analog(LauncherModel* m) {
  if (launcher_model_multitap_analog_available(m)) m->settings.multitap_analog = flip(m->settings.multitap_analog);
}

int launcher_model_visible_player_count(const LauncherModel* m) {
  if (!m) return 1;
  if (psx_multitap_model(m) && !m->settings.multitap) return 2;
  return clamp_int(m->player_count, 1, 8);
}

int launcher_model_virtual_stylus_available(const LauncherModel* m) { return m && m->virtual_stylus_available ? 1 : 0; }

int launcher_model_virtual_stylus_enabled(const LauncherModel* m) {
  // Zero, the unset state, counts as on and only a negative value is off. The toggle therefore
  // writes 1 or -1 and never goes back to 0.
  return m && m->virtual_stylus_available && m->settings.virtual_stylus >= 0 ? 1 : 0;
}

void launcher_model_toggle_virtual_stylus(LauncherModel* m) {
  if (!m || !m->virtual_stylus_available) return;
  m->settings.virtual_stylus = m->settings.virtual_stylus < 0 ? 1 : -1;
}

void launcher_model_set_tpak_rom(LauncherModel* m, int port, const char* path) {
  if (!tpak_port_ok(m, port)) return;
  safe_copy(m->settings.tpak_rom[port], path);
  // Picking a ROM also switches the port on. An empty path does not switch it off, since the
  // player may be about to choose another.
  if (m->settings.tpak_rom[port][0]) m->settings.tpak_enabled[port] = 1;
  inspect_tpak_port(m, port);
}

void launcher_model_set_tpak_save(LauncherModel* m, int port, const char* path) {
  if (!tpak_port_ok(m, port)) return;
  safe_copy(m->settings.tpak_save[port], path);
  inspect_tpak_port(m, port);
}

void launcher_model_clear_tpak(LauncherModel* m, int port) {
  if (!tpak_port_ok(m, port)) return;
  m->settings.tpak_rom[port][0] = '\0';
  m->settings.tpak_save[port][0] = '\0';
  m->settings.tpak_enabled[port] = 0;
  std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
  m->tpak_info_valid[port] = 0;
}

int launcher_model_tpak_enabled(const LauncherModel* m, int port) {
  if (!tpak_port_ok(m, port)) return 0;
  const int state = m->settings.tpak_enabled[port];
  // Three states: positive is on, negative is off, and 0 means the player never decided, in which
  // case the port is on exactly when it has a ROM.
  return (state > 0 || (state == 0 && m->settings.tpak_rom[port][0])) ? 1 : 0;
}

void launcher_model_toggle_tpak(LauncherModel* m, int port) {
  if (!tpak_port_ok(m, port)) return;
  int32_t& state = m->settings.tpak_enabled[port];
  if (state > 0) {
    state = -1;
  } else if (state < 0) {
    state = 1;
  } else {
    // From the undecided state the toggle writes the opposite of what the page showed, so the
    // first click has a visible effect.
    state = m->settings.tpak_rom[port][0] ? -1 : 1;
  }
}

void launcher_model_import_sram(LauncherModel* m, const char* path) {
  if (!m || !m->save_path || !m->save_path[0] || !path || !path[0]) return;
  // The save is replaced only after a complete backup, and whole.
  if (!backup_save(m->save_path)) return;
  replace_with_copy(path, m->save_path);
}

void launcher_model_clear_sram(LauncherModel* m) {
  if (!m || !m->save_path || !m->save_path[0] || !lm_file_readable(m->save_path)) return;
  // The save is removed only after its backup succeeded; a failed backup leaves it in place.
  if (!backup_save(m->save_path)) return;
  std::remove(m->save_path);
}

void launcher_model_toggle_msu1(LauncherModel* m) {
  if (m && m->msu1_available) m->settings.msu1_enabled = flip(m->settings.msu1_enabled);
}

void launcher_model_set_msu1_dir(LauncherModel* m, const char* path) {
  if (m) safe_copy(m->settings.msu1_dir, path);
}

void launcher_model_set_solar_zip(LauncherModel* m, const char* text) {
  if (m && m->solar_available) trimmed_copy(m->settings.solar_zip, sizeof m->settings.solar_zip, text, 15);
}

void launcher_model_set_solar_country(LauncherModel* m, const char* text) {
  if (m && m->solar_available) trimmed_copy(m->settings.solar_country, sizeof m->settings.solar_country, text, 7);
}

void launcher_model_set_solar_source(LauncherModel* m, int v) {
  if (m && m->solar_available) m->settings.solar_source = v ? 1 : 0;
}

void launcher_model_set_solar_manual_step(LauncherModel* m, int v) {
  if (m && m->solar_available) m->settings.solar_manual_step = clamp_int(v, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel* m, int v) {
  if (m && m->solar_available) m->settings.solar_full_sun = clamp_int(v, 300, 1200);
}

void launcher_model_toggle_zapper_mouse(LauncherModel* m) {
  if (!m || !m->zapper_available) return;
  m->zapper_mouse = m->zapper_mouse ? 0 : 1;
  // Both values are passed on together, so the input side gets a consistent pair whichever one has
  // changed.
  launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

void launcher_model_toggle_zapper_crosshair(LauncherModel* m) {
  if (!m || !m->zapper_available) return;
  m->zapper_crosshair = m->zapper_crosshair ? 0 : 1;
  launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

void launcher_model_set_rom_patch(LauncherModel* m, const char* path) {
  if (!m || !m->rom_patch_available) return;
  safe_copy(m->settings.rom_patch_path, path);
  m->settings.rom_patch_enabled = m->settings.rom_patch_path[0] ? 1 : 0;
  // A copy prepared from the former patch must not be started, so the results are dropped and
  // launcher_model_prepare_rom_patch has to run again.
  m->patched_rom_path[0] = '\0';
  m->patched_rom_sha1[0] = '\0';
  m->patch_status[0] = '\0';
}

void launcher_model_clear_rom_patch(LauncherModel* m) {
  if (!m) return;
  VantleLauncherCSettings& s = m->settings;
  s.rom_patch_enabled = 0;
  s.rom_patch_path[0] = s.rom_patch_source[0] = s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = '\0';
  m->patched_rom_path[0] = m->patched_rom_sha1[0] = m->patch_status[0] = '\0';
}

void launcher_model_toggle_rom_patch(LauncherModel* m) {
  if (!m || !m->rom_patch_available) return;
  if (m->settings.rom_patch_path[0]) {
    m->settings.rom_patch_enabled = flip(m->settings.rom_patch_enabled);
    // Dropped in both directions: switched off, the plain ROM must be used; switched on, the copy
    // has to be prepared anew.
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
  } else {
    m->settings.rom_patch_enabled = 0;
    safe_copy(m->patch_status, "Select a patch file first.");
  }
}

}  // extern "C"
// ---------------------------------------------------------------------------
// ROM patches: the prepared-ROM cache and the MSU-1 patch.

namespace {

// Frees the C buffer returned by the patch functions on every way out, including the early
// returns. A null pointer is fine for free. Do not copy a filled object, as both copies would
// release the same memory.
struct Freed {
  uint8_t* p = nullptr;
  ~Freed() { std::free(p); }
};

std::string sha1_hex_of(const uint8_t* data, size_t size) {
  uint8_t digest[20];
  vantleui_sha1_compute(data, size, digest);
  char hex[41];
  vantleui_sha1_hex(digest, hex);
  return hex;
}

// The extension of a path's last component (from its last "."), or "".
std::string path_extension(const char* path) {
  // Keeps the dot, so the result can be appended directly. Unlike lm_path_stem it treats a leading
  // dot as an extension too.
  const char* base = last_component(path);
  const char* dot = std::strrchr(base, '.');
  return dot ? std::string(dot) : std::string();
}

// Writes data to path through "<path>.tmp" and a rename.
const char* publish_file(const std::string& path, const uint8_t* data, size_t size) {
  // Returns null on success and otherwise a fixed message for the status line. The data is
  // flushed, synced and closed before the rename, so the final name appears only for a file that
  // was written completely; a failure removes the temporary file.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok && size && std::fwrite(data, 1, size, f) != size) ok = false;
  if (f && std::fflush(f) != 0) ok = false;
  if (f && ::fsync(fileno(f)) != 0) ok = false;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::remove(tmp.c_str());
    return "Could not write the patched-ROM cache.";
  }
  std::remove(path.c_str());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return "Could not publish the patched-ROM cache.";
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Returns 1 when the game may start: either no patch is wanted, and the plain ROM is recorded as
// the source, or the patched copy is ready. Returns 0 with the reason in patch_status. The checks
// go from cheap to costly, and the file is published only after all have passed.
int launcher_model_prepare_rom_patch(LauncherModel* m) {
  if (!m) return 1;
  VantleLauncherCSettings& s = m->settings;
  if (!m->rom_patch_available || !s.rom_patch_enabled) {
    m->patched_rom_path[0] = m->patched_rom_sha1[0] = '\0';
    s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = '\0';
    safe_copy(s.rom_patch_source, m->rom_path);
    return 1;
  }
  const bool any_expected = m->rom_crc32_known || m->rom_sha256_count > 0 || m->rom_sha1_count > 0;
  // Every checksum the host supplied must match, at least one must exist, and the ROM's SHA-1 text
  // must be present because the cache name is built from it.
  if (!m->rom_set || !any_expected || (m->rom_crc32_known && !m->rom_crc_ok) ||
      (m->rom_sha256_count > 0 && !m->rom_sha256_ok) || (m->rom_sha1_count > 0 && !m->rom_sha1_ok) ||
      !m->rom_sha1_hex[0]) {
    safe_copy(m->patch_status, "The source ROM must verify before applying a patch.");
    return 0;
  }
  if (!s.rom_patch_path[0] || !m->rom_patch_cache_dir || !m->rom_patch_cache_dir[0]) {
    safe_copy(m->patch_status, "Patch file or cache directory is unavailable.");
    return 0;
  }
  std::vector<uint8_t> rom, patch;
  if (!lm_read_whole_file(m->rom_path, rom) || !lm_read_whole_file(s.rom_patch_path, patch)) {
    safe_copy(m->patch_status, "Could not read the source ROM or patch file.");
    return 0;
  }
  Freed result;
  size_t result_size = 0;
  if (!rom_patch_apply(rom.data(), rom.size(), patch.data(), patch.size(), &result.p, &result_size)) {
    safe_copy(m->patch_status, "Patch rejected: wrong source, invalid data, or checksum failure.");
    return 0;
  }
  const std::string patch_sha1 = sha1_hex_of(patch.data(), patch.size());
  const std::string result_sha1 = sha1_hex_of(result.p, result_size);
  // Optional: a host made for one particular patch release names the SHA-1 of the result, and a
  // patch that applies but yields something else is refused.
  if (m->rom_patch_expected_sha1 && m->rom_patch_expected_sha1[0] &&
      !lps_streq_ci(m->rom_patch_expected_sha1, result_sha1.c_str())) {
    safe_copy(m->patch_status, "This executable was built for a different patch release.");
    return 0;
  }
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", vantleui_crc32_compute(result.p, result_size));

  const std::string dir = m->rom_patch_cache_dir;
  // dir is not empty here, as an empty cache directory was refused above.
  const char last = dir.back();
  std::string ext = path_extension(m->rom_path);
  // A missing or unusually long extension, 13 characters or more with its dot, is replaced by
  // ".rom".
  if (ext.empty() || ext.size() >= 13) ext = ".rom";
  // The name joins the SHA-1 of the ROM and that of the patch, so each pair has a file of its own
  // and changing either never picks up the other's result.
  const std::string name = dir + ((last == '/' || last == '\\') ? "" : "/") + m->rom_sha1_hex + "-" + patch_sha1 + ext;
  if (name.size() >= 512) {
    safe_copy(m->patch_status, "The patched-ROM cache path is too long.");
    return 0;
  }
  if (const char* why = publish_file(name, result.p, result_size)) {
    safe_copy(m->patch_status, why);
    return 0;
  }
  // The result fields are filled in only after the file is in place, so the model does not point
  // to a copy that was not written.
  safe_copy(s.rom_patch_crc32, crc);
  safe_copy(m->patched_rom_path, name.c_str());
  safe_copy(m->patched_rom_sha1, result_sha1.c_str());
  safe_copy(s.rom_patch_sha1, result_sha1.c_str());
  safe_copy(s.rom_patch_source, m->rom_path);
  safe_copy(m->patch_status, "Patch prepared and checksum-verified.");
  return 1;
}

void launcher_model_apply_msu1_patch(LauncherModel* m) {
  // Writes the patched ROM beside the original, which stays unchanged, and then makes the new file
  // the current medium. Problems are reported on stderr and leave the offer open, so the player
  // can try again.
  if (!m || !m->msu1_patch_offer || !m->rom_path[0] || !m->msu1_patch_path || !m->msu1_patch_path[0]) return;
  std::vector<uint8_t> rom, patch;
  Freed result;
  size_t result_size = 0;
  if (!lm_read_whole_file(m->rom_path, rom) || !lm_read_whole_file(m->msu1_patch_path, patch) ||
      !ips_apply(rom.data(), rom.size(), patch.data(), patch.size(), &result.p, &result_size)) {
    std::fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
    return;
  }
  // "<folder><stem>.msu1<ext>", the stem's case kept.
  const char* base = last_component(m->rom_path);
  const char* dot = std::strrchr(base, '.');
  // A name that starts with its only dot has no extension. "/roms/Game.sfc" becomes
  // "/roms/Game.msu1.sfc", while "/roms/.game" becomes "/roms/.game.msu1".
  if (dot == base) dot = nullptr;
  const int folder_len = static_cast<int>(base - m->rom_path);
  const int stem_len = static_cast<int>(dot ? dot - base : std::strlen(base));
  char out[600];
  const int n = std::snprintf(out, sizeof out, "%.*s%.*s.msu1%s", folder_len, m->rom_path, stem_len, base,
                              dot ? dot : "");
  // snprintf returns the length it wanted to write, so a value of 600 or more means the path was
  // cut and must not be opened.
  if (n < 0 || size_t(n) >= sizeof out) {
    std::fprintf(stderr, "launcher: cannot write %s\n", out);
    return;
  }
  FILE* f = std::fopen(out, "wb");
  if (!f) {
    std::fprintf(stderr, "launcher: cannot write %s\n", out);
    return;
  }
  const bool complete = std::fwrite(result.p, 1, result_size, f) == result_size;
  // Closed in a statement of its own, so the file is closed even when the write fell short.
  const bool closed = std::fclose(f) == 0;
  if (!complete || !closed) {
    std::fprintf(stderr, "launcher: short write to %s\n", out);
    return;
  }
  std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", out);
  // Set before the new ROM is loaded, because launcher_model_set_rom works out the offer again and
  // would look at this mark.
  m->msu1_patch_done = 1;
  launcher_model_set_rom(m, out);
}

void launcher_model_skip_msu1_patch(LauncherModel* m) {
  if (!m || !m->msu1_patch_offer) return;
  m->msu1_patch_offer = 0;
  // The mark keeps the offer from coming back when another ROM is chosen; it lasts until the model
  // is initialised again.
  m->msu1_patch_done = 1;
}

}  // extern "C"
