// Creating and joining lobbies. Owns no state of its own: it moves the LAN
// lobby between its modes (none, hosting, joined over UDP, joined through
// the shared state file) and hands online requests to the lobby client.
// Invariants: a failed LAN step leaves the lobby socket closed; the LAN join
// waits at most 750 ms for PONG and 1000 ms for an answer, and believes only
// the address it pinged.
#include "netplay/table/zu_np_lan_enter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "host/startup/frontend_state.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_browse.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_launch.h"
#include "netplay/table/zu_np_table.h"

namespace {

// Carries out the launcher's create and join requests along four paths: hosting on the LAN,
// creating online, joining through the shared state file and joining over UDP. A LAN join first
// needs a PONG from the target, then takes the state file path when this folder's record names the
// same endpoint, and the UDP path otherwise. The LAN paths set the hosting and joined flags only
// after the steps that can fail, since the lobby pump acts on those flags and on the socket, seat
// and record left in the shared globals. Online requests clear that LAN state before they reach
// the lobby client.
bool s_atexit_registered = false;

// The join waits are real time whatever the launcher clock does.
uint64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Spaces the reads of the two join waits, which would spin without it. A wait can overrun its
// limit by about one nap.
void nap_5ms() {
  timespec ts{0, 5 * 1000000L};
  nanosleep(&ts, nullptr);
}

bool port_free(int port) {
  // Binds and closes at once, so the answer holds for that moment only and a later bind must still
  // be checked. The port must lie within 16 bits: the cast would turn 65536 into 0, which bind
  // takes as any port.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

const char* display_or(const char* fallback) {
  const char* n = psx_lobby_display_name();
  return n && n[0] ? n : fallback;
}

void clear_swap() { g_lnch_lan_swap = ZuLanSwap{}; }

void leave_lan_for_online(bool remove_hosts_file) {
  // Runs before the hosting flag is cleared below, since that flag tells that the file is this
  // host's own. The error code overload keeps a missing file from throwing.
  if (remove_hosts_file && g_lnch_hosting_lan) {
    std::error_code ec;
    std::filesystem::remove(zu_np_lan_file(), ec);
  }
  zu_np_lan_udp_close();
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  g_lnch_lan_endpoint.clear();
  clear_swap();
}

int lan_create(const char* name, const std::string& ep, const char* password) {
  if (psx_lobby_in_lobby()) psx_lobby_leave();
  // Closed before the port is probed below; a socket left from an earlier lobby on the same port
  // would make it look taken.
  zu_np_lan_udp_close();
  g_lnch_remote_lan = 0;
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  g_lnch_lan_my_slot = 0;
  clear_swap();
  ZuLanLobbyState st;
  st.lobby_name = name && name[0] ? name : "LAN Lobby";
  st.game = g_lnch_netplay_game_name.empty() ? "PSX" : g_lnch_netplay_game_name;
  st.endpoint = ep;
  st.host_name = display_or("Host");
  st.password = password ? password : "";
  st.host_slot = 0;
  st.slot_count = 2;
  st.session_id = 1;
  st.started = false;
  st.slot_names[0] = st.host_name;
  st.slot_ids[0] = zu_np_lan_local_player_id();
  const int port = zu_np_lan_endpoint_port(ep);
  // The order matters and stops at the first failure: the probe has released the port before the
  // lobby socket binds it, and the record is written only once that socket is held. A port that is
  // taken therefore leaves the state file as it was.
  if (!port_free(port) || !zu_np_lan_udp_ensure(true, port) || !zu_np_write_lan_state(st)) {
    zu_np_lan_udp_close();
    return -4;
  }
  g_lnch_hosting_lan = 1;
  g_lnch_joined_lan = 0;
  g_lnch_lan_endpoint = st.endpoint;
  g_lnch_session_bios.clear();
  // All eight seats are reset before the local one is filled in, so nothing noted for an earlier
  // lobby's members remains.
  for (int i = 0; i < 8; ++i) g_lnch_lan_slot_bios[i] = ZuLanSlotBios{0, 1, 1, 0};
  zu_np_lan_sync_local_slot_bios();
  // atexit adds a further call with each registration, so the cleanup is registered once per
  // process, however many lobbies are created.
  if (!s_atexit_registered) {
    s_atexit_registered = true;
    atexit(zu_np_lan_atexit_cleanup);
  }
  return 0;
}

int online_create(const char* name, std::string ep, char* endpoint, const char* password,
                  const PsxLobbyMatchCaps& caps) {
  const int want = zu_np_lan_endpoint_port(ep);
  int got = -1;
  // Tries at most 32 ports upward from the wanted one and stops at 65535. With 7777 taken and 7778
  // free, the lobby moves to 7778.
  for (int p = want; p < want + 32 && p <= 65535; ++p)
    if (port_free(p)) {
      got = p;
      break;
    }
  if (got < 0) return -4;
  if (got != want) {
    char host[64];
    std::string h;
    if (zu_np_lan_endpoint_host(ep, host))
      h = host;
    else if (ep.empty() || ep[0] == ':')
      h = "0.0.0.0";
    else
      return -4;
    ep = h + ":" + std::to_string(got);
  }
  // The caller's buffer must hold 96 bytes. It receives the port really chosen, even if the lobby
  // client refuses afterwards.
  if (endpoint) snprintf(endpoint, 96, "%s", ep.c_str());
  // Comes after the port search, so the -4 returns above leave a LAN lobby running as it was.
  leave_lan_for_online(true);
  psx_lobby_set_max_slots(2);
  psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
  return psx_lobby_create(name && name[0] ? name : "Netplay Lobby", g_lnch_netplay_game_name.c_str(),
                          psx_lobby_game_version(), password ? password : "", ep.c_str(), &caps);
}

bool host_of(const std::string& target, sockaddr_in* out) {
  char host[64];
  if (!zu_np_lan_endpoint_host(target, host)) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(zu_np_lan_endpoint_port(target)));
  // inet_pton takes numeric addresses only; a host name is not resolved and fails here, with *out
  // left untouched.
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// PING the host; whether its PONG came within 750 ms.
int ping_host(const std::string& target) {
  sockaddr_in host;
  if (!host_of(target, &host)) return -3;
  // The ping has a socket of its own, so the lobby socket stays as it is whatever the outcome.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -3;
  (void)sendto(fd, "KELB1 PING\n", 11, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&host), sizeof host);
  const uint64_t end = mono_ms() + 750;
  bool pong = false;
  while (!pong && mono_ms() < end) {
    char buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd, buf, 63, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n >= 10 && memcmp(buf, "KELB1 PONG", 10) == 0) {
      pong = true;
      break;
    }
    nap_5ms();
  }
  close(fd);
  return pong ? 0 : -3;
}

