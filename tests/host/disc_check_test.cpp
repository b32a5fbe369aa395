/*
 * Exercises the choice and acceptance of a disc image at launch, from the serial's region label to
 * the search for a disc to run. The fixture gives each test its own copy of a three-track disc,
 * and the tests steer the checks through globals such as s_expected_disc_crc, then compare the
 * returned value and the exact text on stderr. Acceptance has two regimes: with no CRC configured
 * a doubtful image draws a warning and still runs, while with one configured a mismatch is
 * refused. A passed CRC check is remembered in disc_verified.cfg, so several tests depend on the
 * order in which they edit the image, its time stamp and that cache.
 */
#include "host/startup/disc_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/disc/ident_fixtures.h"
#include "tests/host/host_fixtures.h"

namespace {

using host_fixture::HostTest;
using ident_fixture::ident;
using tw_test::Bytes;
namespace fs = std::filesystem;

// Parses the hex CRC32 that a Python helper computes for the file, so the expected value does not
// come from the checker under test.
uint32_t crc_of(const fs::path& p) { return uint32_t(std::stoul(ident_fixture::python_crc32(p), nullptr, 16)); }

// Fixture with a writable disc copy. data_crc_ is taken once from the untouched data track, so a
// test that edits data_ has to call crc_of again for the new value.
class DiscCheck : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so a machine without these
    // tools reports skipped tests rather than failures.
    for (const char* tool : {"xorriso", "python3"})
      if (!tw_test::have_program(tool)) GTEST_SKIP() << tool << " missing";
    ASSERT_FALSE(ident().iso.empty()) << ident().error;
    // A private copy of the multi-track disc, so tests may change its files.
    for (const char* f : {"Game.cue", "Game (Track 1).bin", "Game (Track 2).bin", "Game (Track 3).bin"})
      fs::copy_file(ident().dir / "multi" / f, tmp_ / f);
    cue_ = tmp_ / "Game.cue";
    data_ = tmp_ / "Game (Track 1).bin";
    data_crc_ = crc_of(data_);
    // This name opens the expected titles and prompts, such as "Ashen Pact — wrong disc image";
    // changing it breaks the literal texts below.
    s_picker_game_name = "Ashen Pact";
  }
  // The sheet and its data track: tests mostly pass the sheet, while CRC, size and modification
  // time are those of the .bin.
  fs::path cue_, data_;
  uint32_t data_crc_ = 0;
};

// Only the prefix counts, in either case, and the digits may be absent: "scus-1" and "LSP" are
// both (USA). A prefix outside the known set, or one cut short such as "LS", gives an empty label
// rather than a guess.
TEST(DiscLabels, RegionLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"SLUS-99901", "(USA)"}, {"scus-1", "(USA)"},   {"LSP", "(USA)"},       {"lsp9-12345", "(USA)"},
      {"SCES-1", "(Europe)"},  {"SLES", "(Europe)"},  {"SCPS-1", "(Japan)"},  {"SLPS-1", "(Japan)"},
      {"SLPM-1", "(Japan)"},   {"SCED-00001", ""},    {"SCPM-1", ""},         {"LS", ""},
  };
  for (const auto& [serial, label] : cases) EXPECT_EQ(region_label_from_serial(serial), label) << serial;
}

TEST_F(DiscCheck, ExpectedSerialAndNetplayExpectationPerDisc) {
  // With no per-disc list the configured serial applies to whatever disc is asked about.
  EXPECT_EQ(expected_serial_for_disc(cue_, "SLUS-99901"), "SLUS-99901");
  // Keys are the file name without extension in upper case, so game.cue finds "GAME". Once the
  // list has entries the fallback serial "X" is no longer used, and other.cue gets an empty one.
  g_disc_serials["GAME"] = "SLUS-99901";
  g_disc_serials["DISC2"] = "SLUS-99902";
  EXPECT_EQ(expected_serial_for_disc(tmp_ / "game.cue", "X"), "SLUS-99901");
  EXPECT_EQ(expected_serial_for_disc(tmp_ / "other.cue", "X"), "");
  // Not listed: no serial is expected, so any serial is fine.
  EXPECT_TRUE(validate_disc_image(tmp_ / "Game (Track 1).bin", "SLUS-00000", false).serial_ok);

  g_netplay_disc_expect.require_cue = true;
  // A per-disc fingerprint replaces only this field: game.bin gets "bb" yet keeps require_cue, and
  // other.bin, which has no entry, stays with "aa".
  g_netplay_disc_expect.required_disc_fp = "aa";
  g_disc_netplay_fps["GAME"] = "bb";
  EXPECT_EQ(netplay_expect_for_disc(tmp_ / "game.bin").required_disc_fp, "bb");
  EXPECT_TRUE(netplay_expect_for_disc(tmp_ / "game.bin").require_cue);
  EXPECT_EQ(netplay_expect_for_disc(tmp_ / "other.bin").required_disc_fp, "aa");
}

