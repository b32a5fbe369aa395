// The launcher model: initialisation from the host's records, commit back
// into the settings block, the system profiles, media selection (with the
// disc set and its verdict), the BIOS choice and status, and the save
// password. See launcher/launcher_model.h for the record and its rules.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "launcher/crc32.h"
#include "launcher/lm_util.h"
#include "launcher/sha1.h"
#include "launcher/sha256.h"

// ---------------------------------------------------------------------------
// Shared helpers.

bool lps_streq_ci(const char* a, const char* b) {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

void safe_copy(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t n = 0;
  if (text) {
    while (n + 1 < size && text[n]) ++n;
    std::memmove(buffer, text, n);
  }
  buffer[n] = '\0';
}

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

bool lm_read_whole_file(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kLmMaxFileBytes) {
    ::close(fd);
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
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

namespace {

const char* last_component(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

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

const LauncherPadMode kGenesisPadModes[2] = {{0, "3-Button", 8}, {1, "6-Button", 12}};

const char* const kPsxPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.chd"};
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

constexpr LauncherSystemProfile cartridge(const char* code, const char* name, int32_t max_players,
                                          const char* const* patterns, int32_t pattern_count, const char* desc) {
  return LauncherSystemProfile{code,    name,   code,    "ROM",   kGenericButtons, 12,       max_players,
                               nullptr, 0,      nullptr, nullptr, 0,               0,        nullptr,
                               nullptr, 0,      patterns, pattern_count, desc,      nullptr};
}

}  // namespace

extern "C" {

const LauncherSystemProfile kLauncherProfilePsx = {
    "psx", "PLAYSTATION", "psx", "Disc", kPsxButtons, 24, 8, nullptr, 0, nullptr, nullptr, 0, 1, nullptr,
    nullptr, 0, kPsxPatterns, 5, "PlayStation disc images", kPsxRenderers};

const LauncherSystemProfile kLauncherProfileSnes = [] {
  LauncherSystemProfile p = cartridge("snes", "SUPER NINTENDO", 2, kSnesPatterns, 2, "SNES ROMs");
  p.ws_cells_supported = 1;
  return p;
}();

}  // extern "C"

namespace {

const LauncherSystemProfile kN64 = cartridge("n64", "NINTENDO 64", 4, kN64Patterns, 3, "N64 ROMs");
const LauncherSystemProfile kGenesis = [] {
  LauncherSystemProfile p = cartridge("genesis", "SEGA GENESIS", 2, kGenesisPatterns, 3, "Genesis ROMs");
  p.pad_modes = kGenesisPadModes;
  p.pad_mode_count = 2;
  return p;
}();
const LauncherSystemProfile kGba = cartridge("gba", "GAME BOY ADVANCE", 1, kGbaPatterns, 1, "GBA ROMs");
const LauncherSystemProfile kNes = cartridge("nes", "NINTENDO ENTERTAINMENT SYSTEM", 2, kNesPatterns, 1, "NES ROMs");
const LauncherSystemProfile kGbc = cartridge("gbc", "GAME BOY COLOR", 1, kGbcPatterns, 2, "Game Boy Color ROMs");
const LauncherSystemProfile kGb = cartridge("gb", "GAME BOY", 1, kGbPatterns, 1, "Game Boy ROMs");
const LauncherSystemProfile kNds = cartridge("nds", "NINTENDO DS", 1, kNdsPatterns, 1, "Nintendo DS ROMs");
const LauncherSystemProfile kSms = cartridge("sms", "MASTER SYSTEM", 2, kSmsPatterns, 2, "Master System ROMs");
const LauncherSystemProfile kVb = cartridge("vb", "VIRTUAL BOY", 2, kVbPatterns, 1, "Virtual Boy ROMs");

struct ProfileName {
  const char* name;
  const LauncherSystemProfile* profile;
};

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

constexpr uint8_t flag(int32_t v) { return v ? 1 : 0; }

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool one_of(int v, std::initializer_list<int> values) {
  for (int x : values) {
    if (x == v) return true;
  }
  return false;
}

bool is_disc_system(const LauncherModel* m) { return m->profile && m->profile->media_kind == 1; }

// Every text array of a settings block ends inside its array: the host's
// block may come from anywhere, and the pages read these as C strings.
void terminate_settings_texts(VantleLauncherCSettings& s) {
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

void copy_game_info(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  // Group 1.
  m->title = g.title ? g.title : "Unknown Game";
  m->region = g.region ? g.region : "";
  m->system_name = g.system_name;
  m->widescreen_available = flag(g.widescreen_available);
  m->msu1_available = flag(g.msu1_available);
  m->msu1_help = g.msu1_help;
  m->msu1_patch_path = g.msu1_patch_path;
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
    const int limit = g.disc_count < 8 ? g.disc_count : 8;
    while (count < limit && g.discs[count].expected_path && g.discs[count].expected_path[0]) ++count;
  }
  m->disc_count = count;
  if (!count) m->discs = nullptr;
}

void normalise_settings(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  VantleLauncherCSettings& s = m->settings;
  if (!one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  if (!one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;

  if (!m->rom_patch_available) {
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = '\0';
  } else {
    s.rom_patch_enabled = (s.rom_patch_enabled && s.rom_patch_path[0]) ? 1 : 0;
  }
  // Nothing counts as prepared until the patch step runs again.
  s.rom_patch_source[0] = '\0';
  s.rom_patch_sha1[0] = '\0';
  s.rom_patch_crc32[0] = '\0';

  if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
  s.fast_forward_speed = clamp_int(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);

  if (g.shortcut_default_keys && g.shortcut_default_pad) {
    std::memcpy(m->shortcut_default_keys, g.shortcut_default_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, g.shortcut_default_pad, sizeof m->shortcut_default_pad);
    for (int i = 0; i < m->shortcut_count; ++i) {
      if (!s.shortcut_keys[i]) s.shortcut_keys[i] = m->shortcut_default_keys[i];
      if (!s.shortcut_pad[i]) s.shortcut_pad[i] = m->shortcut_default_pad[i];
    }
  } else {
    // One table alone gives no defaults: the block's own bindings stand in.
    std::memcpy(m->shortcut_default_keys, s.shortcut_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, s.shortcut_pad, sizeof m->shortcut_default_pad);
  }

  if (m->sharp_fractional_available) {
    s.filter = s.filter ? 1 : 0;
    if (s.filter) s.scaling_filter = 0;  // the two are exclusive
  }
  if (m->frame_blend_available) s.frame_blend = s.frame_blend ? 1 : 0;
  if (m->run_ahead_available) s.run_ahead = clamp_int(s.run_ahead, 0, 4);
  std::memset(&s.netplay_launch, 0, sizeof s.netplay_launch);
}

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
  m->np_max_players = m->player_count <= 1 ? 2 : (m->player_count > 8 ? 8 : m->player_count);
}

void choose_profile(LauncherModel* m) {
  const LauncherSystemProfile* p = launcher_profile_for_name(m->system_name);
  if (!p) {
    const bool psx_like = m->pad_modes_available || m->window_size_available || m->renderer_choice_available ||
                          m->bios_required || m->supersampling_available;
    p = psx_like ? &kLauncherProfilePsx : &kLauncherProfileSnes;
  }
  m->profile = p;
  m->player_count = clamp_int(m->player_count, 1, p->max_players < 1 ? 1 : p->max_players);
}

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
    m->tpak_info_valid[port] = 0;
    std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
    const char* rom = m->settings.tpak_rom[port];
    if (!m->tpak_inspect || !rom[0]) continue;
    const char* save = m->settings.tpak_save[port][0] ? m->settings.tpak_save[port] : nullptr;
    m->tpak_info_valid[port] = m->tpak_inspect(rom, save, &m->tpak_info[port], 0) ? 1 : 0;
  }
}

void clamp_choices(LauncherModel* m) {
  VantleLauncherCSettings& s = m->settings;
  if (m->aspect_label_count > 0) {
    s.aspect = clamp_int(s.aspect, 0, m->aspect_label_count - 1);
  } else if (m->aspect_mask) {
    if (s.aspect <= 0) {
      s.aspect = 0;
    } else if (s.aspect > 30 || !(m->aspect_mask & (1 << s.aspect))) {
      s.aspect = (s.aspect == 2 && (m->aspect_mask & 2)) ? 1 : 0;
    }
  }
  s.display_layout = m->display_layout_count > 0 ? clamp_int(s.display_layout, 0, m->display_layout_count - 1) : 0;
  if (m->window_size_available && !one_of(s.window_size, {960, 1280, 1600, 1920})) s.window_size = 960;
  if (m->supersampling_available) s.supersampling = s.supersampling == 0 ? 1 : clamp_int(s.supersampling, 1, 4);
  if (m->screen_kind_available) {
    const LauncherSystemProfile* p = m->profile;
    const int count = (p && p->screen_kinds && p->screen_kind_count > 0) ? p->screen_kind_count : 4;
    s.screen_kind = clamp_int(s.screen_kind, 0, count - 1);
  }
  if (m->texture_filter_available) s.texture_filter = s.texture_filter ? 1 : 0;
  if (m->fmv_filter_available && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  if (m->renderer_choice_available) {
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
    dz = dz < 0 ? 0 : dz - dz % 5;
    dz = clamp_int(dz, 0, 50);
    s.deadzone_pct[0] = dz;
    s.deadzone_pct[1] = dz;
  }
  if (m->mouse_available) {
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
    if (!(s.gyro_sensitivity > 0.0f)) {
      s.gyro_sensitivity = 1.0f;
    } else if (s.gyro_sensitivity < 0.25f) {
      s.gyro_sensitivity = 0.25f;
    } else if (s.gyro_sensitivity > 4.0f) {
      s.gyro_sensitivity = 4.0f;
    }
  }
  if (m->profile && m->profile->ws_cells_supported) s.ws_cells = s.ws_cells == 0 ? 8 : clamp_int(s.ws_cells, 1, 16);
}

void inspect_memcards(LauncherModel* m) {
  for (int slot = 0; slot < 2; ++slot) {
    const char* path = m->settings.memcard_path[slot];
    if (!path[0] || !m->memcard_inspect) continue;
    VantleLauncherCMemcard card;
    std::memset(&card, 0, sizeof card);
    if (!m->memcard_inspect(path, &card)) continue;
    uint16_t mask = 0;
    for (int b = 0; b < 15; ++b) {
      if (card.used[b]) mask = static_cast<uint16_t>(mask | (1u << b));
    }
    m->memcard_used[slot] = mask;
    m->memcard_valid[slot] = card.valid ? 1 : 0;
    m->memcard_known[slot] = 1;
  }
}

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
    m->np_input_delay = delay <= 1 ? 6 : delay;
  }
}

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
    m->toolchain_version[sizeof m->toolchain_version - 1] = '\0';
    m->toolchain_latest[sizeof m->toolchain_latest - 1] = '\0';
  } else if (m->toolchain_repair_note) {
    safe_copy(m->job_status, m->toolchain_repair_note());
  }
  const bool needs_toolchain = !m->toolchain_ok || (m->toolchain_update && !m->toolchain_update_skipped);
  m->setup_step = (m->setup_open && needs_toolchain) ? 0 : 1;
}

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

