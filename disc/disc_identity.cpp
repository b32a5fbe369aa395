// Disc and BIOS identity (see disc_identity.h). One call opens its own
// readers and closes them; the serial scan reads at most 16 MiB into one
// buffer and the CRC pass streams, so memory stays bounded for any image.
#include "disc/disc_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/util/crc32.h"
#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/psx_sha256.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// A cooked image stores only these 2048 user bytes per sector, while a raw one stores all 2352, so
// the same sector number lies at a different file offset in each.
constexpr size_t kUserBytes = 2048;
constexpr size_t kRawBytes = 2352;
constexpr size_t kScanBytes = size_t(16) << 20;
// 8192 sectors of 2048 bytes make exactly kScanBytes, so the CHD route, which counts sectors, and
// the plain file route, which counts bytes, share one 16 MiB ceiling. Change the two together.
constexpr uint32_t kScanSectors = 8192;
constexpr size_t kCrcChunk = size_t(1) << 20;
constexpr uint64_t kRawProbeOffset = 16 * kRawBytes + 24;  // 37656: past sync, header, subheader
constexpr uint64_t kCookedProbeOffset = 16 * kUserBytes;    // 32768

const char* const kMountError =
    "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";

// Folds ASCII letters only and ignores the locale, so it can be run over arbitrary image bytes,
// including negative char values.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_ascii(std::string s) {
  for (char& c : s) c = upper(c);
  return s;
}

// Buffers whose pages come zeroed from the system (the window of a short
// image stays zero past its end) without touching 16 MiB first.
struct FreeDeleter {
  // The memory comes from calloc, so it has to go back through free; the default deleter of
  // unique_ptr would use delete.
  void operator()(uint8_t* p) const { std::free(p); }
};
using ZeroBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A request for 0 bytes is raised to 1 because calloc(0) may return null, which the callers take
// as a failed allocation.
ZeroBuffer zero_buffer(size_t n) { return ZeroBuffer(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1))); }

// Reads the first seven bytes: type 1 (primary descriptor), the "CD001" signature and version 1.
// The caller must supply at least that many.
bool is_volume_descriptor(const uint8_t* d) {
  return d[0] == 0x01 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 0x01;
}

std::string volume_id_of(const uint8_t* d) {
  // The volume identifier is a fixed field of 32 bytes at offset 40, padded with spaces and
  // without a terminator, hence the explicit length and the trimming of the tail only.
  std::string id(reinterpret_cast<const char*>(d + 40), 32);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  return id;
}

bool contains(const uint8_t* hay, size_t size, const std::string& needle) {
  // An empty needle would count as found at the start of the window, so it is refused before
  // memmem sees it.
  if (needle.empty() || size < needle.size()) return false;
  return memmem(hay, size, needle.data(), needle.size()) != nullptr;
}

// The expected serial as written ("SLUS-99901") or as the boot file names it
// ("SLUS_999.01") anywhere in the window, or equal to the boot serial found.
void match_expected_serial(DiscIdentity& id, const std::string& expected, const uint8_t* window, size_t size) {
  // Needs id.serial to be filled already, so scan_boot_serial has to run before this. With no
  // expected serial, serial_matches keeps its earlier value.
  if (!id.expected_serial_given) return;
  const std::string a = upper_ascii(expected);
  std::string b = a;
  if (a.size() == 10 && a[4] == '-') b = a.substr(0, 4) + "_" + a.substr(5, 3) + "." + a.substr(8, 2);
  // The window searches are case-sensitive and look for upper-case text. A boot path written in
  // lower case can still match through id.serial, which the scan has folded to upper case.
  id.serial_matches = contains(window, size, a) || contains(window, size, b) || id.serial == a;
}

