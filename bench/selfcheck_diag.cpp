// What the determinism self-check and the netplay diagnostics cost:
// - every per-tick diagnostics hook with all switches off (the session-log
//   tick, the pad-edge line and the pad-trace stage and SIO lines, the CD
//   bisect tick, the self-check's present question; the bar: under 5 ns per
//   tick together);
// - one self-check digest set on the demo disc after 120 frames (core parts,
//   GPU with VRAM, aux, CD-ROM, scratchpad, DMA and the serial port's parts;
//   under 2 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bench_netplay.h"
#include "core/hooks/session_hooks.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_diag.h"

namespace {

void BM_DiagHooksOffPerTick(benchmark::State& state) {
  for (const char* v : {"PSX_NET_DIAG", "PSX_RB_PAD_LOG", "PSX_RB_PAD_TRACE", "PSX_START_BISECT",
                        "PSX_START_CONSUMER", "PSX_RB_CD_BISECT", "PSX_RB_SELFCHECK"})
    unsetenv(v);
  uint32_t tick = 0;
  uint16_t old_b = 0xFFFF;
  int sink = 0;
  for (auto _ : state) {
    const uint16_t new_b = uint16_t(0xFFFF ^ (tick & 8));
    // As the driver calls them: each behind its caller's switch test.
    if (np_diag_log_maybe()) psx_netplay_diag_tick();
    if (np_diag_pad_maybe()) {
      np_pad_log_edge("local", 0, tick, old_b, new_b);
      np_pad_trace_stage(tick, old_b, new_b);
    }
    if (np_diag_pad_maybe()) np_pad_trace_sio(0, tick, old_b, new_b);
    if (np_cd_bisect_maybe()) np_cd_bisect_tick(tick);
    sink += psx_selfcheck_defer_present();
    old_b = new_b;
    ++tick;
    benchmark::DoNotOptimize(sink);
  }
}

void BM_SelfcheckDigestSet(benchmark::State& state) {
  CPUState* demo = bench_netplay::booted_demo();
  if (!demo) return state.SkipWithError("the demo did not run");
  uint32_t d = 0, core[6], sio[5];
  for (auto _ : state) {
    CPUState copy = *demo;
    netplay_core_digest_parts(&copy, core);
    d ^= core[5];
    d ^= netplay_av_digest();
    d ^= netplay_aux_digest();
    d ^= netplay_cdrom_digest();
    d ^= netplay_spad_digest();
    d ^= netplay_dma_digest();
    netplay_sio_digest_parts(sio);
    benchmark::DoNotOptimize(d ^= sio[4]);
  }
}

BENCHMARK(BM_DiagHooksOffPerTick);
BENCHMARK(BM_SelfcheckDigestSet)->Unit(benchmark::kMicrosecond);

}  // namespace
