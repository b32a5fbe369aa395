// The game, system and save panels' rules: art sizes, placeholder, browse
// texts, card tiles and names, the battery save probe and name cut, the
// system panel's buttons and the password editor; plus headless frames of
// the panels with hostile texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "launcher/pages/launcher_game_panels.h"
#include "launcher/shell/launcher_pages.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

using namespace game_panels;

TEST(GamePanel, ArtHeightIsClampedAfterWhatTheRowsNeed) {
  struct Case {
    float avail;
    bool disc, multi, save, pw, msu1;
    float want;
  } cases[] = {
      {2000, true, false, false, false, false, 368},  // tall window stops growing
      {100, true, false, false, false, false, 248},   // short window keeps 248
      {318 + 300, true, false, false, false, false, 300},
      {198 + 300, false, false, false, false, false, 300},
      {318 + 62 + 300, true, true, false, false, false, 300},
      {198 + 96 + 96 + 300, false, false, true, true, false, 300},
      {198 + 198 + 250, false, false, false, false, true, 250},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(art_height(c.avail, c.disc, c.multi, c.save, c.pw, c.msu1), c.want) << c.avail;
}

TEST(GamePanel, BoxArtKeepsItsAspectAndFitsTheWidth) {
  struct Case {
    float art_h, tw, th, avail, w, h;
  } cases[] = {
      {300, 100, 150, 400, 200, 300},   // narrower than the panel: full height
      {300, 800, 400, 360, 360, 180},   // wider than the panel: scaled to its width
      {248, 512, 512, 400, 248, 248},
  };
  for (const Case& c : cases) {
    const Size s = boxart_size(c.art_h, c.tw, c.th, c.avail);
    EXPECT_FLOAT_EQ(s.w, c.w);
    EXPECT_FLOAT_EQ(s.h, c.h);
    EXPECT_LE(s.w, c.avail);
  }
}

TEST(GamePanel, PlaceholderNeverWiderThanItsShape) {
  for (float w : {100.0f, 250.0f, 400.0f, 900.0f})
    for (float h : {248.0f, 300.0f, 368.0f}) {
      const Placeholder p = placeholder(w, h);
      EXPECT_LE(p.case_w, 0.72f * h + 1e-3f);
      EXPECT_LE(p.case_w, w);
      EXPECT_FLOAT_EQ(p.case_h, h);
      EXPECT_FLOAT_EQ(p.block_w, 0.52f * p.case_w);
      EXPECT_FLOAT_EQ(p.block_h, 1.04f * p.block_w);
      // The third tooth ends inside the block.
      EXPECT_LE(p.tooth_x[2] + p.tooth_w, p.block_w);
    }
}

TEST(GamePanel, BrowseLabelAndPickerTitle) {
  struct Case {
    const char* noun;
    int discs, number;
    const char* label;
    const char* title;
  } cases[] = {
      {"Disc", 2, 2, "Browse For Disc 2", "Select Disc 2"},
      {"Disc", 1, 1, "Browse For Disc", "Select Disc"},  // one disc: no number
      {"Disc", 3, 0, "Browse For Disc", "Select Disc"},
      {"ROM", 0, 0, "Browse For ROM", "Select ROM"},
      {"%s%n", 0, 0, "Browse For %s%n", "Select %s%n"},  // data, not a format
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browse_label("Browse For", c.noun, c.discs, c.number), c.label);
    EXPECT_EQ(picker_title(c.noun, c.discs, c.number), c.title);
  }
}

TEST(GamePanel, CartridgeStatusLine) {
  EXPECT_EQ(media_status("ROM", false, false).text, "No ROM loaded");
  EXPECT_FALSE(media_status("ROM", false, false).ok);
  EXPECT_EQ(media_status("ROM", true, false).text, "ROM not recognized");
  EXPECT_EQ(media_status("ROM", true, true).text, "ROM verified");
  EXPECT_TRUE(media_status("ROM", true, true).ok);
}