std::string hex_lower(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first, so byte 0x3A becomes "3a".
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

void read_toc(DiscIdentity& id, const fs::path& mount_path) {
  PS1::ISOReader reader;
  if (!reader.Open(mount_path.string())) {
    id.toc_available = false;
    // An error already recorded is kept. The identify step that follows may still replace this one
    // with a more specific message.
    if (id.error.empty()) id.error = kMountError;
    return;
  }
  id.toc_available = true;
  id.track_count = reader.TrackCount();
  // Keeps the vector size valid: a negative count cast to size_t would ask for an enormous
  // allocation.
  if (id.track_count < 1) id.track_count = 1;
  id.leadout_lba = reader.GetSectorCount();
  std::vector<TocTrack> tracks(size_t(id.track_count));
  for (int32_t t = 1; t <= id.track_count; ++t) {
    // The reader numbers tracks from 1 and the vector from 0, hence t - 1 on the left only.
    tracks[size_t(t - 1)] = {reader.TrackIsAudio(t), reader.TrackStartLBA(t), reader.TrackPregapLBA(t)};
  }
  // The fingerprint is the SHA-256 of this text, so it depends on the track layout and not on the
  // sector contents.
  const std::string text = toc_text(id.track_count, id.leadout_lba, tracks.data());
  uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  id.toc_fingerprint = hex_lower(digest, sizeof digest);
  reader.Close();
}

void identify_chd(DiscIdentity& id, const fs::path& mount_path, const std::string& expected, uint32_t expected_crc,
                  bool compute_crc) {
  PS1::ISOReader reader;
  if (!reader.Open(mount_path.string())) {
    id.error = "Could not open or decode the CHD disc image.";
    return;
  }
  id.image_opened = true;
  uint8_t pvd[kUserBytes];
  // Sector 16 is where ISO9660 places its first volume descriptor. ReadSector is given a 2048-byte
  // buffer here, against 2352 bytes for ReadRawSector below.
  if (!reader.ReadSector(16, pvd) || !is_volume_descriptor(pvd)) {
    id.error = "No ISO9660 CD001 header was found in the CHD data track.";
    // Without a descriptor no serial is scanned, so the region can come only from the serial the
    // caller expected.
    id.region = region_from_serial(expected);
    return;
  }
  id.iso9660_found = true;
  id.volume_id = volume_id_of(pvd);

  const uint32_t sectors = reader.GetSectorCount();
  const uint32_t window_sectors = sectors < kScanSectors ? sectors : kScanSectors;
  const size_t window_size = size_t(window_sectors) * kUserBytes;
  ZeroBuffer window = zero_buffer(window_size);
  bool scanned = window != nullptr;
  // Sectors are packed back to back as user data, so sector lba starts at lba * 2048 in the
  // window. The first failed read ends the loop and rejects the whole window.
  for (uint32_t lba = 0; scanned && lba < window_sectors; ++lba) {
    scanned = reader.ReadSector(lba, window.get() + size_t(lba) * kUserBytes);
  }
  if (!scanned) {
    // Not a return: the region and the CRC are still worked out after a failed scan.
    id.error = "The CHD header is present, but its data track could not be scanned.";
  } else {
    id.serial = scan_boot_serial(window.get(), window_size);
    match_expected_serial(id, expected, window.get(), window_size);
  }
  window.reset();
  // A serial found on the disc outranks the expected one, which serves only when the scan found
  // none.
  id.region = region_from_serial(id.serial.empty() ? expected : id.serial);

  if (!compute_crc) return;
  // The data track: every raw sector before the second track's pregap.
  uint32_t end = sectors;
  if (reader.TrackCount() > 1) {
    const uint32_t pregap2 = reader.TrackPregapLBA(2);
    // For example, with 200000 sectors and a second pregap at 150000, sectors 0 to 149999 are
    // summed. A pregap of 0 or one past the end is ignored, and the whole disc is summed.
    if (pregap2 > 0 && pregap2 < end) end = pregap2;
  }
  uint8_t raw[kRawBytes];
  // The running value starts as all ones and is inverted once after the last sector; crc32_update
  // carries it from call to call in between.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t lba = 0; lba < end; ++lba) {
    if (!reader.ReadRawSector(lba, raw)) {
      id.crc_computed = false;
      id.error = "The CHD opened, but a raw sector could not be decoded.";
      return;
    }
    crc = crc32_update(crc, raw, sizeof raw);
  }
  id.crc32 = end ? ~crc : 0;
  id.crc_computed = true;
  id.crc_matches = id.expected_crc_given && id.crc32 == expected_crc;
}

