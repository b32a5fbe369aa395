// Shared set-up of the netplay benchmarks: the demo machine booted once per
// process, a netplay session started without a peer that answers, the
// rollback core bound to a bare session without the driver, and the driver
// at seat 0 running against a bare session at seat 1, both on 127.0.0.1.
// Every address used is on this machine: a session that sends (hello, bye)
// sends only to a loopback port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/hooks/session_hooks.h"
#include "host/hooks/netplay_calls.h"
#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_rb.h"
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

// What the rollback core is bound to when no driver runs: a bare two-seat
// session (delay 2, redundancy 3, idle pads) that is never started, so it
// neither samples nor sends; an empty input history and hash confirmation
// for two seats; seat 0, input delay 2; and the stamp (boot ROM checksum,
// entry PC) the core's snapshots carry. The core keeps pointers into it.
struct RollbackCore {
  VNetSession* session;
  CPUState* cpu;
  RbeInputHistory history;
  RbeHashConfirm hash_confirm;
  uint32_t bios_checksum, entry_pc, local_seat;
  int32_t seats, input_delay;
};

// Binds the rollback core to `cpu` and a bare session `session_id` and
// starts it; null when the session could not be made. One binding at a
// time: the records live here, once per process.
inline RollbackCore* bind_rollback_core(CPUState* cpu, uint32_t session_id) {
  static RollbackCore r;
  VNetSessionConfig sc{};
  sc.seats = 2;
  sc.delay = 2;
  sc.redundancy = 3;
  sc.session_id = session_id;
  sc.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = peer_sample;
  cb.publish = peer_publish;
  r.session = vnet_session_create(&sc, &cb);
  if (!r.session) return nullptr;
  r.cpu = cpu;
  rbe_ih_reset(&r.history, 2);
  rbe_hc_reset(&r.hash_confirm);
  r.bios_checksum = 1;
  r.entry_pc = 2;
  r.local_seat = 0;
  r.seats = 2;
  r.input_delay = 2;
  PsxNetplayRbBinding b{};
  b.session = &r.session;
  b.cpu = &r.cpu;
  b.history = &r.history;
  b.hash_confirm = &r.hash_confirm;
  b.bios_checksum = &r.bios_checksum;
  b.entry_pc = &r.entry_pc;
  b.seats = &r.seats;
  b.local_seat = &r.local_seat;
  b.input_delay = &r.input_delay;
  psx_netplay_rb_bind(&b);
  psx_netplay_rb_start();
  return &r;
}

// Shuts the core down, unbinds it and destroys its session.
inline void unbind_rollback_core(RollbackCore* r) {
  psx_netplay_rb_shutdown();
  psx_netplay_rb_bind(nullptr);
  vnet_session_destroy(r->session);
  r->session = nullptr;
}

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
