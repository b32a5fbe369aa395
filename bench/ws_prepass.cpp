// The ordering-table pre-pass and the 2D background refill, against their
// peers in the same run:
// - BM_Prepass/8192 nodes, 2048 UI items, GTE game mode on (every pair of
//   items is considered by the grouping) and BM_Prepass/200 items in a
//   frame of 1200 nodes; the peer BM_DmaWalk is the DMA controller's own
//   walk of the same list into the GPU (software rasteriser, pre-pass off),
//   the work the pre-pass runs ahead of;
// - BM_Bg2dRefill: one refill of three layers of 29 columns at offset 53,
//   against BM_Bg2dValidate, the read-only comparison over the same layers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "core/machine/memory.h"
#include "devices/dma/dma.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_bg2d.h"
#include "gpu/widescreen/ws_prepass.h"

namespace {

void put(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (a & 0x1FFFFF), &v, 4); }

// A list of `empties` empty nodes then `items` nodes of one 8x8 sprite each,
// spread over the screen in rows; returns its start.
uint32_t build_list(int empties, int items) {
  uint32_t a = 0x10000;
  const uint32_t start = a;
  for (int i = 0; i < empties + items; ++i) {
    const uint32_t next = a + (i < empties ? 4 : 16);
    const bool last = i == empties + items - 1;
    const uint32_t link = last ? 0xFFFFFF : next;
    if (i < empties) {
      put(a, link);
    } else {
      const int k = i - empties;
      put(a, 3u << 24 | link);
      put(a + 4, 0x74808080);
      put(a + 8, uint32_t((k / 40) * 4 % 240) << 16 | uint32_t((k % 40) * 8));
      put(a + 12, uint32_t(0x7F00 + (k & 7) * 64) << 16);
    }
    a = next;
  }
  return start;
}

void setup(bool squash) {
  gpu_init();
  gpu_ws_set_full_2d(1);
  gpu_ws_set_gte_game_mode(1);
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_auto_ui_squash(squash ? 1 : 0);
  gpu_write_gp1(0x08000001);
  gpu_write_gp1(0x03000000);
}

void prepass(benchmark::State& state, bool squash) {
  const int items = int(state.range(0)), nodes = int(state.range(1));
  const uint32_t start = build_list(nodes - items, items);
  setup(squash);
  for (auto _ : state) {
    gpu_ws_prepass_linked_list(start);
    benchmark::DoNotOptimize(gpu_ws_prepass_item_count());
  }
  state.counters["items_kept"] = gpu_ws_prepass_item_count();
  gpu_ws_set_auto_ui_squash(0);
  gpu_ws_set_gte_game_mode(0);
  gpu_ws_configure(4, 3, 0, 0, 0);
}
void BM_Prepass(benchmark::State& state) { prepass(state, true); }
void BM_DmaWalk(benchmark::State& state) {
  const int items = int(state.range(0)), nodes = int(state.range(1));
  const uint32_t start = build_list(nodes - items, items);
  setup(false);
  dma_init();
  for (auto _ : state) {
    dma_write(0x1F8010F0, 0x0FFFFFFF);
    dma_write(0x1F8010A0, start);
    dma_write(0x1F8010A4, 0);
    dma_write(0x1F8010A8, 0x01000401);
    while (dma_read(0x1F8010A8) & (1u << 24)) {
      const uint32_t step = dma_cycles_to_internal_event();
      if (step == 0xFFFFFFFFu) break;
      dma_advance(step ? step : 1);
    }
  }
  gpu_ws_set_gte_game_mode(0);
  gpu_ws_configure(4, 3, 0, 0, 0);
}
BENCHMARK(BM_Prepass)->Args({2048, 8192})->Args({200, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DmaWalk)->Args({2048, 8192})->Args({200, 1200})->Unit(benchmark::kMicrosecond);

void bg2d_setup() {
  gpu_init();
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_write_gp1(0x08000001);
  gpu_write_gp1(0x05000000);
  gpu_write_gp1(0x03000000);
  const uint32_t layers = 0x80160000u, ring = 0x80150000u, map = 0x80120000u, blocks = 0x80140000u;
  gpu_ws_bg2d_configure(layers, ring, 0x80130004u, 0x80130000u, 64, 3, 84, 1000);
  uint8_t* sp = memory_get_scratchpad_ptr();
  std::memcpy(sp + 4, &map, 4);
  std::memcpy(sp + 8, &blocks, 4);
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x130000] = 0;
  ram[0x130001] = 1;  // layer stride 0x100
  ram[0x130004] = 16;
  for (uint32_t i = 0; i < 0x300; ++i) ram[(map & 0x1FFFFF) + i] = uint8_t(i % 8);
  for (int i = 0; i < 3; ++i) {
    uint8_t* r = ram + (layers & 0x1FFFFF) + 84 * i;
    const int16_t sx = int16_t(100 + 50 * i), sy = int16_t(40 + 8 * i);
    std::memcpy(r + 10, &sx, 2);
    std::memcpy(r + 14, &sy, 2);
    r[77] = 0;
    r[78] = 7;
    r[82] = 0x80;
  }
  psx_ws_bg2d_cols(21);
}
void BM_Bg2dRefill(benchmark::State& state) {
  bg2d_setup();
  for (auto _ : state) psx_ws_qor6_bg_refill_all();
  state.counters["columns"] = double(gpu_ws_qor6_refill_cols());
  gpu_ws_configure(4, 3, 0, 0, 0);
}
void BM_Bg2dValidate(benchmark::State& state) {
  bg2d_setup();
  uint32_t bad = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gpu_ws_qor6_validate(&bad));
  gpu_ws_configure(4, 3, 0, 0, 0);
}
BENCHMARK(BM_Bg2dRefill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bg2dValidate)->Unit(benchmark::kMicrosecond);

}  // namespace
