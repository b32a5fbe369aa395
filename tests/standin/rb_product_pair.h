// Two demo products (the probe build) on 127.0.0.1 in a rollback match,
// headless, each in a folder of its own: starting them with the probe's
// switches, waiting for both ends, and reading what they recorded (the
// probe log's lines, the last core digest of each simulation tick, the
// episodes' BEGIN-to-commit times, the count of a stderr line and the first
// divergence reported).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/standin/product_pair.h"
#include "tests/support/testsupport.h"

#ifdef TW_PRODUCT_DIR

namespace rb_product {

using namespace tw_test;

class Pair : public product_pair::Peers {
 protected:
  Pair() : Peers(3) {}

  bool start(int i, int frames, const product_pair::Env& extra) {
    product_pair::Env env = {{"PSX_NET_MODE", "rb"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return start_peer(i, frames, env, true);
  }

  // The last core digest the probe recorded for each simulation tick.
  std::map<long, std::string> last_core(int i) {
    std::map<long, std::string> out;
    for (const std::string& line : lines(i, "core ")) {
      std::istringstream in(line.substr(5));
      long tick = -1;
      std::string digest;
      if (in >> tick >> digest) out[tick] = digest;
    }
    return out;
  }

  // The last core digest of each simulation tick, one map per run of ticks:
  // a netplay load restarts the ticks from 0, so each "netloaded" line of
  // the probe log begins a new map.
  std::vector<std::map<long, std::string>> core_legs(int i) {
    std::vector<std::map<long, std::string>> out(1);
    std::istringstream in(read_text(prog_[i] / "probe.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("netloaded ", 0) == 0) out.emplace_back();
      if (line.rfind("core ", 0) != 0) continue;
      std::istringstream fields(line.substr(5));
      long tick = -1;
      std::string digest;
      if (fields >> tick >> digest) out.back()[tick] = digest;
    }
    return out;
  }

  // The BEGIN-to-commit times of the episodes a peer began or followed and
  // committed, in milliseconds (the probe's "rbtime" records); `led` keeps
  // only those it began itself. An episode aborted or still open is left out.
  std::vector<double> begin_to_commit_ms(int i, bool led = false) {
    std::map<long, std::pair<unsigned long long, bool>> open;
    std::vector<double> out;
    for (const std::string& line : lines(i, "rbtime ")) {
      long epoch = -1;
      unsigned from_peer = 0;
      unsigned long long us = 0;
      if (std::sscanf(line.c_str(), "rbtime begin epoch=%ld from_peer=%u us=%llu", &epoch, &from_peer, &us) == 3) {
        open[epoch] = {us, from_peer == 0};
      } else if (std::sscanf(line.c_str(), "rbtime commit epoch=%ld us=%llu", &epoch, &us) == 2) {
        const auto it = open.find(epoch);
        if (it == open.end()) continue;
        if (!led || it->second.second) out.push_back(double(us - it->second.first) / 1000.0);
        open.erase(it);
      } else if (std::sscanf(line.c_str(), "rbtime abort epoch=%ld us=%llu", &epoch, &us) == 2) {
        open.erase(epoch);
      }
    }
    return out;
  }

  static size_t count_lines(const std::string& err, const std::string& head) {
    size_t n = 0;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1))
      if (at == 0 || err[at - 1] == '\n') n++;
    return n;
  }

  // The tick of the first "rb FIRST CORE DIVERGE" line, or -1.
  static long first_diverge(const std::string& err) {
    const size_t at = err.find("tarnwheel: rb FIRST CORE DIVERGE sim=");
    if (at == std::string::npos) return -1;
    return std::strtol(err.c_str() + at + 37, nullptr, 10);
  }

  // `host_only` goes to the host (seat 0) alone: the save-state requests.
  void play(int frames, const std::vector<std::pair<std::string, std::string>>& extra,
            const std::vector<std::pair<std::string, std::string>>& host_only = {}) {
    auto host = extra;
    host.insert(host.end(), host_only.begin(), host_only.end());
    ASSERT_TRUE(start(0, frames, host));
    ASSERT_TRUE(start(1, frames, extra));
    for (int i = 0; i < 2; i++) ASSERT_EQ(peer_[i].wait(600000), 0) << peer_[i].err();
    for (int i = 0; i < 2; i++)
      EXPECT_NE(peer_[i].err().find("tarnwheel: rb snap ring ready depth=40 snap_interval=16 tip_dense=8\n"),
                std::string::npos)
          << peer_[i].err();
  }

};

}  // namespace rb_product

#endif  // TW_PRODUCT_DIR
