// Bus front ends on RAM against plain indexed loads and stores of an array
// of the same size, with the same address sequence: inline (C++ callers,
// the interpreter's slow paths), through a function pointer (the CPU
// record's accessors, as translated C code and the interpreter's SWL/SWR
// reach the bus), and the bare cost of a call through such a pointer.
//
// The interpreter's own paths, width by width, side by side with plain
// array accesses of the same width in one run:
// - stores (SB, SH, SW) and the word read of SWL/SWR call the CPU record's
//   accessors (cpu->write_byte/half/word, cpu->read_word); the *Record*
//   cases make exactly those calls on a record wired as the machine wires it;
// - loads (LB/LBU, LH/LHU, LW, LWL/LWR) do not use an accessor: the
//   interpreter tests the address once and indexes RAM itself, with the
//   load's cycle timing. The *Instruction* cases run LW, LHU and LBU words
//   through the interpreter's exported executor (exec_one_fetched), so they
//   measure that whole path, decoding and timing included, not a copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_machine.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "runcode/dirty_ram_interp.h"

namespace {

constexpr uint32_t kWords = PSX_RAM_SIZE / 4;
constexpr uint32_t kStride = 0x9E3779B1u;  // visits words in a scattered order

alignas(64) uint32_t g_plain[kWords];

void BM_PlainLoadWord(benchmark::State& state) {
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      sum += g_plain[(i >> 2) & (kWords - 1)];
      i += kStride;
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusReadWord(benchmark::State& state) {
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      sum += psx_read_word(0x80000000u | ((i & (PSX_RAM_SIZE - 1)) & ~3u));
      i += kStride;
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_PlainStoreWord(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      g_plain[(i >> 2) & (kWords - 1)] = i;
      i += kStride;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusWriteWord(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      // Above the kernel area, as game data stores mostly are.
      psx_write_word(0x80010000u | ((i & 0x1EFFFF) & ~3u), i);
      i += kStride;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// A store behind an opaque call and nothing else: what the call alone costs
// a caller that reaches the bus through a function pointer (C code, the CPU
// record's accessors). C++ callers get the common access inline.
uint8_t* g_ram = nullptr;
__attribute__((noinline, noipa)) void store_behind_call(uint32_t address, uint32_t value) {
  std::memcpy(g_ram + (address & 0x1FFFFCu), &value, 4);
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Alternates batches of plain and bus accesses to the RAM array with the
// same scattered address sequence, taking turns at going first: plain
// accesses of W bytes at W-aligned offsets (within kMask) against `bus` (a
// load returns its value, a store takes the address and the value). Reports
// the median ns per access of each and the median ratio of neighbouring
// batches, so a batch the scheduler interrupts on this shared machine does
// not skew the figures.
template <unsigned W, bool kStore, uint32_t kMask = 0x1EFFFFu & ~(W - 1), class Bus>
void side_by_side_width(benchmark::State& state, Bus bus_access) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 4096;
  uint8_t* ram = memory_get_ram_ptr();
  std::vector<double> plain_ns, bus_ns, ratio;
  uint32_t i = 0, sum = 0;
  auto plain = [&](uint32_t j) {
    for (int k = 0; k < kBatch; k++) {
      const uint32_t off = 0x10000u | (j & kMask);
      if constexpr (kStore) {
        std::memcpy(ram + off, &j, W);
        benchmark::ClobberMemory();
      } else {
        uint32_t v = 0;
        std::memcpy(&v, ram + off, W);
        sum += v;
        benchmark::DoNotOptimize(sum);
      }
      j += kStride;
    }
  };
  auto bus = [&](uint32_t j) {
    for (int k = 0; k < kBatch; k++) {
      const uint32_t off = 0x10000u | (j & kMask);
      if constexpr (kStore) {
        bus_access(0x80000000u | off, j);
        benchmark::ClobberMemory();
      } else {
        sum += bus_access(0x80000000u | off);
        benchmark::DoNotOptimize(sum);
      }
      j += kStride;
    }
  };
  bool bus_first = false;
  for (auto _ : state) {
    // Neighbouring stretches of the same scattered sequence: each batch finds
    // its lines where the sequence left them, not warmed by the other batch.
    const uint32_t next = i + kStride * kBatch;
    const auto t0 = clock::now();
    if (bus_first) bus(i); else plain(i);
    const auto t1 = clock::now();
    if (bus_first) plain(next); else bus(next);
    const auto t2 = clock::now();
    const double first = std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
    const double second = std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch;
    const double p = bus_first ? second : first, b = bus_first ? first : second;
    plain_ns.push_back(p);
    bus_ns.push_back(b);
    ratio.push_back(b / p);
    bus_first = !bus_first;
    i = next + kStride * kBatch;
  }
  state.counters["plain_ns"] = median(plain_ns);
  state.counters["bus_ns"] = median(bus_ns);
  state.counters["ratio"] = median(ratio);
}

// Word accesses through one of the bus's exported front ends (or a stand-in
// of the same signature).
template <bool kStore, uint32_t kMask = 0x1EFFFCu, void (*kWrite)(uint32_t, uint32_t) = psx_write_word,
          uint32_t (*kRead)(uint32_t) = psx_read_word>
void side_by_side(benchmark::State& state) {
  g_ram = memory_get_ram_ptr();
  if constexpr (kStore)
    side_by_side_width<4, true, kMask>(state, [](uint32_t a, uint32_t v) { kWrite(a, v); });
  else
    side_by_side_width<4, false, kMask>(state, [](uint32_t a) { return kRead(a); });
}

void BM_LoadWordSideBySide(benchmark::State& state) { side_by_side<false>(state); }
void BM_StoreWordSideBySide(benchmark::State& state) { side_by_side<true>(state); }
void BM_StoreWordSideBySideL1(benchmark::State& state) { side_by_side<true, 0x3FFCu>(state); }
void BM_CallOnlyStoreSideBySide(benchmark::State& state) {
  side_by_side<true, 0x1EFFFCu, store_behind_call>(state);
}
void BM_CallOnlyStoreSideBySideL1(benchmark::State& state) {
  side_by_side<true, 0x3FFCu, store_behind_call>(state);
}

// The exported front ends through a pointer, as C code and the CPU record's
// accessors reach them.
uint32_t (*volatile g_read_word_fn)(uint32_t) = psx_read_word;
void (*volatile g_write_word_fn)(uint32_t, uint32_t) = psx_write_word;
uint32_t read_through_pointer(uint32_t address) { return g_read_word_fn(address); }
void write_through_pointer(uint32_t address, uint32_t value) { g_write_word_fn(address, value); }
void BM_LoadWordThroughPointerSideBySide(benchmark::State& state) {
  side_by_side<false, 0x1EFFFCu, psx_write_word, read_through_pointer>(state);
}
// The floor of that path: a function that only loads the RAM word, reached
// through the same kind of pointer. What the call itself costs a caller of
// the CPU record's accessors; the bus's own share is the difference. It
// starts on a cache line as the exported front end does here: where such a
// short function lands moves its figure by a fifth.
__attribute__((noinline, aligned(64))) uint32_t load_only(uint32_t address) {
  uint32_t v;
  std::memcpy(&v, psx_bus::ram + (address & 0x1FFFFCu), 4);
  return v;
}
uint32_t (*volatile g_load_only_fn)(uint32_t) = load_only;
uint32_t load_only_through_pointer(uint32_t address) { return g_load_only_fn(address); }
void BM_CallOnlyLoadThroughPointerSideBySide(benchmark::State& state) {
  side_by_side<false, 0x1EFFFCu, psx_write_word, load_only_through_pointer>(state);
}
void BM_StoreWordThroughPointerSideBySide(benchmark::State& state) {
  side_by_side<true, 0x1EFFFCu, write_through_pointer>(state);
}



// A CPU record wired to the bus as the machine wires it (its accessors are
// the exported front ends), for the record and instruction cases.
CPUState& machine_cpu() {
  static CPUState cpu;
  if (bench_machine::init_memory_once() || cpu.read_word == nullptr) bench_machine::reset_cpu(&cpu);
  return cpu;
}

// Loads and stores through the record's accessors: the calls SB, SH, SW
// and SWL/SWR make.
template <unsigned W>
void record_load(benchmark::State& state) {
  CPUState& cpu = machine_cpu();
  using Read = uint32_t (*)(uint32_t);
  Read CPUState::*const fn = W == 4 ? &CPUState::read_word : W == 2 ? &CPUState::read_half : &CPUState::read_byte;
  side_by_side_width<W, false>(state, [&cpu, fn](uint32_t a) { return (cpu.*fn)(a); });
}
template <unsigned W>
void record_store(benchmark::State& state) {
  CPUState& cpu = machine_cpu();
  using Write = void (*)(uint32_t, uint32_t);
  Write CPUState::*const fn = W == 4 ? &CPUState::write_word : W == 2 ? &CPUState::write_half : &CPUState::write_byte;
  side_by_side_width<W, true>(state, [&cpu, fn](uint32_t a, uint32_t v) { (cpu.*fn)(a, v); });
}

// The interpreter's load instruction of the width (LW, LHU or LBU r9 from
// 0(r8)) run by its executor on an instruction in RAM; r8 takes each
// address of the sequence.
template <unsigned W>
void instruction_load(benchmark::State& state) {
  CPUState& cpu = machine_cpu();
  constexpr uint32_t kOp = W == 4 ? 0x23u : W == 2 ? 0x25u : 0x24u;
  constexpr uint32_t kWord = (kOp << 26) | (8u << 21) | (9u << 16);
  constexpr uint32_t kPc = 0x80008000u;  // below the address sequence, outside the load-delay region
  side_by_side_width<W, false>(state, [&cpu](uint32_t a) {
    cpu.gpr[8] = a;
    uint32_t next = kPc + 4, loaded = 0;
    exec_one_fetched(&cpu, kPc, kWord, &next, &loaded);
    return cpu.gpr[9];
  });
}

// The same through psx_record_read/psx_record_write: the record's accessor
// with the bus's common access inline before the indirect call.
template <unsigned W>
void record_inline_load(benchmark::State& state) {
  CPUState& cpu = machine_cpu();
  side_by_side_width<W, false>(state, [&cpu](uint32_t a) { return psx_record_read<W>(&cpu, a); });
}
template <unsigned W>
void record_inline_store(benchmark::State& state) {
  CPUState& cpu = machine_cpu();
  side_by_side_width<W, true>(state, [&cpu](uint32_t a, uint32_t v) { psx_record_write<W>(&cpu, a, v); });
}

void BM_LoadWordRecordSideBySide(benchmark::State& state) { record_load<4>(state); }
void BM_LoadHalfRecordSideBySide(benchmark::State& state) { record_load<2>(state); }
void BM_LoadByteRecordSideBySide(benchmark::State& state) { record_load<1>(state); }
void BM_StoreWordRecordSideBySide(benchmark::State& state) { record_store<4>(state); }
void BM_StoreHalfRecordSideBySide(benchmark::State& state) { record_store<2>(state); }
void BM_StoreByteRecordSideBySide(benchmark::State& state) { record_store<1>(state); }
void BM_LoadWordRecordInlineSideBySide(benchmark::State& state) { record_inline_load<4>(state); }
void BM_LoadHalfRecordInlineSideBySide(benchmark::State& state) { record_inline_load<2>(state); }
void BM_LoadByteRecordInlineSideBySide(benchmark::State& state) { record_inline_load<1>(state); }
void BM_StoreWordRecordInlineSideBySide(benchmark::State& state) { record_inline_store<4>(state); }
void BM_StoreHalfRecordInlineSideBySide(benchmark::State& state) { record_inline_store<2>(state); }
void BM_StoreByteRecordInlineSideBySide(benchmark::State& state) { record_inline_store<1>(state); }
void BM_LoadWordInstructionSideBySide(benchmark::State& state) { instruction_load<4>(state); }
void BM_LoadHalfInstructionSideBySide(benchmark::State& state) { instruction_load<2>(state); }
void BM_LoadByteInstructionSideBySide(benchmark::State& state) { instruction_load<1>(state); }

}  // namespace

BENCHMARK(BM_LoadWordSideBySide);
BENCHMARK(BM_StoreWordSideBySide);
BENCHMARK(BM_StoreWordSideBySideL1);
BENCHMARK(BM_CallOnlyStoreSideBySide);
BENCHMARK(BM_CallOnlyStoreSideBySideL1);
BENCHMARK(BM_LoadWordThroughPointerSideBySide);
BENCHMARK(BM_CallOnlyLoadThroughPointerSideBySide);
BENCHMARK(BM_StoreWordThroughPointerSideBySide);
BENCHMARK(BM_PlainLoadWord);
BENCHMARK(BM_BusReadWord);
BENCHMARK(BM_PlainStoreWord);
BENCHMARK(BM_BusWriteWord);
BENCHMARK(BM_LoadWordRecordSideBySide);
BENCHMARK(BM_LoadHalfRecordSideBySide);
BENCHMARK(BM_LoadByteRecordSideBySide);
BENCHMARK(BM_StoreWordRecordSideBySide);
BENCHMARK(BM_StoreHalfRecordSideBySide);
BENCHMARK(BM_StoreByteRecordSideBySide);
BENCHMARK(BM_LoadWordRecordInlineSideBySide);
BENCHMARK(BM_LoadHalfRecordInlineSideBySide);
BENCHMARK(BM_LoadByteRecordInlineSideBySide);
BENCHMARK(BM_StoreWordRecordInlineSideBySide);
BENCHMARK(BM_StoreHalfRecordInlineSideBySide);
BENCHMARK(BM_StoreByteRecordInlineSideBySide);
BENCHMARK(BM_LoadWordInstructionSideBySide);
BENCHMARK(BM_LoadHalfInstructionSideBySide);
BENCHMARK(BM_LoadByteInstructionSideBySide);
