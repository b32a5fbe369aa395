// Two demo products on 127.0.0.1 in one netplay match, each in a window on
// an X server of its own: a key held in a window (the X server's own key
// event, sent with xdotool) moves that player's sprite on both machines,
// the host's (seat 0, pad 1) the first sprite and the guest's (seat 1,
// pad 2) the second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/launcher/xvfb.h"
#include "tests/standin/product_pair.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

class NetplayWindows : public product_pair::Peers {
 protected:
  NetplayWindows() : Peers(17) {}

  // xdotool on peer i's X server; its exit status.
  int xdotool(int i, std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"timeout", "20", "env", "DISPLAY=" + display_[i], "xdotool"});
    std::string ignored;
    return run_program(args, out ? out : &ignored);
  }

  // Peer i's game window, with the pointer on it (no window manager: the
  // keyboard follows the pointer); empty when none showed.
  std::string window_of(int i) {
    std::string out;
    if (xdotool(i, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(peer_[i].pid())}, &out) != 0)
      return "";
    std::istringstream ids(out);
    std::string window;
    ids >> window;
    if (!window.empty()) {
      xdotool(i, {"mousemove", "--window", window, "200", "200"});
      xdotool(i, {"windowfocus", "--sync", window});
    }
    return window;
  }

  std::map<std::string, std::string> report(int i) {
    std::map<std::string, std::string> out;
    std::istringstream in(read_text(prog_[i] / "report.txt"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
};

// The 320x240 picture of a probe report: the pixel at (x, y).
struct Picture {
  Bytes ppm;
  size_t data = 0;
  explicit Picture(const fs::path& p) : ppm(read_file(p)) {
    for (int lines = 0; lines < 3 && data < ppm.size(); ++data)
      if (ppm[data] == '\n') ++lines;
  }
  bool ok() const { return ppm.size() >= data + 320 * 240 * 3; }
  const uint8_t* at(int x, int y) const {
    return &ppm[data + (size_t(std::clamp(y, 0, 239)) * 320 + size_t(std::clamp(x, 0, 319))) * 3];
  }
};

// The host holds Up and the guest Right, each in its own window. The
// guest reports after 240 frames (the demo plays from about frame 50) and
// leaves; the host then ends as a departed peer's partner does. Every
// frame both ran is the same machine (the demo's status words in RAM and
// the picture in VRAM are in each frame's digest), so what the guest's
// report shows the host's machine held too.
TEST_F(NetplayWindows, EachPlayersKeyMovesTheirSpriteOnBothMachines) {
  ASSERT_TRUE(have_program("xdotool")) << "make deps installs xdotool";
  Xvfb x0(1280, 1024), x1(1280, 1024);
  ASSERT_FALSE(x0.name().empty() || x1.name().empty()) << "Xvfb did not start";
  display_[0] = x0.name();
  display_[1] = x1.name();
  EnvGuard guard;
  guard.unset("PSX_HEADLESS");
  ASSERT_TRUE(start_peer(0, 100000, {}, true));
  ASSERT_TRUE(start_peer(1, 240, {}, true));
  for (int i = 0; i < 2; i++) ASSERT_FALSE(window_of(i).empty()) << peer_[i].out() << peer_[i].err();
  // Keys go in once the demo plays: SDL may drop the early ones.
  auto plays = [&](int i) { return fs::exists(prog_[i] / "probe.log") && !lines(i, "play frame=").empty(); };
  bool playing = false;
  for (int k = 0; k < 300 && !playing; ++k) {
    playing = plays(0) && plays(1);
    if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(playing) << peer_[0].err() << peer_[1].err();
  EXPECT_EQ(xdotool(0, {"keydown", "Up"}), 0);
  EXPECT_EQ(xdotool(1, {"keydown", "Right"}), 0);
  const int status1 = peer_[1].wait(60000);
  xdotool(0, {"keyup", "Up"});
  xdotool(1, {"keyup", "Right"});
  const int status0 = peer_[0].wait(10000);
  ASSERT_EQ(status1, 0) << peer_[1].out() << peer_[1].err();
  ASSERT_EQ(status0, 0) << peer_[0].out() << peer_[0].err();

  auto r = report(1);
  ASSERT_EQ(r["frames"], "240") << peer_[1].out();
  EXPECT_EQ(std::stoul(r["status8"], nullptr, 16), 6u) << "every stage of the demo ran";
  // The first sprite starts at (144, 160) and went up only; the second at
  // (176, 160) and went right only.
  const unsigned x = std::stoul(r["status2"], nullptr, 16), y = std::stoul(r["status3"], nullptr, 16);
  const unsigned x2 = std::stoul(r["status14"], nullptr, 16), y2 = std::stoul(r["status15"], nullptr, 16);
  EXPECT_EQ(x, 144u);
  EXPECT_LT(y, 160u - 20) << "the host's key moves the first sprite";
  EXPECT_GT(x2, 176u + 20) << "the guest's key moves the second sprite";
  EXPECT_EQ(y2, 160u);
  // Both are on the screen: the first ball yellow at its middle, the
  // second tinted green (a frame behind at most: two pixels).
  const Picture pic(prog_[1] / "report.txt.ppm");
  ASSERT_TRUE(pic.ok());
  const uint8_t *p1 = pic.at(int(x) + 8, int(y) + 8), *p2 = pic.at(int(x2) + 8, int(y2) + 8);
  EXPECT_TRUE(p1[0] > 200 && p1[1] > 200 && p1[2] < 80) << int(p1[0]) << "," << int(p1[1]) << "," << int(p1[2]);
  EXPECT_TRUE(p2[0] < 100 && p2[1] > 200 && p2[2] < 80) << int(p2[0]) << "," << int(p2[1]) << "," << int(p2[2]);

  const auto a = lines(0, "tick "), b = lines(1, "tick ");
  const size_t n = std::min(a.size(), b.size());
  EXPECT_GE(n, 230u);
  for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "frame " << k;
}

#endif  // TW_PRODUCT_DIR

}  // namespace
