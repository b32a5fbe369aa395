// The bundled boot ROM boots discs on the whole machine (real devices,
// interrupts live) through the stand-in's dispatch: the demo disc with its
// picture, sound, disc file and pad, and discs that cannot boot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/crc32.h"
#include "tests/standin/machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_BOOTROM

constexpr uint32_t kStatus = 0x801FF000u;  // the demo's status block
constexpr uint32_t kBootState = 0x8000F008u;

struct DemoStatus {
  uint32_t magic, frames, obj_x, obj_y, file_size, file_crc, mdec_words, pad, stage, errors, card;
};

DemoStatus status_of(const Machine& m) {
  DemoStatus s;
  uint32_t* w = &s.magic;
  for (int i = 0; i < 11; ++i) w[i] = m.read32(kStatus + 4u * i);
  return s;
}

// TW_SCREEN_DUMP=<file> keeps the last screen a test looked at (raw
// 0xFFRRGGBB words, 320x240) for reviewing it by eye.
void dump_screen_if_asked(const std::vector<uint32_t>& px) {
  const char* dump = std::getenv("TW_SCREEN_DUMP");
  if (!dump) return;
  std::FILE* f = std::fopen(dump, "wb");
  if (!f) return;
  std::fwrite(px.data(), 4, px.size(), f);
  std::fclose(f);
}

// Values recorded from a reviewed run of the demo (its picture checked by
// eye: the cube, the ball, the MDEC picture, the floor and the four status
// lines).
constexpr int kDemoFrames = 120;
constexpr uint32_t kDemoVramCrc = 0x5b5534b5u;
constexpr uint32_t kDemoAudioCrc = 0x0ac5f736u;

TEST(DemoDisc, BootsThroughTheBootRomWithTheRecordedPictureAndSound) {
  TempDir cards;
  Machine m;
  m.boot(TW_BOOTROM, TW_DEMO_CUE, kDemoFrames, 0xFFFF, 0, cards.str());
  const std::string tty = m.tty();
  EXPECT_NE(tty.find("boot: entering cdrom:\\TWDM_000.01;1 at 80010000"), std::string::npos) << tty;
  EXPECT_EQ(m.read32(kBootState), 2u);
  const DemoStatus s = status_of(m);
  EXPECT_EQ(s.magic, 0x4D445754u);
  EXPECT_EQ(s.stage, 6u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_GE(s.frames, 60u) << "the demo runs at the display's rate once booted";
  EXPECT_EQ(s.mdec_words, 1024u) << "eight 16x16 macroblocks of 15-bit pixels";

  // The file the demo read after boot, against the file put on the disc.
  const Bytes level = read_file(std::string(TW_DEMO_DIR) + "/root/DATA/LEVEL.DAT");
  EXPECT_EQ(s.file_size, level.size());
  EXPECT_EQ(s.file_crc, crc32_compute(level.data(), level.size()));

  // The save it wrote landed in the card file.
  EXPECT_EQ(s.card, uint32_t('G'));
  const Bytes card = read_file(cards / "card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 64 * 128), 21), "SCTARNWHEEL DEMO SAVE");
  EXPECT_EQ(card[64 * 128 + 64], uint8_t(s.file_crc));
  EXPECT_EQ(card[128], 0x51);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 128 + 10), 16), "BATWDM-00001DEMO");

  int w = 0, h = 0;
  dump_screen_if_asked(m.screen(&w, &h));
  EXPECT_EQ(m.vram_crc(), kDemoVramCrc);
  EXPECT_EQ(m.audio_crc, kDemoAudioCrc);
  EXPECT_GT(m.audio_energy, 0u) << "the voice and its reverb are heard";
}

// EDC of a Mode 2 Form 1 sector, bit by bit (the disc maker uses a table).
uint32_t edc_bitwise(const uint8_t* p, size_t n) {
  uint32_t e = 0;
  for (size_t i = 0; i < n; ++i) {
    e ^= p[i];
    for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
  }
  return e;
}

TEST(DemoDisc, DataSectorsCarrySyncHeaderAndEdc) {
  const Bytes bin = read_file(std::string(TW_DEMO_DIR) + "/demo.bin");
  const Bytes iso = read_file(std::string(TW_DEMO_DIR) + "/demo.iso");
  ASSERT_EQ(iso.size() % 2048, 0u);
  const size_t sectors = iso.size() / 2048;
  ASSERT_GT(bin.size(), sectors * 2352);
  auto bcd = [](uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); };
  for (size_t lba = 0; lba < sectors; ++lba) {
    const uint8_t* s = bin.data() + lba * 2352;
    SCOPED_TRACE(lba);
    ASSERT_EQ(s[0], 0);
    ASSERT_EQ(s[11], 0);
    for (int i = 1; i < 11; ++i) ASSERT_EQ(s[i], 0xFF);
    const uint32_t a = uint32_t(lba) + 150;
    ASSERT_EQ(s[12], bcd(a / 4500));
    ASSERT_EQ(s[13], bcd(a / 75 % 60));
    ASSERT_EQ(s[14], bcd(a % 75));
    ASSERT_EQ(s[15], 2) << "Mode 2";
    ASSERT_EQ(std::memcmp(s + 16, s + 20, 4), 0) << "subheader copies";
    ASSERT_EQ(std::memcmp(s + 24, iso.data() + lba * 2048, 2048), 0);
    ASSERT_EQ(load_le32(s + 2072), edc_bitwise(s + 16, 2056));
  }
}

TEST(DemoDisc, RunsTheSameTwice) {
  Machine a, b;
  a.boot(TW_BOOTROM, TW_DEMO_CUE, 90);
  const uint32_t vram = a.vram_crc(), audio = a.audio_crc;
  b.boot(TW_BOOTROM, TW_DEMO_CUE, 90);
  EXPECT_EQ(b.vram_crc(), vram);
  EXPECT_EQ(b.audio_crc, audio);
}