void launcher_model_init(LauncherModel* m, const VantleLauncherCSettings* settings_in,
                         const VantleLauncherCGameInfo* info, const char* initial_rom) {
  if (!m) return;
  std::memset(m, 0, sizeof *m);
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
  for (int& on : s.memcard_enabled) on = on < 0 ? 0 : 1;

  choose_profile(m);
  normalise_pad_modes(m);
  inspect_tpaks(m);
  clamp_choices(m);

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

  if (!m->build_available) {
    m->toolchain_ready = nullptr;
    m->ensure_toolchain = nullptr;
    m->toolchain_update_available = nullptr;
    m->toolchain_repair_note = nullptr;
  }
  launcher_model_refresh_bios_status(m);
  rematch(m, g);

  if (m->codegen_host) {
    const bool bios_blocks = m->bios_required && !m->bios_ok && !m->bios_needs_rebuild;
    if (!m->rom_set || std::strcmp(m->rom_size_text, "--") == 0 || bios_blocks || g.setup_required) {
      m->setup_open = 1;
    }
  }
  toolchain_step(m);
  default_binding_labels(m);
}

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
  if (i < 0 || i >= m->disc_count) return "";
  if (m->disc_paths[i][0]) return m->disc_paths[i];
  const char* expected = m->discs ? m->discs[i].expected_path : nullptr;
  return expected ? expected : "";
}

