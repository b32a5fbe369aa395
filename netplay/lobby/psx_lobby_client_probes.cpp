// Latency probes, host-endpoint advertising and LAN beacons around a room:
// the waiting room's UDP round-trip probe and its ICE probe, the lobby
// list's pings, the STUN discovery of the host's public endpoint, the LAN
// beacon a host publishes and the one a browser listens to, and the checks
// an endpoint from the server must pass.
//
// State: the probe and beacon handles, the list ping tables and the
// advertising step (g_host_adv_state, g_host_adv_deadline_ms,
// g_lan_beacon_pub and g_list_rtt_active are shared with the rooms and
// lists parts).
//
// Invariants: every handle here is null while closed; the list tables hold
// g_list_rtt_pend_count pings while g_list_rtt_active is set. Probing of the
// waiting room stops while a launch is pending, while it is suspended after
// a match, and when the room's inputs go through the server. An endpoint a
// lobby hands out is empty or "host:port" with a port of 1..65535 that is
// neither a multicast nor the broadcast IPv4 address.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/platform/vnet_address.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/ice/vnet_ice_rtt.h"
#include "net/link/vnet_lan_beacon.h"
#include "net/link/vnet_rtt_probe.h"
#include "net/ice/vnet_stun.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

// --------------------------------------------------------------- probes ----
//
// Latency probes, host-endpoint advertising and LAN beacons around a room.
// Every handle here is null while closed; the list tables hold
// g_list_rtt_pend_count pings while g_list_rtt_active is set.

const int kListPings = 160;

// Steps of the host's advertising: 0 is idle, 1 is set by handle_created and means the endpoint is
// still to be announced, 2 means this room's turn is over, whether or not an endpoint was sent.
int g_host_adv_state = 0;
// While the step is 1, the latest time pump_host_advertising waits for the TURN credentials, which
// also carry the STUN server's name; handle_created sets it 500 ms ahead.
uint64_t g_host_adv_deadline_ms = 0;
VNetLanBeacon* g_lan_beacon_pub = nullptr;
static VNetLanBeacon* g_lan_beacon_listen = nullptr;
static VNetRttProbe* g_rtt_probe = nullptr;
static VNetRttProbe* g_list_rtt_probe = nullptr;
int g_list_rtt_active = 0;
static uint64_t g_list_rtt_deadline_ms = 0;
static int g_list_rtt_pend_count = 0;
// These three tables run in parallel: entry k holds one ping's waiting flag, the timestamp that
// identifies its reply, and the index of the lobby row it measures. A row may own several entries,
// one per candidate endpoint.
static int32_t g_list_rtt_pend_active[kListPings];
static uint64_t g_list_rtt_sent_ts[kListPings];
static int32_t g_list_rtt_lobby_idx[kListPings];
static VNetIceRtt* g_ice_rtt = nullptr;
// The player and the relay mode the open ICE probe was started for. pump_ice_probe compares them
// with the current ones and restarts the probe when either differs.
static char g_ice_rtt_peer_id[40];
static int g_ice_rtt_force_relay = 0;
static uint64_t g_ice_rtt_last_log_ms = 0;
// The path class last sent to the server ("direct", "relay" or "fail") and when it was sent, so
// that an unchanged class is repeated about every ten seconds and not on every pump.
static char g_ice_path_reported[16];
static uint64_t g_ice_path_report_ms = 0;
// The round trip last sent from the ICE probe; -1 differs from any real reading, so the first one
// goes out.
static int s_last_report = -1;

// Dotted IPv4 text (no port) into four octets.
bool parse_ipv4(const char* host, unsigned o[4]) {
  // %n stores how many characters were consumed and does not count towards the result of 4. The
  // octet after it must be the terminator, so trailing text such as a port makes the parse fail.
  // The %3u widths keep a field at 999 or less, and the range check then refuses 256 and above.
  // The octets may have been written even when the result is false.
  int used = 0;
  if (sscanf(host, "%3u.%3u.%3u.%3u%n", &o[0], &o[1], &o[2], &o[3], &used) != 4) return false;
  if (host[used] != 0) return false;
  return o[0] < 256 && o[1] < 256 && o[2] < 256 && o[3] < 256;
}

// Host part of "host:port" (split at the last ':') into out; false when
// there is no ':'.
bool endpoint_host(const char* ep, char* out, size_t cap) {
  // Splitting at the last colon keeps an IPv6 host whole: "::1:7777" gives "::1".
  const char* colon = strrchr(ep, ':');
  if (!colon) return false;
  size_t n = static_cast<size_t>(colon - ep);
  // A host that does not fit with its terminator is refused rather than cut, since a shortened
  // name would be a different host.
  if (n >= cap) return false;
  memcpy(out, ep, n);
  out[n] = 0;
  return true;
}