TEST_F(DiscCheck, NoCrcConfigured) {
  // Readable, no ISO 9660: accepted with a warning.
  tw_test::write_file(tmp_ / "blank.iso", Bytes(40000, 0));
  // Each capture has to be closed by GetCapturedStderr before the next one starts, since
  // googletest allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(accept_disc_for_launch(tmp_ / "blank.iso", "SLUS-99901", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Disc Image Warning: No ISO9660 CD001 header was found at the standard PS1 disc locations.\n\nThis may "
            "be the wrong game or a corrupt image. The runtime will try to run it anyway.\n");
  // The wrong game: warned, still accepted.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SCES-12345", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID "
            "SCES-12345 in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. The runtime "
            "will try to run it anyway.\n");
  testing::internal::CaptureStderr();
  // The lower-case serial matches the disc's SLUS-99901, so the comparison ignores case and no
  // warning appears.
  EXPECT_TRUE(accept_disc_for_launch(cue_, "slus-99901", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Missing: refused.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(accept_disc_for_launch(tmp_ / "gone.bin", "SLUS-99901", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Disc Image Not Found: Could not open the disc image or its CUE-referenced BIN file.\n\nSelected "
            "path:\n" + (tmp_ / "gone.bin").string() + "\n");
  // Three images were accepted above, but with no CRC to compare against nothing was verified, so
  // no cache may be written.
  EXPECT_FALSE(fs::exists(data_dir() / "disc_verified.cfg"));
}

TEST_F(DiscCheck, WrongImageTexts) {
  s_expected_disc_crc_set = true;
  // The leading zero matters: the message has to print all eight digits, 0BADF00D.
  s_expected_disc_crc = 0x0BADF00D;
  // Eight hex digits and the terminator take 9 of the 16 bytes.
  char found[16];
  std::snprintf(found, sizeof found, "%08X", data_crc_);
  // The message names the file the user selected, the sheet, although the CRC beside it belongs to
  // the data track.
  const std::string sel = "Selected file:\n" + cue_.string() + "\n";
  const std::string title = "Ashen Pact \xE2\x80\x94 wrong disc image: ";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            title +
                "That disc image is the right game, but it is not the same dump this build was made from.\n\n"
                "    Needed:  SLUS-99901 (USA)    data-track CRC32 0BADF00D\n"
                "    Found:   SLUS-99901 (USA)    data-track CRC32 " + found + "\n\n"
                "Same game, different bytes \xE2\x80\x94 usually a re-encoded or truncated rip, a different printing, "
                "or an image edited after dumping. A straight dump of the whole disc is what this build needs.\n\n" +
                sel);

  testing::internal::CaptureStderr();
  // Both serial and CRC differ here, and the serial decides which text is shown. The lower-case
  // argument is printed in upper case with its region label.
  EXPECT_FALSE(accept_disc_for_launch(cue_, "sces-00001", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            title +
                "That disc image is a different release from the one this build was made from.\n\n"
                "    Needed:  SCES-00001 (Europe)    data-track CRC32 0BADF00D\n"
                "    Found:   SLUS-99901 (USA)    data-track CRC32 " + found + "\n\n"
                "This build was recompiled from SCES-00001. A disc from another region or another printing is a "
                "different program \xE2\x80\x94 this build does not contain its code, so it cannot run here. You need "
                "a dump of the SCES-00001 release.\n\n" + sel);

  // 40000 bytes reach past sector 16, where ISO 9660 puts its first descriptor: at 2048 bytes a
  // sector that is 32768 to 34815. The refusal thus comes from the missing CD001 mark, not from a
  // file too short to read.
  tw_test::write_file(tmp_ / "blank.img", Bytes(40000, 0));
  testing::internal::CaptureStderr();
  // SCED has no region label, so the expected text gives the bare serial with no brackets after
  // it.
  EXPECT_FALSE(accept_disc_for_launch(tmp_ / "blank.img", "SCED-00001", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            title +
                "That file is not a PlayStation disc image.\n\nNo ISO9660 CD001 header was found at the standard PS1 "
                "disc locations.\n\nThis build needs SCED-00001, dumped from your own disc as .cue + .bin "
                "(preferred), or as .bin / .img / .iso / .car.\n\nSelected file:\n" + (tmp_ / "blank.img").string() +
                "\n");
  EXPECT_FALSE(fs::exists(data_dir() / "disc_verified.cfg"));
}

TEST_F(DiscCheck, VerificationCacheTrustsOnlyAnUnchangedFile) {
  s_expected_disc_crc_set = true;
  s_expected_disc_crc = data_crc_;
  const fs::path cache = data_dir() / "disc_verified.cfg";
  // The first launch has no cache, so it makes the full pass and writes the entry that the rest of
  // this test relies on.
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  const std::string text = tw_test::read_text(cache);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08X", data_crc_);
  // Only the part before size= is fixed text; the size is checked separately through the parser,
  // against the .bin even though path= names the sheet.
  EXPECT_EQ(text.substr(0, text.find("size=")),
            "tarnwheel-disc-verify-v1\npath=" + cue_.string() + "\ncrc=" + crc + "\n");
  EXPECT_EQ(read_disc_verified_cache(cache).size, fs::file_size(data_));

  // Change a data byte and put the time back: the cache vouches.
  const auto mtime = fs::last_write_time(data_);
  {
    // Opening for both reading and writing keeps the existing contents; output alone would
    // truncate the file and change its size, which the cache also records.
    std::fstream f(data_, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 2352 * 20 + 100 = 47140 overwrites one byte inside sector 20, so the CRC changes
    // while the length stays the same.
    f.seekp(2352 * 20 + 100);
    f.put('\x5A');
  }
  fs::last_write_time(data_, mtime);
  testing::internal::CaptureStderr();
  // The contents no longer match the configured CRC, yet the launch passes: size and time equal
  // the cached ones, so the data is not read again.
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tw_test::read_text(cache), text);  // not rewritten

  // Touch it: a full pass finds the changed byte and names both CRCs.
  fs::last_write_time(data_, mtime + std::chrono::nanoseconds(1));
  const uint32_t changed = crc_of(data_);
  char changed_hex[16];
  std::snprintf(changed_hex, sizeof changed_hex, "%08X", changed);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("data-track CRC32 ") + crc + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("data-track CRC32 ") + changed_hex + "\n"), std::string::npos) << err;
  // A failed check leaves the earlier entry as it was, neither deleting it nor recording the bad
  // CRC.
  EXPECT_EQ(tw_test::read_text(cache), text);

  // Under another configured CRC the cache never vouches, even unchanged.
  s_expected_disc_crc = changed;
  // The cache still holds the old CRC while the edited file now has the expected one, so a full
  // pass accepts it and rewrites the entry.
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  const std::string rewritten = tw_test::read_text(cache);
  EXPECT_NE(rewritten.find(std::string("crc=") + changed_hex + "\n"), std::string::npos);
  // Now the entry's size and time match the file but its CRC is the edited one, so it cannot stand
  // in for the original CRC, and the full pass refuses the image.
  s_expected_disc_crc = data_crc_;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  testing::internal::GetCapturedStderr();
}

TEST_F(DiscCheck, MalformedCacheMeansAFullCheck) {
  s_expected_disc_crc_set = true;
  s_expected_disc_crc = data_crc_;
  const fs::path cache = data_dir() / "disc_verified.cfg";
  const uint64_t size = fs::file_size(data_);
  // Raw ticks of the file clock, the same form the cache stores; converting to seconds would lose
  // the one-nanosecond change that the previous test depends on.
  const long long mtime = (long long)fs::last_write_time(data_).time_since_epoch().count();
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08X", data_crc_);
  const std::string good = "tarnwheel-disc-verify-v1\r\npath=" + cue_.string() + "\r\ncrc=" + crc +
                           "\r\nsize=" + std::to_string(size) + "\r\nmtime=" + std::to_string(mtime) + "\r\n";
  // A cache file that does not exist reads as not present, without an error.
  EXPECT_TRUE(read_disc_verified_cache(cache).present == false);
  tw_test::write_text(cache, good);
  const auto c = read_disc_verified_cache(cache);
  EXPECT_TRUE(c.present);
  EXPECT_EQ(c.crc, data_crc_);
  EXPECT_EQ(c.size, size);
  EXPECT_EQ(c.mtime, mtime);
  // Trusted as written by hand (CRLF lines): no full pass, no rewrite.
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  EXPECT_EQ(tw_test::read_text(cache), good);

  const std::vector<std::string> bad = {
      "", "tarnwheel-disc-verify-v2\npath=x\n", "garbage\0\xff" "crc=zz",
      "tarnwheel-disc-verify-v1\ncrc=" + std::string(crc) + "\n",  // no path: absent
      "tarnwheel-disc-verify-v1\npath=" + cue_.string() + "\ncrc=nothex\nsize=-1\nmtime=x\nnoequals\n",
  };
  for (const auto& b : bad) {
    tw_test::write_text(cache, b);
    // The image itself is good, so a bad cache costs only the full pass. That pass writes a fresh
    // entry, which the next round overwrites with its own bad text.
    EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0())) << b;
    EXPECT_NE(tw_test::read_text(cache), b);  // rewritten after the full check
  }
  // A directory or FIFO where the cache should be: a full check, nothing written, nothing hangs.
  fs::remove(cache);
  // Opening a FIFO for reading normally blocks until a writer appears, so a cache reader that does
  // not check the file type would hang here. The remove above is needed because mkfifo fails on an
  // existing path.
  ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
  EXPECT_TRUE(accept_disc_for_launch(cue_, "SLUS-99901", argv0()));
  EXPECT_TRUE(fs::is_fifo(cache) || fs::is_regular_file(cache));
}

