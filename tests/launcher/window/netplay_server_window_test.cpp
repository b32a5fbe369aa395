// The lobby browser in a real window (Xvfb, Mesa) over the product's own
// netplay callback table, talking to the scripted test lobby server on
// 127.0.0.1 whose address the page reads from the player's network
// settings file: a typed server chat line reaches the server; a right click
// (xdotool) on a line's sender, "Report Message...", "Send Report" gives the
// server a "chat_report" naming the line's id; an automatch offer from the
// server opens "Match found".
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/hooks/launcher_hooks.h"
#include "host/frame/present_ring.h"
#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "launcher/theme/vantle_emoji_flags.h"
#include "launcher/online/vantle_moderation.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/lobby_server.h"
#include "tests/support/testsupport.h"

unsigned long launcher_test_x11_window_id(SDL_Window* window);

using namespace launcher_driver;
using tw_test::LobbyServer;
using tw_test::TempDir;

namespace {

// The child is a fork: it sees these.
std::string g_dir;
Clicker g_clicker;
int g_step = 0, g_step_frame = 0;
LobbyServer* g_server = nullptr;
std::string g_send;
int g_connected_frame = 0;

// A left click at (x, y) of the launcher window, as SDL events (the ImGui
// back end reads the pointer's state, so the pointer is warped there too).
// The server's line goes out a few frames after the connection is up.
void feed(int frame, LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  if (g_send.empty() || !g_server || !cb || !cb->connected(cb->ctx)) return;
  if (g_connected_frame == 0) g_connected_frame = frame;
  if (frame < g_connected_frame + 5) return;
  size_t at = 0;
  while (at < g_send.size()) {
    const size_t end = g_send.find('\n', at);
    const std::string one = g_send.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!one.empty() && !g_server->send_text("*", one)) std::fprintf(stderr, "the server took no command\n");
    if (end == std::string::npos) break;
    at = end + 1;
  }
  g_send.clear();
}

bool has(const LobbyServer& s, const std::string& part) {
  for (const std::string& t : s.texts())
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// The last active window whose name holds `part`.
ImGuiWindow* window_with(const char* part) {
  ImGuiWindow* found = nullptr;
  for (ImGuiWindow* w : GImGui->Windows)
    if (strstr(w->Name, part) && (w->Active || w->WasActive)) found = w;
  return found;
}

class NetplayServerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(server_.start()) << server_.log();
    tw_test::write_text(dir_ / "saves/netplay/network settings", "lobby_url=" + server_.url() + "\n");
    g_dir = dir_.str();
    g_step = 0, g_step_frame = 0;
    g_server = nullptr, g_send.clear(), g_connected_frame = 0;
  }
  // Once the launcher is connected, the server sends `text` to it. The
  // child (a fork) commands the server itself: a thread of the test's own
  // could hold a lock across the fork.
  void send_when_connected(const std::string& text) {
    g_server = &server_;
    g_send = text;
  }
  Options options(const std::string& script) {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script});
    o.backend_only = true;
    o.before = [](LauncherModel* m) {
      // The page reads the settings file from the working folder.
      if (chdir(g_dir.c_str()) != 0) std::_Exit(4);
      m->netplay_available = 1;
      m->netplay = psx_netplay_launcher_table();
      m->np_mode = 2;
      m->np_selected_lobby = -1;
      std::snprintf(m->settings.netplay_name, sizeof m->settings.netplay_name, "Me");
      m->np_server_chat_refocus = 1;
      m->view = LAUNCHER_VIEW_NETPLAY;
    };
    return o;
  }
  Xvfb x_{1280, 1024};
  TempDir dir_;
  LobbyServer server_;
};

