// The launcher model's remaining settings the pages change per click:
// audio, rewind and language, the general switches (skipping movies, turbo
// loads, restoring defaults and the skip confirmation, the view, the
// controller page) and the ROM path the pages show; then memory cards and
// the other systems' extras (multitap, virtual stylus, Transfer Paks, SRAM
// import and clear, MSU-1, solar sensor, Zapper, the ROM patch choice).
//
// State: only the static buffers the numeric labels are formatted into
// (each valid until the same label is asked for again); it changes the
// caller's LauncherModel and, for SRAM imports and clears, the game's save
// file. Invariants: memory card slots are 0 and 1 and Transfer Pak ports
// stay below tpak_ports; the save is replaced or removed only after a
// complete backup of it.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"
#include "launcher/model/memcard_format.h"

// ---------------------------------------------------------------------------
// Audio, rewind, language and general settings.

extern "C" {

// Steps through 32000, 44100, 48000 and 32040, then back to 32000. A stored rate outside these
// four also goes to 32000, so one click brings it back into the cycle.
void launcher_model_cycle_freq(LauncherModel* m) {
  if (!m) return;
  int32_t& f = m->settings.audio_freq;
  f = f == 32000 ? 44100 : (f == 44100 ? 48000 : (f == 48000 ? 32040 : 32000));
}

const char* launcher_model_freq_label(const LauncherModel* m) {
  // Sixteen bytes hold the longest possible text: "-2147483648 Hz" is 14 characters plus the
  // terminator.
  static char buf[16];
  std::snprintf(buf, sizeof buf, "%d Hz", m ? m->settings.audio_freq : 0);
  return buf;
}

void launcher_model_volume_delta(LauncherModel* m, int d) {
  if (!m) return;
  // The sum is clamped to 0..100 before it is stored: 95 plus 10 gives 105 and stores 100, while 3
  // minus 5 gives -2 and stores 0.
  const long v = long(m->settings.volume) + d;
  m->settings.volume = v < 0 ? 0 : (v > 100 ? 100 : int32_t(v));
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name) {
  if (m) safe_copy(m->settings.audio_device, name);
}

// Returns a pointer into the model, not a copy, so the text changes with the setting and lives no
// longer than the model.
const char* launcher_model_audio_device_label(const LauncherModel* m) {
  if (!m || !m->settings.audio_device[0]) return "(system default)";
  return m->settings.audio_device;
}

void launcher_model_toggle_spu_hq(LauncherModel* m) {
  if (m) m->settings.spu_hq = lm_flip(m->settings.spu_hq);
}

// Ignored unless the model offers rewind; the depth and interval cycles below keep the same gate.
void launcher_model_toggle_rewind_enabled(LauncherModel* m) {
  if (m && m->rewind_available) m->settings.rewind_enabled = lm_flip(m->settings.rewind_enabled);
}

void launcher_model_cycle_rewind_depth(LauncherModel* m) {
  if (!m || !m->rewind_available) return;
  int32_t& d = m->settings.rewind_depth;
  // A value outside the list goes to 100 because the label shows such a value as 50, and 100 is
  // the step after 50. A stored 75 reads "50", and the next click gives 100.
  d = d == 50 ? 100 : (d == 100 ? 150 : (d == 150 ? 200 : (d == 200 ? 50 : 100)));
}

const char* launcher_model_rewind_depth_label(const LauncherModel* m) {
  static char buf[16];
  const int d = m ? m->settings.rewind_depth : 50;
  std::snprintf(buf, sizeof buf, "%d", lm_one_of(d, {50, 100, 150, 200}) ? d : 50);
  return buf;
}

void launcher_model_cycle_rewind_interval(LauncherModel* m) {
  if (!m || !m->rewind_available) return;
  // The rewind ring and initialisation both read 30 as 15, so the cycle
  // offers only what they keep.
  int32_t& v = m->settings.rewind_interval;
  // An unlisted value goes to 15 itself, the number its label already shows: a stored 30 reads
  // "15", the first click stores 15 and the second wraps to 1.
  v = v == 1 ? 4 : (v == 4 ? 8 : (v == 8 ? 12 : (v == 12 ? 15 : (v == 15 ? 1 : 15))));
}

const char* launcher_model_rewind_interval_label(const LauncherModel* m) {
  static char buf[16];
  const int v = m ? m->settings.rewind_interval : 15;
  std::snprintf(buf, sizeof buf, "%d", lm_one_of(v, {1, 4, 8, 12, 15}) ? v : 15);
  return buf;
}

void launcher_model_cycle_language(LauncherModel* m) {
  if (!m || m->language_count <= 0) return;
  const int n = m->language_count;
  // Adding n before the last remainder keeps a negative stored index in range. With n = 3, index 2
  // gives (2 + 3 + 1) % 3 = 0, and -2 gives (-2 + 3 + 1) % 3 = 2.
  m->settings.language = ((m->settings.language % n) + n + 1) % n;
}

const char* launcher_model_language_label(const LauncherModel* m) {
  if (!m || m->language_count <= 0) return "";
  return lm_list_label(m->languages, m->language_count, m->settings.language);
}

void launcher_model_toggle_skip_fmv(LauncherModel* m) {
  if (m) m->settings.skip_fmv = lm_flip(m->settings.skip_fmv);
}

void launcher_model_toggle_turbo_loads(LauncherModel* m) {
  if (m) m->settings.turbo_loads = lm_flip(m->settings.turbo_loads);
}

int launcher_model_can_restore_defaults(const LauncherModel* m) { return m && m->defaults_available ? 1 : 0; }

// Opens the confirmation and changes no setting; launcher_model_restore_defaults does the work
// once the user agrees.
void launcher_model_request_restore_defaults(LauncherModel* m) {
  if (m && m->defaults_available) m->restore_confirm_open = 1;
}

void launcher_model_restore_defaults(LauncherModel* m) {
  if (!m || !m->defaults_available) return;
  // Copies the whole settings block, so paths, memory card and Transfer Pak choices held in it are
  // replaced along with the switches.
  std::memcpy(&m->settings, &m->defaults, sizeof m->settings);
  VantleLauncherCSettings& s = m->settings;
  // The copied defaults may hold numbers the pages do not offer. They are brought to the same
  // fallbacks the labels use: a depth of 75 becomes 50, an interval of 30 becomes 15, and
  // run_ahead is held to 0..4.
  if (!lm_one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  if (!lm_one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;
  s.run_ahead = lm_clamp_int(s.run_ahead, 0, 4);
  m->restore_confirm_open = 0;
}

void launcher_model_cancel_restore_defaults(LauncherModel* m) {
  if (m) m->restore_confirm_open = 0;
}

// The two directions differ: turning the skip off takes effect at once, while turning it on waits
// for launcher_model_skip_confirm, since the user will no longer see the launcher afterwards.
void launcher_model_request_skip_toggle(LauncherModel* m) {
  if (!m) return;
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
  // The unsigned cast rejects negative views with the same test: -1 becomes a huge number and
  // fails, so 0 to 9 remain.
  if (!m || static_cast<unsigned>(v) > 9) return;
  // A pending connect request does not survive leaving view 3; choosing view 3 again while it is
  // shown keeps it.
  if (m->view == 3 && v != 3) m->np_connect_request = 0;
  m->view = v;
}

void launcher_model_open_config(LauncherModel* m, int p) {
  if (!m) return;
  m->view = 2;
  // The player index is clamped, not refused: 9 opens player 7 and -1 opens player 0.
  m->edited_player = lm_clamp_int(p, 0, 7);
}

const char* launcher_model_rom_path(const LauncherModel* m) { return m ? m->rom_path : ""; }

// Prefers the patched image when there is one. The patch functions at the end of this file empty
// patched_rom_path, which brings this back to the plain ROM.
const char* launcher_model_effective_rom_path(const LauncherModel* m) {
  if (!m) return "";
  return m->patched_rom_path[0] ? m->patched_rom_path : m->rom_path;
}

// Returns 1 only if at least one kind of checksum is expected and every expected kind matched. A
// ROM with a good CRC but a failed SHA-1 gives 0. A ROM with nothing to compare against also gives
// 0, so a caller that must tell "unknown" from "wrong" has to look at the expected values itself,
// as launcher_model_can_launch does.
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
// Memory cards and per-system extras.

// Asks the host's inspector about the card in a slot and records its used
// blocks; leaves the slot's fields alone when there is nothing to ask or the
// inspector fails.
void lm_read_memcard_usage(LauncherModel* m, int slot) {
  const char* path = m->settings.memcard_path[slot];
  if (!path[0] || !m->memcard_inspect) return;
  VantleLauncherCMemcard card;
  // Zeroed first, so a field the inspector does not fill reads as an unused block or an invalid
  // card.
  std::memset(&card, 0, sizeof card);
  if (!m->memcard_inspect(path, &card)) return;
  uint16_t mask = 0;
  for (int b = 0; b < 15; ++b) {
    // Bit b stands for block b: blocks 0 and 3 in use give 1 + 8 = 9. Fifteen blocks fit the
    // 16-bit mask.
    if (card.used[b]) mask = static_cast<uint16_t>(mask | (1u << b));
  }
  m->memcard_used[slot] = mask;
  m->memcard_valid[slot] = card.valid ? 1 : 0;
  m->memcard_known[slot] = 1;
}

namespace {

// Guards the two-element slot arrays; the public memory card functions call it before they index
// anything.
bool valid_slot(int slot) { return slot == 0 || slot == 1; }

bool psx_multitap_model(const LauncherModel* m) {
  return m && m->player_count > 2 && m->profile && m->profile->code && std::strcmp(m->profile->code, "psx") == 0;
}

// Forgets what was known of the slot before asking again, so a failed inspection leaves the card
// unknown instead of showing the previous card's state. The old mask stays in memcard_used, but
// memcard_known no longer vouches for it.
void inspect_memcard_slot(LauncherModel* m, int slot) {
  m->memcard_created[slot] = 0;
  m->memcard_known[slot] = 0;
  m->memcard_valid[slot] = 0;
  lm_read_memcard_usage(m, slot);
}

bool tpak_port_ok(const LauncherModel* m, int port) { return m && port >= 0 && port < m->tpak_ports; }

void inspect_tpak_port(LauncherModel* m, int port) {
  // Cleared before the early return below, so a port without a ROM or an inspector does not keep
  // the last cartridge's details.
  m->tpak_info_valid[port] = 0;
  std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
  const char* rom = m->settings.tpak_rom[port];
  if (!m->tpak_inspect || !rom[0]) return;
  // An unset save is passed as null, not as an empty path.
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
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  // Two limits apply: the caller's character limit, and the buffer less one byte for the
  // terminator. With max 7, " 12345678 " is first trimmed to eight characters and then cut to
  // "1234567".
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

// Replaces dst with a copy of src through a temporary file in dst's folder.
bool replace_with_copy(const char* src, const char* dst) {
  std::string data;
  // A failed read returns before dst is touched.
  if (!TarnwheelV4::read_small_file(src, data, kLmMaxFileBytes)) return false;
  return TarnwheelV4::write_file_atomically(dst, data);
}

// A complete "<path>.bak" copy of an existing save; true when there is no
// save to keep.
bool backup_save(const char* path) {
  if (!lm_file_readable(path)) return true;
  // Each backup overwrites the previous .bak, so one earlier state of the save is kept.
  return replace_with_copy(path, (std::string(path) + ".bak").c_str());
}

}  // namespace

extern "C" {

void launcher_model_set_memcard_path(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot)) return;
  // The path is stored whether or not the inspection succeeds; an unreadable card stays selected
  // and its blocks are simply not known.
  safe_copy(m->settings.memcard_path[slot], path);
  inspect_memcard_slot(m, slot);
}

void launcher_model_new_memcard(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot) || !path || !path[0]) return;
  // The file is formatted before the slot changes, so a failed format leaves the current card
  // selected.
  if (vantleui_memcard_format_file(path) != 0) return;
  launcher_model_set_memcard_path(m, slot, path);
  // Must follow the call above, which clears memcard_created through inspect_memcard_slot.
  m->memcard_created[slot] = 1;
}

void launcher_model_toggle_memcard(LauncherModel* m, int slot) {
  if (m && valid_slot(slot)) m->settings.memcard_enabled[slot] = lm_flip(m->settings.memcard_enabled[slot]);
}

// Returns a bit mask of blocks, not a count. An inspected card gives its real mask; a freshly
// created card, or one the inspector could not read, gives 0; the preview values are reached only
// when no inspector exists.
int launcher_model_memcard_blocks_used(const LauncherModel* m, int slot) {
  if (!m || !valid_slot(slot)) return 0;
  if (m->memcard_known[slot]) return m->memcard_used[slot];
  if (m->memcard_created[slot] || m->memcard_inspect) return 0;
  if (m->profile && m->profile->memcard_preview && m->profile->memcard_preview(m, slot)) return m->memcard_used[slot];
  // As masks, 37 (32 + 4 + 1) marks blocks 0, 2 and 5, and 9 (8 + 1) marks blocks 0 and 3.
  return slot == 0 ? 37 : 9;  // a preview for the empty launcher
}

int launcher_model_multitap_available(const LauncherModel* m) { return psx_multitap_model(m) ? 1 : 0; }

int launcher_model_multitap_enabled(const LauncherModel* m) {
  return psx_multitap_model(m) && m->settings.multitap ? 1 : 0;
}

void launcher_model_toggle_multitap(LauncherModel* m) {
  if (!psx_multitap_model(m)) return;
  m->settings.multitap = lm_flip(m->settings.multitap);
  const int limit = m->settings.multitap ? (m->player_count > 8 ? 8 : m->player_count) : 2;
  // Switching the multitap off can remove the player being edited. With five players and index 4,
  // the limit drops to 2 and the index moves to 1, so the controller page does not point at a
  // hidden player.
  if (m->edited_player >= limit) m->edited_player = limit - 1;
}

int launcher_model_multitap_analog_available(const LauncherModel* m) {
  if (!psx_multitap_model(m)) return 0;
  // The analog switch is withheld when the pad mode is fixed and that fixed mode is 2; a free
  // choice of mode or another default keeps it.
  return (!m->pad_mode_choice && m->default_pad_mode == 2) ? 0 : 1;
}

int launcher_model_multitap_analog_enabled(const LauncherModel* m) {
  return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog ? 1 : 0;
}

void launcher_model_toggle_multitap_analog(LauncherModel* m) {
  if (launcher_model_multitap_analog_available(m)) m->settings.multitap_analog = lm_flip(m->settings.multitap_analog);
}

// The multitap rule comes before the clamp: a five-player PSX game shows 2 without the multitap
// and 5 with it. Elsewhere the count is held to 1..8, so 0 shows one player.
int launcher_model_visible_player_count(const LauncherModel* m) {
  if (!m) return 1;
  if (psx_multitap_model(m) && !m->settings.multitap) return 2;
  return lm_clamp_int(m->player_count, 1, 8);
}

int launcher_model_virtual_stylus_available(const LauncherModel* m) { return m && m->virtual_stylus_available ? 1 : 0; }

int launcher_model_virtual_stylus_enabled(const LauncherModel* m) {
  return m && m->virtual_stylus_available && m->settings.virtual_stylus >= 0 ? 1 : 0;
}

void launcher_model_toggle_virtual_stylus(LauncherModel* m) {
  if (!m || !m->virtual_stylus_available) return;
  // Zero counts as on, matching the enabled test above, so the first click on an untouched setting
  // turns the stylus off. After that the value alternates between 1 and -1.
  m->settings.virtual_stylus = m->settings.virtual_stylus < 0 ? 1 : -1;
}

void launcher_model_set_tpak_rom(LauncherModel* m, int port, const char* path) {
  if (!tpak_port_ok(m, port)) return;
  safe_copy(m->settings.tpak_rom[port], path);
  // Choosing a ROM also switches the port on, even if it was switched off earlier; an empty path
  // leaves the switch as it was.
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

// The setting has three states: positive is on, negative is off, and 0 means not chosen, where the
// port counts as on if it has a ROM.
int launcher_model_tpak_enabled(const LauncherModel* m, int port) {
  if (!tpak_port_ok(m, port)) return 0;
  const int state = m->settings.tpak_enabled[port];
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
    // An unchosen port flips away from what it currently shows: with a ROM it appears on and
    // becomes -1, without one it appears off and becomes 1.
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
  // A readable save is required here because backup_save also returns true when there is nothing
  // to copy, and the removal below relies on a copy having been made.
  if (!m || !m->save_path || !m->save_path[0] || !lm_file_readable(m->save_path)) return;
  if (!backup_save(m->save_path)) return;
  std::remove(m->save_path);
}

void launcher_model_toggle_msu1(LauncherModel* m) {
  if (m && m->msu1_available) m->settings.msu1_enabled = lm_flip(m->settings.msu1_enabled);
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
  if (m && m->solar_available) m->settings.solar_manual_step = lm_clamp_int(v, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel* m, int v) {
  // Values outside the range move to its nearer end: 1500 stores 1200 and 100 stores 300.
  if (m && m->solar_available) m->settings.solar_full_sun = lm_clamp_int(v, 300, 1200);
}

void launcher_model_toggle_zapper_mouse(LauncherModel* m) {
  if (!m || !m->zapper_available) return;
  m->zapper_mouse = m->zapper_mouse ? 0 : 1;
  // The binding layer takes both switches together, so each toggle passes the pair, including the
  // one that did not change.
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
  // The patched image, its checksum and the status text belong to the previous patch. Emptying
  // them keeps launcher_model_effective_rom_path from returning an image made with the old choice.
  m->patched_rom_path[0] = '\0';
  m->patched_rom_sha1[0] = '\0';
  m->patch_status[0] = '\0';
}

// Works even when patching is not available, so a leftover choice can still be removed; otherwise
// an enabled patch without a path would hold back launcher_model_can_launch.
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
    m->settings.rom_patch_enabled = lm_flip(m->settings.rom_patch_enabled);
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
  } else {
    // Without a patch file the switch is forced off rather than flipped, and the status tells the
    // user what to do first.
    m->settings.rom_patch_enabled = 0;
    safe_copy(m->patch_status, "Select a patch file first.");
  }
}

}  // extern "C"
