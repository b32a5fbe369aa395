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

#include "net/vnet_protocol.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_state.h"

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

inline void sample_local(uint32_t, VNetInputFrame* out, void*) {
  out->length = 8;
  out->payload[0] = out->payload[1] = 0xFF;
  out->valid = 1;
}
inline void publish(uint32_t, const VNetInputFrame*, int, void*) {}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class RbEpisode : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Script{};
    g.on = true;
    g.clock = 100000;
    VNetSessionConfig sc{};
    sc.seats = 2;
    sc.delay = 2;
    sc.redundancy = 3;
    sc.session_id = 9;
    sc.magic = kVNetMagic;
    VNetSessionCallbacks cb{};
    cb.sample_local = sample_local;
    cb.publish = publish;
    session_ = vnet_session_create(&sc, &cb);
    ASSERT_NE(session_, nullptr);
    hist_.reset(new RbeInputHistory);
    rbe_ih_reset(hist_.get(), 2);
    hc_.reset(new RbeHashConfirm);
    rbe_hc_reset(hc_.get());
    PsxNetplayRbBinding b{};
    b.session = &session_;
    b.cpu = &cpu_ptr_;
    b.history = hist_.get();
    b.hash_confirm = hc_.get();
    b.bios_checksum = &bios_;
    b.entry_pc = &entry_;
    b.seats = &seats_;
    b.local_seat = &local_;
    b.input_delay = &delay_;
    psx_netplay_rb_bind(&b);
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    ASSERT_NE(psx_netplay_rb_ring(), nullptr);
  }
  void TearDown() override {
    rb_episode_enable_begin(1);
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    vnet_session_destroy(session_);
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

  VNetSession* session_ = nullptr;
  CPUState* cpu_ptr_ = nullptr;
  std::unique_ptr<RbeInputHistory> hist_;
  std::unique_ptr<RbeHashConfirm> hc_;
  uint32_t bios_ = 0x1234u, entry_ = 0x80010000u, local_ = 0;
  int32_t seats_ = 2, delay_ = 2;
};

}  // namespace rb_harness
