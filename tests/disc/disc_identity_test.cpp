/*
 * Checks how a disc image becomes an identity (volume ID, boot serial, region, CRC-32, TOC
 * fingerprint) and how netplay rules are judged against it. The first three tests call helpers on
 * literal input; the others run identify_disc on files from the shared image set or on files built
 * in a temporary directory. Reference checksums come from python3 and sha256sum, so the hashing is
 * checked against independent programs. Failures are expected in result fields such as
 * image_opened, error and netplay_message, and the tests read those.
 */
#include "disc/disc_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/disc/ident_fixtures.h"

namespace {

using namespace TarnwheelV4;
using ident_fixture::ident;
using ident_fixture::IdentTest;
using tw_test::Bytes;
using tw_test::TempDir;
namespace fs = std::filesystem;

// Gives the form python_crc32 returns, eight upper-case digits with leading zeros, so the two
// compare as strings: 0x1F becomes 0000001F.
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// A hit is normalized to upper case with one dash, so slpm_999.04 comes back as SLPM-99904. After
// a rejected name the scan goes on to the next cdrom: marker, and with no usable name the result
// is an empty string.
TEST(DiscIdentity, BootSerialScan) {
  struct Case {
    std::string bytes;
    const char* serial;
  };
  // The row with the embedded NUL gives its length, because construction from a plain literal
  // would stop at the NUL. Its 16 bytes are cdrom: (6), a backslash (1), SLUS_99 (7), the NUL and
  // one 9, so the name breaks after two digits and yields no serial.
  const std::vector<Case> cases = {
      {"BOOT = cdrom:\\SLUS_999.01;1\r\n", "SLUS-99901"},
      {"BOOT=cdrom:/SCES_999.03\n", "SCES-99903"},
      {"boot = CDROM:\\\\//slpm_999.04;1", "SLPM-99904"},
      {"BOOT = cdrom:\\DIR\\SUB\\SCUS_941.63;1", "SCUS-94163"},
      // A name that does not reduce to four letters and five digits is skipped.
      {"BOOT = cdrom:PSX.EXE;1\nx cdrom:\\SLES_123.45;1", "SLES-12345"},
      {"cdrom:\\LSP9_123.45", ""},  // fourth character a digit
      // Cut after 33 bytes, so the name at the end of a long path is lost.
      {"cdrom:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\SLUS_999.01;1", ""},
      {"cdrom:\\AAAAAAAAAAAAAAAAAAAAA\\SLUS_999.01;1", "SLUS-99901"},
      {std::string("cdrom:\\SLUS_99\0" "9.01", 16), ""},
      {"cdrom:", ""},
      {"", ""},
      {"xxcdrom:SLUS99901", "SLUS-99901"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_boot_serial(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.serial)
        << c.bytes;
  }
  EXPECT_EQ(scan_boot_serial(nullptr, 100), "");
}

// The first four characters decide, without regard to case: SLES alone gives PAL. LSP9 counts as
// NTSC-U here, although BootSerialScan refuses it as a boot name. An unlisted prefix or fewer than
// four characters gives an empty region.
TEST(DiscIdentity, RegionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"SLUS-99901", "NTSC-U"}, {"scus-1", "NTSC-U"}, {"LSP9-12345", "NTSC-U"}, {"SCES-99903", "PAL"},
      {"SLES", "PAL"},          {"SCED-1", "PAL"},    {"SLED-1", "PAL"},        {"SLPM-99904", "NTSC-J"},
      {"SCPS-1", "NTSC-J"},     {"SLPS-1", "NTSC-J"}, {"SCPM-1", "NTSC-J"},     {"ESPM-1", "NTSC-J"},
      {"ABCD-99905", ""},       {"SLU", ""},          {"", ""},
  };
  for (const auto& [serial, region] : cases) EXPECT_EQ(region_from_serial(serial), region) << serial;
}

