// The debug server's hand-off between its I/O thread and the emulation
// thread, under ThreadSanitizer: clients on several threads while a loop
// polls, a busy give-up racing a late reply, a stop while clients connect.
// The command table and the runtime's hooks are stood in for here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_commands.h"
#include "core/hooks/diag_hooks.h"
#include "debug/debug_server.h"
#include "tests/support/loopback_client.h"

namespace {
std::atomic<int> g_frame{0};
void h_frame(int id, const char*) { debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d}", id, g_frame.load()); }
void h_slow(int id, const char*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  send_ok(id);
}
}  // namespace

extern "C" {
DebugHandler debug_commands_find(const char* name) {
  if (std::string(name) == "frame") return h_frame;
  if (std::string(name) == "slow") return h_slow;
  return nullptr;
}
void debug_commands_start(void) {}
void debug_commands_stop(void) {}
void psx_crash_trace_set_exit_origin(const char*) {}
int psx_debug_run_command(const char*, uint32_t, const char*) { return 0; }
uint64_t psx_host_mono_ms(void) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
int psx_netplay_active(void) { return 0; }
void psx_runtime_request_quit(void) {}
void starvation_watchdog_heartbeat(void) {}
}

namespace {

using tw_test::free_port;

using tw_test::ask;

TEST(DebugServerThreads, ClientsPollingBusyAndStop) {
  const int port = free_port();
  debug_server_set_reply_timeout_ms_for_test(1000);
  debug_server_init(port);
  std::atomic<bool> run{true};
  std::thread emu([&] {
    while (run) {
      g_frame.fetch_add(1);
      debug_server_poll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        const std::string r = ask(port, "{\"cmd\":\"frame\",\"id\":" + std::to_string(c * 100 + i) + "}\n");
        if (r.find("\"id\":" + std::to_string(c * 100 + i) + ",") != std::string::npos) answered.fetch_add(1);
        ask(port, "{\"cmd\":\"ping\"}\n");
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 80);
  // The slow command outlives its client's wait: the busy reply, then the
  // late reply is dropped, never sent to the next client.
  EXPECT_EQ(ask(port, "slow\n"), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_EQ(ask(port, "{\"cmd\":\"frame\",\"id\":9}\n").rfind("{\"id\":9,", 0), 0u);
  std::thread late([&] { ask(port, "frame\n"); });
  debug_server_shutdown();
  late.join();
  run = false;
  emu.join();
  debug_server_shutdown();
}

}  // namespace
