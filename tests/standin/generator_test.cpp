// The code-generation stand-in's command line: generate on the demo disc
// with the bundled boot ROM or a player's BIOS, a wrong disc (exit 3) and a
// BIOS of the wrong size; its progress events are one JSON object a line.
#include <gtest/gtest.h>

#include <sstream>

#include "standin/standin.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_BOOTROM

class Generator : public ::testing::Test {
 protected:
  TempDir root_;

  void SetUp() override {
    // A project root with the sources the generator reads and a game.toml
    // like the demo's.
    fs::create_directory_symlink(source_dir() / "bootrom", root_ / "bootrom");
    fs::create_directory_symlink(source_dir() / "tools", root_ / "tools");
    write_text(root_ / "game.toml",
               "[game]\nname = \"Tarnwheel Demo\"\nid = \"TWDM-00001\"\nexe = \"x\"\n"
               "disc_serials = [\"TWDM-00001\"]\n[recompiler]\nseeds = \"s.txt\"\n");
  }

  int generate(const std::string& disc, const std::string& bios, std::string* out) {
    std::vector<std::string> argv = {"python3", (source_dir() / "tarnwheel/tarnwheel_cli.py").string(),
                                     "generate", "--project-root", root_.str(), "--config",
                                     (root_ / "game.toml").string(), "--disc", disc};
    if (!bios.empty()) argv.insert(argv.end(), {"--bios", bios});
    argv.insert(argv.end(), {"--gen-marker", "TWDM_000.01_dispatch.c", "--json-progress"});
    return run_program(argv, out);
  }

  std::string registry() { return read_text(root_ / "generated/bios_registry.c"); }
};

// Every line is one JSON object with an "event" field written without blanks.
void expect_event_lines(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_NE(line.find("\"event\":\""), std::string::npos) << line;
    ++n;
  }
  EXPECT_GT(n, 2);
}

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08Xu", v);
  return b;
}

TEST_F(Generator, BundledBootRomRecordMatchesTheBuildsImage) {
  std::string out;
  ASSERT_EQ(generate(TW_DEMO_CUE, "", &out), 0) << out;
  expect_event_lines(out);
  EXPECT_NE(out.find("\"event\":\"result\""), std::string::npos) << out;
  const Bytes rom = read_file(TW_BOOTROM);
  StandinImageId id;
  standin_image_id(rom.data(), rom.size(), &id);
  const std::string reg = registry();
  EXPECT_NE(reg.find(hex8(id.crc32)), std::string::npos) << reg;
  EXPECT_NE(reg.find(hex8(id.wordsum)), std::string::npos) << reg;
  EXPECT_NE(reg.find(id.sha256), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"openbios\",\n    1,"), std::string::npos) << reg;
  EXPECT_TRUE(fs::is_regular_file(root_ / "generated/TWDM_000.01_dispatch.c"));
  // The sources compile against the runtime's headers.
  EXPECT_EQ(run_program({"cc", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-I", source_dir().string(),
                         (root_ / "generated/bios_registry.c").string()},
                        &out),
            0)
      << out;
}

TEST_F(Generator, PlayersBiosIsDescribedAsGiven) {
  const Bytes bios = make_bios(9);
  write_file(root_ / "ps1-scph1001.bin", bios);
  std::string out;
  ASSERT_EQ(generate(TW_DEMO_CUE, (root_ / "ps1-scph1001.bin").string(), &out), 0) << out;
  StandinImageId id;
  standin_image_id(bios.data(), bios.size(), &id);
  const std::string reg = registry();
  EXPECT_NE(reg.find(hex8(id.crc32)), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"SCPH1001\",\n    0,"), std::string::npos) << reg;
}

TEST_F(Generator, WrongDiscExits3AndBadBiosExits1) {
  // Another game's disc: its SYSTEM.CNF names another serial.
  const fs::path disc_root = root_ / "other";
  fs::create_directories(disc_root);
  write_text(disc_root / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_999.01;1\n");
  write_text(disc_root / "SLUS_999.01", "x");
  std::string out;
  ASSERT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (root_ / "o.iso").string(),
                         "-map", disc_root.string(), "/", "-commit"},
                        &out),
            0)
      << out;
  EXPECT_EQ(generate((root_ / "o.iso").string(), "", &out), 3) << out;
  EXPECT_NE(out.find("\"event\":\"error\""), std::string::npos) << out;
  EXPECT_NE(out.find("SLUS-99901"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root_ / "generated/bios_registry.c"));

  write_file(root_ / "short.bin", make_bios(1, 1000));
  EXPECT_EQ(generate(TW_DEMO_CUE, (root_ / "short.bin").string(), &out), 1) << out;
  EXPECT_NE(out.find("is 1000 bytes (expected 524288)"), std::string::npos) << out;
}

TEST_F(Generator, RebuildTakesTheLaunchersArgumentsAndNeedsGeneratedSources) {
  // The argument vectors of the rebuild and optimisation passes as the
  // launcher passes them; without generated sources both stop with a message.
  const std::string cli = (source_dir() / "tarnwheel/tarnwheel_cli.py").string();
  const std::vector<std::string> common = {"python3", cli, "rebuild", "--project-root", root_.str(),
                                           "--config", (root_ / "game.toml").string(), "--build-dir",
                                           (root_ / "build").string(), "--target", "tarnwheel",
                                           "--exe-basename", "tarnwheel", "--disc", TW_DEMO_CUE};
  for (const std::vector<std::string>& tail :
       {std::vector<std::string>{"--no-pgo", "--prune-after", "build-intermediates", "--json-progress"},
        std::vector<std::string>{"--force-pgo", "--pgo-video", "--json-progress"}}) {
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), tail.begin(), tail.end());
    std::string out;
    EXPECT_EQ(run_program(argv, &out), 1) << out;
    EXPECT_NE(out.find("{\"event\":\"error\",\"message\":\"no generated sources in"), std::string::npos) << out;
  }
}

#endif

}  // namespace