int join_same_machine(ZuLanLobbyState& st, const std::string& target, const char* password) {
  // A null password counts as an empty one. The check comes first, so a wrong password changes
  // neither the record nor the launcher's state.
  if ((password ? password : "") != st.password) return -2;
  const int seat = zu_np_lan_seat_guest(st, zu_np_lan_local_player_id(), display_or("Player"));
  if (seat < 0) return -1;
  zu_np_lan_sync_legacy_names(st);
  g_lnch_remote_lan = 0;
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  // The seat was taken only in the copy until now. If the write fails, the joined flag and the
  // seat globals are not set.
  if (!zu_np_write_lan_state(st)) return -1;
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 1;
  g_lnch_lan_my_slot = seat;
  g_lnch_lan_endpoint = target;
  return 0;
}

bool starts(const char* text, ssize_t len, const char* tag, char** body) {
  // The length is compared first, so memcmp stays within the received bytes. The body points into
  // the same buffer, which must be writable because take_line ends lines in place.
  const size_t n = strlen(tag);
  if (len < static_cast<ssize_t>(n) || memcmp(text, tag, n) != 0) return false;
  *body = const_cast<char*>(text) + n;
  return true;
}

// Waits for the host's answer to JOIN; the seat, or a negative code.
int await_answer(const sockaddr_in& host, ZuLanLobbyState& rec, const std::string& target) {
  const uint64_t end = mono_ms() + 1000;
  const char* me = zu_np_lan_local_player_id();
  const char* name = display_or("Player");
  while (mono_ms() < end) {
    char buf[2560];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(g_lnch_lan_udp, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      nap_5ms();
      continue;
    }
    buf[n] = 0;
    // Only the host that was pinged may answer; anyone else could refuse
    // or seat us in a lobby of its own making.
    if (fl < sizeof from || !same_sender(from, host)) continue;
    char* body;
    if (starts(buf, n, "KELB1 ERR\n", &body)) {
      // The reason may lack its line feed. "bad_password" gives -2; any other reason, such as
      // "full", gives -1.
      char* reason = zu_np_lan_take_line(&body);
      if (!reason) reason = body;
      return strcmp(reason, "bad_password") == 0 ? -2 : -1;
    }
    if (starts(buf, n, "KELB3 UPDATE\n", &body)) {
      // Parsed into a copy, so a malformed update leaves rec untouched and the wait goes on until
      // its deadline.
      ZuLanLobbyState t = rec;
      if (zu_np_lan_parse_kelb3_update(body, &t) != 0) continue;
      // The address that was dialled replaces whatever endpoint the update carried, since that is
      // the one this guest reached.
      t.endpoint = target;
      rec = t;
      const int seat = zu_np_lan_find_slot_by_id(rec, me);
      // A well-formed update without the local id ends the wait as a refusal.
      return seat >= 0 ? seat : -1;
    }
    if (starts(buf, n, "KELB2 UPDATE\n", &body)) {
      ZuLanLobbyState t = rec;
      if (zu_np_lan_parse_kelb2_update(body, &t) != 0) continue;
      t.endpoint = target;
      rec = t;
      // The seat is found by name here. An exact match wins at once, otherwise the first seat
      // whose name begins with the local one: "Ann" takes a seat named "Ann2" only if no seat is
      // called "Ann". The host's seat is passed over, because the host may bear the same name.
      const size_t nl = strlen(name);
      int prefix = -1;
      for (int i = 0; i < rec.slot_count && i < 8; ++i) {
        if (i == rec.host_slot) continue;
        if (rec.slot_names[i] == name) return i;
        if (prefix < 0 && !rec.slot_names[i].empty() && rec.slot_names[i].compare(0, nl, name) == 0) prefix = i;
      }
      return prefix;
    }
    if (starts(buf, n, "KELB1 UPDATE\n", &body)) {
      // This two-seat form holds host name, peer name, host seat and started flag. The first three
      // lines need their line feed; the flag may end the datagram.
      char* p = body;
      char* l1 = zu_np_lan_take_line(&p);
      char* l2 = l1 ? zu_np_lan_take_line(&p) : nullptr;
      char* l3 = l2 ? zu_np_lan_take_line(&p) : nullptr;
      if (!l3) continue;
      rec.host_name = l1;
      rec.peer_name = l2;
      rec.host_slot = strtol(l3, nullptr, 10) == 1 ? 1 : 0;
      rec.slot_count = 2;
      rec.started = strtol(p, nullptr, 10) != 0;
      for (std::string& s : rec.slot_names) s.clear();
      rec.slot_names[rec.host_slot] = l1;
      rec.slot_names[1 - rec.host_slot] = l2;
      rec.endpoint = target;
      // The guest has the seat the host does not: host seat 0 gives 1, host seat 1 gives 0.
      // Another name in the peer line means the seat went to someone else.
      return strcmp(l2, name) == 0 ? 1 - rec.host_slot : -1;
    }
  }
  return -3;
}

