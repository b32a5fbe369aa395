// RTT probe: UDP socket, the peer's address and a peer-known flag. PING is
// "VNETDJ1\nPING\n<monotonic ms>\n"; PONG echoes the PING's third line.
#include "net/link/vnet_rtt_probe.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "net/platform/vnet_platform.h"

// Owns fd until vnet_rtt_probe_close. peer is meaningful only while peer_known is true.
struct VNetRttProbe {
  int fd;
  sockaddr_in peer;
  bool peer_known;
};

namespace {

const char kMagic[] = "VNETDJ1";

// Takes digits only, so signs, spaces and an empty text fail. A number too large for 64 bits comes
// out as the largest value, which the clock comparison in the pump then rejects.
bool parse_stamp(const char* s, uint64_t* out) {
  if (!*s) return false;
  for (const char* p = s; *p; p++)
    if (*p < '0' || *p > '9') return false;
  *out = strtoull(s, nullptr, 10);
  return true;
}

}  // namespace

// Splits the datagram into at most three lines by length, so data needs no terminating zero.
// Further lines are ignored.
int vnet_rtt_parse(const char* magic, const char* data, int length, char* third, int third_size) {
  if (!data || length <= 0 || !third || third_size <= 0) return 0;
  // Zero-filled, and at most 255 bytes are copied into each line, so all three stay terminated
  // strings.
  char lines[3][256] = {};
  int n = 0;
  const char* p = data;
  const char* end = data + length;
  while (n < 3 && p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
    // A last line without a newline runs to the end of the datagram.
    const char* stop = nl ? nl : end;
    size_t len = size_t(stop - p);
    while (len > 0 && (p[len - 1] == '\r' || p[len - 1] == '\n')) len--;
    if (len >= sizeof lines[n]) len = sizeof lines[n] - 1;
    memcpy(lines[n], p, len);
    n++;
    p = nl ? nl + 1 : end;
  }
  // Both lines must match in full: a longer magic or a lower-case kind gives 0.
  if (n < 2 || strcmp(lines[0], magic) != 0) return 0;
  int kind = strcmp(lines[1], "PING") == 0 ? 1 : strcmp(lines[1], "PONG") == 0 ? 2 : 0;
  if (!kind) return 0;
  // A PONG without a third line gives an empty text, which parse_stamp refuses.
  snprintf(third, size_t(third_size), "%s", n >= 3 ? lines[2] : (kind == 1 ? "0" : ""));
  return kind;
}

// Without a bind text the address stays zero: any interface, with a port chosen by the system. A
// bind text must name a nonzero port.
int vnet_rtt_probe_open(VNetRttProbe** out, const char* bind) {
  if (!out) return -1;
  *out = nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (bind && *bind) {
    char host[128];
    uint16_t port = 0;
    if (vnet_os_parse_hostport(bind, host, sizeof host, &port) != 0 || port == 0 ||
        vnet_os_resolve_sockaddr(host, port, &a) != 0)
      return -1;
  }
  int fd = vnet_os_socket_create_dgram();
  if (!vnet_os_socket_valid(fd)) return -1;
  vnet_os_setsockopt_reuseaddr(fd, 1);
  // The pump reads until the socket would block, so a blocking socket would hang it.
  if (vnet_os_set_nonblocking(fd) != 0 || vnet_os_bind(fd, &a) != 0) {
    vnet_os_socket_destroy(&fd);
    return -1;
  }
  auto* p = new (std::nothrow) VNetRttProbe();
  if (!p) {
    vnet_os_socket_destroy(&fd);
    return -1;
  }
  p->fd = fd;
  *out = p;
  return 0;
}