// Returns the port after the last colon, or 0 for a missing, empty, non-numeric or out-of-range
// one. Callers use 0 as "no usable port", so port 0 itself counts as absent.
int endpoint_port(const char* ep) {
  const char* colon = strrchr(ep, ':');
  if (!colon || !colon[1]) return 0;
  long v = 0;
  for (const char* p = colon + 1; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    // Growth stops once v has six digits, so a long run of digits cannot overflow. The largest
    // value reached is 99999 * 10 + 9 = 999999, which the return line turns into 0 like anything
    // else above 65535.
    if (v < 100000) v = v * 10 + (*p - '0');
  }
  return v > 65535 ? 0 : static_cast<int>(v);
}

// Looks at the port alone and accepts a null pointer; the host part is not examined here.
static bool usable_endpoint(const char* ep) { return ep && endpoint_port(ep) != 0; }

// An endpoint a lobby may hand out: empty (none), or "host:port" with a port
// of 1..65535 whose host, when an IPv4 address, is neither multicast nor the
// broadcast address. Anything else would aim the match's datagrams at a
// group or the whole network.
static bool endpoint_allowed(const char* ep) {
  // Empty passes because a room may not know an endpoint yet; the launch decides later whether one
  // is required.
  if (!ep[0]) return true;
  char host[128];
  unsigned o[4];
  if (endpoint_port(ep) == 0 || !endpoint_host(ep, host, sizeof host)) return false;
  if (!parse_ipv4(host, o)) return true;
  const bool multicast = o[0] >= 224 && o[0] <= 239;
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  return !multicast && !broadcast;
}

// Takes the endpoint member `key` of a room op into dst when the lobby may
// give it; a refused one leaves dst as it was and says so. False when refused.
bool take_endpoint(const char* json, const char* op, const char* key, char* dst, size_t cap) {
  // The text is read into a local first, so dst changes only after the check. An endpoint that
  // reads as empty is allowed and therefore empties dst.
  char ep[160] = "";
  json_get_str(json, key, ep, sizeof ep);
  if (!endpoint_allowed(ep)) {
    char shown[160];
    size_t n = 0;
    // Bytes below 0x20 are shown as '?', so that text from the server cannot break the log line or
    // drive the terminal.
    for (const char* p = ep; *p && n + 1 < sizeof shown; ++p)
      shown[n++] = static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
    shown[n] = 0;
    fprintf(stderr, "psx_lobby: %s refused: %s \"%s\" is not an address and port a lobby may give\n", op, key, shown);
    fflush(stderr);
    return false;
  }
  snprintf(dst, cap, "%s", ep);
  return true;
}

// The private ranges 10.x, 172.16 to 172.31 and 192.168.x. For example, second octet 20 after 172
// is private and 32 is not.
bool private_octets(const unsigned o[4]) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// Also hands the octets back in o, which lobby_list_rtt_start uses to compare the endpoint with
// the player's own networks. They are meaningful only when the result is true.
static bool endpoint_private_ipv4(const char* ep, unsigned o[4]) {
  char host[128];
  return endpoint_host(ep, host, sizeof host) && parse_ipv4(host, o) && private_octets(o);
}

// Tells whether a STUN result is worth advertising to players elsewhere: a numeric IPv4 address
// with a usable port, outside the "this network", private, loopback, link-local, multicast and
// reserved ranges. A host name fails because it does not parse as IPv4.
static bool endpoint_is_public_ipv4(const char* ep) {
  char host[128];
  unsigned o[4];
  if (!ep || !endpoint_host(ep, host, sizeof host) || !parse_ipv4(host, o)) return false;
  if (endpoint_port(ep) == 0) return false;
  if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;
  if ((o[0] == 169 && o[1] == 254) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168))
    return false;
  return true;
}

// Compares text only and resolves nothing. The forms with a trailing colon match an endpoint with
// a port, the others a bare host.
static bool endpoint_is_loopback_text(const char* ep) {
  return strncmp(ep, "127.", 4) == 0 || strncmp(ep, "::1:", 4) == 0 || strcmp(ep, "::1") == 0 ||
         strncmp(ep, "localhost:", 10) == 0 || strcmp(ep, "localhost") == 0;
}

