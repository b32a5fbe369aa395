// DMA channel 2 walking a 4,096-node display list (an ordering table with
// packets hung on most slots) into a GPU whose ports return at once, stepped
// as the device service steps it (one call per DMA event) and in one call.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/memory.h"
#include "devices/dma.h"

static uint64_t s_gp0_words;
extern "C" void __wrap_gpu_write_gp0(uint32_t) { ++s_gp0_words; }
extern "C" void __wrap_gpu_set_gp0_source(uint32_t) {}

namespace {

constexpr uint32_t kNodes = 4096;

void put(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }

// Returns the list's cost in cycles (headers plus words).
uint32_t build_list() {
  std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
  const uint32_t base = 0x10000;
  uint32_t addr = base, cost = 0, x = 1;
  for (uint32_t i = 0; i < kNodes; ++i) {
    x = x * 1664525u + 1013904223u;
    const uint32_t words = (i % 4 == 0) ? 0 : 4 + (x >> 29);  // slots and 4-11 word packets
    const uint32_t next = i + 1 == kNodes ? 0xFFFFFF : addr + 4 * (words + 1);
    put(addr, words << 24 | next);
    for (uint32_t j = 0; j < words; ++j) put(addr + 4 + 4 * j, 0x28000000u | j);
    addr = next;
    cost += 1 + words;
  }
  return cost;
}

void start_walk() {
  dma_write(0x1F8010A0, 0x10000);
  dma_write(0x1F8010A8, 0x01000401);
}


void walk_service_stepped(benchmark::State& st) {
  dma_init();
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  const uint32_t cost = build_list();
  s_gp0_words = 0;
  for (auto _ : st) {
    start_walk();
    for (uint32_t step; (step = dma_cycles_to_internal_event()) != 0xFFFFFFFFu;) dma_advance(step);
  }
  st.counters["cycles"] = cost;
  st.counters["gp0_words"] = double(s_gp0_words) / double(st.iterations());
}

void walk_one_call(benchmark::State& st) {
  dma_init();
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  const uint32_t cost = build_list();
  for (auto _ : st) {
    start_walk();
    dma_advance(cost);
  }
  st.counters["cycles"] = cost;
}

}  // namespace

BENCHMARK(walk_service_stepped)->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_one_call)->Unit(benchmark::kMicrosecond);
