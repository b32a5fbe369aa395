// Rooms: creating, joining and leaving a room, the seat table and its
// moves, swaps, kicks and ready states, the BIOS and memory-card offers,
// the room ops the server sends (created, joined, lobby_update), the match
// capabilities, and the launch that turns the room into a match.
//
// State: the hosting preferences g_lobby_max_slots and
// g_allow_spectators_pref; the room itself lives in g_lc (in_lobby,
// is_host, join, members, caps, the offers and the swap fields).
//
// Invariants:
// - Seats 0..7 are players, spectator_base()..+3 spectators; at most
//   kMaxMembers members are kept.
// - A launch naming an endpoint no lobby may give, or lacking the endpoints
//   the room needs, is refused whole: last_error says why and no launch is
//   pending.
// - A room update never changes the session id of a launch not yet taken.
// - The match capabilities hold their defaults whenever the room ends.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/link/vnet_lan_beacon.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

// Wishes for the next room this player creates; psx_lobby_create sends them. The room already
// joined is described by g_lc.join instead.
int g_lobby_max_slots = 2;
int g_allow_spectators_pref = 0;

// ---------------------------------------------------- match capabilities ----

// The match_caps suffix of create, set_match_caps and start.
static void append_match_caps_json(const PsxLobbyMatchCaps* caps, char* out, size_t cap) {
  // Letters, digits, '-' and '_' are kept, up to 15 characters, so the text needs no JSON
  // escaping. The loop also stops at the end of the field, in case it has no terminator.
  char lang[16];
  size_t l = 0;
  for (const char* p = caps->language; p < caps->language + sizeof caps->language && *p && l < 15; ++p) {
    char c = *p;
    if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') lang[l++] = c;
  }
  lang[l] = 0;
  // Only the two known names are sent; anything else goes out as an empty string.
  char bios[16] = "";
  char sb[16];
  copy_str(sb, caps->session_bios);
  if (strcmp(sb, "openbios") == 0 || strcmp(sb, "scph1001") == 0) copy_str(bios, sb);
  auto tf = [](int v) { return v ? "true" : "false"; };
  // The text begins with a comma because callers put it straight after another member of their
  // object. A language with no usable character is sent as "en".
  format_op(out, cap,
            ",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,"
            "\"fast_boot\":%s,\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,"
            "\"force_input_relay\":%s,\"force_turn\":%s,\"rollback\":%s,\"multitap_analog\":%s,"
            "\"guest_memcard\":%s,\"guest_memcard_active\":%s,\"language\":\"%s\",\"session_bios\":\"%s\"}",
            caps->aspect_num, caps->aspect_den, tf(caps->turbo_loads), tf(caps->bios_hle), tf(caps->fast_boot),
            tf(caps->auto_skip_fmv), caps->input_delay, caps->input_prediction, tf(caps->force_input_relay),
            tf(caps->force_turn), tf(caps->rollback), tf(caps->multitap_analog), tf(caps->guest_memcard),
            tf(caps->guest_memcard_active), l ? lang : "en", bios);
}

// The "match_caps" object of a room op, when it is one whole object of at
// most 1023 characters; otherwise the record stays as it was.
static void ingest_match_caps_from_json(const char* json) {
  const char* v = json_find_value(json, "match_caps");
  if (!v) return;
  v = skip_blanks(v);
  // Whatever comes before the reset below is a plain refusal: a value that is not an object, or is
  // cut short, leaves the current capabilities untouched.
  if (*v != '{') return;
  char obj[1024];
  bool whole = false;
  if (!json_copy_balanced(v, obj, sizeof obj, &whole) || !whole || strlen(obj) < 2) return;
  PsxLobbyMatchCaps& c = g_lc.caps;
  // The object replaces the whole record. A key it lacks takes the default given in its line, not
  // the value held before.
  caps_reset(&c);
  c.aspect_num = json_get_int(obj, "aspect_num", 4);
  c.aspect_den = json_get_int(obj, "aspect_den", 3);
  c.turbo_loads = json_get_bool(obj, "turbo_loads", 0);
  c.bios_hle = json_get_bool(obj, "bios_hle", 1);
  c.fast_boot = json_get_bool(obj, "fast_boot", 0);
  c.auto_skip_fmv = json_get_bool(obj, "auto_skip_fmv", 0);
  int delay = json_get_int(obj, "input_delay", 6);
  // Values from the server are brought into the supported ranges, 0..20 for the delay and 2..16
  // for the prediction. A delay of 25 becomes 20, a prediction of 0 becomes 2.
  c.input_delay = delay < 0 ? 0 : delay > 20 ? 20 : delay;
  int pred = json_get_int(obj, "input_prediction", 10);
  c.input_prediction = pred < 2 ? 2 : pred > 16 ? 16 : pred;
  c.force_input_relay = json_get_bool(obj, "force_input_relay", 0);
  c.force_turn = json_get_bool(obj, "force_turn", 0);
  c.rollback = json_get_bool(obj, "rollback", 0);
  c.multitap_analog = json_get_bool(obj, "multitap_analog", 0);
  c.guest_memcard = json_get_bool(obj, "guest_memcard", 1);
  c.guest_memcard_active = json_get_bool(obj, "guest_memcard_active", 0);
  json_get_str(obj, "language", c.language, sizeof c.language);
  json_get_str(obj, "session_bios", c.session_bios, sizeof c.session_bios);
  // An unknown BIOS name is treated as none.
  if (strcmp(c.session_bios, "openbios") != 0 && strcmp(c.session_bios, "scph1001") != 0) c.session_bios[0] = 0;
  // Marks the record as valid; using_server_input_relay ignores force_input_relay while v is 0.
  c.v = 1;
}

