// The account client's jobs on their worker threads while the caller's
// thread reads every getter, against a small HTTP server thread: sign-in
// with polls, set-handle, sign-out, a sign-in cancelled by a new one, and
// the session resume.
#include "net/lobby/vnet_account.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/loopback_client.h"

namespace {

// Stands in for the client's sleep function, so that waits which go through the hook return at
// once.
void no_sleep(int) {}

// Content-Length is computed from the body, and the connection is announced as closing because the
// server handles one request per connection.
std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Spins on every getter until the state leaves "working" (or 10 s pass).
void read_until_settled() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Summing the lengths makes this thread read each returned string up to its terminator, so
  // ThreadSanitizer can see those reads beside the workers' writes.
  size_t sink = 0;
  while (std::chrono::steady_clock::now() < end) {
    sink += strlen(vnet_account_handle()) + strlen(vnet_account_username()) + strlen(vnet_account_error()) +
            strlen(vnet_account_session()) + static_cast<size_t>(vnet_account_available());
    if (vnet_account_state() != 1) break;
  }
  // Holds for any unsigned value; it is here to give the sum a use.
  EXPECT_GE(sink, 0u);
}

TEST(AccountThreads, JobsAndGettersTogether) {
  int port = 0;
  const int lfd = tw_test::listen_loopback(64, &port);
  ASSERT_GE(lfd, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Touched by the server thread alone, so it needs no lock. It runs on across sign-ins and
    // rounds and is not reset for a new one.
    int polls = 0;
    while (!stop.load()) {
      pollfd p{lfd, POLLIN, 0};
      // The short time-out brings the loop back to the stop flag when no client connects.
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      pollfd q{c, POLLIN, 0};
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers, or until 500 ms pass without data.
      while (req.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 500) == 1) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string r;
      if (req.find("/auth/discord/start") != std::string::npos) {
        r = reply(200, R"({"url":"ftp://signin.invalid/","code":"c1"})");
      } else if (req.find("/auth/discord/poll") != std::string::npos) {
        // Polls 1, 2 and 3 get 202 and the fourth gets the session, so a sign-in normally has to
        // poll more than once.
        r = ++polls % 4 ? reply(202, "{}")
                        : reply(200, R"({"session":"t","handle":"h","discord_username":"u",)"
                                     R"("netplay_secret":"s","player_id":"p"})");
      } else if (req.find("/auth/challenge") != std::string::npos) {
        r = reply(200, R"({"nonce":"n"})");
      } else if (req.find("/auth/session") != std::string::npos) {
        r = reply(200, R"({"session":"t2","handle":"h2","discord_username":"u2"})");
      } else if (req.find("/auth/handle") != std::string::npos) {
        r = reply(200, R"({"handle":"h3"})");
      } else {
        r = reply(200, "{}");
      }
      // A cancelled sign-in may already have closed its end; without this flag the write could
      // raise SIGPIPE and end the test program.
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
      close(c);
    }
  });

  char path[] = "/tmp/tsan_account_XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string secret = std::string(path) + "/netplay_secret";
  vnet_account_test_set_sleep(no_sleep);
  for (int round = 0; round < 5; ++round) {
    // Each round starts from a reset client, then sets the secret's path, the server address and
    // the first pump, in that order.
    vnet_account_test_reset();
    vnet_account_set_secret_path(secret.c_str());
    vnet_account_init(url.c_str());
    vnet_account_pump();  // resumes from the second round on
    read_until_settled();
    ASSERT_EQ(vnet_account_login_begin(), 0);
    // A new sign-in while the last one polls cancels it first.
    ASSERT_EQ(vnet_account_login_begin(), 0);
    read_until_settled();
    EXPECT_EQ(vnet_account_state(), 2);
    EXPECT_EQ(vnet_account_set_handle("Rook"), 0);
    read_until_settled();
    // Rounds 0, 2 and 4 sign out, while 1 and 3 go into the next reset still signed in, so both
    // ways of ending a round are covered.
    if (round % 2 == 0) {
      ASSERT_EQ(vnet_account_sign_out(), 0);
      // read_until_settled returns as soon as the state is not 1, which may be before sign-out has
      // reached 0, so it is called again until then or until 10 seconds pass.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (vnet_account_state() != 0 && std::chrono::steady_clock::now() < end) read_until_settled();
      // Leave a credential for the next round's resume.
      FILE* f = fopen(secret.c_str(), "w");
      ASSERT_NE(f, nullptr);
      // The same player id and secret that the poll reply hands out.
      fputs("p s\n", f);
      fclose(f);
    }
  }
  vnet_account_test_reset();
  vnet_account_test_set_sleep(nullptr);
  // The flag has to be set before the join, or the server loop would never end. The listening
  // socket is closed after it, since that thread still polls it.
  stop.store(true);
  server.join();
  close(lfd);
  // rmdir removes only an empty folder, so the secret file goes first.
  unlink(secret.c_str());
  rmdir(path);
}

}  // namespace