// The room's inputs go through the server rather than peer to peer.
bool using_server_input_relay() {
  // The flag counts only when the capabilities record is valid, which is why handle_launch sets v
  // before relying on it.
  if (g_lc.caps.v && g_lc.caps.force_input_relay) return true;
  const PsxLobbyJoinInfo& j = g_lc.join;
  // Without the flag, a relay shows itself by host and guest having the same endpoint, as two
  // peers could not share one. An endpoint equal to the local bind is this player's own and does
  // not count.
  return endpoint_port(j.host_endpoint) != 0 && endpoint_port(j.guest_endpoint) != 0 &&
         strcmp(j.host_endpoint, j.guest_endpoint) == 0 &&
         (!g_lc.local_bind[0] || strcmp(g_lc.local_bind, j.host_endpoint) != 0);
}

// The member the probes measure: the first with a non-empty id other than
// the local player's (the first with any id when the local id is empty).
static const PsxLobbyMember* probe_peer_member() {
  // The result points into the member table, which parse_slots_array rewrites, so it must not be
  // kept past the current pump step. In a larger room the order of the table decides who is
  // measured.
  for (int i = 0; i < g_lc.member_count; ++i) {
    const PsxLobbyMember& m = g_lc.members[i];
    if (!m.player_id[0]) continue;
    if (g_lc.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0) continue;
    return &m;
  }
  return nullptr;
}

// Latency is kept by seat, so the id is looked up at the time of storing. A player who has left,
// or who has no seat number, is dropped silently.
static void lobby_rtt_store_for_peer(const char* player_id, int ms) {
  const PsxLobbyMember* m = member_by_id(player_id ? player_id : "");
  if (!m || m->slot < 0) return;
  psx_lobby_note_seat_latency(m->slot, ms);
}

// The reading travels as decimal text in a signal of type 102. Both callers send it from guests
// only; the host just stores what it measures.
static void send_latency_report(int ms) {
  char text[16];
  snprintf(text, sizeof text, "%d", ms);
  psx_lobby_send_signal(102, 0, text);
}

// Passes the handle's address because the rest of the code relies on it being null afterwards:
// lobby_rtt_ensure opens a new probe only when g_rtt_probe is null.
void rtt_probe_close() { vnet_rtt_probe_close(&g_rtt_probe); }

// Ends a round of list pings and forgets its entries. Replies that come later find no probe, and
// the rows keep the values they have.
static void list_rtt_stop() {
  vnet_rtt_probe_close(&g_list_rtt_probe);
  g_list_rtt_active = 0;
  g_list_rtt_pend_count = 0;
  memset(g_list_rtt_pend_active, 0, sizeof g_list_rtt_pend_active);
  memset(g_list_rtt_sent_ts, 0, sizeof g_list_rtt_sent_ts);
  memset(g_list_rtt_lobby_idx, 0, sizeof g_list_rtt_lobby_idx);
}

void lobby_ice_rtt_close() {
  vnet_ice_rtt_close(&g_ice_rtt);
  g_ice_rtt_peer_id[0] = 0;
  g_ice_rtt_force_relay = 0;
  g_ice_rtt_last_log_ms = 0;
  g_ice_path_reported[0] = 0;
  g_ice_path_report_ms = 0;
  // Once a launch is pending, or the probes are suspended for a match, the signal queue belongs to
  // the match, so closing the waiting room's probe must not switch it off.
  if (!g_lc.launch_pending && !g_lc.waiting_rtt_suspended) g_lc.signal_accept = 0;
}

// Callback given to the ICE probe: what its agent wants to tell the other side goes out as a lobby
// signal.
static void lobby_ice_rtt_emit(const VNetSignal* signal, void*) {
  if (!signal) return;
  psx_lobby_send_signal(static_cast<int>(signal->type), signal->flag, signal->text);
}

// Connect, disconnect and leave: every probe and beacon closes.
void lobby_probes_close_all() {
  // The ICE reset is written out here instead of calling lobby_ice_rtt_close, which may also clear
  // signal_accept. This function leaves that flag to its callers; psx_lobby_leave clears it
  // itself.
  vnet_ice_rtt_close(&g_ice_rtt);
  g_ice_rtt_peer_id[0] = 0;
  g_ice_rtt_force_relay = 0;
  g_ice_rtt_last_log_ms = 0;
  g_ice_path_reported[0] = 0;
  g_ice_path_report_ms = 0;
  s_last_report = -1;
  rtt_probe_close();
  list_rtt_stop();
  vnet_lan_beacon_close(&g_lan_beacon_pub);
  vnet_lan_beacon_close(&g_lan_beacon_listen);
  g_host_adv_state = 0;
  g_host_adv_deadline_ms = 0;
}