TEST_F(DiscCheck, RuntimeDiscSearch) {
  s_expected_disc_crc_set = true;
  s_expected_disc_crc = data_crc_;
  // The command line wins, normalised to the sheet.
  EXPECT_EQ(resolve_disc_for_runtime({}, data_.c_str(), "SLUS-99901", argv0()), cue_);
  // A failing command-line disc ends the search: disc.cfg is not tried.
  tw_test::write_text(data_dir() / "disc.cfg", cue_.string() + "\n");
  testing::internal::CaptureStderr();
  // Both the configured path and disc.cfg name a good disc here, so the empty result shows that
  // neither is tried after an explicit choice fails.
  EXPECT_EQ(resolve_disc_for_runtime(cue_, (tmp_ / "gone.cue").c_str(), "SLUS-99901", argv0()), fs::path());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Disc Image Not Found"), std::string::npos);
  // A configured relative path found beside the program.
  fs::create_directories(program_dir() / "disc");
  for (const char* f : {"Game.cue", "Game (Track 1).bin", "Game (Track 2).bin", "Game (Track 3).bin"})
    fs::copy_file(tmp_ / f, program_dir() / "disc" / f);
  // The relative path names a track, and the result is the sheet beside it under the program
  // folder. disc.cfg still names the copy in tmp_, so this also shows that the configured path
  // comes before it.
  EXPECT_EQ(resolve_disc_for_runtime("disc/Game (Track 1).bin", nullptr, "SLUS-99901", argv0()),
            program_dir() / "disc" / "Game.cue");
  // Then disc.cfg.
  EXPECT_EQ(resolve_disc_for_runtime("missing.cue", nullptr, "SLUS-99901", argv0()), cue_);
  // Nothing: the prompt texts.
  fs::remove(data_dir() / "disc.cfg");
  // Having shown the BIOS picker turns the text into "Step 2 of 2" and adds the note that this is
  // not the BIOS; the headless case below clears it and gets the plain wording.
  s_bios_picker_shown = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime({}, nullptr, "SLUS-99901", argv0()), fs::path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ashen Pact \xE2\x80\x94 game disc image needed: Step 2 of 2 \xE2\x80\x94 game disc image\n\nIn the next "
            "window, select your Ashen Pact (SLUS-99901) disc image ripped from your own disc.\n\nAccepted formats: "
            ".cue (preferred, with its .bin next to it), .bin, .img, .iso, .car (Steam).\n\n(This is NOT the BIOS "
            "\xE2\x80\x94 the BIOS was already chosen.)\n"
            "tarnwheel: no graphical file picker on this platform \xE2\x80\x94 'Ashen Pact \xE2\x80\x94 Step 2 of 2: "
            "select Ashen Pact disc image (.cue / .bin / .img / .iso / .car)'\n  must be supplied on the command "
            "line:  --disc <path>\n  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN --disc "
            "/path/to/game.cue\n  (or set the path in game.toml). See the game's README, \"Building From "
            "Source\".\n");
  s_bios_picker_shown = false;
  // Headless mode still prints the prompt text, then says that it cannot prompt and returns an
  // empty path instead of waiting for an answer.
  g_headless = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime({}, "", "", argv0()), fs::path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ashen Pact \xE2\x80\x94 game disc image needed: Game disc image\n\nIn the next window, select your Ashen "
            "Pact disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin next to "
            "it), .bin, .img, .iso, .car (Steam).\n\nYou are asked this once. The answer is remembered, and later "
            "launches start straight into the game.\n"
            "tarnwheel: headless \xE2\x80\x94 cannot prompt for 'Ashen Pact \xE2\x80\x94 select Ashen Pact disc image "
            "(.cue / .bin / .img / .iso / .car)'.\n  Supply it on the command line:  --disc <path>   (or set it in "
            "game.toml).\n");
}

}  // namespace