int join_over_udp(const std::string& target, const char* password) {
  zu_np_lan_udp_close();
  ZuLanLobbyState rec;
  rec.lobby_name = "Direct";
  rec.game = g_lnch_netplay_game_name.empty() ? "PSX" : g_lnch_netplay_game_name;
  rec.endpoint = target;
  // Kept in the record because the guest pump repeats the JOIN with this password.
  rec.password = password ? password : "";
  sockaddr_in host;
  int code = 0;
  if (!host_of(target, &host) || !zu_np_lan_udp_ensure(false, 0)) {
    code = -3;
  } else {
    char msg[448];
    zu_np_lan_format_join(msg, password ? password : "");
    zu_np_lan_udp_sendto(host, msg);
    code = await_answer(host, rec, target);
  }
  // Any failure ends with the socket closed and no trace of a joined lobby, so the pump's guest
  // side stays idle.
  if (code < 0) {
    zu_np_lan_udp_close();
    g_lnch_joined_lan = 0;
    g_lnch_remote_lan = 0;
    g_lnch_remote_lan_state = ZuLanLobbyState{};
    g_lnch_lan_endpoint.clear();
    return code;
  }
  g_lnch_lan_my_slot = code;
  g_lnch_remote_lan = 1;
  zu_np_lan_sync_legacy_names(rec);
  g_lnch_remote_lan_state = rec;
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 1;
  g_lnch_lan_endpoint = target;
  // Starts the pulse clock now, so the pump's first JOIN repeat comes about 400 ms later and not
  // right after this one.
  g_lnch_lan_join_pulse_ms = zu_np_launcher_ms();
  return 0;
}

