// The Game Boy keyboard entries kept in the game's preferences file.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/console_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {
// Checks how eight keyboard actions are stored as lines of a preferences file. Each test puts a
// file, or none, in a temporary folder, calls init on its path, then reads single actions with get
// or compares the whole file text after set or reset. Init comes before the other calls because it
// takes in what the file holds, and entries it can't use leave the default standing. Actions are
// plain numbers in the order up, down, left, right, a, b, start, select.
enum { UP = 0, A = 4, START = 6, SELECT = 7 };
// Compared as exact text, so the order of the entries and the line ends count, not just the
// values.
const char kAllDefaults[] =
    "keyboard.up.0=key:82\nkeyboard.down.0=key:81\nkeyboard.left.0=key:80\nkeyboard.right.0=key:79\n"
    "keyboard.a.0=key:29\nkeyboard.b.0=key:27\nkeyboard.start.0=key:40\nkeyboard.select.0=key:42\n";
}  // namespace

TEST(GbBinds, ReadingAndRewritingInPlace) {
  // A null last column marks a row that checks reading only. In the first row the line for a stays
  // second in the file and loses its blanks, and the seven absent entries follow the old text in
  // action order, with start already at 41.
  const struct {
    const char* name;
    const char* file;
    int action, want;
    const char* after_set_start_41;
  } cases[] = {
      {"blanks around = rewritten in place", "x=1\n  keyboard.a.0 = key:44\ny=2\n", A, 44,
       "x=1\nkeyboard.a.0=key:44\ny=2\nkeyboard.up.0=key:82\nkeyboard.down.0=key:81\n"
       "keyboard.left.0=key:80\nkeyboard.right.0=key:79\nkeyboard.b.0=key:27\nkeyboard.start.0=key:41\n"
       "keyboard.select.0=key:42\n"},
      {"other slot and case ignored", "keyboard.a.1=key:5\nKEYBOARD.a.0=key:6\n", A, 29, nullptr},
      {"none reads 0", "keyboard.select.0=none\n", SELECT, 0, nullptr},
      {"bad value keeps default", "keyboard.a.0=button:3\n", A, 29, nullptr},
      {"not a number keeps default", "keyboard.a.0=key:abc\n", A, 29, nullptr},
      {"number then text keeps default", "keyboard.a.0=key:44x\n", A, 29, nullptr},
      {"no number keeps default", "keyboard.a.0=key:\n", A, 29, nullptr},
      {"sign keeps default", "keyboard.a.0=key:-4\n", A, 29, nullptr},
      {"past the last scancode keeps default", "keyboard.a.0=key:512\n", A, 29, nullptr},
      {"wrapping number keeps default", "keyboard.a.0=key:99999999999999\n", A, 29, nullptr},
      {"last scancode", "keyboard.a.0=key:511\n", A, 511, nullptr},
      {"leading zeros", "keyboard.a.0=key:0044\n", A, 44, nullptr},
      {"comment skipped", "; keyboard.a.0=key:5\n#keyboard.a.0=key:5\n", A, 29, nullptr},
      {"last line without end kept", "[game]\nvolume=3", UP, 82,
       "[game]\nvolume=3\nkeyboard.up.0=key:82\nkeyboard.down.0=key:81\nkeyboard.left.0=key:80\n"
       "keyboard.right.0=key:79\nkeyboard.a.0=key:29\nkeyboard.b.0=key:27\nkeyboard.start.0=key:41\n"
       "keyboard.select.0=key:42\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "runtime_prefs.ini";
    write_text(p, c.file);
    vui_gb_binds_init(p.c_str());
    EXPECT_EQ(vui_gb_binds_get(p.c_str(), c.action), c.want);
    if (!c.after_set_start_41) continue;
    // Setting one action writes out the other seven too, the defaults included.
    vui_gb_binds_set(p.c_str(), START, 41);
    EXPECT_EQ(read_text(p), c.after_set_start_41);
  }
}

TEST(GbBinds, NoneRoundTripsAndMissingFileGainsAllEntries) {
  TempDir dir;
  const fs::path p = dir / "runtime_prefs.ini";
  vui_gb_binds_init(p.c_str());
  vui_gb_binds_set(p.c_str(), SELECT, 0);
  std::string want = kAllDefaults;
  // 15 is the length of "select.0=key:42", so exactly that entry is swapped and its line end
  // stays.
  want.replace(want.find("select.0=key:42"), 15, "select.0=none");
  EXPECT_EQ(read_text(p), want);
  // Loading again makes the 0 below come from the word none in the file, not from the earlier set.
  vui_gb_binds_init(p.c_str());
  EXPECT_EQ(vui_gb_binds_get(p.c_str(), SELECT), 0);
  vui_gb_binds_reset(p.c_str());
  EXPECT_EQ(read_text(p), kAllDefaults);
  // 8 and -1 lie just outside the actions 0 to 7 and read 0, the same as an unbound key.
  EXPECT_EQ(vui_gb_binds_get(p.c_str(), 8), 0);
  EXPECT_EQ(vui_gb_binds_get(p.c_str(), -1), 0);
}

TEST(GbBinds, FailedWriteAndUnreadableFileKeepTheOldFile) {
  TempDir dir;
  const fs::path p = dir / "runtime_prefs.ini";
  // The 4000-character line makes any rewrite that keeps it far larger than the 100 bytes allowed
  // below.
  const std::string old = std::string(4000, '#') + "\nkeyboard.a.0=key:44\n";
  write_text(p, old);
  vui_gb_binds_init(p.c_str());
  {
    binds_test::FileSizeLimit limit(100);
    vui_gb_binds_set(p.c_str(), A, 5);
  }
  EXPECT_EQ(read_text(p), old);

  const fs::path big = dir / "big.ini";
  binds_test::make_oversized(big);
  const auto size = fs::file_size(big);
  vui_gb_binds_init(big.c_str());
  vui_gb_binds_set(big.c_str(), A, 5);
  EXPECT_EQ(fs::file_size(big), size);
  // The new value is still served after the file refused it, so get answers from memory here.
  EXPECT_EQ(vui_gb_binds_get(big.c_str(), A), 5);
}
