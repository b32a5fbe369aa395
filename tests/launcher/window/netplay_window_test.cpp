// The lobby browser in a real window (Xvfb, Mesa) over a callback table of
// test records and a flag sheet of solid cells: three 32-pixel rows with
// each host's flag colour in its own row, the players-online panel beside
// the list at 1100 pixels and gone at 870 (a blocked player never shown),
// the server chat showing a line's flag but not the ignored player's, and a
// typed line reaching the table. Read back from the launcher's screenshots.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/frame/present_ring.h"
#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "launcher/theme/vantle_emoji_flags.h"
#include "launcher/online/vantle_moderation.h"
#include "tests/launcher/netplay_fake.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;

namespace {

struct Rgb {
  int r, g, b;
};
// The solid colours of the sheet's cells the records use.
constexpr Rgb kUs{255, 128, 0}, kDe{255, 0, 255}, kSe{0, 255, 0}, kNo{0, 0, 255}, kJp{255, 255, 0}, kFr{0, 255, 255};

// The child is a fork: it sees this table and its records.
np_test::Fake* g_fake = nullptr;
std::string g_dir;

// The flag of a two-letter code as UTF-8 regional indicators.
std::string flag(const char* cc) {
  std::string s;
  for (int i = 0; i < 2; ++i) s += std::string("\xF0\x9F\x87") + char(0xA6 + (cc[i] - 'A'));
  return s;
}

void make_sheet(const std::string& path) {
  constexpr int kCell = 8, kSide = 26 * kCell;
  std::vector<uint8_t> rgb(size_t(kSide) * kSide * 3, 40);
  auto cell = [&](const char* cc, Rgb c) {
    const int r = cc[0] - 'A', col = cc[1] - 'A';
    for (int y = 0; y < kCell; ++y)
      for (int x = 0; x < kCell; ++x) {
        uint8_t* p = &rgb[(size_t(r * kCell + y) * kSide + size_t(col * kCell + x)) * 3];
        p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
      }
  };
  cell("US", kUs), cell("DE", kDe), cell("SE", kSe), cell("NO", kNo), cell("JP", kJp), cell("FR", kFr);
  ASSERT_EQ(png_write_rgb_file(path.c_str(), rgb.data(), kSide, kSide), 1);
}

Rgb of(uint32_t v) { return {int(v >> 16), int((v >> 8) & 255), int(v & 255)}; }
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12; }

// The rows holding the colour (first and last), and its pixel count.
struct Band {
  int top = -1, bottom = -1, count = 0, left = -1;
};
// Flags are drawn as glyphs tinted by the text colour.
Band band(const Picture& p, Rgb flat) {
  const LauncherColor t = launcher_theme_for_system("psx").text;
  const Rgb c{int(flat.r * t.r + 0.5f), int(flat.g * t.g + 0.5f), int(flat.b * t.b + 0.5f)};
  Band b;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (near(of(p.at(x, y)), c)) {
        if (b.top < 0) b.top = y;
        b.bottom = y;
        if (b.left < 0 || x < b.left) b.left = x;
        ++b.count;
      }
  return b;
}

class NetplayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
    make_sheet((dir_ / "flags.png").string());
    tw_test::write_text(dir_ / "moderation.ini", "[ignored]\nacc-ign=Ign\n[blocked]\nacc-blk=Blk\n");
    g_dir = dir_.str();
    fake_.connected = true;
    fake_.lobbies = {np_test::lobby("srv-1", "Alpha", 1, 2, 0, 20, "US"),
                     np_test::lobby("srv-2", "Locked", 1, 2, 1, -1, ""),
                     np_test::lobby("srv-3", "Delta", 2, 2, 0, 35, "DE")};
    fake_.online = {np_test::player("Me", "acc-me", 1), np_test::player("Sven", "acc-sve"),
                    np_test::player("Blocked", "acc-blk")};
    fake_.online[1].country[0] = 'S', fake_.online[1].country[1] = 'E';
    fake_.online[2].country[0] = 'N', fake_.online[2].country[1] = 'O';
    fake_.chat = {np_test::line("Ann", "acc-ann", "m-1", ("hi " + flag("JP")).c_str(), 1),
                  np_test::line("Ign", "acc-ign", "m-2", ("boo " + flag("FR")).c_str(), 2)};
    g_fake = &fake_;
  }
  Outcome run(const std::string& script) {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script});
    o.backend_only = true;
    o.before = [](LauncherModel* m) {
      m->netplay_available = 1;
      m->netplay = &g_fake->table;
      m->np_mode = 2;
      m->np_selected_lobby = -1;
      std::snprintf(m->settings.netplay_name, sizeof m->settings.netplay_name, "Me");
      m->np_server_chat_refocus = 1;
      m->view = LAUNCHER_VIEW_NETPLAY;
    };
    o.on_frame = [](int frame, LauncherModel*) {
      if (frame != 1) return;
      vantle_emoji_flags_load((g_dir + "/flags.png").c_str());
      vantle_moderation_load(g_dir.c_str());
    };
    o.after = [](LauncherModel*) {
      for (const std::string& c : g_fake->calls)
        if (c.rfind("chat:", 0) == 0) std::printf("sent=%s\n", c.c_str() + 5);
      std::fflush(stdout);
    };
    return run_launcher(o);
  }
  Xvfb x_{1280, 1024};
  TempDir dir_;
  np_test::Fake fake_;
};

