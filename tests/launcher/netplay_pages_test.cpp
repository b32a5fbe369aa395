// The netplay pages over a callback table of test records: the plain rules
// (layout limits, lobby cells, online card clock, port and seat rules,
// endpoints, chat trim, block pushes, settings file, name and report
// rules) as one table of test functions, and the drawn pages read back
// from ImGui's text log in a headless context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/shell/launcher_panels.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/netplay/netplay_pages.h"
#include "launcher/online/vantle_moderation.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/netplay_fake.h"
#include "tests/launcher/np_page.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netplay_pages;
using np_test::Fake;

// A model offering netplay through a fake table, in a headless ImGui frame.
struct Page : np_test::NetplayPage {
  // The base class is initialised before this member, so NetplayPage receives the address of a
  // table that is not filled yet. The entries are there once Fake's constructor has run, before
  // the body of Page's constructor.
  Fake fake;

  explicit Page(float w = 1280, float h = 720) : NetplayPage(w, h, &fake.table) {
    // -1 means that no row is selected.
    m->np_selected_lobby = -1;
    std::snprintf(m->settings.netplay_name, sizeof m->settings.netplay_name, "Me");
    std::snprintf(m->np_port, sizeof m->np_port, "7777");
    np_clear_listed();
    // The reset takes no model, so the push state it clears is shared between pages. Without it a
    // list pushed by an earlier test could count as already sent here.
    block_push_reset();
  }
  void browser() {
    // Draws exactly one frame. Tests that follow a change of state call it again on the same page.
    frame([&] { draw_netplay(m.get(), theme); });
  }
  bool child_active(const char* name) const { return active_window(name) != nullptr; }
};

// Loads an empty moderation list in a folder of its own.
struct Moderation {
  // Destroyed after the destructor's body has run, so the folder still exists during the reload
  // there.
  tw_test::TempDir dir;
  Moderation() { vantle_moderation_load(dir.str().c_str()); }
  ~Moderation() {
    // The moderation calls take no handle, so their list belongs to the whole process. Removing
    // the file first makes the reload find nothing, and players blocked by this test do not reach
    // the next one.
    std::filesystem::remove(dir / "moderation.ini");
    vantle_moderation_load(dir.str().c_str());
  }
};

// Binary mode keeps line ends as they are in the file, so a comparison covers each byte. A file
// that cannot be opened gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- lobby browser ---------------------------------------------------------

void empty_list_has_one_row() {
  Page p;
  p.browser();
  EXPECT_TRUE(p.shows("No lobbies yet - host one.")) << p.log;
  // The page sets the list scope and issues the connect by itself on its first frame; the test
  // asked for neither.
  EXPECT_TRUE(p.fake.called("scope:2"));
  EXPECT_TRUE(p.fake.called("connect"));
}

// Kind 1 adds the [RUZ-Avor] tag, which comes before [locked]. A latency of 0 is written as "0 ms"
// like other measurements, while -1 gives a muted dash. An empty name is replaced by "Unnamed
// lobby".
void lobby_cells_texts() {
  struct {
    VantleLauncherCNetplayLobby row;
    int kind;
    const char* lobby;
    const char* latency;
    bool latency_muted;
  } rows[] = {
      {np_test::lobby("a", "Ann", 1, 2, 1, 12), 1, "Ann  [RUZ-Avor] [locked]", "12 ms", false},
      {np_test::lobby("b", "Bo", 1, 2, 0, 0), 1, "Bo  [RUZ-Avor]", "0 ms", false},
      {np_test::lobby("c", "Cy", 1, 2, 1, 5), 0, "Cy  [locked]", "5 ms", false},
      {np_test::lobby("d", "", 1, 2, 0, -1), 0, "Unnamed lobby", "\xE2\x80\x94", true},
  };
  for (const auto& r : rows) {
    const LobbyCells c = lobby_cells(r.row, r.kind);
    EXPECT_EQ(c.lobby, r.lobby);
    EXPECT_EQ(c.latency, r.latency);
    EXPECT_EQ(c.latency_muted, r.latency_muted);
    EXPECT_EQ(c.players, "1/2");
    EXPECT_EQ(c.spectators, "No");
  }
  VantleLauncherCNetplayLobby s = np_test::lobby("e", "E", 2, 2, 0, 1);
  s.allow_spectators = 1;
  EXPECT_EQ(lobby_cells(s, 0).spectators, "No");  // allowed, but a limit of 0
  // With a limit above 0 the cell changes from "No" to watching/limit, here 1 of 4.
  s.max_spectators = 4, s.spectator_count = 1;
  EXPECT_EQ(lobby_cells(s, 0).spectators, "1/4");
  // A long name is cut at 95 bytes, never inside a character.
  VantleLauncherCNetplayLobby l = np_test::lobby("f", "", 1, 2, 1, 1);
  std::string name(61, 'x');
  for (int i = 0; i < 1; ++i) name += "\xC3\xA9";
  np_test::put(l.name, name);
  EXPECT_LE(lobby_cells(l, 1).lobby.size(), 95u);
}

