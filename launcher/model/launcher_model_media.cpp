// The launcher model's media: choosing the ROM or disc image, the disc set
// (the player's paths, the selected disc, filling in sibling discs by their
// numbers), the cartridge checksums and the disc verdict, and the ROM
// patches the launch needs (the prepared-ROM cache and the MSU-1 patch).
//
// State: none of its own; it changes the caller's LauncherModel.
// Invariants: disc_selected is -1 exactly when there is no disc set, and
// disc_result is cleared whenever no medium is selected on a disc system;
// the prepared-ROM cache is published by a rename, never left half written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/crc32.h"
#include "launcher/model/ips_patch.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"
#include "launcher/model/sha1.h"
#include "launcher/model/sha256.h"

// ---------------------------------------------------------------------------
// Media selection.

namespace {

// Disc i's effective path: the player's choice, else the expected path.
const char* effective_disc_path(const LauncherModel* m, int i) {
  // An index outside the set gives an empty string, never null, so callers can copy or compare the
  // result directly. The pointer may lead into m->disc_paths, so it must be copied before that
  // entry is changed.
  if (i < 0 || i >= m->disc_count) return "";
  if (m->disc_paths[i][0]) return m->disc_paths[i];
  const char* expected = m->discs ? m->discs[i].expected_path : nullptr;
  return expected ? expected : "";
}

// A number of zero or less in the host's table, or no table at all, falls back to the position:
// index 1 is then disc 2.
int disc_number_of(const LauncherModel* m, int i) {
  const int n = m->discs ? m->discs[i].number : 0;
  return n > 0 ? n : i + 1;
}

// Expects launcher_model_set_rom to have zeroed the match flags and the SHA-1 text: a failed read
// returns without touching them, and the digest loops stop at a flag that is already set.
void hash_cartridge(LauncherModel* m) {
  std::vector<uint8_t> rom;
  if (!lm_read_whole_file(m->rom_path, rom)) return;
  size_t skip = 0;
  // At least 17 bytes are asked for, so that something is left to hash behind the 16-byte iNES
  // header.
  if (rom.size() >= 17 && rom[0] == 'N' && rom[1] == 'E' && rom[2] == 'S' && rom[3] == 0x1A) {
    skip = 16;
  } else if (rom.size() % 1024 == 512) {
    // For example, 524800 bytes leave 512 over whole 1024-byte blocks, so hashing starts at byte
    // 512 and covers 524288 bytes.
    skip = 512;  // a copier header
  }
  const uint8_t* data = rom.data() + skip;
  const size_t size = rom.size() - skip;

  m->rom_crc_ok = (m->rom_crc32_known && vantleui_crc32_compute(data, size) == m->rom_crc32) ? 1 : 0;
  if (m->rom_sha256_count > 0) {
    uint8_t digest[32];
    vantleui_sha256_compute(data, size, digest);
    // One match among the listed digests is enough, which lets the host accept several dumps of
    // the same game.
    for (int64_t i = 0; i < m->rom_sha256_count && !m->rom_sha256_ok; ++i) {
      if (std::memcmp(m->rom_sha256[i], digest, 32) == 0) m->rom_sha256_ok = 1;
    }
  }
  if (m->rom_sha1_count > 0) {
    uint8_t digest[20];
    vantleui_sha1_compute(data, size, digest);
    // The text is kept in the model because launcher_model_prepare_rom_patch requires it and
    // builds the cache file's name from it.
    vantleui_sha1_hex(digest, m->rom_sha1_hex);
    for (int64_t i = 0; i < m->rom_sha1_count && !m->rom_sha1_ok; ++i) {
      const char* want = m->rom_sha1[i];
      // Null entries and texts that are not 40 characters long are passed over and cannot match.
      if (want && std::strlen(want) == 40 && lps_streq_ci(want, m->rom_sha1_hex)) m->rom_sha1_ok = 1;
    }
  }
}

// Brings the disc selection in line with rom_path. A medium found in the set becomes the selected
// disc; one that is not found takes over the path of the disc already selected.
void follow_disc_set(LauncherModel* m) {
  if (m->disc_count <= 0) {
    m->disc_selected = -1;
    return;
  }
  if (m->disc_selected < 0 || m->disc_selected >= m->disc_count) m->disc_selected = 0;
  // Without a medium the selection stays usable, but the disc number in the settings is left as it
  // was.
  if (!m->rom_set) return;
  char stem[128];
  lm_path_stem(m->rom_path, stem);
  for (int i = 0; i < m->disc_count; ++i) {
    const char* path = effective_disc_path(m, i);
    char disc_stem[128];
    lm_path_stem(path, disc_stem);
    // The lowest matching index wins. The stem must not be empty, otherwise a medium without one
    // would match a disc that has no path.
    if (std::strcmp(path, m->rom_path) == 0 || (stem[0] && std::strcmp(stem, disc_stem) == 0)) {
      m->disc_selected = i;
      m->settings.disc_number = disc_number_of(m, i);
      return;
    }
  }
  safe_copy(m->disc_paths[m->disc_selected], m->rom_path);
  m->settings.disc_number = disc_number_of(m, m->disc_selected);
}

// The verdict comes from a callback that fills fixed text arrays. The forced terminators keep
// later string reads inside those arrays even if the callback filled them to the end.
void copy_verdict(VantleLauncherCDiscVerify& dst, const VantleLauncherCDiscVerify& src) {
  dst = src;
  dst.serial[15] = '\0';
  dst.region[7] = '\0';
  dst.toc_fingerprint[64] = '\0';
  dst.message[159] = '\0';
}

// Asks the host's check first and the profile's own second. The first one that returns non-zero
// decides, even when its verdict is unfavourable; a zero return means it could not judge, and the
// next is tried.
void verify_disc(LauncherModel* m) {
  std::memset(&m->disc_result, 0, sizeof m->disc_result);
  if (!m->rom_set) return;
  const VantleLauncherCDiscVerifyFn checks[2] = {m->disc_verify, m->profile ? m->profile->builtin_disc_verify : nullptr};
  bool any_check = false;
  for (VantleLauncherCDiscVerifyFn check : checks) {
    if (!check) continue;
    any_check = true;
    VantleLauncherCDiscVerify v;
    // Zeroed for each check, so nothing written by a check that gave up reaches the next one's
    // result.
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
  // The fingerprint stays invalid from the memset above, so launcher_model_netplay_disc_ok still
  // refuses a disc accepted this way.
  m->disc_result.verdict = 1;
  safe_copy(m->disc_result.region, m->region && m->region[0] ? m->region : "NTSC-U");
  safe_copy(m->disc_result.serial, "UNKN-00000");
}

}  // namespace

extern "C" {

// Every change of medium goes through here. It first drops all results of the previous medium,
// then checks the new one, and decides the MSU-1 offer last because that depends on the fresh CRC
// result. An empty path means no medium.
void launcher_model_set_rom(LauncherModel* m, const char* path) {
  if (!m) return;
  m->job_error[0] = '\0';
  safe_copy(m->rom_path, path);
  m->rom_set = m->rom_path[0] ? 1 : 0;
  m->rom_sha1_hex[0] = '\0';
  // A prepared ROM belongs to the medium it was made from, so launcher_model_prepare_rom_patch has
  // to run again after a change.
  m->patched_rom_path[0] = '\0';
  m->patched_rom_sha1[0] = '\0';

  safe_copy(m->rom_name, m->rom_set ? lm_last_component(m->rom_path) : "(none)");
  safe_copy(m->rom_size_text, "--");
  // Must come before hash_cartridge, which sets the SHA flags on a match but never clears them.
  m->rom_crc_ok = 0;
  m->rom_sha256_ok = 0;
  m->rom_sha1_ok = 0;

  uint64_t size = 0;
  if (m->rom_set && lm_file_readable(m->rom_path, &size) && size > 0) {
    // 131072 bytes make one Mbit, so a file of 4194304 bytes shows as "4.00 MB (32 Mbit)". A
    // missing or empty file keeps the "--".
    std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%.2f MB (%ld Mbit)", double(size) / 1048576.0,
                  static_cast<long>(size / 131072));
    if (!lm_is_disc_system(m)) hash_cartridge(m);
  }

  // Runs on cartridge systems too, since it is what sets disc_selected to -1 when there is no disc
  // set.
  follow_disc_set(m);
  // Also called without a medium, so that the verdict on the previous disc is cleared.
  if (lm_is_disc_system(m)) verify_disc(m);

  // The CRC must have matched, so the offer is made only for the exact ROM the host expects, and
  // not again once the patch was applied or skipped.
  m->msu1_patch_offer = (m->msu1_available && m->msu1_patch_path && m->msu1_patch_path[0] && m->rom_set &&
                         m->rom_crc_ok && !m->msu1_patch_done)
                            ? 1
                            : 0;
}

void launcher_model_select_disc(LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || i == m->disc_selected) return;
  // Set before the medium is loaded, because follow_disc_set stores a path it cannot find in the
  // slot selected at that moment.
  m->disc_selected = i;
  char path[512];
  // A local copy keeps the argument apart from the model's own buffers, which
  // launcher_model_set_rom rewrites.
  safe_copy(path, effective_disc_path(m, i));
  launcher_model_set_rom(m, path);
}

