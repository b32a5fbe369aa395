// Finding LAN lobbies. State: the found list (entries 0..n-1 in use), the
// browse socket with its start and deadline, the "list the state file when
// the browse ends" mark, and the latency shown for a lobby listed from the
// state file. Invariants: at most one browse runs; endpoints in the list are
// unique and non-empty; texts are terminated and cut to 63 characters; every
// received datagram is read only within its length.
#include "netplay/table/zu_np_lan_browse.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/adapters/zu_np_lobby_settings.h"

// Sends one browse datagram to each port from 7777 to 7808, gathers the beacons that come back
// without blocking, and adds the lobby recorded in the state file. A rescan opens the browse,
// repeated pump calls read the replies, and the pump call that finds the deadline passed closes
// the socket, prunes old entries and lists the state file if that was marked pending. Beacons and
// the state file both become ZuLanDiscovered entries that go through put(), where the endpoint
// text decides between replacing and adding. All state sits in plain globals without a lock, so
// calls must not overlap.
ZuLanDiscovered g_lnch_lan_discovered[16];
int g_lnch_lan_discovered_n = 0;
int g_lan_browse_sock = -1;
uint32_t g_lan_browse_t0 = 0;
uint32_t g_lan_browse_deadline = 0;
int g_lan_browse_file_pending = 0;
int32_t g_lnch_lan_latency_ms = -1;

namespace {

constexpr uint32_t kEntryLifeMs = 8000;

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void copy_text(char (&dst)[64], const char* src) { snprintf(dst, sizeof dst, "%s", src ? src : ""); }

int find_endpoint(const char* endpoint) {
  for (int i = 0; i < g_lnch_lan_discovered_n; ++i)
    if (strcmp(g_lnch_lan_discovered[i].endpoint, endpoint) == 0) return i;
  return -1;
}

// Replacing in place keeps a lobby that is heard again at its position in the list. Only an
// unknown endpoint goes on to the upsert, which does no duplicate search of its own.
void put(const ZuLanDiscovered& e) {
  const int i = find_endpoint(e.endpoint);
  if (i >= 0)
    g_lnch_lan_discovered[i] = e;
  else
    zu_np_lan_discovered_upsert(e);
}

// The state file is this folder's even while joined over UDP.
bool read_file_state(ZuLanLobbyState* st) {
  // The flag is cleared for the read alone and put back on success and failure alike, because the
  // guest side of the pump runs only while it is set.
  const int32_t remote = g_lnch_remote_lan;
  g_lnch_remote_lan = 0;
  const bool ok = zu_np_read_lan_state(st);
  g_lnch_remote_lan = remote;
  return ok;
}

ZuLanDiscovered entry_from_state(const ZuLanLobbyState& st, int32_t rtt) {
  ZuLanDiscovered e{};
  copy_text(e.endpoint, st.endpoint.c_str());
  copy_text(e.lobby_name, st.lobby_name.empty() ? "LAN Lobby" : st.lobby_name.c_str());
  copy_text(e.game, st.game.empty() ? "PSX" : st.game.c_str());
  // Names are read for at most eight seats whatever count the record carries: a count of 12 looks
  // at indices 0 to 7.
  const int seats = st.slot_count < 8 ? st.slot_count : 8;
  for (int i = 0; i < seats; ++i)
    if (!st.slot_names[i].empty()) ++e.members;
  e.slot_count = st.slot_count < 2 ? 2 : st.slot_count;
  e.has_password = st.password.empty() ? 0 : 1;
  e.rtt_ms = rtt;
  // These three are not part of the record used here; they are the launcher's current settings.
  e.input_delay = g_lnch_lobby_input_delay;
  e.input_prediction = g_lnch_lobby_input_prediction;
  e.rollback = g_lnch_rollback;
  e.session_id = st.session_id ? st.session_id : 1u;
  e.last_seen_ms = zu_np_launcher_ms();
  return e;
}

// A beacon body (after the tag line) into `e`; false when a required line
// is missing.
bool parse_beacon(char* body, const sockaddr_in& from, uint32_t elapsed, ZuLanDiscovered* out) {
  char* p = body;
  char* line[10] = {};
  // The first six lines are required and each must end in a line feed: name, game, endpoint,
  // members, seat count and password flag.
  for (int i = 0; i < 6; ++i)
    if (!(line[i] = zu_np_lan_take_line(&p))) return false;
  // Line 7 may end the datagram; lines 8 to 10 are optional.
  line[6] = zu_np_lan_take_line(&p);
  if (!line[6]) {
    line[6] = p;
  } else {
    for (int i = 7; i < 10; ++i)
      if (!(line[i] = zu_np_lan_take_line(&p))) break;
  }
  ZuLanDiscovered e{};
  e.slot_count = 2;
  e.rtt_ms = -1;
  e.input_delay = 6;
  e.input_prediction = 10;
  e.rollback = 1;
  e.session_id = 1;
  copy_text(e.lobby_name, line[0]);
  copy_text(e.game, line[1]);
  const int port = zu_np_lan_endpoint_port(line[2]);
  char addr[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr)) {
    snprintf(e.endpoint, sizeof e.endpoint, "%s:%d", addr, port);
  } else {
    copy_text(e.endpoint, line[2]);
  }
  e.members = static_cast<int32_t>(strtol(line[3], nullptr, 10));
  e.slot_count = clampi(static_cast<int>(strtol(line[4], nullptr, 10)), 2, 8);
  e.has_password = strtol(line[5], nullptr, 10) != 0 ? 1 : 0;
  const unsigned long sid = strtoul(line[6], nullptr, 10);
  // Checked before the cast, since unsigned long may have 64 bits: 4294967296 would otherwise be
  // cut to 0, while here it becomes 1.
  e.session_id = sid == 0 || sid > 0xFFFFFFFFul ? 1u : static_cast<uint32_t>(sid);
  if (line[7]) e.input_delay = clampi(static_cast<int>(strtol(line[7], nullptr, 10)), 2, 20);
  if (line[8]) e.input_prediction = clampi(static_cast<int>(strtol(line[8], nullptr, 10)), 2, 16);
  if (line[9]) e.rollback = strtol(line[9], nullptr, 10) != 0 ? 1 : 0;
  // Measured from the start of the browse, so it includes the time a beacon waited in the socket
  // for the next pump call.
  e.rtt_ms = static_cast<int32_t>(elapsed);
  e.last_seen_ms = zu_np_launcher_ms();
  *out = e;
  return true;
}

}  // namespace

