// Two launchers in one LAN lobby on loopback, each its own process on its
// own X server, over the product's own netplay table: A hosts through the
// "Host Lobby" dialog, B enters through "Join Direct". Read back from their
// screenshots: both rooms show two taken seat rows and the
// BIOS line in the ok colour; A's "Lobby Settings" is 520 pixels wide and B
// sees the same dialog; A's room chat line, with a flag of the test sheet,
// reaches B's picture; A kicks B and B's launcher is back at the browser.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/frontend_state.h"
#include "host/launcher_hooks.h"
#include "host/present_ring.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_views.h"
#include "launcher/vantle_emoji_flags.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using screen_steer::Rgb;
using tw_test::TempDir;

namespace {

constexpr Rgb kDe{255, 0, 255};

// The child is a fork: it sees these.
std::string g_dir, g_port, g_held_port, g_role_dir;
Clicker g_clicker;
int g_step = 0, g_mark = 0;
std::string g_shot;  // the next present is captured here
std::vector<std::string> g_log;

bool exists(const std::string& name) { return access((g_dir + "/" + name).c_str(), F_OK) == 0; }
void touch(const std::string& name) { std::ofstream(g_dir + "/" + name) << "1\n"; }
void note(int frame, const std::string& what) {
  g_log.push_back(what);
  std::fprintf(stderr, "[lobby test] frame %d: %s\n", frame, what.c_str());
}

std::string flag(const char* cc) {
  std::string s;
  for (int i = 0; i < 2; ++i) s += std::string("\xF0\x9F\x87") + char(0xA6 + (cc[i] - 'A'));
  return s;
}

void make_sheet(const std::string& path) {
  constexpr int kCell = 8, kSide = 26 * kCell;
  std::vector<uint8_t> rgb(size_t(kSide) * kSide * 3, 40);
  const int r = 'D' - 'A', c = 'E' - 'A';
  for (int y = 0; y < kCell; ++y)
    for (int x = 0; x < kCell; ++x) {
      uint8_t* p = &rgb[(size_t(r * kCell + y) * kSide + size_t(c * kCell + x)) * 3];
      p[0] = uint8_t(kDe.r), p[1] = uint8_t(kDe.g), p[2] = uint8_t(kDe.b);
    }
  ASSERT_EQ(png_write_rgb_file(path.c_str(), rgb.data(), kSide, kSide), 1);
}

int members(const VantleLauncherCNetplayCallbacks* cb) {
  return cb->in_lobby && cb->in_lobby(cb->ctx) && cb->member_count ? cb->member_count(cb->ctx) : 0;
}

// A key down in one frame and up in the next, as the back end needs them.
void key(SDL_Keycode k, bool down) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = win ? SDL_GetWindowID(win) : 0;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = k;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(k);
  SDL_PushEvent(&e);
}

void click_at(float x, float y) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  const Uint32 id = win ? SDL_GetWindowID(win) : 0;
  if (win) SDL_WarpMouseInWindow(win, int(x), int(y));
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = id;
  e.motion.x = int(x), e.motion.y = int(y);
  SDL_PushEvent(&e);
  for (Uint32 type : {Uint32(SDL_MOUSEBUTTONDOWN), Uint32(SDL_MOUSEBUTTONUP)}) {
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.button.windowID = id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = int(x), e.button.y = int(y);
    SDL_PushEvent(&e);
  }
}

// The seat table of the room (its outer rectangle and header row are known
// from the frame before).
ImGuiTable* seat_table() {
  ImGuiContext& g = *GImGui;
  for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
    ImGuiTable* t = g.Tables.TryGetMapData(i);
    if (t && t->OuterWindow && strstr(t->OuterWindow->Name, "lobby_seats") && t->ColumnsCount == 6 &&
        t->LastFrameActive >= g.FrameCount - 1)
      return t;
  }
  return nullptr;
}

