// The NES keyboard, Zapper and camera store (one INI file the game reads too).
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/console_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {
// These numbers do not follow the order of the file, which lists a first and up fifth.
enum { UP = 0, A = 4, START = 6, SELECT = 7 };

// The order of the keys here is also the camera index: look_up is 0, zoom_in is 6 and toggle is
// 11.
const char kCameraSection[] =
    "[camera]\n# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n"
    "look_up = Keypad 8\nlook_down = Keypad 2\nlook_left = Keypad 4\nlook_right = Keypad 6\n"
    "roll_left = Keypad 7\nroll_right = Keypad 9\nzoom_in = Keypad +\nzoom_out = Keypad -\n"
    "sprite_smaller = Keypad 1\nsprite_larger = Keypad 3\nreset = Keypad 5\ntoggle = Keypad 0\n\n";
}  // namespace

// Init itself creates a missing file here, and the comparison covers every byte, so a changed
// default or comment line in the writer must be changed here too.
TEST(NesBinds, MissingFileIsWrittenWhole) {
  TempDir dir;
  const fs::path p = dir / "nes_keybinds.ini";
  vui_nes_binds_init(p.c_str());
  const std::string want =
      std::string("# NES Controller Keybinds\n# Edit key names to customize. Use SDL key names.\n"
                  "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
                  "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n\n"
                  "[player1]\na = Z\nb = X\nselect = \\\nstart = Return\nup = Up\ndown = Down\n"
                  "left = Left\nright = Right\n\n"
                  "[player2]\na = K\nb = L\nselect = Right Shift\nstart = \\\nup = W\ndown = S\n"
                  "left = A\nright = D\n\n"
                  "[zapper]\n# Mouse as the Zapper light gun (default on for Zapper games):\n"
                  "# left click = trigger, mouse position = aim.  Set false to disable.\nmouse = true\n"
                  "# Show a crosshair at the aim point (and hide the OS cursor).\ncrosshair = true\n\n") +
      kCameraSection +
      "# Gamepad bindings (SDL game-controller button names).\n"
      "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
      "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
      "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
      "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
      "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n\n"
      "[gamepad1]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\n"
      "left = dpleft\nright = dpright\ndeadzone = 16000\nanalog = true\n\n"
      "[gamepad2]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\n"
      "left = dpleft\nright = dpright\ndeadzone = 16000\nanalog = true\n\n";
  EXPECT_EQ(read_text(p), want);
  // Index 6 is zoom_in, and Keypad + is SDL scancode 87.
  EXPECT_EQ(vui_nes_camera_bind_get(p.c_str(), 6), 87);
}

