// Two demo products on 127.0.0.1 in a rollback match, headless. With idle
// pads every guess is right: the snapshot ring is ready, every tick's digest
// is committed and both machines stay equal. Over a slow link with scripted
// presses the remote rows are guessed, the reconciliation reports what it
// promoted and the rewinds it could not open, and the uncorrected guess
// shows as the first core divergence at the same tick on both peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

class RollbackProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      prog_[i] = dir_ / ("p" + std::to_string(i));
      fs::create_directories(prog_[i] / "bios");
      fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog_[i] / "tarnwheel");
      write_file(prog_[i] / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
    }
    port_[0] = free_udp_port();
    do port_[1] = free_udp_port();
    while (port_[1] == port_[0]);
    session_ = std::to_string(uint32_t(getpid()) * 2654435761u % 1000000u + 3);
  }

  bool start(int i, int frames, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", (prog_[i] / "home").string()},
        {"SDL_AUDIODRIVER", "dummy"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"PSX_NET_MODE", "rb"},
        {"TW_PROBE_FRAMES", std::to_string(frames)},
        {"TW_PROBE_REPORT", (prog_[i] / "report.txt").string()},
        {"TW_PROBE_LOG", (prog_[i] / "probe.log").string()},
        {"TW_PROBE_TICK_DIGESTS", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return peer_[i].start({(prog_[i] / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML, "--disc",
                           TW_DEMO_CUE, "--memcard-dir", (prog_[i] / "saves").string(), "--net-slot",
                           std::to_string(i), "--net-bind", "127.0.0.1:" + std::to_string(port_[i]), "--net-peer",
                           "127.0.0.1:" + std::to_string(port_[1 - i]), "--net-session-id", session_},
                          env);
  }

  std::vector<std::string> lines(int i, const char* kind) {
    std::vector<std::string> out;
    std::istringstream in(read_text(prog_[i] / "probe.log"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(kind, 0) == 0) out.push_back(line);
    return out;
  }

  // The tick of the first "rb FIRST CORE DIVERGE" line, or -1.
  static long first_diverge(const std::string& err) {
    const size_t at = err.find("tarnwheel: rb FIRST CORE DIVERGE sim=");
    if (at == std::string::npos) return -1;
    return std::strtol(err.c_str() + at + 37, nullptr, 10);
  }

  void play(int frames, const std::vector<std::pair<std::string, std::string>>& extra) {
    ASSERT_TRUE(start(0, frames, extra));
    ASSERT_TRUE(start(1, frames, extra));
    for (int i = 0; i < 2; i++) ASSERT_EQ(peer_[i].wait(600000), 0) << peer_[i].err();
    for (int i = 0; i < 2; i++)
      EXPECT_NE(peer_[i].err().find("tarnwheel: rb snap ring ready depth=40 snap_interval=16 tip_dense=8\n"),
                std::string::npos)
          << peer_[i].err();
  }

  TempDir dir_;
  fs::path prog_[2];
  int port_[2] = {0, 0};
  std::string session_;
  ChildProcess peer_[2];
};

TEST_F(RollbackProduct, IdlePadsKeepBothMachinesEqual) {
  play(200, {});
  const auto a = lines(0, "core "), b = lines(1, "core ");
  const size_t n = std::min(a.size(), b.size());
  EXPECT_GE(n, 190u);
  for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "core digest " << k;
  for (int i = 0; i < 2; i++) {
    const std::string err = peer_[i].err();
    EXPECT_EQ(first_diverge(err), -1) << err;
    EXPECT_NE(err.find("tarnwheel: rb snap save ok tick=0 "), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb snap tele n=64 "), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb live dig local sim=128 "), std::string::npos) << err;
  }
  // The device digests every 32nd tick agree too.
  const auto live = [](const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("tarnwheel: rb live dig local", 0) == 0) out.push_back(line);
    return out;
  };
  const auto la = live(peer_[0].err()), lb = live(peer_[1].err());
  for (size_t k = 0; k < std::min(la.size(), lb.size()); k++) EXPECT_EQ(la[k], lb[k]);
}

TEST_F(RollbackProduct, AGuessTheLinkMadeWrongShowsAsTheFirstDivergence) {
  play(300, {{"VNET_SIM_LATENCY_MS", "150"}, {"TW_PROBE_NET_PADS", "1"}});
  const std::string e0 = peer_[0].err(), e1 = peer_[1].err();
  for (const std::string& err : {e0, e1}) EXPECT_NE(err.find("rbe: invent sim="), std::string::npos) << err;
  // The peer whose guess went wrong first reports it (the other may have
  // guessed right until the machines parted).
  const std::string both = e0 + e1;
  EXPECT_NE(both.find("tarnwheel: rb wire "), std::string::npos) << both;
  EXPECT_NE(both.find("begin_refused=1"), std::string::npos) << both;
  // The digest agreement needs every tick's commit from the peer, each sent
  // once; when one does not arrive the agreement stops short and neither
  // peer reports. When the divergence is seen, both see it at the same tick.
  const long d0 = first_diverge(e0), d1 = first_diverge(e1);
  if (d0 > 0 || d1 > 0) {
    EXPECT_EQ(d0, d1);
    const auto a = lines(0, "core "), b = lines(1, "core ");
    for (size_t k = 0; k < std::min(a.size(), b.size()) && long(k) < d0 - 2; k++)
      ASSERT_EQ(a[k], b[k]) << "core digest " << k;
  }
}

#endif  // TW_PRODUCT_DIR

}  // namespace