TEST(DemoDisc, PadMovesTheBall) {
  Machine still, moved;
  still.boot(TW_BOOTROM, TW_DEMO_CUE, 100);
  const DemoStatus s0 = status_of(still);
  const uint32_t vram_still = still.vram_crc();
  // Right held (active low) from frame 60 on.
  moved.boot(TW_BOOTROM, TW_DEMO_CUE, 100, uint16_t(0xFFFF & ~0x0020), 60);
  const DemoStatus s1 = status_of(moved);
  EXPECT_EQ(s0.obj_x, 144u);
  EXPECT_GT(s1.obj_x, s0.obj_x + 20) << "two pixels a frame while held";
  EXPECT_EQ(s1.obj_y, s0.obj_y);
  EXPECT_EQ(s1.pad, 0xFFDFu);
  EXPECT_NE(moved.vram_crc(), vram_still) << "the ball is drawn where it moved";
}

// Discs made as the world makes them: a folder, xorriso, then Mode 2 sectors.
class BadDisc : public ::testing::Test {
 protected:
  TempDir dir_;

  std::string make_disc(const std::string& cnf, const std::string& exe_name, const Bytes& exe) {
    const fs::path root = dir_ / "root";
    fs::remove_all(root);
    fs::create_directories(root);
    if (!cnf.empty()) write_text(root / "SYSTEM.CNF", cnf);
    if (!exe_name.empty()) write_file(root / exe_name, exe);
    write_text(root / "README.TXT", "not a game\n");
    std::string out;
    fs::remove(dir_ / "disc.iso");
    EXPECT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir_ / "disc.iso").string(),
                           "-padding", "0", "-map", root.string(), "/", "-commit"},
                          &out),
              0)
        << out;
    const std::string cue = (dir_ / "disc.cue").string();
    EXPECT_EQ(run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso",
                           (dir_ / "disc.iso").string(), "-o", cue},
                          &out),
              0)
        << out;
    return cue;
  }
  static Bytes demo_exe() { return read_file(std::string(TW_DEMO_DIR) + "/root/TWDM_000.01"); }
};

TEST_F(BadDisc, EachGetsAClearMessageAndNoCrash) {
  struct Case {
    const char* name;
    std::string cnf;
    std::string exe_name;
    int patch;  // 0 none, 1 header claims more text than the file has, 2 not an EXE
    const char* message;
    uint32_t state;
  };
  const Case cases[] = {
      {"no SYSTEM.CNF", "", "GAME.EXE", 0, "boot: error: NO SYSTEM.CNF ON THE DISC", 0xE3},
      {"SYSTEM.CNF names a missing file", "BOOT = cdrom:\\MISSING.EXE;1\r\n", "GAME.EXE", 0,
       "boot: error: FILE NAMED IN SYSTEM.CNF NOT FOUND: cdrom:\\MISSING.EXE;1", 0xE3},
      {"SYSTEM.CNF without BOOT", "TCB = 4\n", "GAME.EXE", 0, "boot: error: SYSTEM.CNF HAS NO BOOT LINE", 0xE3},
      {"EXE header lies about its size", "BOOT = cdrom:\\GAME.EXE;1\n", "GAME.EXE", 1,
       "boot: error: BAD EXECUTABLE: HEADER SIZE LARGER THAN FILE", 0xE4},
      {"not a PS-X EXE", "BOOT = cdrom:\\GAME.EXE;1\n", "GAME.EXE", 2, "boot: error: BAD EXECUTABLE: NOT A PS-X EXE",
       0xE4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes exe = demo_exe();
    ASSERT_GT(exe.size(), 4096u);
    if (c.patch == 1) {
      const uint32_t lie = uint32_t(exe.size()) - 2048 + 0x10000;
      for (int i = 0; i < 4; ++i) exe[0x1C + i] = uint8_t(lie >> (8 * i));
    } else if (c.patch == 2) {
      exe[0] = 'X';
    }
    const std::string cue = make_disc(c.cnf, c.exe_name, exe);
    Machine m;
    m.boot(TW_BOOTROM, cue, 60);
    const std::string tty = m.tty();
    EXPECT_NE(tty.find(c.message), std::string::npos) << tty;
    EXPECT_EQ(m.read32(kBootState), c.state);
    EXPECT_EQ(tty.find("boot: entering"), std::string::npos);
  }
}

TEST(BootRom, NoDiscGetsAClearMessage) {
  Machine m;
  m.boot(TW_BOOTROM, "", 30);
  EXPECT_NE(m.tty().find("boot: error: NO DISC"), std::string::npos) << m.tty();
  EXPECT_EQ(m.read32(kBootState), 0xE1u);
}

TEST(BootRom, ErrorScreenShowsText) {
  // The error screen: a dark blue picture with white text on it.
  Machine m;
  m.boot(TW_BOOTROM, "", 30);
  int w = 0, h = 0;
  const auto px = m.screen(&w, &h);
  int white = 0, blue = 0;
  for (uint32_t p : px) {
    if ((p & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) > 0xC0) ++white;
    if ((p & 0xFF) > 0x30 && ((p >> 16) & 0xFF) < 0x10) ++blue;
  }
  dump_screen_if_asked(px);
  EXPECT_GT(blue, w * h / 2);
  EXPECT_GT(white, 200) << "the lines of text";
}

TEST(BootRom, ImageIsTheBundledSize) {
  const Bytes rom = read_file(TW_BOOTROM);
  EXPECT_EQ(rom.size(), 524288u);
}

#endif

}  // namespace
