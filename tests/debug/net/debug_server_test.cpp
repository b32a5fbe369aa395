// The debug server on loopback: a test thread plays the emulation thread
// (polling), clients send request lines and read the replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/game/psx_debug_commands.h"
#include "debug/debug_server.h"
#include "tests/support/loopback_client.h"

namespace {

using tw_test::free_port;

using tw_test::connect_to;
using tw_test::read_all;

std::string ask(int port, const std::string& request) { return tw_test::ask(port, request, "<no connection>"); }

class DebugServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    debug_server_init(port_);
    int listening = 0, port = 0, err = 0;
    debug_server_get_status(&listening, &port, &err);
    ASSERT_EQ(listening, 1);
    ASSERT_EQ(port, port_);
    start_polling();
  }
  void TearDown() override {
    stop_polling();
    debug_server_shutdown();
    debug_server_shutdown();  // a second stop is harmless
    debug_server_set_reply_timeout_ms_for_test(0);
  }
  void start_polling() {
    run_ = true;
    emu_ = std::thread([this] {
      while (run_) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop_polling() {
    run_ = false;
    if (emu_.joinable()) emu_.join();
  }
  int port_ = 0;
  std::atomic<bool> run_{false};
  std::thread emu_;
};

TEST_F(DebugServer, RequestLines) {
  struct Case {
    std::string request;
    std::string prefix;  // the reply starts with this ("" : no reply bytes)
  } cases[] = {
      {"ping\n", "{\"id\":0,\"ok\":true,\"frame\":"},
      {"{\"cmd\":\"ping\",\"id\":7}\n", "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n"},
      {"frame \r\n", "{\"id\":0,\"ok\":true,\"frame\":"},
      {"{\"cmd\":\"nosuch\",\"id\":3}\n", "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"\n", ""},
      {std::string(8191, 'x'), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {std::string("frame\0ignored\n", 14), "{\"id\":0,\"ok\":true,\"frame\":"},
      // "ping" as another command's argument is no ping
      {"{\"cmd\":\"frame\",\"id\":5,\"note\":\"ping\"}\n", "{\"id\":5,\"ok\":true,\"frame\":"},
      {"{\"cmd\":\"turbo\",\"id\":2}\n", "{\"id\":2,\"ok\":false,\"error\":\"missing enabled\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(port_, c.request);
    if (c.prefix.empty()) {
      EXPECT_EQ(reply, "") << c.request.substr(0, 40);
    } else {
      EXPECT_EQ(reply.rfind(c.prefix, 0), 0u) << c.request.substr(0, 40) << " -> " << reply;
      EXPECT_EQ(reply.back(), '\n');
    }
  }
}

TEST_F(DebugServer, ABusyReplyIsNeverSentToALaterClient) {
  debug_server_set_reply_timeout_ms_for_test(1000);
  stop_polling();
  EXPECT_EQ(ask(port_, "{\"cmd\":\"frame\",\"id\":41}\n"), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  start_polling();
  EXPECT_EQ(ask(port_, "{\"cmd\":\"turbo_state\",\"id\":42}\n"), "{\"id\":42,\"ok\":true,\"enabled\":0}\n");
}

TEST_F(DebugServer, ASilentClientIsDroppedAndOthersAreServed) {
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  send(silent, "fra", 3, MSG_NOSIGNAL);  // never finishes its line
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(port_, "{\"cmd\":\"turbo_state\",\"id\":9}\n"), "{\"id\":9,\"ok\":true,\"enabled\":0}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(read_all(silent), "");  // closed unanswered
  close(silent);
}

TEST_F(DebugServer, APortInUseIsReported) {
  testing::internal::CaptureStdout();
  debug_server_shutdown();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  debug_server_init(port_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: debug server bind(" + std::to_string(port_) + ") FAILED\n"), std::string::npos);
  int listening = 1, port = 0, err = 0;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(err, EADDRINUSE);
  close(holder);
}

// A registered command that answers 70 pieces of 1 MiB: the reply stops at
// the 64 MiB cap, whole pieces only, and the server goes on serving.
void emit_big(uint32_t, const char*) {
  std::string piece(1u << 20, 'a');
  piece.back() = 'b';
  for (int i = 0; i < 70; ++i) debug_server_send_line(piece.c_str());
}

TEST_F(DebugServer, AReplyStopsAtTheCapAndServingGoesOn) {
  ASSERT_EQ(psx_debug_add_command("emit_big", emit_big), 1);
  const std::string reply = ask(port_, "emit_big\n");
  const size_t piece = (1u << 20) + 1;  // with its line feed
  EXPECT_EQ(reply.size() % piece, 0u);
  EXPECT_GE(reply.size(), 60 * piece);
  EXPECT_LT(reply.size(), (64u << 20));
  EXPECT_EQ(ask(port_, "{\"cmd\":\"turbo_state\",\"id\":1}\n"), "{\"id\":1,\"ok\":true,\"enabled\":0}\n");
}

// A client whose socket gives up after 30 s: only a hung server reaches it.
std::string ask_patiently(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = read_all(fd);
  close(fd);
  return out;
}

// Idle connections hold nobody up; past the cap a newcomer is told so in
// one line and closed.
TEST_F(DebugServer, IdleConnectionsHoldNobodyUpAndTheCapIsSaid) {
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to(port_));
  EXPECT_EQ(ask_patiently(port_, "{\"cmd\":\"turbo_state\",\"id\":9}\n"), "{\"id\":9,\"ok\":true,\"enabled\":0}\n");
  for (int fd : idle) close(fd);
  idle.clear();
  // Slow clients (one byte of a line each) past the cap.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_to(port_));
    send(idle.back(), "f", 1, MSG_NOSIGNAL);
  }
  int refused = 0;
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string said = read_all(fd);  // the refusal, or the close of a slow client
    if (!said.empty()) {
      EXPECT_EQ(said, "{\"ok\":false,\"err\":\"too many connections\"}\n");
      ++refused;
    }
    close(fd);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ask_patiently(port_, "{\"cmd\":\"turbo_state\",\"id\":10}\n"), "{\"id\":10,\"ok\":true,\"enabled\":0}\n");
}

// A line far over the limit: the rest is read and dropped, the answer to its
// first 8,191 bytes arrives whole (no reset takes it away).
TEST_F(DebugServer, AnOverlongLineIsAnsweredWhole) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread sender([fd] {
    const std::string line = std::string(8u << 20, 'x') + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  sender.join();
  close(fd);
  EXPECT_EQ(reply, "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");
}

}  // namespace
