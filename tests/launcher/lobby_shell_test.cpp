// The shell's netplay parts on a headless ImGui context, over a callback
// table made here: the lobby browser's and room's footer actions, the
// host's start with its automatic input delay, "Join Lobby", the sign-in
// page's wait and retry, and "Ignored & Blocked". The room reads its
// snapshot through a linker stand-in; a table with no slots disables each
// action without harm.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "launcher/online/vantle_moderation.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

// What the fake table was asked, in order.
std::vector<std::string> g_log;
void log(const std::string& s) { g_log.push_back(s); }
// Entries are separated by one space with none in front, so a whole call sequence compares with a
// single literal; an empty log gives "".
std::string joined() {
  std::string s;
  for (const std::string& x : g_log) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The answers the fake table gives. Its callbacks are captureless lambdas turned into plain
// function pointers, so they can reach this state only as a global. A value set by one test is
// still there for the next one in the same process, so a test has to set what its expectations
// rest on.
struct Fake {
  std::vector<VantleLauncherCNetplayMember> members;
  int start_rc = 0, pending = 0, missing = 0, join_rc = 0;
  VantleLauncherCNetplayLobby lobby{};
  int am_available = 1, am_state = 0, am_secs = 0, am_pool = 0, am_rulesets = 1;
  int account = 0;
  const char* account_error = "";
  int logins = 0;
} g;

// The table is zeroed first, so a slot not assigned below is null. lobby_mods_missing is one of
// these; the host start test adds it for single cases. The automatch and account getters and pump
// write nothing to the log, so the exact call strings in the tests need not allow for them.
VantleLauncherCNetplayCallbacks full_table() {
  VantleLauncherCNetplayCallbacks cb;
  memset(&cb, 0, sizeof cb);
  // log returns void, so the comma operator runs it first and then yields the int that the slot
  // has to return.
  cb.rollback_set = [](void*, int on) { return log("rollback_set(" + std::to_string(on) + ")"), 0; };
  cb.member_count = [](void*) { return log("member_count"), static_cast<int>(g.members.size()); };
  cb.member_get = [](void*, int i, VantleLauncherCNetplayMember* out) {
    log("member_get(" + std::to_string(i) + ")");
    // An index outside the list answers 0 and leaves *out as the caller had it.
    if (i < 0 || i >= static_cast<int>(g.members.size())) return 0;
    *out = g.members[static_cast<size_t>(i)];
    return 1;
  };
  cb.input_delay_set = [](void*, int f) { return log("input_delay_set(" + std::to_string(f) + ")"), 0; };
  cb.input_prediction_set = [](void*, int f) { return log("input_prediction_set(" + std::to_string(f) + ")"), 0; };
  cb.set_ready = [](void*, int r) { return log("set_ready(" + std::to_string(r) + ")"), 0; };
  cb.request_start = [](void*, const VantleLauncherCSettings*) { return log("request_start"), g.start_rc; };
  cb.launch_pending = [](void*) { return log("launch_pending"), g.pending; };
  cb.leave = [](void*) { return log("leave"), 0; };
  // Every index gets the same g.lobby; which one was asked for shows only in the log, as in
  // "list_get(3)".
  cb.list_get = [](void*, int i, VantleLauncherCNetplayLobby* out) {
    log("list_get(" + std::to_string(i) + ")");
    *out = g.lobby;
    return 1;
  };
  cb.join = [](void*, const char* id, const char* pw, char*) {
    log(std::string("join(") + id + "," + pw + ")");
    return g.join_rc;
  };
  cb.automatch_available = [](void*) { return g.am_available; };
  cb.automatch_state = [](void*) { return g.am_state; };
  cb.automatch_queued_secs = [](void*) { return g.am_secs; };
  cb.automatch_pool = [](void*) { return g.am_pool; };
  cb.automatch_ruleset_count = [](void*) { return g.am_rulesets; };
  cb.automatch_cancel = [](void*) { return log("automatch_cancel"), 0; };
  cb.pump = [](void*) {};
  cb.account_state = [](void*) { return g.account; };
  cb.account_error = [](void*) { return g.account_error; };
  // Counted in g.logins instead of the log; the 0 after the comma is the slot's return value.
  cb.account_login_begin = [](void*) { return ++g.logins, 0; };
  return cb;
}

// Tests edit this between frames. The wrapper below copies it out whole on each request, so a
// change shows the next time the room is drawn.
LobbySnapshot g_snap{};
// While set, the room reads g_snap; otherwise the real snapshot (the room
// page's own tests share this program).
bool g_snap_fixed = false;
// Scope guard for g_snap_fixed: the destructor clears the flag even when a failed ASSERT leaves
// the test early. It writes false, not the earlier value, so two guards must not overlap.
struct FixedSnapshot {
  FixedSnapshot() { g_snap_fixed = true; }
  ~FixedSnapshot() { g_snap_fixed = false; }
};
// Counts entries into np_try_launch, before the real function runs, whether or not that then
// launches anything.
int g_launches = 0;

// The netplay fields are set by hand after init, so they do not depend on what init made of the
// game info. The model is given the raw table pointer, so the table must outlive the returned
// model; a null table means no netplay.
lm_test::Model model(const VantleLauncherCNetplayCallbacks* cb, int players = 2) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.player_count = players;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &info, nullptr);
  m->netplay = cb;
  m->netplay_available = cb ? 1 : 0;
  return m;
}

