// The rollback engine's per-tick paths: one admission attempt with one
// remote miss (pre-admit, the miss decision, post-admit, no line due), a
// hold-last invention that searches the whole window, and sealing 24 ticks
// for eight seats from the input history.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "net/rollback/rbe_input_hist.h"
#include "net/rollback/rbe_sched.h"
#include "net/rollback/vnet_rollback.h"

namespace {

// Times three paths in isolation, with stub callbacks and hand-made inputs in place of a live
// session. The admission benchmark drives the scheduler through a binding to its own locals and
// moves one tick per attempt under a clock that stands still. The other two fill an input history
// first and then read it back over and over, directly or through a row callback. Each of those two
// checks its result after the loop, so a run that did no real work is reported as an error.
uint32_t g_clock = 1000;
uint32_t fixed_now(void*) { return g_clock; }
uint32_t fixed_rtt(void*) { return 30; }
bool no(void*) { return false; }

void BM_AdmissionAttemptWithOneMiss(benchmark::State& state) {
  int32_t delay = 4, pcap = 8, seat = 0;
  RbeSchedBinding b{};
  b.delay_ref = &delay;
  b.prediction_ref = &pcap;
  b.local_seat_ref = &seat;
  b.now_ms = fixed_now;
  b.rtt_ms = fixed_rtt;
  b.episode_active = no;
  b.tip_holding = no;
  b.lockstep_no_invent = no;
  b.media_active = no;
  rbe_sched_bind(&b);
  uint32_t sim = 100;
  VNetSessionStats st{};
  // The once-only lines print before timing starts.
  for (int i = 0; i < 4; i++) {
    // Ticks 100 to 103 are used up here, so timing starts at 104.
    st.sim_tick = sim;
    st.remote_high_tick = sim + 1;
    st.remote_lead = 1;
    rbe_sched_pre_admit(sim, sim, &st);
    rbe_sched_on_remote_miss(1, sim, sim + 2, &st, pcap, nullptr);
    rbe_sched_post_admit(false);
    sim++;
  }
  for (auto _ : state) {
    // A fresh remote tip one tick short: the gap-1 grace waits.
    st.sim_tick = sim;
    // At sim 104 the remote tip is 105 and the missed tick is 106, one past it; moving all three
    // together keeps that gap on every iteration.
    st.remote_high_tick = sim + 1;
    st.remote_lead = 1;
    const char* why = nullptr;
    int stall = rbe_sched_pre_admit(sim, sim, &st);
    stall |= rbe_sched_on_remote_miss(1, sim, sim + 2, &st, pcap, &why);
    rbe_sched_post_admit(false);
    benchmark::DoNotOptimize(stall);
    benchmark::DoNotOptimize(why);
    sim++;
  }
  // The binding points at this function's locals, so it has to be dropped before they go out of
  // scope.
  rbe_sched_bind(nullptr);
}
BENCHMARK(BM_AdmissionAttemptWithOneMiss);

void BM_InventHoldLastWholeWindow(benchmark::State& state) {
  auto h = std::make_unique<RbeInputHistory>();
  rbe_ih_reset(h.get(), 2);
  RbeInputFrame last{};
  // Tick 873 is the one filled cell, 127 ticks before the requested 1000.
  last.tick = 1000 - 127;
  last.buttons = 0xFFEF;
  last.present = 1;
  rbe_ih_put(h.get(), 1, &last);
  RbeInputFrame out{};
  for (auto _ : state) {
    rbe_ih_invent_hold_last(h.get(), 1, 1000, &out);
    benchmark::DoNotOptimize(out);
  }
  if (out.buttons != 0xFFEF) state.SkipWithError("the search did not reach the oldest cell");
}
BENCHMARK(BM_InventHoldLastWholeWindow);

bool history_row(void* user, unsigned seat, unsigned tick, RbeInputFrame* row) {
  // The user pointer is the history set in ops.user, so that history must outlive the rollback
  // object.
  return rbe_ih_get(static_cast<const RbeInputHistory*>(user), int(seat), tick, row);
}
int load_state(void*, uint32_t) { return 0; }
int advance_sim(void*) { return 0; }

void BM_SealTwentyFourTicksEightSeats(benchmark::State& state) {
  auto h = std::make_unique<RbeInputHistory>();
  rbe_ih_reset(h.get(), 8);
  for (int seat = 0; seat < 8; seat++)
    for (uint32_t t = 500; t < 524; t++) {
      RbeInputFrame f{};
      f.tick = t;
      // Buttons vary by tick, for example 0xFE0B at tick 500.
      f.buttons = uint16_t(0xFFFF ^ t);
      f.present = 1;
      rbe_ih_put(h.get(), seat, &f);
    }
  VNetRollbackConfig c{0, 4, 0, 8, 24, 0, 24};
  VNetRollbackHostOps ops{};
  ops.user = h.get();
  ops.load_state = load_state;
  ops.advance_sim = advance_sim;
  ops.get_input_row = history_row;
  VNetRollback* rb = vnet_rb_create(&c, &ops);
  for (auto _ : state) {
    // Both ends count: 500 to 523 is 24 ticks, matching the rows filled above.
    vnet_rb_seal_inputs(rb, 500, 523);
    benchmark::DoNotOptimize(vnet_rb_get_seal_span(rb));
  }
  if (!vnet_rb_all_peer_seal_rows_complete(rb)) state.SkipWithError("rows missing");
  vnet_rb_destroy(rb);
}
BENCHMARK(BM_SealTwentyFourTicksEightSeats);

}  // namespace
