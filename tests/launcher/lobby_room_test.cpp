// The lobby room and its dialogs over a callback table of test records: the
// plain rules (snapshot, drop rule, BIOS line, memory-card icon, clamps,
// swap texts, plan entry state, arrow shape, start refusal) as one table of
// test functions, and the drawn room read back from ImGui's text log in a
// headless context.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/theme/launcher_theme.h"
#include "launcher/netplay/lobby_room.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/netplay_fake.h"
#include "tests/launcher/np_page.h"

namespace {

using namespace lobby_room;
using np_test::put;

// Builds a record from zeroed memory, so flags that are not passed stay 0 and texts are
// terminated. Tests set further fields, such as ready or the BIOS and card offers, on the returned
// copy.
VantleLauncherCNetplayMember member(int seat, const char* name, int host = 0, int local = 0, int spectator = 0) {
  VantleLauncherCNetplayMember r;
  std::memset(&r, 0, sizeof r);
  r.seat = seat, r.is_host = host, r.is_local = local, r.is_spectator = spectator, r.latency_ms = 20;
  put(r.display_name, name);
  return r;
}

// The room's operations over test records; calls are logged "name:arg".
struct Room {
  // The callbacks read these fields at the moment they are called, so a test can change one
  // between two frames and the next frame sees it.
  std::vector<VantleLauncherCNetplayMember> members;
  std::vector<NpLobbyPlanEntry> plan;
  std::vector<std::string> calls;
  // spect_base is the seat number of the first spectator seat. With two player slots, seats 0 and
  // 1 are players and seat 2 is the first spectator.
  int host = 1, max_slots = 2, allow_spect = 0, max_spect = 0, spect_base = 2, kind = 0;
  int delay = 5, prediction = 9, rollback = 1, missing = 0, download_supported = 1;
  int swap_incoming = 0, swap_seat = 1, launch_valid = 1;
  std::string swap_name = "Bo";
  // Value-initialised, so an operation that the constructor does not assign stays null. Tests
  // depend on this for a room without move, kick or chat, and assign extra operations themselves.
  VantleLauncherCNetplayCallbacks t{};

  static Room& of(void* c) { return *static_cast<Room*>(c); }
  void log(const std::string& s) { calls.push_back(s); }
  // Compares the whole entry with its argument: "respond:0" does not count "respond:1".
  int count(const std::string& s) const {
    int n = 0;
    for (const std::string& c : calls) n += c == s;
    return n;
  }

  Room() {
    // The lambdas capture nothing, so that they convert to plain function pointers, and reach
    // their Room through ctx. A copied or moved Room would still point at the first one, so it has
    // to stay where it was built.
    t.ctx = this;
    t.in_lobby = [](void*) { return 1; };
    t.is_host = [](void* c) { return of(c).host; };
    t.member_count = [](void* c) { return int(of(c).members.size()); };
    t.member_get = [](void* c, int i, VantleLauncherCNetplayMember* out) {
      Room& r = of(c);
      // Seat -99 marks a record whose fetch fails although its index is counted, which an index
      // check alone could not produce.
      if (i < 0 || i >= int(r.members.size()) || r.members[size_t(i)].seat == -99) return 0;
      std::memcpy(out, &r.members[size_t(i)], sizeof *out);
      return 1;
    };
    t.lobby_max_slots = [](void* c) { return of(c).max_slots; };
    t.lobby_allow_spectators = [](void* c) { return of(c).allow_spect; };
    t.lobby_max_spectators = [](void* c) { return of(c).max_spect; };
    t.spectator_slot = [](void* c, int) { return of(c).spect_base; };
    t.lobby_kind_get = [](void* c) { return of(c).kind; };
    t.input_delay_get = [](void* c) { return of(c).delay; };
    t.input_prediction_get = [](void* c) { return of(c).prediction; };
    t.rollback_get = [](void* c) { return of(c).rollback; };
    t.input_delay_set = [](void* c, int f) { return of(c).log("delay:" + std::to_string(f)), 0; };
    // The request stays pending, and is reported again on each call, until seat_swap_respond
    // clears it.
    t.seat_swap_incoming = [](void* c, char* buf, size_t n, int* seat) {
      Room& r = of(c);
      if (!r.swap_incoming) return 0;
      std::snprintf(buf, n, "%s", r.swap_name.c_str());
      *seat = r.swap_seat;
      return 1;
    };
    t.seat_swap_respond = [](void* c, int a) {
      of(c).log("respond:" + std::to_string(a));
      // An answer uses up the request, so a test that wants a second one sets swap_incoming again.
      of(c).swap_incoming = 0;
      return 0;
    };
    t.lobby_mod_count = [](void* c) { return int(of(c).plan.size()); };
    t.lobby_mod_get = [](void* c, int i, void* out, int) {
      Room& r = of(c);
      if (i < 0 || i >= int(r.plan.size())) return 0;
      // The size argument is ignored: a full NpLobbyPlanEntry is written, so the caller's buffer
      // must hold one.
      std::memcpy(out, &r.plan[size_t(i)], sizeof(NpLobbyPlanEntry));
      return 1;
    };
    t.lobby_mods_missing = [](void* c) { return of(c).missing; };
    t.mod_download_supported = [](void* c) { return of(c).download_supported; };
    // Returns 1 even when valid is 0, so a caller that looks only at the return value would take
    // an invalid launch. Seat 8 and the peer text are filled to show that the record is copied to
    // its ends, not just its first fields.
    t.fill_launch = [](void* c, VantleLauncherCNetplayLaunch* out) {
      out->valid = of(c).launch_valid, out->local_slot = 1, out->session_id = 0xABCDu, out->input_delay = 4;
      out->slot_seats[8] = 7;
      std::snprintf(out->peer, sizeof out->peer, "10.0.0.2:7777");
      return 1;
    };
    t.clear_launch_pending = [](void* c) { of(c).log("clear_launch"); };
  }
};

// The time that the room sees through test_clock. Tests move it by hand, so the 30-second rule is
// checked without waiting.
double g_now = 100.0;
double test_clock() { return g_now; }

// A model in a lobby through the room's table, in a headless ImGui frame.
struct Page : np_test::NetplayPage {
  Room room;

