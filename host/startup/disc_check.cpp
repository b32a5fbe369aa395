// Disc choice and launch checks (see disc_check.h).
#include "host/startup/disc_check.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config/atomic_file.h"
#include "disc/disc_path.h"
#include "host/startup/frontend_state.h"
#include "host/startup/launch_notice.h"
#include "host/platform/psx_paths.h"

namespace fs = std::filesystem;

namespace {

// The first line of the cache file must equal this text exactly. Any other first line makes the
// reader report no record, so changing the tag discards every existing cache file and forces the
// next launch to read the CRC again.
const char kCacheTag[] = "tarnwheel-disc-verify-v1";
const char kCacheName[] = "disc_verified.cfg";
constexpr size_t kCacheMaxBytes = 64 * 1024;

// Pads with zeros to eight uppercase digits, so 0x1A2B gives "00001A2B". The cache file stores the
// CRC in this form, and read_disc_verified_cache parses it back as base 16.
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", unsigned(v));
  return b;
}

// Puts the space in front only when there is a label, so callers can append the result directly: a
// SLUS serial gives " (USA)", an unknown prefix gives nothing.
std::string label_part(const std::string& serial) {
  const std::string l = region_label_from_serial(serial);
  return l.empty() ? l : " " + l;
}

// Both outputs are meaningful only when this returns true. The time is the raw tick count of the
// file clock, whose epoch and unit depend on the standard library, so use it only to test for
// equality, not as a date.
bool file_size_and_time(const fs::path& p, uint64_t& size, int64_t& mtime) {
  std::error_code ec;
  size = fs::file_size(p, ec);
  if (ec) return false;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return false;
  mtime = int64_t(t.time_since_epoch().count());
  return true;
}

// Picks one of three explanations: no ISO 9660 file system, the right serial with different data,
// or a different serial. It prints the expected CRC without checking that one is set, so call it
// only when s_expected_disc_crc_set holds, as validate_disc_for_launch does.
std::string wrong_image_text(const fs::path& disc, const std::string& default_serial, const DiscLaunchVerdict& v) {
  const std::string u = uppercase_ascii(default_serial);
  const std::string needed_label = label_part(default_serial);
  const std::string found_serial = v.serial.empty() ? "(no serial found)" : v.serial;
  const std::string found_label = label_part(v.serial);
  const std::string needed_crc = hex8(s_expected_disc_crc);
  const std::string found_crc = v.crc_computed ? hex8(v.crc32) : "(not read)";
  std::string t;
  if (v.iso9660_found) {
    t = v.serial_ok ? "That disc image is the right game, but it is not the same dump this build was made from.\n\n"
                    : "That disc image is a different release from the one this build was made from.\n\n";
    t += "    Needed:  " + u + needed_label + "    data-track CRC32 " + needed_crc + "\n";
    t += "    Found:   " + found_serial + found_label + "    data-track CRC32 " + found_crc + "\n\n";
    if (v.serial_ok) {
      t += "Same game, different bytes \xE2\x80\x94 usually a re-encoded or truncated rip, a different printing, or "
           "an image edited after dumping. A straight dump of the whole disc is what this build needs.\n\n";
    } else {
      t += "This build was recompiled from " + u +
           ". A disc from another region or another printing is a different program \xE2\x80\x94 this build does "
           "not contain its code, so it cannot run here. You need a dump of the " +
           u + " release.\n\n";
    }
  } else {
    t = "That file is not a PlayStation disc image.\n\n";
    if (!v.message.empty()) t += v.message + "\n\n";
    t += "This build needs " + u + needed_label +
         ", dumped from your own disc as .cue + .bin (preferred), or as .bin / .img / .iso / .car.\n\n";
  }
  t += "Selected file:\n" + disc.string();
  return t;
}

}  // namespace

// Returns a record with `present` unset when the file cannot be read or the tag differs. Lines
// without '=' and unknown keys are skipped, and a repeated key keeps its last value.
DiscVerifiedCache read_disc_verified_cache(const fs::path& file) {
  DiscVerifiedCache c;
  std::string text;
  if (!TarnwheelV4::read_small_file(file, text, kCacheMaxBytes)) return c;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts: `nl` becomes the text size, and `at` then moves
    // past the end and stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      if (line != kCacheTag) return c;
      first = false;
      continue;
    }
    // Splitting at the first '=' keeps later ones in the value, so "path=/a=b.cue" yields
    // "/a=b.cue".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "path") {
      c.path = value;
    } else if (key == "crc") {
      c.crc = uint32_t(std::strtoul(value.c_str(), nullptr, 16));
    } else if (key == "size") {
      c.size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "mtime") {
      c.mtime = std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  // `first` is still true for an empty file, so a record counts only if the tag was seen and a
  // path was given.
  c.present = !first && !c.path.empty();
  return c;
}

