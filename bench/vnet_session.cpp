// Two peer sessions in one process over 127.0.0.1: lockstep ticks per
// second (delay 2, no loss: pump, admit and advance both), and an 8 MiB
// state transfer without loss and through a 5% lossy link simulator.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"
#include "net/session/vnet_session.h"

namespace {

// Connects two sessions over loopback and drives both from one thread by pumping them in turn.
// Pair creates and starts them, waits up to 5 seconds for both to run and destroys them at scope
// end; the benchmarks go on only if its ok flag is set. The lockstep loop advances each side by
// one tick per iteration, while transfer moves a blob from a to b and finishes both sides before
// the next round.
void sample(uint32_t tick, VNetInputFrame* f, void*) {
  f->length = 4;
  f->payload[0] = uint8_t(tick);
}
void publish(uint32_t, const VNetInputFrame*, int, void*) {}

struct Pair {
  VNetSession* a = nullptr;
  VNetSession* b = nullptr;
  bool ok = false;
  Pair() {
    VNetSessionCallbacks cb{};
    cb.sample_local = sample;
    cb.publish = publish;
    VNetSessionConfig c{};
    c.seats = 2;
    c.delay = 2;
    c.redundancy = 3;
    c.session_id = 0x5E55;
    c.magic = kVNetMagic;
    a = vnet_session_create(&c, &cb);
    // Only the seat changes; a was created with seat 0 from the zeroed config.
    c.local_seat = 1;
    b = vnet_session_create(&c, &cb);
    // Neither session has started yet, so a second search from 40000 could find pa again; starting
    // at pa + 1 keeps the ports distinct.
    int pa = vnet_udp_find_free_port(40000, 2000), pb = vnet_udp_find_free_port(pa + 1, 2000);
    std::string sa = "127.0.0.1:" + std::to_string(pa), sb = "127.0.0.1:" + std::to_string(pb);
    if (vnet_session_start_lan(a, sa.c_str(), sb.c_str()) != 0 || vnet_session_start_lan(b, sb.c_str(), sa.c_str()) != 0)
      return;
    uint64_t end = vnet_os_monotonic_ms() + 5000;
    while (!(vnet_session_is_running(a) && vnet_session_is_running(b)) && vnet_os_monotonic_ms() < end) {
      vnet_session_pump(a);
      vnet_session_pump(b);
    }
    // The loop also ends on the deadline, so the state is checked again.
    ok = vnet_session_is_running(a) && vnet_session_is_running(b);
  }
  ~Pair() {
    vnet_session_destroy(a);
    vnet_session_destroy(b);
  }
};

void BM_LockstepTicks(benchmark::State& state) {
  Pair p;
  if (!p.ok) {
    state.SkipWithError("no session pair");
    return;
  }
  // Pump rounds per tick: 2 when every tick is admitted as soon as the
  // other side's confirm can have arrived.
  int64_t rounds = 0;
  for (auto _ : state) {
    bool da = false, db = false;
    uint32_t ta = vnet_session_sim_tick(p.a), tb = vnet_session_sim_tick(p.b);
    while (!da || !db) {
      rounds++;
      vnet_session_pump(p.a);
      vnet_session_pump(p.b);
      // A side that has advanced is still pumped but not advanced again, so the other can catch up
      // on the same tick.
      if (!da && vnet_session_try_admit(p.a, ta)) {
        vnet_session_advance(p.a);
        da = true;
      }
      if (!db && vnet_session_try_admit(p.b, tb)) {
        vnet_session_advance(p.b);
        db = true;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rounds"] = double(rounds) / double(state.iterations());
}
BENCHMARK(BM_LockstepTicks)->UseRealTime();

void transfer(benchmark::State& state, const char* loss) {
  if (loss)
    setenv("VNET_SIM_LOSS_PCT", loss, 1);
  else
    unsetenv("VNET_SIM_LOSS_PCT");
  Pair p;
  // Cleared once the pair is up, so the setting covers only its construction and does not leak
  // into later benchmarks.
  unsetenv("VNET_SIM_LOSS_PCT");
  if (!p.ok) {
    state.SkipWithError("no session pair");
    return;
  }
  std::vector<uint8_t> blob(8388608);
  // The product is shifted, then cut to bits 24-31: i = 1 gives 0x9E, i = 2 gives 0x3C.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = uint8_t(i * 2654435761u >> 24);
  for (auto _ : state) {
    if (vnet_session_state_begin(p.a, 2, 0, blob.data(), uint32_t(blob.size())) != 0) {
      state.SkipWithError("begin refused");
      return;
    }
    for (;;) {
      vnet_session_pump(p.a);
      vnet_session_pump(p.b);
      if (vnet_session_state_take_ready(p.b, nullptr, nullptr, nullptr, nullptr)) break;
    }
    // The receiver being ready does not end the round; b is still pumped so that a can complete
    // too.
    while (!vnet_session_state_take_ready(p.a, nullptr, nullptr, nullptr, nullptr)) {
      vnet_session_pump(p.b);
      vnet_session_pump(p.a);
    }
    vnet_session_state_finish(p.a, 0);
    vnet_session_state_finish(p.b, 0);
  }
  // Counts the blob once per iteration, whatever was resent: 3 iterations give 25165824 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}

void BM_Transfer8MiB(benchmark::State& state) { transfer(state, nullptr); }
BENCHMARK(BM_Transfer8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Transfer8MiB_Loss5(benchmark::State& state) { transfer(state, "5"); }
BENCHMARK(BM_Transfer8MiB_Loss5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
