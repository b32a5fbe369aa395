// Disc and BIOS identity: which game a disc image is (boot serial, region,
// volume id), whether it is the expected dump (whole data-track CRC-32), what
// its table of contents looks like (a SHA-256 fingerprint netplay peers
// compare), and whether it meets the netplay expectation; plus the BIOS model
// token and the by-model BIOS file search. Nothing here keeps state between
// calls or throws for bad input: every outcome is a field of the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarnwheelV4 {

// What netplay requires of a disc; the defaults require nothing.
struct NetplayDiscExpect {
  bool require_cue = false;
  int32_t required_tracks = 0;  // below 1: no requirement
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // 64 lower-case hex digits; empty: none
};

struct DiscIdentity {
  bool image_opened = false;
  bool iso9660_found = false;
  std::string volume_id;
  std::string serial;  // "SLUS-99901" form, or empty
  std::string region;  // "NTSC-U", "PAL", "NTSC-J" or empty
  bool expected_serial_given = false;
  bool serial_matches = false;
  bool crc_computed = false;
  uint32_t crc32 = 0;
  bool expected_crc_given = false;
  bool crc_matches = false;
  bool mounted_cue = false;
  bool cue_fallback = false;
  bool sibling_cue = false;
  bool toc_available = false;
  int32_t track_count = 0;
  uint32_t leadout_lba = 0;
  std::string toc_fingerprint;
  bool netplay_ok = true;
  std::string netplay_message;
  std::string error;  // the last failure met, for the player
};

// Identifies the image the player named. The CRC covers the data track: the
// data file of a cue sheet or the image file itself, or, for a CHD, the raw
// sectors before the second track's pregap. `expect` may be null.
DiscIdentity identify_disc(const std::filesystem::path& disc, const std::string& expected_serial,
                           uint32_t expected_crc, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* expect);

// Sets netplay_ok and netplay_message from the first rule the disc breaks.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect);

// The first boot serial ("cdrom:" path reducing to four letters and five
// digits) in a byte buffer, as "ABCD-12345"; empty when none.
std::string scan_boot_serial(const uint8_t* data, size_t size);

// "NTSC-U", "PAL", "NTSC-J" or empty, from a serial's first four characters.
std::string region_from_serial(const std::string& serial);

// The TOC text whose SHA-256 is the fingerprint (one track entry per line).
struct TocTrack {
  bool audio = false;
  uint32_t start = 0;
  uint32_t pregap = 0;
};
std::string toc_text(int32_t track_count, uint32_t leadout_lba, const TocTrack* tracks);

// The BIOS model named by a file: the stem after its last '-', upper-cased
// ("ps1-scph1001.bin" -> "SCPH1001", "openbios.bin" -> "OPENBIOS").
std::string bios_model_token(const std::filesystem::path& path);

// The named BIOS file, or when it is missing the first .bin/.rom of the same
// model in its folder or in the "bios" folder beside it; else the path as given.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& path);

}  // namespace TarnwheelV4