// An empty path returns the slot to its expected path. Only a change to the selected disc reloads
// the medium; the other slots are merely stored.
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
  return lm_clamp_int(m->disc_selected, 0, m->disc_count - 1);
}

// Returns 0 for an index outside the set; real disc numbers start at 1.
int launcher_model_disc_number(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count) return 0;
  return disc_number_of(m, i);
}

const char* launcher_model_disc_label(LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count) return "";
  const char* label = m->discs ? m->discs[i].label : nullptr;
  if (label && label[0]) return label;
  // Each disc has its own buffer, so the labels of several discs can be held at the same time.
  std::snprintf(m->disc_labels[i], sizeof m->disc_labels[i], "Disc %d", disc_number_of(m, i));
  return m->disc_labels[i];
}

const char* launcher_model_disc_path(const LauncherModel* m, int i) {
  if (!m) return "";
  return effective_disc_path(m, i);
}

// Taken from the expected path alone, whatever file the player has chosen for the disc.
const char* launcher_model_disc_suggested_name(const LauncherModel* m, int i) {
  if (!m || i < 0 || i >= m->disc_count || !m->discs) return "";
  const char* expected = m->discs[i].expected_path;
  return expected ? lm_last_component(expected) : "";
}

// Asks the file system on each call and caches nothing, so a file that appears or vanishes is
// noticed at once.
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