TEST(SystemPanel, OpenBiosAndOptimizeButtons) {
  EXPECT_FALSE(use_openbios("").enabled);
  EXPECT_STREQ(use_openbios("").tooltip, "OpenBIOS is already selected.");
  EXPECT_TRUE(use_openbios("/b/scph.bin").enabled);

  lm_test::Model m;
  std::memset(m.get(), 0, sizeof *m);
  EXPECT_STREQ(optimize_fmv(m.get()).tooltip, "Select a disc image first.");
  m->rom_set = 1;
  std::strcpy(m->rom_path, "/g/demo.cue");
  std::strcpy(m->rom_size_text, "600 MB");
  EXPECT_TRUE(optimize_fmv(m.get()).enabled);
  m->job_running = 1;  // a chosen disc does not matter while a job runs
  EXPECT_FALSE(optimize_fmv(m.get()).enabled);
  EXPECT_STREQ(optimize_fmv(m.get()).tooltip, "A build job is already running.");
  m->job_running = 0;
  std::strcpy(m->rom_size_text, "--");
  EXPECT_FALSE(optimize_fmv(m.get()).enabled);

  EXPECT_EQ(bios_text("", false, "Retail GBA BIOS required"), "OpenBIOS");
  EXPECT_EQ(bios_text("", true, "Retail GBA BIOS required"), "Retail GBA BIOS required");
  EXPECT_EQ(bios_text("/b/x.bin", true, "r"), "/b/x.bin");
}

TEST(SavePanel, TileColumnsAndWidth) {
  struct Case {
    float avail;
    int slots, cols;
    float tile;
  } cases[] = {
      {500, 2, 1, 300}, {607, 2, 1, 300}, {608, 2, 2, 300}, {1200, 2, 2, 300},
      {250, 2, 1, 250}, {1200, 1, 1, 300}, {1200, 7, 2, 300},  // odd counts are two slots
  };
  for (const Case& c : cases) {
    const TileLayout l = tile_layout(c.avail, 8.0f, c.slots);
    EXPECT_EQ(l.cols, c.cols) << c.avail;
    EXPECT_FLOAT_EQ(l.tile_w, c.tile) << c.avail;
  }
  EXPECT_FLOAT_EQ(block_cell(400), 18.0f);
  EXPECT_FLOAT_EQ(block_cell(56 + 150), 10.0f);
  EXPECT_FLOAT_EQ(block_cell(10), 0.0f);
}

TEST(SavePanel, UsedCountAndCardName) {
  EXPECT_EQ(used_count(37), 3);  // cells 0, 2 and 5
  EXPECT_EQ(used_count(0), 0);
  EXPECT_EQ(used_count(0x7FFF), 15);
  EXPECT_EQ(used_count(0xFFFF8000), 0);  // only the 15 blocks count

  struct Case {
    const char* path;
    int slot;
    std::string want;
  } cases[] = {
      {"/cards/", 0, "Memory Card 1"},
      {"", 1, "Memory Card 2"},
      {"C:\\cards\\one.mcd", 0, "one.mcd"},
      {"/a/b/%s%n##x.mcd", 0, "%s%n##x.mcd"},
      {"/a/0123456789012345678901234567890123456789.mcd", 0, "012345678901234567890123456789012345678"},
      // 38 ASCII bytes then a two-byte character: the character is dropped whole.
      {"/a/01234567890123456789012345678901234567\xC3\xA9.mcd", 0, "01234567890123456789012345678901234567"},
  };
  for (const Case& c : cases) EXPECT_EQ(card_name(c.path, c.slot, "Memory Card"), c.want) << c.path;
}

TEST(SavePanel, BatterySaveProbe) {
  tw_test::TempDir dir;
  lm_test::write_sized(dir / "empty.srm", 0);
  lm_test::write_sized(dir / "game.srm", 8192);
  EXPECT_TRUE(save_present((dir / "empty.srm").c_str()));  // 0 bytes is a save
  EXPECT_TRUE(save_present((dir / "game.srm").c_str()));
  EXPECT_FALSE(save_present((dir / "none.srm").c_str()));
  EXPECT_FALSE(save_present(dir.str().c_str()));  // a folder is no save
  EXPECT_FALSE(save_present(""));
  EXPECT_FALSE(save_present(nullptr));
  EXPECT_STREQ(file_part("/a/b\\c.srm"), "c.srm");
}