TEST_F(NetplayServerWindow, TypedLineReachesTheServer) {
  // The input has the focus once the chat shows; the line is typed when the
  // connection is up, then "Send" is pressed (in the driver's 1100 x 880
  // window it sits right of the input).
  Options o = options("wait:600;quit");
  o.on_frame = [](int frame, LauncherModel* m) {
    const VantleLauncherCNetplayCallbacks* cb = m->netplay;
    if (g_step == 0) {
      if (!cb->connected(cb->ctx) || !window_with("chat_log")) return;
      if (g_step_frame == 0) g_step_frame = frame;
      if (frame < g_step_frame + 5) return;
      screen_steer::type_text("  hello there ");
      g_step = 1, g_step_frame = frame;
    } else if (g_step == 1) {
      if (std::strcmp(m->np_server_chat_input, "  hello there ") != 0) return;
      click_at(1039, 743);
      g_step = 2, g_step_frame = frame;
    } else if (g_step == 2 && frame > g_step_frame + 20) {
      m->exit_request = 2;
    }
  };
  o.after = [](LauncherModel* m) {
    std::printf("connected=%d\nstep=%d\ninput=%s\n", m->netplay->connected(m->netplay->ctx), g_step,
                m->np_server_chat_input);
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.value("connected"), "1") << r.out;
  EXPECT_EQ(r.value("step"), "2") << r.out;
  EXPECT_EQ(r.value("input"), "") << "a sent line leaves the input";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!has(server_, R"("op":"server_chat")") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(has(server_, R"({"op":"server_chat","game_name":"","text":"hello there"})")) << server_.log();
}

