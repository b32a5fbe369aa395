// The SNES layout of the gamepad mapping store: its seed and defaults, the
// launcher's button order, older files' button tokens.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/console_binds.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {
// Used as the per-device key in the store calls below; each test starts from its own temporary
// file, so nothing bound to it carries over.
constexpr const char* kGuid = "03000000aaaa00000101000001000000";
constexpr const char* kSeed =
    "; snesvantle input mapping. A SNES button is active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>],\n"
    "; keyed by SDL joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n\n";
}  // namespace

// The path does not exist yet, so init has to create the file, and the labels read afterwards come
// from an untouched store.
TEST(SnesPadBinds, NewFileIsTheSeedAndEveryKeyHasItsDefault) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  vui_snes_pad_binds_init(p.c_str());
  const std::string text = read_text(p);
  // With a start position of 0, rfind can only match at the very beginning, so this is a
  // starts-with check on the exact seed text, blank line included.
  EXPECT_EQ(text.rfind(kSeed, 0), 0u);
  // Positions are the store's own button indices, not the launcher's: 4 is back, 5 is start and 6
  // is the SNES A button, which defaults to the pad's "b".
  const char* want[12] = {"dpup", "dpdown", "dpleft", "dpright", "back",         "start",
                          "b",    "a",      "y",      "x",       "leftshoulder", "rightshoulder"};
  for (int k = 0; k < 12; ++k) {
    char src[64] = "";
    vui_snes_pad_binds_label(p.c_str(), kGuid, k, src, sizeof src);
    EXPECT_STREQ(src, want[k]) << k;
  }
  EXPECT_EQ(vui_snes_pad_binds_deadzone(p.c_str(), kGuid), 10);
  EXPECT_NE(text.find("select"), std::string::npos);
}

TEST(SnesPadBinds, WrappersReachTheStore) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  vui_snes_pad_binds_init(p.c_str());
  // Index 6 defaults to "b", so reading "a" next proves the bind was stored, and "b" after the
  // reset further down proves it was dropped.
  vui_snes_pad_binds_set(p.c_str(), kGuid, 6, 1, 0, 0);  // SNES A to the south button
  char src[64] = "";
  vui_snes_pad_binds_label(p.c_str(), kGuid, 6, src, sizeof src);
  EXPECT_STREQ(src, "a");
  // The last two arguments come back below as the custom-name flag (1) and the deadzone (25,
  // against a default of 10).
  vui_snes_pad_binds_save_profile(p.c_str(), kGuid, "Arcade Stick", 1, 25);
  EXPECT_EQ(vui_snes_pad_binds_known_count(p.c_str()), 1);
  char guid[64] = "", label[64] = "", name[64] = "";
  EXPECT_TRUE(vui_snes_pad_binds_known_at(p.c_str(), 0, guid, sizeof guid, label, sizeof label));
  EXPECT_STREQ(guid, kGuid);
  EXPECT_EQ(vui_snes_pad_binds_name_is_custom(p.c_str(), kGuid), 1);
  EXPECT_EQ(vui_snes_pad_binds_deadzone(p.c_str(), kGuid), 25);
  vui_snes_pad_binds_rename(p.c_str(), kGuid, "Stick");
  vui_snes_pad_binds_name(p.c_str(), kGuid, name, sizeof name);
  EXPECT_STREQ(name, "Stick");
  vui_snes_pad_binds_reset(p.c_str(), kGuid);
  vui_snes_pad_binds_label(p.c_str(), kGuid, 6, src, sizeof src);
  EXPECT_STREQ(src, "b");
  vui_snes_pad_binds_delete(p.c_str(), kGuid);
  EXPECT_EQ(vui_snes_pad_binds_known_count(p.c_str()), 0);
}

TEST(SnesPadBinds, LauncherButtonOrderAndLegacyTokens) {
  // Maps launcher position to store index. Launcher button 4 is store index 6, while the last two
  // cross over: 10 (Start) gives 5 and 11 (Back) gives 4.
  const int from_ui[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
  for (int b = 0; b < 12; ++b) EXPECT_EQ(vui_snes_pad_binds_index_from_ui(b), from_ui[b]) << b;
  // 12 and -1 lie just outside the valid range 0 to 11, and both must give -1 rather than a usable
  // index.
  EXPECT_EQ(vui_snes_pad_binds_index_from_ui(12), -1);
  EXPECT_EQ(vui_snes_pad_binds_index_from_ui(-1), -1);

  // Case is ignored, so "LB" and "Lb" agree, but spelling is not: "dpad_up" fails where "DPadUp"
  // works. A current source name such as "leftshoulder" is not a legacy token and gives null, as
  // do empty and null input.
  const struct {
    const char* token;
    const char* source;
  } cases[] = {
      {"LB", "leftshoulder"}, {"Lb", "leftshoulder"}, {"l1", "leftshoulder"}, {"DPadUp", "dpup"},
      {"R2", "righttrigger"}, {"r3", "rightstick"},   {"Guide", "guide"},     {"dpad_up", nullptr},
      {"", nullptr},          {nullptr, nullptr},     {"leftshoulder", nullptr},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = vui_snes_pad_binds_legacy_token(c.token);
    if (c.source)
      EXPECT_STREQ(got, c.source) << c.token;
    else
      EXPECT_EQ(got, nullptr) << (c.token ? c.token : "(null)");
  }
}
