// The diagnostics that sit on the machine's hot paths: one event-ring
// record, one armed device-trace note, the parity write check with six
// watched words, a RAM store through the bus with every store observer
// disarmed and with the card-data watch armed, the write check with its
// default ranges, the RAM read watch and the I/O store ring. Items are
// calls, stores or loads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "bench/bench_machine.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/memory.h"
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

// Stores on a page the ranges touch but outside every range: the table is
// scanned whole.
void BM_WriteCheckDefaultRangesSamePage(benchmark::State& state) {
  write_trace_start();
  uint32_t k = 0;
  for (auto _ : state) {
    const uint32_t a = 0x7000u + ((k += 4) & 0x1FCu);
    debug_server_trace_write_check(a, 0, a, 4);
    benchmark::ClobberMemory();
  }
  write_trace_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCheckDefaultRangesSamePage);

void BM_BusStoreWriteCheckArmed(benchmark::State& state) {
  bench_machine::init_memory_once();
  write_trace_start();
  state.counters["hooks"] = g_debug_store_hooks;
  store_loop(state);
  write_trace_stop();
}
BENCHMARK(BM_BusStoreWriteCheckArmed);

// The read watch's hook for a word outside its window: two compares.
void BM_RamReadWatchOutsideWindow(benchmark::State& state) {
  setenv("PSX_READ_WATCH", "0xF00C,0xF010", 1);
  write_trace_start();
  uint32_t off = 0x10000;
  for (auto _ : state) {
    debug_server_trace_ram_read_watch(off, off, nullptr);
    off = (off + 4) & 0x1FFFFC;
    benchmark::ClobberMemory();
  }
  write_trace_stop();
  unsetenv("PSX_READ_WATCH");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamReadWatchOutsideWindow);

// A RAM word load through the bus while the read watch is on (outside its
// window) against the same load with it off.
void load_loop(benchmark::State& state) {
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      sum += psx_read_word(0x80010000u | ((i & 0x1EFFFF) & ~3u));
      i += 0x9E3779B1u;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusLoadReadWatchOff(benchmark::State& state) {
  bench_machine::init_memory_once();
  load_loop(state);
}
BENCHMARK(BM_BusLoadReadWatchOff);

void BM_BusLoadReadWatchOn(benchmark::State& state) {
  bench_machine::init_memory_once();
  setenv("PSX_READ_WATCH", "0xF00C,0xF010", 1);
  write_trace_start();
  load_loop(state);
  write_trace_stop();
  unsetenv("PSX_READ_WATCH");
}
BENCHMARK(BM_BusLoadReadWatchOn);

// One I/O store recorded into the store ring (registers and all), the
// ring's pages already in memory as in a running session.
void BM_MmioStoreRecorded(benchmark::State& state) {
  write_trace_start();
  uint32_t v = 0;
  for (uint32_t k = 0; k < 262144; ++k) debug_server_trace_mmio_write(0x1F8010A8, k, 4);
  for (auto _ : state) {
    debug_server_trace_mmio_write(0x1F8010A8, ++v, 4);
    benchmark::ClobberMemory();
  }
  write_trace_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MmioStoreRecorded);

}  // namespace