// A cartridge system passes as soon as netplay is available. A disc needs both a verdict of 1 and
// a valid, non-empty fingerprint.
int launcher_model_netplay_disc_ok(const LauncherModel* m) {
  if (!m || !m->netplay_available) return 0;
  if (!lm_is_disc_system(m)) return 1;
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
  // With "Game (Disc 1).cue", the word "disc", a space, 1 and 2, the result is "Game (Disc
  // 2).cue".
  const std::string f = std::to_string(from), t = std::to_string(to);
  const size_t wl = std::strlen(word), sl = std::strlen(sep);
  out.clear();
  bool replaced = false;
  size_t i = 0;
  while (i < tmpl.size()) {
    // This bound covers the whole pattern, so the character reads and compares below stay inside
    // the template.
    bool match = i + wl + sl + f.size() <= tmpl.size();
    for (size_t k = 0; match && k < wl; ++k) {
      char c = tmpl[i + k];
      // Only the template's letter is lowered, so the word has to be passed in lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      match = c == word[k];
    }
    match = match && tmpl.compare(i + wl, sl, sep) == 0 && tmpl.compare(i + wl + sl, f.size(), f) == 0;
    const size_t end = i + wl + sl + f.size();
    // Looking for disc 1 must not match the start of "Disc 10".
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

// Uses the first readable disc as a template for the paths of the unreadable ones and returns how
// many it filled. Needs at least two discs, one of them readable.
extern "C" int launcher_model_autofill_sibling_discs(LauncherModel* m) {
  if (!m || m->disc_count < 2) return 0;
  int source = -1;
  for (int i = 0; i < m->disc_count && source < 0; ++i) {
    if (launcher_model_disc_ready(m, i)) source = i;
  }
  if (source < 0) return 0;
  const int s = disc_number_of(m, source);
  // Held as a copy, since launcher_model_set_disc_path changes the model's paths during the loop.
  const std::string tmpl = effective_disc_path(m, source);
  int filled = 0;
  for (int j = 0; j < m->disc_count; ++j) {
    if (j == source || launcher_model_disc_ready(m, j)) continue;
    const int t = disc_number_of(m, j);
    // With equal numbers the candidate would be the source's own path, giving two discs the same
    // image.
    if (t == s) continue;
    bool done = false;
    for (const char* word : {"disc", "cd"}) {
      for (const char* sep : {" ", ""}) {
        std::string candidate;
        // The order tried for disc 1 is "disc 1", "disc1", "cd 1", "cd1"; the first candidate that
        // exists on disk ends the search for this slot.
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
// ROM patches: the prepared-ROM cache and the MSU-1 patch.

namespace {

// Owns the buffer a patch function hands back and frees it on every early return. It must not be
// copied, as both copies would free the same memory.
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
  // Searching only the last component keeps a dot in a folder name from counting: "/roms.v1/game"
  // has no extension.
  const char* base = lm_last_component(path);
  const char* dot = std::strrchr(base, '.');
  return dot ? std::string(dot) : std::string();
}

// Writes data to path through "<path>.tmp" and a rename.
const char* publish_file(const std::string& path, const uint8_t* data, size_t size) {
  // Returns null on success, else a fixed message for patch_status. The temporary file sits in the
  // same folder, so the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok && size && std::fwrite(data, 1, size, f) != size) ok = false;
  if (f && std::fflush(f) != 0) ok = false;
  // The data is pushed to storage before the rename, so the final name is not given to contents
  // still waiting to be written.
  if (f && ::fsync(fileno(f)) != 0) ok = false;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::remove(tmp.c_str());
    return "Could not write the patched-ROM cache.";
  }
  // Whether rename replaces an existing file depends on the platform, so the old one is removed
  // first. A failure is ignored, as there may be none.
  std::remove(path.c_str());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return "Could not publish the patched-ROM cache.";
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Returns 1 when the launch may go on, which includes having no patch to apply, and 0 with the
// reason in patch_status. The new path and checksums are recorded only after the file has been
// published.
int launcher_model_prepare_rom_patch(LauncherModel* m) {
  if (!m) return 1;
  VantleLauncherCSettings& s = m->settings;
  if (!m->rom_patch_available || !s.rom_patch_enabled) {
    m->patched_rom_path[0] = m->patched_rom_sha1[0] = '\0';
    s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = '\0';
    safe_copy(s.rom_patch_source, m->rom_path);
    return 1;
  }
  // Every kind of checksum the host supplies must match, and at least one must be supplied: a good
  // CRC does not make up for a failed SHA-256.
  const bool any_expected = m->rom_crc32_known || m->rom_sha256_count > 0 || m->rom_sha1_count > 0;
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
  // The patch is applied to the file as stored, including any header that hash_cartridge skipped.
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
  // An expected result is optional; when the host gives one, a patch that applies properly but
  // yields other bytes is still refused.
  if (m->rom_patch_expected_sha1 && m->rom_patch_expected_sha1[0] &&
      !lps_streq_ci(m->rom_patch_expected_sha1, result_sha1.c_str())) {
    safe_copy(m->patch_status, "This executable was built for a different patch release.");
    return 0;
  }
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", vantleui_crc32_compute(result.p, result_size));

  const std::string dir = m->rom_patch_cache_dir;
  // The directory was found non-empty above, which back() requires.
  const char last = dir.back();
  std::string ext = path_extension(m->rom_path);
  if (ext.empty() || ext.size() >= 13) ext = ".rom";
  // Naming the file by source and patch digests gives each pairing its own entry, such as
  // "cache/<source>-<patch>.sfc".
  const std::string name = dir + ((last == '/' || last == '\\') ? "" : "/") + m->rom_sha1_hex + "-" + patch_sha1 + ext;
  // Checked before writing, so the path kept in the model is that of the published file and not a
  // shortened one.
  if (name.size() >= 512) {
    safe_copy(m->patch_status, "The patched-ROM cache path is too long.");
    return 0;
  }
  if (const char* why = publish_file(name, result.p, result_size)) {
    safe_copy(m->patch_status, why);
    return 0;
  }
  safe_copy(s.rom_patch_crc32, crc);
  safe_copy(m->patched_rom_path, name.c_str());
  safe_copy(m->patched_rom_sha1, result_sha1.c_str());
  safe_copy(s.rom_patch_sha1, result_sha1.c_str());
  safe_copy(s.rom_patch_source, m->rom_path);
  safe_copy(m->patch_status, "Patch prepared and checksum-verified.");
  return 1;
}

// Writes the patched copy next to the ROM and makes it the current medium. Any failure leaves the
// offer standing, so it can be tried again.
void launcher_model_apply_msu1_patch(LauncherModel* m) {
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
  const char* base = lm_last_component(m->rom_path);
  const char* dot = std::strrchr(base, '.');
  // A name that only starts with a dot, such as ".sfc", is all stem and has no extension.
  if (dot == base) dot = nullptr;
  const int folder_len = static_cast<int>(base - m->rom_path);
  const int stem_len = static_cast<int>(dot ? dot - base : std::strlen(base));
  char out[600];
  // "/roms/Game.sfc" has a folder length of 6 and a stem length of 4, giving
  // "/roms/Game.msu1.sfc".
  const int n = std::snprintf(out, sizeof out, "%.*s%.*s.msu1%s", folder_len, m->rom_path, stem_len, base,
                              dot ? dot : "");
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
  // Buffered data may fail to reach the file only at the close, so its result counts as much as
  // that of the write.
  const bool closed = std::fclose(f) == 0;
  if (!complete || !closed) {
    std::fprintf(stderr, "launcher: short write to %s\n", out);
    return;
  }
  std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", out);
  // Set before loading the new file, because launcher_model_set_rom works out the offer again and
  // reads this flag.
  m->msu1_patch_done = 1;
  launcher_model_set_rom(m, out);
}

void launcher_model_skip_msu1_patch(LauncherModel* m) {
  if (!m || !m->msu1_patch_offer) return;
  m->msu1_patch_offer = 0;
  // Keeps later calls of launcher_model_set_rom from making the offer again.
  m->msu1_patch_done = 1;
}

}  // extern "C"