int disc_number_of(const LauncherModel* m, int i) {
  const int n = m->discs ? m->discs[i].number : 0;
  return n > 0 ? n : i + 1;
}

void hash_cartridge(LauncherModel* m) {
  std::vector<uint8_t> rom;
  if (!lm_read_whole_file(m->rom_path, rom)) return;
  size_t skip = 0;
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
    vantleui_sha1_hex(digest, m->rom_sha1_hex);
    for (int64_t i = 0; i < m->rom_sha1_count && !m->rom_sha1_ok; ++i) {
      const char* want = m->rom_sha1[i];
      if (want && std::strlen(want) == 40 && lps_streq_ci(want, m->rom_sha1_hex)) m->rom_sha1_ok = 1;
    }
  }
}

void follow_disc_set(LauncherModel* m) {
  if (m->disc_count <= 0) {
    m->disc_selected = -1;
    return;
  }
  if (m->disc_selected < 0 || m->disc_selected >= m->disc_count) m->disc_selected = 0;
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

void copy_verdict(VantleLauncherCDiscVerify& dst, const VantleLauncherCDiscVerify& src) {
  dst = src;
  dst.serial[15] = '\0';
  dst.region[7] = '\0';
  dst.toc_fingerprint[64] = '\0';
  dst.message[159] = '\0';
}

void verify_disc(LauncherModel* m) {
  std::memset(&m->disc_result, 0, sizeof m->disc_result);
  if (!m->rom_set) return;
  const VantleLauncherCDiscVerifyFn checks[2] = {m->disc_verify, m->profile ? m->profile->builtin_disc_verify : nullptr};
  bool any_check = false;
  for (VantleLauncherCDiscVerifyFn check : checks) {
    if (!check) continue;
    any_check = true;
    VantleLauncherCDiscVerify v;
    std::memset(&v, 0, sizeof v);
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
    std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%.2f MB (%ld Mbit)", double(size) / 1048576.0,
                  static_cast<long>(size / 131072));
    if (!is_disc_system(m)) hash_cartridge(m);
  }

  follow_disc_set(m);
  if (is_disc_system(m)) verify_disc(m);

  m->msu1_patch_offer = (m->msu1_available && m->msu1_patch_path && m->msu1_patch_path[0] && m->rom_set &&
                         m->rom_crc_ok && !m->msu1_patch_done)
                            ? 1
                            : 0;
}