TEST_F(NetplayServerWindow, ReportedLineReachesTheServerById) {
  send_when_connected(R"({"op":"server_chat","text":"buy gold","from":"Ann","from_player_id":"p9",)"
                  R"("from_account":"acc-ann","mid":"m-77"})");
  Options o = options("wait:600;quit");
  o.on_frame = [](int frame, LauncherModel* m) {
    feed(frame, m);
    const VantleLauncherCNetplayCallbacks* cb = m->netplay;
    if (g_step == 0) {
      // The line is shown: a right click on its sender, as a player would.
      ImGuiWindow* log = window_with("chat_log");
      if (!cb || cb->server_chat_count(cb->ctx) < 1 || !log) return;
      if (g_step_frame == 0) g_step_frame = frame;
      if (frame < g_step_frame + 10) return;
      const ImGuiStyle& st = ImGui::GetStyle();
      const int x = int(log->Pos.x + st.WindowPadding.x + 6.0f);
      const int y = int(log->Pos.y + st.WindowPadding.y + ImGui::GetTextLineHeight() * 0.5f);
      const unsigned long wid = launcher_test_x11_window_id(SDL_GL_GetCurrentWindow());
      char cmd[200];
      std::snprintf(cmd, sizeof cmd, "xdotool mousemove --window %lu %d %d click 3", wid, x, y);
      if (std::system(cmd) != 0) std::fprintf(stderr, "xdotool failed\n");
      g_step = 1, g_step_frame = frame;
    } else if (g_step == 1) {
      // The sender's menu: "Report Message...".
      ImGuiWindow* menu = nullptr;
      for (ImGuiWindow* w : GImGui->Windows)
        if (strncmp(w->Name, "##Popup_", 8) == 0 && (w->Active || w->WasActive)) menu = w;
      if (!menu) {
        // A click lost to a window not yet mapped: once more.
        if (frame > g_step_frame + 60) g_step = 0, g_step_frame = 0;
        return;
      }
      g_clicker.aim(menu->Name, "Report Message...");
      g_step = 2;
    } else if (g_step == 2) {
      if (g_clicker.step(frame)) g_step = 3;
    } else if (g_step == 3) {
      ImGuiWindow* w = ImGui::FindWindowByName("Report Message");
      if (!m->np_report_open || !w || !(w->Active || w->WasActive)) return;
      g_clicker.aim("Report Message", "Send Report", true);
      g_step = 4;
    } else if (g_step == 4) {
      if (g_clicker.step(frame)) g_step = 5, g_step_frame = frame;
    } else if (g_step == 5 && !m->np_report_open && frame > g_step_frame + 20) {
      m->exit_request = 2;
    }
  };
  o.after = [](LauncherModel* m) {
    std::printf("step=%d\nreport_line=%s\nreport_open=%d\nreport_error=%s\n", g_step, m->np_report_line,
                int(m->np_report_open), m->np_report_error);
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.value("step"), "5") << r.out;
  EXPECT_EQ(r.value("report_line"), "m-77");
  EXPECT_EQ(r.value("report_open"), "0") << r.value("report_error");
  std::string report;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (report.empty() && std::chrono::steady_clock::now() < end) {
    for (const std::string& t : server_.texts())
      if (t.find(R"("op":"chat_report")") != std::string::npos) report = t;
    if (report.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(report.empty()) << server_.log();
  EXPECT_NE(report.find(R"("mids":["m-77"])"), std::string::npos) << report;
}

TEST_F(NetplayServerWindow, AutomatchOfferOpensMatchFound) {
  send_when_connected(R"({"op":"automatch_found","match_id":"am-1","opponent":{"handle":"Rival","country":"SE"},)"
                  R"("ruleset_id":"casual","ruleset_label":"Casual","est_rtt_ms":30,"accept_secs":60})");
  Options o = options("wait:600;quit");
  o.on_frame = [](int frame, LauncherModel* m) {
    feed(frame, m);
    ImGuiWindow* w = ImGui::FindWindowByName("Match found");
    if (!w || !(w->Active || w->WasActive) || !m->np_match_found_open) return;
    if (g_step_frame == 0) g_step_frame = frame;
    if (frame > g_step_frame + 5) m->exit_request = 2;
  };
  o.after = [](LauncherModel* m) {
    // The window was seen open in a frame (the hook's step frame).
    std::printf("found_open=%d\nwindow=%d\n", int(m->np_match_found_open), g_step_frame > 0 ? 1 : 0);
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.value("found_open"), "1") << r.out;
  EXPECT_EQ(r.value("window"), "1") << r.out;
}

// Online hosting through the "Host Lobby" dialog on a port the test holds
// moves to the next free one and keeps it in the settings file; in the room
// a seat request from a member the server plays opens "Swap seats?", "Keep
// my seat" answers no, and a second request within 30 s is declined
// without a dialog.
std::string g_held_port, g_swap_ask;
int g_second_dialog = 0;

TEST_F(NetplayServerWindow, OnlineHostMovesPortAndKeepsSeat) {
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int held_port = ntohs(a.sin_port);
  g_held_port = std::to_string(held_port);
  g_server = &server_;
  g_swap_ask = R"({"op":"seat_swap_ask","asker_player_id":"p-rival","asker_name":"Rival","from_slot":1})";
  Options o = options("wait:1500;quit");
  o.on_frame = [](int frame, LauncherModel* m) {
    const VantleLauncherCNetplayCallbacks* cb = m->netplay;
    switch (g_step) {
      case 0:
        if (frame < 10 || !cb->connected(cb->ctx)) return;
        m->np_host_lan_only = 0;
        // The mounted disc passed the netplay check.
        m->rom_set = 1;
        m->disc_result.verdict = 1;
        m->disc_result.fingerprint_valid = 1;
        std::snprintf(m->disc_result.toc_fingerprint, sizeof m->disc_result.toc_fingerprint, "0123abcd");
        std::snprintf(m->np_port, sizeof m->np_port, "%s", g_held_port.c_str());
        std::snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "127.0.0.1");
        std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "Den");
        m->np_host_modal_open = 1;
        g_clicker.aim("Host Lobby", "Create Lobby", true);
        g_step = 1;
        return;
      case 1:
        if (g_clicker.step(frame)) g_step = 2, g_step_frame = frame;
        return;
      case 2:
        if (!cb->in_lobby(cb->ctx) || m->view != LAUNCHER_VIEW_LOBBY) {
          if (frame > g_step_frame + 400) m->exit_request = 2;
          return;
        }
        if (frame < g_step_frame + 10) return;
        g_server->send_text("*", g_swap_ask);
        g_step = 3, g_step_frame = frame;
        return;
      case 3: {
        ImGuiWindow* w = ImGui::FindWindowByName("Swap seats?");
        if (!w || !w->WasActive) return;
        g_clicker.aim("Swap seats?", "Keep my seat", true);
        g_step = 4;
        return;
      }
      case 4:
        if (g_clicker.step(frame)) g_step = 5, g_step_frame = frame;
        return;
      case 5:
        if (frame < g_step_frame + 10 || ImGui::IsPopupOpen("Swap seats?")) return;
        g_server->send_text("*", g_swap_ask);
        g_step = 6, g_step_frame = frame;
        return;
      case 6: {
        ImGuiWindow* w = ImGui::FindWindowByName("Swap seats?");
        if (ImGui::IsPopupOpen("Swap seats?") || (w && w->Active)) g_second_dialog = 1;
        if (frame > g_step_frame + 60) m->exit_request = 2;
        return;
      }
      default: return;
    }
  };
  o.after = [](LauncherModel* m) {
    std::printf("step=%d\nport=%s\nsecond_dialog=%d\n", g_step, m->np_port, g_second_dialog);
    std::fflush(stdout);
  };
  const Outcome r = run_launcher(o);
  close(held);
  ASSERT_EQ(r.rc, 2) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_EQ(r.value("step"), "6") << r.out;
  const int moved = std::atoi(r.value("port").c_str());
  EXPECT_GT(moved, held_port);
  EXPECT_LE(moved, held_port + 32);
  std::ifstream f(dir_ / "saves/netplay/network settings");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("preferred_port=" + std::to_string(moved) + "\n"), std::string::npos) << text.str();
  // Both requests answered no: by the player, then by the decline window.
  int answers = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    answers = 0;
    for (const std::string& t : server_.texts())
      if (t.find(R"("op":"seat_swap_answer","accept":false)") != std::string::npos) ++answers;
    if (answers >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answers, 2) << server_.log();
  EXPECT_EQ(r.value("second_dialog"), "0");
}

