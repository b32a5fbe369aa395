// Disc choice and launch checks: picks the image of a run (command line,
// configured path, disc.cfg, else a prompt), turns it into the image to
// mount, decides whether it is the game and dump this build was made from,
// explains a mismatch in plain words, and keeps disc_verified.cfg so an
// unchanged, already verified file skips the whole-image CRC. State: that
// file only; it is trusted only while the configured CRC, the file's
// identity, size and modification time are unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "disc/disc_identity.h"

struct DiscLaunchVerdict {
  bool image_opened = false;
  bool iso9660_found = false;
  bool serial_ok = false;
  bool crc_computed = false;
  bool crc_matches = false;
  uint32_t crc32 = 0;
  std::string serial;
  std::string message;
};

// What the verification cache holds; `present` when a path was read.
struct DiscVerifiedCache {
  bool present = false;
  std::string path;
  uint32_t crc = 0;
  uint64_t size = 0;
  int64_t mtime = 0;  // file clock ticks
};

DiscVerifiedCache read_disc_verified_cache(const std::filesystem::path& file);

std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);
std::string region_label_from_serial(const std::string& serial);
std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& default_serial);
DiscLaunchVerdict validate_disc_image(const std::filesystem::path& disc, const std::string& default_serial,
                                      bool want_crc);
bool validate_disc_for_launch(const std::filesystem::path& disc, const std::string& default_serial, bool want_crc,
                              uint32_t* crc_out = nullptr);
bool accept_disc_for_launch(const std::filesystem::path& disc, const std::string& default_serial,
                            const char* argv0);
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& configured, const char* cli_disc,
                                               const std::string& default_serial, const char* argv0);

// The netplay expectation for one disc file: the configured one, with the
// per-disc fingerprint for this file's stem when one is listed.
TarnwheelV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc);
