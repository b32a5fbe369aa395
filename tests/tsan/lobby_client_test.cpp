// The lobby client's connect worker under ThreadSanitizer: connects,
// disconnects while the worker runs, and full upgrades against a small
// server thread that answers every upgrade and greets the client.
#include "netplay/lobby/psx_lobby_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/lobby/vnet_ws.h"
#include "tests/support/loopback_client.h"

extern "C" const char* vnet_account_session(void) { return ""; }

namespace {

TEST(LobbyClientThreads, ConnectDisconnectAndUpgrade) {
  int port = 0;
  const int lfd = tw_test::listen_loopback(64, &port);
  ASSERT_GE(lfd, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      pollfd p{lfd, POLLIN, 0};
      // The 20 ms timeout brings the loop back to the stop flag when nobody connects, so the join
      // at the end cannot hang here.
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      // A request may arrive in pieces, so reading goes on to the blank line. Silence for 200 ms,
      // a closed peer or an error ends it, since many clients leave in the middle of the
      // handshake.
      while (req.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 200) == 1) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      size_t k = req.find("Sec-WebSocket-Key: ");
      if (k != std::string::npos) {
        // "Sec-WebSocket-Key: " is 19 characters long, and the key after it is 16 bytes in base64,
        // which makes 24 characters.
        std::string key = req.substr(k + 19, 24);
        char accept_key[32];
        vnet_ws_accept_key(key.c_str(), accept_key);
        std::string welcome = R"({"op":"welcome","player_id":"t"})";
        // The greeting follows the headers in the same send. 0x81 marks a final text frame and one
        // byte gives its length, 32 here; that short form holds up to 125 bytes.
        std::string resp = std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ") + accept_key +
                           "\r\n\r\n" + "\x81" + char(welcome.size()) + welcome;
        // The client may have disconnected already; without MSG_NOSIGNAL the write could raise
        // SIGPIPE and end the test process.
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  });
  // Of the 200 rounds, 20 wait for the greeting, 60 pump once and 120 disconnect at once, which
  // cuts the worker off at different points.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
    if (i % 10 == 0) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (psx_lobby_player_id()[0] == 0 && psx_lobby_connecting() + psx_lobby_connected() > 0 &&
             std::chrono::steady_clock::now() < end) {
        psx_lobby_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (i % 3 == 0) {
      psx_lobby_pump();
    }
    psx_lobby_disconnect();
  }
  // The last disconnect can leave a worker running, so it is pumped to its end while the server
  // still answers.
  while (psx_lobby_connecting()) {
    psx_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  // The server thread polls lfd, so it is joined before the descriptor is closed.
  server.join();
  close(lfd);
}

}  // namespace
