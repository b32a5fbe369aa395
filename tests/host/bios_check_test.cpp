/*
 * Tests how a BIOS image is identified, found on disk and chosen at start-up. Files are matched by
 * size and CRC32 against a registry that a test fills and installs; validation and the runtime
 * decision then make the matching backend active or explain on stderr why they did not. Path
 * lookup and the model token search go by file names, so tiny dummy files are enough there. The
 * runtime and netplay tests also depend on bios.cfg in the data folder and on process-wide flags,
 * which they set or clear before the calls that read them.
 */
#include "host/startup/bios_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "disc/disc_identity.h"
#include "tests/host/host_fixtures.h"

namespace {

using host_fixture::HostTest;
using host_fixture::Registry;
using tw_test::Bytes;
namespace fs = std::filesystem;

// Formats a CRC the way the mismatch text shows it: eight upper-case digits with leading zeros, so
// 0xAB gives 000000AB.
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

class BiosCheck : public HostTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because tmp_ and program_dir() are used below.
    HostTest::SetUp();
    // Both empty entries are registered ahead of the real images, so a lookup has to cope with
    // them to find a match.
    reg_.add_null_slot();
    reg_.add_null_descriptor();
    // The returned addresses are kept while more images are added, so Registry has to leave
    // earlier images in place when it grows.
    retail_ = &reg_.add(tmp_ / "dumps" / "SCPH1001.BIN", 1001, "SCPH1001", false);
    bundled_ = &reg_.add(program_dir() / "bios" / "openbios.bin", 77, "openbios", true);
    reg_.install();
  }
  Registry reg_;
  // Both point into reg_ and are not freed here; they are null until SetUp has run.
  host_fixture::BiosImage* retail_ = nullptr;
  host_fixture::BiosImage* bundled_ = nullptr;
};

TEST_F(BiosCheck, IdentificationBySizeAndCrc) {
  const fs::path other = tmp_ / "other.bin";
  tw_test::write_file(other, tw_test::make_bios(5));
  // One byte more than a regular dump of 524288, to show that length counts and that the CRC then
  // covers all 524289 bytes.
  const fs::path long_file = tmp_ / "long.bin";
  tw_test::write_file(long_file, tw_test::make_bios(5, 524289));

  uint32_t crc = 0;
  uint64_t size = 0;
  EXPECT_EQ(bios_backend_for_file(retail_->path, &crc, &size), &retail_->backend);
  EXPECT_EQ(crc, retail_->image.crc32);
  EXPECT_EQ(size, 524288u);
  // Both outputs are optional: a caller that only wants the backend passes null.
  EXPECT_EQ(bios_backend_for_file(bundled_->path, nullptr, nullptr), &bundled_->backend);
  // No match is not the same as no result: an unknown image returns null but still reports its
  // size and CRC, the two numbers the mismatch message prints.
  EXPECT_EQ(bios_backend_for_file(other, &crc, &size), nullptr);
  EXPECT_EQ(crc, uint32_t(::crc32(0L, tw_test::read_file(other).data(), 524288)));
  EXPECT_EQ(bios_backend_for_file(long_file, &crc, &size), nullptr);
  EXPECT_EQ(size, 524289u);
  EXPECT_EQ(crc, uint32_t(::crc32(0L, tw_test::read_file(long_file).data(), 524289)));

  // Nothing readable as an image leaves the outputs untouched.
  ASSERT_EQ(mkfifo((tmp_ / "fifo.bin").c_str(), 0600), 0);
  fs::create_directory(tmp_ / "dir.bin");
  // The start values are set again for each name, so a stray write of zero would show. The FIFO
  // has no writer, and a plain blocking open for reading would hang the test there.
  for (const char* name : {"missing.bin", "fifo.bin", "dir.bin"}) {
    crc = 0xAAAAAAAA;
    size = 7;
    EXPECT_EQ(bios_backend_for_file(tmp_ / name, &crc, &size), nullptr) << name;
    EXPECT_EQ(crc, 0xAAAAAAAAu) << name;
    EXPECT_EQ(size, 7u) << name;
  }
  tw_test::write_file(tmp_ / "empty.bin", {});
  // An empty regular file differs from a missing one: its size of 0 is written over the 7 left by
  // the loop.
  EXPECT_EQ(bios_backend_for_file(tmp_ / "empty.bin", &crc, &size), nullptr);
  EXPECT_EQ(size, 0u);

  // A multi-GiB sparse file is sized, not read.
  const fs::path huge = tmp_ / "huge.bin";
  tw_test::write_file(huge, {});
  // The cast comes before the shift because 6 << 30 is 6442450944, which does not fit in 32 bits;
  // a size cut to 32 bits would come back as 2147483648.
  fs::resize_file(huge, uint64_t(6) << 30);
  // The CRC keeps this start value, which shows that no hash was reported; the time limit catches
  // a full read whose result was dropped.
  crc = 0xAAAAAAAA;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bios_backend_for_file(huge, &crc, &size), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(size, uint64_t(6) << 30);
  EXPECT_EQ(crc, 0xAAAAAAAAu);
}

