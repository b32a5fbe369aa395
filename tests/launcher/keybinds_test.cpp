// The generic two-player keybinds store.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "launcher/bindings/keybinds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Indices into the store's button order, a b x y l r start select up down left right l2 r2 l3 r3,
// counted from 0. The bits of the pad mask follow another order: a is index 0 but bit 3.
enum { A = 0, B = 1, X = 2, START = 6, L3 = 14 };

// The store is global and outlives a test, and a file that omits a button leaves the old value
// standing, so each test starts from here.
void defaults() {
  vantleui_keybinds_reset_player(1);
  vantleui_keybinds_reset_player(2);
}

}  // namespace

TEST(GenericKeybinds, MissingFileIsWrittenWithBothPlayers) {
  defaults();
  TempDir dir;
  testing::internal::CaptureStdout();
  // The path names a different file; the store keeps the folder and puts keybinds.ini there.
  vantleui_keybinds_init((dir.str() + "/settings.toml").c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const fs::path p = dir / "keybinds.ini";
  EXPECT_EQ(out, "[Keybinds] Wrote " + p.string() + "\n");
  const std::string text = read_text(p);
  const std::string player =
      "a       = X\nb       = Z\nx       = S\ny       = A\nl       = C\nr       = V\n"
      "start   = Return\nselect  = Right Shift\nup      = Up\ndown    = Down\nleft    = Left\n"
      "right   = Right\nl2      = Q\nr2      = E\nl3      = None\nr3      = None\n\n";
  const std::string tail = "[player1]\n" + player + "[player2]\n" + player;
  // Guards the next line: with a shorter text the unsigned subtraction would wrap round.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("# Controller Keybinds\n# Edit values to customize. Restart the game to apply.\n", 0), 0u);
  EXPECT_NE(text.find("# put BOTH players on the keyboard -- rebind one if you do.\n\n[player1]\n"),
            std::string::npos);
}

TEST(GenericKeybinds, Reading) {
  const struct {
    const char* name;
    const char* file;
    int player, button, want;
  } cases[] = {
      {"player2 only: its b", "[player2]\nb = Space\n", 2, B, 44},
      {"player2 only: player1 as before", "[player2]\nb = Space\n", 1, B, 29},
      {"Enter through the table", "[player1]\nstart = Enter\n", 1, START, 40},
      {"lalt is unknown here", "[player1]\na = lalt\n", 1, A, 0},
      {"Player1 is no section", "[Player1]\na = Q\n", 1, A, 27},
      {"missing buttons keep their value", "[player1]\nl3 = F1\n", 1, A, 27},
      {"any other player number is the first", "[player1]\nl3 = F1\n", 7, L3, 58},
  };
  for (const auto& c : cases) {
    // Without the reset the lalt case would leave a at 0, and the Player1 case after it would read
    // 0 instead of 27.
    defaults();
    TempDir dir;
    write_text(dir / "keybinds.ini", c.file);
    testing::internal::CaptureStdout();
    vantleui_keybinds_init((dir.str() + "/").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + (dir / "keybinds.ini").string() + "\n");
    EXPECT_EQ(vantleui_keybinds_get_button(c.player, c.button), c.want) << c.name;
    EXPECT_EQ(read_text(dir / "keybinds.ini"), c.file) << "reading writes nothing";
  }
}

TEST(GenericKeybinds, SaveAndMask) {
  defaults();
  TempDir dir;
  testing::internal::CaptureStdout();
  vantleui_keybinds_init((dir.str() + "/x").c_str());
  vantleui_keybinds_set_button(2, B, 44);
  // Index 16 is one past r3. In a table with 16 entries per player that cell would be player 2's
  // a, so the saved text below must still show a = X.
  vantleui_keybinds_set_button(1, 16, 44);
  vantleui_keybinds_save();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(read_text(dir / "keybinds.ini").find("[player2]\na       = X\nb       = Space\n"), std::string::npos);

  uint8_t state[512] = {};
  state[27] = 1;  // X: a, bit 3
  EXPECT_EQ(vantleui_keybinds_read_player(state, 1), 1 << 3);
  EXPECT_EQ(vantleui_keybinds_read_player(state, 2), 1 << 3);
  state[44] = 1;  // Space: player 2's b
  state[229] = 1;  // Right Shift: select
  EXPECT_EQ(vantleui_keybinds_read_player(state, 2), (1 << 3) | (1 << 11) | (1 << 9));
  vantleui_keybinds_set_button(1, L3, 30);  // l3 takes no part
  state[30] = 1;
  // Player 1's b is still Z, so the held Space adds nothing: 8 + 512 = 520.
  EXPECT_EQ(vantleui_keybinds_read_player(state, 1), (1 << 3) | (1 << 9));
  vantleui_keybinds_set_button(1, A, 9999);  // out of the state array
  // X is still held, but a no longer points at it, so bit 3 drops out.
  EXPECT_EQ(vantleui_keybinds_read_player(state, 1), 1 << 9);
  EXPECT_EQ(vantleui_keybinds_read_player(nullptr, 1), 0);
  EXPECT_STREQ(vantleui_keybinds_button_name(15), "r3");
  EXPECT_STREQ(vantleui_keybinds_button_name(16), "?");
  EXPECT_EQ(vantleui_keybinds_get_button(1, 16), 0);
}

TEST(GenericKeybinds, ExistingFileItCannotReadIsKept) {
  defaults();
  TempDir dir;
  binds_test::make_oversized(dir / "keybinds.ini");
  testing::internal::CaptureStdout();
  vantleui_keybinds_init((dir.str() + "/").c_str());
  // Saving after a failed load must not replace the user's file with defaults.
  vantleui_keybinds_save();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(binds_test::still_oversized(dir / "keybinds.ini"));
}