// Everything but the latency in milliseconds and the local flag stays zero.
VantleLauncherCNetplayMember member(int rtt, int local) {
  VantleLauncherCNetplayMember x;
  memset(&x, 0, sizeof x);
  x.latency_ms = rtt;
  x.is_local = local;
  return x;
}

// The texts one frame draws, through ImGui's log. A dialog's end stops the
// log, so it goes to ImGui's own clipboard, which takes what was logged
// whenever the log stops.
template <class F>
std::string drawn(tw_test::HeadlessImGui& ui, F&& body) {
  // The clipboard is read inside the frame, after LogFinish. If a dialog in the body has already
  // stopped the log, LogFinish has nothing left to do and the text is on the clipboard by then.
  std::string all;
  ui.frame([&] {
    ImGui::LogToClipboard();
    body();
    ImGui::LogFinish();
    all = ImGui::GetClipboardText();
  });
  return all;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

extern "C" {
// These names follow the GNU linker's --wrap option: calls to np_lobby_snapshot from other object
// files go to __wrap_np_lobby_snapshot, and __real_np_lobby_snapshot is the original. C linkage
// keeps the names unmangled, which the option needs to match them. Without it at link time the
// wrappers would never be reached.
void __real_np_lobby_snapshot(LauncherModel*, const VantleLauncherCNetplayCallbacks*, LobbySnapshot*);
void __wrap_np_lobby_snapshot(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb, LobbySnapshot* s) {
  if (g_snap_fixed)
    *s = g_snap;
  else
    __real_np_lobby_snapshot(m, cb, s);
}
void __real_np_try_launch(LauncherModel*);
void __wrap_np_try_launch(LauncherModel* m) {
  ++g_launches;
  __real_np_try_launch(m);
}
}

// Each row runs one host start and compares the full call trace, so an added, dropped or moved
// callback fails it. The three members' latencies are read before the delay is sent: 5 (local),
// 100 and 40 ms give a delay of 7 without rollback and 6 with it.
TEST(LobbyShell, HostStartCallsTheTableInOrder) {
  const VantleLauncherCNetplayCallbacks cb = full_table();
  // slot59 decides whether the table gets lobby_mods_missing, and missing is its answer: 1 turns
  // set_ready(1) into set_ready(0), yet the start is still requested. pending is what
  // launch_pending answers; 1 leads to one launch and an empty status, 0 to the "Starting match"
  // text. In the refused row pending is 1 as well, but start_rc -1 ends the sequence before
  // launch_pending is asked.
  const struct {
    const char* what;
    int rollback, manual_delay, manual_prediction, slot59, missing, start_rc, pending;
    const char* calls;
    int delay, prediction, launches;
    const char* status;
  } cases[] = {
      {"without rollback", 0, 0, 0, 0, 0, 0, 1,
       "rollback_set(0) member_count member_get(0) member_get(1) member_get(2) input_delay_set(7) set_ready(1) "
       "request_start launch_pending",
       7, 10, 1, ""},
      {"with rollback", 1, 0, 0, 0, 0, 0, 0,
       "rollback_set(1) member_count member_get(0) member_get(1) member_get(2) input_delay_set(6) "
       "input_prediction_set(10) set_ready(1) request_start launch_pending",
       6, 10, 0, "Starting match\xE2\x80\xA6"},
      {"hand-set delay and window stay", 1, 1, 1, 0, 0, 0, 0,
       "rollback_set(1) member_count member_get(0) member_get(1) member_get(2) set_ready(1) request_start "
       "launch_pending",
       12, 3, 0, "Starting match\xE2\x80\xA6"},
      {"hand-set delay, automatic window", 1, 1, 0, 0, 0, 0, 0,
       "rollback_set(1) member_count member_get(0) member_get(1) member_get(2) input_prediction_set(16) set_ready(1) "
       "request_start launch_pending",
       12, 16, 0, "Starting match\xE2\x80\xA6"},
      {"readiness query answers 1", 0, 0, 0, 1, 1, 0, 0,
       "rollback_set(0) member_count member_get(0) member_get(1) member_get(2) input_delay_set(7) set_ready(0) "
       "request_start launch_pending",
       7, 10, 0, "Starting match\xE2\x80\xA6"},
      {"start refused", 0, 0, 0, 1, 0, -1, 1,
       "rollback_set(0) member_count member_get(0) member_get(1) member_get(2) input_delay_set(7) set_ready(1) "
       "request_start",
       7, 10, 0, "Could not start lobby (need at least two players, or server rejected start)."},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so a slot added for one row is gone in the next. It is declared before
    // the model that points at it and so outlives it.
    VantleLauncherCNetplayCallbacks t = cb;
    // This query is not logged, so it does not appear in the expected calls even where it decides
    // the set_ready argument.
    if (c.slot59) t.lobby_mods_missing = [](void*) { return g.missing; };
    g.members = {member(5, 1), member(100, 0), member(40, 0)};
    g.missing = c.missing;
    g.start_rc = c.start_rc;
    g.pending = c.pending;
    auto m = model(&t);
    m->np_rollback = static_cast<uint8_t>(c.rollback);
    m->np_manual_delay = static_cast<uint8_t>(c.manual_delay);
    m->np_manual_prediction = static_cast<uint8_t>(c.manual_prediction);
    // Differs from both automatic results, 6 and 7, so a hand-set delay that was overwritten would
    // show. With this 12 kept, the automatic window becomes 16, against 10 for a delay of 6.
    m->np_input_delay = 12;
    // The hand-set window starts at 3, which no automatic row produces, so finding 3 afterwards
    // proves it was left alone.
    m->np_prediction = c.manual_prediction ? 3 : 10;
    // Cleared after the model is built, so that the trace holds only what launcher_lobby_start
    // calls.
    g_log.clear();
    g_launches = 0;
    launcher_lobby_start(m.get());
    EXPECT_EQ(joined(), c.calls) << c.what;
    EXPECT_EQ(m->np_input_delay, c.delay) << c.what;
    EXPECT_EQ(m->np_prediction, c.prediction) << c.what;
    EXPECT_EQ(g_launches, c.launches) << c.what;
    EXPECT_STREQ(m->np_status, c.status) << c.what;
  }
  // A table with no slots: nothing to call, the start is refused in words.
  VantleLauncherCNetplayCallbacks empty;
  memset(&empty, 0, sizeof empty);
  auto m = model(&empty);
  launcher_lobby_start(m.get());
  EXPECT_STREQ(m->np_status, "Could not start lobby (need at least two players, or server rejected start).");
  EXPECT_EQ(m->np_input_delay, 6);
}

// The button's text, tooltip and enabled state all come from one call. Queued time is minutes and
// seconds with no hours: 75 gives 1:15 and 3605 gives 60:05. The pool size only picks the tooltip
// while queued, and states 2 and 3 disable the button until the offer is answered.
TEST(LobbyShell, AutomatchLabelTooltipAndEnabling) {
  const VantleLauncherCNetplayCallbacks cb = full_table();
  // With automatch available but its state slot null, the button must read as not queued and stay
  // enabled, the same as state 0.
  VantleLauncherCNetplayCallbacks no_state = cb;
  no_state.automatch_state = nullptr;
  const struct {
    const VantleLauncherCNetplayCallbacks* table;
    int available, state, secs, pool;
    const char* label;
    const char* tip;
    bool enabled;
  } cases[] = {
      {nullptr, 1, 0, 0, 0, "\xE2\x9A\xA1 Automatch", "This build has no automatch support yet", false},
      {&cb, 0, 0, 0, 0, "\xE2\x9A\xA1 Automatch", "This lobby server does not offer automatch", false},
      {&cb, 1, 0, 0, 0, "\xE2\x9A\xA1 Automatch", "Queue for a match against anyone else waiting", true},
      {&cb, 1, 1, 75, 0, "\xE2\x9A\xA1 Queued 1:15", "Nobody else is waiting yet - click to leave", true},
      {&cb, 1, 1, 3605, 4, "\xE2\x9A\xA1 Queued 60:05", "Others are waiting in this queue - click to leave", true},
      {&cb, 1, 2, 0, 0, "\xE2\x9A\xA1 Automatch", "Answer the match offer to continue", false},
      {&cb, 1, 3, 0, 0, "\xE2\x9A\xA1 Automatch", "Answer the match offer to continue", false},
      {&no_state, 1, 0, 0, 0, "\xE2\x9A\xA1 Automatch", "Queue for a match against anyone else waiting", true},
  };
  for (const auto& c : cases) {
    g.am_available = c.available;
    g.am_state = c.state;
    g.am_secs = c.secs;
    g.am_pool = c.pool;
    auto m = model(c.table);
    char label[80];
    // Starts null so that a call which sets no tooltip fails the comparison below instead of
    // reading an undefined pointer.
    const char* tip = nullptr;
    EXPECT_EQ(launcher_automatch_button(m.get(), label, sizeof label, &tip), c.enabled) << c.tip;
    EXPECT_STREQ(label, c.label);
    EXPECT_STREQ(tip, c.tip);
  }
  // g is shared by the tests in this program; a queued state left here would alter the footers
  // drawn later.
  g.am_state = 0;
}

TEST(LobbyShell, BrowserFooterNarrowMenuAndWideButtons) {
  VantleLauncherCNetplayCallbacks cb = full_table();
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  auto m = model(&cb);
  m->view = LAUNCHER_VIEW_NETPLAY;
  // The child window sets the width the footer has to fit in. A borderless ImGui child has no
  // padding of its own, so 707 and 708 are the exact widths on either side of the switch from one
  // "Actions" menu to separate buttons.
  const auto footer_at = [&](float width) {
    return drawn(ui, [&] {
      ImGui::BeginChild("strip", ImVec2(width, 200.0f));
      draw_footer(m.get(), t);
      ImGui::EndChild();
    });
  };
  const std::string narrow = footer_at(707.0f);
  EXPECT_TRUE(has(narrow, "Actions")) << narrow;
  EXPECT_FALSE(has(narrow, "Network Settings")) << narrow;
  const std::string wide = footer_at(708.0f);
  EXPECT_FALSE(has(wide, "Actions")) << wide;
  // (Host Lobby and Automatch are drawn call-to-actions, not logged text.)
  for (const char* label : {"Network Settings", "Refresh"}) EXPECT_TRUE(has(wide, label)) << label;
  // The narrow footer's menu holds all four.
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  // Clicks the "Actions" button. The popup stays open in the ImGui context after the click, so the
  // next footer drawn at the same width also logs the menu's entries.
  ui.click(pad.x + 80.0f, pad.y + 1.5f + 22.25f + 23.0f, [&] {
    ImGui::BeginChild("strip", ImVec2(707.0f, 200.0f));
    draw_footer(m.get(), t);
    ImGui::EndChild();
    return false;
  });
  const std::string menu = footer_at(707.0f);
  for (const char* label : {"Host Lobby", "Network Settings", "Refresh", "\xE2\x9A\xA1 Automatch"})
    EXPECT_TRUE(has(menu, label)) << label << "\n" << menu;
  m->np_mode = 1;  // LAN or direct address: join by address instead of automatch
  const std::string direct = footer_at(708.0f);
  EXPECT_TRUE(has(direct, "Join Direct"));
  EXPECT_FALSE(has(direct, "Automatch"));
  // Queued with three in the pool: back in mode 2, a wide footer also shows how many are waiting.
  g.am_state = 1;
  g.am_pool = 3;
  m->np_mode = 2;
  EXPECT_TRUE(has(footer_at(900.0f), "3 waiting"));
  g.am_state = 0;

  // Every footer with a table of empty slots, clicked all along its row.
  VantleLauncherCNetplayCallbacks empty;
  memset(&empty, 0, sizeof empty);
  auto e = model(&empty);
  for (int view : {LAUNCHER_VIEW_NETPLAY, LAUNCHER_VIEW_LOBBY}) {
    for (float width : {600.0f, 1000.0f}) {
      e->view = view;
      // One click every 40 pixels: x runs from 10 to 570 or 590 at most for width 600, and to 970
      // for width 1000. In the browser the first width is below the 708 switch and the second
      // above it, so the menu and the buttons are both exercised.
      for (float x = 10.0f; x < width; x += 40.0f)
        ui.click(x, 1.5f + 22.25f + 23.0f + ImGui::GetStyle().WindowPadding.y, [&] {
          ImGui::BeginChild("strip", ImVec2(width, 200.0f));
          draw_footer(e.get(), t);
          ImGui::EndChild();
          return false;
        });
    }
  }
  // No click along the rows may have asked the launcher to exit.
  EXPECT_EQ(e->exit_request, 0);
}

TEST(LobbyShell, RoomLeaveGoesBackToTheBrowser) {
  // From here to the end of the test the room shows g_snap, so host or guest, member count and
  // missing mods are set directly.
  const FixedSnapshot fixed;
  VantleLauncherCNetplayCallbacks cb = full_table();
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  auto m = model(&cb);
  m->view = LAUNCHER_VIEW_LOBBY;
  // These three start out nonzero so that the checks at the end can tell that leaving really
  // cleared them.
  m->np_lan_session = 1;
  m->np_seat_count = 4;
  m->np_lobby_settings_open = 1;
  // A host with one member: PLAY waits for another player.
  memset(&g_snap, 0, sizeof g_snap);
  g_snap.is_host = true;
  g_snap.member_count = 1;
  const auto footer = [&] { draw_footer(m.get(), t); };
  std::string text = drawn(ui, footer);
  EXPECT_TRUE(has(text, "Leave Lobby"));
  EXPECT_TRUE(has(text, "Settings"));
  EXPECT_FALSE(has(text, "Waiting for the host"));
  // The host's PLAY starts only with a second member who has the mods.
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  // The PLAY button is aimed at from the right edge, 105 pixels inside the window padding, on the
  // same row as the other footer buttons.
  const float play_x = 1280.0f - pad.x - 105.0f, row_y = pad.y + 1.5f + 22.25f + 23.0f;
  // Clicks PLAY once and tells whether the start got as far as the table's request_start. The log
  // is cleared first, so an earlier start cannot count.
  const auto click_play = [&] {
    g_log.clear();
    ui.click(play_x, row_y, [&] {
      footer();
      return false;
    });
    return joined().find("request_start") != std::string::npos;
  };
  g.members = {member(0, 1), member(30, 0)};
  // The host start test ends with -1 here, and g keeps it when both run in one process.
  g.start_rc = 0;
  // Three tries: one member does nothing, two members with one lacking the mods does nothing, and
  // two members with none lacking them starts.
  EXPECT_FALSE(click_play());
  g_snap.member_count = 2;
  g_snap.mods_missing = 1;
  EXPECT_FALSE(click_play());
  g_snap.mods_missing = 0;
  EXPECT_TRUE(click_play());
  EXPECT_EQ(m->view, LAUNCHER_VIEW_LOBBY);
  // The same footer for a guest: the host's controls give way to "Room Info" and a waiting text.
  g_snap.is_host = false;
  text = drawn(ui, footer);
  EXPECT_TRUE(has(text, "Room Info"));
  EXPECT_TRUE(has(text, "Waiting for the host to start"));
  g_log.clear();
  ui.click(pad.x + 75.0f, pad.y + 1.5f + 22.25f + 23.0f, [&] {
    footer();
    return false;
  });
  EXPECT_EQ(m->view, LAUNCHER_VIEW_NETPLAY);
  // An exact match: leaving makes one call, and nothing else is logged on the way back to the
  // browser.
  EXPECT_EQ(joined(), "leave");
  EXPECT_EQ(m->np_lan_session, 0);
  EXPECT_EQ(m->np_seat_count, 0);
  EXPECT_EQ(m->np_lobby_settings_open, 0);
}

// Joining fetches the selected lobby's record, then joins by its id with the typed password.
// Results -2 and -3 have their own messages and -1 the general one. A "lan:" id marks a LAN
// session and the rest of it becomes the endpoint. Seats never exceed 8: 200 slots give 8, and 0
// slots with a 12-player game also give 8, while 1 slot with 2 players gives 2.
TEST(LobbyShell, JoinLobbyOutcomes) {
  const VantleLauncherCNetplayCallbacks cb = full_table();
  const struct {
    const char* id;
    int max_slots, rc, players;
    bool open;
    const char* status;
    int lan;
    const char* endpoint;
    int seats;
  } cases[] = {
      {"abc", 4, -2, 2, true, "Incorrect password.", 0, "", 0},
      {"lan:10.0.0.2:7777", 4, -3, 2, true, "No LAN/Direct IP lobby at that address.", 0, "", 0},
      {"abc", 4, -1, 2, true, "Could not join lobby.", 0, "", 0},
      {"lan:10.0.0.2:7777", 1, 0, 2, false, "", 1, "10.0.0.2:7777", 2},
      {"lan:10.0.0.2:7777", 0, 0, 12, false, "", 1, "10.0.0.2:7777", 8},
      {"online-7", 4, 0, 2, false, "", 0, "", 4},
      {"online-8", 200, 0, 2, false, "", 0, "", 8},
  };
  for (const auto& c : cases) {
    memset(&g.lobby, 0, sizeof g.lobby);
    snprintf(g.lobby.lobby_id, sizeof g.lobby.lobby_id, "%s", c.id);
    g.lobby.max_slots = c.max_slots;
    g.join_rc = c.rc;
    auto m = model(&cb, c.players);
    m->np_join_modal_open = 1;
    m->np_selected_lobby = 3;
    snprintf(m->np_join_password, sizeof m->np_join_password, "hunter2");
    // An old endpoint that a successful online join has to empty and a LAN join has to replace.
    snprintf(m->np_lan_endpoint, sizeof m->np_lan_endpoint, "stale");
    g_log.clear();
    launcher_join_lobby(m.get());
    EXPECT_EQ(joined(), std::string("list_get(3) join(") + c.id + ",hunter2)");
    EXPECT_EQ(m->np_join_modal_open, c.open ? 1 : 0) << c.id << " " << c.rc;
    // Checked for refusals and successes alike: joining does not wipe the typed password.
    EXPECT_STREQ(m->np_join_password, "hunter2");
    EXPECT_STREQ(m->np_status, c.status);
    // After a refusal the session fields are not part of the expectation.
    if (c.rc) continue;
    EXPECT_EQ(m->np_lan_session, c.lan) << c.id;
    EXPECT_STREQ(m->np_lan_endpoint, c.endpoint);
    EXPECT_EQ(m->np_seat_count, c.seats) << c.id;
  }
  // A lobby id filling its whole record is read only to its end.
  memset(&g.lobby, 'x', sizeof g.lobby);
  // No byte of the record is zero now, so lobby_id has no terminator. The endpoint must be the
  // text after "lan:", 35 characters of it, and the slot count made of the same bytes is far above
  // 8, so the seats are capped.
  memcpy(g.lobby.lobby_id, "lan:", 4);
  g.join_rc = 0;
  auto m = model(&cb);
  launcher_join_lobby(m.get());
  EXPECT_EQ(std::string(m->np_lan_endpoint), std::string(35, 'x'));
  EXPECT_EQ(m->np_seat_count, 8);

  // The dialog keeps the typed password and shows the refusal.
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  auto d = model(&cb);
  d->np_join_modal_open = 1;
  snprintf(d->np_status, sizeof d->np_status, "Incorrect password.");
  std::string text;
  // A new ImGui popup can spend its first frame hidden while it is measured, so only the last of
  // three frames is kept.
  for (int i = 0; i < 3; ++i) text = drawn(ui, [&] { draw_join_lobby_modal(d.get(), t); });
  EXPECT_TRUE(has(text, "Incorrect password.")) << text;
  // ImGui keeps a window's record after it closes, so finding it by name proves nothing; Active
  // tells whether it was submitted in the latest frame.
  EXPECT_TRUE(ImGui::FindWindowByName("Join Lobby")->Active);
  d->np_join_modal_open = 0;
  for (int i = 0; i < 2; ++i) ui.frame([&] { draw_join_lobby_modal(d.get(), t); });
  EXPECT_FALSE(ImGui::FindWindowByName("Join Lobby")->Active);
}

// The account answer steers the page: 0 offers the sign-in, 1 waits, 3 shows the account error and
// 2 moves on to the browser. One frame is drawn per step, so DeltaTime alone decides how long the
// wait has lasted.
TEST(LobbyShell, SignInWaitsTenSecondsBeforeOfferingARetry) {
  VantleLauncherCNetplayCallbacks cb = full_table();
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  auto m = model(&cb);
  m->view = LAUNCHER_VIEW_SIGNIN;
  const auto page = [&] { draw_signin_page(m.get(), t); };
  ImGuiIO& io = ImGui::GetIO();
  g.account = 0;
  EXPECT_TRUE(has(drawn(ui, page), "Sign in with Discord"));
  g.account = 1;
  EXPECT_TRUE(has(drawn(ui, page), "Waiting for Discord"));
  io.DeltaTime = 9.5f;  // the clock the page reads is ImGui's
  EXPECT_FALSE(has(drawn(ui, page), "Retry Discord Sign In"));
  // 9.5 and 1.0 seconds add up to 10.5, just past the limit that 9.5 had not reached.
  io.DeltaTime = 1.0f;
  const std::string late = drawn(ui, page);
  EXPECT_TRUE(has(late, "Retry Discord Sign In")) << late;
  // Back to a normal frame time, or the frames drawn while clicking would run the new wait past
  // ten seconds as well.
  io.DeltaTime = 1.0f / 60.0f;
  // Clicked down the page's left until the retry button answers (the only
  // other button there is "Back").
  ImGuiWindow* w = ImGui::FindWindowByName("headless");
  g.logins = 0;
  bool retried = false;
  for (float yy = 100.0f; yy < 400.0f && !retried; yy += 12.0f) {
    ui.click(w->Pos.x + 20.0f + 100.0f, yy, [&] {
      page();
      return false;
    });
    // Stops at the first click that begins a login, so a count of exactly 1 holds below.
    retried = g.logins > 0;
  }
  EXPECT_EQ(g.logins, 1);
  // The account still answers 1, but the retry began a new wait, so the button is gone again.
  EXPECT_FALSE(has(drawn(ui, page), "Retry Discord Sign In"));

  g.account = 3;
  g.account_error = "Lobby server unreachable.";
  EXPECT_TRUE(has(drawn(ui, page), "Lobby server unreachable."));
  g.account = 2;
  // Drawing is what makes the move: the page sees the signed-in state and changes the view, mode
  // and status itself.
  drawn(ui, page);
  EXPECT_EQ(m->view, LAUNCHER_VIEW_NETPLAY);
  EXPECT_EQ(m->np_mode, 2);
  EXPECT_STREQ(m->np_status, "Connecting to lobby server\xE2\x80\xA6");

  // Without a table the page still draws and Sign in does nothing.
  auto bare = model(nullptr);
  EXPECT_TRUE(has(drawn(ui, [&] { draw_signin_page(bare.get(), t); }), "Sign in with Discord"));
  g.account = 0;
}

TEST(LobbyShell, RemoveShortensTheModerationListNextFrame) {
  tw_test::TempDir dir;
  // One name is empty on purpose; that row must read "(unknown)". id3 comes last and so fills the
  // table's bottom row.
  tw_test::write_text(dir / "moderation.ini", "[ignored]\nid1=Ann\nid2=\n[blocked]\nid3=Cy\n");
  vantle_moderation_load(dir.str().c_str());
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  auto m = model(nullptr);
  m->np_moderation_open = 1;
  const auto dialog = [&] { draw_moderation_modal(m.get(), t); };
  std::string text;
  for (int i = 0; i < 3; ++i) text = drawn(ui, dialog);
  for (const char* part : {"Ann", "(unknown)", "Cy", "Ignored", "Blocked", "Names are only labels"})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  ImGuiWindow* w = ImGui::FindWindowByName("Ignored & Blocked");
  ASSERT_NE(w, nullptr);
  EXPECT_NEAR(w->Size.x, 520.0f, 0.5f);
  // The last row's Remove: the right column, one row above the table's end.
  ImGuiTable* table = ImGui::TableFindByID(w->GetID("##mod_list"));
  ASSERT_NE(table, nullptr);
  // The positions come from the table as last drawn, so they hold only until the list changes.
  // Column index 2 is the third one, with the button at its left edge.
  const float x = table->Columns[2].WorkMinX + 42.0f;
  const float y = table->OuterRect.Max.y - ImGui::GetFrameHeight() * 0.5f - 2.0f;
  ui.click(x, y, [&] {
    dialog();
    return false;
  });
  EXPECT_EQ(vantle_moderation_count(), 2);
  text = drawn(ui, dialog);
  EXPECT_FALSE(has(text, "Cy")) << text;
  EXPECT_TRUE(has(text, "Ann"));
  // Removing rewrites the loaded file at once, without a separate save.
  EXPECT_EQ(tw_test::read_text(dir / "moderation.ini").find("id3"), std::string::npos);

  // A null name with 0 takes the entry off the list, which leaves it empty for the text checked
  // below.
  vantle_moderation_set("id1", nullptr, 0);
  vantle_moderation_set("id2", nullptr, 0);
  text = drawn(ui, dialog);
  EXPECT_TRUE(has(text, "Nobody is ignored or blocked.")) << text;
  EXPECT_TRUE(has(text, "Right-click a player's name to add one."));
}

namespace {

// A netplay table and a mod provider with every slot empty: each page and
// dialog that reaches them draws, and a click anywhere on them calls
// nothing that is missing and starts no launch.
TEST(LobbyShell, TablesWithEmptySlotsDrawAndClickSafely) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &info, nullptr);
  VantleLauncherCNetplayCallbacks cb;
  memset(&cb, 0, sizeof cb);
  VantleLauncherCModProvider prov;
  memset(&prov, 0, sizeof prov);
  m->netplay = &cb;
  m->netplay_available = 1;
  m->mod_provider = &prov;
  m->rom_patch_available = 1;
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  const int views[] = {LAUNCHER_VIEW_NETPLAY, LAUNCHER_VIEW_LOBBY, LAUNCHER_VIEW_MODS, LAUNCHER_VIEW_SIGNIN};
  int frames = 0;
  g_launches = 0;
  for (int view : views) {
    SCOPED_TRACE(view);
    // A grid of 18 rows (y 10 to 690) by 22 columns (x 10 to 1270): 396 clicks per view and 1584
    // over the four views.
    for (float y = 10.0f; y < 720.0f; y += 40.0f)
      for (float x = 10.0f; x < 1280.0f; x += 60.0f) {
        // Set again before each click, because the one before may have changed the view or closed
        // a dialog.
        m->view = view;
        m->np_join_modal_open = 1;
        m->np_moderation_open = 1;
        ui.click(x, y, [&] {
          ++frames;
          draw_ui(m.get(), t, 1280.0f);
          draw_join_lobby_modal(m.get(), t);
          draw_moderation_modal(m.get(), t);
          return false;
        });
        EXPECT_EQ(m->exit_request, 0);
      }
  }
  // 1584 clicks must have drawn more than 4000 frames, over two and a half each, so the loop
  // cannot pass by skipping its drawing.
  EXPECT_GT(frames, 4000);
  EXPECT_EQ(g_launches, 0);
  // The pages were really drawn: the lobby's has text.
  m->view = LAUNCHER_VIEW_LOBBY;
  // With the dialogs closed, the logged text can come only from the page itself.
  m->np_join_modal_open = m->np_moderation_open = 0;
  const std::string text = drawn(ui, [&] { draw_ui(m.get(), t, 1280.0f); });
  EXPECT_GT(text.size(), 20u) << text;
}

}  // namespace