// Brings the waiting room's UDP probe in line with the room: closed when probing must stop,
// otherwise open and aimed at the best known peer. It may be called repeatedly, as an open probe
// is kept and only its peer is set again.
static void lobby_rtt_ensure() {
  if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.waiting_rtt_suspended || using_server_input_relay()) {
    rtt_probe_close();
    return;
  }
  if (!g_rtt_probe) {
    bool no_bind = !g_lc.local_bind[0] || (!g_lc.is_host && g_lc.join.max_slots >= 3);
    if (vnet_rtt_probe_open(&g_rtt_probe, no_bind ? nullptr : g_lc.local_bind) != 0) {
      g_rtt_probe = nullptr;
      return;
    }
  }
  const PsxLobbyJoinInfo& j = g_lc.join;
  // The peer settled in the join record comes first, and a guest without one falls back to the
  // host's endpoint. With neither, no peer is set here, and pump_waiting_room_probe holds its
  // pings until the probe knows one.
  if (usable_endpoint(j.peer))
    vnet_rtt_probe_set_peer(g_rtt_probe, j.peer);
  else if (!g_lc.is_host && usable_endpoint(j.host_endpoint))
    vnet_rtt_probe_set_peer(g_rtt_probe, j.host_endpoint);
}

// Announces the room on the local network when the host is bound to a private IPv4 address, and
// withdraws the beacon when it is not. pump_lan_beacons calls it again on each pump while no
// beacon is open, so a failed attempt is repeated.
static void lobby_lan_beacon_publish_update() {
  if (!g_lc.in_lobby || !g_lc.is_host || g_lc.launch_pending || !g_lc.join.lobby_id[0]) return;
  if (!g_lc.local_bind[0]) {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
    return;
  }
  char host[64];
  int port = 7777;
  // A bind without a colon is taken as a bare host and keeps port 7777. With a colon, a port that
  // reads as 0 also leaves 7777 in place.
  if (!endpoint_host(g_lc.local_bind, host, sizeof host)) {
    copy_str(host, g_lc.local_bind);
  } else {
    int p = endpoint_port(g_lc.local_bind);
    if (p) port = p;
  }
  unsigned o[4];
  // A wildcard bind names no address another machine could reach. The default bind of
  // psx_lobby_create is such a one, so a host using it publishes no beacon.
  if (strcmp(host, "0.0.0.0") == 0 || !parse_ipv4(host, o) || !private_octets(o)) {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
    return;
  }
  if (!g_lan_beacon_pub && vnet_lan_beacon_publish_open(&g_lan_beacon_pub, 0) != 0) {
    g_lan_beacon_pub = nullptr;
    return;
  }
  char endpoint[80];
  snprintf(endpoint, sizeof endpoint, "%s:%d", host, port);
  if (vnet_lan_beacon_publish_set(g_lan_beacon_pub, g_lc.join.lobby_id, endpoint, g_lc.game_name) == 0) {
    printf("psx_lobby: LAN beacon publish %s \xe2\x86\x92 %s\n", g_lc.join.lobby_id, endpoint);
    fflush(stdout);
  } else {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
  }
}

