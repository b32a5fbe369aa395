// ---- Until disc identity lands: the part of its result record the session
// pass reads and its entry point, as that module declares them
// (disc/disc_identity.h). At merge this header goes and its includers
// include the real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarnwheelV4 {

struct NetplayDiscExpect;

struct DiscIdentity {
  std::string serial;
  std::string region;  // "NTSC-U", "PAL", "NTSC-J" or empty
};

DiscIdentity identify_disc(const std::filesystem::path& disc, const std::string& expected_serial,
                           uint32_t expected_crc, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* expect);

}  // namespace TarnwheelV4
