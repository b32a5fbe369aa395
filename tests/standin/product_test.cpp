// The product executable for the demo disc, built through the code
// generator's road (generate, then the product linked with the stand-in):
// it boots the disc headless through the bundled boot ROM with the recorded
// picture and sound, the demo's save lands in the card file, and a product
// made for one BIOS image refuses any other with its message.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

// Runs products from a program folder of their own: a link to the binary,
// so the folder the product searches for bios/openbios.bin is prog.
class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    for (const char* v : {"PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_BIOS_HLE",
                          "PSX_LOAD_SLOT", "TW_PROBE_FRAMES", "TW_PROBE_REPORT"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    // A child that exits on purpose is not this test's leak subject;
    // crashes and undefined behaviour still fail the run.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Lays out the program folder: the product and, unless told otherwise,
  // the bundled boot ROM beside it.
  void install(const std::string& product, const Bytes* rom = nullptr) {
    const fs::path link = prog_ / "tarnwheel";
    fs::remove(link);
    fs::create_symlink(kBuild / product, link);
    fs::create_directories(prog_ / "bios");
    write_file(prog_ / "bios/openbios.bin", rom ? *rom : read_file(kBuild / "bios/openbios.bin"));
  }

  int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(prog_ / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML,
                                     "--disc", TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, &out_, prog_);
  }

  bool has(const std::string& text) const { return out_.find(text) != std::string::npos; }

  TempDir dir_;
  fs::path prog_ = dir_ / "prog";
  EnvGuard env_;
  std::string out_;
};

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

TEST_F(Product, RefusesABiosItWasNotMadeFor) {
  const Bytes rom = read_file(TW_PLAYER_BIOS);
  ASSERT_EQ(rom.size(), 524288u);
  Bytes changed = rom;
  changed[0x1234] ^= 0x01;
  const fs::path other = dir_ / "other.bin", short_file = dir_ / "short.bin";
  write_file(other, changed);
  write_file(short_file, Bytes(rom.begin(), rom.begin() + 1000));

  // Made for the player's BIOS file: another image, or a file of the wrong
  // size, is named with its size and CRC-32 and the images the build takes.
  struct Case {
    fs::path bios;
    uint64_t size;
    uint32_t crc;
  } cases[] = {{other, changed.size(), crc32_compute(changed.data(), changed.size())},
               {short_file, 1000, crc32_compute(rom.data(), 1000)}};
  install("tarnwheel_demo_playerbios");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bios.string());
    EXPECT_EQ(run({"--bios", c.bios.string()}), 1) << out_;
    EXPECT_TRUE(has("BIOS Mismatch: That BIOS (" + std::to_string(c.size) + " bytes, CRC32 " + hex8(c.crc) +
                    ") is not an image this build was compiled from.\n\nThis build accepts: PLAYERBIOS (512 KB)"))
        << out_;
    EXPECT_TRUE(has("tarnwheel: no BIOS selected; exiting.\n")) << out_;
    EXPECT_FALSE(has("tarnwheel runtime: loading BIOS")) << out_;
  }

  // Made for the bundled boot ROM: a changed image beside it is not used.
  install("tarnwheel_demo", &changed);
  EXPECT_EQ(run({}), 1) << out_;
  EXPECT_TRUE(has("Bundled BIOS Missing: This build ships its own BIOS (openbios), but the bundled image is "
                  "missing or does not match."))
      << out_;
  EXPECT_TRUE(has("tarnwheel: no BIOS selected; exiting.\n")) << out_;
}

// The report of the probe build: key=value lines.
std::map<std::string, std::string> read_report(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_text(p));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