// The browser over a seeded server: three lobbies (the second a locked link
// lobby hosted from "DE"), two players online (one blocked), two server chat
// lines (one from an ignored account, with a flag). Each host's flag colour
// sits in its own 32-pixel row; the online panel shows beside the list at
// 1100 pixels, without the blocked player, and is gone at 870; the ignored
// line's flag is nowhere.
using screen_steer::Rgb;
constexpr Rgb kUs{255, 128, 0}, kDe{255, 0, 255}, kCh{0, 128, 255}, kSe{0, 255, 0}, kNo{0, 0, 255},
    kJp{255, 255, 0}, kFr{0, 255, 255};

std::string flag_of(const char* cc) {
  std::string s;
  for (int i = 0; i < 2; ++i) s += std::string("\xF0\x9F\x87") + char(0xA6 + (cc[i] - 'A'));
  return s;
}

// The flag colour as drawn (glyphs are tinted by the text colour): the
// first and last rows holding it, its leftmost column and its pixel count.
struct Band {
  int top = -1, bottom = -1, left = -1, count = 0;
};
Band band_of(const Picture& p, Rgb flat) {
  const LauncherColor t = launcher_theme_for_system("psx").text;
  const Rgb c{int(flat.r * t.r + 0.5f), int(flat.g * t.g + 0.5f), int(flat.b * t.b + 0.5f)};
  Band b;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (screen_steer::near(screen_steer::rgb(p.at(x, y)), c, 12)) {
        if (b.top < 0) b.top = y;
        b.bottom = y;
        if (b.left < 0 || x < b.left) b.left = x;
        ++b.count;
      }
  return b;
}

