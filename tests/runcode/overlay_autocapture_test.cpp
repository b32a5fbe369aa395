// Autocapture with the frame counter, the millisecond clock and the code
// provider scripted: its gates, the sampling thresholds, write retries and
// the provider back-off. The snapshots are real files written by the real
// writer thread. Each test starts far beyond the frames and times of any
// test before it in the same process.
#include "runcode/overlay_autocapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/machine/fntrace.h"
#include "core/hooks/interp_hooks.h"
#include "core/hooks/session_hooks.h"
#include "runcode/code_provider.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_capture.h"
#include "tests/runcode/capture_seams.h"
#include "tests/support/testsupport.h"

extern "C" {
uint64_t __real_psx_host_mono_ms(void);
void __real_psx_host_sleep_ms(uint32_t ms);
const PsxCodeProvider* __real_code_provider_active(void);

uint64_t __wrap_psx_host_mono_ms(void) {
  auto& s = tw_test::capture_seams();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.clock_on ? s.clock_ms : __real_psx_host_mono_ms();
}
void __wrap_psx_host_sleep_ms(uint32_t ms) {
  auto& s = tw_test::capture_seams();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.recording) {
      s.sleeps.push_back(ms);
      ms = 1;
    }
  }
  __real_psx_host_sleep_ms(ms);
}
const PsxCodeProvider* __wrap_code_provider_active(void) {
  auto& s = tw_test::capture_seams();
  return s.provider ? s.provider : __real_code_provider_active();
}
}  // extern "C"

namespace tw_test {
CaptureSeams& capture_seams() {
  static CaptureSeams s;
  return s;
}
}  // namespace tw_test

namespace {

using namespace tw_test;

struct FakeProvider {
  int busy = 0, accept = 1, requests = 0;
} g_fake;

const PsxCodeProvider kFake = {
    "fake", [] { return 1; }, [] { return ++g_fake.requests, g_fake.accept; }, [] { return g_fake.busy; }, [] {}};

uint64_t s_base_frame = 10000000, s_base_ms = 100000000000ull;

struct Gates {
  int active, write_state, job_pending, request_pending;
  uint32_t job_retries, request_attempts;
};
Gates gates() {
  Gates g{};
  overlay_autocapture_get_gates(&g.active, &g.write_state, &g.job_pending, &g.job_retries, &g.request_pending,
                                &g.request_attempts);
  return g;
}

class Autocapture : public ::testing::Test {
 protected:
  TempDir dir_;
  uint64_t frame_ = 0, ms_ = 0;