// Returns false when the route ended before the netplay check.
void identify_file(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected,
                   uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* expect) {
  PS1::BinStream file;  // regular files only: a FIFO or device never blocks the check
  // A cue sheet that resolved to nothing mountable is not itself the image.
  const bool unusable_sheet = !res.mounted_cue && path_has_extension_ci(res.data_path, ".cue");
  if (unusable_sheet || !file.open(res.data_path.string())) {
    id.error = !res.note.empty() ? res.note : "Could not open the disc image or its CUE-referenced BIN file.";
    if (expect) {
      // With expectations given, the verdict comes from the TOC fields that read_toc set earlier.
      // Without them, netplay_ok is cleared only when the TOC could not be opened.
      apply_netplay_disc_expect(id, *expect);
    } else if (!id.toc_available) {
      id.netplay_ok = false;
    }
    return;
  }
  id.image_opened = true;
  const uint64_t size = file.size();
  uint8_t pvd[kUserBytes];
  bool found = false;
  bool raw_tried = false;
  // The raw probe needs 37656 + 2048 = 39704 bytes and the cooked one 32768 + 2048 = 34816. An
  // image between those sizes gets only the cooked probe, and a smaller one gets neither.
  if (size >= kRawProbeOffset + kUserBytes) {
    raw_tried = true;
    found = file.read_exact(kRawProbeOffset, pvd, kUserBytes) && is_volume_descriptor(pvd);
  }
  if (!found && (size >= kCookedProbeOffset + kUserBytes || raw_tried)) {
    found = file.read_exact(kCookedProbeOffset, pvd, kUserBytes) && is_volume_descriptor(pvd);
  }
  if (!found) {
    id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    id.region = region_from_serial(expected);
    if (expect) apply_netplay_disc_expect(id, *expect);
    return;
  }
  id.iso9660_found = true;
  id.volume_id = volume_id_of(pvd);

  // An image under 16 MiB is scanned whole. The bytes are taken as stored, so for a raw image the
  // window also holds sector headers and error correction data.
  const size_t window_size = size < kScanBytes ? size_t(size) : kScanBytes;
  ZeroBuffer window = zero_buffer(window_size);
  if (!window || !file.read_exact(0, window.get(), window_size)) {
    id.error = "The ISO header is present, but the image could not be scanned.";
  } else {
    id.serial = scan_boot_serial(window.get(), window_size);
    match_expected_serial(id, expected, window.get(), window_size);
  }
  window.reset();
  id.region = region_from_serial(id.serial.empty() ? expected : id.serial);

  if (compute_crc) {
    std::vector<uint8_t> chunk(kCrcChunk);
    uint32_t crc = 0xFFFFFFFFu;
    bool whole = true;
    // Covers the whole file in 1 MiB steps, the last one shorter: 2.5 MiB is read as 1, 1 and 0.5.
    // The CHD route differs, as it stops before the second track.
    for (uint64_t at = 0; at < size; at += kCrcChunk) {
      const size_t n = size - at < kCrcChunk ? size_t(size - at) : kCrcChunk;
      if (!file.read_exact(at, chunk.data(), n)) {
        whole = false;
        break;
      }
      crc = crc32_update(crc, chunk.data(), n);
    }
    if (whole) {
      id.crc32 = ~crc;
      id.crc_computed = true;
      id.crc_matches = id.expected_crc_given && id.crc32 == expected_crc;
    } else {
      // A partial sum is dropped, so crc32, crc_computed and crc_matches are left as they were.
      id.error = "The disc image could not be read to its end for the CRC check.";
    }
  }
  if (expect) apply_netplay_disc_expect(id, *expect);
}