TEST_F(NetplayWindow, BrowserRowsSidePanelAndChat) {
  const std::string wide = (dir_ / "wide.png").string(), narrow = (dir_ / "narrow.png").string();
  const Outcome r = run("size:1100x800;wait:12;shot:" + wide + ";size:870x800;wait:12;shot:" + narrow + ";quit");
  ASSERT_EQ(r.rc, 2) << r.err;
  if (const char* keep = std::getenv("TW_KEEP_SHOTS")) {
    std::system(("cp " + wide + " " + narrow + " " + keep).c_str());
  }
  const Picture a = load_png(wide);
  ASSERT_GT(a.w, 0);
  EXPECT_EQ(a.w, 1100);
  const Band us = band(a, kUs), de = band(a, kDe);
  ASSERT_GT(us.count, 0) << "no flag in the first row";
  ASSERT_GT(de.count, 0) << "no flag in the third row";
  // Rows are 32 pixels: the third row's flag is 64 below the first's.
  EXPECT_NEAR(de.top - us.top, 64, 1);
  // The side panel's player, right of the list; the blocked one nowhere.
  const Band se = band(a, kSe);
  EXPECT_GT(se.count, 0);
  EXPECT_GT(se.left, a.w - 320 - 30);
  EXPECT_EQ(band(a, kNo).count, 0);
  // The chat: Ann's flag shown below the list, the ignored line's not.
  const Band jp = band(a, kJp);
  EXPECT_GT(jp.count, 0);
  EXPECT_GT(jp.top, de.bottom);
  EXPECT_EQ(band(a, kFr).count, 0);

  const Picture b = load_png(narrow);
  ASSERT_GT(b.w, 0);
  EXPECT_EQ(b.w, 870);
  EXPECT_GT(band(b, kDe).count, 0);
  EXPECT_EQ(band(b, kSe).count, 0) << "the side panel is gone below 880";
}

TEST_F(NetplayWindow, TypedLineReachesTheServer) {
  // The input has the focus from the first frame; the line goes by "Send"
  // (in the driver's 1100 x 880 window it sits right of the input), as a
  // scripted Enter comes down and up within one frame.
  const std::string a = (dir_ / "typed.png").string();
  const Outcome r = run("wait:8;text:  hello there ;wait:4;shot:" + a + ";click:1039,743;wait:6;quit");
  ASSERT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.value("sent"), "hello there") << r.out;
  const Picture p = load_png(a);
  ASSERT_EQ(p.w, 1100);
  ASSERT_EQ(p.h, 880);
}

// The longest vertical run of one colour in column x, and where it starts.
std::pair<int, int> run_at(const Picture& p, int x) {
  int best = 0, best_top = -1, len = 0, top = 0;
  for (int y = 1; y < p.h; ++y) {
    if (p.at(x, y) == p.at(x, y - 1)) {
      if (len == 0) top = y - 1;
      ++len;
      if (len + 1 > best) best = len + 1, best_top = top;
    } else {
      len = 0;
    }
  }
  return {best, best_top};
}