// The first name holds a printf directive and ImGui's "##" mark. Used as a format, "%s" would read
// an argument that is not there; used as a label, the text from "##" on would be hidden. Both have
// to appear as typed.
void rows_drawn_as_data() {
  Page p;
  p.fake.connected = true;
  p.fake.lobbies = {np_test::lobby("x", "100%s ##dup", 1, 2, 1, 20), np_test::lobby("!bad", "Gone", 1, 2, 0, 1),
                    np_test::lobby("y", "", 2, 4, 0, -1, "DE")};
  p.browser();
  EXPECT_TRUE(p.shows("100%s ##dup  [locked]")) << p.log;
  EXPECT_TRUE(p.shows("Unnamed lobby"));
  EXPECT_FALSE(p.shows("Gone"));  // a failing row is skipped
  // These are the seats of the row after the failing one, so the loop goes on past a bad row
  // instead of stopping there.
  EXPECT_TRUE(p.shows("2/4"));
  EXPECT_FALSE(p.shows("No lobbies yet"));
}

// The side panel needs a width of 880; with it the list gets the width less 320 (880 gives 560),
// without it 0. The height left for the list is what remains after 230 for the chat, a gap of 10
// and 2 more: 720 gives 478 and 431 gives 189. At 430 the list height is 0 although the chat is
// still shown. LAN mode has neither panel, whatever the other flags say.
void layout_limits() {
  struct {
    float w, h;
    bool lan, online, chat_ops, connected;
    bool side, chat;
    float list_w, list_h;
  } rows[] = {
      {880, 720, false, true, true, true, true, true, 560, 720 - 230 - 10 - 2},
      {879, 720, false, true, true, true, false, true, 0, 720 - 230 - 10 - 2},
      {1000, 430, false, true, true, true, true, true, 680, 0},
      {1000, 431, false, true, true, true, true, true, 680, 431 - 230 - 10 - 2},
      {1000, 720, true, true, true, true, false, false, 0, 0},
      {1000, 720, false, false, true, false, false, false, 0, 0},
  };
  for (const auto& r : rows) {
    const BrowserLayout l = browser_layout(r.w, r.h, 4.0f, r.lan, r.online, r.chat_ops, r.connected);
    EXPECT_EQ(l.side_panel, r.side) << r.w;
    EXPECT_EQ(l.chat, r.chat) << r.w;
    EXPECT_FLOAT_EQ(l.list_width, r.list_w) << r.w;
    EXPECT_FLOAT_EQ(l.list_height, r.list_h) << r.h;
  }
  // The gap follows the spacing passed in: 10 at a spacing of 4, 16 at a spacing of 8.
  EXPECT_FLOAT_EQ(browser_layout(1000, 720, 8.0f, false, true, true, true).list_height, 720 - 230 - 16 - 2);
}

void lan_mode_has_no_side_panel_or_chat() {
  // Both rounds have the same connection and the same player online, so only the mode can decide
  // whether the two child windows appear.
  for (int mode : {1, 2}) {
    Page p;
    p.m->np_mode = mode;
    p.fake.connected = true;
    p.fake.online = {np_test::player("Ann", "acc-ann")};
    p.browser();
    EXPECT_EQ(p.child_active("netplay_online"), mode == 2) << mode;
    EXPECT_EQ(p.child_active("netplay_server_chat"), mode == 2) << mode;
    EXPECT_TRUE(p.fake.called(mode == 1 ? "scope:1" : "scope:2"));
  }
  // 860 is under the width limit of 880, so the online panel is missing even in mode 2.
  Page narrow(860, 720);
  narrow.m->np_mode = 2;
  narrow.fake.online = {np_test::player("Ann", "acc-ann")};
  narrow.browser();
  EXPECT_FALSE(narrow.child_active("netplay_online"));
}

