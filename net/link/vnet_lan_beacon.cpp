// LAN room beacon: publisher (socket, destination port, the published room,
// next announce time) or listener (socket, 32-entry room table with
// last-heard times; an entry is empty while its name is empty).
#include "net/link/vnet_lan_beacon.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string_view>

#include "net/platform/vnet_platform.h"

namespace {

// Announces a game room by UDP broadcast on the local network, or collects such announcements into
// a table that can be searched by name or index. One handle type serves both roles, fixed when it
// is opened, and the role-specific calls check it. A publisher sets a room and then ticks
// regularly; a listener pumps regularly and queries in between. Entries are not removed when they
// age: queries skip them, and their slots are reused when the table is full or the same name is
// heard again.
constexpr uint16_t kDefaultPort = 48777;
constexpr int kRooms = 32;
// Announcements go out about once a second, so a room stays listed through a few lost datagrams.
constexpr uint64_t kFreshMs = 5000;

}  // namespace

struct VNetLanBeacon {
  int fd;
  uint16_t port;
  bool publisher;
  VNetLanRoom room;
  // 0 means the next tick sends at once.
  uint64_t next_announce_ms;
  VNetLanRoom rooms[kRooms];
  uint64_t heard_ms[kRooms];
};

namespace {

// Copies at most cap - 1 characters and terminates.
void copy_cut(char* dst, size_t cap, const char* src) {
  if (cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// Carriage returns and newlines become spaces.
std::string_view flat(char* tmp, size_t cap, const char* s) {
  // The announcement is split by lines, so a line break inside a name or info text would shift
  // every field after it. The caller's tmp size also sets how much of the text is sent.
  copy_cut(tmp, cap, s);
  for (char* p = tmp; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
  return tmp;
}

bool fresh(const VNetLanBeacon* b, int i, uint64_t now) {
  // The now >= heard_ms test guards the unsigned subtraction from wrapping. An entry heard exactly
  // 5000 ms ago still counts.
  return b->rooms[i].room_name[0] && now >= b->heard_ms[i] && now - b->heard_ms[i] <= kFreshMs;
}

int open_socket(VNetLanBeacon** out, uint16_t port, bool publisher) {
  if (!out) return -1;
  *out = nullptr;
  int fd = vnet_os_socket_create_dgram();
  if (!vnet_os_socket_valid(fd)) return -1;
  // Address reuse is set for listeners only, since they bind the fixed port that another listener
  // may want too; a publisher binds port 0 and gets a free one.
  if (!publisher) vnet_os_setsockopt_reuseaddr(fd, 1);
  // Without this option the system refuses to send to the broadcast address.
  vnet_os_setsockopt_broadcast(fd, 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(publisher ? 0 : (port ? port : kDefaultPort));
  if (vnet_os_set_nonblocking(fd) != 0 || vnet_os_bind(fd, &a) != 0) {
    vnet_os_socket_destroy(&fd);
    return -1;
  }
  auto* b = new (std::nothrow) VNetLanBeacon();
  if (!b) {
    vnet_os_socket_destroy(&fd);
    return -1;
  }
  b->fd = fd;
  b->port = port ? port : kDefaultPort;
  b->publisher = publisher;
  *out = b;
  return 0;
}

// Next line of a datagram without its newline (and trailing CR/LF); false at
// the end.
bool next_line(const char*& p, const char* end, char* out, size_t cap) {
  if (p >= end) return false;
  const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
  const char* stop = nl ? nl : end;
  size_t n = size_t(stop - p);
  while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) n--;
  // A long line is cut to the buffer, but p still moves past all of it, so its tail is not taken
  // for the next field. An empty line returns true and keeps its place in the order.
  if (n >= cap) n = cap - 1;
  memcpy(out, p, n);
  out[n] = 0;
  p = nl ? nl + 1 : end;
  return true;
}

}  // namespace

bool vnet_lan_endpoint_valid(const char* e) {
  if (!e) return false;
  const char* colon = strrchr(e, ':');
  size_t len = strlen(e);
  if (!colon || colon == e || colon == e + len - 1) return false;
  unsigned o[4];
  int port = 0, used = 0;
  // %n stores how many characters were consumed; requiring the full length rejects text after the
  // port.
  if (sscanf(e, "%u.%u.%u.%u:%d%n", &o[0], &o[1], &o[2], &o[3], &port, &used) != 5 || size_t(used) != len)
    return false;
  // sscanf's %u also takes signs and spaces: every character must be a
  // digit, a dot or the colon.
  for (const char* p = e; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ':')) return false;
  for (unsigned v : o)
    if (v > 255) return false;
  if (port < 1 || port > 65535) return false;
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

int vnet_lan_beacon_publish_open(VNetLanBeacon** out, uint16_t port) { return open_socket(out, port, true); }
int vnet_lan_beacon_listen_open(VNetLanBeacon** out, uint16_t port) { return open_socket(out, port, false); }

int vnet_lan_beacon_publish_set_room(VNetLanBeacon* b, const VNetLanRoom* room) {
  if (!b) return -1;
  if (b->publisher && room && room->room_name[0] && vnet_lan_endpoint_valid(room->endpoint)) {
    b->room = *room;
    b->room.room_name[sizeof b->room.room_name - 1] = 0;
    // Makes a changed room go out on the next tick instead of waiting out the old interval.
    b->next_announce_ms = 0;
    return 0;
  }
  // A refused room also clears the one set before, so the publisher goes quiet rather than
  // announcing old data. Passing null is thus a way to stop, although it returns -1.
  b->room = VNetLanRoom{};
  return -1;
}

int vnet_lan_beacon_publish_set(VNetLanBeacon* b, const char* name, const char* endpoint, const char* info) {
  VNetLanRoom r{};
  copy_cut(r.room_name, sizeof r.room_name, name);
  copy_cut(r.endpoint, sizeof r.endpoint, endpoint);
  copy_cut(r.info, sizeof r.info, info);
  // Null arguments were turned into empty strings above, so a missing name or endpoint is refused
  // here and clears the room.
  return vnet_lan_beacon_publish_set_room(b, &r);
}

int vnet_lan_beacon_format_announce(const VNetLanRoom* room, char* buffer, size_t size) {
  if (!room || !buffer || size < 32 || !room->room_name[0] || !vnet_lan_endpoint_valid(room->endpoint)) return -1;
  char n[40], i[64], d[32], x[64];
  int len = snprintf(buffer, size, "VNETBC1\nANNOUNCE\n%s\n%s\n%s\n%s\n%s\npw=%d players=%d max=%d started=%d\n",
                     flat(n, sizeof n, room->room_name).data(), room->endpoint, flat(i, sizeof i, room->info).data(),
                     flat(d, sizeof d, room->detail).data(), flat(x, sizeof x, room->extra).data(),
                     room->has_password ? 1 : 0, room->players, room->max_players, room->started ? 1 : 0);
  // The listener reads at most 511 bytes per datagram, so a longer announcement is refused here
  // instead of arriving cut.
  if (len < 0 || size_t(len) >= size || len >= 512) return -1;
  return len;
}

int vnet_lan_beacon_publish_tick(VNetLanBeacon* b) {
  if (!b || !b->publisher || !vnet_os_socket_valid(b->fd)) return -1;
  // Having nothing to announce is not an error.
  if (!b->room.room_name[0] || !b->room.endpoint[0]) return 0;
  uint64_t now = vnet_os_monotonic_ms();
  if (b->next_announce_ms && now < b->next_announce_ms) return 0;
  char text[512];
  int n = vnet_lan_beacon_format_announce(&b->room, text, sizeof text);
  if (n < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(b->port);
  if (vnet_os_sendto(b->fd, text, size_t(n), &to) != n) return -1;
  // Set only after a complete send, so a failed one is tried again on the next tick.
  b->next_announce_ms = now + 1000;
  return 0;
}

int vnet_lan_beacon_accept_announce(VNetLanBeacon* b, const char* data, size_t length) {
  if (!b || !data) return 0;
  const char* p = data;
  const char* end = data + length;
  char line[8][128] = {};
  int lines = 0;
  while (lines < 8 && next_line(p, end, line[lines], sizeof line[lines])) lines++;
  // Only the first four lines are required. The rest start out zeroed, so a shorter announcement
  // leaves the later fields empty.
  if (lines < 4 || strcmp(line[0], "VNETBC1") != 0 || strcmp(line[1], "ANNOUNCE") != 0 || !line[2][0] ||
      !vnet_lan_endpoint_valid(line[3]))
    return 0;
  VNetLanRoom r{};
  copy_cut(r.room_name, sizeof r.room_name, line[2]);
  copy_cut(r.endpoint, sizeof r.endpoint, line[3]);
  copy_cut(r.info, sizeof r.info, line[4]);
  copy_cut(r.detail, sizeof r.detail, line[5]);
  copy_cut(r.extra, sizeof r.extra, line[6]);
  int pw, players, max, started;
  // The numbers are taken together or not at all; if one fails to parse, all stay 0.
  if (sscanf(line[7], "pw=%d players=%d max=%d started=%d", &pw, &players, &max, &started) == 4) {
    r.has_password = pw ? 1 : 0;
    r.players = players;
    r.max_players = max;
    r.started = started ? 1 : 0;
  }
  // The slot is chosen in three steps: the entry with the same name, else the first empty one,
  // else the one heard longest ago. Matching the name first keeps a room from filling several
  // slots.
  int slot = -1;
  for (int i = 0; i < kRooms && slot < 0; i++)
    if (b->rooms[i].room_name[0] && strcmp(b->rooms[i].room_name, r.room_name) == 0) slot = i;
  for (int i = 0; i < kRooms && slot < 0; i++)
    if (!b->rooms[i].room_name[0]) slot = i;
  if (slot < 0) {
    slot = 0;
    // With times 900, 400 and 700 slot 1 is replaced; on a tie the lower slot goes.
    for (int i = 1; i < kRooms; i++)
      if (b->heard_ms[i] < b->heard_ms[slot]) slot = i;
  }
  // The whole entry is replaced, so a room that moved to a new endpoint is found there at once.
  b->rooms[slot] = r;
  b->heard_ms[slot] = vnet_os_monotonic_ms();
  return 1;
}

int vnet_lan_beacon_listen_pump(VNetLanBeacon* b) {
  if (!b || b->publisher || !vnet_os_socket_valid(b->fd)) return 0;
  int accepted = 0;
  for (;;) {
    char buf[512];
    sockaddr_in from{};
    int would_block = 0;
    int n = vnet_os_recvfrom(b->fd, buf, 511, &from, &would_block);
    // The socket is non-blocking, so an empty queue ends the loop here, as does a real error. An
    // empty datagram gives 0 and is merely not accepted.
    if (n < 0) break;
    accepted += vnet_lan_beacon_accept_announce(b, buf, size_t(n));
  }
  return accepted;
}

bool vnet_lan_beacon_lookup(VNetLanBeacon* b, const char* name, char* buffer, size_t size) {
  if (!b || !name || !buffer || size == 0) return false;
  uint64_t now = vnet_os_monotonic_ms();
  for (int i = 0; i < kRooms; i++)
    if (fresh(b, i, now) && strcmp(b->rooms[i].room_name, name) == 0 && b->rooms[i].endpoint[0]) {
      copy_cut(buffer, size, b->rooms[i].endpoint);
      return true;
    }
  return false;
}

int vnet_lan_beacon_count(VNetLanBeacon* b) {
  if (!b) return 0;
  uint64_t now = vnet_os_monotonic_ms();
  int n = 0;
  for (int i = 0; i < kRooms; i++) n += fresh(b, i, now) ? 1 : 0;
  return n;
}

bool vnet_lan_beacon_get(VNetLanBeacon* b, int index, VNetLanRoom* out) {
  if (!b || !out || index < 0) return false;
  uint64_t now = vnet_os_monotonic_ms();
  for (int i = 0; i < kRooms; i++)
    if (fresh(b, i, now) && index-- == 0) {
      *out = b->rooms[i];
      return true;
    }
  return false;
}

void vnet_lan_beacon_close(VNetLanBeacon** b) {
  if (!b || !*b) return;
  vnet_os_socket_destroy(&(*b)->fd);
  delete *b;
  *b = nullptr;
}
