// What netplay costs per tick on the demo disc: the boot ROM and the demo run
// headless for 120 frames, then
// - the core digest (CPU, system timing, timers, 2 MiB of RAM, dirty map;
//   the bar: under 0.5 ms);
// - the device digests taken every 32nd tick (GPU registers with VRAM, the
//   extended baseline over SPU with its RAM, MDEC, CD-ROM, scratchpad, DMA
//   and serial port, and the serial port's five parts; under 1 ms together);
// and, over two peers on 127.0.0.1 (the driver at seat 0, a bare session at
// seat 1), one tick of driver work: stage the local pad, poll admission
// until admitted, finish the frame (under 100 us, the peer's own admit and
// advance included).
#include <benchmark/benchmark.h>

#include "bench/bench_netplay.h"
#include "core/hooks/session_hooks.h"
#include "host/frame/frame_calls.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"

namespace {

using bench_netplay::booted_demo;

void BM_DemoCoreDigest(benchmark::State& state) {
  CPUState* demo = booted_demo();
  if (!demo) return state.SkipWithError("the demo did not run");
  uint32_t d = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d ^= netplay_core_digest(demo));
}

void BM_DemoDeviceDigests(benchmark::State& state) {
  if (!booted_demo()) return state.SkipWithError("the demo did not run");
  uint32_t d = 0, parts[5];
  for (auto _ : state) {
    d ^= netplay_av_digest();
    d ^= netplay_baseline_ext_digest();
    netplay_sio_digest_parts(parts);
    benchmark::DoNotOptimize(d ^= parts[4]);
  }
}

void BM_DriverTickLoopbackPair(benchmark::State& state) {
  VNetSession* peer = bench_netplay::start_driver_with_peer(0);
  if (!peer) return state.SkipWithError("the pair never ran");
  const PsxNetPad pad = {0xFFEF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  int64_t ticks = 0;
  for (auto _ : state) {
    const uint32_t peer_tick = vnet_session_sim_tick(peer);
    bool mine = false, theirs = false;
    psx_netplay_stage_local(&pad);
    while (!mine || !theirs) {
      if (!mine && psx_netplay_poll_admit()) {
        psx_netplay_finish_frame();
        mine = true;
      }
      vnet_session_pump(peer);
      if (!theirs && vnet_session_try_admit(peer, peer_tick)) {
        vnet_session_advance(peer);
        theirs = true;
      }
    }
    ticks++;
  }
  state.counters["ticks"] = double(ticks);
  psx_netplay_shutdown();
  vnet_session_destroy(peer);
}

}  // namespace

BENCHMARK(BM_DemoCoreDigest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoDeviceDigests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverTickLoopbackPair)->Unit(benchmark::kMicrosecond);
