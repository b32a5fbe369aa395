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
#include "gpu/gpu_vram_dirty.h"
#include "net/vnet_protocol.h"
#include "netplay/netplay_state_digest.h"
#include "netplay/psx_netplay_rb.h"
#include "ui/boot_state.h"

namespace {

void sample_local(uint32_t, VNetInputFrame* out, void*) {
  out->length = 8;
  out->payload[0] = out->payload[1] = 0xFF;
  out->valid = 1;
}
void publish(uint32_t, const VNetInputFrame*, int, void*) {}

void BM_LiveRealign(benchmark::State& state) {
  CPUState* cpu = bench_netplay::booted_demo();
  if (!cpu) return state.SkipWithError("the demo did not run");
  VNetSessionConfig sc{};
  sc.seats = 2;
  sc.delay = 2;
  sc.redundancy = 3;
  sc.session_id = 9;
  sc.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = sample_local;
  cb.publish = publish;
  VNetSession* session = vnet_session_create(&sc, &cb);
  if (!session) return state.SkipWithError("no session");
  static RbeInputHistory hist;
  static RbeHashConfirm hc;
  rbe_ih_reset(&hist, 2);
  rbe_hc_reset(&hc);
  uint32_t bios = 1, entry = 2, local = 0;
  int32_t seats = 2, delay = 2;
  PsxNetplayRbBinding b{};
  b.session = &session;
  b.cpu = &cpu;
  b.history = &hist;
  b.hash_confirm = &hc;
  b.bios_checksum = &bios;
  b.entry_pc = &entry;
  b.seats = &seats;
  b.local_seat = &local;
  b.input_delay = &delay;
  psx_netplay_rb_bind(&b);
  psx_netplay_rb_start();
  RbeSnapRing* ring = psx_netplay_rb_ring();
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  constexpr uint32_t kTick = 300;
  if (!ring || !netplay_snap_ring_save(ring, kTick, cpu, bios, entry)) {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    vnet_session_destroy(session);
    return state.SkipWithError("no snapshot");
  }
  vnet_session_set_sim_tick(session, kTick + 40);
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
  psx_netplay_rb_shutdown();
  psx_netplay_rb_bind(nullptr);
  vnet_session_destroy(session);
  gpu_vram_dirty_set_tracking(0);
}

}  // namespace

BENCHMARK(BM_LiveRealign)->Unit(benchmark::kMillisecond);
