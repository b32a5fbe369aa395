// The savestate container and the snapshot ring as rewind and netplay
// rollback use them (60 states a second):
// - raw save with no dirty VRAM rows and raw load, against copying the same
//   number of bytes with memcpy (the floor any in-memory state has);
// - compressed save and load in their buffer forms (slot files), against
//   zlib's compress2/uncompress at level 1 over RAM and VRAM alone;
// - ring has, peek, oldest and newest at depth 512, full, one query each.
// The machine is the assembled one with RAM, VRAM and sound RAM holding
// patterned data, so compression has work to do. The state sizes are
// reported as counters.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "devices/audio/spu.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/session/psx_machine.h"
#include "ui/boot_state.h"
#include "ui/rbe_snap_ring.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;

CPUState s_cpu;

// A game-like machine: code and tables in RAM, a picture in VRAM, samples in
// sound RAM (repetitive enough to compress, varied enough to cost).
void game_like_machine() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  gr_set_backend(0);
  psx_machine_assemble(nullptr);
  gpu_vram_dirty_set_tracking(1);
  uint32_t s = 12345;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  uint8_t* ram = memory_get_ram_ptr();
  for (size_t i = 0; i < 0x200000; ++i) ram[i] = (i & 0x3F) < 40 ? uint8_t(next() & 0x0F) : uint8_t(i >> 9);
  std::vector<uint16_t> vram(1024 * 512);
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t((i % 1024) / 8 + (i / 1024) * 3 + (next() & 3));
  gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
  uint8_t* spu = spu_get_ram_ptr();
  for (uint32_t i = 0; i < spu_get_ram_bytes(); ++i) spu[i] = uint8_t(next() & 0x77);
  // The load's timing line, 60 times a second, is not what is measured.
  if (!std::freopen("/dev/null", "w", stderr)) std::abort();
}

void BM_RawSaveNoDirtyRows(benchmark::State& state) {
  game_like_machine();
  uint8_t* p = nullptr;
  size_t n = 0;
  boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n);  // mirror valid from here
  std::free(p);
  for (auto _ : state) {
    if (!boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n)) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  if (boot_state_last_vram_dirty_rows() != 0) state.SkipWithError("dirty rows seen");
  state.counters["state_bytes"] = double(n);
}

// Loads, over and over, the state that `save` wrote once from the game-like
// machine.
using SaveFn = decltype(&boot_state_save_buffer);
void load_loop(benchmark::State& state, SaveFn save) {
  game_like_machine();
  uint8_t* p = nullptr;
  size_t n = 0;
  save(&s_cpu, kBios, kEntry, &p, &n);
  for (auto _ : state) {
    if (!boot_state_load_buffer(p, n, kBios, kEntry, &s_cpu)) state.SkipWithError("load failed");
  }
  state.counters["state_bytes"] = double(n);
  std::free(p);
}

void BM_RawLoad(benchmark::State& state) { load_loop(state, boot_state_save_buffer_raw); }

// The floor: the same bytes copied into a fresh buffer.
void BM_MemcpyStateSized(benchmark::State& state) {
  game_like_machine();
  uint8_t* p = nullptr;
  size_t n = 0;
  boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n);
  for (auto _ : state) {
    uint8_t* q = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(q, p, n);
    benchmark::DoNotOptimize(q);
    std::free(q);
  }
  std::free(p);
}

void BM_CompressedSaveBuffer(benchmark::State& state) {
  game_like_machine();
  uint8_t* p = nullptr;
  size_t n = 0;
  for (auto _ : state) {
    if (!boot_state_save_buffer(&s_cpu, kBios, kEntry, &p, &n)) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.counters["state_bytes"] = double(n);
}

void BM_CompressedLoadBuffer(benchmark::State& state) { load_loop(state, boot_state_save_buffer); }

// The peer: zlib alone over RAM and VRAM, level 1, there and back.
void BM_ZlibRamAndVramLevel1(benchmark::State& state) {
  game_like_machine();
  std::vector<uint8_t> src(0x200000 + 0x100000);
  std::memcpy(src.data(), memory_get_ram_ptr(), 0x200000);
  gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<uint16_t*>(src.data() + 0x200000));
  std::vector<uint8_t> z(compressBound(uLong(src.size()))), back(src.size());
  for (auto _ : state) {
    uLongf zn = uLongf(z.size());
    compress2(z.data(), &zn, src.data(), uLong(src.size()), 1);
    uLongf bn = uLongf(back.size());
    uncompress(back.data(), &bn, z.data(), zn);
    benchmark::DoNotOptimize(back.data());
  }
}

RbeSnapRing* full_ring() {
  RbeSnapRing* ring = rbe_snap_ring_create(512);
  for (uint32_t t = 1; t <= 512; ++t) rbe_snap_ring_store(ring, t * 2, static_cast<uint8_t*>(std::malloc(64)), 64);
  return ring;
}

// Each query on a full ring of 512, the tick varying over present and
// absent ones.
template <int Query>
void BM_RingDepth512(benchmark::State& state) {
  RbeSnapRing* ring = full_ring();
  uint32_t t = 0;
  for (auto _ : state) {
    t = (t + 77) & 1023;
    uint64_t size = 0;
    if (Query == 0) benchmark::DoNotOptimize(rbe_snap_ring_has(ring, t));
    if (Query == 1) benchmark::DoNotOptimize(rbe_snap_ring_peek(ring, t, &size));
    if (Query == 2) benchmark::DoNotOptimize(rbe_snap_ring_oldest_tick(ring));
    if (Query == 3) benchmark::DoNotOptimize(rbe_snap_ring_newest_tick(ring));
  }
  rbe_snap_ring_destroy(ring);
}

}  // namespace

BENCHMARK(BM_RawSaveNoDirtyRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyStateSized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressedSaveBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedLoadBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibRamAndVramLevel1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RingDepth512, 0)->Name("BM_RingHasDepth512");
BENCHMARK_TEMPLATE(BM_RingDepth512, 1)->Name("BM_RingPeekDepth512");
BENCHMARK_TEMPLATE(BM_RingDepth512, 2)->Name("BM_RingOldestDepth512");
BENCHMARK_TEMPLATE(BM_RingDepth512, 3)->Name("BM_RingNewestDepth512");