// Level 2 is blocked and takes the player out of the list; level 1 is ignored and only adds a tag.
// The local player's row is kept even when its own account is blocked, and a player without a name
// is drawn as "Player".
void blocked_hidden_unless_local() {
  Moderation mod;
  vantle_moderation_set("acc-bad", "Bad", 2);
  vantle_moderation_set("acc-me", "Me", 2);
  vantle_moderation_set("acc-ign", "Ign", 1);
  Page p;
  p.m->np_mode = 2;
  p.fake.online = {np_test::player("MeName", "acc-me", 1), np_test::player("BadName", "acc-bad"),
                   np_test::player("IgnName", "acc-ign"), np_test::player("", "acc-x")};
  p.browser();
  EXPECT_TRUE(p.shows("MeName")) << p.log;
  EXPECT_TRUE(p.shows("(you)"));
  EXPECT_FALSE(p.shows("BadName"));
  EXPECT_TRUE(p.shows("IgnName"));
  EXPECT_TRUE(p.shows("(ignored)"));
  EXPECT_TRUE(p.shows("Player"));
  // The count is of the rows shown: four online, one blocked.
  EXPECT_TRUE(p.shows("PLAYERS ONLINE 3")) << p.log;

  // Only blocked players: nobody to show, and the count says so.
  Page q;
  // The blocks set above still hold for this second page, because the moderation list is not part
  // of the model.
  q.m->np_mode = 2;
  q.fake.online = {np_test::player("BadName", "acc-bad")};
  q.browser();
  EXPECT_TRUE(q.shows("PLAYERS ONLINE 0")) << q.log;
  EXPECT_TRUE(q.shows("Nobody else is online for this game.")) << q.log;
}

// Three states are told apart: neither connected nor connecting after a connect was issued means
// unreachable, connecting shows progress, and connected clears the text.
void connecting_becomes_unreachable() {
  Page p;
  p.m->np_mode = 2;
  p.browser();  // connect issued, not connected, not connecting
  EXPECT_STREQ(p.m->np_status, "Could not reach lobby server.");
  Page q;
  q.fake.connecting = true;
  q.browser();
  EXPECT_STREQ(q.m->np_status, "Connecting to lobby server\xE2\x80\xA6");
  // The same page goes on, so this checks that the old progress text is removed and not just never
  // written.
  q.fake.connected = true;
  q.fake.connecting = false;
  q.browser();
  EXPECT_STREQ(q.m->np_status, "");
}

// since keeps the time at which the wait in state 1 began, with 0 meaning that no wait is running.
// The first call stores 100.0, and the card stays disabled until more than 5 seconds have passed:
// 105.0 is still too early, 105.01 is enough.
void online_card_clock() {
  double since = 0.0;
  OnlineCard c = online_card(true, true, 1, 100.0, &since);
  EXPECT_FALSE(c.enabled);
  EXPECT_DOUBLE_EQ(since, 100.0);
  c = online_card(true, true, 1, 105.0, &since);
  EXPECT_FALSE(c.enabled);  // at most 5 s: still disabled
  c = online_card(true, true, 1, 105.01, &since);
  EXPECT_TRUE(c.enabled);
  EXPECT_STREQ(c.note, "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest.");
  // Leaving state 1 sets since back to 0, so a later wait starts its own 5 seconds.
  c = online_card(true, true, 2, 106.0, &since);
  EXPECT_TRUE(c.enabled);
  EXPECT_DOUBLE_EQ(since, 0.0);
  // With the first two arguments false there is nothing to wait for: the card is enabled at once
  // even in state 1, and its text offers guest play.
  c = online_card(false, false, 1, 107.0, &since);
  EXPECT_TRUE(c.enabled);
  EXPECT_NE(std::string(c.description).find("play as a guest"), std::string::npos);
}

void mode_page_cards() {
  Page p;
  p.frame([&] { draw_netplay_mode_page(p.m.get(), p.theme); });
  EXPECT_TRUE(p.shows("How do you want to play?")) << p.log;
  auto body = [&] { draw_netplay_mode_page(p.m.get(), p.theme); };
  // Clicking the LAN card (left, below the caption) picks LAN.
  p.ui.click(60, 120, [&] {
    body();
    return false;
  });
  // One click does both steps: it chooses mode 1 and moves on to view 3.
  EXPECT_EQ(p.m->np_mode, 1);
  EXPECT_EQ(p.m->view, 3);
}

// ---- dialogs ---------------------------------------------------------------

void port_rules() {
  // The whole text has to be a number from 1 to 65535. "12a" fails for its tail, and the 20-digit
  // number is too large even for 64 bits, so it has to be refused and not wrapped round into the
  // range.
  struct {
    const char* text;
    bool ok;
  } rows[] = {{"0", false}, {"65536", false}, {"12a", false}, {"", false},
              {"65535", true}, {"1", true},    {"7777", true}, {"99999999999999999999", false}};
  for (const auto& r : rows) EXPECT_EQ(port_text_ok(r.text), r.ok) << r.text;
  // "Detecting..." and "Unavailable" can stand where the address goes, so text in that field is
  // not enough to allow hosting. A good address with port 0 is refused as well.
  EXPECT_FALSE(host_create_ready("7777", "Detecting..."));
  EXPECT_FALSE(host_create_ready("7777", "Unavailable"));
  EXPECT_FALSE(host_create_ready("7777", ""));
  EXPECT_FALSE(host_create_ready("0", "10.0.0.2"));
  EXPECT_TRUE(host_create_ready("65535", "10.0.0.2"));
}