bool rom_candidate(const fs::directory_entry& entry, const std::string& token) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;  // follows symbolic links
  const std::string ext = upper_ascii(entry.path().extension().string());
  if (ext != ".BIN" && ext != ".ROM") return false;
  // The token must be equal, not merely contained, and both sides pass through bios_model_token,
  // so case and any prefix up to the last dash don't matter.
  return bios_model_token(entry.path()) == token;
}

bool find_rom_by_model(const fs::path& dir, const std::string& token, fs::path& found) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return false;  // an empty parent is not searched
  fs::directory_iterator it(dir, ec);
  // Takes the first match in directory order, which the standard leaves unspecified, so with
  // several matching files the choice can vary. A read error ends the search as if nothing
  // matched.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (rom_candidate(*it, token)) {
      found = it->path();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string scan_boot_serial(const uint8_t* data, size_t size) {
  // Six bytes of tag and at least one byte of path are needed for a hit.
  if (!data || size < 7) return {};
  static const char kTag[] = "CDROM:";
  // Every hit ends in ':', so the search jumps from colon to colon.
  const uint8_t* p = data + 5;
  const uint8_t* const end = data + size;
  // The last byte is left out because a colon there would have no path after it.
  while (p < end - 1) {
    p = static_cast<const uint8_t*>(std::memchr(p, ':', size_t(end - 1 - p)));
    if (!p) break;
    const size_t k = size_t(p - data) + 1;
    // Steps past this colon before the checks, so that each continue below moves on to the next
    // one instead of finding the same one again.
    ++p;
    bool hit = true;
    for (size_t i = 0; i < 6 && hit; ++i) hit = upper(char(data[k - 6 + i])) == kTag[i];
    if (!hit) continue;
    size_t j = k;
    while (j < size && (data[j] == '\\' || data[j] == '/')) ++j;
    std::string path;
    // The size limit stops a hit in binary data with no terminator from collecting without end; at
    // most 33 characters are kept.
    while (j < size && path.size() <= 32) {
      const char c = char(data[j]);
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      path.push_back(c);
      ++j;
    }
    const size_t slash = path.find_last_of("\\/");
    // Traced: "cdrom:\DIR\SLUS_999.01;1" gives the path "DIR\SLUS_999.01", then "SLUS_999.01",
    // then the name "SLUS99901", and returns "SLUS-99901".
    if (slash != std::string::npos) path.erase(0, slash + 1);
    std::string name;
    for (char c : path)
      if (is_letter(c) || is_digit(c)) name.push_back(upper(c));
    // A name that is too short or has the wrong shape only skips this hit and the scan goes on. In
    // a longer name, characters after the ninth are ignored.
    if (name.size() < 9) continue;
    bool shape = true;
    for (size_t i = 0; i < 4; ++i) shape = shape && is_letter(name[i]);
    for (size_t i = 4; i < 9; ++i) shape = shape && is_digit(name[i]);
    if (shape) return name.substr(0, 4) + "-" + name.substr(4, 5);
  }
  return {};
}

std::string region_from_serial(const std::string& serial) {
  // Only the four-letter prefix decides, in either case: "sles-00001" gives PAL. A short serial or
  // an unlisted prefix gives an empty region.
  if (serial.size() < 4) return {};
  const std::string p = upper_ascii(serial.substr(0, 4));
  if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
  if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
  if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
  return {};
}

