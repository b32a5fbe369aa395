// DMA channel 2 walking a 4,096-node display list (an ordering table with
// primitive packets hung on most slots) into the GPU's real GP0 intake: every
// word goes through the GPU's command decoder and each primitive is drawn
// (each one small, a few pixels, so the walk and the intake dominate). The
// list is what a game's frame sends: flat and gouraud triangles and quads
// inside the drawing area. Reports the walk in MB/s (header and packet words
// moved) and as a multiple of the hardware rate (x_hw_rate: the list's DMA
// cost in cycles at 33,868,800 Hz over the time the walk takes here), the
// peer being the console's own DMA.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/machine/memory.h"
#include "devices/dma/dma.h"
#include "gpu/shared/gpu_interface.h"

namespace {

constexpr uint32_t kNodes = 4096;
constexpr uint32_t kListBase = 0x10000;

void put(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }

uint32_t vertex(uint32_t x, uint32_t y) { return (y << 16) | x; }

// Returns the list's cost in cycles (headers plus words).
uint32_t build_list() {
  std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
  uint32_t addr = kListBase, cost = 0, r = 1;
  for (uint32_t i = 0; i < kNodes; ++i) {
    r = r * 1664525u + 1013904223u;
    uint32_t p[8];
    uint32_t words = 0;
    const uint32_t x = 16 + (r >> 8) % 280, y = 16 + (r >> 17) % 200, c = r & 0xFFFFFF;
    switch (i % 4 == 0 ? 4 : (r >> 29) & 3) {
      case 0:  // flat triangle
        p[0] = 0x20000000u | c, p[1] = vertex(x, y), p[2] = vertex(x + 3, y), p[3] = vertex(x, y + 3);
        words = 4;
        break;
      case 1:  // flat quad
        p[0] = 0x28000000u | c, p[1] = vertex(x, y), p[2] = vertex(x + 3, y), p[3] = vertex(x, y + 3);
        p[4] = vertex(x + 3, y + 3);
        words = 5;
        break;
      case 2:  // gouraud triangle
        p[0] = 0x30000000u | c, p[1] = vertex(x, y), p[2] = c ^ 0x00FF00u, p[3] = vertex(x + 4, y);
        p[4] = c ^ 0xFF0000u, p[5] = vertex(x, y + 4);
        words = 6;
        break;
      case 3:  // gouraud quad
        p[0] = 0x38000000u | c, p[1] = vertex(x, y), p[2] = c ^ 0x00FF00u, p[3] = vertex(x + 4, y);
        p[4] = c ^ 0xFF0000u, p[5] = vertex(x, y + 4), p[6] = c ^ 0x0000FFu, p[7] = vertex(x + 4, y + 4);
        words = 8;
        break;
      default:  // an empty ordering-table slot
        break;
    }
    const uint32_t next = i + 1 == kNodes ? 0xFFFFFF : addr + 4 * (words + 1);
    put(addr, words << 24 | next);
    for (uint32_t j = 0; j < words; ++j) put(addr + 4 + 4 * j, p[j]);
    addr = next;
    cost += 1 + words;
  }
  return cost;
}

void walk_into_gp0(benchmark::State& st) {
  gpu_init();
  gpu_write_gp1(0x00000000u);               // reset
  gpu_write_gp0(0xE3000000u);               // drawing area from 0,0
  gpu_write_gp0(0xE4000000u | (239u << 10) | 319u);  // to 319,239
  gpu_write_gp0(0xE5000000u);               // no offset
  gpu_write_gp1(0x04000002u);               // DMA direction: CPU to GP0
  dma_init();
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  const uint32_t cost = build_list();
  for (auto _ : st) {
    dma_write(0x1F8010A0, kListBase);
    dma_write(0x1F8010A8, 0x01000401);
    dma_advance(cost);
    if (dma_read(0x1F8010A8) & 0x01000000u) {
      st.SkipWithError("the walk did not finish in its own time");
      break;
    }
  }
  const double walks = double(st.iterations());
  st.counters["MB/s"] = benchmark::Counter(walks * 4.0 * cost / 1e6, benchmark::Counter::kIsRate);
  st.counters["x_hw_rate"] = benchmark::Counter(walks * cost / 33868800.0, benchmark::Counter::kIsRate);
  st.counters["cycles"] = cost;
}

}  // namespace

BENCHMARK(walk_into_gp0)->Unit(benchmark::kMicrosecond);
