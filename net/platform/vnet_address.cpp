// IPv4 enumeration and ranking, UDP port helpers and endpoint rewriting (see
// vnet_address.h). The only state is the cached route-probe setting.
#include "net/platform/vnet_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "net/platform/vnet_platform.h"

namespace {

// A public resolver; only its route matters, nothing is sent to it.
constexpr const char* kDefaultRouteProbe = "8.8.8.8";

// Sort record for one candidate. preferred is 1 or 0 and the larger value goes first; cls comes
// from address_class and the smaller value goes first.
struct Ranked {
  VNetIpv4Candidate c;
  int preferred;
  int cls;
};

int address_class(uint32_t a) {
  uint8_t o1 = uint8_t(a >> 24), o2 = uint8_t(a >> 16);
  if (o1 == 10 || (o1 == 172 && (o2 & 0xF0) == 16) || (o1 == 192 && o2 == 168)) return 0;
  if (o1 == 100 && (o2 & 0xC0) == 64) return 1;
  if (o1 == 169 && o2 == 254) return 3;
  if (a < 0x7F000000u) return 2;
  return 4;
}

// Cuts the name to cap - 1 characters and always terminates it; a null src gives an empty string.
// cap must be at least 1, or cap - 1 wraps.
void copy_name(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// Connecting a UDP socket makes the kernel choose a route and bind the matching local address,
// which getsockname then reads back. Returns 0 on failure, which the ranking takes as no
// preference.
uint32_t default_route_source() {
  int fd = vnet_os_socket_create_dgram();
  if (fd < 0) return 0;
  sockaddr_in to{};
  uint32_t result = 0;
  if (vnet_os_resolve_sockaddr(vnet_route_probe_address(), 53, &to) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) result = ntohl(local.sin_addr.s_addr);
  }
  vnet_os_socket_destroy(&fd);
  return result;
}

}  // namespace

const char* vnet_route_probe_address() {
  // The initializer runs once, on the first call, so later changes to the environment variable
  // have no effect. buf is static because the returned pointer must outlive the lambda.
  static const char* value = [] {
    static char buf[16];
    const char* env = getenv("VNET_ROUTE_PROBE_ADDR");
    in_addr a{};
    // 16 bytes hold the longest dotted address, 15 characters, and its terminator. inet_pton
    // refuses host names, so the probe never starts a DNS lookup.
    if (env && *env && strlen(env) < sizeof buf && inet_pton(AF_INET, env, &a) == 1) {
      memcpy(buf, env, strlen(env) + 1);
      return static_cast<const char*>(buf);
    }
    return kDefaultRouteProbe;
  }();
  return value;
}

int vnet_ipv4_enumerate(VNetIpv4Entry* out, int capacity) {
  if (capacity < 0 || (capacity > 0 && !out)) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  std::vector<VNetIpv4Candidate> cands;
  try {
    cands.reserve(16);
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      // getifaddrs can list an interface without an address, so the pointer is tested before the
      // family is read.
      if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
      if (!(ifa->ifa_flags & IFF_UP)) continue;
      VNetIpv4Candidate c{};
      c.address = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
      copy_name(c.name, sizeof c.name, ifa->ifa_name);
      cands.push_back(c);
    }
  } catch (...) {
    // The list is a C allocation that no destructor releases, so it must be freed here when the
    // vector runs out of memory.
    freeifaddrs(list);
    return -1;
  }
  freeifaddrs(list);
  if (cands.size() > size_t(INT_MAX)) return -1;
  uint32_t preferred = default_route_source();
  return vnet_ipv4_normalize_candidates(cands.data(), int(cands.size()), preferred, out, capacity);
}

