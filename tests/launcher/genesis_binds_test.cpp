// The Genesis key and pad bindings kept in the game's settings file.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/console_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {
// Checks key and pad bindings for two players, kept in the sections [input.p1] and [input.p2] of a
// settings file shared with other sections. Each test writes a file, calls init, then reads
// bindings back or compares the text after a change. Players are counted from 0, so player 1 in a
// call means [input.p2]. A pad binding travels as three numbers: kind (0 none, 1 button, 2 axis),
// code and direction.
enum { UP = 0, A = 4, MODE = 11 };

// Builds the full text expected for a second player with default bindings, where only the pad line
// for A varies. Twelve key lines come first, then twelve pad lines.
std::string p2_section(const char* pad_a) {
  return std::string("[input.p2]\n") +
         "key.Up = 12\nkey.Down = 14\nkey.Left = 13\nkey.Right = 15\nkey.A = 17\nkey.B = 16\n"
         "key.C = 54\nkey.Start = 229\nkey.X = 24\nkey.Y = 18\nkey.Z = 19\nkey.Mode = 56\n"
         "pad.Up = button:11\npad.Down = button:12\npad.Left = button:13\npad.Right = button:14\n" +
         "pad.A = " + pad_a + "\n" +
         "pad.B = button:0\npad.C = button:2\npad.Start = button:6\npad.X = button:3\n"
         "pad.Y = button:9\npad.Z = button:10\npad.Mode = button:4\n";
}
}  // namespace

TEST(GenesisBinds, ReadingPadAndKeyLines) {
  // Key 29 and button 1 are the defaults for A, so a row expecting them shows that its line was
  // passed over. An axis without a sign counts as positive, and buttons have direction 0. A key
  // value that isn't a number reads 0 instead of falling back to the default.
  const struct {
    const char* name;
    const char* file;
    int key, kind, code, direction;
  } cases[] = {
      {"axis negative", "[input.p1]\npad.A = axis:3:-\n", 29, 2, 3, -1},
      {"axis without sign", "[input.p1]\npad.A = axis:3\n", 29, 2, 3, 1},
      {"none unbinds", "[input.p1]\n  pad.A\t=  none  \n", 29, 0, 0, 0},
      {"key and button", "[input.p1]\nkey.A = 44\npad.A = button:7\n", 44, 1, 7, 0},
      {"case-sensitive keys skipped", "[input.p1]\nkey.a = 44\nKEY.A = 45\n", 29, 1, 1, 0},
      {"other section stops", "[input.p1]\n[video]\nkey.A = 44\n", 29, 1, 1, 0},
      {"not a number reads 0", "[input.p1]\nkey.A = Space\n", 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "settings.ini";
    write_text(p, c.file);
    vui_genesis_binds_init(p.c_str());
    // No row expects -9, so an output that get_pad leaves unwritten fails the row.
    int kind = -9, code = -9, dir_ = -9;
    vui_genesis_binds_get_pad(p.c_str(), 0, A, &kind, &code, &dir_);
    EXPECT_EQ(vui_genesis_binds_get_key(p.c_str(), 0, A), c.key);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(dir_, c.direction);
  }
}

TEST(GenesisBinds, MissingSectionIsAppendedAfterAnEmptyLine) {
  TempDir dir;
  const fs::path p = dir / "settings.ini";
  // The last line has no line end. The rewrite must add one before the empty line, or the new
  // header would run into the scale value.
  write_text(p, "[video]\nscale = 3");
  vui_genesis_binds_init(p.c_str());
  // Only the sign of the direction is kept: -5 is written as a plain minus.
  vui_genesis_binds_set_pad(p.c_str(), 1, A, 2, 3, -5);
  EXPECT_EQ(read_text(p), "[video]\nscale = 3\n\n" + p2_section("axis:3:-"));
  // The section exists by now, so it is changed in place and not appended a second time.
  vui_genesis_binds_set_pad(p.c_str(), 1, A, 0, 0, 0);
  EXPECT_EQ(read_text(p), "[video]\nscale = 3\n\n" + p2_section("none"));
}

TEST(GenesisBinds, RewriteKeepsForeignLinesAndInsertsAfterTheLastLine) {
  TempDir dir;
  const fs::path p = dir / "settings.ini";
  // The lower-case key.up and the unknown foo are not bindings and must survive as they are. The
  // two blank lines before [audio] show where new entries go.
  const std::string before =
      "; game settings\n[input.p1]\n# my keys\nkey.Up = 26\nfoo = bar\nkey.up = 9\n\n\n[audio]\nvolume = 7\n";
  write_text(p, before);
  vui_genesis_binds_init(p.c_str());
  EXPECT_EQ(vui_genesis_binds_get_key(p.c_str(), 0, UP), 26);
  vui_genesis_binds_set_key(p.c_str(), 0, MODE, 41);
  const std::string text = read_text(p);
  // Down is the first binding the section lacks, so its default, 81, comes directly after the last
  // non-blank line.
  const std::string want_head = "; game settings\n[input.p1]\n# my keys\nkey.Up = 26\nfoo = bar\nkey.up = 9\nkey.Down = 81\n";
  EXPECT_EQ(text.substr(0, want_head.size()), want_head);
  EXPECT_NE(text.find("key.Mode = 41\n"), std::string::npos);
  EXPECT_NE(text.find("pad.Mode = button:4\n\n\n[audio]\nvolume = 7\n"), std::string::npos) << text;
  // A change for the first player must not create a section for the second.
  EXPECT_EQ(text.find("[input.p2]"), std::string::npos);
  vui_genesis_binds_reset(p.c_str(), 0);
  // Reading the file again proves that the reset reached the disk: Up is back from 26 to 82 and
  // Mode from 41 to 42.
  vui_genesis_binds_init(p.c_str());
  EXPECT_EQ(vui_genesis_binds_get_key(p.c_str(), 0, UP), 82);
  EXPECT_EQ(vui_genesis_binds_get_key(p.c_str(), 0, MODE), 42);
  // Player 2 is past the two players and reads 0.
  EXPECT_EQ(vui_genesis_binds_get_key(p.c_str(), 2, MODE), 0);
}

TEST(GenesisBinds, FailedWriteAndUnreadableFileKeepTheOldFile) {
  TempDir dir;
  const fs::path p = dir / "settings.ini";
  const std::string old = std::string(4000, '#') + "\n[input.p1]\nkey.A = 44\n";
  write_text(p, old);
  vui_genesis_binds_init(p.c_str());
  {
    // The limit lives only in this block, so it is gone before the file is read back.
    binds_test::FileSizeLimit limit(100);
    vui_genesis_binds_set_key(p.c_str(), 0, A, 5);
  }
  EXPECT_EQ(read_text(p), old);
  const fs::path big = dir / "big.ini";
  binds_test::make_oversized(big);
  const auto size = fs::file_size(big);
  vui_genesis_binds_init(big.c_str());
  vui_genesis_binds_set_key(big.c_str(), 0, A, 5);
  EXPECT_EQ(fs::file_size(big), size);
}