void launcher_model_select_disc(LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || i == m->disc_selected) return;
  m->disc_selected = i;
  char path[512];
  safe_copy(path, effective_disc_path(m, i));
  launcher_model_set_rom(m, path);
}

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

const char* launcher_model_disc_suggested_name(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || !m->discs) return "";
  const char* expected = m->discs[i].expected_path;
  return expected ? last_component(expected) : "";
}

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
  const std::string f = std::to_string(from), t = std::to_string(to);
  const size_t wl = std::strlen(word), sl = std::strlen(sep);
  out.clear();
  bool replaced = false;
  size_t i = 0;
  while (i < tmpl.size()) {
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
      out.append(tmpl, i, wl + sl);
      out += t;
      i = end;
      replaced = true;
    } else {
      out += tmpl[i++];
    }
  }
  return replaced && out.size() < 512;
}

}  // namespace

extern "C" int launcher_model_autofill_sibling_discs(LauncherModel* m) {
  if (!m || m->disc_count < 2) return 0;
  int source = -1;
  for (int i = 0; i < m->disc_count && source < 0; ++i) {
    if (launcher_model_disc_ready(m, i)) source = i;
  }
  if (source < 0) return 0;
  const int s = disc_number_of(m, source);
  const std::string tmpl = effective_disc_path(m, source);
  int filled = 0;
  for (int j = 0; j < m->disc_count; ++j) {
    if (j == source || launcher_model_disc_ready(m, j)) continue;
    const int t = disc_number_of(m, j);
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
  out[0] = '\0';
  if (!path || !path[0]) return;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved)) {
    safe_copy(out, 512, resolved);
  } else {
    safe_copy(out, 512, path);
  }
}

