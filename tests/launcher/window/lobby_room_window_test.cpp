// Two launchers in one LAN lobby on loopback, each its own process on its
// own X server, over the product's own netplay table: A hosts through the
// "Host Lobby" dialog, B enters through "Join Direct". Read back from their
// screenshots: both rooms show two taken seat rows and the
// BIOS line in the ok colour; A's "Lobby Settings" is 520 pixels wide and B
// sees the same dialog; A's room chat line, with a flag of the test sheet,
// reaches B's picture; A kicks B and B's launcher is back at the browser.
// B's "Room Info" holds the same match controls, disabled: a click on the
// manual-delay box changes nothing there, while the same click on A's does.
// Each launcher runs the system's own mod provider over a mods root of its
// own: A's "Lobby Mods" lists the provider's features and a tick enables
// one in the provider; B's "View Mods" says the match is vanilla (the
// product's table carries no lobby plan). A second run has A press PLAY:
// both launchers close into the match, each with the launch record its
// table agreed, copied whole.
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

#include "host/startup/frontend_state.h"
#include "host/hooks/launcher_hooks.h"
#include "host/frame/present_ring.h"
#include "launcher/shell/launcher_debug.h"
#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "launcher/theme/vantle_emoji_flags.h"
#include "mods/mod_runtime.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using screen_steer::Rgb;
using tw_test::TempDir;