std::string toc_text(int32_t track_count, uint32_t leadout_lba, const TocTrack* tracks) {
  // This text is hashed into the fingerprint, so changing a label, the order or a line break
  // changes every fingerprint and breaks comparison with stored required values. `tracks` must
  // hold track_count entries.
  std::string s = "tarnwheel-toc-v1\ntracks=" + std::to_string(track_count) +
                  "\nleadout=" + std::to_string(leadout_lba) + "\n";
  for (int32_t t = 1; t <= track_count; ++t) {
    const TocTrack& tr = tracks[t - 1];
    s += "t=" + std::to_string(t) + ",a=" + (tr.audio ? "1" : "0") + ",start=" + std::to_string(tr.start) +
         ",pregap=" + std::to_string(tr.pregap) + "\n";
  }
  return s;
}

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect) {
  // Starts from a pass, then the first rule that fails supplies the message. Only netplay_ok and
  // netplay_message are written, so id.error survives.
  id.netplay_ok = true;
  id.netplay_message.clear();
  char msg[160];
  // Tested first because the later rules compare track count, lead-out and fingerprint, which
  // read_toc fills only when the TOC opened.
  if (!id.toc_available) {
    id.netplay_message = "Disc TOC could not be opened for netplay.";
  } else if (expect.require_cue && (id.cue_fallback || !id.mounted_cue)) {
    id.netplay_message =
        "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
  } else if (expect.required_tracks >= 1 && expect.required_tracks != id.track_count) {
    std::snprintf(msg, sizeof msg,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  int(id.track_count), int(expect.required_tracks));
    id.netplay_message = msg;
  } else if (expect.has_required_leadout_lba && id.leadout_lba != expect.required_leadout_lba) {
    std::snprintf(msg, sizeof msg, "Disc lead-out LBA %u != required %u.", unsigned(id.leadout_lba),
                  unsigned(expect.required_leadout_lba));
    id.netplay_message = msg;
  } else if (!expect.required_disc_fp.empty() && expect.required_disc_fp != id.toc_fingerprint) {
    id.netplay_message = "Disc TOC fingerprint does not match this build's required dump.";
  } else {
    // The passing case leaves here; every failing branch falls through to the line that clears
    // netplay_ok.
    return;
  }
  id.netplay_ok = false;
}

DiscIdentity identify_disc(const fs::path& disc, const std::string& expected_serial, uint32_t expected_crc,
                           bool has_expected_crc, bool compute_crc, const NetplayDiscExpect* expect) {
  DiscIdentity id;
  id.expected_serial_given = !expected_serial.empty();
  id.expected_crc_given = has_expected_crc;
  const DiscPathResolution res = resolve_disc_path(disc);
  id.mounted_cue = res.mounted_cue;
  id.cue_fallback = res.cue_fallback;
  id.sibling_cue = res.sibling_cue;

  // Must come before the identify step, whose netplay check and failure path read the TOC fields.
  read_toc(id, res.mount_path);

  if (upper_ascii(res.mount_path.extension().string()) == ".CHD") {
    identify_chd(id, res.mount_path, expected_serial, expected_crc, compute_crc);
    // Applied here because identify_chd has several early returns; identify_file makes the same
    // call on each of its own exits.
    if (expect) apply_netplay_disc_expect(id, *expect);
  } else {
    identify_file(id, res, expected_serial, expected_crc, compute_crc, expect);
  }
  return id;
}

std::string bios_model_token(const fs::path& path) {
  std::string stem = path.filename().stem().string();
  // The part after the last dash is the token: "my-bios-ab12.bin" gives "AB12". A name without a
  // dash gives its whole stem.
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  return upper_ascii(stem);
}

fs::path resolve_bios_rom(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path;
  const std::string token = bios_model_token(path);
  // A name ending in a dash leaves an empty token, which would match any other ROM file named that
  // way.
  if (token.empty()) return path;
  const fs::path dir = path.parent_path();
  fs::path found;
  // The directory of the given path is searched before its "bios" subdirectory. A bare file name
  // has no parent, so the first search fails at once and the second looks in "bios" under the
  // working directory.
  if (find_rom_by_model(dir, token, found) || find_rom_by_model(dir.empty() ? fs::path("bios") : dir / "bios", token, found)) {
    return found;
  }
  // With no match the caller gets its own path back, so the result may name a file that does not
  // exist.
  return path;
}

}  // namespace TarnwheelV4
