// Disc and BIOS identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarnwheelV4 {

// The BIOS model named by a file: the stem after its last '-', upper-cased
// ("ps1-scph1001.bin" -> "SCPH1001", "openbios.bin" -> "OPENBIOS").
std::string bios_model_token(const std::filesystem::path& path);

// What netplay demands of a disc.
struct NetplayDiscExpect {
  bool require_cue = false;
  int32_t required_tracks = 0;  // below 1: no requirement
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // 64 lower-case hex digits, or empty
};

// Everything learnt about one disc image; every outcome is a field.
struct DiscIdentity {
  bool image_opened = false;
  bool iso9660_found = false;
  std::string volume_id;
  std::string serial;
  std::string region;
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
  std::string error;
};

DiscIdentity identify_disc(const std::filesystem::path& disc, const std::string& expected_serial,
                           uint32_t expected_crc, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* expect);

}  // namespace TarnwheelV4
