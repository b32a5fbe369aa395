// The two-core rollback harness shared by the episode and realign tests:
// a real session, input history, hash confirmation and snapshot ring bound
// to the rollback core, a scripted clock, and a script of the rollback
// messages sent and taken. The wrappers that read the script live in
// netplay_rb_episode_test.cpp (one definition for the test program).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/protocol/vnet_protocol.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "tests/netplay/rb_bound_core.h"

namespace rb_harness {

struct Sync {
  uint32_t epoch, a, b, c;
  uint8_t seat, kind, flags;
};
struct Rows {
  uint32_t epoch, base, target;
  uint8_t seat;
  uint32_t first;
  int count;
};
struct Post {
  uint32_t epoch, tip, dig, av;
};

struct Script {
  bool on = false;
  uint64_t clock = 0;
  std::vector<Sync> sent_sync;
  std::vector<Rows> sent_rows;
  // The ticks of the frame commits sent.
  std::vector<uint32_t> sent_commits;
  std::deque<Sync> in_sync;
  std::deque<Rows> in_rows;
  std::deque<Post> in_post;
  // The realign step: realigns queued, the answer to a peer ABORT's realign
  // tick and the tick it would pick (0 none).
  std::vector<uint32_t> realigns;
  std::vector<uint32_t> honored;
  int honor_answer = 0;
  uint32_t pick_tip = 0;
  // Remote input: when scripted, the ticks whose input has not arrived.
  bool remote_scripted = false;
  std::vector<uint32_t> remote_missing;
  // The realign step runs for real (its tests) instead of being recorded.
  bool realign_real = false;
};
extern Script g;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class RbEpisode : public rb_test::BoundCore {
 protected:
  void SetUp() override {
    g = Script{};
    g.on = true;
    g.clock = 100000;
    make_session(9);
    bind_core();
    start_core();
    ASSERT_NE(psx_netplay_rb_ring(), nullptr);
  }
  void TearDown() override {
    rb_episode_enable_begin(1);
    stop_core();
    g = Script{};
  }
  void snaps_every_16(uint32_t through) {
    for (uint32_t t = 0; t <= through; t += 16)
      rbe_snap_ring_store(psx_netplay_rb_ring(), t, static_cast<uint8_t*>(malloc(4)), 4);
  }
  // Begins an episode for the mismatch; returns the log.
  std::string begin(uint32_t mismatch, int seat, int* rc = nullptr) {
    CaptureStderr();
    const int r = psx_netplay_rb_begin_rewind(mismatch, seat);
    if (rc) *rc = r;
    return GetCapturedStderr();
  }
  // (The program scripts the core's own activity query for other tests.)
  static bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
  std::string pump() {
    CaptureStderr();
    psx_netplay_rb_pump();
    return GetCapturedStderr();
  }
};

}  // namespace rb_harness