fs::path normalize_disc_path_for_launch(const fs::path& path) {
  return TarnwheelV4::resolve_disc_path(path).mount_path;
}

// Looks at the prefix only, ignoring ASCII case, so "slus-12345" gives "(USA)". The early size
// test keeps the three-character comparison in range; a serial of exactly three characters can
// match only "LSP".
std::string region_label_from_serial(const std::string& serial) {
  if (serial.size() < 3) return {};
  const std::string s = uppercase_ascii(serial);
  const std::string p4 = s.size() >= 4 ? s.substr(0, 4) : std::string();
  if (p4 == "SCUS" || p4 == "SLUS") return "(USA)";
  if (s.compare(0, 3, "LSP") == 0) return "(USA)";
  if (p4 == "SCES" || p4 == "SLES") return "(Europe)";
  if (p4 == "SCPS" || p4 == "SLPS" || p4 == "SLPM") return "(Japan)";
  return {};
}

// With no per-disc table the default applies to every disc. Otherwise the uppercased file name
// without its extension is the key, "Game (Disc 2).cue" becoming "GAME (DISC 2)", and an unlisted
// disc gets an empty serial, which validate_disc_image takes as nothing to compare.
std::string expected_serial_for_disc(const fs::path& disc, const std::string& default_serial) {
  if (g_disc_serials.empty()) return default_serial;
  const auto it = g_disc_serials.find(uppercase_ascii(disc.stem().string()));
  return it == g_disc_serials.end() ? std::string() : it->second;
}

// `want_crc` has an effect only when an expected CRC is set, since there is nothing to compare
// with otherwise.
DiscLaunchVerdict validate_disc_image(const fs::path& disc, const std::string& default_serial, bool want_crc) {
  const std::string expected = expected_serial_for_disc(disc, default_serial);
  const TarnwheelV4::DiscIdentity id =
      TarnwheelV4::identify_disc(disc, expected, s_expected_disc_crc, s_expected_disc_crc_set,
                                 want_crc && s_expected_disc_crc_set, nullptr);
  DiscLaunchVerdict v;
  v.image_opened = id.image_opened;
  v.iso9660_found = id.iso9660_found;
  v.serial_ok = expected.empty() || id.serial_matches;
  v.crc_computed = id.crc_computed;
  v.crc_matches = id.crc_matches;
  v.crc32 = id.crc32;
  v.serial = id.serial;
  v.message = id.error;
  // Supplies a reason for a serial mismatch only when identify_disc gave none, so its own error
  // text is kept.
  if (v.image_opened && v.iso9660_found && !v.serial_ok && v.message.empty()) {
    v.message = "The disc header is readable, but it does not contain the expected game ID " +
                uppercase_ascii(expected) + " in the early disc metadata.";
  }
  return v;
}

// An image that cannot be opened is always refused. Beyond that, a build without an expected CRC
// only warns and goes on, while one with a CRC refuses every mismatch. `crc_out` is written before
// any check, so it is filled in on refusal too.
bool validate_disc_for_launch(const fs::path& disc, const std::string& default_serial, bool want_crc,
                              uint32_t* crc_out) {
  const DiscLaunchVerdict v = validate_disc_image(disc, default_serial, want_crc);
  if (crc_out) *crc_out = v.crc32;
  if (!v.image_opened) {
    psx_launch_notice("Disc Image Not Found", v.message + "\n\nSelected path:\n" + disc.string());
    return false;
  }
  if (!s_expected_disc_crc_set) {
    if (!v.iso9660_found || !v.serial_ok) {
      psx_launch_notice("Disc Image Warning",
                        v.message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to "
                                    "run it anyway.");
    }
    return true;
  }
  // A CRC that was asked for but could not be read proves nothing.
  const bool wrong = (want_crc && !v.crc_computed) || (v.crc_computed && !v.crc_matches) || !v.iso9660_found ||
                     !v.serial_ok;
  if (!wrong) return true;
  psx_launch_notice(s_picker_game_name + " \xE2\x80\x94 wrong disc image", wrong_image_text(disc, default_serial, v));
  return false;
}

