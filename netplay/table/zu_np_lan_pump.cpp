// The LAN lobby pump and the LAN chat ring. State: the ring (64 lines, head,
// count, sequence counters), the beacon and join-pulse times and the count of
// foreign datagrams dropped. Invariants: the host reads its record fresh for
// every request and acts on a member's request only when it comes from the
// address recorded for that member's seat; a guest takes datagrams only from
// the host address and port it joined; one call reads at most 64 datagrams
// and never blocks.
#include "netplay/table/zu_np_lan_pump.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "net/lobby/vnet_chat_filter.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_launch.h"

// Reads the lobby socket, hands each datagram by its tag line to the host or the guest handlers,
// and keeps the chat history. Host handlers load the record, check the sender, store the change
// and send the result to the peers; a guest parses updates and learns from them whether it still
// has a seat. Before reading, a pump call may broadcast the host's beacon or repeat the guest's
// JOIN. The peer address table filled by joins is what later requests are checked against, so it
// has to change together with the seats in the record. A handler may close the socket, which ends
// the read loop.
ZuLanChatLine g_lnch_lan_chat[64];
int32_t g_lnch_lan_chat_head = 0;
int32_t g_lnch_lan_chat_count = 0;
// Goes up with every line pushed and is not set back by a chat reset, so a reader can notice a new
// line even while the count stays at 64.
uint64_t g_lnch_lan_chat_seq = 0;
uint64_t g_lnch_lan_chat_seq_base = 0;
uint32_t g_lnch_lan_beacon_announce_ms = 0;
uint32_t g_lnch_lan_join_pulse_ms = 0;

