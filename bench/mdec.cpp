// MDEC decode throughput: colour macroblocks with typical video coefficient
// density, fed and drained through the DMA word interface. The stream is a
// valid one: in every block the runs of zeros never carry the coefficient
// index past 63 before the end-of-block code.
#include <benchmark/benchmark.h>

#include <vector>

#include "devices/cdrom/mdec.h"

namespace {

std::vector<uint32_t> make_stream(int macroblocks, int ac_per_block) {
  std::vector<uint16_t> h;
  uint32_t x = 7;
  for (int m = 0; m < macroblocks; ++m)
    for (int b = 0; b < 6; ++b) {
      x = x * 1664525u + 1013904223u;
      h.push_back(uint16_t((8u << 10) | ((x >> 20) & 0x1FF)));
      // Each AC code moves the index by its run plus one: the runs share
      // what the 63 positions leave over.
      int spare = 63 - ac_per_block;
      for (int i = 0; i < ac_per_block; ++i) {
        x = x * 1664525u + 1013904223u;
        int run = int((x >> 28) & 3);
        if (run > spare) run = spare;
        spare -= run;
        h.push_back(uint16_t((uint32_t(run) << 10) | ((x >> 12) & 0x3F)));
      }
      h.push_back(0xFE00);
    }
  if (h.size() % 2) h.push_back(0xFE00);
  std::vector<uint32_t> w;
  for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
  return w;
}

void setup_tables() {
  mdec_init();
  std::vector<uint32_t> q = {0x40000001u};
  for (int i = 0; i < 32; ++i) q.push_back(0x0C0A0806u);
  mdec_dma_write_words(q.data(), uint32_t(q.size()));
  std::vector<uint32_t> s = {0x60000000u};
  for (int i = 0; i < 32; ++i) s.push_back(uint32_t((0x5A82 - 300 * i) & 0xFFFF) | uint32_t((0x7D8A - 200 * i) & 0xFFFF) << 16);
  mdec_dma_write_words(s.data(), uint32_t(s.size()));
}

void decode(benchmark::State& st, uint32_t depth_bits, int ac) {
  setup_tables();
  const int mbs = 300;
  std::vector<uint32_t> words = make_stream(mbs, ac);
  std::vector<uint32_t> cmd = {0x20000000u | depth_bits | uint32_t(words.size())};
  cmd.insert(cmd.end(), words.begin(), words.end());
  std::vector<uint32_t> out(mbs * 192);
  for (auto _ : st) {
    mdec_dma_write_words(cmd.data(), uint32_t(cmd.size()));
    benchmark::DoNotOptimize(mdec_dma_read_words(out.data(), uint32_t(out.size())));
  }
  st.counters["macroblocks/s"] = benchmark::Counter(double(mbs) * double(st.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(decode, colour24_ac10, 0x10000000u, 10);
BENCHMARK_CAPTURE(decode, colour15_ac10, 0x18000000u, 10);
BENCHMARK_CAPTURE(decode, colour24_ac30, 0x10000000u, 30);