// Starts a round of pings over the lobby list. A non-zero reset forgets the old readings and
// measures every row afresh; zero measures only rows that still lack one. It sends and returns:
// pump_list_replies collects the answers.
void lobby_list_rtt_start(int reset) {
  list_rtt_stop();
  if (g_lc.lobby_count <= 0) return;
  // Failing to listen is not fatal: the round goes on without the beacon candidates.
  if (!g_lan_beacon_listen && vnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) g_lan_beacon_listen = nullptr;
  // Takes in the beacons already waiting, so that the lookups below can find them.
  if (g_lan_beacon_listen) vnet_lan_beacon_listen_pump(g_lan_beacon_listen);
  if (vnet_rtt_probe_open(&g_list_rtt_probe, nullptr) != 0) {
    g_list_rtt_probe = nullptr;
    return;
  }
  // The player's own private networks (first three octets).
  VNetIpv4Entry ifs[16];
  int n_ifs = vnet_ipv4_enumerate(ifs, 16);
  if (n_ifs > 16) n_ifs = 16;
  unsigned nets[8][3];
  int n_nets = 0;
  for (int i = 0; i < n_ifs && n_nets < 8; ++i) {
    unsigned o[4];
    if (parse_ipv4(ifs[i].address, o) && private_octets(o)) {
      nets[n_nets][0] = o[0], nets[n_nets][1] = o[1], nets[n_nets][2] = o[2];
      ++n_nets;
    }
  }
  for (int r = 0; r < g_lc.lobby_count; ++r) {
    PsxLobbyListRow& row = g_lc.lobbies[r];
    if (reset)
      row.rtt_ms = -1;
    else if (row.rtt_ms >= 0)
      continue;
    char cands[5][64];
    int nc = 0;
    // Adds a candidate unless the five places are taken or the same text is already there, so that
    // one address is not pinged twice for a row.
    auto add = [&](const char* ep) {
      if (nc >= 5) return;
      for (int k = 0; k < nc; ++k)
        if (strcmp(cands[k], ep) == 0) return;
      copy_str(cands[nc], ep);
      ++nc;
    };
    char beacon[64];
    if (g_lan_beacon_listen && vnet_lan_beacon_lookup(g_lan_beacon_listen, row.lobby_id, beacon, sizeof beacon) &&
        usable_endpoint(beacon))
      add(beacon);
    // The count is brought into 0..4 before it is used as the bound for reading lan_endpoints.
    int lan = row.lan_count < 0 ? 0 : row.lan_count > 4 ? 4 : row.lan_count;
    // Two passes put the host's addresses on one of the player's own networks first. With a local
    // network 192.168.1, an endpoint there is added in pass 0 and one on 192.168.7 in pass 1. The
    // order decides who gets a place when places run out.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < lan; ++k) {
        const char* ep = row.lan_endpoints[k];
        unsigned o[4];
        if (!usable_endpoint(ep) || !endpoint_private_ipv4(ep, o)) continue;
        bool same_net = false;
        for (int q = 0; q < n_nets; ++q)
          same_net = same_net || (nets[q][0] == o[0] && nets[q][1] == o[1] && nets[q][2] == o[2]);
        if (pass == 0 ? same_net : !same_net) add(ep);
      }
    }
    // The public endpoint comes last. A beacon and four different LAN endpoints already fill the
    // five places, and it is then left out.
    if (nc < 5 && usable_endpoint(row.host_endpoint)) add(row.host_endpoint);
    // The table of 160 pings is shared by the whole list, so 32 rows with five candidates each
    // fill it. Rows after that get no ping in this round.
    for (int k = 0; k < nc && g_list_rtt_pend_count < kListPings; ++k) {
      uint64_t ts = 0;
      // A candidate that cannot be set or pinged takes no table entry, so the round never waits
      // for an answer to a ping that was not sent.
      if (vnet_rtt_probe_set_peer(g_list_rtt_probe, cands[k]) != 0) continue;
      if (vnet_rtt_probe_ping_ts(g_list_rtt_probe, &ts) != 0) continue;
      int idx = g_list_rtt_pend_count++;
      // One probe serves all rows, and the timestamp is what ties a reply to its entry.
      g_list_rtt_sent_ts[idx] = ts;
      g_list_rtt_lobby_idx[idx] = r;
      g_list_rtt_pend_active[idx] = 1;
    }
  }
  if (g_list_rtt_pend_count > 0) {
    g_list_rtt_active = 1;
    // One deadline covers the round: rows that have not answered within 1.5 seconds stay
    // unmeasured.
    g_list_rtt_deadline_ms = now_ms() + 1500;
  } else {
    list_rtt_stop();
  }
}