// A key with no line keeps its default, 29 (Z) for player 1's A and 26 (W) for player 2's Up. An
// unknown key name gives 0 instead of the default. Section keys match in either case, so "A = Foo"
// still reaches player 1's a.
TEST(NesBinds, ReadingKeysAndZapper) {
  const struct {
    const char* name;
    const char* file;
    int a1, up2, mouse, crosshair;
  } cases[] = {
      {"space", "[player1]\na = Space\n", 44, 26, 1, 1},
      {"enter through the aliases", "[player1]\na = Enter\n", 40, 26, 1, 1},
      {"unknown is none", "[player1]\nA = Foo\n", 0, 26, 1, 1},
      {"yes is on, on is off", "[zapper]\nmouse = YES\ncrosshair = on\n", 29, 26, 1, 0},
      {"gamepad sections never bind keys", "[gamepad1]\na = a,b\n[gamepad2]\nup = Space\n", 29, 26, 1, 1},
      {"player 2 and comments", "# x\n[player2]\n; up = Q\nup = I\n", 29, 12, 1, 1},
      {"backslash alias", "[player1]\na = backslash\n", 49, 26, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "nes_keybinds.ini";
    write_text(p, c.file);
    vui_nes_binds_init(p.c_str());
    EXPECT_EQ(vui_nes_binds_get(p.c_str(), 0, A), c.a1);
    EXPECT_EQ(vui_nes_binds_get(p.c_str(), 1, UP), c.up2);
    // Starting at -1 shows that the getter wrote both values, as it can only pass with 0 or 1.
    int mouse = -1, crosshair = -1;
    vui_nes_zapper_get(p.c_str(), &mouse, &crosshair);
    EXPECT_EQ(mouse, c.mouse);
    EXPECT_EQ(crosshair, c.crosshair);
  }
}

TEST(NesBinds, CameraKeysAreAddedAndChangesWrittenKeyByKey) {
  TempDir dir;
  const fs::path p = dir / "nes_keybinds.ini";
  // The file has no camera section, so init has to add one while leaving the existing lines alone.
  write_text(p, "; mine\n[player1]\na = Foo\n[player2]\nstart = Q\nselect = Q\n");
  vui_nes_binds_init(p.c_str());
  std::string text = read_text(p);
  EXPECT_NE(text.find("[camera]\nlook_up = Keypad 8\n"), std::string::npos) << text;
  EXPECT_NE(text.find("toggle = Keypad 0\n"), std::string::npos);
  EXPECT_EQ(vui_nes_camera_bind_get(p.c_str(), 11), 98);

  // Scancode 0 unbinds, and it is written as None so that the default does not return on the next
  // load.
  vui_nes_binds_set(p.c_str(), 0, UP, 0);
  vui_nes_binds_reset(p.c_str(), 1);
  text = read_text(p);
  // SDL names scancode 49 "\\"; the alias "backslash" reads back the same.
  const std::string head = "; mine\n[player1]\na = Foo\nup = None\n[player2]\nstart = \\\nselect = Right Shift\n";
  // The reset changes player 2's start and select where they stand, in the file's own order. The
  // comment and the unknown name Foo stay, since just the changed keys are written.
  EXPECT_EQ(text.substr(0, head.size()), head);

  // A nonzero switch is stored as on, so the 5 reads back as 1.
  vui_nes_zapper_set(p.c_str(), 0, 5);
  vui_nes_camera_bind_set(p.c_str(), 0, 44);
  // Loading again makes the checks below depend on what reached the file.
  vui_nes_binds_init(p.c_str());
  int mouse = -1, crosshair = -1;
  vui_nes_zapper_get(p.c_str(), &mouse, &crosshair);
  EXPECT_EQ(mouse, 0);
  EXPECT_EQ(crosshair, 1);
  EXPECT_EQ(vui_nes_camera_bind_get(p.c_str(), 0), 44);
  EXPECT_EQ(vui_nes_binds_get(p.c_str(), 0, UP), 0);
  EXPECT_EQ(vui_nes_binds_get(p.c_str(), 1, START), 49);
  vui_nes_camera_bind_reset(p.c_str());
  EXPECT_EQ(vui_nes_camera_bind_get(p.c_str(), 0), 96);
  // Player 2 and camera index 12 are each one past the end and read as 0, the same as an unbound
  // key.
  EXPECT_EQ(vui_nes_binds_get(p.c_str(), 2, 0), 0);
  EXPECT_EQ(vui_nes_camera_bind_get(p.c_str(), 12), 0);
}

TEST(NesBinds, AnUnreadableFileIsNeverReplaced) {
  TempDir dir;
  const fs::path big = dir / "nes_keybinds.ini";
  binds_test::make_oversized(big);
  const auto size = fs::file_size(big);
  vui_nes_binds_init(big.c_str());
  vui_nes_binds_set(big.c_str(), 0, A, 5);
  vui_nes_camera_bind_reset(big.c_str());
  EXPECT_EQ(fs::file_size(big), size);
  // The new key still holds in memory for this session, although the file was left as it was.
  EXPECT_EQ(vui_nes_binds_get(big.c_str(), 0, A), 5);
}