// Asks the socket itself, since the system may have chosen the port.
uint16_t vnet_rtt_probe_local_port(const VNetRttProbe* p) {
  if (!p) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(p->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int vnet_rtt_probe_set_peer(VNetRttProbe* p, const char* peer) {
  if (!p) return -1;
  // Cleared first, so a failed call leaves no peer rather than the old one. An empty peer is a
  // success and lets the probe learn from the next PING again.
  p->peer_known = false;
  if (!peer || !*peer) return 0;
  char host[128];
  uint16_t port = 0;
  if (vnet_os_parse_hostport(peer, host, sizeof host, &port) != 0 || !host[0] || port == 0) return -1;
  // An empty host parses as "0.0.0.0": only a host the text names counts.
  if (peer[0] == ':') return -1;
  if (vnet_os_resolve_sockaddr(host, port, &p->peer) != 0) return -1;
  p->peer_known = true;
  return 0;
}

int vnet_rtt_probe_peer_known(const VNetRttProbe* p) { return p && p->peer_known ? 1 : 0; }

int vnet_rtt_probe_ping_ts(VNetRttProbe* p, uint64_t* sent_ms) {
  if (!p || !p->peer_known || !vnet_os_socket_valid(p->fd)) return -1;
  // The same reading goes into the PING and to sent_ms, so a caller can match a PONG's stamp to
  // this PING.
  uint64_t now = vnet_os_monotonic_ms();
  char text[257];
  int n = snprintf(text, sizeof text, "%s\nPING\n%llu\n", kMagic, static_cast<unsigned long long>(now));
  if (n < 0 || n > 256) return -1;
  if (vnet_os_sendto(p->fd, text, size_t(n), &p->peer) != n) return -1;
  if (sent_ms) *sent_ms = now;
  return 0;
}

int vnet_rtt_probe_ping(VNetRttProbe* p) { return vnet_rtt_probe_ping_ts(p, nullptr); }

// Works through waiting datagrams, answering PINGs on the way. Returns 1 at the first measured
// round trip and leaves the rest for the next call, 0 when the socket is empty, -1 on an error.
int vnet_rtt_probe_pump_ex(VNetRttProbe* p, int* rtt_ms, uint64_t* stamp) {
  if (!p || !vnet_os_socket_valid(p->fd)) return -1;
  for (;;) {
    char buf[256];
    sockaddr_in from{};
    int would_block = 0;
    int n = vnet_os_recvfrom(p->fd, buf, sizeof buf, &from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    char third[256];
    int kind = vnet_rtt_parse(kMagic, buf, n, third, sizeof third);
    if (kind == 1) {
      // Only the first PING sets the peer. Later PINGs from other addresses are answered but do
      // not replace it.
      if (!p->peer_known) {
        p->peer = from;
        p->peer_known = true;
      }
      char pong[300];
      int m = snprintf(pong, sizeof pong, "%s\nPONG\n%s\n", kMagic, third);
      // The reply goes to the sender, not the stored peer. The frame adds 14 bytes to the echoed
      // text, so a 13-digit stamp gives 27 bytes and texts over 240 bytes get no answer.
      if (m > 0 && m < 255) vnet_os_sendto(p->fd, pong, size_t(m), &from);
    } else if (kind == 2) {
      uint64_t t = 0;
      if (!parse_stamp(third, &t)) continue;
      // Set even when no round trip is returned. With a null rtt_ms the loop never returns 1 and
      // stamp ends as the last valid one read.
      if (stamp) *stamp = t;
      uint64_t now = vnet_os_monotonic_ms();
      // Guards the unsigned subtraction: a stamp ahead of this clock would wrap to a huge value.
      if (rtt_ms && now >= t) {
        // The result is capped, so 75000 ms is reported as 60000, and the conversion to int stays
        // in range.
        uint64_t d = now - t;
        *rtt_ms = int(d > 60000 ? 60000 : d);
        return 1;
      }
    }
  }
}

int vnet_rtt_probe_pump(VNetRttProbe* p, int* rtt_ms) { return vnet_rtt_probe_pump_ex(p, rtt_ms, nullptr); }

int vnet_rtt_probe_once(const char* peer, int timeout_ms, int* rtt_ms) {
  VNetRttProbe* p = nullptr;
  if (vnet_rtt_probe_open(&p, nullptr) != 0) return 0;
  int result = 0;
  // An empty peer makes set_peer succeed, so peer_known is tested too. Just one PING is sent; if
  // it is lost, the call runs to its timeout and returns 0.
  if (vnet_rtt_probe_set_peer(p, peer) == 0 && p->peer_known && vnet_rtt_probe_ping(p) == 0) {
    // A negative timeout would wrap to a huge value in the unsigned sum below.
    if (timeout_ms < 1) timeout_ms = 1;
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(timeout_ms);
    int rtt = 0;
    while (vnet_os_monotonic_ms() < end) {
      // A pump error counts as no answer yet, and the loop goes on until the deadline.
      if (vnet_rtt_probe_pump(p, &rtt) == 1) {
        if (rtt_ms) *rtt_ms = rtt;
        result = 1;
        break;
      }
      vnet_os_poll_recv(p->fd, 5);
    }
  }
  vnet_rtt_probe_close(&p);
  return result;
}

// Clears the caller's pointer, so a second call does nothing.
void vnet_rtt_probe_close(VNetRttProbe** p) {
  if (!p || !*p) return;
  vnet_os_socket_destroy(&(*p)->fd);
  delete *p;
  *p = nullptr;
}