// Without a link the player count is brought into 2 to 8: 0 and 1 become 2, 12 becomes 8. A
// maximum of 2 is locked, as it leaves nothing to choose. With a link the four seats are locked
// too, and the kind decides which note is shown.
void seat_rules() {
  struct {
    int players;
    bool link;
    int kind;
    int max;
    bool locked;
    const char* note;
  } rows[] = {
      {1, false, 0, 2, true, "(this game is 2-player)"}, {0, false, 0, 2, true, "(this game is 2-player)"},
      {2, false, 0, 2, true, "(this game is 2-player)"}, {4, false, 0, 4, false, ""},
      {12, false, 0, 8, false, ""},                      {4, true, 1, 4, true, "(set by lobby type)"},
      {4, true, 0, 4, true, "(one console seats 2)"},
  };
  for (const auto& r : rows) {
    const SeatLimit s = seat_limit(r.players, r.link, r.kind);
    EXPECT_EQ(s.max, r.max) << r.players;
    EXPECT_EQ(s.locked, r.locked) << r.players;
    EXPECT_STREQ(s.note, r.note) << r.players;
  }
  // The same range applies here: 0 is raised to 2 and 9 is lowered to 8.
  EXPECT_EQ(seats_for_game(0), 2);
  EXPECT_EQ(seats_for_game(9), 8);
}

void endpoints() {
  EXPECT_EQ(direct_endpoint("", ""), "lan:127.0.0.1:7777");
  EXPECT_EQ(direct_endpoint("10.1.2.3", "9000"), "lan:10.1.2.3:9000");
  EXPECT_EQ(host_endpoint("", ""), "127.0.0.1:7777");
  // The result is cut to 95 bytes as a whole. With 200 letters that leaves "lan:" and 91 of them,
  // so the port is lost.
  EXPECT_EQ(direct_endpoint(std::string(200, 'a').c_str(), "1").size(), 95u);
}

void locked_row_opens_password_dialog() {
  Page p;
  p.fake.lobbies = {np_test::lobby("srv-1", "Locked", 1, 2, 1, 10)};
  p.m->np_selected_lobby = 0;
  // The row's password flag is 1, so joining only opens the dialog; the join call has to wait
  // until a password is entered.
  np_join_selected(p.m.get());
  EXPECT_TRUE(p.m->np_join_modal_open);
  EXPECT_EQ(p.fake.count("join:"), 0);
  p.m->np_selected_lobby = -1;
  np_join_selected(p.m.get());
  EXPECT_STREQ(p.m->np_status, "Select a lobby from the server list.");
  // Index 3 with one lobby in the list stands for a selection that outlived its row. It gets its
  // own text, different from the one for no selection.
  p.m->np_selected_lobby = 3;
  np_join_selected(p.m.get());
  EXPECT_STREQ(p.m->np_status, "Selected lobby is no longer available.");
}

// The same result code gives different texts on the two paths: the direct dialog explains a bad
// password or a silent address, while the server list answers -2 and -1 with one general line.
void join_texts() {
  struct {
    int rc;
    const char* direct;
    const char* selected;
  } rows[] = {
      {-2, "Incorrect password.", "Could not join lobby."},
      {-3,
       "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, and the "
       "firewall allows the game port.",
       "No LAN/Direct IP lobby at that address. If the host is online, join from the server list."},
      {-1, "Could not join (lobby full, already started, or game/version mismatch).", "Could not join lobby."},
  };
  for (const auto& r : rows) {
    Page p;
    p.fake.join_rc = r.rc;
    // The dialog is open beforehand so that the check after a failed join means something: it
    // stays open and the address can be corrected.
    p.m->np_direct_modal_open = 1;
    std::snprintf(p.m->np_direct_ip, sizeof p.m->np_direct_ip, "10.0.0.9");
    std::snprintf(p.m->np_direct_port, sizeof p.m->np_direct_port, "7001");
    EXPECT_FALSE(direct_join(p.m.get()));
    EXPECT_STREQ(p.m->np_status, r.direct);
    EXPECT_TRUE(p.m->np_direct_modal_open);
    // The password flag is 0, so np_join_selected goes straight to the join call and does not stop
    // at the password dialog.
    p.fake.lobbies = {np_test::lobby("lan:10.0.0.9:7001", "LAN - x", 1, 2, 0, 1)};
    p.m->np_selected_lobby = 0;
    np_join_selected(p.m.get());
    EXPECT_STREQ(p.m->np_status, r.selected);
  }
  // join_rc is 0 here. A successful direct join records the LAN session, stores the endpoint
  // without its "lan:" prefix, closes the dialog and sets two seats.
  Page ok;
  std::snprintf(ok.m->np_direct_ip, sizeof ok.m->np_direct_ip, "10.0.0.9");
  std::snprintf(ok.m->np_direct_port, sizeof ok.m->np_direct_port, "7001");
  ok.m->np_direct_modal_open = 1;
  ASSERT_TRUE(direct_join(ok.m.get()));
  EXPECT_TRUE(ok.m->np_lan_session);
  EXPECT_STREQ(ok.m->np_lan_endpoint, "10.0.0.9:7001");
  EXPECT_FALSE(ok.m->np_direct_modal_open);
  EXPECT_EQ(ok.m->np_seat_count, 2);
  ASSERT_EQ(ok.fake.count("join:lan:10.0.0.9:7001||0.0.0.0:"), 1);
}

