// The N64 input.cfg store, its labels and the N64 gamepad mapping layout.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/console_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {
// Input numbers are shared by both devices, so the keyboard's A is 0, 0 and the pad's A is 1, 0.
enum { KB = 0, PAD = 1, A = 0, Z = 2, START = 3 };

struct Bind {
  int kind, code;
};
// Both fields start at -9, which no row expects, so a getter that wrote nothing cannot pass for an
// unbound slot (0, -1).
Bind get(const fs::path& p, int device, int input, int slot) {
  Bind b{-9, -9};
  vui_n64_binds_get(p.c_str(), device, input, slot, &b.kind, &b.code);
  return b;
}
}  // namespace

// The default key for A is 27, so a skipped line shows up as kind 1, code 27. Z starts with keys
// 225 and 44, and a line for slot 0 drops the 44. That makes line order matter: a slot 1 line
// counts when it follows slot 0 and is lost when it comes before.
TEST(N64Binds, ReadingInputCfg) {
  const struct {
    const char* name;
    const char* file;
    // Kind 0 with code -1 is unbound, 1 is a key, 3 is axis+ and 7 is joyaxis-.
    int device, input, slot, kind, code;
  } cases[] = {
      {"slot 0 clears slot 1", "kb.Z.0=key:6\n", KB, Z, 1, 0, -1},
      {"slot 0 read", "kb.Z.0=key:6\r\n", KB, Z, 0, 1, 6},
      {"slot 1 before slot 0 is lost", "kb.Z.1=key:44\nkb.Z.0=key:6\n", KB, Z, 1, 0, -1},
      {"slot 1 after slot 0 kept", "kb.Z.0=key:6\nkb.Z.1=key:9\n", KB, Z, 1, 1, 9},
      {"device joy skipped", "joy.A.0=key:6\n", KB, A, 0, 1, 27},
      {"lower-case input skipped", "kb.a.0=key:6\n", KB, A, 0, 1, 27},
      {"slot 2 skipped", "kb.A.2=key:6\n", KB, A, 0, 1, 27},
      {"field key6 skipped", "kb.A.0=key6\n", KB, A, 0, 1, 27},
      {"bad number skipped", "kb.A.0=key:6x\n", KB, A, 0, 1, 27},
      {"none unbinds", "pad.START.0=none\n", PAD, START, 0, 0, -1},
      {"raw joystick axis", "pad.A.0=joyaxis-:3\n", PAD, A, 0, 7, 3},
      {"comment", "#kb.A.0=key:6\n", KB, A, 0, 1, 27},
      {"default pad trigger", "", PAD, Z, 1, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "input.cfg";
    write_text(p, c.file);
    vui_n64_binds_init(p.c_str());
    const Bind b = get(p, c.device, c.input, c.slot);
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.code, c.code);
  }
}