void undo_bios_switch(LauncherModel* m) {
  safe_copy(m->settings.bios_path, m->bios_saved_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

}  // namespace

extern "C" {

void launcher_model_refresh_bios_status(LauncherModel* m) {
  if (!m) return;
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

void launcher_model_set_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  canonical_bios_path(path, m->settings.bios_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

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
    std::memset(&v, 0, sizeof v);
    safe_copy(v.message, kBiosVerifyFailed);
    v.needs_rebuild = wanted[0] ? 1 : 0;
  }
  v.message[sizeof v.message - 1] = '\0';
  if (!wanted[0]) {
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
  safe_copy(message, sizeof message,
            v.message[0] ? v.message
                         : "This retail BIOS is not compiled into the current build. Generate & rebuild to add it "
                           "(or Use OpenBIOS).");
  safe_copy(m->bios_message, message);
  if (!m->setup_open) {
    m->bios_confirm_open = 1;
    return;
  }
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, wanted);
  m->bios_saved = 1;
  launcher_model_refresh_bios_status(m);
  if (!m->bios_message[0]) safe_copy(m->bios_message, message);
}

void launcher_model_bios_confirm_accept(LauncherModel* m) {
  if (!m || m->job_running) return;
  m->bios_confirm_open = 0;
  // A switch already pending keeps the BIOS in force before it, so that an
  // undo returns to what the build was made from.
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, m->bios_pending_path);
  m->bios_saved = 1;
  launcher_model_refresh_bios_status(m);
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
  if (m->bios_reopen_setup) {
    m->bios_reopen_setup = 0;
    m->setup_open = 1;
  }
  launcher_model_refresh_bios_status(m);
}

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
  launcher_model_request_bios_path(m, "");
}

void launcher_model_bios_play_cancel(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Save password.

namespace {

constexpr size_t kPasswordBlock = 22;
constexpr size_t kPasswordSaveMax = 16u << 20;  // a save file larger than this is not touched

uint8_t password_check(const uint8_t digits[12]) {
  uint8_t h = static_cast<uint8_t>(digits[0] ^ 0x9A);
  for (int i = 1; i < 12; ++i) h = static_cast<uint8_t>((h * 33) ^ digits[i]);
  return h;
}

bool has_text(const char* s) { return s && s[0]; }

}  // namespace

extern "C" {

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
  size_t target = m->password_file_min_size > 0 ? static_cast<size_t>(m->password_file_min_size) : 2048;
  if (offset + kPasswordBlock > target) target = offset + kPasswordBlock;
  if (target > kPasswordSaveMax) return;

  std::string data;
  std::error_code ec;
  const bool exists = std::filesystem::exists(m->password_save_file, ec);
  if (exists && !TarnwheelV4::read_small_file(m->password_save_file, data, kPasswordSaveMax)) return;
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
  launcher_model_password_reload(m);
}

}  // extern "C"
