// The UDP port probe on real sockets: a port the test holds is busy and the
// next free one is found; the search stops at the last port; the guest bind
// text and endpoint texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/online/launcher_udp_port.h"

namespace {

// A UDP socket bound to addr:port (port 0: any), closed on destruction.
struct Held {
  int fd = -1;
  unsigned port = 0;
  Held(const char* addr, unsigned want) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Held() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST(UdpPort, HeldPortsAreBusy) {
  for (const char* addr : {"0.0.0.0", "127.0.0.1"}) {
    // A held port and the free one after it (retried: another program may
    // take the neighbour in between).
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
      Held held(addr, 0);
      ASSERT_GE(held.fd, 0);
      if (held.port >= 65535) continue;
      EXPECT_EQ(launcher_udp_port_available(held.port), 0) << addr;
      if (!launcher_udp_port_available(held.port + 1)) continue;
      EXPECT_EQ(launcher_udp_find_free_port(held.port, 4), static_cast<long>(held.port + 1)) << addr;
      shown = true;
    }
    EXPECT_TRUE(shown) << addr;
  }
  // Out of range: never available.
  EXPECT_EQ(launcher_udp_port_available(0), 0);
  EXPECT_EQ(launcher_udp_port_available(65536), 0);
}

TEST(UdpPort, SearchStopsAtTheLastPort) {
  // Hold every free port of 65530..65535: the search finds none and never
  // wraps past 65535.
  std::vector<std::unique_ptr<Held>> held;
  for (unsigned p = 65530; p <= 65535; ++p) held.push_back(std::make_unique<Held>("0.0.0.0", p));
  EXPECT_EQ(launcher_udp_find_free_port(65530, 32), -1);
  // With one released, that one is found.
  for (auto& h : held) {
    if (h->port != 65533) continue;
    h.reset();
    EXPECT_EQ(launcher_udp_find_free_port(65530, 32), 65533);
    break;
  }
}

TEST(UdpPort, GuestBindText) {
  char out[32];
  memset(out, '?', sizeof out);
  char small[15];
  EXPECT_EQ(launcher_udp_prepare_guest_bind(small, sizeof small), -1);
  EXPECT_EQ(launcher_udp_prepare_guest_bind(nullptr, 32), -1);
  // The first free guest port, or none when all 32 are taken.
  const int r = launcher_udp_prepare_guest_bind(out, 16);
  if (r == 0) {
    const std::string text = out;
    ASSERT_EQ(text.rfind("0.0.0.0:", 0), 0u) << text;
    const int port = std::stoi(text.substr(8));
    EXPECT_GE(port, 7778);
    EXPECT_LE(port, 7809);
    // Holding it moves the guest on.
    Held h("0.0.0.0", static_cast<unsigned>(port));
    char next[32];
    if (launcher_udp_prepare_guest_bind(next, sizeof next) == 0) {
      EXPECT_NE(std::string(next), text);
    }
  }
}

TEST(UdpPort, EndpointTexts) {
  const struct {
    const char* endpoint;
    int port;
  } ports[] = {{"", 7777},         {"a", 7777},         {"a:", 7777},      {":0", 7777},
               {":70000", 7777},   {"h:7780", 7780},    {"h:7780x", 7780}, {"a:b:c", 7777},
               {"[::1]:7777", 7777}, {"[::1]:9000", 9000}, {"h:65535", 65535}, {"h:65536", 7777},
               {"h:-5", 7777},     {"h:99999999999999999999", 7777}};
  for (const auto& c : ports) EXPECT_EQ(launcher_endpoint_port(c.endpoint), c.port) << c.endpoint;
  EXPECT_EQ(launcher_endpoint_port(nullptr), 7777);

  const struct {
    const char* before;
    size_t capacity;
    unsigned port;
    int result;
    const char* after;
  } sets[] = {
      {"10.0.0.2:7777", 32, 7790, 0, "10.0.0.2:7790"},
      {"myhost", 32, 7790, 0, "myhost:7790"},  // no colon: the whole text is the host
      {":7777", 32, 7790, 0, "0.0.0.0:7790"},  // an empty host
      {"", 32, 1, 0, "0.0.0.0:1"},
      {"a:b:c", 32, 5, 0, "a:b:5"},
      {"[::1]:7777", 32, 8000, 0, "[::1]:8000"},
      {"host:1", 8, 7790, -1, "host:77"},      // cut
      {"h:1", 3, 7790, -1, "h:1"},             // capacity of 3 refused
      {"h:1", 32, 0, -1, "h:1"},
      {"h:1", 32, 65536, -1, "h:1"},
  };
  for (const auto& c : sets) {
    char text[96];
    snprintf(text, sizeof text, "%s", c.before);
    EXPECT_EQ(launcher_endpoint_set_port(text, c.capacity, c.port), c.result) << c.before;
    EXPECT_STREQ(text, c.after) << c.before;
  }
  // A host longer than 63 characters is cut to 63.
  char text[128];
  snprintf(text, sizeof text, "%s:1", std::string(80, 'h').c_str());
  EXPECT_EQ(launcher_endpoint_set_port(text, sizeof text, 2), 0);
  EXPECT_EQ(std::string(text), std::string(63, 'h') + ":2");
  EXPECT_EQ(launcher_endpoint_set_port(nullptr, 32, 2), -1);
}