void zu_np_lan_discovered_upsert(const ZuLanDiscovered& entry) {
  if (g_lnch_lan_discovered_n < 16) {
    g_lnch_lan_discovered[g_lnch_lan_discovered_n++] = entry;
    return;
  }
  // The list is full, so the entry heard longest ago gives way; among equal times the lowest index
  // is taken.
  int oldest = 0;
  for (int i = 1; i < 16; ++i)
    if (g_lnch_lan_discovered[i].last_seen_ms < g_lnch_lan_discovered[oldest].last_seen_ms) oldest = i;
  g_lnch_lan_discovered[oldest] = entry;
}

void zu_np_lan_discovered_prune(void) {
  const uint32_t now = zu_np_launcher_ms();
  // Survivors are moved down within the same array, which works because kept never runs ahead of
  // i. The unsigned difference holds across a clock wrap: last seen 0xFFFFFF00 and now 0x100 give
  // 512 ms.
  int kept = 0;
  for (int i = 0; i < g_lnch_lan_discovered_n; ++i)
    if (now - g_lnch_lan_discovered[i].last_seen_ms <= kEntryLifeMs)
      g_lnch_lan_discovered[kept++] = g_lnch_lan_discovered[i];
  g_lnch_lan_discovered_n = kept;
}

void zu_np_lan_browse_start(unsigned window_ms) {
  // A second start neither extends the running window nor broadcasts again.
  if (g_lan_browse_sock >= 0) return;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int fl = fcntl(fd, F_GETFL, 0);
  // The pump reads until recvfrom fails, so a blocking socket would hang it once the queue is
  // empty.
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    close(fd);
    return;
  }
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0) {
    close(fd);
    return;
  }
  static const char kBrowse[] = "KELB1 BROWSE\n";
  for (int port = 7777; port < 7777 + 32; ++port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(static_cast<uint16_t>(port));
    (void)sendto(fd, kBrowse, sizeof kBrowse - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Published only after the setup succeeded; the early returns leave -1 here, which is how
  // zu_np_lan_rescan notices that no browse runs.
  g_lan_browse_sock = fd;
  g_lan_browse_t0 = zu_np_launcher_ms();
  g_lan_browse_deadline = g_lan_browse_t0 + window_ms;
}

void zu_np_lan_browse_pump(void) {
  if (g_lan_browse_sock < 0) return;
  static const char kTag[] = "KELB1 BEACON\n";
  for (;;) {
    char buf[1024];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n =
        recvfrom(g_lan_browse_sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // An empty queue is the usual way out. Any other error ends the reading too, and the deadline
    // is still checked below.
    if (n < 0) break;
    buf[n] = 0;
    const uint32_t elapsed = zu_np_launcher_ms() - g_lan_browse_t0;
    if (fl < sizeof from || from.sin_family != AF_INET) continue;
    if (static_cast<size_t>(n) < sizeof kTag - 1 || memcmp(buf, kTag, sizeof kTag - 1) != 0) continue;
    // A NUL inside the datagram would end a line early; the text stops there.
    ZuLanDiscovered e;
    if (!parse_beacon(buf + sizeof kTag - 1, from, elapsed, &e) || !e.endpoint[0]) continue;
    put(e);
  }
  const uint32_t now = zu_np_launcher_ms();
  // The signed difference survives a clock wrap: deadline 0x10 and now 0xFFFFFFF0 leave 32 ms to
  // go.
  if (static_cast<int32_t>(g_lan_browse_deadline - now) > 0) return;
  close(g_lan_browse_sock);
  g_lan_browse_sock = -1;
  g_lan_browse_t0 = 0;
  g_lan_browse_deadline = 0;
  zu_np_lan_discovered_prune();
  // The mark is cleared before use, so one rescan lists the file once at most. Nothing is listed
  // if hosting or joining began while the browse ran.
  if (g_lan_browse_file_pending) {
    g_lan_browse_file_pending = 0;
    if (!g_lnch_hosting_lan && !g_lnch_joined_lan) zu_np_lan_file_promote_without_rtt();
  }
}

void zu_np_lan_file_promote_without_rtt(void) {
  ZuLanLobbyState st;
  const bool have = read_file_state(&st);
  g_lnch_lan_latency_ms = -1;
  if (!have || st.endpoint.empty() || st.started) return;
  // A beacon already listed this endpoint with a measured time, which put() would overwrite with
  // -1.
  if (find_endpoint(st.endpoint.c_str()) >= 0) return;
  put(entry_from_state(st, -1));
}

void zu_np_lan_rescan(void) {
  if (g_lnch_hosting_lan) {
    g_lnch_lan_latency_ms = 0;
    zu_np_lan_browse_start(200);
    ZuLanLobbyState st;
    if (read_file_state(&st) && !st.endpoint.empty() && !st.started) put(entry_from_state(st, 0));
  } else if (!g_lnch_joined_lan) {
    // Set before the pump call below, because a browse that was already running may reach its
    // deadline in that very call.
    g_lan_browse_file_pending = 1;
    zu_np_lan_browse_start(300);
    if (g_lan_browse_sock >= 0) {
      zu_np_lan_browse_pump();
    } else {
      // Without a socket the pump returns at once and would never act on the mark, so the file is
      // listed here.
      g_lan_browse_file_pending = 0;
      zu_np_lan_file_promote_without_rtt();
    }
  }
}

bool zu_np_lan_list_visible(void) {
  ZuLanLobbyState st;
  return read_file_state(&st) && !st.endpoint.empty() && !st.started;
}

void zu_np_lan_browse_reset(void) {
  if (g_lan_browse_sock >= 0) close(g_lan_browse_sock);
  g_lan_browse_sock = -1;
  g_lan_browse_t0 = 0;
  g_lan_browse_deadline = 0;
  g_lan_browse_file_pending = 0;
  g_lnch_lan_discovered_n = 0;
  g_lnch_lan_latency_ms = -1;
}