// Runs the host's one-time announcement while the step is 1: wait for credentials, find the public
// endpoint by STUN, publish the LAN beacon, then tell the server. Up to four STUN attempts are
// made within a single call.
static void pump_host_advertising() {
  if (g_host_adv_state != 1) return;
  if (!g_lc.in_lobby || !g_lc.is_host || g_lc.launch_pending) {
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    return;
  }
  if (using_server_input_relay()) {
    g_host_adv_state = 2;
    return;
  }
  // Credentials end the wait early; without them the deadline does, and discovery then uses its
  // default server.
  if (!g_lc.turn.ok && now_ms() < g_host_adv_deadline_ms) return;
  if (!g_lc.local_bind[0]) {
    g_host_adv_state = 2;
    return;
  }
  PsxLobbyJoinInfo& j = g_lc.join;
  // A host whose endpoint is a loopback address is playing on one machine, so a public address
  // would be of no use and STUN is skipped.
  if (!(j.host_endpoint[0] && endpoint_is_loopback_text(j.host_endpoint))) {
    // The waiting room's probe may hold the local bind that discovery is about to use, so it is
    // closed first. lobby_rtt_ensure opens it again on both the found and the failed outcome.
    rtt_probe_close();
    int bind_port = endpoint_port(g_lc.local_bind);
    char any_bind[32];
    snprintf(any_bind, sizeof any_bind, "0.0.0.0:%d", bind_port ? bind_port : 7777);
    int last = -1;
    bool found = false;
    // Odd attempts use the local bind, even ones the wildcard address with the same port. Attempts
    // 1 and 2 ask the STUN server from the credentials when there is one, 3 and 4 the default
    // server.
    for (int attempt = 1; attempt <= 4 && !found; ++attempt) {
      VNetStunConfig cfg;
      vnet_external_ipv4_config_init(&cfg);
      if (attempt <= 2 && g_lc.turn.ok && g_lc.turn.stun_host[0]) {
        copy_str(cfg.host, g_lc.turn.stun_host);
        cfg.port = static_cast<uint16_t>(g_lc.turn.stun_port > 0 && g_lc.turn.stun_port < 65536 ? g_lc.turn.stun_port
                                                                                                 : 3478);
      }
      const char* bind = attempt % 2 == 1 ? g_lc.local_bind : any_bind;
      char mapped[64] = "";
      last = vnet_external_udp_endpoint_discover(&cfg, bind, mapped, sizeof mapped);
      // Success alone is not enough: a mapped address that is not public would be useless to
      // remote guests, so the loop goes on with the next bind or server.
      if (last == 0 && mapped[0] && endpoint_is_public_ipv4(mapped)) {
        copy_str(j.host_endpoint, mapped);
        lobby_rtt_ensure();
        found = true;
      } else if (last == 0 && mapped[0]) {
        fprintf(stderr, "psx_lobby: STUN mapped private %s (bind=%s stun=%s) \xe2\x80\x94 retrying\n", mapped, bind,
                cfg.host[0] ? cfg.host : "(default)");
        fflush(stderr);
      }
    }
    if (!found) {
      // A last result of 0 here means STUN answered but gave no public address; it is logged as -1
      // so that it does not read as success.
      fprintf(stderr, "psx_lobby: STUN advertise failed (%d) \xe2\x80\x94 keeping %s%s\n", last == 0 ? -1 : last,
              j.host_endpoint[0] ? j.host_endpoint : "(none)",
              endpoint_is_public_ipv4(j.host_endpoint) ? "" : " (use LAN beacon for local list RTT)");
      fflush(stderr);
      lobby_rtt_ensure();
    }
  }
  lobby_lan_beacon_publish_update();
  // The step ends before the message is queued and whatever STUN gave, so the announcement is made
  // once per created room.
  g_host_adv_state = 2;
  if (j.host_endpoint[0]) {
    char esc[136], text[200];
    json_escape(j.host_endpoint, esc, sizeof esc);
    format_op(text, sizeof text, "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}", esc);
    queue_and_flush(text);
    printf("psx_lobby: advertised host_endpoint=%s (LAN via local beacon)\n", j.host_endpoint);
    fflush(stdout);
  }
}

// A host publishes and everyone else listens, whether in a room as a guest or still looking at the
// list. The publishing beacon is closed as soon as the player stops hosting or a launch is
// pending.
static void pump_lan_beacons() {
  if (g_lc.in_lobby && g_lc.is_host && !g_lc.launch_pending) {
    if (g_lan_beacon_pub) {
      vnet_lan_beacon_publish_tick(g_lan_beacon_pub);
    } else {
      lobby_lan_beacon_publish_update();
      if (g_lan_beacon_pub) vnet_lan_beacon_publish_tick(g_lan_beacon_pub);
    }
  } else {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
  }
  if (g_lc.in_lobby && g_lc.is_host) return;
  if (!g_lan_beacon_listen && vnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) {
    g_lan_beacon_listen = nullptr;
    return;
  }
  int heard = vnet_lan_beacon_listen_pump(g_lan_beacon_listen);
  // A new beacon may offer a nearer address for a row that has not answered. The round is started
  // only when none is running, since starting one would discard the pings under way, and with
  // reset 0 so that measured rows keep their values.
  if (heard > 0 && g_lc.lobby_count > 0 && !g_list_rtt_active) {
    bool unmeasured = false;
    for (int i = 0; i < g_lc.lobby_count; ++i) unmeasured = unmeasured || g_lc.lobbies[i].rtt_ms < 0;
    if (unmeasured) lobby_list_rtt_start(0);
  }
}

