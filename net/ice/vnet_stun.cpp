// STUN Binding client (see vnet_stun.h). Responses are outside data: every
// attribute is checked to lie inside the datagram before it is read.
#include "net/ice/vnet_stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/platform/vnet_platform.h"

namespace {

// Asks a STUN server which public address and port it sees, over a short-lived non-blocking UDP
// socket. Both public discover functions go through one shared routine that resolves the server,
// sends the request, and resends it until a valid answer or the time limit; they differ in whether
// the socket is bound to a given local endpoint, and in the text they produce. The parser works on
// plain bytes and keeps no state, so it can be called without a socket. Addresses and ports stay
// in host order until they are turned into text.
constexpr const char* kDefaultStunHost = "stun.l.google.com";
constexpr uint16_t kDefaultStunPort = 19302;
constexpr uint32_t kCookie = 0x2112A442u;

inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool usable(uint32_t address, uint16_t port) {
  uint8_t o1 = uint8_t(address >> 24);
  // The first octet must be 1 to 223, which shuts out 0.x.x.x and everything from multicast (224)
  // upwards. Private addresses pass.
  return o1 != 0 && o1 < 224 && port != 0;
}

int discover(const VNetStunConfig* config, const char* bind_text, uint32_t* address, uint16_t* port) {
  *address = 0;
  *port = 0;
  char host[sizeof config->host];
  // Stopping one short of the array size means a host without a terminator is cut at 255
  // characters instead of being read past its end.
  size_t hlen = config ? strnlen(config->host, sizeof host - 1) : 0;
  if (hlen) {
    memcpy(host, config->host, hlen);
    host[hlen] = 0;
  } else {
    snprintf(host, sizeof host, "%s", vnet_stun_default_host());
  }
  uint16_t server_port = (config && config->port) ? config->port : kDefaultStunPort;
  int limit = config ? config->timeout_ms : 0;
  if (limit <= 0) limit = 750;
  if (limit > 1000) limit = 1000;

  sockaddr_in server{};
  if (vnet_os_resolve_sockaddr(host, server_port, &server) != 0) return -2;

  uint8_t request[20];
  // The transaction ID fills bytes 8 to 19 of the header. It is made once per call and every
  // resend carries it, so a late answer to an earlier send still matches.
  uint8_t* txid = request + 8;
  if (vnet_os_random_bytes(txid, 12) != 0) return -6;
  request[0] = 0x00;
  request[1] = 0x01;  // Binding request
  request[2] = 0;
  request[3] = 0;
  // The magic cookie in network byte order, the same value as kCookie.
  request[4] = 0x21;
  request[5] = 0x12;
  request[6] = 0xA4;
  request[7] = 0x42;

  // Without bind text this stays zero, which binds to any address and a port picked by the system.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (bind_text) {
    char bhost[256];
    uint16_t bport = 0;
    if (vnet_os_parse_hostport(bind_text, bhost, sizeof bhost, &bport) != 0 || bport == 0) return -1;
    if (vnet_os_resolve_sockaddr(bhost, bport, &local) != 0) return -2;
  }

  int fd = vnet_os_socket_create_dgram();
  if (fd < 0) return -3;
  vnet_os_setsockopt_reuseaddr(fd, 1);
  if (vnet_os_set_nonblocking(fd) != 0) {
    vnet_os_socket_destroy(&fd);
    return -3;
  }
  if (vnet_os_bind(fd, &local) != 0) {
    vnet_os_socket_destroy(&fd);
    return -7;
  }

  const uint64_t start = vnet_os_monotonic_ms();
  int rto = 250;
  // The wait doubles while below half the limit, then becomes the whole limit. With a limit of
  // 1000 it goes 250, 500, 1000, giving sends at 0, 250 and 750; with 750 the sends are at 0 and
  // 250 only.
  const int half = limit / 2;
  bool malformed = false;
  int result = 0;
  for (;;) {
    uint64_t elapsed = vnet_os_monotonic_ms() - start;
    if (elapsed >= uint64_t(limit)) {
      result = malformed ? -5 : -4;
      break;
    }
    if (vnet_os_sendto(fd, request, sizeof request, &server) < 0) {
      result = -3;
      break;
    }
    int wait = rto < limit - int(elapsed) ? rto : limit - int(elapsed);
    bool resend = false, done = false;
    while (!resend && !done) {
      int pr = vnet_os_poll_recv(fd, wait);
      if (pr < 0) {
        result = -3;
        done = true;
        break;
      }
      uint8_t buf[2048];
      sockaddr_in from{};
      int would_block = 0;
      int n = pr == 0 ? -1 : vnet_os_recvfrom(fd, buf, sizeof buf, &from, &would_block);
      // A poll that reported data but left nothing to read is handled like an expired wait:
      // lengthen the interval and send again.
      if (pr == 0 || (n < 0 && would_block)) {
        rto = rto < half ? rto * 2 : limit;
        resend = true;
        break;
      }
      if (n < 0) {
        result = -3;
        done = true;
        break;
      }
      int left = limit - int(vnet_os_monotonic_ms() - start);
      if (left <= 0) break;  // the loop's top reports the timeout
      // Datagrams from any other address or port are dropped without parsing and do not count as
      // malformed.
      if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) {
        if (wait > left) wait = left;
        continue;
      }
      int r = vnet_stun_parse_binding_response_ex(buf, size_t(n), txid, address, port);
      if (r == 0) {
        result = 0;
        done = true;
        break;
      }
      // A bad response does not end the exchange, since a good one may still follow; it only
      // changes the timeout code from -4 to -5. A result of 1, another transaction, leaves no
      // mark.
      if (r < 0) malformed = true;
      wait = rto < left ? rto : left;
    }
    if (done) break;
    if (!resend) continue;  // time is up: the top of the loop says so
  }
  vnet_os_socket_destroy(&fd);
  return result;
}

}  // namespace

