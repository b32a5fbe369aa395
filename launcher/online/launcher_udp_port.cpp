// Local UDP port probing and endpoint texts. See the header. Every probe
// socket is closed before its function returns.
#include "launcher/online/launcher_udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Three of the functions rest on probe and take only its result 1 as a free port, so a socket that
// cannot be made counts like a busy one. The two endpoint functions work on text alone and open
// nothing. A probe reserves nothing: its socket is gone on return, so another program can take the
// port before the caller binds it.
constexpr unsigned kDefaultPort = 7777;

// 1 free, 0 busy, -1 when no socket could be made.
int probe(unsigned port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

extern "C" {

int launcher_udp_port_available(unsigned port) {
  // Checked before probe narrows the number to 16 bits: 65536 would become 0, and binding port 0
  // lets the system pick a free port, which would read as success.
  if (port < 1 || port > 65535) return 0;
  return probe(port) == 1;
}

long launcher_udp_find_free_port(unsigned start, int span) {
  const unsigned first = start >= 1 && start <= 65535 ? start : kDefaultPort;
  if (span <= 0) span = 32;
  for (long i = 0; i < span; ++i) {
    const unsigned port = first + static_cast<unsigned>(i);
    if (port > 65535) break;
    if (probe(port) == 1) return port;
  }
  return -1;
}

int launcher_udp_prepare_guest_bind(char* out, size_t capacity) {
  for (unsigned port = 7778; port <= 7809; ++port) {
    if (probe(port) != 1) continue;
    if (!out || capacity < 16) return -1;
    const int n = snprintf(out, capacity, "0.0.0.0:%u", port);
    return n > 0 && static_cast<size_t>(n) < capacity ? 0 : -1;
  }
  return -1;
}

int launcher_endpoint_port(const char* endpoint) {
  if (!endpoint || !*endpoint) return kDefaultPort;
  const char* colon = strrchr(endpoint, ':');
  if (!colon || !colon[1]) return kDefaultPort;
  long value = 0;
  const char* p = colon + 1;
  if (*p < '0' || *p > '9') return kDefaultPort;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Testing after each digit keeps value small, so a long run of digits cannot overflow it.
    // Reading ends at the first other character: "h:80x" gives 80.
    if (value > 65535) return kDefaultPort;
  }
  return value >= 1 ? static_cast<int>(value) : static_cast<int>(kDefaultPort);
}

int launcher_endpoint_set_port(char* endpoint, size_t capacity, unsigned port) {
  if (!endpoint || capacity <= 3 || port < 1 || port > 65535) return -1;
  // The text is read before it is written over; the host part is copied.
  size_t host_len = strnlen(endpoint, capacity);
  // Searching back from host_len keeps the scan inside capacity even when endpoint has no
  // terminator.
  const char* colon = static_cast<const char*>(memrchr(endpoint, ':', host_len));
  if (colon) host_len = static_cast<size_t>(colon - endpoint);
  if (host_len > 63) host_len = 63;
  char host[64];
  memcpy(host, endpoint, host_len);
  host[host_len] = '\0';
  const int n = snprintf(endpoint, capacity, "%s:%u", host_len ? host : "0.0.0.0", port);
  return n > 0 && static_cast<size_t>(n) < capacity ? 0 : -1;
}

}  // extern "C"