namespace {

constexpr Rgb kDe{255, 0, 255};

// The child is a fork: it sees these.
std::string g_dir, g_port, g_held_port, g_role_dir;
bool g_play = false;  // the run where A presses PLAY instead of kicking B
Clicker g_clicker;
int g_step = 0, g_mark = 0;
std::string g_shot;  // the next present is captured here
std::vector<std::string> g_log;
// The item the pointer is steered onto, and whether ImGui found it
// disabled under the pointer (read after the frame is drawn).
ImGuiID g_watch = 0;
int g_watch_disabled = -1;
// The launch record the table offered the moment it reported the launch.
VantleLauncherCNetplayLaunch g_agreed{};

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

// The text ImGui drew in one frame: logging starts at the top of a frame
// and the next frame's hook takes what was drawn. The end of a window that
// is not a child (the dialog's own) stops ImGui's log and hands it to the
// clipboard, so the clipboard hook collects it meanwhile.
std::string g_drawn;
void (*g_clipboard_set)(void*, const char*) = nullptr;
void text_log_begin() {
  ImGuiIO& io = ImGui::GetIO();
  g_clipboard_set = io.SetClipboardTextFn;
  g_drawn.clear();
  io.SetClipboardTextFn = [](void*, const char* text) { g_drawn += text; };
  ImGui::LogToClipboard();
}
std::string text_log_take() {
  if (GImGui->LogEnabled) ImGui::LogFinish();
  ImGui::GetIO().SetClipboardTextFn = g_clipboard_set;
  return g_drawn;
}

// The manual-delay box of "Lobby Settings" under the pointer.
void aim_manual_delay() {
  ImGuiWindow* w = ImGui::FindWindowByName("Lobby Settings");
  g_watch = w ? w->GetID("##manual_input_delay") : 0;
  g_watch_disabled = -1;
  g_clicker.aim("Lobby Settings", "##manual_input_delay");
}

std::string hex(const void* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]), s += b;
  return s;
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
      if (g_play) {
        click_at(g_play_x, g_play_y);
        note(frame, "play clicked");
        g_mark = frame, g_step = 60;
        return;
      }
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
      g_mark = frame, g_step = 52;
      return;
    }
    case 52:
      if (frame < g_mark + 2) return;
      aim_manual_delay();
      g_step = 53;
      return;
    case 53:
      if (g_clicker.step(frame) || frame > g_mark + 600) g_mark = frame, g_step = 54;
      return;
    case 54:
      if (frame < g_mark + 5) return;
      std::printf("manual_delay_after_click=%d\nmanual_delay_hover_disabled=%d\n", m->np_manual_delay,
                  g_watch_disabled);
      g_watch = 0;
      g_mark = frame, g_step = 6;
      return;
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
      // A flag typed into the field goes out whole.
      if (m->np_lobby_chat_input[0] || frame < g_mark + 5) return;
      screen_steer::type_text("from " + flag("DE"));
      g_mark = frame, g_step = 24;
      return;
    case 24:
      if (frame < g_mark + 3) return;
      key(SDLK_RETURN, true);
      g_step = 25;
      return;
    case 25:
      key(SDLK_RETURN, false);
      note(frame, "flag sent");
      g_mark = frame, g_step = 30;
      return;
    case 30:
      m->np_lobby_mods_open = 1;
      g_mark = frame, g_step = 31;
      return;
    case 31: {
      ImGuiWindow* w = ImGui::FindWindowByName("Lobby Mods");
      if (!w || !w->WasActive || frame < g_mark + 10) return;
      text_log_begin();
      g_step = 32;
      return;
    }
    case 32: {
      // Every feature the provider offers is listed by its title.
      const std::string drawn = text_log_take();
      const VantleLauncherCModProvider* p = m->mod_provider;
      std::string offered, listed;
      for (int i = 0; i < p->feature_count(p->ctx); ++i) {
        VantleLauncherCModFeature f;
        std::memset(&f, 0, sizeof f);
        if (!p->feature_get(p->ctx, i, &f)) continue;
        offered += std::string(offered.empty() ? "" : ",") + f.name;
        if (drawn.find(f.name) != std::string::npos) listed += std::string(listed.empty() ? "" : ",") + f.name;
      }
      std::printf("mods_offered=%s\nmods_listed=%s\n", offered.c_str(), listed.c_str());
      g_shot = g_role_dir + "/mods.png";
      // The first row's tick box, inside the dialog's list.
      ImGuiWindow* list = nullptr;
      for (ImGuiWindow* c : GImGui->Windows)
        if (strstr(c->Name, "##lobby_mod_list") && c->WasActive) list = c;
      if (!list) {
        note(frame, "no mod list");
        g_step = 34;
        return;
      }
      const int row = 0;
      g_clicker.aim_id("##lobby_mod_list", ImHashStr("##en", 0, ImHashData(&row, sizeof row, list->ID)));
      g_mark = frame, g_step = 33;
      return;
    }
    case 33:
      if (g_clicker.step(frame) || frame > g_mark + 600) g_mark = frame, g_step = 34;
      return;
    case 34: {
      if (frame < g_mark + 5) return;
      const VantleLauncherCModProvider* p = m->mod_provider;
      VantleLauncherCModFeature f;
      std::memset(&f, 0, sizeof f);
      if (p->feature_get(p->ctx, 0, &f)) std::printf("ticked=%s:%d\n", f.id, f.enabled);
      std::printf("mods_status=%s\n", m->mod_status);
      m->np_lobby_mods_open = 0;
      g_step = 35;
      return;
    }
    case 35:
      if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return;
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
    case 60:
      // PLAY once more when the click was lost; the room's page ends the
      // launcher once the table reports the launch.
      if (frame < g_mark + 120) return;
      if (frame > g_mark + 1200) {
        note(frame, "no launch");
        m->exit_request = 2;
        return;
      }
      if (!g_agreed.valid && (frame - g_mark) % 120 == 0) click_at(g_play_x, g_play_y);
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
      g_mark = frame, g_step = g_play ? 70 : 3;
      return;
    case 70:
      // Waits for the host's PLAY: the room's page ends the launcher.
      if (frame > g_mark + 1500) note(frame, "no launch"), m->exit_request = 2;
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
      g_mark = frame, g_step = 55;
      return;
    }
    case 55:
      if (frame < g_mark + 2) return;
      aim_manual_delay();
      g_step = 56;
      return;
    case 56:
      if (g_clicker.step(frame) || frame > g_mark + 600) g_mark = frame, g_step = 57;
      return;
    case 57:
      if (frame < g_mark + 5) return;
      std::printf("manual_delay_after_click=%d\nmanual_delay_hover_disabled=%d\n", m->np_manual_delay,
                  g_watch_disabled);
      g_watch = 0;
      g_mark = frame, g_step = 5;
      return;
    case 5:
      if (frame < g_mark + 2) return;
      m->np_lobby_settings_open = 0;
      g_step = 6;
      return;
    case 6: {
      VantleLauncherCNetplayChatMessage c{};
      std::string typed, flag_line;
      bool flagged = false;
      for (int i = 0; i < cb->chat_count(cb->ctx); ++i) {
        std::memset(&c, 0, sizeof c);
        if (!cb->chat_get(cb->ctx, i, &c) || c.system) continue;
        if (std::strncmp(c.text, "from ", 5) == 0) flagged = true, flag_line = c.text;
        else typed = c.text;
      }
      if (!flagged || typed.empty()) return;
      std::printf("typed_line=%s\nflag_line=%s\n", typed.c_str(), flag_line.c_str());
      g_mark = frame, g_step = 7;
      return;
    }
    case 7:
      if (frame < g_mark + 10) return;
      g_shot = g_role_dir + "/chat.png";
      note(frame, "chat shot");
      g_step = 40;
      return;
    case 40:
      if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return;
      m->np_lobby_mods_open = 1;
      g_mark = frame, g_step = 41;
      return;
    case 41: {
      ImGuiWindow* w = ImGui::FindWindowByName("Lobby Mods");
      if (!w || !w->WasActive || frame < g_mark + 10) return;
      text_log_begin();
      g_step = 42;
      return;
    }
    case 42: {
      const std::string drawn = text_log_take();
      auto has = [&](const char* s) { return drawn.find(s) != std::string::npos ? 1 : 0; };
      std::printf("guest_mods_view=%d\nguest_vanilla=%d\n", has("The host picks this lobby's mods."),
                  has("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
      g_shot = g_role_dir + "/mods.png";
      g_mark = frame, g_step = 43;
      return;
    }
    case 43:
      if (frame < g_mark + 2) return;
      m->np_lobby_mods_open = 0;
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
    // The system's own mod provider over this launcher's mods root.
    std::string error;
    if (!TarnwheelV4::mod_runtime_initialize(g_role_dir + "/mods", "SLUS-00001", 0x80010000u, "", &error)) {
      std::fprintf(stderr, "mods: %s\n", error.c_str());
      std::_Exit(5);
    }
    m->mod_provider = TarnwheelV4::mod_runtime_launcher_provider();
  };
  o.on_frame = host ? host_frame : guest_frame;
  o.before_present = [](int w, int h) {
    // Hover of a disabled item is known only once the frame is drawn.
    if (g_watch && GImGui->HoveredId == g_watch) g_watch_disabled = GImGui->HoveredIdDisabled ? 1 : 0;
    if (g_shot.empty()) return;
    if (!launcher_capture_png(g_shot.c_str(), w, h)) std::fprintf(stderr, "capture failed: %s\n", g_shot.c_str());
    g_shot.clear();
  };
  o.after = [](LauncherModel* m) {
    std::string steps;
    for (const std::string& s : g_log) steps += (steps.empty() ? "" : ";") + s;
    std::printf("step=%d\nlog=%s\n", g_step, steps.c_str());
    if (g_play) {
      const VantleLauncherCNetplayLaunch& l = m->settings.netplay_launch;
      std::printf("exit_request=%d\nlaunch_agreed=%s\nlaunch_handed=%s\n", m->exit_request,
                  hex(&g_agreed, sizeof g_agreed).c_str(), hex(&l, sizeof l).c_str());
      std::string seats;
      for (int s : l.slot_seats) seats += std::to_string(s) + ",";
      std::printf("local_slot=%d\nsession_id=%u\ninput_delay=%d\ninput_prediction=%d\nseat_count=%d\n"
                  "rollback=%d\nslot_seats=%s\n",
                  l.local_slot, l.session_id, l.input_delay, l.input_prediction, l.seat_count, l.rollback,
                  seats.c_str());
    }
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
    // Each launcher's mods root holds the same package of two features.
    for (const char* r : {"A", "B"}) {
      const std::filesystem::path pkg = dir_ / r / "mods/installed/demo/1.0.0";
      std::filesystem::create_directories(pkg);
      std::ofstream(pkg / "manifest.toml")
          << "format_version = 6\nid = \"demo\"\nversion = \"1.0.0\"\nname = \"Demo Mod\"\n"
             "author = \"Ann\"\n[[target]]\ngame_id = \"*\"\n"
             "[[feature]]\nid = \"a\"\nname = \"Alpha\"\n[[feature]]\nid = \"b\"\nname = \"Beta\"\n";
    }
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

// Runs A here and B from a process of its own, which hands its outcome
// back in files.
void run_pair(const std::string& da, const std::string& db, Outcome* a, Outcome* rb) {
  fflush(stdout);
  fflush(stderr);
  const pid_t b = fork();
  if (b == 0) {
    const Outcome r = run_launcher(launcher(db, g_dir, "B"));
    std::ofstream(g_dir + "/b.out") << r.out << "rc=" << r.rc << "\n";
    std::ofstream(g_dir + "/b.err") << r.err;
    std::_Exit(0);
  }
  *a = run_launcher(launcher(da, g_dir, "A"));
  int status = 0;
  waitpid(b, &status, 0);
  rb->out = read_file(g_dir + "/b.out");
  rb->err = read_file(g_dir + "/b.err");
  if (const char* keep = std::getenv("TW_KEEP_SHOTS"))
    std::system(("cp -r " + g_dir + "/A " + g_dir + "/B " + keep).c_str());
}

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

TEST_F(LobbyRoomWindow, TwoLaunchersShareARoom) {
  g_play = false;
  Outcome a, rb;
  run_pair(xa_.name(), xb_.name(), &a, &rb);
  ASSERT_EQ(a.rc, 2) << tail(a.err);
  ASSERT_EQ(rb.value("rc"), "2") << tail(rb.err);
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
  EXPECT_EQ(rb.value("flag_line"), "from " + flag("DE")) << "a typed flag goes out whole";
  EXPECT_EQ(count_colour(load_png(g_dir + "/B/room.png"), de, 12), 0);
  // Kicked: B's launcher is back at the browser.
  EXPECT_EQ(rb.value("kicked_view"), std::to_string(LAUNCHER_VIEW_NETPLAY)) << rb.value("log");

  // The same click on the manual-delay box: it ticks on the host's dialog;
  // the guest's is disabled under the pointer and stays off.
  EXPECT_EQ(a.value("manual_delay_hover_disabled"), "0");
  EXPECT_EQ(a.value("manual_delay_after_click"), "1");
  EXPECT_EQ(rb.value("manual_delay_hover_disabled"), "1");
  EXPECT_EQ(rb.value("manual_delay_after_click"), "0");
  // A's "Lobby Mods" lists the provider's features; the tick enabled the
  // first one in the provider.
  EXPECT_EQ(a.value("mods_offered"), "Alpha,Beta");
  EXPECT_EQ(a.value("mods_listed"), "Alpha,Beta");
  EXPECT_EQ(a.value("ticked"), "a:1") << a.value("mods_status");
  EXPECT_EQ(a.value("mods_status"), "");
  // B's "View Mods": the guest's view, and the match is vanilla.
  EXPECT_EQ(rb.value("guest_mods_view"), "1");
  EXPECT_EQ(rb.value("guest_vanilla"), "1");
  for (const char* role : {"A", "B"}) {
    SCOPED_TRACE(role);
    const Picture p = load_png(g_dir + "/" + role + "/mods.png");
    ASSERT_GT(p.w, 0);
    // The 520-pixel list and the dialog's padding.
    const int w = screen_steer::modal_width(p, screen_steer::of(t.border));
    EXPECT_GT(w, 520);
    EXPECT_LT(w, 600);
  }
}

TEST_F(LobbyRoomWindow, HostPlayEndsBothLaunchersIntoTheMatch) {
  g_play = true;
  Outcome a, rb;
  run_pair(xa_.name(), xb_.name(), &a, &rb);
  ASSERT_EQ(a.value("exit_request"), "1") << a.value("log") << tail(a.err);
  ASSERT_EQ(rb.value("exit_request"), "1") << rb.value("log") << tail(rb.err);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(rb.value("rc"), "1");
  for (const Outcome* o : {&a, &rb}) {
    // Each launcher hands the game the record its table agreed, whole.
    EXPECT_FALSE(o->value("launch_agreed").empty());
    EXPECT_EQ(o->value("launch_handed"), o->value("launch_agreed"));
  }
  // One match: the same session and settings, the host in seat 0.
  EXPECT_EQ(a.value("local_slot"), "0");
  EXPECT_EQ(rb.value("local_slot"), "1");
  EXPECT_NE(a.value("session_id"), "0");
  for (const char* k : {"session_id", "input_delay", "input_prediction", "seat_count", "rollback", "slot_seats"})
    EXPECT_EQ(a.value(k), rb.value(k)) << k;
}

}  // namespace

// The room's page takes a launch through np_try_launch (the window tests
// link with it wrapped): the record the table offers at that moment is the
// one the players agreed on.
extern "C" void __real_np_try_launch(LauncherModel* m);
extern "C" void __wrap_np_try_launch(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m && m->netplay_available ? m->netplay : nullptr;
  VantleLauncherCNetplayLaunch l;
  std::memset(&l, 0, sizeof l);
  if (cb && cb->fill_launch && cb->fill_launch(cb->ctx, &l) && l.valid) g_agreed = l;
  __real_np_try_launch(m);
}
