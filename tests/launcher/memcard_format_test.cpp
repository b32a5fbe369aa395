/*
 * Formats a blank memory card image in a temporary directory and compares it with the expected
 * layout in frames of 128 bytes. It then runs the launcher model's calls for a new card, a save
 * import and a save clear, and reads the directory afterwards to see which file holds which
 * contents. Each test has its own TempDir, and launcher_model_init comes before the other model
 * calls.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devices/sio/memcard.h"
#include "launcher/model/memcard_format.h"
#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;
using tw_test::Bytes;
namespace fs = std::filesystem;

// XORs bytes 0 to 126 of a frame; byte 127 stores the result. A free directory frame gives 0xA0 ^
// 0xFF ^ 0xFF = 0xA0, as the two 0xFF bytes cancel.
uint8_t check_byte(const uint8_t* frame) {
  uint8_t x = 0;
  for (int i = 0; i < 127; ++i) x ^= frame[i];
  return x;
}

TEST(LauncherMemcard, BlankCardIsByteExact) {
  tw_test::TempDir dir;
  const fs::path card = dir / "card1.mcd";
  ASSERT_EQ(vantleui_memcard_format_file(card.c_str()), 0);
  const Bytes b = tw_test::read_file(card);
  // 1024 frames of 128 bytes. Asserted, not just expected, because the checks below index up to
  // the last byte.
  ASSERT_EQ(b.size(), 131072u);
  // Header.
  EXPECT_EQ(b[0], 'M');
  EXPECT_EQ(b[1], 'C');
  for (int i = 2; i < 127; ++i) ASSERT_EQ(b[i], 0) << i;
  // 'M' ^ 'C' is 0x4D ^ 0x43 = 0x0E, the bytes between being zero.
  EXPECT_EQ(b[127], 0x0E);
  // Directory frames 1..15: free, no next block.
  for (int f = 1; f <= 15; ++f) {
    const uint8_t* fr = b.data() + 128 * f;
    EXPECT_EQ(fr[0], 0xA0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(fr[i], 0);
    EXPECT_EQ(fr[8], 0xFF);
    EXPECT_EQ(fr[9], 0xFF);
    for (int i = 10; i < 127; ++i) EXPECT_EQ(fr[i], 0);
    EXPECT_EQ(fr[127], 0xA0);
    EXPECT_EQ(fr[127], check_byte(fr));
  }
  // Replacement frames 16..35.
  for (int f = 16; f <= 35; ++f) {
    const uint8_t* fr = b.data() + 128 * f;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fr[i], 0xFF);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(fr[i], 0);
    EXPECT_EQ(fr[8], 0xFF);
    EXPECT_EQ(fr[9], 0xFF);
    // 0xFF occurs an even number of times in the bytes checked above, so they XOR to 0.
    EXPECT_EQ(fr[127], 0x00);
  }
  for (size_t i = 36 * 128; i < 63 * 128; ++i) ASSERT_EQ(b[i], 0) << i;
  // Frame 63, the last of the first 8192 bytes, repeats the header frame.
  EXPECT_EQ(std::memcmp(b.data() + 63 * 128, b.data(), 128), 0);
  for (size_t i = 8192; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << i;

  // The card device reads it as a valid card with no block used.
  MemcardSummary summary;
  memcard_summary_path(card.c_str(), &summary);
  EXPECT_EQ(summary.valid, 1);
  for (uint8_t u : summary.used) EXPECT_EQ(u, 0);
}

TEST(LauncherMemcard, NewCardKeepsTheOldOneAsBackup) {
  tw_test::TempDir dir;
  const fs::path card = dir / "card1.mcd";
  lm_test::write_sized(card, 131072, 9);
  const Bytes old = tw_test::read_file(card);
  // A static function, as the callback slot needs a plain function pointer. It passes on the card
  // device's own reading of the file.
  struct Inspect {
    static int card(const char* path, VantleLauncherCMemcard* out) {
      MemcardSummary s;
      memcard_summary_path(path, &s);
      out->valid = s.valid;
      for (int i = 0; i < 15; ++i) out->used[i] = s.used[i];
      return 1;
    }
  };
  VantleLauncherCGameInfo g = lm_test::psx_info();
  g.memcard_inspect = Inspect::card;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  launcher_model_new_memcard(m.get(), 0, card.c_str());
  EXPECT_EQ(tw_test::read_file(dir / "card1.mcd.bak"), old);
  EXPECT_EQ(tw_test::read_file(card).size(), 131072u);
  EXPECT_EQ(m->memcard_created[0], 1);
  EXPECT_EQ(m->memcard_known[0], 1);
  EXPECT_EQ(m->memcard_valid[0], 1);
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 0), 0);
  EXPECT_STREQ(m->settings.memcard_path[0], card.c_str());

  // A folder in the card's place: nothing changes.
  const fs::path folder = dir / "folder.mcd";
  fs::create_directory(folder);
  launcher_model_new_memcard(m.get(), 1, folder.c_str());
  EXPECT_STREQ(m->settings.memcard_path[1], "");
  EXPECT_EQ(vantleui_memcard_format_file(""), -1);
  EXPECT_EQ(vantleui_memcard_format_file(nullptr), -1);
}

TEST(LauncherMemcard, SramImportAndClearKeepABackup) {
  tw_test::TempDir dir;
  const fs::path save = dir / "game.srm";
  const fs::path chosen = dir / "other.srm";
  tw_test::write_text(save, "old save");
  tw_test::write_text(chosen, "new save");
  // A named string, because g.save_path points into it and needs it alive during the calls below.
  const std::string save_path = save.string();
  VantleLauncherCGameInfo g = lm_test::snes_info();
  g.save_path = save_path.c_str();
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  launcher_model_import_sram(m.get(), chosen.c_str());
  EXPECT_EQ(tw_test::read_text(save), "new save");
  EXPECT_EQ(tw_test::read_text(dir / "game.srm.bak"), "old save");
  launcher_model_clear_sram(m.get());
  EXPECT_FALSE(fs::exists(save));
  // Both backups use one name, so the second replaces the first and "old save" is gone.
  EXPECT_EQ(tw_test::read_text(dir / "game.srm.bak"), "new save");
  // An import of a file that is not there leaves the save alone.
  tw_test::write_text(save, "kept");
  launcher_model_import_sram(m.get(), (dir / "missing.srm").c_str());
  EXPECT_EQ(tw_test::read_text(save), "kept");
}

}  // namespace