uint32_t hex(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Values recorded from a reviewed run of the product (the picture checked by
// eye from the report's .ppm: the cube, the ball, the MDEC picture and the
// floor; the sound from the SPU frames the host audio pump rendered).
constexpr int kFrames = 150;
constexpr uint32_t kProductVramCrc = 0x5c58c278u;
constexpr uint32_t kProductSpuCrc = 0x52fe2325u;

TEST_F(Product, BootsTheDemoDiscThroughTheBootRom) {
  if (std::string(TW_HOST_PENDING).size())
    GTEST_SKIP() << "session entry points still pending: " << TW_HOST_PENDING;
  install("tarnwheel_demo_probe");
  const fs::path report = dir_ / "report.txt";
  env_.set("TW_PROBE_FRAMES", std::to_string(kFrames));
  env_.set("TW_PROBE_REPORT", report.string());
  ASSERT_EQ(run({}), 0) << out_;
  EXPECT_TRUE(has("bios_boot=LLE (real intro)  image=openbios\n")) << out_;
  EXPECT_TRUE(has("tarnwheel runtime: executing from PC=0xBFC00000\n")) << out_;
  EXPECT_TRUE(has("tarnwheel runtime: execution completed")) << out_;

  auto r = read_report(report);
  ASSERT_EQ(r["frames"], std::to_string(kFrames)) << read_text(report);
  const std::string tty = read_text(report.string() + ".tty");
  EXPECT_NE(tty.find("boot: entering cdrom:\\TWDM_000.01;1 at 80010000"), std::string::npos) << tty;
  // The demo's status block: magic, frames, x, y, file size, file CRC, MDEC
  // words, pad, stage, errors, card.
  EXPECT_EQ(hex(r["status0"]), 0x4D445754u);
  EXPECT_EQ(hex(r["status8"]), 6u) << "every stage of the demo ran";
  EXPECT_EQ(hex(r["status9"]), 0u) << "no errors";
  EXPECT_GE(hex(r["status1"]), 60u);
  EXPECT_EQ(hex(r["status6"]), 1024u) << "the MDEC picture was decoded";
  const Bytes level = read_file(std::string(TW_DEMO_DIR) + "/root/DATA/LEVEL.DAT");
  EXPECT_EQ(hex(r["status4"]), level.size());
  EXPECT_EQ(hex(r["status5"]), crc32_compute(level.data(), level.size())) << "the file read from the disc";

  // Sound was rendered in step with guest time (735 frames of 44.1 kHz a
  // video frame) and was not silence.
  EXPECT_GT(std::stoull(r["spu_frames"]), uint64_t(kFrames - 10) * 735);
  EXPECT_GT(std::stoull(r["spu_energy"]), 0u);
  EXPECT_EQ(hex(r["vram_crc"]), kProductVramCrc) << "picture in " << report << ".ppm";
  EXPECT_EQ(hex(r["spu_crc"]), kProductSpuCrc);

  // The save the demo wrote, in the card file of the save folder.
  EXPECT_EQ(hex(r["status10"]), uint32_t('G'));
  const Bytes card = read_file(dir_ / "saves/card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 64 * 128), 21), "SCTARNWHEEL DEMO SAVE");
  EXPECT_EQ(card[64 * 128 + 64], uint8_t(hex(r["status5"])));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 128 + 10), 16), "BATWDM-00001DEMO");
}

TEST_F(Product, RunsTheSameTwice) {
  if (std::string(TW_HOST_PENDING).size())
    GTEST_SKIP() << "session entry points still pending: " << TW_HOST_PENDING;
  install("tarnwheel_demo_probe");
  std::map<std::string, std::string> reports[2];
  for (auto& r : reports) {
    fs::remove_all(dir_ / "saves");
    env_.set("TW_PROBE_FRAMES", "90");
    env_.set("TW_PROBE_REPORT", (dir_ / "r.txt").string());
    ASSERT_EQ(run({}), 0) << out_;
    r = read_report(dir_ / "r.txt");
  }
  EXPECT_EQ(reports[0]["vram_crc"], reports[1]["vram_crc"]);
  EXPECT_EQ(reports[0]["spu_crc"], reports[1]["spu_crc"]);
  EXPECT_EQ(reports[0]["cycles"], reports[1]["cycles"]);
}

#endif

}  // namespace
