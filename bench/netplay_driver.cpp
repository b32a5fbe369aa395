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

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/session_hooks.h"
#include "host/frame_calls.h"
#include "net/vnet_address.h"
#include "net/vnet_platform.h"
#include "netplay/netplay_state_digest.h"
#include "netplay/psx_netplay.h"
#include "standin/standin_machine.h"

namespace {

CPUState s_cpu;
bool s_ready = false;
bool s_ok = false;

bool booted_demo() {
  if (s_ready) return s_ok;
  s_ready = true;
  StandinMachineRun run{};
  run.frames = 120;
  run.buttons = 0xFFFF;
  s_ok = standin_machine_run(&s_cpu, TW_BOOTROM, TW_DEMO_CUE, &run) == 0 && run.frames_seen >= 120;
  return s_ok;
}

void BM_DemoCoreDigest(benchmark::State& state) {
  if (!booted_demo()) return state.SkipWithError("the demo did not run");
  uint32_t d = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d ^= netplay_core_digest(&s_cpu));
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

void peer_sample(uint32_t tick, VNetInputFrame* f, void*) {
  f->tick = tick;
  f->length = 8;
  const uint8_t pad[8] = {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  for (int i = 0; i < 8; i++) f->payload[i] = pad[i];
  f->valid = 1;
}
void peer_publish(uint32_t, const VNetInputFrame*, int, void*) {}

void BM_DriverTickLoopbackPair(benchmark::State& state) {
  const int pa = vnet_udp_find_free_port(41000, 2000), pb = vnet_udp_find_free_port(pa + 1, 2000);
  const std::string sa = "127.0.0.1:" + std::to_string(pa), sb = "127.0.0.1:" + std::to_string(pb);
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  c.slot = 0;
  std::snprintf(c.bind, sizeof c.bind, "%s", sa.c_str());
  std::snprintf(c.peer, sizeof c.peer, "%s", sb.c_str());
  VNetSessionCallbacks cb{};
  cb.sample_local = peer_sample;
  cb.publish = peer_publish;
  VNetSessionConfig pc{};
  pc.seats = 2;
  pc.local_seat = 1;
  pc.delay = 2;
  pc.redundancy = 3;
  pc.session_id = 1;
  pc.magic = kVNetMagic;
  VNetSession* peer = vnet_session_create(&pc, &cb);
  if (!peer || vnet_session_start_lan(peer, sb.c_str(), sa.c_str()) != 0 || psx_netplay_start(&c) != 0) {
    vnet_session_destroy(peer);
    return state.SkipWithError("no session pair");
  }
  const uint64_t end = vnet_os_monotonic_ms() + 5000;
  while (!(psx_netplay_is_running() && vnet_session_is_running(peer)) && vnet_os_monotonic_ms() < end) {
    psx_netplay_pump();
    vnet_session_pump(peer);
  }
  if (!psx_netplay_is_running()) {
    psx_netplay_shutdown();
    vnet_session_destroy(peer);
    return state.SkipWithError("the pair never ran");
  }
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
