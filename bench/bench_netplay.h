// Shared set-up of the netplay benchmarks: the demo machine booted once per
// process, a netplay session started without a peer that answers, and the
// driver at seat 0 running against a bare session at seat 1, both on
// 127.0.0.1. Every address used is on this machine: a session that sends
// (hello, bye) sends only to a loopback port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/session_hooks.h"
#include "host/netplay_calls.h"
#include "net/vnet_address.h"
#include "net/vnet_platform.h"
#include "net/vnet_session.h"
#include "netplay/psx_netplay.h"
#include "netplay/psx_netplay_cards.h"
#include "standin/standin_machine.h"

namespace bench_netplay {

#ifdef TW_BOOTROM
// The boot ROM and the demo run headless for 120 frames, once per process;
// null when the demo did not run. (For the benchmarks built with the demo.)
inline CPUState* booted_demo() {
  static CPUState cpu;
  static bool ready = false, ok = false;
  if (ready) return ok ? &cpu : nullptr;
  ready = true;
  StandinMachineRun run{};
  run.frames = 120;
  run.buttons = 0xFFFF;
  ok = standin_machine_run(&cpu, TW_BOOTROM, TW_DEMO_CUE, &run) == 0 && run.frames_seen >= 120;
  return ok ? &cpu : nullptr;
}
#endif

// Two free UDP ports on 127.0.0.1, as "127.0.0.1:port" addresses.
inline void loopback_pair(std::string* a, std::string* b) {
  const int pa = vnet_udp_find_free_port(41000, 2000), pb = vnet_udp_find_free_port(pa + 1, 2000);
  *a = "127.0.0.1:" + std::to_string(pa);
  *b = "127.0.0.1:" + std::to_string(pb);
}

// The configuration's defaults, enabled, with these addresses.
inline PsxNetplayConfig driver_config(const std::string& bind, const std::string& peer) {
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  std::snprintf(c.peer, sizeof c.peer, "%s", peer.c_str());
  return c;
}

// The driver in rollback mode at seat 0, delay 0, its peer a loopback port
// nobody answers on: the session exists but never runs.
inline bool start_rollback_solo() {
  std::string bind, peer;
  loopback_pair(&bind, &peer);
  PsxNetplayConfig c = driver_config(bind, peer);
  c.mode = 1;
  c.delay = 0;
  return psx_netplay_start(&c) == 0 && netplay_session();
}

inline void peer_sample(uint32_t tick, VNetInputFrame* f, void*) {
  f->tick = tick;
  f->length = 8;
  const uint8_t pad[8] = {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  for (int i = 0; i < 8; i++) f->payload[i] = pad[i];
  f->valid = 1;
}
inline void peer_publish(uint32_t, const VNetInputFrame*, int, void*) {}

// The driver at seat 0 (mode 0 delay-based, 1 rollback; the configuration's
// default delay) and a bare session at seat 1 answering with idle pads, both
// running on 127.0.0.1 with the match's cards agreed (the peer answers the
// host's card probe "same cards", as a guest without a card of its own
// does); null when the pair did not come up within 5 s (then nothing is
// left started).
inline VNetSession* start_driver_with_peer(int mode) {
  std::string sa, sb;
  loopback_pair(&sa, &sb);
  PsxNetplayConfig c = driver_config(sa, sb);
  c.mode = mode;
  c.slot = 0;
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
    return nullptr;
  }
  const uint64_t end = vnet_os_monotonic_ms() + 5000;
  while (!(psx_netplay_is_running() && vnet_session_is_running(peer) && np_cards_synced()) &&
         vnet_os_monotonic_ms() < end) {
    psx_netplay_pump();
    vnet_session_pump(peer);
    uint8_t kind = 0;
    if (vnet_session_state_probe_pending(peer, &kind, nullptr, nullptr, nullptr) && kind == 2)
      vnet_session_state_probe_reply(peer, 1);
  }
  if (!psx_netplay_is_running() || !np_cards_synced()) {
    psx_netplay_shutdown();
    vnet_session_destroy(peer);
    return nullptr;
  }
  return peer;
}

}  // namespace bench_netplay
