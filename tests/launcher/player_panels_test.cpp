// The player cards' rules: card columns, player 1's netplay number, the
// gamepads the source combo lists and which of them another player holds;
// plus headless frames of the cards with hostile pad names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_player_panels.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

using namespace player_panels;

// With a gap of 16 the card width is (avail - (cols - 1) * 16) / cols, so 700 in two columns gives
// 342. Columns do not exceed the number of cards, and a width smaller than the gap still yields
// one column rather than none.
TEST(PlayerCards, ColumnsAndWidth) {
  struct Case {
    float avail;
    int count, cols;
    float w;
  } cases[] = {
      {700, 3, 2, 342},  // two share the first row, the third starts the next
      {299, 2, 1, 299},
      {1000, 2, 2, 492},
      {2000, 8, 6, (2000 - 5 * 16) / 6.0f},
      {0.5f, 1, 1, 0.5f},
  };
  for (const Case& c : cases) {
    const CardLayout l = card_layout(c.avail, 16.0f, c.count);
    EXPECT_EQ(l.cols, c.cols) << c.avail;
    EXPECT_FLOAT_EQ(l.card_w, c.w) << c.avail;
  }
}

namespace {
// Steers fill_launch: a negative seat means there is no launch record, so the number has to come
// from the member list.
int g_seat = -1;
const char* g_members[3] = {"ann", "bob", "%s"};
int fill_launch(void*, VantleLauncherCNetplayLaunch* out) {
  if (g_seat < 0) return 0;
  out->valid = 1;
  out->local_slot = g_seat;
  return 1;
}
int member_count(void*) { return 3; }
int member_get(void*, int i, VantleLauncherCNetplayMember* out) {
  if (i < 0 || i > 2) return 0;
  std::snprintf(out->display_name, sizeof out->display_name, "%s", g_members[i]);
  // "ann" gets seat 3, "bob" none and "%s" seat 5. Seats differ from list positions, so the test
  // can tell which of them was used.
  out->seat = i == 1 ? -1 : i + 3;
  return 1;
}
const char* player_name(void*) { return "bob"; }
}  // namespace

TEST(PlayerCards, NetplayNumber) {
  lm_test::Model m;
  std::memset(m.get(), 0, sizeof *m);
  EXPECT_EQ(netplay_number(m.get()), 1);  // no table
  int ctx = 0;
  VantleLauncherCNetplayCallbacks np;
  // Callbacks not set yet stay null. The model holds a pointer to this table, so those assigned
  // later take effect without setting it again.
  std::memset(&np, 0, sizeof np);
  np.ctx = &ctx;
  m->netplay = &np;
  np.fill_launch = fill_launch;
  g_seat = 1;
  EXPECT_EQ(netplay_number(m.get()), 2);  // seat 1 in the launch record
  g_seat = -1;
  np.member_count = member_count;
  np.member_get = member_get;
  np.player_name = player_name;
  // Found at index 1 without a seat, so the number is 1 + 1. It equals the previous result but
  // comes by another path.
  EXPECT_EQ(netplay_number(m.get()), 2);  // "bob" has no seat: his position
  // A name in the settings takes precedence over the player_name callback, which still answers
  // "bob". A name that matches no member, like "zed" below, falls back to 1.
  std::strcpy(m->settings.netplay_name, "%s");
  EXPECT_EQ(netplay_number(m.get()), 6);  // seat 5
  std::strcpy(m->settings.netplay_name, "zed");
  EXPECT_EQ(netplay_number(m.get()), 1);
}

TEST(PlayerCards, CandidatesAndTakenPads) {
  lm_test::Model m;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  g.system_name = "NINTENDO 64";
  g.system_code = "n64";
  g.player_count = 2;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &g, nullptr);
  LauncherPad pads[3] = {};
  pads[0].id = 7;
  std::strcpy(pads[0].name, "Gamepad");
  std::strcpy(pads[0].guid, "aaaa");
  pads[1].id = 8;
  std::strcpy(pads[1].name, "%n%s##x");
  std::strcpy(pads[1].guid, "bbbb");
  pads[2].id = 9;  // no GUID: not listed
  std::strcpy(pads[2].name, "ghost");
  const std::vector<Candidate> list = candidates(m.get(), 0, pads, 3);
  ASSERT_EQ(list.size(), 2u);
  // The bare name "Gamepad" is replaced by a generic label, while the odd name of the second pad
  // is kept unchanged.
  EXPECT_EQ(list[0].name, "Controller");
  EXPECT_EQ(list[0].instance, 7);
  EXPECT_TRUE(list[0].connected);
  EXPECT_EQ(list[1].name, "%n%s##x");

  // Source 2 together with a GUID makes player 2 the holder of that pad; the array index is the
  // player number minus one.
  m->settings.player_source[1] = 2;
  std::strcpy(m->settings.pad_guid[1], "bbbb");
  EXPECT_TRUE(guid_taken(m.get(), 0, "bbbb"));
  EXPECT_FALSE(guid_taken(m.get(), 1, "bbbb"));  // a player's own pad
  EXPECT_FALSE(guid_taken(m.get(), 0, "aaaa"));
}

TEST(PlayerCards, PlayersOwnUnpluggedPadOnPsx) {
  lm_test::Model m;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &g, nullptr);
  m->settings.player_source[0] = 2;
  std::strcpy(m->settings.pad_guid[0], "cccc");
  std::strcpy(m->pad_name[0], "");
  m->pad_instance_id[0] = LAUNCHER_PAD_NONE;
  // No pads are connected at all, yet the pad saved for this player must still be offered, marked
  // as not connected.
  const std::vector<Candidate> list = candidates(m.get(), 0, nullptr, 0);
  bool found = false;
  for (const Candidate& c : list)
    if (c.guid == "cccc") {
      found = true;
      EXPECT_FALSE(c.connected);
      EXPECT_EQ(c.instance, LAUNCHER_PAD_NONE);
      EXPECT_EQ(c.name, "Controller");
    }
  // Without this check the test would pass on a list that lacks the pad, since the checks in the
  // loop would not run.
  EXPECT_TRUE(found);
}

TEST(PlayerCards, HeadlessFramesWithHostileNames) {
  lm_test::Model m;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  g.player_count = 3;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &g, nullptr);
  m->settings.player_source[0] = 2;
  std::strcpy(m->settings.pad_guid[0], "%s%n");
  std::strcpy(m->pad_name[0], "##%s\x01");
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  tw_test::HeadlessImGui ui(1000, 800);
  // Dear ImGui lays out partly from sizes measured in earlier frames, so the text is read after
  // the third.
  for (int i = 0; i < 3; ++i) ui.frame([&] { panel_controller_draw(m.get(), t); });
  const std::string text = tw_test::drawn_text();
  // The theme is a local of this test, so the global pointer to it is cleared before it goes out
  // of scope.
  launcher_theme_set_current(nullptr);
  // The pad's name shows as it is: not cut at "##", no format expansion.
  EXPECT_NE(text.find("PLAYER1##%s?"), std::string::npos) << text;
}
