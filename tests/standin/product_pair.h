// Two demo products (the probe build) on 127.0.0.1 playing one match,
// headless or each in a window on an X server of its own: each peer's
// folder (the product, the boot ROM, its home and saves), a free port per
// peer, a session id of this test process, and the command line and probe
// switches a peer starts with, and reading what the peers left behind
// (probe log lines, save slot files). The netplay product suites derive
// from it; what a match checks stays with them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

#ifdef TW_PRODUCT_DIR

namespace product_pair {

using namespace tw_test;
using Env = std::vector<std::pair<std::string, std::string>>;

inline const fs::path kBuild = TW_PRODUCT_DIR;

class Peers : public ::testing::Test {
 protected:
  // `salt` keeps the session ids of suites that may run side by side apart.
  explicit Peers(uint32_t salt) : salt_(salt) {}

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
    session_ = std::to_string(uint32_t(getpid()) * 2654435761u % 1000000u + salt_);
  }

  // Starts peer `i` for `frames` frames with the probe's digests on and
  // `extra` in its environment; `own_folder` runs it in its folder, so the
  // files it writes relative to the working folder (the session log) stay
  // apart. `disc` is the image it mounts (the demo disc unless given). With
  // display_[i] set the peer plays in a window on that X server.
  bool start_peer(int i, int frames, const Env& extra, bool own_folder, const std::string& disc = TW_DEMO_CUE) {
    const bool windowed = !display_[i].empty();
    Env env = {{"HOME", (prog_[i] / "home").string()},
               {"SDL_AUDIODRIVER", "dummy"},
               {"ASAN_OPTIONS", "detect_leaks=0"},
               {"TW_PROBE_FRAMES", std::to_string(frames)},
               {"TW_PROBE_REPORT", (prog_[i] / "report.txt").string()},
               {"TW_PROBE_LOG", (prog_[i] / "probe.log").string()},
               {"TW_PROBE_TICK_DIGESTS", "1"}};
    if (windowed) env.push_back({"DISPLAY", display_[i]});
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv;
    if (own_folder) argv = {"env", "-C", prog_[i].string()};
    const std::vector<std::string> cmd = {
        (prog_[i] / "tarnwheel").string(), windowed ? "--no-launcher" : "--headless", "--game", TW_DEMO_TOML, "--disc", disc,
        "--memcard-dir", (prog_[i] / "saves").string(), "--net-slot", std::to_string(i), "--net-bind",
        "127.0.0.1:" + std::to_string(port_[i]), "--net-peer", "127.0.0.1:" + std::to_string(port_[1 - i]),
        "--net-session-id", session_};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return peer_[i].start(argv, env);
  }

  // The probe log's lines of peer `i` that start with `kind`; with `after`,
  // only those following the first line that starts with `after`.
  std::vector<std::string> lines(int i, const char* kind, const char* after = nullptr) {
    std::vector<std::string> out;
    std::istringstream in(read_text(prog_[i] / "probe.log"));
    std::string line;
    bool on = after == nullptr;
    while (std::getline(in, line)) {
      if (!on) on = line.rfind(after, 0) == 0;
      else if (line.rfind(kind, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // The one file of save slot `slot` below a folder (`skip` left out), or an
  // empty path. The host writes its own slots beside the netplay sandbox,
  // the guest into it.
  static fs::path slot_file(const fs::path& dir, int slot, const fs::path& skip = {}) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "_slot%02d.pst", slot);
    fs::path found;
    if (!fs::exists(dir)) return found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path() == skip) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().filename().string().find(tail) != std::string::npos) found = it->path();
    }
    return found;
  }
  fs::path host_slot(int slot) { return slot_file(prog_[0] / "saves", slot, prog_[0] / "saves/netplay"); }
  fs::path guest_slot(int slot) { return slot_file(prog_[1] / "saves/netplay", slot); }

  uint32_t salt_;
  TempDir dir_;
  fs::path prog_[2];
  int port_[2] = {0, 0};
  std::string session_;
  std::string display_[2];  // empty: headless
  ChildProcess peer_[2];
};

}  // namespace product_pair

#endif  // TW_PRODUCT_DIR