// The host: opens "Host Lobby" (LAN only, loopback, the test's port) and
// presses "Create Lobby"; once B sits, shots of the room and of its
// settings, a chat line typed and sent with Enter, then B kicked.
void host_frame(int frame, LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  switch (g_step) {
    case 0:
      // First on the port the test holds: the dialog says so and stays.
      if (frame < 10) return;
      m->np_host_lan_only = 1;
      std::snprintf(m->np_port, sizeof m->np_port, "%s", g_held_port.c_str());
      std::snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "127.0.0.1");
      std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "Den");
      m->np_host_modal_open = 1;
      g_clicker.aim("Host Lobby", "Create Lobby", true);
      g_step = 1;
      return;
    case 1:
      if (g_clicker.step(frame)) g_step = 20, g_mark = frame, note(frame, "create clicked on the held port");
      return;
    case 20:
      if (frame < g_mark + 10) return;
      if (cb->in_lobby(cb->ctx) || !m->np_host_modal_open) {
        note(frame, "hosted on a held port");
        m->exit_request = 2;
        return;
      }
      g_shot = g_role_dir + "/port_busy.png";
      g_step = 21;
      return;
    case 21:
      std::snprintf(m->np_port, sizeof m->np_port, "%s", g_port.c_str());
      g_clicker.aim("Host Lobby", "Create Lobby", true);
      g_step = 22;
      return;
    case 22:
      if (g_clicker.step(frame)) g_step = 2, note(frame, "create clicked");
      return;
    case 2:
      if (!cb->in_lobby(cb->ctx) || m->view != LAUNCHER_VIEW_LOBBY) {
        if (frame > 400 && !m->np_host_modal_open) m->exit_request = 2;
        return;
      }
      note(frame, "hosting");
      touch("hosted");
      g_step = 3;
      return;
    case 3:
      if (members(cb) < 2) return;
      g_mark = frame, g_step = 4;
      return;
    case 4:
      if (frame < g_mark + 20) return;
      g_shot = g_role_dir + "/room.png";
      note(frame, "room shot");
      m->np_lobby_settings_open = 1;
      g_mark = frame, g_step = 5;
      return;
    case 5: {
      ImGuiWindow* w = ImGui::FindWindowByName("Lobby Settings");
      if (!w || !w->WasActive || frame < g_mark + 15) return;
      g_shot = g_role_dir + "/settings.png";
      std::printf("settings_width=%d\n", int(w->Size.x));
      g_mark = frame, g_step = 6;
      return;
    }
    case 6:
      if (frame < g_mark + 2) return;
      m->np_lobby_settings_open = 0;
      m->np_lobby_chat_refocus = 1;
      g_mark = frame, g_step = 7;
      return;
    case 7:
      if (frame < g_mark + 10 || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return;
      screen_steer::type_text("  hi all ");
      g_mark = frame, g_step = 8;
      return;
    case 8:
      if (frame < g_mark + 3) return;
      key(SDLK_RETURN, true);
      g_step = 9;
      return;
    case 9:
      key(SDLK_RETURN, false);
      note(frame, "chat sent");
      g_mark = frame, g_step = 23;
      return;
    case 23:
      // The input field holds 16-bit characters, so a flag cannot be typed:
      // the flagged line goes out through the room's chat slot.
      if (m->np_lobby_chat_input[0] || frame < g_mark + 5) return;
      cb->chat_send(cb->ctx, ("from " + flag("DE")).c_str());
      g_mark = frame, g_step = 10;
      return;
    case 10: {
      if (!exists("b_seen_chat")) return;
      // B's row is the second below the header: its kick button sits in the
      // last column.
      ImGuiTable* t = seat_table();
      if (!t) return;
      const ImGuiTableColumn& k = t->Columns[5];
      const float x = (k.MinX + k.MaxX) * 0.5f;
      const float pitch = 42.0f + 2.0f * ImGui::GetStyle().CellPadding.y;
      std::printf("row_pitch=%d\n", int(pitch));
      const float y = t->OuterRect.Min.y + t->LastFirstRowHeight + pitch * 1.5f;
      click_at(x, y);
      note(frame, "kick clicked");
      g_mark = frame, g_step = 11;
      return;
    }
    case 11:
      if (members(cb) >= 2) {
        if (frame > g_mark + 60) g_step = 10;  // the click was lost: again
        return;
      }
      note(frame, "B gone");
      g_mark = frame, g_step = 12;
      return;
    case 12:
      if (exists("b_done") || frame > g_mark + 300) m->exit_request = 2;
      return;
    default: return;
  }
}