int lan_join(const std::string& target, const char* password) {
  if (target.empty()) return -1;
  if (psx_lobby_in_lobby()) psx_lobby_leave();
  clear_swap();
  // A listed lobby's delay, prediction and rollback are taken over before the ping. An address
  // that is not in the list leaves the current settings alone.
  for (int i = 0; i < g_lnch_lan_discovered_n; ++i) {
    const ZuLanDiscovered& e = g_lnch_lan_discovered[i];
    if (target != e.endpoint) continue;
    g_lnch_lobby_input_delay = e.input_delay;
    g_lnch_lobby_input_prediction = e.input_prediction;
    g_lnch_rollback = e.rollback;
    break;
  }
  if (const int r = ping_host(target)) return r;
  ZuLanLobbyState st;
  const int32_t remote = g_lnch_remote_lan;
  // Cleared for this read alone, so that it concerns the state file and not a lobby still joined
  // over UDP.
  g_lnch_remote_lan = 0;
  const bool have = zu_np_read_lan_state(&st);
  g_lnch_remote_lan = remote;
  // The same endpoint in this folder's record means the host shares the file, so the seat is taken
  // there without a JOIN. A process that is hosting itself does not take this path.
  if (have && !g_lnch_hosting_lan && st.endpoint == target) return join_same_machine(st, target, password);
  return join_over_udp(target, password);
}

}  // namespace

int zu_np_create(void*, const char* name, char* endpoint, const char* password,
                 const VantleLauncherCSettings* settings, int lan, int) {
  g_lnch_host_max_slots = 2;
  const PsxLobbyMatchCaps caps = zu_netplay_caps_from_settings(settings);
  char ep[96];
  // Null and empty both mean the default endpoint; longer text is cut to 95 characters.
  snprintf(ep, sizeof ep, "%s", endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777");
  if (!lan) return online_create(name, ep, endpoint, password, caps);
  const int r = lan_create(name, ep, password);
  if (r == 0 && endpoint) snprintf(endpoint, 96, "%s", ep);
  return r;
}

int zu_np_join(void*, const char* lobby, const char* password, char* local_endpoint) {
  char fallback[64] = "0.0.0.0:7778";
  const char* local = fallback;
  if (local_endpoint) {
    const char* colon = strrchr(local_endpoint, ':');
    if (!local_endpoint[0] || !colon || !colon[1] || strtol(colon + 1, nullptr, 10) == 0)
      snprintf(local_endpoint, 64, "%s", fallback);
    local = local_endpoint;
  }
  if (!lobby) lobby = "";
  // What follows the four-character prefix is the endpoint. The LAN join does its own clearing, so
  // it branches off before the online clearing below.
  if (strncmp(lobby, "lan:", 4) == 0) return lan_join(lobby + 4, password);
  zu_np_lan_udp_close();
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  g_lnch_lan_endpoint.clear();
  clear_swap();
  psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
  return psx_lobby_join(lobby, password ? password : "", local);
}