// Without an expected CRC the cache is neither read nor written. With one, a matching record
// spares the full CRC read, but the remaining checks still run.
bool accept_disc_for_launch(const fs::path& disc, const std::string& default_serial, const char* argv0) {
  if (!s_expected_disc_crc_set) return validate_disc_for_launch(disc, default_serial, false);
  const fs::path cache_file = sidecar_cfg_path(argv0, kCacheName);
  // Size and time are those of the file the CRC covers: for a cue sheet its
  // data BIN, so a changed track file is never vouched for by an unchanged sheet.
  const fs::path data_file = TarnwheelV4::resolve_disc_path(disc).data_path;
  const DiscVerifiedCache cache = read_disc_verified_cache(cache_file);
  bool vouched = false;
  // A record made for a different expected CRC is ignored.
  if (cache.present && cache.crc == s_expected_disc_crc) {
    std::error_code ec;
    // Compares the files themselves rather than the path text, so another spelling of the same
    // path still matches. An error, such as a missing file, leaves the disc unvouched.
    const bool same = fs::equivalent(fs::path(cache.path), disc, ec);
    uint64_t size = 0;
    int64_t mtime = 0;
    vouched = !ec && same && file_size_and_time(data_file, size, mtime) && size == cache.size && mtime == cache.mtime;
  }
  uint32_t crc = 0;
  if (!validate_disc_for_launch(disc, default_serial, !vouched, &crc)) return false;
  if (!vouched) {
    uint64_t size = 0;
    int64_t mtime = 0;
    // Reached only after a check that asked for the CRC has passed, so the stored value equals the
    // expected one. The file holds a single record; accepting another image replaces it.
    if (file_size_and_time(data_file, size, mtime)) {
      const std::string text = std::string(kCacheTag) + "\npath=" + disc.string() + "\ncrc=" + hex8(crc) +
                               "\nsize=" + std::to_string(size) + "\nmtime=" + std::to_string(mtime) + "\n";
      TarnwheelV4::write_file_atomically(cache_file, text);  // a cache that cannot be written only costs time
    }
  }
  return true;
}

// Tries the command line, then the configured path, then the remembered one. An empty result means
// no disc was accepted.
fs::path resolve_disc_for_runtime(const fs::path& configured, const char* cli_disc,
                                  const std::string& default_serial, const char* argv0) {
  // A command-line disc is final: if refused, the other sources are not tried. It skips the
  // path_present test, so a missing file reaches the validator and its notice.
  if (cli_disc && *cli_disc) {
    const fs::path n = normalize_disc_path_for_launch(cli_disc);
    return accept_disc_for_launch(n, default_serial, argv0) ? n : fs::path();
  }
  if (!configured.empty()) {
    fs::path c = configured;
    if (c.is_relative()) {
      const fs::path found = resolve_existing_runtime_path(configured.string().c_str(), argv0);
      // When the lookup finds nothing, the relative path is kept and tested as it stands.
      if (!found.empty()) c = found;
    }
    c = normalize_disc_path_for_launch(c);
    // A missing configured file is passed over silently; one that fails validation shows its
    // notice first, then the remembered path is tried.
    if (path_present(c) && accept_disc_for_launch(c, default_serial, argv0)) return c;
  }
  const fs::path cached = read_cached_path(argv0, "disc.cfg");
  if (!cached.empty()) {
    const fs::path c = normalize_disc_path_for_launch(cached);
    if (path_present(c) && accept_disc_for_launch(c, default_serial, argv0)) return c;
  }
  const std::string& game = s_picker_game_name;
  std::string text = std::string(s_bios_picker_shown ? "Step 2 of 2 \xE2\x80\x94 game disc image" : "Game disc image") +
                     "\n\nIn the next window, select your " + game +
                     (default_serial.empty() ? std::string() : " (" + default_serial + ")") +
                     " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin "
                     "next to it), .bin, .img, .iso, .car (Steam).\n\n" +
                     (s_bios_picker_shown ? "(This is NOT the BIOS \xE2\x80\x94 the BIOS was already chosen.)"
                                          : "You are asked this once. The answer is remembered, and later launches "
                                            "start straight into the game.");
  psx_launch_notice(game + " \xE2\x80\x94 game disc image needed", text);
  psx_no_picker_notice(game + (s_bios_picker_shown ? " \xE2\x80\x94 Step 2 of 2: select " : " \xE2\x80\x94 select ") +
                           game + " disc image (.cue / .bin / .img / .iso / .car)",
                       "--disc");
  return {};
}

// Starts from the general expectation and replaces only the disc fingerprint. Unlike the serial
// lookup, a disc absent from the table keeps the general value.
TarnwheelV4::NetplayDiscExpect netplay_expect_for_disc(const fs::path& disc) {
  TarnwheelV4::NetplayDiscExpect e = g_netplay_disc_expect;
  if (!g_disc_netplay_fps.empty()) {
    const auto it = g_disc_netplay_fps.find(uppercase_ascii(disc.stem().string()));
    if (it != g_disc_netplay_fps.end()) e.required_disc_fp = it->second;
  }
  return e;
}