namespace {
// Each byte is 10 pixels wide, the ellipsis's three bytes too.
float ten_per_byte(const char* text, void*) { return 10.0f * (float)std::strlen(text); }
}  // namespace

TEST(SavePanel, SaveNameCut) {
  const char* ell = "\xE2\x80\xA6";
  EXPECT_EQ(save_name_cut("abcdef", 60, ten_per_byte, nullptr), "abcdef");
  EXPECT_EQ(save_name_cut("abcdef", 0, ten_per_byte, nullptr), "abcdef");  // no room: shown whole
  EXPECT_EQ(save_name_cut("abcdef", 50, ten_per_byte, nullptr), std::string("ab") + ell);
  EXPECT_EQ(save_name_cut("abcdef", 35, ten_per_byte, nullptr), ell);  // no prefix fits
  // Never cuts inside a character.
  EXPECT_EQ(save_name_cut("a\xC3\xA9zzzz", 60, ten_per_byte, nullptr), std::string("a\xC3\xA9") + ell);
  EXPECT_EQ(save_name_cut("a\xC3\xA9zzzz", 50, ten_per_byte, nullptr), std::string("a") + ell);
}

TEST(SavePanel, PasswordCancelKeepsTheStoredOne) {
  lm_test::Model m;
  std::memset(m.get(), 0, sizeof *m);
  std::strcpy(m->password_text, "LOVE");
  pw_begin(m.get());
  ASSERT_TRUE(pw_editing());
  size_t size = 0;
  char* buf = pw_buffer(&size);
  EXPECT_STREQ(buf, "LOVE");
  std::snprintf(buf, size, "%s", "ABANDONED");
  pw_cancel();
  EXPECT_FALSE(pw_editing());
  EXPECT_STREQ(m->password_text, "LOVE");
  pw_begin(m.get());
  EXPECT_STREQ(pw_buffer(nullptr), "LOVE");  // the stored one, not the abandoned text
  pw_cancel();

  EXPECT_FALSE(password_feature(m.get()));
  m->password_save_file = "pw.sav";
  EXPECT_TRUE(password_feature(m.get()));
  EXPECT_STREQ(password_label(m.get()), "Password");
  m->password_title = "Code";
  EXPECT_STREQ(password_label(m.get()), "Code");
}

// Whole panels in headless frames, with texts that would misbehave as
// formats or ids, missing pictures and a save that is not a file.
TEST(PanelsHeadless, HostileTextsDrawWithoutHarm) {
  tw_test::TempDir dir;
  lm_test::Model m;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  VantleLauncherCSettings s = lm_test::zero_settings();
  std::snprintf(s.memcard_path[0], sizeof s.memcard_path[0], "%s", "/x/%s%n##\x01.mcd");
  s.memcard_enabled[0] = 1;
  const std::string save = dir.str();  // a folder where the save should be
  g.save_path = save.c_str();
  launcher_model_init(m.get(), &s, &g, nullptr);
  std::strcpy(m->password_text, "%n%s##");
  m->password_file = "pw.txt";
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  tw_test::HeadlessImGui ui(1000, 800);
  for (int i = 0; i < 3; ++i)
    ui.frame([&] {
      panel_game_draw(m.get(), t);
      panel_save_draw(m.get(), t);
      panel_system_draw(m.get(), t);
      draw_save_row(m.get(), t);
    });
  const std::string text = tw_test::drawn_text();
  launcher_theme_set_current(nullptr);
  // Drawn as they are: no format expansion, nothing cut at "##", the control
  // byte as the font's fallback glyph.
  EXPECT_NE(text.find("%n%s##"), std::string::npos) << text;
  EXPECT_NE(text.find("%s%n##?.mcd"), std::string::npos) << text;
}