void countdown_colour() {
  // The warning starts at 5 itself and lasts down to 0.
  EXPECT_TRUE(countdown_warns(5));
  EXPECT_TRUE(countdown_warns(0));
  EXPECT_FALSE(countdown_warns(6));
}

void match_found_opens() {
  Page p;
  p.fake.am_state = 2;
  // The opponent's name comes from outside, so a "%d" in it has to be drawn as text and not used
  // as a format.
  np_test::put(p.fake.found.opponent, "Rival%d");
  p.fake.found.secs_left = 5;
  p.fake.found.est_rtt_ms = -1;
  // Several frames give the popup time to open and settle before its text is read back.
  for (int i = 0; i < 3; ++i) p.frame([&] { draw_netplay_automatch_modal(p.m.get(), p.theme); });
  EXPECT_TRUE(p.m->np_match_found_open);
  EXPECT_TRUE(p.shows("Rival%d")) << p.log;
  EXPECT_TRUE(p.shows("Auto-declines in 5s"));
  EXPECT_TRUE(p.shows("Estimated latency: unknown"));
  // The dialog follows the match state: when that falls back to 0, one more frame closes it
  // without a click.
  p.fake.am_state = 0;
  p.frame([&] { draw_netplay_automatch_modal(p.m.get(), p.theme); });
  EXPECT_FALSE(p.m->np_match_found_open);
}

// ---- chat and player menu --------------------------------------------------

void chat_trim_and_send() {
  EXPECT_EQ(chat_trim("  hi  "), "hi");
  EXPECT_EQ(chat_trim("   "), "");
  EXPECT_EQ(chat_trim(""), "");
  Page p;
  // The chat code works through this small set of functions and a context, so the fake's server
  // chat entries are passed with the fake itself as the context they expect.
  const ChatPanelIo io{&p.fake, p.fake.table.server_chat_send, p.fake.table.server_chat_count,
                       p.fake.table.server_chat_get};
  char input[256] = "  hi  ";
  // A message that was sent is trimmed first and then empties the input.
  EXPECT_TRUE(chat_send(p.m.get(), io, input, sizeof input, "unavailable"));
  EXPECT_TRUE(p.fake.called("chat:hi"));
  EXPECT_STREQ(input, "");
  std::snprintf(input, sizeof input, "   ");
  // A text of blanks alone never reaches the callback, as the count of 1 below shows, and the
  // input is left as it was.
  EXPECT_FALSE(chat_send(p.m.get(), io, input, sizeof input, "unavailable"));
  EXPECT_STREQ(input, "   ");
  EXPECT_EQ(p.fake.count("chat:"), 1);
  p.fake.send_rc = -1;
  // This string is a format, so "%%" writes one percent sign and the input becomes "100% ##x".
  std::snprintf(input, sizeof input, "100%% ##x");
  // When sending fails the input keeps its text, so the player can try again, and the message
  // passed in becomes the status line.
  EXPECT_FALSE(chat_send(p.m.get(), io, input, sizeof input, "Server chat is not available right now."));
  EXPECT_STREQ(input, "100% ##x");
  EXPECT_STREQ(p.m->np_status, "Server chat is not available right now.");
}

void chat_hides_ignored() {
  Moderation mod;
  vantle_moderation_set("acc-ign", "Ign", 1);
  Page p;
  p.m->np_mode = 2;
  p.fake.connected = true;
  // The second and third lines have the same ignored account. Only the second is hidden, since the
  // third is marked as the local player's own.
  p.fake.chat = {np_test::line("Ann", "acc-ann", "m1", "hello %n", 1),
                 np_test::line("Ign", "acc-ign", "m2", "hidden line", 2),
                 np_test::line("Me", "acc-ign", "m3", "my own line", 3, 1)};
  p.browser();
  EXPECT_TRUE(p.shows("hello %n")) << p.log;
  EXPECT_FALSE(p.shows("hidden line"));
  EXPECT_TRUE(p.shows("my own line"));
  EXPECT_EQ(p.m->np_server_chat_seq, 3u);
  p.fake.chat.clear();
  // An emptied chat sets the remembered sequence number back to 0 instead of leaving it at 3.
  p.browser();
  EXPECT_EQ(p.m->np_server_chat_seq, 0u);
}