  void SetUp() override {
    s_base_frame += 100000000;
    s_base_ms += 100000000000ull;
    frame_ = s_base_frame;
    ms_ = s_base_ms;
    g_fake = FakeProvider{};
    capture_seams().provider = &kFake;
    {
      std::lock_guard<std::mutex> lock(capture_seams().mutex);
      capture_seams().clock_on = true;
    }
    ASSERT_EQ(overlay_capture_set_path((dir_ / "overlay_captures.json").c_str()), 1);
    overlay_capture_configure_history(0, nullptr, nullptr);
    capture_clear_exec_pages(0, 511);
    capture_seams().record_sleeps(true);  // a writer's retries do not wait in these tests
  }
  void TearDown() override {
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_autocapture_set_enabled(0);
    overlay_capture_set_enabled(0);
    capture_seams().provider = nullptr;
    capture_seams().record_sleeps(false);
    std::lock_guard<std::mutex> lock(capture_seams().mutex);
    capture_seams().clock_on = false;
  }
  void activate() {
    CPUState cpu{};
    fntrace_mark_game_started(&cpu);
    overlay_capture_set_enabled(1);
    const uint8_t w[4] = {1, 2, 3, 4};
    overlay_capture_on_dma(0x150000, 4, w);
    ASSERT_EQ(overlay_capture_is_active(), 1);
    overlay_autocapture_set_enabled(1);
  }
  std::string tick(uint64_t frame, uint64_t ms) {
    frame_ = frame;
    ms_ = ms;
    s_frame_count = frame;
    {
      std::lock_guard<std::mutex> lock(capture_seams().mutex);
      capture_seams().clock_ms = ms;
    }
    overlay_autocapture_tick();
    return overlay_autocapture_gate_name();
  }
  static void run_code(uint32_t off) { g_dirty_ram_exec_pc_bitmap[off >> 7] |= 1u << ((off >> 2) & 31); }
  static void wait_written() {
    for (int i = 0; i < 10000 && gates().write_state != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gates().write_state, 2);
  }
  // A sample with enough new code at frame f; the snapshot's write is
  // waited for and joined by the tick of the next frame.
  void snapshot_at(uint64_t f, uint64_t ms) {
    g_dirty_window_dispatches += 200;
    tick(f, ms);
    ASSERT_NE(gates().write_state, 0) << "a snapshot was taken at frame " << f - s_base_frame;
    wait_written();
    tick(f + 1, ms);
    ASSERT_EQ(gates().write_state, 0);
  }
};

TEST_F(Autocapture, BeforeGameStartEveryTickIsDisabled) {
  fntrace_set_game_range(0x80010000u, 0);
  overlay_capture_set_enabled(1);
  overlay_autocapture_set_enabled(1);
  const uint8_t w[4] = {};
  overlay_capture_on_dma(0x150000, 4, w);
  if (overlay_capture_is_active()) GTEST_SKIP() << "capture was activated by an earlier test of this process";
  g_dirty_window_dispatches += 1000;
  for (uint64_t i = 0; i < 300; i += 7) EXPECT_EQ(tick(frame_ + i, ms_ + 100 * i), "disabled");
  EXPECT_EQ(gates().write_state, 0);
  int enabled = 0;
  overlay_autocapture_get_status(&enabled, nullptr, nullptr);
  EXPECT_EQ(enabled, 1);
}

TEST_F(Autocapture, IntervalAndSampleThresholds) {
  activate();
  g_fake.busy = 1;  // the first sample only calibrates
  EXPECT_EQ(tick(frame_, ms_), "none");
  g_fake.busy = 0;
  const uint64_t f0 = frame_, t0 = ms_;
  struct {
    uint64_t df, dt;
    const char* gate;
  } const steps[] = {{1, 1, "interval"}, {119, 1999, "interval"}, {120, 1, "none"},
                     {121, 2, "interval"}, {121, 2002, "none"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.df);
    EXPECT_EQ(tick(f0 + s.df, t0 + s.dt), s.gate);
  }
  EXPECT_EQ(overlay_autocapture_ms_since_sample(), 0u) << "the clock has not moved since";
  {
    std::lock_guard<std::mutex> lock(capture_seams().mutex);
    capture_seams().clock_ms += 25;
  }
  EXPECT_EQ(overlay_autocapture_ms_since_sample(), 25u);

  // 127 dispatches and 99,999 instructions: a sample, no snapshot.
  run_code(0x120000);
  g_dirty_window_dispatches += 127;
  g_dirty_ram_insns_run += 99999;
  EXPECT_EQ(tick(frame_ + 120, ms_), "none");
  uint64_t delta = 0;
  overlay_autocapture_get_status(nullptr, nullptr, &delta);
  EXPECT_EQ(delta, 127u);
  EXPECT_EQ(overlay_autocapture_last_insns_delta(), 99999u);
  EXPECT_EQ(gates().write_state, 0);
  EXPECT_EQ(gates().job_pending, 0);
  // 128 dispatches: a snapshot, and the live record starts a new epoch.
  g_dirty_window_dispatches += 128;
  EXPECT_EQ(tick(frame_ + 120, ms_), "none");
  EXPECT_NE(gates().write_state, 0);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x120000 >> 7], 0u);
  wait_written();
  EXPECT_EQ(tick(frame_ + 1, ms_), "interval");  // joined, requested, then the interval
  EXPECT_EQ(g_fake.requests, 1);
  uint32_t triggers = 0;
  overlay_autocapture_get_status(nullptr, &triggers, nullptr);
  EXPECT_EQ(triggers, 1u);
  EXPECT_NE(read_text(dir_ / "overlay_captures.json").find("\"0x80120000\""), std::string::npos);

  // 100,000 instructions alone also take one (after the back-off of 300 frames).
  run_code(0x121000);
  g_dirty_ram_insns_run += 100000;
  tick(frame_ + 300, ms_);
  EXPECT_NE(gates().write_state, 0);
  wait_written();
  tick(frame_ + 1, ms_);
}