static void pump_waiting_room_probe() {
  if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.waiting_rtt_suspended || using_server_input_relay()) {
    rtt_probe_close();
    return;
  }
  lobby_rtt_ensure();
  if (!g_rtt_probe) return;
  int rtt = -1;
  if (vnet_rtt_probe_pump(g_rtt_probe, &rtt) == 1) {
    const PsxLobbyMember* m = probe_peer_member();
    if (m && rtt >= 0) {
      lobby_rtt_store_for_peer(m->player_id, rtt);
      if (!g_lc.is_host) send_latency_report(rtt);
    }
  }
  uint64_t now = now_ms();
  // The next time is moved on only when a ping is sent. The first one therefore leaves as soon as
  // the peer is known and the time has come, and later ones at least 2.5 seconds apart.
  if (now >= g_lc.next_rtt_ping_ms && vnet_rtt_probe_peer_known(g_rtt_probe)) {
    vnet_rtt_probe_ping(g_rtt_probe);
    g_lc.next_rtt_ping_ms = now + 2500;
  }
}

// Measures the path to the other player through ICE: gets credentials, opens a probe for the
// current peer, feeds it the queued signals, then stores the reading and reports the path. Unlike
// the UDP probe it also runs when the inputs are relayed, with relay candidates forced if the
// capabilities ask for it.
static void pump_ice_probe() {
  if (!g_lc.in_lobby || g_lc.member_count < 2 || g_lc.launch_pending || g_lc.waiting_rtt_suspended) {
    if (g_ice_rtt) lobby_ice_rtt_close();
    return;
  }
  const PsxLobbyTurnCredentials& t = g_lc.turn;
  if (!t.ok) {
    pump_turn_request();
    return;
  }
  int relay = g_lc.caps.v && g_lc.caps.force_input_relay ? 1 : 0;
  const PsxLobbyMember* peer = probe_peer_member();
  if (!peer) {
    if (g_ice_rtt) lobby_ice_rtt_close();
    return;
  }
  // Signals are accepted before the probe exists, so that what the other side sends early is
  // queued and not lost.
  g_lc.signal_accept = 1;
  if (g_ice_rtt && (strcmp(g_ice_rtt_peer_id, peer->player_id) != 0 || g_ice_rtt_force_relay != relay)) {
    lobby_ice_rtt_close();
    // Signals still queued belong to the exchange with the previous peer or mode and would confuse
    // the new agent. The close above may have cleared signal_accept, so it is set again.
    signals_clear();
    g_lc.signal_accept = 1;
  }
  if (!g_ice_rtt) {
    bool turn_complete = t.turn_host[0] && t.username[0] && t.password[0];
    // A forced relay cannot work without a complete TURN login, so the probe waits for one.
    // Without forcing, STUN alone is enough to start.
    if (!turn_complete && relay) return;
    VNetIceConfig cfg{};
    cfg.stun_host = t.stun_host[0] ? t.stun_host : vnet_stun_default_host();
    // Port 3478 is the fallback for a server named by the credentials, and 19302 goes with the
    // default host. A port outside 1..65535 is replaced before it is narrowed to 16 bits.
    cfg.stun_port = static_cast<uint16_t>(t.stun_host[0] ? (t.stun_port > 0 && t.stun_port < 65536 ? t.stun_port : 3478)
                                                         : 19302);
    if (turn_complete) {
      cfg.turn_host = t.turn_host;
      cfg.turn_port = static_cast<uint16_t>(t.turn_port > 0 && t.turn_port < 65536 ? t.turn_port : 3478);
      cfg.turn_user = t.username;
      cfg.turn_password = t.password;
    }
    // The two sides must take opposite roles, and being the host settles that without any
    // negotiation.
    cfg.offerer = g_lc.is_host ? 1 : 0;
    cfg.force_relay = static_cast<uint8_t>(relay);
    VNetIpv4Entry ifs[8];
    int n = vnet_ipv4_enumerate(ifs, 8);
    if (n > 0) cfg.bind_address = ifs[0].address;
    if (vnet_ice_rtt_open(&g_ice_rtt, &cfg, lobby_ice_rtt_emit, nullptr) != 0) {
      g_ice_rtt = nullptr;
      return;
    }
    copy_str(g_ice_rtt_peer_id, peer->player_id);
    g_ice_rtt_force_relay = relay;
    printf("psx_lobby: ICE RTT probe start (controlling=%d force_relay=%d)\n", g_lc.is_host ? 1 : 0, relay);
    fflush(stdout);
  }
  LobbyRings& r = rings();
  while (g_lc.signal_count > 0) {
    const LobbySignal& sig = r.signals[g_lc.signal_head];
    VNetSignal out{};
    // Queued types 1 and 3 become the agent's types 2 and 4; other numbers pass unchanged.
    out.type = sig.type == 1 ? 2u : sig.type == 3 ? 4u : static_cast<uint32_t>(sig.type);
    out.flag = static_cast<uint8_t>(sig.flag);
    copy_str(out.text, sig.text);
    g_lc.signal_head = (g_lc.signal_head + 1) % kSignalRing;
    g_lc.signal_count--;
    vnet_ice_rtt_push_signal(g_ice_rtt, &out);
  }
  vnet_ice_rtt_pump(g_ice_rtt);
  int rtt = vnet_ice_rtt_ms(g_ice_rtt);
  if (rtt >= 0) {
    lobby_rtt_store_for_peer(g_ice_rtt_peer_id, rtt);
    // The guest sends its reading only when it has changed, whereas the value for its own display
    // is stored on each pump.
    if (!g_lc.is_host && rtt != s_last_report) {
      send_latency_report(rtt);
      s_last_report = rtt;
    }
  }
  char path[16];
  vnet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
  uint64_t now = now_ms();
  if (now - g_ice_rtt_last_log_ms > 2999) {
    printf("psx_lobby: ICE RTT state=%s path=%s rtt=%d\n", vnet_ice_state_name(vnet_ice_rtt_state(g_ice_rtt)), path,
           rtt);
    fflush(stdout);
    g_ice_rtt_last_log_ms = now;
  }
  // Stays null while no path has been chosen or failed, so nothing is reported during the
  // connection attempt.
  const char* cls = nullptr;
  if (strcmp(path, "host") == 0 || strcmp(path, "srflx") == 0 || strcmp(path, "prflx") == 0)
    cls = "direct";
  else if (strcmp(path, "relay") == 0)
    cls = "relay";
  else if (strcmp(path, "failed") == 0)
    cls = "fail";
  // With more than two members one path would not describe the room, so only pairs report. A
  // changed class goes out at once, the same one again after ten seconds.
  if (cls && g_lc.member_count == 2 &&
      (strcmp(cls, g_ice_path_reported) != 0 || now - g_ice_path_report_ms > 9999)) {
    char text[64];
    format_op(text, sizeof text, "{\"op\":\"path_report\",\"path\":\"%s\"}", cls);
    queue_send(text);
    copy_str(g_ice_path_reported, cls);
    g_ice_path_report_ms = now ? now : 1;
    printf("psx_lobby: path_report %s (telemetry)\n", cls);
    fflush(stdout);
  }
}