// The list is pushed only while connected, and then once for each connection and once for each
// change. Repeating the call with nothing new sends nothing.
void blocks_pushed_per_connection() {
  Moderation mod;
  vantle_moderation_set("acc-b", "B", 2);
  Page p;
  np_push_blocks(p.m.get());
  EXPECT_EQ(p.fake.count("blocks:"), 0);  // not connected
  p.fake.connected = true;
  np_push_blocks(p.m.get());
  np_push_blocks(p.m.get());
  EXPECT_EQ(p.fake.count("blocks:"), 1);
  EXPECT_TRUE(p.fake.called("blocks:acc-b"));
  vantle_moderation_set("acc-c", "C", 2);
  np_push_blocks(p.m.get());
  EXPECT_EQ(p.fake.count("blocks:"), 2);
  p.fake.connected = false;
  // This call sends nothing, but it has to happen while disconnected: it lets the push code notice
  // the drop, so that the next connected call counts as a new connection.
  np_push_blocks(p.m.get());
  p.fake.connected = true;
  np_push_blocks(p.m.get());
  EXPECT_EQ(p.fake.count("blocks:"), 3);  // the unchanged list again after a reconnect
}

void long_blocked_list_whole() {
  Moderation mod;
  std::string want, file = "[blocked]\n";
  for (int i = 0; i < 512; ++i) {
    // "acct-" and 34 digits make 39 characters, which fill this buffer exactly with the closing
    // null. The leading zeros keep the ids in number order when sorted as text.
    char id[40];
    std::snprintf(id, sizeof id, "acct-%034d", i);
    file += std::string(id) + "=x\n";
    if (i) want += ";";
    want += id;
  }
  tw_test::write_text(mod.dir / "moderation.ini", file);
  vantle_moderation_load(mod.dir.str().c_str());
  // 512 ids of 39 characters give 19968, and the 511 semicolons between them bring that to 20479.
  // Comparing the whole text afterwards shows that no fixed buffer cuts the list.
  EXPECT_EQ(want.size(), 20479u);
  EXPECT_EQ(blocked_list(), want);
}

void menu_of_signed_out_player() {
  Page p;
  p.m->np_mode = 2;
  // Captured by reference, so it keeps counting from one frame to the next and the popup is opened
  // only on the first.
  int frame = 0;
  auto body = [&] {
    ImGui::TextUnformatted("someone");
    // ImGui ties a popup's id to the window and id stack it is opened from, so this has to run in
    // the same scope as np_player_menu.
    if (frame++ == 0) ImGui::OpenPopup("##player_menu");
    // The empty second argument is the account id. Ignoring needs an account to remember, so the
    // menu shows an explanation in place of its entries.
    np_player_menu(p.m.get(), p.theme, "", "Guest", "m1");
  };
  for (int i = 0; i < 4; ++i) p.frame(body);
  EXPECT_TRUE(p.shows("Signed-out players cannot be ignored:")) << p.log;
  EXPECT_TRUE(p.shows("there is no account to remember."));
  EXPECT_FALSE(p.shows("Ignore Player"));
  EXPECT_FALSE(p.shows("Report Message..."));
}

// ---- identity, name and report ----------------------------------------------

void report_reason_clamped() {
  Page p;
  // 9 lies outside the list of reasons. Such an index falls back to the first reason,
  // "harassment", as -1 does below, instead of reading past the end.
  p.m->np_report_reason = 9;
  np_test::put(p.m->np_report_line, "m-42");
  np_test::put(p.m->np_report_note, "rude");
  p.m->np_report_open = 1;
  ASSERT_TRUE(report_send(p.m.get()));
  EXPECT_TRUE(p.fake.called("report:m-42,|harassment|rude"));
  EXPECT_FALSE(p.m->np_report_open);
  EXPECT_STREQ(p.m->np_status, "Report sent to the moderation queue.");
  // Any result but 0 would do for a failure here. The error goes to the dialog's own field and the
  // dialog stays open, while a success closes it and writes to the status line.
  p.fake.report_rc = 1;
  p.m->np_report_open = 1;
  EXPECT_FALSE(report_send(p.m.get()));
  EXPECT_STREQ(p.m->np_report_error, "Could not send the report. Are you still connected?");
  EXPECT_TRUE(p.m->np_report_open);
  EXPECT_STREQ(reason_key(6), "other");
  EXPECT_STREQ(reason_key(-1), "harassment");
}