TEST_F(Autocapture, FailedWritesRetryAfterGrowingDelays) {
  activate();
  write_text(dir_ / "afile", "x");
  ASSERT_EQ(overlay_capture_set_path((dir_ / "afile" / "overlay_captures.json").c_str()), 1);
  run_code(0x120000);
  g_dirty_window_dispatches += 200;
  tick(frame_ + 1000, ms_);
  ASSERT_NE(gates().write_state, 0);
  wait_written();
  uint64_t f = frame_ + 1;
  for (uint32_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(tick(f, ms_), "write-busy");  // joined: the write failed
    EXPECT_EQ(gates().job_retries, n);
    EXPECT_EQ(gates().job_pending, 1);
    const uint64_t delay = std::min<uint64_t>(6 * n, 60);
    tick(f + delay - 1, ms_);
    EXPECT_EQ(gates().write_state, 0) << "not yet due";
    tick(f + delay, ms_);
    EXPECT_NE(gates().write_state, 0) << "due after " << delay << " frames";
    wait_written();
    f += delay + 1;
  }
  EXPECT_EQ(g_fake.requests, 0);
}

TEST_F(Autocapture, FutileRequestsDoubleTheBackOffAndAnAcceptedOneResetsIt) {
  activate();
  const uint64_t t = ms_;
  uint64_t snap = frame_ + 1000;
  run_code(0x120000);
  snapshot_at(snap, t);
  ASSERT_EQ(g_fake.requests, 1);  // accepted: back-off 1
  uint32_t backoff = 0, futile = 0;
  overlay_autocapture_get_futility(&backoff, &futile);
  EXPECT_EQ(backoff, 1u);
  // After an accepted request the next snapshot may come 300 frames after
  // the last; after a futile one, back-off x 300 frames after the request.
  uint64_t due = snap + 300;
  uint32_t want = 1;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // The same code again gives the same signature: the request is futile.
    run_code(0x120000);
    g_dirty_window_dispatches += 200;
    tick(due - 150, t);
    EXPECT_EQ(gates().write_state, 0) << "held back until frame " << due - s_base_frame;
    snapshot_at(due, t);
    want = want < 64 ? want * 2 : 64;
    overlay_autocapture_get_futility(&backoff, &futile);
    EXPECT_EQ(backoff, want);
    EXPECT_EQ(futile, uint32_t(i + 1));
    EXPECT_EQ(g_fake.requests, 1) << "a futile request never reaches the provider";
    due = due + 1 + uint64_t(want) * 300;
  }
  // The clock ends the back-off too: 64 x 5 s after the request.
  run_code(0x120000);
  g_dirty_window_dispatches += 200;
  const uint64_t join = due - 64 * 300;
  tick(join + 130, t + 64 * 5000 - 1);
  EXPECT_EQ(gates().write_state, 0);
  snapshot_at(join + 260, t + 64 * 5000);
  // New code: a new signature, accepted, the back-off is 1 again.
  run_code(0x130000);
  snapshot_at(join + 261 + 64 * 300, t + 64 * 5000);
  overlay_autocapture_get_futility(&backoff, &futile);
  EXPECT_EQ(backoff, 1u);
  EXPECT_EQ(futile, 9u);
  EXPECT_EQ(g_fake.requests, 2);
}

TEST_F(Autocapture, RefusedRequestsRetryAndLaterSnapshotsGoOn) {
  activate();
  g_fake.accept = 0;
  uint64_t f = frame_ + 1000;
  run_code(0x120000);
  snapshot_at(f, ms_);
  EXPECT_EQ(g_fake.requests, 1);
  EXPECT_EQ(gates().request_pending, 1);
  EXPECT_EQ(gates().request_attempts, 1u);
  EXPECT_EQ(tick(f + 6, ms_), "interval") << "the pending request does not end the tick";
  EXPECT_EQ(g_fake.requests, 1);
  tick(f + 7, ms_);
  EXPECT_EQ(g_fake.requests, 2);
  EXPECT_EQ(gates().request_attempts, 2u);
  // A later snapshot still happens, and its signature becomes the request.
  run_code(0x142000);
  snapshot_at(f + 400, ms_);
  EXPECT_EQ(gates().request_attempts, 1u);
}

TEST_F(Autocapture, GateNames) {
  const char* want[] = {"none", "write-join", "write-retry", "provider-pending", "disabled", "write-busy",
                        "interval", "none", "none"};
  for (int g = -1; g <= 7; ++g) EXPECT_STREQ(overlay_autocapture_gate_name_of(g), want[g < 0 ? 8 : g]);
}

}  // namespace