int vnet_ipv4_normalize_candidates(const VNetIpv4Candidate* candidates, int count,
                                   uint32_t preferred, VNetIpv4Entry* out, int capacity) {
  // A null array is accepted only with a zero size, so a null out with capacity 0 merely counts
  // the addresses.
  if (count < 0 || capacity < 0 || (count > 0 && !candidates) || (capacity > 0 && !out)) return -1;
  if (count == 0) return 0;
  std::vector<Ranked> ranked;
  try {
    ranked.reserve(size_t(count));
  } catch (...) {
    return -1;
  }
  for (int i = 0; i < count; i++) {
    uint32_t a = candidates[i].address;
    uint8_t o1 = uint8_t(a >> 24);
    if (o1 == 0 || o1 >= 224) continue;
    Ranked r{};
    r.c.address = a;
    copy_name(r.c.name, sizeof r.c.name, candidates[i].name);
    r.preferred = (preferred != 0 && a == preferred) ? 1 : 0;
    r.cls = address_class(a);
    ranked.push_back(r);
  }
  // preferred and cls depend only on the address, so equal addresses end up adjacent, as the
  // duplicate check below needs. Among duplicates the name that sorts first is kept.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.preferred != y.preferred) return x.preferred > y.preferred;
    if (x.cls != y.cls) return x.cls < y.cls;
    if (x.c.address != y.c.address) return x.c.address < y.c.address;
    return strcmp(x.c.name, y.c.name) < 0;
  });
  int distinct = 0;
  for (size_t i = 0; i < ranked.size(); i++) {
    if (i > 0 && ranked[i].c.address == ranked[i - 1].c.address) continue;
    // Counting goes on after the array is full, so a result above capacity tells the caller how
    // many entries to provide.
    if (distinct < capacity) {
      VNetIpv4Entry& e = out[distinct];
      memset(&e, 0, sizeof e);
      in_addr a{};
      a.s_addr = htonl(ranked[i].c.address);
      inet_ntop(AF_INET, &a, e.address, sizeof e.address);
      copy_name(e.name, sizeof e.name, ranked[i].c.name[0] ? ranked[i].c.name : "Unnamed interface");
    }
    distinct++;
  }
  return distinct;
}

// Tries a real bind on all interfaces and closes the socket again. The answer holds only for that
// moment: the port is not reserved, so the caller's own bind can still fail.
int vnet_udp_port_available(int port) {
  if (port < 1 || port > 65535) return 0;
  int fd = vnet_os_socket_create_dgram();
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int ok = vnet_os_bind(fd, &a) == 0;
  vnet_os_socket_destroy(&fd);
  return ok ? 1 : 0;
}

int vnet_udp_find_free_port(int start, int count) {
  if (start < 1 || start > 65535) start = 7777;
  if (count <= 0) count = 32;
  // Stops at the top of the port range: start 65530 with count 32 tries six ports, 65530 to 65535,
  // before giving -1.
  for (int i = 0; i < count && start + i <= 65535; i++)
    if (vnet_udp_port_available(start + i)) return start + i;
  return -1;
}

int vnet_endpoint_set_port(char* text, size_t capacity, int port) {
  if (!text || capacity <= 3 || port < 1 || port > 65535) return -1;
  char host[64];
  char parsed[256];
  uint16_t old_port = 0;
  size_t len = strnlen(text, capacity);
  // The length test comes first because the parser needs a terminated string; len equal to
  // capacity means no terminator was found.
  if (len < capacity && vnet_os_parse_hostport(text, parsed, sizeof parsed, &old_port) == 0 &&
      text[0] != ':') {
    copy_name(host, sizeof host, parsed);
  } else if (len == 0 || text[0] == ':') {
    copy_name(host, sizeof host, "0.0.0.0");
  } else {
    // Reached when the text has no valid port: "myhost" is kept whole and "myhost:abc" is cut at
    // the last colon to "myhost".
    const char* colon = static_cast<const char*>(memrchr(text, ':', len));
    size_t n = colon ? size_t(colon - text) : len;
    if (n > sizeof host - 1) n = sizeof host - 1;
    memcpy(host, text, n);
    host[n] = 0;
    if (!host[0]) copy_name(host, sizeof host, "0.0.0.0");
  }
  int w = snprintf(nullptr, 0, "%s:%d", host, port);
  if (w < 0 || size_t(w) >= capacity) return -1;
  snprintf(text, capacity, "%s:%d", host, port);
  return 0;
}