// The lobby name follows the player only while it is empty or still the default made from the old
// name, here "Me's Lobby". A name the player chose, such as "Friday games", is left alone.
void guest_rename_rules() {
  struct {
    const char* lobby;
    const char* after;
  } rows[] = {{"", "New's Lobby"}, {"Me's Lobby", "New's Lobby"}, {"Friday games", "Friday games"}};
  for (const auto& r : rows) {
    Page p;
    np_test::put(p.m->np_lobby_name, r.lobby);
    np_test::put(p.m->np_name_edit, "New");
    p.m->np_name_modal_open = 1;
    ASSERT_TRUE(name_modal_save(p.m.get()));
    EXPECT_STREQ(p.m->settings.netplay_name, "New");
    EXPECT_STREQ(p.m->np_lobby_name, r.after);
    EXPECT_FALSE(p.m->np_name_modal_open);
    EXPECT_TRUE(p.fake.called("set_player_name:New"));
  }
}

void rejected_name_keeps_dialog() {
  Page p;
  // The name check is optional: the table normally leaves this entry null, and the other tests
  // save names without it.
  p.fake.table.name_rejected = [](void*, const char* n) { return std::strcmp(n, "bad") == 0 ? 1 : 0; };
  np_test::put(p.m->np_name_edit, "bad");
  p.m->np_name_modal_open = 1;
  EXPECT_FALSE(name_modal_save(p.m.get()));
  EXPECT_STREQ(p.m->np_name_error, "That name can't be used. Please pick another one.");
  EXPECT_TRUE(p.m->np_name_modal_open);
  // A refused name leaves the stored one untouched; the error text and the open dialog are the
  // only results.
  EXPECT_STREQ(p.m->settings.netplay_name, "Me");
}

void signed_in_save_keeps_guest_name() {
  Page p;
  p.fake.with_accounts();
  // State 2 is signed in. From then on the account's handle is used as the name in place of the
  // stored guest name.
  p.fake.account = 2;
  p.fake.handle = "Handle";
  EXPECT_STREQ(np_effective_name(p.m.get()), "Handle");
  np_test::put(p.m->np_name_edit, "Other");
  ASSERT_TRUE(name_modal_save(p.m.get()));
  // The new name goes to the server but not into the settings, so the guest name is still there
  // after signing out.
  EXPECT_STREQ(p.m->settings.netplay_name, "Me");
  EXPECT_TRUE(p.fake.called("set_player_name:Other"));
}

void cancel_without_name_leaves() {
  Page p;
  // Page's constructor sets "Me", so the name has to be emptied before the first frame to bring up
  // the prompt.
  p.m->settings.netplay_name[0] = '\0';
  p.m->view = 3;
  p.browser();  // no name: the dialog is asked for once
  EXPECT_TRUE(p.m->np_name_modal_open);
  EXPECT_TRUE(p.m->np_name_prompted);
  name_modal_cancel(p.m.get());
  EXPECT_EQ(p.m->view, 0);
  // Clearing the flag lets the dialog come up again on the next visit; otherwise the player could
  // enter the browser without a name.
  EXPECT_FALSE(p.m->np_name_prompted);
  EXPECT_FALSE(p.m->np_name_modal_open);
  // With a name already stored, cancelling only gives up the edit and the player stays in the same
  // view.
  Page named;
  named.m->view = 3;
  named.m->np_name_modal_open = 1;
  name_modal_cancel(named.m.get());
  EXPECT_EQ(named.m->view, 3);
}

void settings_file_round_trip() {
  tw_test::TempDir dir;
  // The two folders do not exist in a new temporary folder, so writing has to create them. The
  // file name itself contains a space.
  const std::string path = (dir / "saves/netplay/network settings").string();
  Page p;
  np_test::put(p.m->np_lobby_url, "ws://127.0.0.1:9/lobby");
  np_test::put(p.m->np_advertised_ip, "10.0.0.5");
  np_test::put(p.m->np_port, "7790");
  ASSERT_TRUE(write_network_settings(p.m.get(), path.c_str()));
  // The exact text fixes the order of the keys and the plain line ends.
  EXPECT_EQ(read_all(path), "lobby_url=ws://127.0.0.1:9/lobby\npreferred_ip=10.0.0.5\npreferred_port=7790\n");
  Page q;
  ASSERT_TRUE(read_network_settings(q.m.get(), path.c_str()));
  EXPECT_STREQ(q.m->np_lobby_url, "ws://127.0.0.1:9/lobby");
  EXPECT_STREQ(q.m->np_advertised_ip, "10.0.0.5");
  // One stored address fills two fields on reading: the advertised address and the host address.
  EXPECT_STREQ(q.m->np_host_ip, "10.0.0.5");
  EXPECT_STREQ(q.m->np_port, "7790");
}

