// What re-simulating a rollback episode costs on the demo disc: the boot ROM
// and the demo run headless to frame 128, where the core's ring is filled as
// in a match and the live machine snapshotted; then a 24-tick episode is
// replayed through the core as a match replays it:
// - the load of its first tick from the snapshot ring, with the restore resyncs,
//   the baseline pin and the baseline burst;
// - every tick: the sealed inputs armed into the pads, the guest's frame,
//   the frame finish (audit digest, snapshot into the ring, session advance,
//   ownership step, next tick armed) and the frame commit (core digest into
//   hash confirmation and onto the wire);
// - at the tip the verify pin and the POST.
// The bar: 4 times real time or more, so the 24-tick episode under 100 ms
// (a tick under 4.17 ms). Counters: the time per tick, the part of it spent
// in the core's steps (the rest is the guest's frame) and the multiple of
// real time (60 ticks a second).
// What counts as the core's: the time inside the episode's load and inside
// each frame finish, less the SPU sample rendering done there. A save first
// renders the sound due up to its cycle (the host audio pump), which moves
// the SPU exactly as the machine's own pump later in the tick would: the
// same samples at the same guest moments, only earlier, so that rendering
// counts as the guest's, and save_sound_tick_ms shows how much of it ran
// inside the core's steps. The stand-in machine renders each frame's sound
// itself at the frame's end; there it leaves out as many samples as the
// save rendered early, so every sample is rendered once per tick, as in the
// product, and the tick holds no sound work the product would not do.
// The machine keeps running where it stands
// after the load (the state loaded is the state it has), so no resume jump
// is taken, and no peer answers (the episode ends at its POST).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_netplay.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"

namespace {

// The episode opens at the machine's frame kFrame; its ticks are numbered
// from a base that moves on with every episode, so the core, its ring and
// its memory stay warm from one episode to the next as in a match.
constexpr uint32_t kFrame = 128, kSpan = 24;

struct Episode {
  CPUState cpu;
  int32_t frames;
  uint32_t load;
  bool replaying, done, failed;
  std::chrono::steady_clock::time_point t0;
  double seconds;
  double core_seconds;  // of which in the core's steps (the rest: guest frames)
  double sound_seconds;  // of core_seconds: SPU rendering (counted as the guest's)
  bool in_core;          // inside the load or a frame finish
  bool in_machine_frame; // inside the stand-in machine's own frame end
  int early_samples;     // rendered inside the core's steps, not yet left out
};
Episode s_ep;
uint32_t s_next_load = 128;
GpuVblankCallback s_machine_vblank = nullptr;

// At frame kFrame: the driver in rollback mode (the first time), the ring
// filled up to the load tick as live play fills it, the live snapshot of the
// load tick, then the timed episode's load and first arm.
void open_episode() {
  Episode& e = s_ep;
  if (!psx_netplay_active()) {
    psx_netplay_bind_cpu(&e.cpu);
    if (!bench_netplay::start_rollback_solo()) {
      e.failed = true;
      return;
    }
  }
  const uint32_t L = e.load = s_next_load, T = L + kSpan;
  s_next_load += 64;
  VNetSession* s = netplay_session();
  for (uint32_t t = L - 40; t < L; t++) {
    vnet_session_set_sim_tick(s, t);
    host_save_state(nullptr, t);
  }
  vnet_session_set_sim_tick(s, L);
  psx_netplay_rb_request_snap(L);
  psx_netplay_rb_poll(&e.cpu, e.cpu.pc);
  if (!rbe_snap_ring_has(psx_netplay_rb_ring(), L)) {
    e.failed = true;
    return;
  }
  // The load tick's frame commit: a match digests every tick it plays, so
  // the digests after the load read only the pages the load changed, not
  // every page the machine wrote since the last episode.
  (void)netplay_core_digest(&e.cpu);
  e.t0 = std::chrono::steady_clock::now();
  e.in_core = true;
  e.early_samples = 0;
  VNetRollback* rb = g_rbc.rb;
  VNetRollbackEpisode ep{};
  ep.epoch_id = int32_t(L << 3);
  ep.mismatch_tick = L + 1;
  ep.load_tick = L;
  ep.target_tick = T;
  ep.corrected_seat = 1;
  ep.origin_local = 1;
  vnet_rb_begin_episode(rb, &ep);
  vnet_rb_seal_inputs(rb, L, T);
  // The peer's sealed rows for seat 1: idle pads.
  RbeInputFrame rows[kSpan + 1];
  for (uint32_t i = 0; i <= kSpan; i++) rows[i] = RbeInputFrame{L + i, 0xFFFF, 0, 0, 0, 1, 0};
  vnet_rb_apply_peer_seal_rows(rb, ep.epoch_id, L, T, 1, 0, rows, kSpan + 1);
  if (!vnet_rb_all_peer_seal_rows_complete(rb)) {
    e.failed = true;
    return;
  }
  vnet_rb_set_phase(rb, VNET_RB_AWAIT_BASELINE);
  const uint32_t live_pc = e.cpu.pc;
  host_load_state(nullptr, L);
  try_apply_pending_load(&e.cpu);
  if (!g_rbc.episode_snap_applied) {
    e.failed = true;
    return;
  }
  // Going on in place: the guest stands where the loaded state was taken.
  e.cpu.pc = live_pc;
  g_rbc.pending_resume_valid = 0;
  vnet_rb_set_phase(rb, VNET_RB_REPLAY);
  vnet_session_set_sim_tick(s, L + 1);
  arm_replay_tick(L + 1);
  e.core_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - e.t0).count();
  e.in_core = false;
  e.replaying = true;
}

