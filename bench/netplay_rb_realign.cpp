// What a live realign costs on the demo disc: the boot ROM and the demo run
// headless for 120 frames, the rollback core is bound to a session and
// holds a snapshot of that machine; one iteration queues a realign to it and
// applies the pending load (the ring snapshot, the restore resyncs, the
// choice of the safe resume PC) (the bar: under 3 ms). The resume itself is
// the scheduler's escape to that PC, which needs a running scheduler; it
// clears a few counters and jumps, so it is left out here.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/bench_netplay.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "ui/boot_state.h"

namespace {

void BM_LiveRealign(benchmark::State& state) {
  CPUState* cpu = bench_netplay::booted_demo();
  if (!cpu) return state.SkipWithError("the demo did not run");
  bench_netplay::RollbackCore* core = bench_netplay::bind_rollback_core(cpu, 9);
  if (!core) return state.SkipWithError("no session");
  RbeSnapRing* ring = psx_netplay_rb_ring();
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  constexpr uint32_t kTick = 300;
  if (!ring || !netplay_snap_ring_save(ring, kTick, cpu, core->bios_checksum, core->entry_pc)) {
    bench_netplay::unbind_rollback_core(core);
    return state.SkipWithError("no snapshot");
  }
  vnet_session_set_sim_tick(core->session, kTick + 40);
  uint64_t realigns = 0;
  for (auto _ : state) {
    psx_netplay_rb_schedule_live_realign(kTick, "bench");
    try_apply_pending_load(cpu);
    // Applied: only the resume is left pending.
    if (cpu->pc != psx_netplay_rb_sticky_bb_pc() || !psx_netplay_rb_load_pending()) {
      state.SkipWithError("the realign did not apply");
      break;
    }
    realigns++;
  }
  state.counters["realigns"] = double(realigns);
  bench_netplay::unbind_rollback_core(core);
  gpu_vram_dirty_set_tracking(0);
}

}  // namespace

BENCHMARK(BM_LiveRealign)->Unit(benchmark::kMillisecond);