// The guest: once A hosts, "Join Direct" to A's address; shots of the room
// and of "Room Info"; waits for A's chat line, shows it; then waits to be
// kicked back to the browser.
void guest_frame(int frame, LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  if (frame == 1) vantle_emoji_flags_load((g_dir + "/flags.png").c_str());
  switch (g_step) {
    case 0:
      if (frame < 10 || !exists("hosted")) return;
      std::snprintf(m->np_direct_ip, sizeof m->np_direct_ip, "127.0.0.1");
      std::snprintf(m->np_direct_port, sizeof m->np_direct_port, "%s", g_port.c_str());
      m->np_direct_modal_open = 1;
      g_clicker.aim("Join Direct", "Join Direct", true);
      g_step = 1;
      return;
    case 1:
      if (g_clicker.step(frame)) g_step = 2, g_mark = frame, note(frame, "join clicked");
      return;
    case 2:
      if (members(cb) < 2 || m->view != LAUNCHER_VIEW_LOBBY) {
        if (frame > g_mark + 600) m->exit_request = 2;
        return;
      }
      note(frame, "joined");
      g_mark = frame, g_step = 3;
      return;
    case 3:
      if (frame < g_mark + 20) return;
      g_shot = g_role_dir + "/room.png";
      m->np_lobby_settings_open = 1;
      g_mark = frame, g_step = 4;
      return;
    case 4: {
      ImGuiWindow* w = ImGui::FindWindowByName("Lobby Settings");
      if (!w || !w->WasActive || frame < g_mark + 15) return;
      g_shot = g_role_dir + "/settings.png";
      std::printf("settings_width=%d\n", int(w->Size.x));
      g_mark = frame, g_step = 5;
      return;
    }
    case 5:
      if (frame < g_mark + 2) return;
      m->np_lobby_settings_open = 0;
      g_step = 6;
      return;
    case 6: {
      VantleLauncherCNetplayChatMessage c{};
      std::string typed;
      bool flagged = false;
      for (int i = 0; i < cb->chat_count(cb->ctx); ++i) {
        std::memset(&c, 0, sizeof c);
        if (!cb->chat_get(cb->ctx, i, &c) || c.system) continue;
        if (std::strncmp(c.text, "from ", 5) == 0) flagged = true;
        else typed = c.text;
      }
      if (!flagged || typed.empty()) return;
      std::printf("typed_line=%s\n", typed.c_str());
      g_mark = frame, g_step = 7;
      return;
    }
    case 7:
      if (frame < g_mark + 10) return;
      g_shot = g_role_dir + "/chat.png";
      note(frame, "chat shot");
      g_step = 8;
      return;
    case 8:
      touch("b_seen_chat");
      g_mark = frame, g_step = 9;
      return;
    case 9:
      if (m->view != LAUNCHER_VIEW_NETPLAY) return;
      note(frame, "back at the browser");
      std::printf("kicked_view=%d\nstatus=%s\n", m->view, m->np_status);
      touch("b_done");
      g_mark = frame, g_step = 10;
      return;
    case 10:
      if (frame > g_mark + 10) m->exit_request = 2;
      return;
    default: return;
  }
}