void on_frame() {
  Episode& e = s_ep;
  ++e.frames;
  if (e.frames == int32_t(kFrame)) {
    open_episode();
  } else if (e.replaying) {
    const auto c0 = std::chrono::steady_clock::now();
    e.in_core = true;
    psx_netplay_finish_frame();
    e.in_core = false;
    e.core_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    if (psx_netplay_rb_phase() != VNET_RB_REPLAY) {
      e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - e.t0).count();
      e.replaying = false;
      e.done = psx_netplay_rb_phase() == VNET_RB_VERIFY;
      // Verified, nobody answers: the next episode starts from idle.
      psx_netplay_rb_abort_episode("benchmark: next episode");
    }
  }
  if (s_machine_vblank) {
    e.in_machine_frame = true;
    s_machine_vblank();
    e.in_machine_frame = false;
  }
}

}  // namespace

// The machine's own per-frame hook runs after the episode's step.
extern "C" {
void __real_gpu_set_vblank_callback(GpuVblankCallback cb);
void __wrap_gpu_set_vblank_callback(GpuVblankCallback cb) {
  s_machine_vblank = cb;
  __real_gpu_set_vblank_callback(cb ? on_frame : nullptr);
}
// The SPU's sample rendering: timed while inside the core's steps; the
// machine's own frame render leaves out the samples rendered there (the
// left-out tail of its buffer is silence).
void __real_spu_render(int16_t* out, int n);
void __wrap_spu_render(int16_t* out, int n) {
  Episode& e = s_ep;
  if (e.in_core) {
    const auto r0 = std::chrono::steady_clock::now();
    __real_spu_render(out, n);
    e.sound_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    if (n > 0) e.early_samples += n;
    return;
  }
  if (e.in_machine_frame && e.early_samples > 0 && n > 0) {
    const int skip = e.early_samples < n ? e.early_samples : n;
    e.early_samples -= skip;
    if (n > skip) __real_spu_render(out, n - skip);
    std::memset(out + 2 * (n - skip), 0, size_t(skip) * 2 * sizeof(int16_t));
    return;
  }
  __real_spu_render(out, n);
}
}

namespace {

void BM_ReplayEpisode24(benchmark::State& state) {
  // Every replayed tick logs; the lines are not what is measured.
  if (!std::freopen("/dev/null", "w", stderr)) std::abort();
  double total = 0, core = 0, sound = 0;
  int64_t episodes = 0;
  for (auto _ : state) {
    s_ep.frames = 0;
    s_ep.replaying = s_ep.done = s_ep.failed = false;
    s_ep.seconds = s_ep.core_seconds = s_ep.sound_seconds = 0;
    s_ep.in_core = s_ep.in_machine_frame = false;
    s_ep.early_samples = 0;
    StandinMachineRun run{};
    run.frames = int32_t(kFrame + kSpan) + 1;
    run.buttons = 0xFFFF;
    if (standin_machine_run(&s_ep.cpu, TW_BOOTROM, TW_DEMO_CUE, &run) != 0 || s_ep.failed || !s_ep.done) {
      state.SkipWithError("the episode did not replay to its tip");
      break;
    }
    state.SetIterationTime(s_ep.seconds);
    total += s_ep.seconds;
    core += s_ep.core_seconds - s_ep.sound_seconds;
    sound += s_ep.sound_seconds;
    episodes++;
  }
  if (episodes) {
    const double per = total / double(episodes);
    state.counters["tick_ms"] = per * 1000.0 / kSpan;
    state.counters["x_realtime"] = (double(kSpan) / 60.0) / per;
    state.counters["core_tick_ms"] = core / double(episodes) * 1000.0 / kSpan;
    state.counters["core_share"] = core / total;
    state.counters["save_sound_tick_ms"] = sound / double(episodes) * 1000.0 / kSpan;
  }
  if (psx_netplay_active()) psx_netplay_shutdown();
}

}  // namespace

BENCHMARK(BM_ReplayEpisode24)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