// Each row starts from the same disc and may alter it and the expectation. Rows that break two
// rules at once pin the order: a missing TOC is reported before a missing cue sheet, and a cue
// fallback before the wrong track count of 9.
TEST(DiscIdentity, NetplayRulesInOrder) {
  DiscIdentity base;
  base.toc_available = true;
  base.mounted_cue = true;
  base.track_count = 3;
  base.leadout_lba = 1000;
  base.toc_fingerprint = std::string(64, 'a');
  struct Case {
    const char* what;
    void (*disc)(DiscIdentity&);
    void (*expect)(NetplayDiscExpect&);
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing required", [](DiscIdentity&) {}, [](NetplayDiscExpect&) {}, ""},
      {"no TOC beats every other rule", [](DiscIdentity& d) { d.toc_available = false; d.mounted_cue = false; },
       [](NetplayDiscExpect& e) { e.require_cue = true; }, "Disc TOC could not be opened for netplay."},
      {"bare bin", [](DiscIdentity& d) { d.mounted_cue = false; }, [](NetplayDiscExpect& e) { e.require_cue = true; },
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {"cue fallback", [](DiscIdentity& d) { d.cue_fallback = true; },
       [](NetplayDiscExpect& e) { e.require_cue = true; e.required_tracks = 9; },
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {"track count", [](DiscIdentity&) {}, [](NetplayDiscExpect& e) { e.required_tracks = 2; },
       "Disc has 3 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
      {"track count 0 sets no rule", [](DiscIdentity&) {}, [](NetplayDiscExpect& e) { e.required_tracks = 0; }, ""},
      {"lead-out", [](DiscIdentity&) {},
       [](NetplayDiscExpect& e) { e.has_required_leadout_lba = true; e.required_leadout_lba = 999; },
       "Disc lead-out LBA 1000 != required 999."},
      {"fingerprint", [](DiscIdentity&) {}, [](NetplayDiscExpect& e) { e.required_disc_fp = std::string(64, 'b'); },
       "Disc TOC fingerprint does not match this build's required dump."},
      {"fingerprint is compared exactly", [](DiscIdentity&) {},
       [](NetplayDiscExpect& e) { e.required_disc_fp = std::string(64, 'A'); },
       "Disc TOC fingerprint does not match this build's required dump."},
      {"all met", [](DiscIdentity&) {},
       [](NetplayDiscExpect& e) {
         e.require_cue = true;
         e.required_tracks = 3;
         e.has_required_leadout_lba = true;
         e.required_leadout_lba = 1000;
         e.required_disc_fp = std::string(64, 'a');
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one row's changes out of the next. The verdict is preset to a refusal
    // with a leftover text, so an accepted row passes only if apply_netplay_disc_expect sets the
    // flag and clears the message itself.
    DiscIdentity d = base;
    d.netplay_ok = false;
    d.netplay_message = "stale";
    c.disc(d);
    NetplayDiscExpect e;
    c.expect(e);
    apply_netplay_disc_expect(d, e);
    EXPECT_EQ(d.netplay_ok, std::string(c.message).empty()) << c.what;
    EXPECT_EQ(d.netplay_message, c.message) << c.what;
  }
}

// The ISO and the raw BIN share a fingerprint because both are one data track with the same sector
// count. Picking Track 1 leads to the same three-track TOC as picking its sheet, which lies beside
// it; the raw BIN sits in a folder without a sheet and stays a single track.
TEST_F(IdentTest, IsoRawBinAndCueSheetIdentifyTheGame) {
  auto& s = ident();
  const std::string fp_multi = ident_fixture::sha256sum_of_text(s.dir.path(), s.multi_toc());
  const uint32_t sectors = s.t1_sectors;
  const std::string fp_single = ident_fixture::sha256sum_of_text(
      s.dir.path(), "tarnwheel-toc-v1\ntracks=1\nleadout=" + std::to_string(sectors) +
                        "\nt=1,a=0,start=0,pregap=0\n");
  struct Case {
    fs::path disc;
    fs::path data;
    bool mounted_cue, sibling_cue;
    int tracks;
    std::string fp;
  };
  const Case cases[] = {
      {s.iso_path, s.iso_path, false, false, 1, fp_single},
      {s.raw_bin, s.raw_bin, false, false, 1, fp_single},
      {s.cue, s.dir / "multi" / "Game (Track 1).bin", true, false, 3, fp_multi},
      {s.dir / "multi" / "Game (Track 1).bin", s.dir / "multi" / "Game (Track 1).bin", true, true, 3, fp_multi},
  };
  for (const auto& c : cases) {
    // The lower-case serial must still match. The CRC arguments are the expected value, whether
    // one is given, and whether to compute; 0x12345678 plays a wrong expectation.
    const DiscIdentity id = identify_disc(c.disc, "slus-99901", 0x12345678, true, true, nullptr);
    SCOPED_TRACE(c.disc.string());
    EXPECT_TRUE(id.image_opened);
    EXPECT_TRUE(id.iso9660_found);
    EXPECT_EQ(id.volume_id, "TEST DISC");
    EXPECT_EQ(id.serial, "SLUS-99901");
    EXPECT_EQ(id.region, "NTSC-U");
    EXPECT_TRUE(id.expected_serial_given && id.serial_matches);
    EXPECT_TRUE(id.crc_computed);
    // The reference covers the whole data file, including sync and parity bytes when it is raw.
    // For the cue sheet that is the Track 1 BIN alone.
    EXPECT_EQ(hex8(id.crc32), ident_fixture::python_crc32(c.data));
    EXPECT_TRUE(id.expected_crc_given);
    EXPECT_FALSE(id.crc_matches);
    EXPECT_EQ(id.mounted_cue, c.mounted_cue);
    EXPECT_EQ(id.sibling_cue, c.sibling_cue);
    EXPECT_FALSE(id.cue_fallback);
    EXPECT_TRUE(id.toc_available);
    EXPECT_EQ(id.track_count, c.tracks);
    EXPECT_EQ(id.toc_fingerprint, c.fp);
    EXPECT_TRUE(id.netplay_ok);
    EXPECT_EQ(id.error, "");

    // Feeding the computed CRC back must turn the match on, while an empty serial counts as no
    // expectation and leaves both serial flags false.
    const DiscIdentity again = identify_disc(c.disc, "", id.crc32, true, true, nullptr);
    EXPECT_TRUE(again.crc_matches);
    EXPECT_FALSE(again.expected_serial_given || again.serial_matches);
    // With computing switched off, even the right expected CRC must not count as a match.
    const DiscIdentity quick = identify_disc(c.disc, "", id.crc32, true, false, nullptr);
    EXPECT_FALSE(quick.crc_computed || quick.crc_matches);
    EXPECT_EQ(quick.crc32, 0u);
  }
  // The netplay expectation on the file route.
  NetplayDiscExpect need_cue;
  need_cue.require_cue = true;
  EXPECT_FALSE(identify_disc(s.raw_bin, "", 0, false, false, &need_cue).netplay_ok);
  need_cue.required_disc_fp = fp_multi;
  EXPECT_TRUE(identify_disc(s.cue, "", 0, false, false, &need_cue).netplay_ok);
}

// The expected serial is also looked for in its file name form, SLUS-99901 as SLUS_999.01. Finding
// it sets serial_matches, but serial and region still describe the name the disc boots.
TEST_F(IdentTest, ExpectedSerialMatchesTheBootFileNameAnywhereInTheWindow) {
  auto& s = ident();
  // The boot serial differs, but the disc names SLUS_999.01 (in SYSTEM.CNF
  // and as the boot file's directory record).
  TempDir d;
  Bytes img(40000, 0);
  const Bytes iso = s.iso;
  // The volume descriptor alone is copied, from sector 16 (16 * 2048 = 32768). It makes the image
  // pass as ISO 9660 while the rest stays zero, so the serials can come only from the text planted
  // at byte 100.
  std::copy(iso.begin() + 32768, iso.begin() + 32768 + 2048, img.begin() + 32768);
  const char text[] = "cdrom:\\SCES_000.02;1  SLUS_999.01";
  std::memcpy(img.data() + 100, text, sizeof text - 1);
  tw_test::write_file(d / "x.iso", img);
  const DiscIdentity id = identify_disc(d / "x.iso", "SLUS-99901", 0, false, false, nullptr);
  EXPECT_EQ(id.serial, "SCES-00002");
  EXPECT_EQ(id.region, "PAL");
  EXPECT_TRUE(id.serial_matches);
  EXPECT_FALSE(identify_disc(d / "x.iso", "SLUS-99902", 0, false, false, nullptr).serial_matches);
  // An expected serial with no boot serial on the disc gives the region.
  std::memset(img.data() + 100, 0, sizeof text);
  tw_test::write_file(d / "x.iso", img);
  const DiscIdentity lsp = identify_disc(d / "x.iso", "LSP9-12345", 0, false, false, nullptr);
  EXPECT_EQ(lsp.serial, "");
  EXPECT_EQ(lsp.region, "NTSC-U");
}

// The descriptor belongs in sector 16. With 2048-byte sectors that is 32768, ending at 34816; with
// raw sectors it is 16 * 2352 + 24 = 37656, ending at 39704. The 40000-byte image is long enough
// for the raw probe but holds zeros there, so the cooked position must be tried too.
TEST_F(IdentTest, ProbeThresholds) {
  auto& s = ident();
  const Bytes pvd(s.iso.begin() + 32768, s.iso.begin() + 32768 + 2048);
  struct Case {
    const char* what;
    size_t size;
    size_t at;  // where the descriptor goes
    bool found;
  };
  const Case cases[] = {
      {"2048-byte image at the threshold", 34816, 32768, true},
      {"one byte short", 34815, 32768, false},
      {"raw probe fails, cooked probe succeeds", 40000, 32768, true},
      {"raw image", 39704, 37656, true},
      {"raw offset in a file too short for the raw probe", 39703, 37656, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    Bytes img(c.size, 0);
    // At 34815 and 39703 bytes the descriptor would end one byte past the buffer, so it is left
    // out and the image stays all zero.
    if (c.at + 2048 <= c.size) std::copy(pvd.begin(), pvd.end(), img.begin() + long(c.at));
    tw_test::write_file(d / "p.img", img);
    const DiscIdentity id = identify_disc(d / "p.img", "SCES-00001", 0, false, true, nullptr);
    EXPECT_TRUE(id.image_opened) << c.what;
    EXPECT_EQ(id.iso9660_found, c.found) << c.what;
    if (!c.found) {
      EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.") << c.what;
      EXPECT_EQ(id.region, "PAL") << c.what;  // from the expected serial
      EXPECT_FALSE(id.crc_computed) << c.what;
    }
  }
}

TEST_F(IdentTest, BadInputIsAFieldNeverAThrowOrAHang) {
  TempDir d;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(mkfifo((d / "fifo.bin").c_str(), 0600), 0);
  fs::create_directory(d / "dir.iso");
  tw_test::write_file(d / "short.bin", Bytes(100, 7));
  tw_test::write_text(d / "bad.cue", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n");
  for (const char* name : {"missing.bin", "fifo.bin", "dir.iso", "bad.cue"}) {
    const DiscIdentity id = identify_disc(d / name, "SLUS-99901", 0, true, true, nullptr);
    EXPECT_FALSE(id.image_opened) << name;
    EXPECT_FALSE(id.toc_available) << name;
    EXPECT_FALSE(id.netplay_ok) << name;  // no expectation and no TOC
    EXPECT_FALSE(id.crc_computed) << name;
  }
  // The resolution's note is the error of an unusable sheet; otherwise the
  // TOC message stays, since the data file route fails the same way.
  EXPECT_EQ(identify_disc(d / "bad.cue", "", 0, false, false, nullptr).error,
            "The cue sheet \"bad.cue\" references files that are not next to it: \"gone.bin\".");
  EXPECT_EQ(identify_disc(d / "missing.bin", "", 0, false, false, nullptr).error,
            "Could not open the disc image or its CUE-referenced BIN file.");
  NetplayDiscExpect none;
  // An expectation without rules still applies the TOC check and fills in its message.
  const DiscIdentity with_expect = identify_disc(d / "missing.bin", "", 0, false, false, &none);
  EXPECT_EQ(with_expect.netplay_message, "Disc TOC could not be opened for netplay.");

  // Opening and recognition are separate results: 100 bytes open, but end before either header
  // position.
  const DiscIdentity tiny = identify_disc(d / "short.bin", "", 0, false, true, nullptr);
  EXPECT_TRUE(tiny.image_opened);
  EXPECT_FALSE(tiny.iso9660_found);
}

class ChdIdentTest : public IdentTest {
 protected:
  // GTEST_SKIP in the base returns from the base function alone, so the skip is checked again here
  // before the CHD is built from the image set.
  void SetUp() override {
    IdentTest::SetUp();
    if (IsSkipped()) return;
    if (!tw_test::have_program("chdman")) GTEST_SKIP() << "chdman missing";
    ASSERT_FALSE(ident().make_chd().empty()) << ident().error;
  }
};

TEST_F(ChdIdentTest, ChdIdentityCoversTheDataTrackAndMeetsTheExpectation) {
  auto& s = ident();
  const DiscIdentity cue = identify_disc(s.cue, "", 0, false, false, nullptr);
  const std::string fp = ident_fixture::sha256sum_of_text(s.dir.path(), s.multi_toc());
  NetplayDiscExpect e;
  e.required_tracks = 3;
  e.required_disc_fp = fp;
  const DiscIdentity id = identify_disc(s.chd, "SLUS-99901", 0, true, true, &e);
  EXPECT_TRUE(id.image_opened);
  EXPECT_TRUE(id.iso9660_found);
  EXPECT_EQ(id.volume_id, "TEST DISC");
  EXPECT_EQ(id.serial, "SLUS-99901");
  EXPECT_EQ(id.region, "NTSC-U");
  EXPECT_TRUE(id.serial_matches);
  EXPECT_TRUE(id.toc_available);
  EXPECT_EQ(id.track_count, 3);
  EXPECT_EQ(id.toc_fingerprint, cue.toc_fingerprint);
  EXPECT_EQ(id.toc_fingerprint, fp);
  ASSERT_TRUE(id.crc_computed) << id.error;
  // The data track alone, like the data BIN of the cue sheet.
  EXPECT_EQ(hex8(id.crc32), ident_fixture::python_crc32(s.dir / "multi" / "Game (Track 1).bin"));
  EXPECT_TRUE(id.netplay_ok);

  e.require_cue = true;  // a CHD is not a cue sheet
  // Track count and fingerprint still match, so the refusal can come only from the cue rule.
  const DiscIdentity refused = identify_disc(s.chd, "", 0, false, false, &e);
  EXPECT_FALSE(refused.netplay_ok);
  EXPECT_EQ(refused.netplay_message,
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
}

// Two outcomes are accepted for a cut file: it does not open and has no TOC, or it opens and then
// reports no matching CRC, with an error text if none was computed.
TEST_F(ChdIdentTest, CutChdIsReportedNotThrown) {
  auto& s = ident();
  TempDir d;
  const Bytes whole = tw_test::read_file(s.chd);
  for (size_t keep : {size_t(16), size_t(200), whole.size() / 2, whole.size() - 1}) {
    tw_test::write_file(d / "cut.chd", Bytes(whole.begin(), whole.begin() + long(keep)));
    const DiscIdentity id = identify_disc(d / "cut.chd", "SLUS-99901", 0, true, true, nullptr);
    SCOPED_TRACE(keep);
    if (!id.image_opened) {
      EXPECT_EQ(id.error, "Could not open or decode the CHD disc image.");
      EXPECT_FALSE(id.toc_available);
    } else {
      EXPECT_FALSE(id.crc_computed && id.crc_matches);
      if (!id.crc_computed) {
        EXPECT_FALSE(id.error.empty());
      }
    }
  }
}

}  // namespace