Options launcher(const std::string& display, const std::string& dir, const std::string& role) {
  Options o;
  o.display = display;
  o.folder = dir + "/" + role;
  o.env.push_back({"LNG_SCRIPT", "wait:5000;quit"});
  o.backend_only = true;
  const bool host = role == "A";
  o.setup = [](TestGame& g) { g.info.player_count = 2; };
  o.before = [host, dir, role](LauncherModel* m) {
    g_role_dir = dir + "/" + role;
    // Each launcher keeps its lobby state beside its own "program".
    static std::string argv0;
    argv0 = g_role_dir + "/launcher";
    g_lnch_argv0 = argv0.c_str();
    if (chdir(g_role_dir.c_str()) != 0) std::_Exit(4);
    m->netplay_available = 1;
    m->netplay = psx_netplay_launcher_table();
    m->np_mode = 1;
    m->np_selected_lobby = -1;
    std::snprintf(m->settings.netplay_name, sizeof m->settings.netplay_name, "%s", host ? "Ann" : "Bo");
    if (m->netplay->set_player_name) m->netplay->set_player_name(m->netplay->ctx, m->settings.netplay_name);
    // The mounted disc passed the netplay check.
    m->rom_set = 1;
    m->disc_result.verdict = 1;
    m->disc_result.fingerprint_valid = 1;
    std::snprintf(m->disc_result.toc_fingerprint, sizeof m->disc_result.toc_fingerprint, "0123abcd");
    m->view = LAUNCHER_VIEW_NETPLAY;
  };
  o.on_frame = host ? host_frame : guest_frame;
  o.before_present = [](int w, int h) {
    if (g_shot.empty()) return;
    if (!launcher_capture_png(g_shot.c_str(), w, h)) std::fprintf(stderr, "capture failed: %s\n", g_shot.c_str());
    g_shot.clear();
  };
  o.after = [](LauncherModel*) {
    std::string steps;
    for (const std::string& s : g_log) steps += (steps.empty() ? "" : ";") + s;
    std::printf("step=%d\nlog=%s\n", g_step, steps.c_str());
    std::fflush(stdout);
  };
  return o;
}

// Rows (y) holding pixels near a colour inside a box, grouped into bands
// of touching rows: each band's centre.
std::vector<int> bands(const Picture& p, Rgb c, int x0, int x1, int tol) {
  std::vector<int> out;
  int top = -1, last = -2;
  for (int y = 0; y < p.h; ++y) {
    bool any = false;
    for (int x = std::max(0, x0); x < std::min(p.w, x1) && !any; ++x) any = screen_steer::near(screen_steer::rgb(p.at(x, y)), c, tol);
    if (any) {
      if (y != last + 1) {
        if (top >= 0) out.push_back((top + last) / 2);
        top = y;
      }
      last = y;
    }
  }
  if (top >= 0) out.push_back((top + last) / 2);
  return out;
}

int count_colour(const Picture& p, Rgb c, int tol) { return screen_steer::count_near(p, c, 0, 0, p.w, p.h, tol); }

class LobbyRoomWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xa_.name().empty()) << "Xvfb did not start";
    ASSERT_FALSE(xb_.name().empty()) << "Xvfb did not start";
    g_dir = dir_.str();
    for (const char* r : {"A", "B"}) std::filesystem::create_directories(dir_ / r);
    make_sheet((dir_ / "flags.png").string());
    // A port the test holds, which the host is offered first.
    held_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(held_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    g_held_port = std::to_string(ntohs(a.sin_port));
    // The room's port: one the system found free a moment ago.
    {  // after the held one, so the two differ
      const int probe = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(probe, 0);
      sockaddr_in pa{};
      pa.sin_family = AF_INET;
      socklen_t plen = sizeof pa;
      ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
      ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&pa), &plen), 0);
      g_port = std::to_string(ntohs(pa.sin_port));
      close(probe);
    }
  }
  void TearDown() override {
    if (held_ >= 0) close(held_);
  }
  int held_ = -1;
  Xvfb xa_{1280, 1024}, xb_{1280, 1024};
  TempDir dir_;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(LobbyRoomWindow, TwoLaunchersShareARoom) {
  // B runs from a process of its own, which hands its outcome back in files.
  fflush(stdout);
  fflush(stderr);
  const pid_t b = fork();
  if (b == 0) {
    const Outcome r = run_launcher(launcher(xb_.name(), g_dir, "B"));
    std::ofstream(g_dir + "/b.out") << r.out << "rc=" << r.rc << "\n";
    std::ofstream(g_dir + "/b.err") << r.err;
    std::_Exit(0);
  }
  const Outcome a = run_launcher(launcher(xa_.name(), g_dir, "A"));
  int status = 0;
  waitpid(b, &status, 0);
  Outcome rb;
  rb.out = read_file(g_dir + "/b.out");
  rb.err = read_file(g_dir + "/b.err");
  if (const char* keep = std::getenv("TW_KEEP_SHOTS"))
    std::system(("cp -r " + g_dir + "/A " + g_dir + "/B " + keep).c_str());
  ASSERT_EQ(a.rc, 2) << a.err.substr(a.err.size() > 4000 ? a.err.size() - 4000 : 0);
  ASSERT_EQ(rb.value("rc"), "2") << rb.err.substr(rb.err.size() > 4000 ? rb.err.size() - 4000 : 0);
  EXPECT_EQ(a.value("step"), "12") << a.value("log");
  EXPECT_EQ(rb.value("step"), "10") << rb.value("log");

  EXPECT_GE(std::atoi(a.value("row_pitch").c_str()), 42);
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Rgb ok = screen_steer::of(t.ok);
  for (const char* role : {"A", "B"}) {
    SCOPED_TRACE(role);
    const Picture p = load_png(g_dir + "/" + role + "/room.png");
    ASSERT_GT(p.w, 0);
    // "Host" and "Connected" in the status column of two rows (42 pixels
    // and the cell padding apart), then the BIOS line, all in the ok
    // colour, on the seat side.
    const std::vector<int> ys = bands(p, ok, 0, p.w - 400, 40);
    ASSERT_GE(ys.size(), 3u);
    EXPECT_NEAR(ys[1] - ys[0], std::atoi(a.value("row_pitch").c_str()), 1);
    EXPECT_GT(ys[2], ys[1] + 21);
    // The settings dialog of the same room.
    const Picture s = load_png(g_dir + "/" + role + "/settings.png");
    ASSERT_GT(s.w, 0);
    EXPECT_NEAR(screen_steer::modal_width(s, screen_steer::of(t.border)), 520, 3);
  }
  EXPECT_EQ(a.value("settings_width"), "520");
  EXPECT_EQ(rb.value("settings_width"), "520");
  // The held port: the dialog's warning line, in the warn colour.
  const Picture busy = load_png(g_dir + "/A/port_busy.png");
  ASSERT_GT(busy.w, 0);
  EXPECT_GT(count_colour(busy, screen_steer::of(t.warn), 30), 100);
  // B's room has the red "Leave Lobby".
  EXPECT_GT(count_colour(load_png(g_dir + "/B/room.png"), Rgb{184, 51, 61}, 6), 2000);
  // A's chat line reached B, its flag drawn in the sheet's colour.
  const Picture c = load_png(g_dir + "/B/chat.png");
  ASSERT_GT(c.w, 0);
  const Rgb de{int(kDe.r * t.text.r + 0.5f), int(kDe.g * t.text.g + 0.5f), int(kDe.b * t.text.b + 0.5f)};
  EXPECT_GT(count_colour(c, de, 12), 20);
  EXPECT_EQ(rb.value("typed_line"), "hi all") << "a typed line goes out trimmed";
  EXPECT_EQ(count_colour(load_png(g_dir + "/B/room.png"), de, 12), 0);
  // Kicked: B's launcher is back at the browser.
  EXPECT_EQ(rb.value("kicked_view"), std::to_string(LAUNCHER_VIEW_NETPLAY)) << rb.value("log");
}

}  // namespace
