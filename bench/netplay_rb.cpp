// What rollback costs on the demo disc: the boot ROM and the demo run
// headless for 120 frames, then
// - a snapshot of the whole machine into the rollback ring with no VRAM row
//   dirty since the previous one (the bar: under 1.2 ms), and a load of it
//   back (under 1.5 ms);
// - the ring as a match fills it: the demo plays on and every 1 or 16
//   frames (every tick while replaying; the snapshot interval of live play)
//   its state goes into a 40-deep ring, 80 saves, so the ring runs full and
//   evicts; then every held snapshot is loaded back, oldest and newest in
//   turn. The bar: a save and a load each under 1 ms of the core's time,
//   the ring's memory under 64 MB (a flat copy of 40 states would be about
//   147 MB). Counters: mean and worst save and load in ms of the thread's
//   CPU time, the ring's bytes at their most, the bytes 40 whole copies
//   would take and one state's size;
// - one pass of the wire reconciliation over its 64-tick window when no
//   input is new (under 20 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/bench_netplay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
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

// The ring as a match fills it, from the machine's per-frame hook.
struct MatchRun {
  CPUState cpu;
  RbeSnapRing* ring;
  uint32_t interval, frames, saves;
  bool failed;
  double save_ms, save_max_ms;
  uint64_t ring_max_bytes, state_bytes;
};
MatchRun s_match;
GpuVblankCallback s_machine_vblank = nullptr;
constexpr uint32_t kWarmFrames = 120, kMatchSaves = 80;

// This thread's CPU time in ms: what a save or load costs its core, without
// the time other work on a shared machine takes the core away.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void on_match_frame() {
  MatchRun& m = s_match;
  if (m.ring && ++m.frames > kWarmFrames && (m.frames - kWarmFrames) % m.interval == 0 && m.saves < kMatchSaves) {
    const double t0 = cpu_ms();
    if (!netplay_snap_ring_save(m.ring, m.saves, &m.cpu, 1, 2)) m.failed = true;
    const double ms = cpu_ms() - t0;
    m.saves++;
    m.save_ms += ms;
    m.save_max_ms = std::max(m.save_max_ms, ms);
    m.ring_max_bytes = std::max(m.ring_max_bytes, rbe_snap_ring_bytes(m.ring));
  }
  if (s_machine_vblank) s_machine_vblank();
}

}  // namespace

extern "C" {
void __real_gpu_set_vblank_callback(GpuVblankCallback cb);
void __wrap_gpu_set_vblank_callback(GpuVblankCallback cb) {
  s_machine_vblank = cb;
  __real_gpu_set_vblank_callback(cb ? on_match_frame : nullptr);
}
}

namespace {

void BM_SnapRingMatch(benchmark::State& state) {
  // Loads print their timing line; it is not what is measured.
  if (!std::freopen("/dev/null", "w", stderr)) std::abort();
  MatchRun& m = s_match;
  for (auto _ : state) {
    m = MatchRun{};
    m.interval = uint32_t(state.range(0));
    m.ring = rbe_snap_ring_create(RBE_SNAP_RING_DEFAULT_DEPTH);
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    StandinMachineRun run{};
    run.frames = int32_t(kWarmFrames + kMatchSaves * m.interval) + 1;
    run.buttons = 0xFFFF;
    const bool ran = standin_machine_run(&m.cpu, TW_BOOTROM, TW_DEMO_CUE, &run) == 0;
    RbeSnapRing* ring = m.ring;
    m.ring = nullptr;
    if (!ran || m.failed || m.saves != kMatchSaves) {
      rbe_snap_ring_destroy(ring);
      return state.SkipWithError("the demo did not fill the ring");
    }
    uint64_t size = 0;
    rbe_snap_ring_peek(ring, rbe_snap_ring_newest_tick(ring), &size);
    m.state_bytes = size;
    // Oldest and newest in turn: each load finds the most bytes changed
    // since the one before.
    const uint32_t lo = rbe_snap_ring_oldest_tick(ring), hi = rbe_snap_ring_newest_tick(ring);
    double load_ms = 0, load_max_ms = 0;
    uint32_t loads = 0;
    CPUState cpu = m.cpu;
    for (uint32_t k = 0; lo + k <= hi - k; ++k) {
      for (const uint32_t t : {lo + k, hi - k}) {
        const double t0 = cpu_ms();
        if (!netplay_snap_ring_load(ring, t, &cpu, 1, 2)) {
          rbe_snap_ring_destroy(ring);
          return state.SkipWithError("load refused");
        }
        const double ms = cpu_ms() - t0;
        load_ms += ms;
        load_max_ms = std::max(load_max_ms, ms);
        loads++;
      }
    }
    // The peek buffer the loads filled counts too.
    m.ring_max_bytes = std::max(m.ring_max_bytes, rbe_snap_ring_bytes(ring));
    state.SetIterationTime((m.save_ms + load_ms) / 1000.0);
    state.counters["save_ms"] = m.save_ms / m.saves;
    state.counters["save_max_ms"] = m.save_max_ms;
    state.counters["load_ms"] = load_ms / loads;
    state.counters["load_max_ms"] = load_max_ms;
    state.counters["ring_MB"] = double(m.ring_max_bytes) / 1e6;
    state.counters["flat_MB"] = double(m.state_bytes) * RBE_SNAP_RING_DEFAULT_DEPTH / 1e6;
    state.counters["state_MB"] = double(m.state_bytes) / 1e6;
    rbe_snap_ring_destroy(ring);
    gpu_vram_dirty_set_tracking(0);
  }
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
BENCHMARK(BM_SnapRingMatch)->Arg(1)->Arg(16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileNothingNew)->Unit(benchmark::kMicrosecond);