TEST_F(BiosCheck, ValidationActivatesOrExplains) {
  // Success is more than a true result: it also points psx_bios_active at the backend and fills
  // psx_bios_image.
  EXPECT_TRUE(validate_bios_for_launch(retail_->path));
  EXPECT_EQ(psx_bios_active, &retail_->backend);
  EXPECT_EQ(psx_bios_image.crc32, retail_->image.crc32);

  const fs::path other = tmp_ / "other.bin";
  tw_test::write_file(other, tw_test::make_bios(5));
  const std::string crc = hex8(uint32_t(::crc32(0L, tw_test::read_file(other).data(), 524288)));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validate_bios_for_launch(other));
  // A missing file is refused with the same text, showing 0 bytes and CRC32 00000000. Both
  // refusals share one capture, so the expected text holds two messages in a row.
  EXPECT_FALSE(validate_bios_for_launch(tmp_ / "missing.bin"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BIOS Mismatch: That BIOS (524288 bytes, CRC32 " + crc +
                ") is not an image this build was compiled from.\n\nThis build accepts: SCPH1001 (512 KB)\n\nThe "
                "compiled-in code would execute against mismatched data and crash.\n"
                "BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000) is not an image this build was compiled "
                "from.\n\nThis build accepts: SCPH1001 (512 KB)\n\nThe compiled-in code would execute against "
                "mismatched data and crash.\n");
  EXPECT_STREQ(psx_expected_bios_label(), ".BIN");
}

// The earlier registries sit in blocks of their own so that each is gone before the next one is
// installed.
TEST_F(HostTest, AcceptedImagesList) {
  {
    Registry r;
    r.add(tmp_ / "a.bin", 1, "SCPH1001", false);
    r.add_null_slot();
    r.add(tmp_ / "b.bin", 2, "openbios", true);
    r.add(tmp_ / "c.bin", 3, "SCPH7502", false, 1048576);
    r.install();
    // Retail images appear in the order they were added, with the size divided by 1024: 1048576
    // gives 1024 KB. The empty slot and the bundled image are left out.
    EXPECT_EQ(bios_accepted_images(), "SCPH1001 (512 KB), SCPH7502 (1024 KB)");
    EXPECT_EQ(bios_pinned_image_id(), "");
  }
  {
    Registry r;
    r.add(tmp_ / "b.bin", 2, "openbios", true);
    r.install();
    // With no retail image to name, a fixed phrase takes the place of the list. An empty registry
    // gives the same phrase, so bios_registry_empty is what tells the two cases apart.
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    EXPECT_EQ(bios_pinned_image_id(), "");
  }
  Registry r;
  r.install_empty();
  EXPECT_TRUE(bios_registry_empty());
  EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
}

TEST_F(HostTest, ModelTokenSearch) {
  struct Case {
    const char* asked;
    std::vector<const char*> present;
    const char* found;  // empty: the path as asked
  };
  // SCPH1001.BIN gives the token SCPH1001, which is looked for in the folder and in its bios
  // subfolder, ignoring case. The rows show that .rom counts as an image and .txt does not, that
  // another model is no match, and that a name which exists as asked is returned unchanged.
  const std::vector<Case> cases = {
      {"SCPH1001.BIN", {"ps1-scph1001.bin"}, "ps1-scph1001.bin"},
      {"SCPH1001.BIN", {"bios/SCPH1001.ROM"}, "bios/SCPH1001.ROM"},
      {"SCPH1001.BIN", {"ps1-scph1001.txt", "bios/x-SCPH1001.rom"}, "bios/x-SCPH1001.rom"},
      {"SCPH1001.BIN", {"ps1-scph7502.bin"}, ""},
      {"x-.bin", {"x-.rom", "y-.bin"}, ""},  // an empty token matches nothing
      {"ps1-scph1001.bin", {"ps1-scph1001.bin"}, "ps1-scph1001.bin"},
  };
  for (const auto& c : cases) {
    // A fresh folder per row keeps the files of one row from answering the next.
    tw_test::TempDir d;
    for (const char* p : c.present) {
      fs::create_directories((d / p).parent_path());
      // Sixteen equal bytes are no BIOS image, so a hit here rests on the name alone.
      tw_test::write_file(d / p, Bytes(16, 1));
    }
    const fs::path want = std::string(c.found).empty() ? d / c.asked : d / c.found;
    EXPECT_EQ(TarnwheelV4::resolve_bios_rom(d / c.asked), want) << c.asked << " " << c.found;
  }
  // The token is what follows the last dash of the stem, in upper case: ps1-scph1001 gives
  // SCPH1001, a name without a dash is taken whole, and a-b- ends in a dash and leaves nothing.
  EXPECT_EQ(TarnwheelV4::bios_model_token("ps1-scph1001.bin"), "SCPH1001");
  EXPECT_EQ(TarnwheelV4::bios_model_token("openbios.bin"), "OPENBIOS");
  EXPECT_EQ(TarnwheelV4::bios_model_token("a-b-.bin"), "");
}

// The files pile up from step to step, so each new search uses a name that no earlier file could
// satisfy.
TEST_F(HostTest, BiosPathLookupNearTheProgram) {
  EXPECT_EQ(resolve_bios_path(nullptr, argv0()), fs::path());
  EXPECT_EQ(resolve_bios_path("", argv0()), fs::path());
  // Found upward from the program folder.
  tw_test::write_file(tmp_ / "install" / "bios" / "SCPH1001.BIN", Bytes(4, 1));
  EXPECT_EQ(resolve_bios_path("bios/SCPH1001.BIN", argv0()), tmp_ / "install" / "bios" / "SCPH1001.BIN");
  // By model at some level above the program.
  tw_test::write_file(tmp_ / "bios" / "ps1-scph5501.bin", Bytes(4, 1));
  EXPECT_EQ(resolve_bios_path("SCPH5501.BIN", argv0()), tmp_ / "bios" / "ps1-scph5501.bin");
  // In a tarnwheel-v4 folder above the program.
  tw_test::write_file(tmp_ / "tarnwheel-v4" / "roms" / "b.bin", Bytes(4, 1));
  EXPECT_EQ(resolve_bios_path("roms/b.bin", argv0()), tmp_ / "tarnwheel-v4" / "roms" / "b.bin");
  // Absolute and missing: as given; relative and nowhere: as given.
  EXPECT_EQ(resolve_bios_path((tmp_ / "nope.bin").c_str(), argv0()), tmp_ / "nope.bin");
  EXPECT_EQ(resolve_bios_path("nope-nothing.bin", argv0()), fs::path("nope-nothing.bin"));
  // An existing name comes back absolute.
  const fs::path rel = fs::relative(tmp_ / "bios" / "ps1-scph5501.bin");
  // On POSIX fs::absolute only puts the working folder in front, so any ".." in the relative path
  // stays in the expected value.
  EXPECT_EQ(resolve_bios_path(rel.c_str(), argv0()), fs::absolute(rel));
}

// Compared byte for byte with stderr. The dashes are spelled as UTF-8 bytes and each is followed
// by a blank, because a hex escape swallows every hex digit that comes after it.
const char kSetupHost[] =
    "Setup host \xE2\x80\x94 finish Generate & rebuild: This executable is the first-run setup host (no game/BIOS code "
    "linked).\n\nUse Generate & rebuild in the launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 "
    "it starts the game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
    "build-release/<game>.exe directly.\n";

// Builds the whole text of a prompt that cannot open a window: the explanation, then the line
// printed in place of the picker. The accepted list goes into both parts.
std::string prompt(const std::string& accepted, bool headless) {
  std::string s =
      "Tarnwheel \xE2\x80\x94 PlayStation BIOS needed: Tarnwheel requires a PlayStation BIOS.\n\nStep 1 of 2 "
      "\xE2\x80\x94 PlayStation BIOS\n\nIn the next window, select your PlayStation BIOS dump. This build requires "
      "the exact image it was compiled from: " +
      accepted +
      ". Usually named .BIN and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This "
      "is NOT the game disc \xE2\x80\x94 that is asked for next.)\n";
  const std::string picker = "Tarnwheel \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
  if (headless) {
    s += "tarnwheel: headless \xE2\x80\x94 cannot prompt for '" + picker +
         "'.\n  Supply it on the command line:  --bios <path>   (or set it in game.toml).\n";
  } else {
    s += "tarnwheel: no graphical file picker on this platform \xE2\x80\x94 '" + picker +
         "'\n  must be supplied on the command line:  --bios <path>\n  Example:  ./<game-exe> --game game.toml "
         "--bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n  (or set the path in game.toml). See the game's "
         "README, \"Building From Source\".\n";
  }
  return s;
}

TEST_F(HostTest, RuntimeBiosDecision) {
  const fs::path retail_path = tmp_ / "dumps" / "SCPH1001.BIN";
  const fs::path bundled_path = program_dir() / "bios" / "openbios.bin";
  const fs::path wrong = tmp_ / "wrong.bin";
  // Right size but not a registered image, so it is the CRC that rejects it.
  tw_test::write_file(wrong, tw_test::make_bios(9));
  const std::string mismatch_head = "BIOS Mismatch: That BIOS (524288 bytes";
  const std::string bundled_missing =
      "Bundled BIOS Missing: This build ships its own BIOS (openbios), but the bundled image is missing or does not "
      "match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.\n";

  enum Build { kEmpty, kRetail, kBundledOnly, kBoth };
  struct Case {
    const char* what;
    Build build;
    bool openbios_allowed;
    std::string cli;  // "" none
    // When false, the path in cli is still passed but must have no influence.
    bool use_cli;
    std::string bios_cfg;
    bool remove_bundled;
    bool headless;
    fs::path result;
    std::string err;  // exact, or a prefix when ending in '*'
    // True whenever the prompt is reached, even in the headless row where no window can open.
    bool picker_shown;
  };
  // A retail image comes from the command line or bios.cfg; without one the bundled image is used
  // where allowed, and the prompt is the last resort. An empty registry refuses even a retail
  // path, and a bundled-only build passes over one without a word. With both kinds, a wrong retail
  // image is reported and the bundled one is used all the same.
  const std::vector<Case> cases = {
      {"setup host", kEmpty, true, retail_path.string(), true, "", false, false, {}, kSetupHost, false},
      {"retail from the command line", kRetail, false, retail_path.string(), true, "", false, false, retail_path, "",
       false},
      {"wrong retail image", kRetail, false, wrong.string(), true, "", false, false, {}, mismatch_head + "*", false},
      {"remembered choice", kRetail, false, "", true, retail_path.string(), false, false, retail_path, "", false},
      {"command line ignored when not used", kRetail, false, wrong.string(), false, retail_path.string(), false,
       false, retail_path, "", false},
      {"prompt", kRetail, false, "", true, "", false, false, {}, prompt("SCPH1001 (512 KB)", false), true},
      {"headless prompt", kRetail, false, "", true, "", false, true, {}, prompt("SCPH1001 (512 KB)", true), true},
      {"bundled-only build", kBundledOnly, true, retail_path.string(), true, "", false, false, bundled_path, "",
       false},
      {"bundled-only, bundled image gone", kBundledOnly, true, "", true, "", true, false, {}, bundled_missing, false},
      {"bundled not allowed: prompt", kBundledOnly, false, "", true, "", false, false, {},
       prompt("(this build ships its own BIOS)", false), true},
      {"wrong retail falls back to bundled", kBoth, true, wrong.string(), true, "", false, false, bundled_path,
       mismatch_head + "*", false},
      {"no retail falls back to bundled", kBoth, true, "", true, "", false, false, bundled_path, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_fixture::reset_frontend_state();
    Registry r;
    if (c.build == kRetail || c.build == kBoth) r.add(retail_path, 1001, "SCPH1001", false);
    if (c.build == kBundledOnly || c.build == kBoth) r.add(bundled_path, 77, "openbios", true);
    if (c.build == kEmpty) r.install_empty(); else r.install();
    // Removed after the registry is filled, so the build still expects an image whose file is
    // gone.
    if (c.remove_bundled) fs::remove(bundled_path);
    s_openbios_allowed = c.openbios_allowed;
    g_headless = c.headless;
    // A file left by an earlier row would otherwise be read as the remembered choice.
    fs::remove(data_dir() / "bios.cfg");
    // The CRLF ending has to be stripped by the reader, or the path would not name the file.
    if (!c.bios_cfg.empty()) tw_test::write_text(data_dir() / "bios.cfg", c.bios_cfg + "\r\n");
    testing::internal::CaptureStderr();
    const fs::path got = resolve_bios_for_runtime(c.cli.empty() ? nullptr : c.cli.c_str(), argv0(), c.use_cli);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.result);
    if (!c.err.empty() && c.err.back() == '*') {
      // Drops the star and compares that many characters, so whatever follows the known head, such
      // as the CRC, is ignored.
      EXPECT_EQ(err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(s_bios_picker_shown, c.picker_shown);
    if (!c.result.empty()) {
      ASSERT_NE(psx_bios_active, nullptr);
      // The returned path and the active backend have to agree: identifying the file again must
      // lead to the same backend.
      EXPECT_EQ(bios_backend_for_file(c.result, nullptr, nullptr), psx_bios_active);
    }
  }
}

// A wanted id that is empty, null or not in the registry fails and leaves the output path as it
// was.
TEST_F(BiosCheck, NetplayMatchBios) {
  fs::path out = "untouched";
  EXPECT_FALSE(resolve_match_session_bios_path("", retail_->path, "", argv0(), out));
  EXPECT_FALSE(resolve_match_session_bios_path(nullptr, retail_->path, "", argv0(), out));
  EXPECT_FALSE(resolve_match_session_bios_path("scph5501", retail_->path, "", argv0(), out));
  EXPECT_EQ(out, "untouched");
  // The bundled image needs no path: the call succeeds and clears the output, even with a current
  // BIOS and a named path that do not exist.
  EXPECT_TRUE(resolve_match_session_bios_path("openbios", tmp_ / "does-not-matter", "x", argv0(), out));
  EXPECT_EQ(out, fs::path());

  // The current BIOS when it is a retail image, else the named one, else bios.cfg.
  EXPECT_TRUE(resolve_match_session_bios_path("scph1001", retail_->path, "", argv0(), out));
  EXPECT_EQ(out, retail_->path);
  EXPECT_TRUE(resolve_match_session_bios_path("scph1001", bundled_->path, retail_->path.c_str(), argv0(), out));
  EXPECT_EQ(out, retail_->path);
  tw_test::write_text(data_dir() / "bios.cfg", retail_->path.string() + "\n");
  EXPECT_TRUE(resolve_match_session_bios_path("scph1001", bundled_->path, "", argv0(), out));
  EXPECT_EQ(out, retail_->path);
  fs::remove(data_dir() / "bios.cfg");
  // Success with an empty path: the id is known, but neither the current BIOS, the named path nor
  // bios.cfg supplies the file. A true result alone therefore does not mean that a file was found.
  EXPECT_TRUE(resolve_match_session_bios_path("scph1001", bundled_->path, "", argv0(), out));
  EXPECT_EQ(out, fs::path());
}

}  // namespace