void settings_file_junk() {
  tw_test::TempDir dir;
  const std::string path = (dir / "ns").string();
  // Each part is a different kind of damage: empty values, blanks around a key, a line without
  // '=', control bytes and a carriage return, which has to be dropped for the port to read as
  // "81".
  std::string text = "preferred_ip=\n lobby_url =ws://padded\njunk line\n\x01\x02=\x03\npreferred_port=81\r\n";
  text += "lobby_url=" + std::string(400, 'u') + "\npreferred_ip=\n";
  // The length is given because a plain C string would end at the embedded null: 20 characters
  // before it, the null and 4 after it make 25. The value read back stops at the null.
  text += std::string("preferred_ip=1.2.3.4\0tail", 25) + "\n";
  text += "lobby_url=ws://ok%s##\n";
  tw_test::write_text(path, text);
  Page p;
  np_test::put(p.m->np_advertised_ip, "9.9.9.9");
  ASSERT_TRUE(read_network_settings(p.m.get(), path.c_str()));
  EXPECT_STREQ(p.m->np_port, "81");
  // A later line for the same key replaces an earlier one, and the percent sign and "##" come
  // through unchanged.
  EXPECT_STREQ(p.m->np_lobby_url, "ws://ok%s##");  // the 400-byte line is skipped whole
  EXPECT_STREQ(p.m->np_advertised_ip, "1.2.3.4");
  // A missing file is reported as false, while the damaged one above still counts as read.
  EXPECT_FALSE(read_network_settings(p.m.get(), (dir / "missing").string().c_str()));
}

void settings_write_failure() {
  tw_test::TempDir dir;
  // A plain file takes the name of the folder that writing would have to create, so the write
  // fails whatever rights the user has.
  tw_test::write_text(dir / "saves", "a file where a folder should be");
  Page p;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_network_settings(p.m.get(), (dir / "saves/netplay/network settings").string().c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  // Exactly one line break means that the failure is reported once, not once for each folder or
  // step.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

void identity_panel() {
  Page p;
  // The "%s" has to be drawn as it stands; used as a format it would read an argument that was
  // never passed.
  p.m->identity_tooltip = "Note %s here";
  p.frame([&] { panel_identity_draw(p.m.get(), p.theme); });
  EXPECT_TRUE(p.shows("Note %s here")) << p.log;
  EXPECT_TRUE(p.shows("Player name"));
  EXPECT_TRUE(avail_identity(p.m.get()) == false);
}

// The functions return void because gtest's ASSERT macros leave the enclosing function with a
// plain return, which ends only that case.
struct Case {
  const char* name;
  void (*run)();
};

// A function runs only if it is listed here; the name beside it becomes part of the test name.
const Case kCases[] = {
    {"empty list has one row", empty_list_has_one_row},
    {"lobby cell texts", lobby_cells_texts},
    {"rows drawn as data", rows_drawn_as_data},
    {"layout limits", layout_limits},
    {"LAN mode has no side panel or chat", lan_mode_has_no_side_panel_or_chat},
    {"blocked player hidden unless local", blocked_hidden_unless_local},
    {"connecting becomes unreachable", connecting_becomes_unreachable},
    {"online card clock", online_card_clock},
    {"mode page cards", mode_page_cards},
    {"port rules", port_rules},
    {"seat rules", seat_rules},
    {"endpoints", endpoints},
    {"locked row opens the password dialog", locked_row_opens_password_dialog},
    {"join texts", join_texts},
    {"countdown colour", countdown_colour},
    {"match found opens", match_found_opens},
    {"chat trim and send", chat_trim_and_send},
    {"chat hides ignored", chat_hides_ignored},
    {"blocks pushed per connection", blocks_pushed_per_connection},
    {"long blocked list whole", long_blocked_list_whole},
    {"menu of a signed-out player", menu_of_signed_out_player},
    {"report reason clamped", report_reason_clamped},
    {"guest rename", guest_rename_rules},
    {"rejected name keeps the dialog", rejected_name_keeps_dialog},
    {"signed-in save keeps the guest name", signed_in_save_keeps_guest_name},
    {"cancel without a name leaves", cancel_without_name_leaves},
    {"settings file round trip", settings_file_round_trip},
    {"settings file junk", settings_file_junk},
    {"settings write failure", settings_write_failure},
    {"identity panel", identity_panel},
};

class NetplayPages : public testing::TestWithParam<Case> {};

TEST_P(NetplayPages, Runs) { GetParam().run(); }

// gtest accepts only letters, digits and underscores in these names, so other characters become
// '_': "signed-in save" gives "signed_in_save". Two case names that differ only in such characters
// would clash.
INSTANTIATE_TEST_SUITE_P(Table, NetplayPages, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

}  // namespace
