// What rollback costs on the demo disc: the boot ROM and the demo run
// headless for 120 frames, then
// - a snapshot of the whole machine into the rollback ring with no VRAM row
//   dirty since the previous one (the bar: under 1.2 ms), and a load of it
//   back (under 1.5 ms);
// - one pass of the wire reconciliation over its 64-tick window when no
//   input is new (under 20 us).
#include <benchmark/benchmark.h>

#include "bench/bench_netplay.h"
#include "gpu/gpu_vram_dirty.h"
#include "netplay/netplay_state_digest.h"
#include "netplay/psx_netplay.h"
#include "netplay/psx_netplay_rb.h"
#include "ui/boot_state.h"

namespace {

using bench_netplay::booted_demo;

void BM_SnapRingSave(benchmark::State& state) {
  CPUState* demo = booted_demo();
  if (!demo) return state.SkipWithError("the demo did not run");
  RbeSnapRing* ring = rbe_snap_ring_create(40);
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  // A full ring, as in a match: each save replaces the oldest snapshot
  // (the first save also fills the VRAM mirror).
  uint32_t tick = 0;
  for (; tick < 40; tick++) netplay_snap_ring_save(ring, tick, demo, 1, 2);
  for (auto _ : state) {
    if (!netplay_snap_ring_save(ring, tick++, demo, 1, 2)) return state.SkipWithError("save refused");
  }
  state.counters["dirty_rows"] = boot_state_last_vram_dirty_rows();
  rbe_snap_ring_destroy(ring);
  gpu_vram_dirty_set_tracking(0);
}

void BM_SnapRingLoad(benchmark::State& state) {
  CPUState* demo = booted_demo();
  if (!demo) return state.SkipWithError("the demo did not run");
  RbeSnapRing* ring = rbe_snap_ring_create(40);
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  netplay_snap_ring_save(ring, 7, demo, 1, 2);
  CPUState cpu = *demo;
  for (auto _ : state) {
    if (!netplay_snap_ring_load(ring, 7, &cpu, 1, 2)) return state.SkipWithError("load refused");
  }
  rbe_snap_ring_destroy(ring);
  gpu_vram_dirty_set_tracking(0);
}

void BM_ReconcileNothingNew(benchmark::State& state) {
  if (!bench_netplay::start_rollback_solo()) return state.SkipWithError("no session");
  RbeInputHistory* h = psx_netplay_rb_history();
  // Every row of the window holds its tick's input already.
  for (uint32_t t = 36; t <= 100; t++) {
    for (int seat = 0; seat < 2; seat++) {
      RbeInputFrame row{};
      row.tick = t;
      row.buttons = 0xFFFF;
      row.present = 1;
      rbe_ih_put(h, seat, &row);
    }
  }
  vnet_session_set_sim_tick(netplay_session(), 100);
  for (auto _ : state) np_rollback_reconcile_wire();
  psx_netplay_shutdown();
}

}  // namespace

BENCHMARK(BM_SnapRingSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapRingLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileNothingNew)->Unit(benchmark::kMicrosecond);
