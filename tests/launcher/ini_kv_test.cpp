// The one-key INI writer and the whole-file reader.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "launcher/bindings/launcher_ini.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

// Checks a writer that sets one key in one section of an INI file, and a reader that returns a
// whole file as a buffer. The writer is judged by the full text it leaves: a live line for the key
// is replaced first, then one commented out with #, and otherwise a line is added to the section,
// or a new section to the end. When the old file is too large to read or the new one can't be
// written, the old one must stay. The reader reports failure as a null buffer with length 0.
TEST(IniKvWrite, EditsOneKeyAndKeepsTheRest) {
  // Names match without regard to case, but the line is written with the caller's spelling:
  // FULLSCREEN=F11 becomes Fullscreen = Alt+Return, while the header [keymap] stays as it was.
  // Since whole files are compared, a change to a neighbouring line fails the row as well.
  const struct {
    const char* name;
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"missing file", nullptr, "KeyMap", "Fullscreen", "Alt+Return", "[KeyMap]\nFullscreen = Alt+Return\n"},
      {"empty file", "", "KeyMap", "Fullscreen", "F11", "[KeyMap]\nFullscreen = F11\n"},
      {"live key in other case, no blanks", "[keymap]\n; hotkeys\nFULLSCREEN=F11\nPause = P\n", "KeyMap",
       "Fullscreen", "Alt+Return", "[keymap]\n; hotkeys\nFullscreen = Alt+Return\nPause = P\n"},
      {"live line wins over a comment", "[KeyMap]\n#Fullscreen = F1\n  fullscreen\t= F2\n", "KeyMap",
       "Fullscreen", "F3", "[KeyMap]\n#Fullscreen = F1\nFullscreen = F3\n"},
      {"commented key uncommented", "[KeyMap]\na = 1\n  #  Fullscreen = F1\nb = 2\n", "KeyMap", "Fullscreen",
       "F3", "[KeyMap]\na = 1\nFullscreen = F3\nb = 2\n"},
      {"semicolon line never matches", "[KeyMap]\n;Fullscreen = F1\n", "KeyMap", "Fullscreen", "F3",
       "[KeyMap]\n;Fullscreen = F1\nFullscreen = F3\n"},
      {"longer key is another key", "[Input]\nControlsP2 = pad\n", "Input", "Controls", "kb",
       "[Input]\nControlsP2 = pad\nControls = kb\n"},
      {"other sections untouched", "[Other]\nk = 1\n[A]\nx = 2\n", "A", "k", "v",
       "[Other]\nk = 1\n[A]\nx = 2\nk = v\n"},
      {"new key before trailing blanks", "[A]\nx = 1\n\n  \n[B]\ny = 2\n", "A", "z", "v",
       "[A]\nx = 1\nz = v\n\n  \n[B]\ny = 2\n"},
      {"blank section gets it after the header", "[A]\n\n[B]\n", "A", "z", "v", "[A]\nz = v\n\n[B]\n"},
      {"only the first same-named section counts", "[A]\n[A]\nk = 1\n", "A", "k", "v", "[A]\nk = v\n[A]\nk = 1\n"},
      {"header without bracket", "  [A\nk=1\n", "A", "k", "v", "  [A\nk = v\n"},
      {"appended after a non-empty last line", "[B]\nk = 1", "A", "k", "v", "[B]\nk = 1\n\n[A]\nk = v\n"},
      {"a blank-only last line counts as not empty", "[B]\nk = 1\n  \n", "A", "k", "v",
       "[B]\nk = 1\n  \n\n[A]\nk = v\n"},
      {"appended after an empty last line", "[B]\nk = 1\n\n", "A", "k", "v", "[B]\nk = 1\n\n[A]\nk = v\n"},
      {"absent value", "[A]\nk = 1\n", "A", "k", nullptr, "[A]\nk = \n"},
      {"CRLF in, LF out", "[A]\r\nx = 1\r\n; note\r\nlast\r", "A", "k", "v", "[A]\nx = 1\n; note\nlast\nk = v\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir / "config.ini";
    if (c.before) write_text(p, c.before);
    launcher_ini_kv_write(p.c_str(), c.section, c.key, c.value);
    EXPECT_EQ(read_text(p), c.after) << c.name;
  }
}

TEST(IniKvWrite, OverLongLinesAreCut) {
  TempDir dir;
  const fs::path p = dir / "a.ini";
  const std::string long_value(2000, 'v');
  const std::string long_section(200, 's');
  launcher_ini_kv_write(p.c_str(), long_section.c_str(), "k", long_value.c_str());
  const std::string text = read_text(p);
  const size_t lf = text.find('\n');
  // The cut leaves the opening bracket and 94 letters, so the closing bracket is lost. The line
  // end is not part of the 95.
  EXPECT_EQ(lf, 95u) << "header with brackets cut to 95";
  // Taking off the header and both line ends leaves the key line: "k = " and 763 of the 2000
  // letters.
  EXPECT_EQ(text.size() - lf - 2, 767u) << "key line cut to 767";
}

TEST(IniKvWrite, FilesItMayNotReplaceStayAsTheyAre) {
  TempDir dir;
  // Larger than the reader takes: left alone rather than replaced by two lines.
  const fs::path big = dir / "big.ini";
  binds_test::make_oversized(big);
  launcher_ini_kv_write(big.c_str(), "A", "k", "v");
  EXPECT_TRUE(binds_test::still_oversized(big));
  // Starts at a wrong value, so the 0 below must have been stored by the failing call.
  size_t len = 99;
  EXPECT_EQ(read_whole(big.c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);

  // A failed write keeps the old text and leaves no temporary behind.
  const fs::path p = dir / "c.ini";
  // 309 bytes in all, so a copy with the key added can't fit in the 64 bytes allowed below.
  const std::string old = "[A]\n" + std::string(300, 'x') + " = 1\n";
  write_text(p, old);
  {
    binds_test::FileSizeLimit limit(64);
    launcher_ini_kv_write(p.c_str(), "A", "k", "v");
  }
  EXPECT_EQ(read_text(p), old);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // Just big.ini and c.ini; a temporary left by the failed write would be a third.
  EXPECT_EQ(files, 2);
}

TEST(ReadWhole, ReturnsTheBytesWithATerminator) {
  TempDir dir;
  const fs::path p = dir / "x.bin";
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after the a.
  write_text(p, std::string("a\0b\r\n", 5));
  size_t len = 0;
  char* buf = read_whole(p.c_str(), &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::string(buf, len), std::string("a\0b\r\n", 5));
  // The terminator sits one past the reported length, so it is not counted in the 5.
  EXPECT_EQ(buf[5], '\0');
  // The caller owns the buffer and releases it with free, not delete.
  free(buf);
  // len still holds 5 from the call above, so the 0 shows that a failure resets it.
  EXPECT_EQ(read_whole((dir / "missing").c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(read_whole(dir.str().c_str(), &len), nullptr) << "a folder";
}