// Matches replies to the round's pings by timestamp and ends the round when no row is waiting or
// the deadline has passed.
static void pump_list_replies() {
  if (!g_list_rtt_active || !g_list_rtt_probe) return;
  int rtt = -1;
  uint64_t stamp = 0;
  while (vnet_rtt_probe_pump_ex(g_list_rtt_probe, &rtt, &stamp) == 1) {
    for (int k = 0; k < g_list_rtt_pend_count; ++k) {
      if (!g_list_rtt_pend_active[k] || g_list_rtt_sent_ts[k] != stamp) continue;
      int row = g_list_rtt_lobby_idx[k];
      // The first reply settles the row, so the candidate that answers soonest gives the reading.
      // The index is checked against the present count in case the list has changed since the
      // pings left.
      if (row >= 0 && row < g_lc.lobby_count && g_lc.lobbies[row].rtt_ms < 0) g_lc.lobbies[row].rtt_ms = rtt;
      // The row's other candidates stop waiting too; their later replies match no active entry,
      // and an address that never answers does not hold up the round.
      for (int q = 0; q < g_list_rtt_pend_count; ++q)
        if (g_list_rtt_lobby_idx[q] == row) g_list_rtt_pend_active[q] = 0;
      break;
    }
  }
  bool waiting = false;
  for (int k = 0; k < g_list_rtt_pend_count; ++k) waiting = waiting || g_list_rtt_pend_active[k];
  if (!waiting || now_ms() >= g_list_rtt_deadline_ms) list_rtt_stop();
}

// Pump step after the socket work: in this order.
void lobby_services_pump() {
  pump_host_advertising();
  // This comes before pump_list_replies, so a round that a fresh beacon starts can already collect
  // answers in the same pump.
  pump_lan_beacons();
  pump_waiting_room_probe();
  pump_ice_probe();
  pump_list_replies();
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

// ---- Latency probes

void psx_lobby_resume_waiting_room_rtt(void) {
  // The flag is cleared first so that lobby_ice_rtt_close also stops accepting signals when no
  // launch is pending. Nothing is opened here: the next pump finds the room eligible and opens
  // fresh probes.
  g_lc.waiting_rtt_suspended = 0;
  lobby_ice_rtt_close();
  rtt_probe_close();
}

}  // extern "C"