// Takes a bare host without a port, unlike endpoint_is_loopback_text, which also knows the forms
// with one.
static bool host_is_loopback_name(const char* host) {
  return host[0] && (strncmp(host, "127.", 4) == 0 || strcmp(host, "::1") == 0 || strcmp(host, "localhost") == 0);
}

// The number of players to plan the connection for. Below two the count says nothing about the
// match, so the seats are used: a new room with player_count 1 and max_slots 4 counts as 4.
static int room_size() {
  const PsxLobbyJoinInfo& j = g_lc.join;
  return j.player_count < 2 ? j.max_slots : j.player_count;
}

// The join record's bind and peer for the netplay start.
static void fill_peer_bind_from_join() {
  // Works from the endpoints, the counts, is_host and the capabilities, so it has to run after
  // those have been taken from a message. Callers run it again on each room op, as any of them may
  // have changed.
  PsxLobbyJoinInfo& j = g_lc.join;
  // Both start empty so that a peer from an earlier state of the room does not survive a case that
  // sets none.
  j.bind[0] = 0;
  j.peer[0] = 0;
  int n = room_size();
  if (using_server_input_relay()) {
    // Through the server only the outgoing address matters, so the system picks the port. Both
    // endpoints normally name the relay; the guest's is used when the host's has no port.
    copy_str(j.bind, "0.0.0.0:0");
    if (endpoint_port(j.host_endpoint))
      copy_str(j.peer, j.host_endpoint);
    else if (endpoint_port(j.guest_endpoint))
      copy_str(j.peer, j.guest_endpoint);
  } else if (g_lc.is_host) {
    copy_str(j.bind, g_lc.local_bind);
    // In a room of more than two, the host has no single peer, and j.peer stays empty.
    // handle_launch allows for that.
    if (n <= 2 && endpoint_port(j.guest_endpoint)) copy_str(j.peer, j.guest_endpoint);
  } else if (n > 2) {
    // A guest in a larger room lets the system choose its port and talks to the host alone.
    copy_str(j.bind, "0.0.0.0:0");
    copy_str(j.peer, j.host_endpoint);
  } else {
    copy_str(j.bind, g_lc.local_bind);
    copy_str(j.peer, j.host_endpoint);
  }
}

static void parse_slots_array(const char* json);

