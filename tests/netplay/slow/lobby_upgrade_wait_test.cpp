// The lobby client against a server that takes the TCP connection and never
// answers the WebSocket upgrade (a Python server the test starts): the
// client gives up after a bounded wait, which takes seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_table.h"
#include "tests/support/net_fixtures.h"

namespace {

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    psx_lobby_pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A server that takes the connection and never answers the upgrade: the
// client gives up on its own, and the launcher's table reports it as
// connecting until then and as neither afterwards, which the netplay page
// shows as "Could not reach lobby server.".
TEST(LobbyUpgradeWait, AServerThatNeverAnswersTheUpgradeIsGivenUp) {
  psx_lobby_test_reset();
  tw_test::ChildProcess server;
  const char* script =
      "import socket, time\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', 0))\n"
      "s.listen(1)\n"
      "print('PORT %d' % s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept()\n"
      "print('ACCEPTED', flush=True)\n"
      "while True:\n"
      "    if not c.recv(4096):\n"
      "        break\n"
      "print('CLOSED', flush=True)\n"
      "time.sleep(60)\n";
  ASSERT_TRUE(server.start({"python3", "-c", script}));
  ASSERT_TRUE(server.wait_for_output("\n", 10000)) << server.err();
  const std::string out = server.out();
  ASSERT_EQ(out.rfind("PORT ", 0), 0u) << out;
  const std::string url = "ws://127.0.0.1:" + std::to_string(std::stoi(out.substr(5))) + "/";
  const VantleLauncherCNetplayCallbacks* t = zu_np_callbacks();
  ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_connected() == 1; }, 10000));
  ASSERT_TRUE(server.wait_for_output("ACCEPTED", 10000));
  EXPECT_EQ(t->connected(nullptr), 0);
  EXPECT_EQ(t->connecting(nullptr), 1);
  testing::internal::CaptureStderr();
  const bool gave_up = pump_until([] { return psx_lobby_connected() == 0; }, 60000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gave_up);
  EXPECT_NE(err.find("psx_lobby: no WebSocket upgrade answer from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(t->connected(nullptr), 0);
  EXPECT_EQ(t->connecting(nullptr), 0);
  EXPECT_TRUE(server.wait_for_output("CLOSED", 10000)) << server.out();
  psx_lobby_test_reset();
}

}  // namespace
