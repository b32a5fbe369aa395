// Two demo products on 127.0.0.1 in one netplay match, seat 0 in a window on
// the X server: a key held there (the X server's own key event, sent with
// xdotool) moves the demo's sprite on both machines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

std::vector<std::string> lines_starting(const fs::path& p, const char* prefix) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  std::istringstream lines(read_text(p));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The sprite follows pad 1, which is seat 0's: Right held in seat 0's window
// reaches the headless seat 1 only through the match. Seat 1 reports after
// 200 frames (the demo plays from about frame 50) and leaves; seat 0 then
// ends as a departed peer's partner does.
TEST(NetplayProductWindow, HeldKeyInTheWindowMovesTheSpriteOnBothPeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(have_program("xdotool")) << "make deps installs xdotool";
  TempDir dir;
  fs::path prog[2];
  for (int i = 0; i < 2; i++) {
    prog[i] = dir / ("p" + std::to_string(i));
    fs::create_directories(prog[i] / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog[i] / "tarnwheel");
    write_file(prog[i] / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  }
  int port[2] = {free_udp_port(), 0};
  do port[1] = free_udp_port();
  while (port[1] == port[0]);
  const std::string session = std::to_string(uint32_t(getpid()) * 2654435761u % 1000000u + 2);
  EnvGuard guard;
  guard.unset("PSX_HEADLESS");

  ChildProcess peer[2];
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> argv = {(prog[i] / "tarnwheel").string(),
                                     "--no-launcher",
                                     "--game",
                                     TW_DEMO_TOML,
                                     "--disc",
                                     TW_DEMO_CUE,
                                     "--memcard-dir",
                                     (prog[i] / "saves").string(),
                                     "--net-slot",
                                     std::to_string(i),
                                     "--net-bind",
                                     "127.0.0.1:" + std::to_string(port[i]),
                                     "--net-peer",
                                     "127.0.0.1:" + std::to_string(port[1 - i]),
                                     "--net-session-id",
                                     session};
    if (i == 1) argv.insert(argv.begin() + 1, "--headless");
    ASSERT_TRUE(peer[i].start(argv, {{"HOME", (prog[i] / "home").string()},
                                     {"SDL_AUDIODRIVER", "dummy"},
                                     {"ASAN_OPTIONS", "detect_leaks=0"},
                                     {"TW_PROBE_FRAMES", i == 0 ? "100000" : "200"},
                                     {"TW_PROBE_REPORT", (prog[i] / "report.txt").string()},
                                     {"TW_PROBE_LOG", (prog[i] / "probe.log").string()},
                                     {"TW_PROBE_TICK_DIGESTS", "1"}}));
  }

  std::string out;
  const int found = run_program({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                 std::to_string(peer[0].pid())},
                                &out);
  ASSERT_EQ(found, 0) << out << peer[0].out() << peer[0].err();
  std::istringstream ids(out);
  std::string window;
  ids >> window;
  ASSERT_FALSE(window.empty());
  // No window manager: the keyboard follows the pointer.
  run_program({"xdotool", "mousemove", "--window", window, "200", "200"}, &out);
  run_program({"xdotool", "windowfocus", "--sync", window}, &out);
  // Keys go in once the demo plays: SDL may drop the early ones.
  bool playing = false;
  for (int i = 0; i < 300 && !playing; ++i) {
    playing = !lines_starting(prog[0] / "probe.log", "play frame=").empty();
    if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(playing) << peer[0].out() << peer[0].err();
  EXPECT_EQ(run_program({"xdotool", "keydown", "Right"}, &out), 0) << out;
  const int status1 = peer[1].wait(60000);
  run_program({"xdotool", "keyup", "Right"}, &out);
  const int status0 = peer[0].wait(10000);
  ASSERT_EQ(status1, 0) << peer[1].out() << peer[1].err();
  ASSERT_EQ(status0, 0) << peer[0].out() << peer[0].err();

  // Seat 1's own machine: the sprite starts at x 144 and moved right.
  std::map<std::string, std::string> report;
  for (const std::string& line : lines_starting(prog[1] / "report.txt", "")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_EQ(report["frames"], "200") << peer[1].out();
  EXPECT_EQ(std::stoul(report["status8"], nullptr, 16), 6u) << "every stage of the demo ran";
  EXPECT_GT(std::stoul(report["status2"], nullptr, 16), 144u + 20) << peer[1].out();
  // Seat 0's machine is the same at every frame both ran (the demo's status
  // words are in RAM, the first word of each digest).
  const auto a = lines_starting(prog[0] / "probe.log", "tick "), b = lines_starting(prog[1] / "probe.log", "tick ");
  const size_t n = std::min(a.size(), b.size());
  EXPECT_GE(n, 190u);
  for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "frame " << k;
}

#endif  // TW_PRODUCT_DIR

}  // namespace