  // The base class is built before room, so at that point it gets only the address of a table that
  // is not filled yet. The callbacks are usable once Room's constructor has run, which is before
  // this body starts.
  explicit Page(float w = 1280, float h = 900) : NetplayPage(w, h, &room.t) {
    m->profile = launcher_profile_for_name("PLAYSTATION");
    // The synced mark, the decline time and the clock live outside the page and outlast it.
    // Resetting them here keeps one test's lobby from leaking into the next, whatever order they
    // run in.
    np_clear_lobby_synced();
    set_swap_decline_until(0.0);
    g_now = 100.0;
    set_clock(test_clock);
  }
  ~Page() {
    // Takes the test clock out again, so that later code does not run on a frozen time.
    set_clock(nullptr);
    set_swap_decline_until(0.0);
  }
  void room_frame() {
    frame([&] { draw_lobby(m.get(), theme); });
  }
  bool popup_open(const char* name) const { return active_window(name) != nullptr; }
  ImGuiWindow* window(const char* name) const { return active_window(name); }
  // Taking a snapshot also writes the seat count back into the model, as snapshot_ranges checks,
  // so it is not a pure read.
  LobbySnapshot snap() {
    LobbySnapshot s;
    np_lobby_snapshot(m.get(), &room.t, &s);
    return s;
  }
};

// ---- snapshot ----------------------------------------------------------------

void snapshot_ranges() {
  Page p;
  p.room.max_slots = 4;
  p.room.allow_spect = 1;
  p.room.max_spect = 7;
  p.room.spect_base = 4;
  // Both texts fill their arrays to the last byte, as a careless peer might send them. The
  // snapshot has to cut them: 63 letters of the name and 3 of the country remain.
  VantleLauncherCNetplayMember full = member(2, "");
  std::memset(full.display_name, 'z', sizeof full.display_name);  // no terminator
  std::memset(full.country, 'Q', sizeof full.country);
  // With four player slots, seats 8 and -1 are out of range and must be dropped. Spectator seats
  // count from the base of 4: seat 4 is index 0, seat 7 is index 3, and seat 8 would be index 4,
  // one past the end.
  p.room.members = {member(0, "Ann", 1, 1), member(8, "Eight"), member(-1, "Neg"), member(1, "B%s%n"),
                    full, member(4, "Sa", 0, 0, 1), member(7, "Sd", 0, 0, 1), member(8, "Out", 0, 0, 1),
                    member(3, "Ready")};
  p.room.members.back().ready = 1;
  const LobbySnapshot s = p.snap();
  EXPECT_EQ(s.seat_count, 4);
  EXPECT_EQ(p.m->np_seat_count, 4);
  // The room offers 7 spectators, but the snapshot's limit is 4.
  EXPECT_EQ(s.spectator_limit, 4);
  EXPECT_TRUE(s.seat_taken[0] && s.seat_taken[1] && s.seat_taken[2] && s.seat_taken[3]);
  EXPECT_FALSE(s.seat_taken[4] || s.seat_taken[7]);
  EXPECT_TRUE(s.spectator_taken[0] && s.spectator_taken[3]);
  EXPECT_EQ(std::string(s.spectators[3].display_name), "Sd");
  // Only the four players in range count; spectators and dropped records do not.
  EXPECT_EQ(s.seated, 4);
  EXPECT_EQ(s.waiting_count, 2);  // not ready, not host: seats 1 and 2
  EXPECT_EQ(std::string(s.waiting_names), "B%s%n, " + std::string(63, 'z'));
  EXPECT_EQ(std::strlen(s.seats[2].country), 3u);

  // A base below 1 hides the spectator table; failing records count nothing.
  p.room.spect_base = 0;
  // Ann's fetch now fails, so seat 0 must come out empty instead of keeping the earlier snapshot's
  // value.
  p.room.members[0].seat = -99;
  const LobbySnapshot t = p.snap();
  EXPECT_EQ(t.spectator_limit, 0);
  EXPECT_FALSE(t.spectator_taken[0]);
  EXPECT_FALSE(t.seat_taken[0]);

  // Without a slot limit: the model's seat count, 1 meaning 2, else the game's.
  struct {
    // The result stays between 2 and 8. A model count of 12 gives 8. A count of 0 or less falls
    // back to the game's players, where 1 is raised to 2, 9 is cut to 8 and 5 is kept.
    int model_seats, players, want;
  } rows[] = {{1, 4, 2}, {12, 2, 8}, {0, 1, 2}, {0, 9, 8}, {-3, 5, 5}};
  p.room.max_slots = 0;
  for (const auto& r : rows) {
    // Set anew for each row, because the snapshot before it may have overwritten the model's seat
    // count.
    p.m->np_seat_count = r.model_seats;
    p.m->player_count = r.players;
    EXPECT_EQ(p.snap().seat_count, r.want) << r.model_seats << " " << r.players;
  }
}

// A room of kind 1 shows its four seats as two consoles of two. The note depends on both seats of
// console B: one player in seat 3, with seat 2 still free, is enough to remove it, while the
// heading stays.
void link_lobby_console_b_note() {
  const char* note = "Console B is empty";
  Page p;
  p.room.max_slots = 4;
  p.room.kind = 1;
  p.room.members = {member(0, "Ann", 1, 1), member(1, "Bo")};
  p.room_frame();
  EXPECT_TRUE(p.shows("Console A \xE2\x80\x94 Players 1 & 2")) << p.log;
  EXPECT_TRUE(p.shows("Console B \xE2\x80\x94 Players 3 & 4"));
  EXPECT_TRUE(p.shows("P3") && p.shows("P4"));
  EXPECT_TRUE(p.shows(note));
  p.room.members.push_back(member(3, "Di"));
  p.room_frame();
  EXPECT_TRUE(p.shows("Console B \xE2\x80\x94 Players 3 & 4"));
  EXPECT_FALSE(p.shows(note)) << p.log;
}

void room_texts_drawn_as_data() {
  Page p;
  // "##" normally hides the rest of an ImGui label and "%n" is a printf directive, so the name
  // comes out whole only if it is drawn as plain text. The second name adds control bytes to the
  // same path.
  p.room.members = {member(0, "%s%n##x", 1, 1), member(1, "\x01\x02%d")};
  p.m->settings.memcard_enabled[0] = 1;
  p.room_frame();
  EXPECT_TRUE(p.shows("%s%n##x")) << p.log;
  EXPECT_TRUE(p.shows("  2 / 2 seated"));
  EXPECT_TRUE(p.shows("Drag a row to move a player to another seat.") == false);  // no move or kick operation
  EXPECT_TRUE(p.shows("This build does not have lobby chat."));
}

// ---- drops -------------------------------------------------------------------

void drop_rules() {
  VantleLauncherCNetplayMember host_me = member(0, "Me", 1, 1), guest = member(1, "Bo"), me = member(1, "Me", 0, 1),
                               host_other = member(0, "Ann", 1, 0), spect_me = member(2, "Me", 0, 1, 1),
                               open = member(3, "");
  // Player labels count from 1, so seat 3 is P4.
  auto P = [](const VantleLauncherCNetplayMember* m, int seat, bool taken) {
    return DropSeat{seat, m, taken, false, "P", seat + 1};
  };
  // Spectator seats start at 2 here, so seat 2 is S1 and seat 3 is S2.
  auto S = [](const VantleLauncherCNetplayMember* m, int seat, bool taken) {
    return DropSeat{seat, m, taken, true, "S", seat - 1};
  };
  // The first three flags are the operations that the room offers; the last says whether a match
  // can run with the host as spectator. "all" and "spectating" differ only in that one, which
  // turns a refusal into a move or a swap request.
  const DropOps all{true, true, true, 0}, spectating{true, true, true, 1}, none{false, false, false, 0};
  // Each row is one drag, and the refusals differ on purpose. Dragging someone else's row as a
  // guest does nothing and gives no text. Dragging your own row onto a taken spectator seat
  // without the swap operation says "S1 is taken.", while the same drag onto a taken player seat
  // stays silent.
  struct {
    const char* what;
    DropSeat from, to;
    bool host;
    DropOps ops;
    DropAction action;
    int arg;
    const char* failure;
  } rows[] = {
      {"onto itself", P(&me, 1, true), P(&me, 1, true), false, all, DropAction::none, 0, ""},
      {"host moves a guest", P(&guest, 1, true), P(&open, 3, false), true, all, DropAction::move_member, 3,
       "Could not move Bo to P4."},
      {"guest drags another", P(&guest, 1, true), P(&open, 3, false), false, all, DropAction::none, 0, ""},
      {"host without move", P(&guest, 1, true), P(&open, 3, false), true, none, DropAction::none, 0, ""},
      {"host to spectators refused", P(&host_me, 0, true), S(&open, 3, false), true, all, DropAction::refuse, 0,
       "This room cannot run the match with the host in the spectator table."},
      {"host may spectate", P(&host_me, 0, true), S(&open, 3, false), true, spectating, DropAction::move_member, 3,
       "Could not move Me to S2."},
      {"spectator onto the host refused", S(&spect_me, 2, true), P(&host_other, 0, true), false, all,
       DropAction::refuse, 0, "This room cannot run the match with the host in the spectator table."},
      {"spectator asks the spectating host", S(&spect_me, 2, true), P(&host_other, 0, true), false, spectating,
       DropAction::swap_request, 0, "Could not ask Ann to swap seats."},
      {"own row to an empty seat", P(&me, 1, true), P(&open, 3, false), false, all, DropAction::seat_move_self, 3,
       "Could not move to P4 (seat refused by the host)."},
      {"own row without move-self", P(&me, 1, true), P(&open, 3, false), false, none, DropAction::refuse, 3,
       "Could not move to P4 (seat refused by the host)."},
      {"own row onto a taken seat", P(&me, 1, true), P(&host_other, 0, true), false, all, DropAction::swap_request, 0,
       "Could not ask Ann to swap seats."},
      {"taken spectator seat without swap", P(&me, 1, true), S(&guest, 2, true), false, none, DropAction::refuse, 0,
       "S1 is taken."},
      {"taken player seat without swap", P(&me, 1, true), P(&host_other, 0, true), false, none, DropAction::none, 0,
       ""},
  };
  for (const auto& r : rows) {
    const DropRule d = drop_rule(r.from, r.to, r.host, r.ops);
    EXPECT_EQ(int(d.action), int(r.action)) << r.what;
    // When nothing is to be done the argument carries no meaning, so it is not compared.
    if (d.action != DropAction::none) {
      EXPECT_EQ(d.arg, r.arg) << r.what;
    }
    // The text is checked for each action, not only for refusals, because a move or swap request
    // carries the message to show if the room turns it down.
    EXPECT_EQ(d.failure, r.failure) << r.what;
  }
}

// ---- BIOS line and memory card -----------------------------------------------

void bios_agreement() {
  // Follows whichever BIOS sentence is chosen, and is missing only when there is no sentence at
  // all.
  const std::string note = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
  auto with = [](int known, int can, int prefer) {
    VantleLauncherCNetplayMember r = member(0, "H", 1, 1);
    r.bios_offer_known = known, r.can_scph1001 = can, r.prefer_openbios = prefer;
    return r;
  };
  // OpenBIOS is the plain choice when the host prefers it or has made no known offer. SCPH1001
  // needs the host and the guest to have it. A guest who lacks it, or whose offer is unknown,
  // forces OpenBIOS, and only that fallback clears ok.
  struct {
    VantleLauncherCNetplayMember host;
    int guest_known, guest_can;
    const char* text;
    bool ok;
  } rows[] = {
      {with(1, 1, 1), 1, 1, "Host has selected OpenBIOS for this session.", true},
      {with(0, 1, 0), 1, 1, "Host has selected OpenBIOS for this session.", true},
      {with(1, 1, 0), 1, 1, "All users agree on proprietary BIOS SCPH1001.bin for this session.", true},
      {with(1, 1, 0), 1, 0, "1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.", false},
      {with(1, 1, 0), 0, 1, "1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.", false},
  };
  for (const auto& r : rows) {
    LobbySnapshot s;
    // Starts from an empty table, so the two seats filled below are the only ones that can
    // influence the line.
    std::memset(&s, 0, sizeof s);
    s.seat_count = 2;
    s.seats[0] = r.host, s.seat_taken[0] = true;
    s.seats[1] = member(1, "G"), s.seat_taken[1] = true;
    s.seats[1].bios_offer_known = r.guest_known, s.seats[1].can_scph1001 = r.guest_can;
    const BiosLine b = bios_line(s);
    EXPECT_EQ(b.text, r.text + note);
    EXPECT_EQ(b.ok, r.ok) << r.text;
    // The same players with no host flag: the line disappears completely, note included.
    s.seats[0].is_host = 0;
    EXPECT_EQ(bios_line(s).text, "");  // no seat holds the host
  }
}

void memcard_icon_states() {
  // The arguments are, in order: the local player's row, a known offer, a card in slot 1, and the
  // card shared.
  auto card = [](int local, int known, int has, int share) {
    VantleLauncherCNetplayMember r = member(1, "Bo", 0, local);
    r.memcard_offer_known = known, r.has_card = has, r.share = share;
    return r;
  };
  // Two things decide whether a click does anything. The host can switch guest cards off or on, so
  // the host's icon stays clickable while they are off, even for an older build. With cards
  // allowed, only the owner can offer an unshared card, and a row without a card is never
  // clickable.
  struct {
    const char* what;
    VantleLauncherCNetplayMember m;
    bool allowed, host;
    bool brought, clickable;
    CardColour colour;
    const char* tooltip;
  } rows[] = {
      {"brought, host", card(0, 1, 1, 1), true, true, true, true, CardColour::accent,
       "P2's memory card is in: Bo brings their slot-1 card and it becomes\nslot 2 for everyone this match. The "
       "host's slot-2 card is not used.\nClick to turn it off."},
      {"brought, third player", card(0, 1, 1, 1), true, false, true, false, CardColour::accent,
       "P2's memory card is in: Bo brings their slot-1 card and it becomes\nslot 2 for everyone this match. The "
       "host's slot-2 card is not used."},
      {"turned off, host", card(0, 1, 1, 1), false, true, false, true, CardColour::muted,
       "Guest memory cards are turned off by the host \xE2\x80\x94 the match uses the\nhost's slot choices only.\n"
       "Click to allow P2's card."},
      {"turned off, older build", card(0, 0, 0, 0), false, true, false, true, CardColour::border,
       "Bo's launcher cannot bring a memory card (older build)."},
      {"allowed, older build", card(0, 0, 0, 0), true, true, false, false, CardColour::border,
       "Bo's launcher cannot bring a memory card (older build)."},
      {"own card not offered", card(1, 1, 1, 0), true, false, false, true, CardColour::muted,
       "Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match (needed for games like "
       "Vireloft! where each\nplayer duels from their own card). Click to turn it on."},
      {"other card not offered", card(0, 1, 1, 0), true, true, false, false, CardColour::muted,
       "Bo has a memory card but has not offered it. Only Bo can turn\nthat on."},
      {"own row, no card", card(1, 1, 0, 0), true, false, false, false, CardColour::border,
       "No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to the match."},
      {"other row, no card", card(0, 1, 0, 0), true, true, false, false, CardColour::border,
       "Bo has no slot-1 memory card to bring."},
  };
  for (const auto& r : rows) {
    // The last argument is hovering. It stays false in this table, so the colours here are the
    // resting ones.
    const CardIcon c = memcard_icon(r.m, r.allowed, r.host, false);
    EXPECT_EQ(c.brought, r.brought) << r.what;
    EXPECT_EQ(c.clickable, r.clickable) << r.what;
    EXPECT_EQ(int(c.colour), int(r.colour)) << r.what;
    EXPECT_EQ(c.tooltip, r.tooltip) << r.what;
  }
  // Hovering a clickable icon raises it to the text colour.
  EXPECT_EQ(int(memcard_icon(card(1, 1, 1, 0), true, false, true).colour), int(CardColour::text));
  // A name with format marks stays as it is.
  VantleLauncherCNetplayMember odd = card(0, 1, 0, 0);
  put(odd.display_name, "%s%n");
  EXPECT_EQ(memcard_icon(odd, true, true, false).tooltip, "%s%n has no slot-1 memory card to bring.");
}

// ---- settings, swap, plan ------------------------------------------------------

void clamps_and_countdown() {
  // Delay is held between 2 and 20 and prediction between 2 and 16, so one input can give two
  // results: 25 becomes 20 and 16.
  struct {
    int in, delay, prediction;
  } rows[] = {{1, 2, 2}, {25, 20, 16}, {17, 17, 16}, {-5, 2, 2}, {9, 9, 9}};
  for (const auto& r : rows) {
    EXPECT_EQ(clamp_delay(r.in), r.delay) << r.in;
    EXPECT_EQ(clamp_prediction(r.in), r.prediction) << r.in;
  }
  // Time that is up gives 0. Otherwise the whole seconds left are counted plus one, so the text
  // never shows 0 while requests are still declined: half a second reads 1 and a full 30 seconds
  // read 31.
  EXPECT_EQ(decline_seconds_left(100.0, 100.0), 0);
  EXPECT_EQ(decline_seconds_left(100.0, 99.0), 0);
  EXPECT_EQ(decline_seconds_left(100.0, 100.0001), 1);
  EXPECT_EQ(decline_seconds_left(100.0, 130.0), 31);
  EXPECT_EQ(decline_seconds_left(129.5, 130.0), 1);
}

void swap_texts() {
  EXPECT_EQ(swap_request_text("Bo"), "Bo wants to swap seats with you.");
  EXPECT_EQ(swap_request_text(""), "Another player wants to swap seats with you.");
  EXPECT_EQ(swap_request_text("%s"), "%s wants to swap seats with you.");
  // A base of 0 means that the room has no spectator seats, so seat 1 is a player seat with either
  // base. With base 2, seat 3 is the second spectator, S2, and the wording changes because the
  // local player would end up watching.
  EXPECT_EQ(swap_seat_text(1, 0, 2), "They are in P2; you would move there.");
  EXPECT_EQ(swap_seat_text(1, 2, 2), "They are in P2; you would move there.");
  EXPECT_EQ(swap_seat_text(3, 2, 2), "They are watching from S2; you would move there and they would take your seat.");
  // An unknown seat gives no sentence, so the dialog makes no claim about where the other player
  // sits.
  EXPECT_EQ(swap_seat_text(-1, 2, 2), "");
}

// Zeroed first, so that fields not passed here are empty. lines holds the features that the host
// runs, one per line.
NpLobbyPlanEntry entry(const char* title, const char* version, int installed, const char* status, int builtin,
                       const char* lines = "") {
  NpLobbyPlanEntry e;
  std::memset(&e, 0, sizeof e);
  put(e.title, title), put(e.version, version), put(e.status, status), put(e.lines, lines);
  e.installed = installed, e.builtin = builtin;
  return e;
}

void plan_state_texts() {
  const char* dash = "  \xE2\x80\x94 ";
  // A progress of -1 means no download and -2 a failed one, which is reported even for an
  // installed mod. A download at 40 adds nothing to this text. For a mod that is not installed,
  // the provider's own status replaces the general "not installed".
  struct {
    NpLobbyPlanEntry e;
    int progress;
    std::string want;
  } rows[] = {
      {entry("A", "1.0", 1, "", 0), -1, "1.0"},
      {entry("A", "1.0", 0, "", 0), -1, std::string("1.0") + dash + "not installed"},
      {entry("A", "1.0", 0, "wrong image", 1), -1, std::string("1.0") + dash + "wrong image  [built-in]"},
      {entry("A", "1.0", 1, "", 0), -2, std::string("1.0") + dash + "download failed"},
      {entry("A", "1.0", 1, "", 1), 40, "1.0  [built-in]"},
  };
  for (const auto& r : rows) EXPECT_EQ(plan_state_text(r.e, r.progress), r.want);
  // The version fills all 32 bytes with no terminator. The 33rd character must be the space that
  // starts the dash, which shows that reading stopped at the end of the field.
  NpLobbyPlanEntry full = entry("A", "", 0, "", 0);
  std::memset(full.version, 'v', sizeof full.version);
  EXPECT_EQ(plan_state_text(full, -1).substr(0, 33), std::string(32, 'v') + " ");
}

void download_arrow_shape() {
  // Centre (50, 100) and size 20; the offsets grow with the size. The shaft starts 0.3 * 20 = 6
  // above the centre, at 94, and the head reaches 0.24 * 20 = 4.8 to either side, from 45.2 to
  // 54.8.
  const ArrowShape a = download_arrow(50.0f, 100.0f, 20.0f);
  EXPECT_FLOAT_EQ(a.thickness, 1.8f);
  // A line of 0.09 * 5 = 0.45 would be too thin to see, so the thickness does not go below 1.
  EXPECT_FLOAT_EQ(download_arrow(0, 0, 5.0f).thickness, 1.0f);
  const float shaft[4] = {50, 94, 50, 102.1f};
  const float head[6] = {45.2f, 100.3f, 54.8f, 100.3f, 50, 103.72f};
  // Three segments of four numbers each: the base, then the left and the right edge rising from
  // its ends.
  const float tray[12] = {43.52f, 104.8f, 56.48f, 104.8f, 43.52f, 104.8f, 43.52f, 102.52f,
                          56.48f, 104.8f, 56.48f, 102.52f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(a.shaft[i], shaft[i], 1e-4) << i;
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.head[i], head[i], 1e-4) << i;
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(a.tray[i], tray[i], 1e-4) << i;
}

// ---- the start -------------------------------------------------------------------

struct Provider {
  VantleLauncherCModProvider p{};
  // The answer to commit_netplay: 0 refuses the start and error then gives the reason, 1 lets it
  // go on.
  int rc = 0;
  std::string error;
  std::string committed;
  Provider() {
    // As in Room, the callbacks find their object through ctx, so a Provider must outlive the
    // page's use of it and must not be moved.
    p.ctx = this;
    p.commit_netplay = [](void* c, const char* path) {
      Provider& me = *static_cast<Provider*>(c);
      me.committed = path ? path : "";
      return me.rc;
    };
    p.error = [](void* c) { return static_cast<Provider*>(c)->error.c_str(); };
  }
};

void start_refused_by_mods() {
  EXPECT_EQ(start_refusal("bad %s"), "Cannot start: bad %s");
  EXPECT_EQ(start_refusal(""), "Cannot start: this lobby's mods could not be applied on this machine.");
  // A provider that fails without a reason gets a general sentence. It goes to the mod status, and
  // the netplay status repeats it behind "Cannot start: ".
  struct {
    const char* error;
    const char* mod_status;
  } rows[] = {{"Package x is broken", "Package x is broken"}, {"", "The mod operation failed."}};
  for (const auto& r : rows) {
    Page p;
    Provider prov;
    prov.error = r.error;
    p.m->mod_provider = &prov.p;
    np_try_launch(p.m.get());
    EXPECT_EQ(std::string(p.m->mod_status), r.mod_status);
    EXPECT_EQ(std::string(p.m->np_status), std::string("Cannot start: ") + r.mod_status);
    // A refused start must leave things as they were: the launcher stays open, the room's pending
    // launch is not cleared, and no launch record reaches the settings.
    EXPECT_EQ(p.m->exit_request, 0);
    EXPECT_EQ(p.room.count("clear_launch"), 0);
    EXPECT_EQ(p.m->settings.netplay_launch.valid, 0);
  }
}

void start_copies_launch_whole() {
  Page p;
  Provider prov;
  // The mods now commit, so whether the start goes ahead depends on the launch record alone.
  prov.rc = 1;
  p.m->mod_provider = &prov.p;
  put(p.m->rom_path, "/discs/game.cue");
  p.room.launch_valid = 0;
  np_try_launch(p.m.get());
  EXPECT_EQ(p.m->exit_request, 0);  // an invalid record is not taken
  p.room.launch_valid = 1;
  p.room.members = {member(0, "Ann", 1, 1)};
  // Added only now, so that the first attempt above was the direct call. From here the drawn room
  // itself sees the pending launch and takes it, which covers the path from a frame to the exit
  // request.
  p.room.t.launch_pending = [](void*) { return 1; };
  p.room_frame();
  EXPECT_EQ(p.m->exit_request, 1);
  // Cleared exactly once, or the same launch would be taken again.
  EXPECT_EQ(p.room.count("clear_launch"), 1);
  const VantleLauncherCNetplayLaunch& l = p.m->settings.netplay_launch;
  EXPECT_EQ(l.valid, 1);
  EXPECT_EQ(l.local_slot, 1);
  EXPECT_EQ(l.session_id, 0xABCDu);
  EXPECT_EQ(l.slot_seats[8], 7);
  EXPECT_EQ(std::string(l.peer), "10.0.0.2:7777");
  // The commit was given a file path, not null or an empty text.
  EXPECT_FALSE(prov.committed.empty());
}

// ---- dialogs ---------------------------------------------------------------------

void settings_follow_the_table() {
  Page p;
  p.room.members = {member(0, "Ann", 1, 0), member(1, "Me", 0, 1)};
  p.room.host = 0;
  // Both values lie outside the allowed ranges, so what reaches the model must be the clamped 20
  // and 2, not the room's raw numbers.
  p.room.delay = 25;
  p.room.prediction = 1;
  p.m->np_lobby_settings_open = 1;
  p.m->np_lan_session = 1;
  // The dialog splits this at the colon and shows address and port apart.
  put(p.m->np_lan_endpoint, "192.168.1.5:7000");
  // The lookup fails, so "Unavailable" is stored. The count of 1 after two frames shows that a
  // failure is remembered too, and not asked for again with each frame.
  p.room.t.external_ip = [](void* c, char*, size_t) { return Room::of(c).log("external_ip"), -1; };
  p.room_frame();
  p.room_frame();
  EXPECT_TRUE(p.shows(" (set by the host)")) << p.log;
  EXPECT_TRUE(p.shows("192.168.1.5") && p.shows("7000"));
  EXPECT_EQ(std::string(p.m->np_public_ip), "Unavailable");
  EXPECT_EQ(p.room.count("external_ip"), 1);
  EXPECT_EQ(p.m->np_input_delay, 20);
  EXPECT_EQ(p.m->np_prediction, 2);
  ImGuiWindow* w = p.window("Lobby Settings");
  ASSERT_NE(w, nullptr);
  EXPECT_FLOAT_EQ(w->Size.x, 520.0f);
  // A guest's controls are disabled and follow the host every frame.
  p.room.delay = 7;
  p.room_frame();
  EXPECT_EQ(p.m->np_input_delay, 7);
  const ImGuiID id = w->GetID("##lobby_input_delay");
  (void)id;
  // The host reads them once per lobby.
  p.room.host = 1;
  p.room.members = {member(0, "Me", 1, 1), member(1, "Bo")};
  // Forgets that this lobby was read, so the next frame copies the room's delay of 7 once. The
  // later 12 must not arrive until the mark is cleared again, or a host's unsent change in the
  // dialog would be overwritten by each frame.
  np_clear_lobby_synced();
  p.room_frame();
  EXPECT_EQ(p.m->np_input_delay, 7);
  p.room.delay = 12;
  p.room_frame();
  EXPECT_EQ(p.m->np_input_delay, 7);
  EXPECT_FALSE(p.shows(" (set by the host)"));
  np_clear_lobby_synced();
  p.room_frame();
  EXPECT_EQ(p.m->np_input_delay, 12);
}

void keep_my_seat_declines_for_30s() {
  Page p;
  p.room.members = {member(0, "Me", 1, 1), member(1, "Bo%s")};
  p.room.swap_incoming = 1;
  p.room.swap_name = "Bo%s";
  // The first frame notices the request and the second has the dialog's contents on screen to look
  // at.
  p.room_frame();
  p.room_frame();
  EXPECT_TRUE(p.popup_open("Swap seats?"));
  EXPECT_TRUE(p.shows("Bo%s wants to swap seats with you.")) << p.log;
  EXPECT_TRUE(p.shows("They are in P2; you would move there."));
  ImVec2 at;
  auto body = [&] { draw_lobby(p.m.get(), p.theme); };
  ASSERT_TRUE(p.ui.find_item("Swap seats?", "Keep my seat", body, &at));
  // ImGui takes a click as a press and a release on the same item, so each needs a frame of its
  // own.
  p.ui.mouse(at.x, at.y, true);
  p.ui.frame(body);
  p.ui.mouse(at.x, at.y, false);
  p.ui.frame(body);
  EXPECT_EQ(p.room.count("respond:0"), 1);
  // The clock stood at 100, so declining lasts until 130.
  EXPECT_DOUBLE_EQ(swap_decline_until(), 130.0);
  // Ten seconds remain, shown as 11 by the plus-one rule of decline_seconds_left.
  g_now = 120.0;
  p.room_frame();
  EXPECT_TRUE(p.shows("Declining seat requests for another 11 s.")) << p.log;
  // A second request within 30 s: declined without a dialog.
  p.room.swap_incoming = 1;
  p.room_frame();
  p.room_frame();
  // Answered by the room without the player: the count rises from 1 to 2 although nothing was
  // clicked.
  EXPECT_EQ(p.room.count("respond:0"), 2);
  EXPECT_FALSE(p.popup_open("Swap seats?"));
  // After the window the dialog asks again.
  g_now = 131.0;
  p.room.swap_incoming = 1;
  p.room_frame();
  p.room_frame();
  EXPECT_TRUE(p.popup_open("Swap seats?"));
}

void guest_mods_without_downloads() {
  Page p;
  Provider prov;
  p.m->mod_provider = &prov.p;
  p.room.host = 0;
  p.room.members = {member(0, "Ann", 1, 0), member(1, "Me", 0, 1)};
  // One missing mod with two feature lines and one that is installed. The format marks in the
  // title and in a feature must come out unchanged, and each line gets its own "host runs:" row.
  p.room.plan = {entry("Big%sMod", "2.0", 0, "targets another image", 0, "feature a\nfeature %n"),
                 entry("Tweak", "1.1", 1, "", 1)};
  p.room.missing = 1;
  // The guest lacks a mod and cannot fetch it, so the dialog has to explain the block without
  // offering a download button.
  p.room.download_supported = 0;
  p.m->np_lobby_mods_open = 1;
  p.room_frame();
  p.room_frame();
  EXPECT_TRUE(p.shows("Big%sMod")) << p.log;
  EXPECT_TRUE(p.shows("host runs: feature a") && p.shows("host runs: feature %n"));
  EXPECT_TRUE(p.shows("1 mod(s) unavailable. The match cannot start until they are."));
  EXPECT_TRUE(p.shows("One or more mods target a different dump of this game than yours."));
  EXPECT_TRUE(p.shows("This build cannot download mods from the host yet."));
  EXPECT_FALSE(p.shows("Download All"));
  // The arrows are on empty areas: no "##get" button exists.
  ImGuiWindow* list = p.window("lobby_plan_list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext()->HoveredId == list->GetID("##get"), false);
  // With downloads the text offers them and the note stays.
  p.room.download_supported = 1;
  p.room_frame();
  EXPECT_TRUE(p.shows("Download All fetches the 1 missing mod(s)"));
  EXPECT_TRUE(p.shows("Download"));
  // The host with no features.
  p.room.host = 1;
  p.room_frame();
  EXPECT_TRUE(p.shows("No mod features installed.")) << p.log;
  // An empty plan is a vanilla match.
  p.room.host = 0;
  p.room.plan.clear();
  p.room.missing = 0;
  p.room_frame();
  EXPECT_TRUE(p.shows("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
}

struct Case {
  const char* name;
  void (*run)();
};

// A test function runs only if it is listed here. The name becomes part of the test's name, so it
// must stay unique after the replacement of punctuation below.
const Case kCases[] = {
    {"snapshot ranges", snapshot_ranges},
    {"link lobby console B note", link_lobby_console_b_note},
    {"room texts drawn as data", room_texts_drawn_as_data},
    {"drop rules", drop_rules},
    {"BIOS agreement", bios_agreement},
    {"memory card icon states", memcard_icon_states},
    {"clamps and countdown", clamps_and_countdown},
    {"swap texts", swap_texts},
    {"plan state texts", plan_state_texts},
    {"download arrow shape", download_arrow_shape},
    {"start refused by mods", start_refused_by_mods},
    {"start copies the launch whole", start_copies_launch_whole},
    {"settings follow the table", settings_follow_the_table},
    {"keep my seat declines for 30 s", keep_my_seat_declines_for_30s},
    {"guest mods without downloads", guest_mods_without_downloads},
};

class LobbyRoom : public testing::TestWithParam<Case> {};

// A failed ASSERT inside the function returns from that function only; nothing follows the call,
// so the case ends there.
TEST_P(LobbyRoom, Runs) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Table, LobbyRoom, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // GoogleTest accepts only letters, digits and underscores, so "BIOS agreement" becomes
  // "BIOS_agreement". The cast is needed because isalnum is undefined for negative char values.
  for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

}  // namespace
