// Creating a lobby from the host dialog with the port the player chose held
// by this test on a real UDP socket: a LAN lobby refuses with the "already
// in use" line, an online lobby moves to the next free port and the network
// settings file keeps that port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/netplay/netplay_pages.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/netplay_fake.h"
#include "tests/support/testsupport.h"

namespace {

// A UDP socket bound to 0.0.0.0:port, closed on destruction.
struct Held {
  int fd = -1;
  explicit Held(unsigned port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Held() {
    if (fd >= 0) close(fd);
  }
};

// Runs in a folder of its own: the settings file is relative to it.
struct InFolder {
  tw_test::TempDir dir;
  std::filesystem::path old = std::filesystem::current_path();
  InFolder() { std::filesystem::current_path(dir.path()); }
  ~InFolder() { std::filesystem::current_path(old); }
};

struct Host {
  lm_test::Model m;
  np_test::Fake fake;
  explicit Host(bool lan, unsigned port) {
    m->netplay_available = 1;
    m->netplay = &fake.table;
    m->player_count = 2;
    m->np_host_lan_only = lan ? 1 : 0;
    m->np_host_modal_open = 1;
    m->np_max_players = 2;
    np_test::put(m->np_advertised_ip, "127.0.0.1");
    np_test::put(m->np_port, std::to_string(port));
    np_test::put(m->np_lobby_name, "Test Lobby");
  }
};

// A port with itself and the next one free, for this run.
unsigned free_pair() {
  for (unsigned p = 40000; p < 60000; p += 7) {
    Held a(p), b(p + 1);
    if (a.fd >= 0 && b.fd >= 0) return p;
  }
  return 0;
}

TEST(NetplayHost, LanLobbyOnABusyPortIsRefused) {
  InFolder in;
  const unsigned port = free_pair();
  ASSERT_NE(port, 0u);
  Held held(port);
  ASSERT_GE(held.fd, 0);
  Host h(true, port);
  EXPECT_FALSE(netplay_pages::host_create(h.m.get()));
  EXPECT_EQ(std::string(netplay_pages::host_create_status()),
            "Port " + std::to_string(port) + " is already in use. Choose a different port for this LAN lobby.");
  EXPECT_EQ(h.fake.count("create:"), 0);
  EXPECT_TRUE(h.m->np_host_modal_open);
}

TEST(NetplayHost, OnlineLobbyMovesToTheNextFreePortAndKeepsIt) {
  InFolder in;
  const unsigned port = free_pair();
  ASSERT_NE(port, 0u);
  Held held(port);
  ASSERT_GE(held.fd, 0);
  Host h(false, port);
  h.fake.connected = true;
  ASSERT_TRUE(netplay_pages::host_create(h.m.get())) << netplay_pages::host_create_status();
  const std::string moved = std::to_string(port + 1);
  EXPECT_TRUE(h.fake.called("create:Test Lobby|127.0.0.1:" + moved + "||0|2")) << testing::PrintToString(h.fake.calls);
  EXPECT_EQ(std::string(h.m->np_port), moved);
  EXPECT_FALSE(h.m->np_host_modal_open);
  EXPECT_FALSE(h.m->np_lan_session);
  std::ifstream f("saves/netplay/network settings");
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("preferred_ip=127.0.0.1\npreferred_port=" + moved + "\n"), std::string::npos) << text;
}

}  // namespace
