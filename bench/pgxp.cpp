// pgxp_get_precise_vertex as the GPU calls it for every triangle vertex:
// lookups per second (items/s) for vertex words whose RAM shadow answers
// (data flow), for words fed through the GP0 port that the geometry-
// correction cache answers, and for words neither knows (the integer
// fallback), each over 4,096 distinct words produced by real projections.
// The peer is the bare integer conversion the GPU does without PGXP, in the
// same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/gte/gte.h"
#include "core/gte/pgxp.h"

namespace {

constexpr uint32_t kWords = 4096;
constexpr uint32_t kBase = 0x00100000u;  // RAM the words are stored at

struct Vertex {
  uint32_t address, word;
  int32_t sx, sy;
};

// Projects kWords vertices with RTPS and stores each SXY2 with the SWC2
// hook, so RAM shadows and correction cells exist for them.
std::vector<Vertex> produce() {
  pgxp_set_enabled(1);
  pgxp_set_tolerance(-1.0f);
  gte_geometry_correction_set(1);
  CPUState c{};
  gte_write_ctrl(&c, 0, 0x1000);
  gte_write_ctrl(&c, 2, 0x1000);
  gte_write_ctrl(&c, 4, 0x1000);
  gte_write_ctrl(&c, 24, 160u << 16 | 0x2000u);
  gte_write_ctrl(&c, 25, 120u << 16);
  gte_write_ctrl(&c, 26, 300);
  std::vector<Vertex> v;
  for (uint32_t i = 0; i < kWords; ++i) {
    const int32_t vx = int32_t(i % 64) * 3 - 96, vy = int32_t(i / 64) * 2 - 64;
    gte_write_data(&c, 0, uint32_t(uint16_t(vy)) << 16 | uint16_t(vx));
    gte_write_data(&c, 1, 400 + (i % 13));
    gte_execute(&c, 0x00080001u);
    const uint32_t word = c.gte_data[14];
    gte_precision_store_word(kBase + 4 * i, 14);
    v.push_back({kBase + 4 * i, word, int16_t(word & 0xFFFF), int16_t(word >> 16)});
  }
  return v;
}

void lookups(benchmark::State& st, int kind) {
  std::vector<Vertex> v = produce();
  if (kind == 2) gte_geometry_correction_set(0);  // neither source knows them
  for (auto& x : v)
    if (kind != 0) x.address = 0xFFFFFFFFu;
  uint32_t i = 0;
  int64_t sum = 0, answered = 0;
  for (auto _ : st) {
    const Vertex& x = v[i];
    int32_t px, py;
    uint16_t z;
    const int r = pgxp_get_precise_vertex(x.address, x.word, x.sx, x.sy, &px, &py, &z);
    answered += r != 0;
    sum += px;
    i = (i + 1) & (kWords - 1);
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(int64_t(st.iterations()));
  // Share of lookups answered with a precise position: all for data flow;
  // nearly all for the cache, whose cells shared by two projections with
  // different precise positions answer nothing.
  st.counters["answered"] = double(answered) / double(st.iterations() ? st.iterations() : 1);
  gte_geometry_correction_set(0);
  pgxp_set_enabled(0);
  pgxp_set_tolerance(0.5f);
}

// The peer: the integer position as the GPU takes it from the word.
void integer_only(benchmark::State& st) {
  std::vector<Vertex> v = produce();
  gte_geometry_correction_set(0);
  pgxp_set_enabled(0);
  uint32_t i = 0;
  int64_t sum = 0;
  for (auto _ : st) {
    const Vertex& x = v[i];
    benchmark::DoNotOptimize(x.word);
    const int32_t sx = int32_t(x.word << 21) >> 21, sy = int32_t(x.word << 5) >> 21;
    sum += int32_t(uint32_t(sx) << 16) + int32_t(uint32_t(sy) << 16);
    i = (i + 1) & (kWords - 1);
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(lookups, DataFlow, 0);
BENCHMARK_CAPTURE(lookups, CorrectionCache, 1);
BENCHMARK_CAPTURE(lookups, Neither, 2);
BENCHMARK(integer_only);