void handle_launch(const char* json) {
  // Turns a launch message into a pending match: checks the endpoints, updates the join record,
  // picks the relay address, derives bind and peer, and sets launch_pending only when the result
  // can be connected. On success it also shuts down the waiting room's probes and beacon.
  PsxLobbyJoinInfo& j = g_lc.join;
  // A launch naming an endpoint no lobby may give is refused whole.
  char host_ep[sizeof j.host_endpoint], guest_ep[sizeof j.guest_endpoint], relay[64] = "";
  // The endpoints are collected in locals, so that a refusal of the second or third does not leave
  // the first already in the join record.
  host_ep[0] = guest_ep[0] = 0;
  if (!take_endpoint(json, "launch", "host_endpoint", host_ep, sizeof host_ep) ||
      !take_endpoint(json, "launch", "guest_endpoint", guest_ep, sizeof guest_ep) ||
      !take_endpoint(json, "launch", "relay_endpoint", relay, sizeof relay)) {
    copy_str(j.last_error, "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  copy_str(j.host_endpoint, host_ep);
  copy_str(j.guest_endpoint, guest_ep);
  // Numbers missing from the message keep what the room had.
  j.player_count = json_get_int(json, "player_count", j.player_count);
  j.max_slots = json_get_int(json, "max_slots", j.max_slots);
  j.session_id = json_get_int(json, "session_id", j.session_id);
  // Must come before the relay handling, which overrides force_input_relay from the message.
  ingest_match_caps_from_json(json);
  char h[64];
  int port = endpoint_port(relay);
  if (relay[0] && port && endpoint_host(relay, h, sizeof h)) {
    unsigned o[4];
    const char* replacement = h;
    // A private relay address is kept as it is. Otherwise, when the lobby connection itself goes
    // to a private or loopback address, the server is near and that address has been shown to
    // reach it, so it replaces the announced host.
    if (!(parse_ipv4(h, o) && private_octets(o))) {
      unsigned w[4];
      if (g_lc.ws_peer[0] && ((parse_ipv4(g_lc.ws_peer, w) && private_octets(w)) || host_is_loopback_name(g_lc.ws_peer)))
        replacement = g_lc.ws_peer;
      else if (host_is_loopback_name(h) && g_lc.host[0] && !host_is_loopback_name(g_lc.host))
        replacement = g_lc.host;
    }
    if (strcmp(replacement, h) != 0) {
      char rewritten[80];
      int n = snprintf(rewritten, sizeof rewritten, "%s:%d", replacement, port);
      // At most 63 characters fit into relay with the terminator. A longer result is dropped and
      // the announced address stays.
      if (n >= 1 && n <= 63) {
        printf("psx_lobby: relay_endpoint %s \xe2\x86\x92 %s (WS peer/host)\n", relay, rewritten);
        fflush(stdout);
        copy_str(relay, rewritten);
      }
    }
    // Writing the relay into both endpoints is the form using_server_input_relay recognises, and
    // together with the flag below it makes the relay mode certain.
    copy_str(j.host_endpoint, relay);
    copy_str(j.guest_endpoint, relay);
    if (!g_lc.caps.v) g_lc.caps.v = 1;
    g_lc.caps.force_input_relay = 1;
  } else if (g_lc.caps.v) {
    // A launch without a relay address overrides a relay flag set in the capabilities, so that the
    // match does not wait for a relay it was never given.
    g_lc.caps.force_input_relay = 0;
  }
  // Needs the final endpoints and flag, hence its place after the relay block.
  fill_peer_bind_from_join();
  parse_slots_array(json);
  bool relay_mode = using_server_input_relay();
  int n = room_size();
  // A host of three or more players without a relay is contacted by its guests, so it needs
  // neither a guest endpoint nor a peer.
  bool big = g_lc.is_host && n > 2 && !relay_mode;
  bool peer_missing = !j.peer[0] || endpoint_port(j.peer) == 0;
  char transport[24];
  json_get_str(json, "transport", transport, sizeof transport);
  if (strcmp(transport, "ice_p2p") == 0 && !relay_mode) {
    // The document mark the message once carried points nowhere here.
    fprintf(stderr, "psx_lobby: launch transport=ice_p2p refused \xe2\x80\x94 online lobbies require SFU (upgrade lobby "
                    "server)\n");
    fflush(stderr);
    copy_str(j.last_error, "sfu_required");
    g_lc.launch_pending = 0;
    return;
  }
  // With a relay, a peer with a port is enough. Otherwise the host endpoint is required, and in
  // addition a host of two needs the guest endpoint, while a guest needs a usable peer. So a
  // two-player host with an empty guest endpoint is refused, and the same host with four players
  // is accepted.
  bool complete = relay_mode ? !peer_missing
                             : j.host_endpoint[0] && (g_lc.is_host ? (big || j.guest_endpoint[0]) : !peer_missing);
  if (!complete) {
    copy_str(j.last_error, "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  j.last_error[0] = 0;
  // Both flags are set before the ICE probe is closed, because lobby_ice_rtt_close looks at them
  // to decide whether signals are still wanted. launch_pending also protects the new session id
  // from late room updates.
  g_lc.launch_pending = 1;
  g_lc.waiting_rtt_suspended = 1;
  lobby_ice_rtt_close();
  rtt_probe_close();
  // Signals left over from the waiting room's probe must not reach the match. The queue is
  // emptied, then kept open for the match's own signals.
  signals_clear();
  g_lc.signal_accept = 1;
  // The room is no longer open to newcomers, so its beacon and an announcement still waiting for
  // STUN are dropped.
  vnet_lan_beacon_close(&g_lan_beacon_pub);
  g_host_adv_state = 0;
  g_host_adv_deadline_ms = 0;
}

// The session BIOS the members' offers allow.
static const char* settle_session_bios() {
  bool counted = false, blocker = false, prefer_open = false, host_scph = false;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const PsxLobbyMember& m = g_lc.members[i];
    // An entry without id and name is an empty seat and has no say.
    if (!m.player_id[0] && !m.display_name[0]) continue;
    counted = true;
    // A member who has sent no offer counts as unable to run scph1001, since a match needs the
    // same BIOS on all sides. One such member settles on openbios.
    if (!m.has_bios_offer || !m.can_scph1001) blocker = true;
    if (m.has_bios_offer && m.prefer_openbios) prefer_open = true;
    if (g_lc.host_player_id[0] && strcmp(m.player_id, g_lc.host_player_id) == 0 && m.has_bios_offer &&
        m.can_scph1001 && !m.prefer_openbios)
      host_scph = true;
  }
  const PsxLobbyBiosOffer& local = g_lc.bios_offer;
  // Decides from the member table alone: openbios when nobody is seated, when a member blocks
  // scph1001, or when somebody prefers openbios and the host has not chosen scph1001. With two
  // able members of whom the guest prefers openbios, a host that chose scph1001 still gets it.
  auto rule1 = [&] { return !counted || blocker || (prefer_open && !host_scph) ? "openbios" : "scph1001"; };
  if (!local.valid) return rule1();
  // The local offer is looked at separately because the server's member table may not show it yet.
  // A player preferring openbios accepts scph1001 only if able to run it, nobody blocks it and the
  // host chose it.
  if (local.prefer_openbios) return local.can_scph1001 && !blocker && host_scph ? "scph1001" : "openbios";
  if (!local.can_scph1001) return "openbios";
  // A host that wants scph1001 is held back only by a member who cannot run it, not by one who
  // merely prefers openbios.
  if (g_lc.is_host) return blocker ? "openbios" : "scph1001";
  return rule1();
}

// ---------------------------------------------------------------- rooms ----

static void parse_seat_element(const char* elem, int index, int spectator) {
  PsxLobbyMember& m = g_lc.members[index];
  // The entry is cleared first, so nothing of the player who held this index before remains when
  // the element omits a field.
  m = PsxLobbyMember{};
  m.spectator = spectator;
  m.can_openbios = 1;
  // Without a slot member, the position in the table stands in for the seat number.
  m.slot = json_get_int(elem, "slot", index);
  json_get_str(elem, "player_id", m.player_id, sizeof m.player_id);
  json_get_str(elem, "display_name", m.display_name, sizeof m.display_name);
  m.ready = json_get_bool(elem, "ready", 0);
  char obj[512];
  if (json_extract_object(elem, "bios_offer", obj, sizeof obj)) {
    m.has_bios_offer = 1;
    // The defaults differ on purpose of meaning: openbios is assumed possible, scph1001 must be
    // stated.
    m.can_openbios = json_get_bool(obj, "can_openbios", 1);
    m.can_scph1001 = json_get_bool(obj, "can_scph1001", 0);
    char prefer[16] = "";
    json_get_str(obj, "prefer", prefer, sizeof prefer);
    m.prefer_openbios = strcmp(prefer, "openbios") == 0;
  }
  json_get_str(elem, "country", m.country, sizeof m.country);
  json_get_str(elem, "account", m.account, sizeof m.account);
  if (json_extract_object(elem, "memcard_offer", obj, sizeof obj)) {
    m.has_memcard_offer = 1;
    m.has_card = json_get_bool(obj, "has_card", 0);
    m.share = json_get_bool(obj, "share", 0);
  }
  // The local player is found by id, which is how a move made by the server or the host reaches
  // local_slot, the ready state and the spectator flag.
  if (g_lc.player_id[0] && strcmp(g_lc.player_id, m.player_id) == 0) {
    g_lc.local_ready = m.ready;
    g_lc.join.local_slot = m.slot;
    g_lc.join.local_is_spectator = spectator;
  }
}

static void parse_slots_array(const char* json) {
  // The table is rebuilt from the message. The local ready and spectator flags are cleared too,
  // since only finding the local player again sets them.
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.join.local_is_spectator = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  // Most room settings keep their old value when the message omits them, whereas host_spectates
  // falls back to 0.
  j.allow_spectators = json_get_bool(json, "allow_spectators", j.allow_spectators);
  j.max_spectators = json_get_int(json, "max_spectators", j.max_spectators);
  j.spectator_count = json_get_int(json, "spectator_count", j.spectator_count);
  j.spectator_relay_base = json_get_int(json, "spectator_relay_base", j.spectator_relay_base);
  j.host_spectates = json_get_bool(json, "host_spectates", 0);
  j.spectator_slot_base = json_get_int(json, "spectator_slot_base", spectator_base());
  int count = 0;
  char elem[768];
  // Players are read before spectators, and the position in this array doubles as the spectator
  // flag passed on.
  const char* arrays[2] = {"slots", "spectators"};
  for (int a = 0; a < 2; ++a) {
    JsonArrayIter it = json_array_begin(json, arrays[a]);
    // The count is shared by both arrays and tested before an element is read, so the two together
    // stay within kMaxMembers.
    while (count < kMaxMembers && json_array_next(&it, elem, sizeof elem)) {
      parse_seat_element(elem, count, a);
      ++count;
    }
  }
  g_lc.member_count = count;
}

void lobby_end() {
  // Returns the room state to that of a player in no room. Probes are not touched here: with
  // in_lobby at 0 the next pump closes the UDP and ICE probes and the published beacon.
  chat_clear();
  g_lc.waiting_rtt_suspended = 0;
  g_lc.swap_incoming = 0;
  g_lc.swap_outgoing = 0;
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.host_player_id[0] = 0;
  g_lc.in_lobby = 0;
  g_lc.is_host = 0;
  // Clears last_error along with the rest, so a reason meant for the player has to be written
  // after this call.
  g_lc.join = PsxLobbyJoinInfo{};
  caps_reset(&g_lc.caps);
  seat_latency_reset();
}

static void ingest_host_player_id(const char* json) {
  char id[40] = "";
  json_get_str(json, "host_player_id", id, sizeof id);
  // An op that names no host leaves the known one in place.
  if (id[0]) copy_str(g_lc.host_player_id, id);
}

// What created and joined share: the room is entered afresh and the join
// record takes the room's id, session and endpoints.
static void enter_room(const char* json, int is_host) {
  seat_latency_reset();
  chat_clear();
  g_lc.in_lobby = 1;
  g_lc.is_host = is_host;
  g_lc.join.valid = 1;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  json_get_str(json, "lobby_id", j.lobby_id, sizeof j.lobby_id);
  j.session_id = json_get_int(json, "session_id", 1);
  // A first guess, the host in seat 0 and a guest in seat 1; parse_slots_array corrects it when
  // the local player is in the seat list.
  j.local_slot = json_get_int(json, "local_slot", is_host ? 0 : 1);
  const char* op = is_host ? "created" : "joined";
  (void)take_endpoint(json, op, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  (void)take_endpoint(json, op, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
}

void handle_created(const char* json) {
  enter_room(json, 1);
  // Arms pump_host_advertising, which does the work on later pumps and gives the credentials half
  // a second to arrive.
  g_host_adv_state = 1;
  g_host_adv_deadline_ms = now_ms() + 500;
  PsxLobbyJoinInfo& j = g_lc.join;
  j.player_count = 1;
  j.max_slots = json_get_int(json, "max_slots", g_lobby_max_slots);
  j.last_error[0] = 0;
  // The creator is the host until the message names one, so this comes before the id is read from
  // it.
  if (g_lc.player_id[0]) copy_str(g_lc.host_player_id, g_lc.player_id);
  ingest_host_player_id(json);
  ingest_match_caps_from_json(json);
  fill_peer_bind_from_join();
  parse_slots_array(json);
  // When the message lists no seats, the creator is entered by hand, so that the room is not shown
  // empty before the first update.
  if (g_lc.member_count == 0) {
    PsxLobbyMember& m = g_lc.members[0];
    m = PsxLobbyMember{};
    copy_str(m.player_id, g_lc.player_id);
    copy_str(m.display_name, g_lc.display_name);
    g_lc.member_count = 1;
    g_lc.local_ready = 0;
  }
}

void handle_joined(const char* json) {
  enter_room(json, 0);
  PsxLobbyJoinInfo& j = g_lc.join;
  // A guest's arrival makes at least two, hence the defaults.
  j.player_count = json_get_int(json, "player_count", 2);
  j.max_slots = json_get_int(json, "max_slots", 2);
  j.last_error[0] = 0;
  ingest_host_player_id(json);
  ingest_match_caps_from_json(json);
  fill_peer_bind_from_join();
  parse_slots_array(json);
}

void handle_lobby_update(const char* json) {
  g_lc.in_lobby = 1;
  PsxLobbyJoinInfo& j = g_lc.join;
  // A refused endpoint keeps the one the room had.
  (void)take_endpoint(json, "lobby_update", "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  (void)take_endpoint(json, "lobby_update", "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  j.player_count = json_get_int(json, "player_count", j.player_count);
  j.max_slots = json_get_int(json, "max_slots", j.max_slots);
  // A launch carries the match's fresh session id. A room update still on
  // the way (a member's ready sent as the host started) carries the room's:
  // it must not change the id of a launch not yet taken, or the two peers
  // could start one match under different ids.
  if (!g_lc.launch_pending) j.session_id = json_get_int(json, "session_id", j.session_id);
  g_lc.all_ready = json_get_bool(json, "all_ready", 0);
  ingest_host_player_id(json);
  // The host role can pass to another player, so it is worked out again when both ids are known.
  // It has to be settled before fill_peer_bind_from_join, which treats host and guest differently.
  if (g_lc.host_player_id[0] && g_lc.player_id[0]) g_lc.is_host = strcmp(g_lc.host_player_id, g_lc.player_id) == 0;
  ingest_match_caps_from_json(json);
  fill_peer_bind_from_join();
  parse_slots_array(json);
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

// ---- Rooms

int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const PsxLobbyMatchCaps* caps) {
  // A return of 0 means that the request was queued. The room exists for this client only when the
  // server's answer reaches handle_created.
  if (!psx_lobby_connected()) return -1;
  const char* send_game;
  const char* send_version;
  if (game_name && game_name[0]) {
    const char* v = game_version && game_version[0] ? game_version
                    : g_lc.game_version[0]          ? g_lc.game_version
                                                    : kDefaultVersion;
    // v may point at g_lc.game_version itself, so the text is copied aside before that field is
    // written.
    char v_copy[32];
    copy_str(v_copy, v);
    copy_str(g_lc.game_name, game_name);
    copy_str(g_lc.game_version, v_copy);
    send_game = g_lc.game_name;
    send_version = g_lc.game_version;
  } else {
    // Without a game name the remembered game is used, and a version passed in serves this request
    // only.
    send_game = g_lc.game_name[0] ? g_lc.game_name : "Game";
    send_version = game_version && game_version[0] ? game_version
                   : g_lc.game_version[0]          ? g_lc.game_version
                                                   : kDefaultVersion;
  }
  // Host and guest have different default ports, 7777 here and 7778 in psx_lobby_join, so both can
  // run on one machine.
  copy_str(g_lc.local_bind, host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
  g_lc.join.last_error[0] = 0;
  char suffix[768] = "";
  if (caps && caps->v) {
    // Kept at once, so that the host's own settings are in place before the server repeats them.
    g_lc.caps = *caps;
    append_match_caps_json(caps, suffix, sizeof suffix);
  }
  char e_name[264], e_pass[264], e_game[136], e_bind[136], e_disp[136], e_ver[72], e_fp[152];
  json_escape(name && name[0] ? name : "Lobby", e_name, sizeof e_name);
  json_escape(password ? password : "", e_pass, sizeof e_pass);
  json_escape(send_game, e_game, sizeof e_game);
  json_escape(send_version, e_ver, sizeof e_ver);
  json_escape(g_lc.local_bind, e_bind, sizeof e_bind);
  json_escape(g_lc.display_name[0] ? g_lc.display_name : "Host", e_disp, sizeof e_disp);
  json_escape(g_lc.disc_fp, e_fp, sizeof e_fp);
  char text[2304];
  // A message that does not fit is not sent at all, as cut JSON would be of no use to the server.
  if (!format_op(text, sizeof text,
                 "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
                 "\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\",\"display_name\":\"%s\","
                 "\"disc_fp\":\"%s\"%s}",
                 e_name, e_game, e_ver, e_pass, g_lobby_max_slots, g_allow_spectators_pref ? "true" : "false", e_bind,
                 e_disp, e_fp, suffix))
    return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind) {
  if (!psx_lobby_connected() || !lobby_id) return -1;
  // Remembered because the probe and fill_peer_bind_from_join use it after the server has
  // answered.
  copy_str(g_lc.local_bind, guest_bind && guest_bind[0] ? guest_bind : "0.0.0.0:7778");
  g_lc.join.last_error[0] = 0;
  char e_id[88], e_pass[264], e_bind[136], e_disp[136], e_game[136], e_ver[72], e_fp[152];
  json_escape(lobby_id, e_id, sizeof e_id);
  json_escape(password ? password : "", e_pass, sizeof e_pass);
  json_escape(g_lc.local_bind, e_bind, sizeof e_bind);
  json_escape(g_lc.display_name[0] ? g_lc.display_name : "Guest", e_disp, sizeof e_disp);
  json_escape(g_lc.game_name, e_game, sizeof e_game);
  json_escape(psx_lobby_game_version(), e_ver, sizeof e_ver);
  json_escape(g_lc.disc_fp, e_fp, sizeof e_fp);
  char text[1536];
  if (!format_op(text, sizeof text,
                 "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
                 "\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\"}",
                 e_id, e_pass, e_bind, e_disp, e_game, e_ver, e_fp))
    return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_leave(void) {
  // The result is ignored on purpose of the caller's state: the player is out of the room locally
  // even if the connection is already gone, and the function returns 0.
  queue_and_flush("{\"op\":\"leave\"}");
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.in_lobby = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = 0;
  caps_reset(&g_lc.caps);
  seat_latency_reset();
  chat_clear();
  signals_clear();
  // Cleared here because lobby_probes_close_all leaves it alone.
  g_lc.signal_accept = 0;
  g_lc.waiting_rtt_suspended = 0;
  lobby_probes_close_all();
  return 0;
}

int psx_lobby_kick(int seat) {
  // Only the request is made here; the seat table changes when the server's next room update is
  // parsed.
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || !psx_lobby_seat_valid(seat)) return -1;
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"kick\",\"slot\":%d}", seat);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_move_member(int from, int to) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || from < 0 || to < 0) return -1;
  // Both seats must exist and differ. Moves within and between the player and spectator ranges are
  // allowed, and whether the target is taken is not examined here.
  if (is_player_seat(from)) {
    if (!is_spectator_seat(to) && !(is_player_seat(to) && to != from)) return -1;
  } else if (is_spectator_seat(from)) {
    if (!is_player_seat(to) && !(is_spectator_seat(to) && to != from)) return -1;
  } else {
    return -1;
  }
  char text[96];
  format_op(text, sizeof text, "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from, to);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_move_self(int to) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(to)) return -1;
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"seat_move\",\"to_slot\":%d}", to);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_swap_request(int target) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(target)) return -1;
  // One request at a time: 1 means it still waits for its answer.
  if (g_lc.swap_outgoing == 1) return -1;
  char text[80];
  format_op(text, sizeof text, "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", target);
  if (queue_and_flush(text) != 0) return -1;  // a dropped request is not pending
  g_lc.swap_outgoing = 1;
  return 0;
}

int psx_lobby_seat_swap_incoming(char* name, size_t size, int* seat) {
  // Reading does not consume the request, so it can be polled while a prompt is shown;
  // psx_lobby_seat_swap_respond ends it. Both outputs are optional.
  if (!g_lc.swap_incoming) return 0;
  if (name && size) copy_cut(name, size, g_lc.swap_asker_name);
  if (seat) *seat = g_lc.swap_from_slot;
  return 1;
}

int psx_lobby_seat_swap_respond(int accept) {
  if (!g_lc.swap_incoming) return -1;
  // Cleared before the connection is tested, so that the prompt goes away even when the answer can
  // no longer be sent.
  g_lc.swap_incoming = 0;
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  char e_id[88], text[160];
  json_escape(g_lc.swap_asker_id, e_id, sizeof e_id);
  format_op(text, sizeof text, "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}",
            accept ? "true" : "false", e_id);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_swap_outgoing(void) { return g_lc.swap_outgoing; }

void psx_lobby_seat_swap_clear(void) {
  // Dismisses a finished outcome. A request still waiting stays, otherwise a second one could be
  // sent on top of it.
  if (g_lc.swap_outgoing != 1) g_lc.swap_outgoing = 0;
}

int psx_lobby_set_ready(int ready) {
  // Sends the ready state with the current offers, so the server can show them with the seat.
  // local_ready is not set here; it follows the seat list the server sends back.
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  auto tf = [](int v) { return v ? "true" : "false"; };
  // Stays empty without a valid card offer, and the formats below then simply add nothing.
  char card[96] = "";
  if (g_lc.memcard_offer.valid)
    format_op(card, sizeof card, ",\"memcard_offer\":{\"v\":1,\"has_card\":%s,\"share\":%s}",
              tf(g_lc.memcard_offer.has_card), tf(g_lc.memcard_offer.share));
  char text[512];
  bool ok;
  if (g_lc.bios_offer.valid) {
    ok = format_op(text, sizeof text,
                   "{\"op\":\"set_ready\",\"ready\":%s,\"bios_offer\":{\"v\":1,\"prefer\":\"%s\",\"can_openbios\":%s,"
                   "\"can_scph1001\":%s}%s}",
                   tf(ready), g_lc.bios_offer.prefer_openbios ? "openbios" : "scph1001",
                   tf(g_lc.bios_offer.can_openbios), tf(g_lc.bios_offer.can_scph1001), card);
  } else {
    ok = format_op(text, sizeof text, "{\"op\":\"set_ready\",\"ready\":%s%s}", tf(ready), card);
  }
  if (!ok) return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer) {
  if (!offer) {
    g_lc.bios_offer = PsxLobbyBiosOffer{};
    return;
  }
  g_lc.bios_offer = *offer;
  // A valid offer that can run neither BIOS would leave nothing to settle on, so openbios is
  // assumed.
  if (offer->valid && !offer->can_openbios && !offer->can_scph1001) g_lc.bios_offer.can_openbios = 1;
}

const PsxLobbyBiosOffer* psx_lobby_bios_offer(void) { return &g_lc.bios_offer; }

void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer) {
  g_lc.memcard_offer = offer ? *offer : PsxLobbyMemcardOffer{};
}

const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void) { return &g_lc.memcard_offer; }

// Kept within 2..8, the player seats being 0..7: 1 becomes 2 and 12 becomes 8.
void psx_lobby_set_max_slots(int n) { g_lobby_max_slots = n < 2 ? 2 : n > 8 ? 8 : n; }
void psx_lobby_set_allow_spectators(int on) { g_allow_spectators_pref = on ? 1 : 0; }
int psx_lobby_allow_spectators_pref(void) { return g_allow_spectators_pref; }
int psx_lobby_allow_spectators(void) { return g_lc.join.allow_spectators ? 1 : 0; }
int psx_lobby_max_spectators(void) { return g_lc.join.max_spectators; }
int psx_lobby_spectator_count(void) { return g_lc.join.spectator_count; }
int psx_lobby_local_is_spectator(void) { return g_lc.join.local_is_spectator ? 1 : 0; }
int psx_lobby_spectator_slot_base(void) { return spectator_base(); }
// Turns a spectator index 0..3 into its seat number, -1 for other indexes.
int psx_lobby_spectator_slot(int i) { return i >= 0 && i <= 3 ? spectator_base() + i : -1; }

int psx_lobby_local_wire_slot(void) {
  // A spectator's number on the relay is its offset among the spectator seats added to the relay's
  // own base. The second spectator seat has offset 1, so with a relay base of 4 the result is 5.
  // Players, and rooms without a relay base, get -1.
  int off = g_lc.join.local_slot - spectator_base();
  if (g_lc.join.local_is_spectator && g_lc.join.spectator_relay_base > 0 && off >= 0 && off <= 3)
    return g_lc.join.spectator_relay_base + off;
  return -1;
}

int psx_lobby_seat_valid(int seat) { return is_player_seat(seat) || is_spectator_seat(seat) ? 1 : 0; }
int psx_lobby_in_lobby(void) { return g_lc.in_lobby; }
int psx_lobby_is_host(void) { return g_lc.is_host; }
const char* psx_lobby_host_player_id(void) { return g_lc.host_player_id; }
// Points at the live record, which later room ops change in place.
const PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &g_lc.join; }
void psx_lobby_clear_last_error(void) { g_lc.join.last_error[0] = 0; }
int psx_lobby_member_count(void) { return g_lc.member_count; }

int psx_lobby_member_get(int i, PsxLobbyMember* out) {
  // The member is copied out, so the caller's record stays intact when the table is rebuilt.
  if (!out || i < 0 || i >= g_lc.member_count) return 0;
  *out = g_lc.members[i];
  return 1;
}

int psx_lobby_member_is_host(const PsxLobbyMember* member) {
  // Both ids must be non-empty, otherwise a seat without an id would match a host not yet known.
  return member && member->player_id[0] && g_lc.host_player_id[0] &&
                 strcmp(member->player_id, g_lc.host_player_id) == 0
             ? 1
             : 0;
}

int psx_lobby_local_ready(void) { return g_lc.local_ready; }

// The server's flag is not enough by itself: a host alone in the room must not count as ready to
// start.
int psx_lobby_all_ready(void) { return g_lc.all_ready && g_lc.in_lobby && g_lc.join.player_count > 1 ? 1 : 0; }

// ---- Match capabilities and launch

const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &g_lc.caps; }

int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || !caps || !caps->v) return -1;
  char suffix[768] = "", text[1024];
  append_match_caps_json(caps, suffix, sizeof suffix);
  // The limit of 895 characters is tighter than the buffer. It is checked before the record is
  // changed, so a refused set leaves the current capabilities in force.
  if (!format_op(text, sizeof text, "{\"op\":\"set_match_caps\"%s}", suffix) || strlen(text) > 895) return -1;
  g_lc.caps = *caps;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_request_start(const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
  char suffix[768] = "", text[1024];
  PsxLobbyMatchCaps copy{};
  bool with_caps = caps && caps->v;
  if (with_caps) {
    copy = *caps;
    // An open choice of BIOS is settled at the moment of starting, from the offers known then. A
    // copy is filled in, as the caller's record is const.
    if (!copy.session_bios[0]) copy_str(copy.session_bios, settle_session_bios());
    append_match_caps_json(&copy, suffix, sizeof suffix);
  }
  if (!format_op(text, sizeof text, "{\"op\":\"start\"%s}", suffix) || strlen(text) > 895) return -1;
  if (with_caps) g_lc.caps = copy;
  // The host does not start by itself: launch_pending is set for it, as for the guests, when the
  // server's launch arrives.
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_settle_session_bios(char* out, size_t size) {
  // Both possible names have eight characters, so nine bytes hold either with its terminator.
  if (!out || size < 9) return -1;
  copy_cut(out, size, settle_session_bios());
  return 0;
}

int psx_lobby_launch_pending(void) { return g_lc.launch_pending; }

void psx_lobby_clear_launch_pending(void) {
  // Marks the launch as taken. waiting_rtt_suspended stays as handle_launch set it, which keeps
  // the probes closed during the match until psx_lobby_resume_waiting_room_rtt.
  g_lc.launch_pending = 0;
  lobby_ice_rtt_close();
  rtt_probe_close();
  // While the suspension lasts the match still needs its signals, so accepting them ends here only
  // when no match is under way.
  if (!g_lc.waiting_rtt_suspended) g_lc.signal_accept = 0;
}

}  // extern "C"
