// A disc whose configured CRC cannot be computed: a CHD with a damaged hunk
// past the serial-scan window. It must be refused, not waved through.
#include <gtest/gtest.h>

#include <fstream>

#include "disc/disc_identity.h"
#include "host/startup/disc_check.h"
#include "tests/disc/ident_fixtures.h"
#include "tests/host/host_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tw_test::Bytes;

uint64_t be64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

using DamagedChd = host_fixture::HostTest;

TEST_F(DamagedChd, HunkPastTheScanWindowRefusesTheDiscWithoutCaching) {
  for (const char* tool : {"xorriso", "chdman"})
    if (!tw_test::have_program(tool)) GTEST_SKIP() << tool << " missing";
  auto& s = ident_fixture::ident();
  ASSERT_FALSE(s.iso.empty()) << s.error;

  // Data track: the ISO, then incompressible sectors up to 12000, so the CRC
  // pass reads far past the 8192-sector scan window.
  Bytes track = s.track1;
  const Bytes user = disc_fixture::pattern(2048 * 64, 99);
  for (uint32_t lba = s.t1_sectors; lba < 12000; ++lba) {
    const Bytes sector = ident_fixture::m2f1_sector(lba, user.data() + (lba % 64) * 2048);
    track.insert(track.end(), sector.begin(), sector.end());
  }
  tw_test::write_file(tmp_ / "big.bin", track);
  tw_test::write_text(tmp_ / "big.cue", "FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const fs::path chd = tmp_ / "big.chd";
  std::string log;
  ASSERT_EQ(tw_test::run_program({"chdman", "createcd", "-f", "-i", (tmp_ / "big.cue").string(), "-o", chd.string()},
                                 &log),
            0)
      << log;
  const uint32_t good_crc = uint32_t(std::stoul(ident_fixture::python_crc32(tmp_ / "big.bin"), nullptr, 16));
  ASSERT_TRUE(TarnwheelV4::identify_disc(chd, "", good_crc, true, true, nullptr).crc_matches);

  // Damage one byte of a late hunk (hunks of 8 frames; the map is at the end).
  Bytes bytes = tw_test::read_file(chd);
  const uint64_t map_offset = be64(bytes, 40);
  const uint64_t at = std::min<uint64_t>(1400ull * 8 * 2448, map_offset - 30000);
  bytes[at] ^= 0x55;
  tw_test::write_file(chd, bytes);

  const auto id = TarnwheelV4::identify_disc(chd, "SLUS-99901", good_crc, true, true, nullptr);
  EXPECT_TRUE(id.iso9660_found);
  EXPECT_TRUE(id.serial_matches);
  EXPECT_FALSE(id.crc_computed);
  EXPECT_EQ(id.error, "The CHD opened, but a raw sector could not be decoded.");

  s_expected_disc_crc_set = true;
  s_expected_disc_crc = good_crc;
  s_picker_game_name = "Ashen Pact";
  char needed[16];
  std::snprintf(needed, sizeof needed, "%08X", good_crc);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(accept_disc_for_launch(chd, "SLUS-99901", argv0()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("    Needed:  SLUS-99901 (USA)    data-track CRC32 ") + needed + "\n"
                     "    Found:   SLUS-99901 (USA)    data-track CRC32 (not read)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(data_dir() / "disc_verified.cfg"));
}

}  // namespace
