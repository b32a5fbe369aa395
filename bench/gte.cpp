// GTE commands through gte_execute on a CPU record, as translated code runs them.
#include <benchmark/benchmark.h>

#include "core/gte.h"

namespace {

CPUState scene() {
  CPUState c{};
  c.load_last_reg = 32;
  gte_write_ctrl(&c, 0, 0x00000FA0);
  gte_write_ctrl(&c, 1, 0x0100FF00);
  gte_write_ctrl(&c, 2, 0x00200F00);
  gte_write_ctrl(&c, 3, 0x00100030);
  gte_write_ctrl(&c, 4, 0x0F80);
  gte_write_ctrl(&c, 7, 4000);
  gte_write_ctrl(&c, 8, 0x08000400);
  gte_write_ctrl(&c, 10, 0x0C000200);
  gte_write_ctrl(&c, 12, 0x0800);
  gte_write_ctrl(&c, 16, 0x10000800);
  gte_write_ctrl(&c, 18, 0x08001000);
  gte_write_ctrl(&c, 20, 0x1000);
  gte_write_ctrl(&c, 21, 0x80);
  gte_write_ctrl(&c, 24, 160 << 16);
  gte_write_ctrl(&c, 25, 120 << 16);
  gte_write_ctrl(&c, 26, 300);
  gte_write_ctrl(&c, 27, 0xFFFFFF00);
  gte_write_ctrl(&c, 28, 0x1400000);
  gte_write_ctrl(&c, 29, 0x155);
  gte_write_ctrl(&c, 30, 0x100);
  gte_write_data(&c, 0, (uint32_t(uint16_t(-120)) << 16) | 300u);
  gte_write_data(&c, 1, 200);
  gte_write_data(&c, 2, (uint32_t(80) << 16) | uint16_t(-50));
  gte_write_data(&c, 3, uint16_t(-100));
  gte_write_data(&c, 4, (uint32_t(40) << 16) | 70u);
  gte_write_data(&c, 5, 0);
  gte_write_data(&c, 6, 0x30808080);
  gte_write_data(&c, 8, 0x800);
  return c;
}

void run(benchmark::State& st, uint32_t cmd) {
  CPUState c = scene();
  CPUState base = c;
  int n = 0;
  for (auto _ : st) {
    gte_execute(&c, cmd);
    benchmark::DoNotOptimize(c.gte_data[14]);
    if (++n == 1024) {  // keep the inputs in range
      c = base;
      n = 0;
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(run, RTPS, 0x00080001u);
BENCHMARK_CAPTURE(run, RTPT, 0x00080030u);
BENCHMARK_CAPTURE(run, NCLIP, 0x00000006u);
BENCHMARK_CAPTURE(run, MVMVA, 0x00080012u | (1u << 13));
BENCHMARK_CAPTURE(run, NCDS, 0x00080013u);
BENCHMARK_CAPTURE(run, NCDT, 0x00080016u);
BENCHMARK_CAPTURE(run, AVSZ3, 0x0000002Du);
BENCHMARK_CAPTURE(run, AVSZ4, 0x0000002Eu);