namespace {

// Datagrams beyond this number stay queued in the socket for the next call.
constexpr int kMaxDatagramsPerPump = 64;
uint64_t s_foreign_drops = 0;

// Members that left or were kicked, with the address they used: a JOIN
// repeat of theirs still on its way would seat them again. A member that
// comes back does so from a new socket and is not held by this.
struct Gone {
  char id[48];
  sockaddr_in addr;
};
// Used as a ring: the ninth departure overwrites the first one noted.
Gone s_gone[8] = {};
int s_gone_next = 0;

bool tag(char* text, int len, const char* t, char** body) {
  // PING and BROWSE are passed without a line feed and so match with or without one; the other
  // tags include it.
  const int n = static_cast<int>(strlen(t));
  if (len < n || memcmp(text, t, static_cast<size_t>(n)) != 0) return false;
  *body = text + n;
  return true;
}

bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A member's request counts only from the address recorded for its seat.
bool from_seat(int seat, const sockaddr_in& from) {
  // A failed id lookup arrives here as -1 and is refused before the tables are indexed, so callers
  // may pass the result of a lookup directly.
  if (seat < 0 || seat > 7 || !g_lnch_lan_peer_ok[seat] || !same_addr(g_lnch_lan_peers[seat], from)) {
    ++s_foreign_drops;
    return false;
  }
  return true;
}

// The rest of a body up to its LF (the LF may be missing).
char* rest_line(char* p) {
  if (char* lf = strchr(p, '\n')) *lf = 0;
  return p;
}

void send_err(const sockaddr_in& to, const char* reason) {
  char buf[64];
  snprintf(buf, sizeof buf, "KELB1 ERR\n%s\n", reason);
  zu_np_lan_udp_sendto(to, buf);
}

bool is_number(const char* s) {
  char* end = nullptr;
  strtol(s, &end, 10);
  // No digits leave end at the start, so "" and "x" fail while "0" and "12x" pass.
  return end != s;
}

// JOIN lines 4 to 8 for the seat just taken.
void apply_join_tail(char* p, bool present, int seat) {
  bool bios_ok = false;
  bool card_ok = false;
  long has = 0, share = 0;
  if (present) {
    char* token = zu_np_lan_take_line(&p);
    char* can_open = token ? zu_np_lan_take_line(&p) : nullptr;
    char* can_scph = nullptr;
    bool scph_lf = false;
    if (can_open) {
      can_scph = zu_np_lan_take_line(&p);
      scph_lf = can_scph != nullptr;
      if (!can_scph) {
        can_scph = p;
        p += strlen(p);
      }
    }
    // The short circuit guards the pointers: can_scph is set whenever can_open is. An unknown
    // token or an empty line discards all three BIOS values together.
    bios_ok = token && can_open && token[0] && can_open[0] && can_scph[0] &&
              (strcmp(token, "openbios") == 0 || strcmp(token, "scph1001") == 0);
    if (bios_ok)
      zu_np_lan_store_slot_bios(seat, strcmp(token, "openbios") == 0, strtol(can_open, nullptr, 10) != 0,
                                strtol(can_scph, nullptr, 10) != 0);
    if (scph_lf) {
      char* l7 = zu_np_lan_take_line(&p);
      char* l8 = l7 ? rest_line(p) : nullptr;
      // The card offer needs both numbers: "1" and "0" note a card that is not shared, while a
      // missing or non-numeric line leaves the offer unknown.
      if (l7 && l8 && is_number(l7) && is_number(l8)) {
        card_ok = true;
        has = strtol(l7, nullptr, 10);
        share = strtol(l8, nullptr, 10);
      }
    }
  }
  // The seat may still hold values from an earlier JOIN, so an absent offer has to clear them.
  if (!bios_ok) zu_np_lan_clear_slot_bios(seat);
  g_lnch_lan_slot_memcard[seat] = card_ok ? ZuLanSlotMemcard{1, has ? 1 : 0, share ? 1 : 0} : ZuLanSlotMemcard{};
}

// Steps shared by both JOIN generations once the seat is taken and its
// offers noted.
void finish_join(ZuLanLobbyState& st, int seat, bool was_seated, const sockaddr_in& from) {
  st.started = false;
  zu_np_lan_sync_legacy_names(st);
  // The address is recorded only once the record is stored. If the write fails nothing is
  // answered, and the guest's next JOIN tries again.
  if (!zu_np_write_lan_state(st)) return;
  g_lnch_lan_peers[seat] = from;
  g_lnch_lan_peer_ok[seat] = true;
  // Sent after the address is entered above, so the joining guest is among the receivers; this
  // update is the answer its join wait looks for.
  zu_np_lan_send_update_to_peers(st);
  // A guest repeats its JOIN about every 400 ms while pumped, so only the first one that seats it
  // is announced.
  if (!was_seated && !st.slot_names[seat].empty()) zu_np_lan_chat_announce(st.slot_names[seat].c_str(), "has joined.");
}

bool gone_member(const char* id, const sockaddr_in& from) {
  for (const Gone& g : s_gone)
    if (g.id[0] && strcmp(g.id, id) == 0 && same_addr(g.addr, from)) return true;
  return false;
}

// A JOIN for a seated id from another address is not that member's.
bool join_from_elsewhere(const ZuLanLobbyState& st, const char* id, const sockaddr_in& from) {
  const int k = zu_np_lan_find_slot_by_id(st, id);
  // A seat with no recorded address does not block the JOIN, since there is nothing to compare it
  // with.
  if (k < 0 || k > 7 || !g_lnch_lan_peer_ok[k] || same_addr(g_lnch_lan_peers[k], from)) return false;
  ++s_foreign_drops;
  return true;
}

void host_join3(char* p, const sockaddr_in& from) {
  char* id = zu_np_lan_take_line(&p);
  char* name = id ? zu_np_lan_take_line(&p) : nullptr;
  if (!name) return;
  char* password = zu_np_lan_take_line(&p);
  // A password line that has its line feed may be followed by the BIOS and card lines. Without one
  // the password is the rest of the datagram, and apply_join_tail treats those offers as absent.
  const bool tail = password != nullptr;
  if (!tail) {
    password = p;
    p += strlen(p);
  }
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  if (st.password != password) {
    send_err(from, "bad_password");
    return;
  }
  // Both cases are dropped without an answer and before a seat is taken.
  if (join_from_elsewhere(st, id, from) || gone_member(id, from)) return;
  // Has to be asked before zu_np_lan_seat_guest, after which the id would be found in either case.
  const bool was_seated = zu_np_lan_find_slot_by_id(st, id) >= 0;
  const int seat = zu_np_lan_seat_guest(st, id, name);
  if (seat < 0) {
    send_err(from, "full");
    return;
  }
  apply_join_tail(p, tail, seat);
  finish_join(st, seat, was_seated, from);
}

void host_join1(char* p, const sockaddr_in& from) {
  char* name = zu_np_lan_take_line(&p);
  if (!name) return;
  char* password = rest_line(p);
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  if (st.password != password) {
    send_err(from, "bad_password");
    return;
  }
  char id[32];
  // This JOIN carries no id, so one is made from the sender's address and port; port 7777 gives
  // the ending "1e61". Repeats from the same socket yield the same text and find their seat again.
  snprintf(id, sizeof id, "kelb1-%08x-%04x", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
  const bool was_seated = zu_np_lan_find_slot_by_id(st, id) >= 0;
  const int seat = zu_np_lan_seat_guest(st, id, name);
  if (seat < 0) {
    send_err(from, "full");
    return;
  }
  // This form has no BIOS lines, so values left by the seat's former holder are cleared.
  zu_np_lan_clear_slot_bios(seat);
  finish_join(st, seat, was_seated, from);
}

void host_seatmove(char* p, const sockaddr_in& from) {
  char* id = zu_np_lan_take_line(&p);
  if (!id) return;
  const long s = strtol(p, nullptr, 10);
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  const int f = zu_np_lan_find_slot_by_id(st, id);
  // Refuses an unknown id, a seat outside the record and a move to the member's own seat.
  if (f < 0 || s < 0 || s >= st.slot_count || s == f) return;
  if (!from_seat(f, from)) return;
  const int target = static_cast<int>(s);
  // An empty seat is taken at once. The host's seat raises the question in this launcher through
  // g_lnch_lan_swap. A seat held by another member sends that member a SWAPASK, whose reply comes
  // back as SWAPANS.
  if (st.slot_names[target].empty()) {
    zu_np_lan_swap_seats(f, target);
  } else if (target == st.host_slot) {
    ZuLanSwap& w = g_lnch_lan_swap;
    w.pending = 1;
    snprintf(w.asker_id, sizeof w.asker_id, "%s", id);
    snprintf(w.asker_name, sizeof w.asker_name, "%s", st.slot_names[f].c_str());
    w.asker_slot = f;
  } else if (target <= 7 && g_lnch_lan_peer_ok[target]) {
    char buf[224];
    snprintf(buf, sizeof buf, "KELB5 SWAPASK\n%s\n%s\n%d\n", id, st.slot_names[f].c_str(), f);
    zu_np_lan_udp_sendto(g_lnch_lan_peers[target], buf);
  }
}

void host_swapans(char* p, const sockaddr_in& from) {
  char* answerer = zu_np_lan_take_line(&p);
  char* asker = answerer ? zu_np_lan_take_line(&p) : nullptr;
  if (!asker) return;
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  // The sender must hold the answerer's seat; the asker is merely named in the datagram and is
  // passed on to zu_np_lan_host_seat_answer.
  if (!from_seat(zu_np_lan_find_slot_by_id(st, answerer), from)) return;
  zu_np_lan_host_seat_answer(answerer, asker, strtol(p, nullptr, 10) != 0);
}

void host_chatreq(char* p, const sockaddr_in& from) {
  char* id = zu_np_lan_take_line(&p);
  if (!id) return;
  char text[256];
  zu_np_chat_sanitize(rest_line(p), text);
  // Text that sanitizing left empty is dropped before the record is read.
  if (!text[0]) return;
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  const int seat = zu_np_lan_find_slot_by_id(st, id);
  if (seat < 0 || seat > 7 || !from_seat(seat, from)) return;
  // The request names only an id; the shown name is taken from the record.
  const std::string name = st.slot_names[seat];
  zu_np_lan_chat_push(id, name.c_str(), text, 0);
  zu_np_lan_send_chat_to_peers(id, name.c_str(), text);
}

void host_memcard(char* p, const sockaddr_in& from) {
  char* id = zu_np_lan_take_line(&p);
  char* has = id ? zu_np_lan_take_line(&p) : nullptr;
  if (!has) return;
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  const int seat = zu_np_lan_find_slot_by_id(st, id);
  // The host's own seat is left out, so a datagram cannot change the host's card entry.
  if (seat < 0 || seat > 7 || seat == st.host_slot || !from_seat(seat, from)) return;
  g_lnch_lan_slot_memcard[seat] =
      ZuLanSlotMemcard{1, strtol(has, nullptr, 10) != 0 ? 1 : 0, strtol(p, nullptr, 10) != 0 ? 1 : 0};
  zu_np_lan_send_update_to_peers(st);
}

void host_leave(char* p, bool by_id, const sockaddr_in& from) {
  const char* line = rest_line(p);
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  int seat = -1;
  // KELB1 names the member by display name, KELB3 by id. An empty line picks the first occupied
  // seat that is not the host's. In each case the sender's address must still match that seat
  // below.
  if (!line[0] || !by_id) {
    for (int i = 0; i < st.slot_count && i < 8 && seat < 0; ++i)
      if (i != st.host_slot && !st.slot_names[i].empty() && (!line[0] || st.slot_names[i] == line)) seat = i;
  } else {
    seat = zu_np_lan_find_slot_by_id(st, line);
    // A LEAVE cannot empty the host's seat: -1 makes from_seat refuse it.
    if (seat == st.host_slot) seat = -1;
  }
  // Only the member a LEAVE names may send it: one naming nobody, or sent
  // from elsewhere, would let anyone stop a started match.
  if (!from_seat(seat, from)) return;
  // Must come before the id is cleared below. It keeps a late JOIN repeat from the same socket
  // from seating the member again.
  zu_np_lan_note_gone(st.slot_ids[seat].c_str(), from);
  const std::string name = st.slot_names[seat];
  st.slot_names[seat].clear();
  st.slot_ids[seat].clear();
  zu_np_lan_clear_slot_bios(seat);
  st.started = false;
  zu_np_lan_sync_legacy_names(st);
  zu_np_write_lan_state(st);
  // Released before the update goes out, so the member that left is no longer among the recorded
  // peers.
  g_lnch_lan_peer_ok[seat] = false;
  zu_np_lan_send_update_to_peers(st);
  if (!name.empty()) zu_np_lan_chat_announce(name.c_str(), "has left.");
}

bool host_handle(char* text, int len, const sockaddr_in& from) {
  char* body;
  if (tag(text, len, "KELB1 PING", &body)) {
    zu_np_lan_udp_sendto(from, "KELB1 PONG\n");
  } else if (tag(text, len, "KELB1 BROWSE", &body)) {
    ZuLanLobbyState st;
    char buf[768];
    // A started lobby stays silent, so new browses do not list it.
    if (zu_np_read_lan_state(&st) && !st.started && zu_np_lan_format_beacon(buf, st) >= 1)
      zu_np_lan_udp_sendto(from, buf);
  } else if (tag(text, len, "KELB3 JOIN\n", &body)) {
    host_join3(body, from);
  } else if (tag(text, len, "KELB1 JOIN\n", &body)) {
    host_join1(body, from);
  } else if (tag(text, len, "KELB5 SEATMOVE\n", &body)) {
    host_seatmove(body, from);
  } else if (tag(text, len, "KELB5 SWAPANS\n", &body)) {
    host_swapans(body, from);
  } else if (tag(text, len, "KELB5 CHATREQ\n", &body)) {
    host_chatreq(body, from);
  } else if (tag(text, len, "KELB5 MEMCARD\n", &body)) {
    host_memcard(body, from);
  } else if (tag(text, len, "KELB3 LEAVE\n", &body)) {
    host_leave(body, true, from);
  } else if (tag(text, len, "KELB1 LEAVE\n", &body)) {
    host_leave(body, false, from);
  } else {
    // False means an unknown tag, not a refused request; only then does the caller try the guest
    // side.
    return false;
  }
  return true;
}

// ---- guest side

void guest_out(bool reset_record) {
  g_lnch_lan_endpoint.clear();
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  if (reset_record) g_lnch_remote_lan_state = ZuLanLobbyState{};
  // Closing the socket also ends the pump loop this may be called from.
  zu_np_lan_udp_close();
}

void guest_dropped() {
  // The last record is kept, unlike after KICK or ERR; only the membership ends.
  guest_out(false);
  g_lnch_lan_my_slot = -1;
}

// Adopts a parsed copy; the local seat, or -1 after the guest was dropped.
int adopt_and_find(ZuLanLobbyState& copy) {
  // The endpoint this guest joined is kept in place of the one in the update. The copy is moved
  // from on the next line and must not be used afterwards.
  copy.endpoint = g_lnch_lan_endpoint;
  g_lnch_remote_lan_state = std::move(copy);
  const int seat = zu_np_lan_find_slot_by_id(g_lnch_remote_lan_state, zu_np_lan_local_player_id());
  if (seat < 0) {
    guest_dropped();
    return -1;
  }
  g_lnch_lan_my_slot = seat;
  return seat;
}

void guest_update45(int gen, char* body) {
  ZuLanLobbyState copy = g_lnch_remote_lan_state;
  ZuLanUpdateTables t;
  zu_np_lan_reset_slot_bios_table();
  // Generation 4 leaves the card table alone, so what was noted before stays.
  if (gen == 5)
    for (ZuLanSlotMemcard& m : g_lnch_lan_slot_memcard) m = ZuLanSlotMemcard{};
  if (zu_np_lan_parse_kelb45_update(gen, body, &copy, &t) != 0) return;
  for (int i = 0; i < 8; ++i) {
    if (t.bios[i].known)
      zu_np_lan_store_slot_bios(i, t.bios[i].prefer_openbios, t.bios[i].can_openbios, t.bios[i].can_scph1001);
    if (gen == 5) g_lnch_lan_slot_memcard[i] = t.card[i];
  }
  if (gen == 5) g_lnch_lan_guest_memcard_allow = t.guest_memcard ? 1 : 0;
  const int seat = adopt_and_find(copy);
  if (seat < 0) return;
  zu_np_lan_sync_local_slot_bios();
  if (gen != 5) return;
  // Taken before the next call refreshes the local seat's entry; afterwards one could no longer
  // see what the host had noted.
  const ZuLanSlotMemcard noted = g_lnch_lan_slot_memcard[seat];
  zu_np_lan_sync_local_slot_memcard();
  const ZuMemcardOffer& mine = g_lnch_memcard_offer;
  // The offer is sent only when the host's entry differs. The host answers an offer with another
  // update, so sending it each time would keep the two exchanging datagrams without end.
  if (mine.known && (!noted.known || noted.has_card != (mine.has_card ? 1 : 0) || noted.share != (mine.share ? 1 : 0)))
    zu_np_lan_send_memcard_offer_to_host();
}

const char* local_name() {
  const char* n = psx_lobby_display_name();
  return n && n[0] ? n : "Player";
}

void guest_update1(char* p) {
  char* l1 = zu_np_lan_take_line(&p);
  char* l2 = l1 ? zu_np_lan_take_line(&p) : nullptr;
  char* l3 = l2 ? zu_np_lan_take_line(&p) : nullptr;
  // All three lines are checked before the shared record is touched, because this form writes into
  // it directly and not into a copy.
  if (!l3) return;
  ZuLanLobbyState& st = g_lnch_remote_lan_state;
  st.host_name = l1;
  st.peer_name = l2;
  st.host_slot = strtol(l3, nullptr, 10) == 1 ? 1 : 0;
  st.slot_count = 2;
  st.started = strtol(p, nullptr, 10) != 0;
  st.slot_names[0].clear();
  st.slot_names[1].clear();
  st.slot_names[st.host_slot] = l1;
  st.slot_names[1 - st.host_slot] = l2;
  // Another name in the peer line means the only guest seat went to someone else.
  if (strcmp(l2, local_name()) == 0)
    g_lnch_lan_my_slot = 1 - st.host_slot;
  else
    guest_dropped();
}

void guest_start(char* p) {
  g_lnch_remote_lan_state.started = true;
  char* l1 = zu_np_lan_take_line(&p);
  const bool more = l1 != nullptr;
  if (!l1) l1 = p;
  const uint32_t session = static_cast<uint32_t>(strtoul(l1, nullptr, 10));
  // A session id of 0 or an unreadable one keeps the previous id.
  if (l1[0] && session) {
    g_lnch_lan_session_id = session;
    g_lnch_remote_lan_state.session_id = session;
  }
  g_lnch_lan_guest_memcard_active = 0;
  // A START with only the session line leaves delay, prediction, rollback and the BIOS token as
  // they are.
  if (!more) return;
  int read = 1;
  for (int line = 2; line <= 6; ++line) {
    char* v = zu_np_lan_take_line(&p);
    if (!v) {
      v = p;
      p += strlen(p);
    }
    if (!v[0]) break;
    const long n = strtol(v, nullptr, 10);
    if (line == 2) g_lnch_lobby_input_delay = static_cast<int32_t>(n > 20 ? 20 : n < 2 ? 2 : n);
    if (line == 3) g_lnch_lobby_input_prediction = static_cast<int32_t>(n > 16 ? 16 : n < 2 ? 2 : n);
    if (line == 4) g_lnch_rollback = n ? 1 : 0;
    if (line == 5) zu_np_set_session_bios_token(v);
    if (line == 6) g_lnch_lan_guest_memcard_active = n ? 1 : 0;
    read = line;
  }
  // A START that broke off before the token line must not leave the token of an earlier match in
  // force.
  if (read < 5) zu_np_set_session_bios_token("openbios");
}

void guest_handle(char* text, int len, const sockaddr_in& from) {
  sockaddr_in host;
  if (!zu_np_lan_host_address(&host) || !same_addr(host, from)) {
    ++s_foreign_drops;
    return;
  }
  char* body;
  if (tag(text, len, "KELB5 SWAPASK\n", &body)) {
    char* id = zu_np_lan_take_line(&body);
    char* name = id ? zu_np_lan_take_line(&body) : nullptr;
    if (!name) return;
    ZuLanSwap& w = g_lnch_lan_swap;
    w.pending = 1;
    snprintf(w.asker_id, sizeof w.asker_id, "%s", id);
    snprintf(w.asker_name, sizeof w.asker_name, "%s", name);
    w.asker_slot = static_cast<int32_t>(strtol(body, nullptr, 10));
  } else if (tag(text, len, "KELB5 SWAPRES\n", &body)) {
    // The answer to this guest's own request: 2 when accepted, -1 when refused.
    g_lnch_lan_swap.outgoing = strtol(body, nullptr, 10) != 0 ? 2 : -1;
  } else if (tag(text, len, "KELB5 CHAT\n", &body)) {
    char* id = zu_np_lan_take_line(&body);
    char* name = id ? zu_np_lan_take_line(&body) : nullptr;
    if (!name) return;
    const char* line = rest_line(body);
    // An empty name marks a system line, which is how zu_np_lan_chat_announce sends its notices.
    if (line[0]) zu_np_lan_chat_push(id, name, line, name[0] ? 0 : 1);
  } else if (tag(text, len, "KELB5 UPDATE\n", &body)) {
    guest_update45(5, body);
  } else if (tag(text, len, "KELB4 UPDATE\n", &body)) {
    guest_update45(4, body);
  } else if (tag(text, len, "KELB3 UPDATE\n", &body)) {
    ZuLanLobbyState copy = g_lnch_remote_lan_state;
    if (zu_np_lan_parse_kelb3_update(body, &copy) == 0) adopt_and_find(copy);
  } else if (tag(text, len, "KELB2 UPDATE\n", &body)) {
    ZuLanLobbyState copy = g_lnch_remote_lan_state;
    if (zu_np_lan_parse_kelb2_update(body, &copy) != 0) return;
    copy.endpoint = g_lnch_lan_endpoint;
    g_lnch_remote_lan_state = std::move(copy);
    const ZuLanLobbyState& st = g_lnch_remote_lan_state;
    const int mine = g_lnch_lan_my_slot;
    // The present seat is kept as long as it is occupied; a search by name runs only when it is
    // empty or out of range.
    if (mine >= 0 && mine < st.slot_count && !st.slot_names[mine].empty()) return;
    const int seat = zu_np_lan_find_guest_slot_by_name(st, local_name());
    if (seat < 0)
      guest_dropped();
    else
      g_lnch_lan_my_slot = seat;
  } else if (tag(text, len, "KELB1 UPDATE\n", &body)) {
    guest_update1(body);
  } else if (tag(text, len, "KELB1 START\n", &body)) {
    guest_start(body);
  } else if (tag(text, len, "KELB1 KICK\n", &body) || tag(text, len, "KELB1 ERR\n", &body)) {
    guest_out(true);
  }
}

}  // namespace

uint64_t zu_np_lan_foreign_drops(void) { return s_foreign_drops; }

void zu_np_lan_note_gone(const char* id, const sockaddr_in& addr) {
  if (!id || !id[0]) return;
  Gone& g = s_gone[s_gone_next];
  s_gone_next = (s_gone_next + 1) % 8;
  snprintf(g.id, sizeof g.id, "%s", id);
  g.addr = addr;
}

// The text must be writable and terminated at text[len], because the handlers cut lines in place
// and use string functions on the rest.
void zu_np_lan_handle_datagram(char* text, int len, const sockaddr_in& from) {
  if (g_lnch_hosting_lan && host_handle(text, len, from)) return;
  if (g_lnch_joined_lan && g_lnch_remote_lan) guest_handle(text, len, from);
}

void zu_np_lan_chat_push(const char* id, const char* name, const char* text, int system) {
  int slot;
  if (g_lnch_lan_chat_count >= 64) {
    // A full ring reuses its oldest slot: with head 5 the line goes to slot 5 and the head moves
    // to 6. Below 64 lines it goes behind the last one, so head 0 and count 3 give slot 3.
    slot = g_lnch_lan_chat_head;
    g_lnch_lan_chat_head = (g_lnch_lan_chat_head + 1) % 64;
    ++g_lnch_lan_chat_seq_base;
  } else {
    slot = (g_lnch_lan_chat_head + g_lnch_lan_chat_count) % 64;
    ++g_lnch_lan_chat_count;
  }
  ZuLanChatLine& l = g_lnch_lan_chat[slot];
  l = ZuLanChatLine{};
  snprintf(l.id, sizeof l.id, "%s", id ? id : "");
  snprintf(l.name, sizeof l.name, "%s", name ? name : "");
  snprintf(l.text, sizeof l.text, "%s", text ? text : "");
  // Filters only the ring's copy. Relayed chat goes out as received, and a receiving guest filters
  // it in its own push.
  if (!system) vnet_chat_filter_apply(l.text, sizeof l.text);
  ++g_lnch_lan_chat_seq;
  l.system = system;
}

void zu_np_lan_chat_announce(const char* who, const char* what) {
  char text[224];
  snprintf(text, sizeof text, "%s %s", who ? who : "", what ? what : "");
  if (text[0]) zu_np_lan_chat_push("", "", text, 1);
  zu_np_lan_send_chat_to_peers("", "", text);
}

void zu_np_lan_chat_reset(void) {
  // The slots are not erased; a count of 0 hides them, and a push clears the slot it uses.
  g_lnch_lan_chat_head = 0;
  g_lnch_lan_chat_count = 0;
  g_lnch_lan_chat_seq_base = g_lnch_lan_chat_seq + 1;
}

void zu_np_lan_udp_pump(void) {
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    if (!zu_np_read_lan_state(&st)) return;
    const int port = zu_np_lan_endpoint_port(st.endpoint);
    if (g_lnch_lan_udp < 0 && !zu_np_lan_udp_ensure(true, port)) return;
    if (!st.started) {
      const uint32_t now = zu_np_launcher_ms();
      // Zero means no beacon was sent yet, so the first goes out at once and later ones at least
      // 2000 ms apart.
      if (g_lnch_lan_beacon_announce_ms == 0 || now - g_lnch_lan_beacon_announce_ms >= 2000) {
        g_lnch_lan_beacon_announce_ms = now;
        int on = 1;
        setsockopt(g_lnch_lan_udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        char buf[768];
        if (zu_np_lan_format_beacon(buf, st) >= 1 && g_lnch_lan_udp >= 0 && port >= 1 && port <= 65535) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
          to.sin_port = htons(static_cast<uint16_t>(port));
          zu_np_lan_udp_sendto(to, buf);
        }
      }
    }
  } else if (g_lnch_joined_lan && g_lnch_remote_lan) {
    if (g_lnch_lan_udp < 0 && !zu_np_lan_udp_ensure(false, 0)) return;
    const uint32_t now = zu_np_launcher_ms();
    // True from 400 ms on. The repeated JOIN makes the host send its update again, so a lost one
    // is made good.
    if (now - g_lnch_lan_join_pulse_ms > 399) {
      g_lnch_lan_join_pulse_ms = now;
      char buf[448];
      if (zu_np_lan_format_join(buf, g_lnch_remote_lan_state.password.c_str()) >= 1) zu_np_lan_send_to_host(buf);
    }
  } else {
    return;
  }
  // Built on use: one datagram of up to 2559 bytes and its terminator.
  std::string buf(2560, '\0');
  // The socket is checked on each round because a handled datagram, such as a KICK, may have
  // closed it.
  for (int i = 0; i < kMaxDatagramsPerPump && g_lnch_lan_udp >= 0; ++i) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(g_lnch_lan_udp, buf.data(), 2559, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    buf[static_cast<size_t>(n)] = 0;
    zu_np_lan_handle_datagram(buf.data(), static_cast<int>(n), from);
  }
}