TEST_F(NetplayServerWindow, SeededBrowserRowsPanelAndChat) {
  {
    constexpr int kCell = 8, kSide = 26 * kCell;
    std::vector<uint8_t> rgb(size_t(kSide) * kSide * 3, 40);
    auto cell = [&](const char* cc, Rgb c) {
      for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x) {
          uint8_t* px = &rgb[(size_t((cc[0] - 'A') * kCell + y) * kSide + size_t((cc[1] - 'A') * kCell + x)) * 3];
          px[0] = uint8_t(c.r), px[1] = uint8_t(c.g), px[2] = uint8_t(c.b);
        }
    };
    cell("US", kUs), cell("DE", kDe), cell("CH", kCh), cell("SE", kSe), cell("NO", kNo), cell("JP", kJp),
        cell("FR", kFr);
    ASSERT_EQ(png_write_rgb_file((dir_ / "flags.png").string().c_str(), rgb.data(), kSide, kSide), 1);
  }
  tw_test::write_text(dir_ / "moderation.ini", "[ignored]\nacc-ign=Ign\n[blocked]\nacc-blk=Blk\n");
  // A server of its own, which also lists two players online.
  LobbyServer seeded;
  LobbyServer::Options so;
  so.script_json = R"({"players":[{"display_name":"Sven","country":"SE","account":"acc-sve","tag":"t-sve"},)"
                   R"({"display_name":"Blk","country":"NO","account":"acc-blk","tag":"t-blk"}]})";
  ASSERT_TRUE(seeded.start(so)) << seeded.log();
  tw_test::write_text(dir_ / "saves/netplay/network settings", "lobby_url=" + seeded.url() + "\n");
  ASSERT_TRUE(seeded.add_lobby(R"({"lobby_id":"s1","name":"Alpha","player_count":1,"max_slots":2,)"
                               R"("has_password":false,"host_country":"US"})"));
  ASSERT_TRUE(seeded.add_lobby(R"({"lobby_id":"s2","name":"Link","player_count":1,"max_slots":4,)"
                               R"("has_password":true,"host_country":"DE"})"));
  ASSERT_TRUE(seeded.add_lobby(R"({"lobby_id":"s3","name":"Gamma","player_count":2,"max_slots":2,)"
                               R"("has_password":false,"host_country":"CH"})"));
  g_server = &seeded;
  g_send = R"({"op":"server_chat","text":"hi )" + flag_of("JP") +
           R"(","from":"Ann","from_player_id":"p1","from_account":"acc-ann","mid":"m-1"})" + "\n" +
           R"({"op":"server_chat","text":"boo )" + flag_of("FR") +
           R"(","from":"Ign","from_player_id":"p2","from_account":"acc-ign","mid":"m-2"})";
  const std::string wide = (dir_ / "wide.png").string(), narrow = (dir_ / "narrow.png").string();
  Options o = options("wait:150;size:1100x800;wait:12;shot:" + wide + ";size:870x800;wait:12;shot:" + narrow + ";quit");
  o.on_frame = [](int frame, LauncherModel* m) {
    if (frame == 1) {
      vantle_emoji_flags_load((g_dir + "/flags.png").c_str());
      vantle_moderation_load(g_dir.c_str());
    }
    feed(frame, m);
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  if (const char* keep = std::getenv("TW_KEEP_SHOTS")) std::system(("cp " + wide + " " + narrow + " " + keep).c_str());
  const Picture a = load_png(wide);
  ASSERT_EQ(a.w, 1100);
  const Band us = band_of(a, kUs), de = band_of(a, kDe), ch = band_of(a, kCh);
  ASSERT_GT(us.count, 0);
  ASSERT_GT(de.count, 0);
  ASSERT_GT(ch.count, 0);
  EXPECT_NEAR(de.top - us.top, 32, 1);
  EXPECT_NEAR(ch.top - us.top, 64, 1);
  const Band se = band_of(a, kSe);
  EXPECT_GT(se.count, 0);
  EXPECT_GT(se.left, a.w - 320 - 30);
  EXPECT_EQ(band_of(a, kNo).count, 0) << "a blocked player is never listed";
  const Band jp = band_of(a, kJp);
  EXPECT_GT(jp.count, 0);
  EXPECT_GT(jp.top, ch.bottom);
  EXPECT_EQ(band_of(a, kFr).count, 0) << "an ignored line is hidden";
  const Picture b = load_png(narrow);
  ASSERT_EQ(b.w, 870);
  EXPECT_GT(band_of(b, kDe).count, 0);
  EXPECT_EQ(band_of(b, kSe).count, 0) << "the side panel is gone below 880";
  g_server = nullptr;
}

}  // namespace