TEST(N64Binds, UnbindingSurvivesAReloadAndTheFileIsWrittenWhole) {
  TempDir dir;
  const fs::path p = dir / "input.cfg";
  vui_n64_binds_init(p.c_str());
  // Loading a missing file gives the defaults without creating it; the first set writes it.
  EXPECT_FALSE(fs::exists(p));
  vui_n64_binds_set(p.c_str(), KB, A, 0, 0, -1);
  const std::string text = read_text(p);
  // 62 is the length of the expected text, so the two must change together.
  EXPECT_EQ(text.substr(0, 62), "# LarkspireVantle input bindings - managed by the launcher's\n#");
  // The unbound slot is written as none, because a missing line would bring the default 27 back on
  // the next load. A second slot with no binding, like A's, gets no line.
  EXPECT_NE(text.find("| none\nkb.A.0=none\nkb.B.0=key:29\nkb.Z.0=key:225\nkb.Z.1=key:44\nkb.START.0=key:40\n"
                      "kb.START.1=key:88\nkb.DPAD_UP.0=key:82\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pad.Z.0=axis+:4\npad.Z.1=axis+:5\n"), std::string::npos);
  EXPECT_NE(text.find("pad.STICK_RIGHT.0=axis+:0\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  vui_n64_binds_init(p.c_str());
  EXPECT_EQ(get(p, KB, A, 0).kind, 0);
  // Z keeps 44 after the reload because the file lists slot 0 before slot 1.
  EXPECT_EQ(get(p, KB, Z, 1).code, 44);
  vui_n64_binds_reset_device(p.c_str(), KB);
  vui_n64_binds_init(p.c_str());
  EXPECT_EQ(get(p, KB, A, 0).code, 27);
  // Device 2 does not exist, and the getter still overwrites both fields, with the unbound pair.
  const Bind out = get(p, 2, A, 0);
  EXPECT_EQ(out.kind, 0);
  EXPECT_EQ(out.code, -1);
}

// Kinds 3 and 4 give the same label for a trigger, since its direction is dropped, while a stick
// keeps it. Codes without a name fall back to a general word such as Button or Axis+, and an
// unknown kind gets the same label as kind 0.
TEST(N64Binds, Labels) {
  const struct {
    int kind, code;
    const char* want;
  } cases[] = {
      {3, 4, "LT"}, {4, 4, "LT"}, {0, 3, "\xE2\x80\x94"}, {9, 1, "\xE2\x80\x94"}, {2, 14, "D-Pad Right"},
      {2, 15, "Button"}, {4, 1, "L-Stick Up"}, {3, 7, "Axis+"}, {5, 3, "Btn 3"}, {6, 2, "Axis 2+"},
      {7, 2, "Axis 2-"}, {1, 44, "Space"}, {1, 0, "Key 0"},
  };
  for (const auto& c : cases) {
    char out[32] = "x";
    vui_n64_binds_label(c.kind, c.code, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.kind << "," << c.code;
  }
}

TEST(N64Binds, AnUnreadableFileIsNeverReplacedAndAFailedWriteKeepsTheOld) {
  TempDir dir;
  const fs::path big = dir / "input.cfg";
  binds_test::make_oversized(big);
  const auto size = fs::file_size(big);
  vui_n64_binds_init(big.c_str());
  // A set after a failed load must not put a file of defaults in place of the one that could not
  // be read.
  vui_n64_binds_set(big.c_str(), KB, A, 0, 1, 5);
  EXPECT_EQ(fs::file_size(big), size);

  const fs::path p = dir / "other" / "input.cfg";
  fs::create_directories(p.parent_path());
  write_text(p, "kb.A.0=key:6\n");
  vui_n64_binds_init(p.c_str());
  {
    // Setting one slot rewrites the whole file, which is well over 100 bytes, so the write cannot
    // finish under the limit. The 13 old bytes must survive, so the target cannot be truncated
    // first. The block ends the limit before the file is read back.
    binds_test::FileSizeLimit limit(100);
    vui_n64_binds_set(p.c_str(), KB, A, 0, 1, 5);
  }
  EXPECT_EQ(read_text(p), "kb.A.0=key:6\n");
}

TEST(N64Binds, PadMappingUsesTheN64Layout) {
  TempDir dir;
  char path[512];
  // The mapping file sits beside input.cfg, with the extension changed to ini.
  vui_n64_pad_binds_path((dir / "input.cfg").c_str(), path, sizeof path);
  EXPECT_EQ(std::string(path), (dir / "input.ini").string());
  vui_n64_pad_binds_init(path);
  char src[64] = "";
  vui_n64_pad_binds_source(path, "03000000aaaa", Z, src, sizeof src);
  EXPECT_STREQ(src, "lefttrigger+");
  vui_n64_pad_binds_set(path, "03000000aaaa", Z, 1, 0, 0);
  vui_n64_pad_binds_source(path, "03000000aaaa", Z, src, sizeof src);
  EXPECT_STREQ(src, "a");
  vui_n64_pad_binds_reset(path, "03000000aaaa");
  vui_n64_pad_binds_source(path, "03000000aaaa", Z, src, sizeof src);
  EXPECT_STREQ(src, "lefttrigger+");
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check.
  EXPECT_EQ(read_text(path).rfind("; Tarnwheel input mapping. An N64 input is active", 0), 0u);

  // 15 is the value for a pad without a saved profile; the save below replaces it with 20.
  EXPECT_EQ(vui_n64_pad_binds_deadzone(path, "03000000aaaa"), 15);
  vui_n64_pad_binds_save_profile(path, "03000000aaaa", "Retro Pad", 1, 20);
  EXPECT_EQ(vui_n64_pad_binds_known_count(path), 1);
  char guid[64] = "", label[64] = "", name[64] = "";
  EXPECT_TRUE(vui_n64_pad_binds_known_at(path, 0, guid, sizeof guid, label, sizeof label));
  EXPECT_STREQ(guid, "03000000aaaa");
  EXPECT_EQ(vui_n64_pad_binds_name_is_custom(path, "03000000aaaa"), 1);
  EXPECT_EQ(vui_n64_pad_binds_deadzone(path, "03000000aaaa"), 20);
  vui_n64_pad_binds_rename(path, "03000000aaaa", "Pad");
  vui_n64_pad_binds_name(path, "03000000aaaa", name, sizeof name);
  EXPECT_STREQ(name, "Pad");
  vui_n64_pad_binds_delete(path, "03000000aaaa");
  EXPECT_EQ(vui_n64_pad_binds_known_count(path), 0);
}
