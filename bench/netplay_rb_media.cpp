// What rollback's video rules cost every admitted tick: the media tracker
// and the window queries admission asks (no guessed input, rewind deferred,
// desync hold, heal sticky, settle, unlock grace, an unsafe tick), together
// under 1 us. Measured with no movie ever seen and inside the lockstep after
// a movie, where the tracker also asks hash confirmation each pass.
#include <benchmark/benchmark.h>

#include "bench/bench_netplay.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb_state.h"

namespace {

using bench_netplay::start_rollback_solo;

int admission_asks(uint32_t tick) {
  int n = rb_in_fmv_lockstep_window();
  n += rb_in_fmv_defer_rewind_window();
  n += psx_netplay_rb_fmv_desync_hold();
  n += psx_netplay_rb_post_fmv_heal_sticky();
  n += psx_netplay_rb_fmv_settle_active();
  n += psx_netplay_rb_fmv_unlock_grace_active();
  n += rb_fmv_tick_unsafe_for_episode(tick);
  return n;
}

void run(benchmark::State& state, uint32_t from, uint32_t span) {
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t t = from + (i++ % span);
    vnet_session_set_sim_tick(netplay_session(), t);
    benchmark::DoNotOptimize(admission_asks(t));
  }
}

void BM_MediaTickNoMovie(benchmark::State& state) {
  if (!start_rollback_solo()) return state.SkipWithError("no session");
  run(state, 1000, 100000);
  psx_netplay_shutdown();
}

void BM_MediaTickInLockstep(benchmark::State& state) {
  if (!start_rollback_solo()) return state.SkipWithError("no session");
  // A movie ended at 1000; the ticks stay before its lockstep minimum, so
  // the tracker counts matches every pass and logs nothing.
  g_rbc.fmv_media_lo = 700;
  g_rbc.fmv_media_hi = 999;
  g_rbc.fmv_media_end_sim = 1000;
  g_rbc.fmv_settle_until = 1024;
  g_rbc.fmv_lockstep_until = 1180;
  run(state, 1001, 178);
  psx_netplay_shutdown();
}

}  // namespace

BENCHMARK(BM_MediaTickNoMovie);
BENCHMARK(BM_MediaTickInLockstep);
