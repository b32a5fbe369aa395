/*
 * Checks ROM patching at two levels, on files a Python script generates into a temporary folder
 * for each test. The lower tests feed a source and a patch straight to the appliers and compare
 * the result with a .want file, or expect a refusal that hands back no buffer. The upper tests
 * fill in game info and settings, initialise a model with a ROM path, and let the model write the
 * patched file. They then compare that file, and the paths, checksums and status the model
 * records, with the same fixtures. Initialisation has to come first, since the patch step works on
 * a ROM the model has already verified.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/model/crc32.h"
#include "launcher/model/ips_patch.h"
#include "launcher/model/sha1.h"
#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;
using tw_test::Bytes;
namespace fs = std::filesystem;

// The fixtures come from tests/launcher/fixtures/make_patches.py.
class LauncherPatch : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on missing fixtures.
  void SetUp() override {
    const fs::path script = tw_test::source_dir() / "tests/launcher/fixtures/make_patches.py";
    std::string output;
    ASSERT_EQ(tw_test::run_program({"python3", script.string(), dir_.str()}, &output), 0) << output;
  }
  Bytes file(const std::string& name) { return tw_test::read_file(dir_ / name); }
  tw_test::TempDir dir_;
};

TEST_F(LauncherPatch, FixturesApplyOrAreRefused) {
  struct Case {
    const char* name;
    const char* patch;
    bool applies;
    int format;
  };
  const Case cases[] = {
      {"empty", "empty.ips", true, 1},     {"grow", "grow.ips", true, 1},         {"run", "run.ips", true, 1},
      {"wide", "wide.ips", true, 2},       {"noterm", "noterm.ips", true, 1},     {"all", "all.bps", true, 3},
      {"badcrc", "badcrc.bps", false, 3},  {"othersrc", "othersrc.bps", false, 3}, {"huge", "huge.bps", false, 3},
      {"outside", "outside.bps", false, 3}, {"ahead", "ahead.bps", false, 3},     {"longnum", "longnum.bps", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes src = file(std::string(c.name) + ".src");
    const Bytes patch = file(c.patch);
    // The format is also reported for patches that are refused later: badcrc.bps still gives 3.
    EXPECT_EQ(ips_detect_format(patch.data(), patch.size()), c.format);
    // Junk start values expose a call that reports success without setting its outputs. The
    // pointer must not be freed after a refusal, which is why those cases continue before the
    // free.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t size = 77;
    const int ok = rom_patch_apply(src.data(), src.size(), patch.data(), patch.size(), &out, &size);
    ASSERT_EQ(ok, c.applies ? 1 : 0);
    if (!c.applies) continue;
    EXPECT_EQ(Bytes(out, out + size), file(std::string(c.name) + ".want"));
    std::free(out);
  }
  const Bytes grow = file("grow.want");
  EXPECT_EQ(grow.size(), 0x104u);
}

TEST_F(LauncherPatch, MalformedPatchesAllocateNothing) {
  const Bytes src = file("all.src");
  const Bytes bps = file("all.bps");
  struct Case {
    const char* name;
    Bytes patch;
  };
  // Keeps the first n bytes; n must not exceed the size, and the subtractions below rely on the
  // fixtures being long enough.
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  const Bytes ips_ok = file("grow.ips");
  Bytes long_number = {'B', 'P', 'S', '1'};
  // In a BPS number the top bit marks the last byte, so eleven 0x00 bytes are a number that has
  // still not ended.
  for (int i = 0; i < 11; ++i) long_number.push_back(0x00);
  long_number.resize(40, 0);
  // The two IPS32 cases test different bounds. The first starts at 0x40000000, already past the
  // limit. The second starts at 0x0FFFFFFF, the last byte inside it, but its run of 0xFFFF bytes
  // would end at 0x1000FFFE, so checking the offset alone would let it through.
  const Case cases[] = {
      {"IPS record cut short", cut(ips_ok, ips_ok.size() - 6)},
      {"IPS header only", cut(ips_ok, 5)},
      {"unknown header", Bytes{'N', 'O', 'P', 'E', '!', 'E', 'O', 'F'}},
      {"BPS cut", cut(bps, bps.size() - 1)},
      {"BPS number over ten bytes", long_number},
      {"IPS32 offset past 256 MiB",
       Bytes{'I', 'P', 'S', '3', '2', 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 'E', 'E', 'O', 'F'}},
      {"IPS run past 256 MiB",
       Bytes{'I', 'P', 'S', '3', '2', 0x0F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x11, 'E', 'E', 'O', 'F'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(rom_patch_apply(src.data(), src.size(), c.patch.data(), c.patch.size(), &out, &size), 0);
    EXPECT_EQ(out, nullptr);
  }
  uint8_t* out = nullptr;
  size_t size = 0;
  // A null source with a nonzero length and a null output pointer are both refused with 0.
  EXPECT_EQ(ips_apply(nullptr, 4, ips_ok.data(), ips_ok.size(), &out, &size), 0);
  EXPECT_EQ(bps_apply(src.data(), src.size(), bps.data(), bps.size(), nullptr, &size), 0);
}

std::string sha1_of(const Bytes& b) {
  uint8_t d[20];
  vantleui_sha1_compute(b.data(), b.size(), d);
  // 20 digest bytes give 40 hex digits plus the terminator.
  char hex[41];
  vantleui_sha1_hex(d, hex);
  return hex;
}

TEST_F(LauncherPatch, PreparedRomCache) {
  // A cartridge that verifies by SHA-1 alone, and the BPS made for it.
  const fs::path rom = dir_ / "game";
  tw_test::write_file(rom, file("all.src"));
  const std::string rom_sha1 = sha1_of(file("all.src"));
  const std::string want_sha1 = sha1_of(file("all.want"));
  // Holds a pointer into rom_sha1, so that string has to outlive the models below.
  const char* listed[] = {rom_sha1.c_str()};
  const fs::path cache = dir_ / "cache";
  fs::create_directory(cache);

  struct Case {
    const char* name;
    const char* patch;
    const char* expected_sha1;
    int want;
    const char* status;
  };
  // The cases share one cache folder and run in order. "another release" uses the same patch as
  // the first case, so a finished file for that pair is already there and must still be refused.
  const Case cases[] = {
      {"prepared", "all.bps", "", 1, "Patch prepared and checksum-verified."},
      {"another release", "all.bps", "0000000000000000000000000000000000000000", 0,
       "This executable was built for a different patch release."},
      {"rejected", "badcrc.bps", "", 0, "Patch rejected: wrong source, invalid data, or checksum failure."},
      {"missing patch", "gone.bps", "", 0, "Could not read the source ROM or patch file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VantleLauncherCGameInfo g = lm_test::snes_info();
    g.rom_sha1 = listed;
    g.rom_sha1_count = 1;
    g.rom_patch_available = 1;
    // A named string keeps the pointer stored in the game info valid for the whole iteration.
    const std::string cache_dir = cache.string();
    g.rom_patch_cache_dir = cache_dir.c_str();
    g.rom_patch_expected_sha1 = c.expected_sha1;
    VantleLauncherCSettings s = lm_test::zero_settings();
    s.rom_patch_enabled = 1;
    std::snprintf(s.rom_patch_path, sizeof s.rom_patch_path, "%s", (dir_ / c.patch).c_str());
    Model m;
    launcher_model_init(m.get(), &s, &g, rom.c_str());
    ASSERT_EQ(launcher_model_rom_verified(m.get()), 1);
    EXPECT_EQ(launcher_model_prepare_rom_patch(m.get()), c.want);
    EXPECT_STREQ(m->patch_status, c.status);
    if (!c.want) {
      EXPECT_STREQ(m->patched_rom_path, "");
      continue;
    }
    // The name joins the SHA-1 of the ROM and that of the patch, so changing either one leads to a
    // different cache file.
    const std::string name = cache.string() + "/" + rom_sha1 + "-" + sha1_of(file(c.patch)) + ".rom";
    EXPECT_EQ(m->patched_rom_path, name);
    EXPECT_EQ(tw_test::read_file(name), file("all.want"));
    EXPECT_FALSE(fs::exists(name + ".tmp"));
    EXPECT_EQ(m->settings.rom_patch_sha1, want_sha1);
    EXPECT_EQ(m->patched_rom_sha1, want_sha1);
    EXPECT_EQ(std::string(m->settings.rom_patch_source), rom.string());
    char crc[9];
    const Bytes result = file("all.want");
    // Padded to eight digits, so a checksum with leading zeros still matches the stored text.
    std::snprintf(crc, sizeof crc, "%08x", vantleui_crc32_compute(result.data(), result.size()));
    EXPECT_STREQ(m->settings.rom_patch_crc32, crc);
    EXPECT_STREQ(launcher_model_effective_rom_path(m.get()), name.c_str());
  }
}

TEST_F(LauncherPatch, Msu1PatchIsWrittenBesideTheRomAndSelected) {
  const fs::path rom = dir_ / "Game.sfc";
  tw_test::write_file(rom, file("grow.src"));
  const Bytes src = file("grow.src");
  const std::string patch = (dir_ / "grow.ips").string();
  VantleLauncherCGameInfo g = lm_test::snes_info();
  g.rom_crc32_known = 1;
  g.rom_crc32 = vantleui_crc32_compute(src.data(), src.size());
  g.msu1_available = 1;
  g.msu1_patch_path = patch.c_str();
  Model m;
  launcher_model_init(m.get(), nullptr, &g, rom.c_str());
  ASSERT_EQ(m->msu1_patch_offer, 1);
  launcher_model_apply_msu1_patch(m.get());
  // The result goes to a new name beside the ROM. The source file stays as it was, and the second
  // model below starts from it again.
  const fs::path out = dir_ / "Game.msu1.sfc";
  EXPECT_EQ(tw_test::read_file(out), file("grow.want"));
  EXPECT_EQ(std::string(m->rom_path), out.string());
  EXPECT_EQ(m->msu1_patch_done, 1);
  EXPECT_EQ(m->msu1_patch_offer, 0);

  // Skipping withdraws the offer for good.
  Model s;
  launcher_model_init(s.get(), nullptr, &g, rom.c_str());
  launcher_model_skip_msu1_patch(s.get());
  EXPECT_EQ(s->msu1_patch_offer, 0);
  // Done is set after a skip as well, so it means the offer is settled, not that a patch was
  // applied. Choosing the same ROM again does not reopen it.
  EXPECT_EQ(s->msu1_patch_done, 1);
  launcher_model_set_rom(s.get(), rom.c_str());
  EXPECT_EQ(s->msu1_patch_offer, 0);
}

}  // namespace
