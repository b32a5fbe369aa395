// The product in a window with the debug server: the latency ring names the
// presenting back end and times real presents, and with the Vulkan
// renderer its per-frame records are listed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"
#include "tests/support/loopback_client.h"

// Each renderer case launches the product as a child process, polls its debug server over loopback
// until enough frames have run, and takes the latency and Vulkan replies while the child is alive.
// The child is then stopped, and only afterwards are the saved replies checked. Fields are cut out
// of the JSON by plain text search, with no parser. The child inherits the environment through
// environ, so the variables must be set before the spawn.
extern char** environ;

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

using tw_test::free_port;

using tw_test::ask;

// Returns the raw text after the first match of the key at or after from, up to the next comma or
// closing brace. In {"id":2,"n":5} the key n is found at 8, its value starts at 8 + 1 + 3 = 12,
// and "5" comes back. String values keep their quotes, and one containing a comma would be cut
// short.
std::string member(const std::string& reply, const std::string& key, size_t from = 0) {
  const size_t p = reply.find("\"" + key + "\":", from);
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

// stoull stops at the first non-digit, so the rest of the reply does no harm. A reply without the
// field counts as frame 0.
uint64_t frame_of(const std::string& reply) {
  const size_t p = reply.find("\"frame\":");
  return p == std::string::npos ? 0 : std::stoull(reply.substr(p + 8));
}

// Runs the product in a window with the server; returns its pid.
pid_t start(const TempDir& dir, int port, const std::vector<std::string>& extra) {
  const fs::path prog = dir / "prog";
  fs::create_directories(prog / "bios");
  fs::create_symlink(fs::path(TW_PRODUCT_DIR) / "tarnwheel_demo", prog / "tarnwheel");
  write_file(prog / "bios/openbios.bin", read_file(fs::path(TW_PRODUCT_DIR) / "bios/openbios.bin"));
  std::vector<std::string> argv = {(prog / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML, "--disc",
                                   TW_DEMO_CUE, "--memcard-dir", (dir / "saves").string(), "--debug-port",
                                   std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir / "log.txt").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptor 1 must already be the log when it is copied to 2, so that both streams land in one
  // file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, prog.c_str());
  std::vector<char*> args;
  // These pointers borrow the strings in argv, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Allows about 60 seconds for a normal exit before SIGKILL; either way the child is reaped and
// leaves no zombie.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until the game has run `frames` frames (at most a minute).
bool wait_frames(int port, uint64_t frames) {
  for (int i = 0; i < 600; ++i) {
    if (frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":1}\n")) >= frames) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(LatencyWindow, PresentsAreTimedAndVulkanFramesListed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
  struct Case {
    std::vector<std::string> args;
    bool vulkan;
  } cases[] = {{{}, false}, {{"--renderer", "vulkan"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vulkan ? "vulkan" : "default renderer");
    // A fresh folder for each case, as creating the symlink again in the same one would throw.
    TempDir dir;
    EnvGuard env;
    env.set("HOME", (dir / "home").string());
    env.set("SDL_AUDIODRIVER", "dummy");
    env.set("ASAN_OPTIONS", "detect_leaks=0");
    env.unset("PSX_HEADLESS");
    const int port = free_port();
    const pid_t pid = start(dir, port, c.args);
    ASSERT_GT(pid, 0);
    const bool ran = wait_frames(port, 120);
    const std::string lat = ask(port, "{\"cmd\":\"latency\",\"id\":2}\n");
    const std::string vk = ask(port, "{\"cmd\":\"vk_perf\",\"id\":3,\"count\":10}\n");
    // Stopped before the first check on the replies, because a failing ASSERT returns at once and
    // would leave the child running.
    stop(pid);
    ASSERT_TRUE(ran) << read_text(dir / "log.txt");
    const std::string backend = member(lat, "backend");
    EXPECT_TRUE(backend == "\"opengl\"" || backend == "\"vulkan\"" || backend == "\"software\"") << lat;
    if (c.vulkan) {
      EXPECT_EQ(backend, "\"vulkan\"") << lat;
    }
    // The searches below start here, so fields of the same name earlier in the reply are passed
    // over. An absent one makes the number conversion throw.
    const size_t swap = lat.find("\"input_to_swap\":");
    ASSERT_NE(swap, std::string::npos) << lat;
    EXPECT_GT(std::stoul(member(lat, "n", swap)), 0u) << lat;
    const double mn = std::stod(member(lat, "min_us", swap)), p50 = std::stod(member(lat, "p50_us", swap)),
                 p95 = std::stod(member(lat, "p95_us", swap)), mx = std::stod(member(lat, "max_us", swap));
    EXPECT_LE(mn, p50);
    EXPECT_LE(p50, p95);
    EXPECT_LE(p95, mx);
    if (c.vulkan) {
      // Needs at least one record: an empty list has no opening brace after the bracket.
      EXPECT_NE(vk.find("\"vk_perf\":[{\"f\":"), std::string::npos) << vk;
    } else {
      EXPECT_EQ(member(vk, "ok"), "true") << vk;
    }
  }
}

#endif

}  // namespace
