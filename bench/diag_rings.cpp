// The diagnostics that sit on the machine's hot paths: one event-ring
// record, one armed device-trace note, the parity write check with six
// watched words, and a RAM store through the bus with every store observer
// disarmed and with the card-data watch armed. Items are calls or stores.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bench_machine.h"
#include "core/diag_hooks.h"
#include "core/memory.h"
#include "debug/parity_trace.h"
#include "debug/write_trace.h"

namespace {

void BM_EventRingRecord(benchmark::State& state) {
  uint32_t aux = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(event_ring_record_aux(5, 2, ++aux));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRingRecord);

void BM_DeviceTraceNoteArmed(benchmark::State& state) {
  device_trace_arm(1);
  uint32_t d = 0;
  for (auto _ : state) {
    device_trace_note(2, ++d);
    benchmark::ClobberMemory();
  }
  device_trace_arm(0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceTraceNoteArmed);

void BM_ParityNoteWriteSixWatches(benchmark::State& state) {
  const uint32_t watch[6] = {0x80010000, 0x80010100, 0x80010200, 0x80010300, 0x80010400, 0x80010500};
  parity_trace_config(0, 0, 0x88, 0, watch, 6);
  parity_trace_arm(1);
  uint32_t a = 0;
  for (auto _ : state) {
    parity_trace_note_write(0x80010000u + (a & 0x7FC), 4, a);
    a += 0x44;
    benchmark::ClobberMemory();
  }
  parity_trace_arm(0);
  parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParityNoteWriteSixWatches);

// The landed store loop of the memory benchmark (BM_BusWriteWord).
void store_loop(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      psx_write_word(0x80010000u | ((i & 0x1EFFFF) & ~3u), i);
      i += 0x9E3779B1u;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusStoreObserversDisarmed(benchmark::State& state) {
  bench_machine::init_memory_once();
  state.counters["hooks"] = g_debug_store_hooks;
  store_loop(state);
}
BENCHMARK(BM_BusStoreObserversDisarmed);

// The card-data watch armed on a byte the stores never carry in their low
// byte: every store takes the observer calls.
void BM_BusStoreCardWatchArmed(benchmark::State& state) {
  bench_machine::init_memory_once();
  card_data_writes_arm(0x5A, 10, 0, 0);
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      psx_write_word(0x80010000u | ((i & 0x1EFFFF) & ~3u), (i & ~0xFFu) | 0x11u);
      i += 0x9E3779B1u;
      benchmark::ClobberMemory();
    }
  }
  psx_write_byte(0x80010000u, 0x5A);  // disarms
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_BusStoreCardWatchArmed);

// The write check with the 22 default ranges: a store outside them all
// (the whole table is scanned), and a RAM store through the bus with the
// check armed.
void BM_WriteCheckDefaultRangesMiss(benchmark::State& state) {
  write_trace_start();
  uint32_t a = 0x100000;
  for (auto _ : state) {
    debug_server_trace_write_check(a, 0, a, 4);
    a = (a + 4) & 0x1FFFFC;
    a |= 0x100000;
    benchmark::ClobberMemory();
  }
  write_trace_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCheckDefaultRangesMiss);

void BM_BusStoreWriteCheckArmed(benchmark::State& state) {
  bench_machine::init_memory_once();
  write_trace_start();
  state.counters["hooks"] = g_debug_store_hooks;
  store_loop(state);
  write_trace_stop();
}
BENCHMARK(BM_BusStoreWriteCheckArmed);

}  // namespace