// A left click at (x, y) of the launcher window, as SDL events.
TEST_F(NetplayWindow, ModeCardsLeadToTheNameDialog) {
  // No name yet: the browser asks for one; the test types it, then presses
  // "Save" at the dialog's bottom row (found from the dialog's window).
  const std::string a = (dir_ / "modes.png").string();
  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  o.env.push_back({"LNG_SCRIPT", "view:netplay_mode;wait:8;shot:" + a + ";click:678,330;wait:30;text:Zed;wait:4;shot:" + (dir_ / "named.png").string() + ";wait:40;quit"});
  o.backend_only = true;
  o.before = [](LauncherModel* m) {
    m->netplay_available = 1;
    m->netplay = &g_fake->table;
    m->np_selected_lobby = -1;
  };
  o.on_frame = [](int frame, LauncherModel* m) {
    // First the name field (once the dialog has settled), then, when the
    // name is typed, "Save".
    static int step = 0, seen = -1;
    if (step == 2 || !m->np_name_modal_open) return;
    if (seen < 0) seen = frame;
    if (frame < seen + 5) return;
    if (step == 1 && std::strcmp(m->np_name_edit, "Zed") != 0) return;
    ImGuiWindow* w = ImGui::FindWindowByName("Player Name");
    if (!w || !(w->Active || w->WasActive) || w->Size.y < 60.0f) return;
    const ImGuiStyle& st = ImGui::GetStyle();
    float x, y;
    if (step == 0) {
      x = w->Pos.x + st.WindowPadding.x + 100.0f;
      y = w->Pos.y + w->TitleBarHeight() + st.WindowPadding.y + ImGui::GetTextLineHeight() + st.ItemSpacing.y +
          ImGui::GetFrameHeight() * 0.5f;
    } else {
      x = w->Pos.x + st.WindowPadding.x + 120.0f + st.ItemSpacing.x + 60.0f;
      y = w->Pos.y + w->Size.y - st.WindowPadding.y - ImGui::GetFrameHeight() * 0.5f;
    }
    click_at(x, y);
    ++step;
  };
  o.after = [](LauncherModel* m) {
    std::printf("edit=%s\nname=%s\nmode=%d\nname_open=%d\nlobby=%s\n", m->np_name_edit, m->settings.netplay_name, int(m->np_mode),
                int(m->np_name_modal_open), m->np_lobby_name);
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  if (const char* keep = std::getenv("TW_KEEP_SHOTS")) std::system(("cp " + a + " " + dir_.str() + "/*.png " + keep).c_str());
  const Picture p = load_png(a);
  ASSERT_GT(p.w, 0);
  // Two cards of 150 pixels side by side (their fill, inside the border).
  const auto left = run_at(p, 430), right = run_at(p, 874);
  EXPECT_NEAR(left.first, 148, 2);
  EXPECT_NEAR(right.first, 148, 2);
  EXPECT_EQ(left.second, right.second);
  EXPECT_EQ(r.value("mode"), "2") << r.out;
  EXPECT_EQ(r.value("name"), "Zed") << r.out << r.err;
  EXPECT_EQ(r.value("name_open"), "0");
  EXPECT_EQ(r.value("lobby"), "Zed's Lobby");
}

// A game-info record that offers an online identity (a handheld's console
// nickname) shows the "identity" panel on the dashboard, with its name field.
int g_identity_frames = 0;
float g_identity_width = 0.0f;

TEST_F(NetplayWindow, IdentityPanelShowsForARecordThatOffersIt) {
  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  o.env.push_back({"LNG_SCRIPT", "wait:20;quit"});
  o.backend_only = true;
  o.setup = [](TestGame& g) {
    g.info.system_name = "NINTENDO DS";
    g.info.identity_available = 1;
  };
  o.on_frame = [](int, LauncherModel*) {
    for (ImGuiWindow* w : GImGui->Windows)
      if (strstr(w->Name, "/identity_") && w->WasActive && w->Size.x > 0.0f) {
        ++g_identity_frames;
        g_identity_width = w->Size.x;
      }
  };
  o.after = [](LauncherModel*) {
    std::printf("identity_frames=%d\nidentity_width=%d\n", g_identity_frames, int(g_identity_width));
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  EXPECT_GT(std::atoi(r.value("identity_frames").c_str()), 5) << r.out;
  EXPECT_GT(std::atoi(r.value("identity_width").c_str()), 100) << r.out;
}

}  // namespace