const char* vnet_stun_default_host() {
  static const char* value = [] {
    static char buf[256];
    const char* env = getenv("VNET_STUN_HOST");
    if (env && *env && strlen(env) < sizeof buf) {
      // Copied because the pointer from getenv may stop being valid when the environment changes
      // later. A name of 256 characters or more is passed over for the built-in host.
      memcpy(buf, env, strlen(env) + 1);
      return static_cast<const char*>(buf);
    }
    return kDefaultStunHost;
  }();
  return value;
}

int vnet_stun_parse_binding_response_ex(const uint8_t* d, size_t len, const uint8_t txid[12],
                                        uint32_t* address, uint16_t* port) {
  if (!d || len < 20) return -1;
  // Only a Binding success response passes; an error response is reported as malformed too.
  if (be16(d) != 0x0101 || be32(d + 4) != kCookie) return -1;
  if (!txid || memcmp(d + 8, txid, 12) != 0) return 1;
  size_t body = be16(d + 2);
  if (body % 4 != 0 || body != len - 20 || body == 0) return -1;
  bool have_xor = false, have_mapped = false;
  uint32_t xor_addr = 0, mapped_addr = 0;
  uint16_t xor_port = 0, mapped_port = 0;
  size_t pos = 20;
  while (pos < len) {
    if (len - pos < 4) return -1;
    uint16_t type = be16(d + pos);
    size_t alen = be16(d + pos + 2);
    // Attribute values are padded to a multiple of 4 while the length field holds the unpadded
    // size: a length of 5 takes up 8 bytes.
    size_t padded = (alen + 3) & ~size_t(3);
    if (len - pos - 4 < padded) return -1;
    const uint8_t* v = d + pos + 4;
    if (type == 0x0020 || type == 0x0001) {
      // Family 1 is IPv4, so a mapped address of another family rejects the whole response.
      if (alen != 8 || v[0] != 0 || v[1] != 1) return -1;
      uint16_t p = be16(v + 2);
      uint32_t a = be32(v + 4);
      if (type == 0x0020) {
        // The XOR form hides the port under the upper half of the cookie and the address under all
        // of it. A port sent as 0x3112 becomes 0x1000, which is 4096.
        p ^= 0x2112;
        a ^= kCookie;
      }
      if (!usable(a, p)) return -1;
      if (type == 0x0020) {
        have_xor = true;
        xor_addr = a;
        xor_port = p;
      } else {
        have_mapped = true;
        mapped_addr = a;
        mapped_port = p;
      }
    }
    pos += 4 + padded;
  }
  if (!have_xor && !have_mapped) return -1;
  // The XOR form wins whatever the order of the attributes, because some NATs rewrite a plain
  // address they find in the payload. The outputs are written only on success.
  if (address) *address = have_xor ? xor_addr : mapped_addr;
  if (port) *port = have_xor ? xor_port : mapped_port;
  return 0;
}

int vnet_stun_parse_binding_response(const uint8_t* data, size_t length, const uint8_t txid[12],
                                     uint32_t* address) {
  return vnet_stun_parse_binding_response_ex(data, length, txid, address, nullptr);
}

void vnet_external_ipv4_config_init(VNetStunConfig* config) {
  if (!config) return;
  memset(config, 0, sizeof *config);
  snprintf(config->host, sizeof config->host, "%s", vnet_stun_default_host());
  config->port = kDefaultStunPort;
  config->timeout_ms = 750;
}

static int dotted(uint32_t address, char* out, size_t cap) {
  in_addr a{};
  a.s_addr = htonl(address);
  return inet_ntop(AF_INET, &a, out, socklen_t(cap)) ? 0 : -1;
}

int vnet_external_ipv4_discover(const VNetStunConfig* config, char* out, size_t capacity) {
  if (out && capacity) out[0] = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  int rc = discover(config, nullptr, &address, &port);
  if (rc != 0) return rc;
  char text[16];
  if (dotted(address, text, sizeof text) != 0) return -1;
  if (!out || strlen(text) >= capacity) return -1;
  memcpy(out, text, strlen(text) + 1);
  return 0;
}

int vnet_external_udp_endpoint_discover(const VNetStunConfig* config, const char* bind, char* out,
                                        size_t capacity) {
  if (out && capacity) out[0] = 0;
  if (!bind || !*bind) return -1;
  uint32_t address = 0;
  uint16_t port = 0;
  int rc = discover(config, bind, &address, &port);
  if (rc != 0) return rc;
  char text[16];
  if (dotted(address, text, sizeof text) != 0) return -1;
  int w = snprintf(nullptr, 0, "%s:%u", text, unsigned(port));
  if (!out || w < 0 || size_t(w) >= capacity) return -1;
  snprintf(out, capacity, "%s:%u", text, unsigned(port));
  return 0;
}
