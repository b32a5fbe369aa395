// GTE commands through gte_execute on a CPU record, as translated code runs
// them, with inputs that vary from call to call: 256 CPU records, each set
// up as a game's frame would feed the GTE (its own rotation matrix and
// translation, light and colour matrices, three vertices, a colour, an
// interpolation factor, the screen and depth FIFOs of earlier projections),
// taken in turn. Each command's rate is reported as a multiple of its
// hardware rate (x_hw_rate: the command's cycle count, from the machine's
// timing table, at 33,868,800 Hz over the time one call takes here), the
// peer being the console itself (Google Benchmark prints the multiple with
// its rate suffix, /s). RTPS and RTPT also run with PGXP and geometry
// correction on (the precise shadow push and the correction cache update
// per vertex), against the same commands with both off in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "core/timing/psx_icache.h"

namespace {

constexpr double kCpuHz = 33868800.0;
constexpr size_t kRecords = 256;

uint32_t pack(int32_t lo, int32_t hi) { return (uint32_t(uint16_t(hi)) << 16) | uint16_t(lo); }

// A small generator, so every record differs the same way in every run.
struct Lcg {
  uint32_t x;
  int32_t range(int32_t lo, int32_t hi) {
    x = x * 1664525u + 1013904223u;
    return lo + int32_t((x >> 8) % uint32_t(hi - lo + 1));
  }
};

CPUState record(uint32_t seed) {
  Lcg g{seed * 2654435761u + 1};
  CPUState c{};
  c.load_last_reg = 32;
  // Rotation: near-unit 4.12 matrices, a different orientation per record.
  gte_write_ctrl(&c, 0, pack(g.range(3000, 4096), g.range(-1200, 1200)));
  gte_write_ctrl(&c, 1, pack(g.range(-1200, 1200), g.range(-1200, 1200)));
  gte_write_ctrl(&c, 2, pack(g.range(3000, 4096), g.range(-1200, 1200)));
  gte_write_ctrl(&c, 3, pack(g.range(-1200, 1200), g.range(-1200, 1200)));
  gte_write_ctrl(&c, 4, uint32_t(g.range(3000, 4096)));
  gte_write_ctrl(&c, 5, uint32_t(g.range(-2000, 2000)));  // translation
  gte_write_ctrl(&c, 6, uint32_t(g.range(-2000, 2000)));
  gte_write_ctrl(&c, 7, uint32_t(g.range(1500, 8000)));
  for (uint32_t r = 8; r <= 12; ++r) gte_write_ctrl(&c, r, pack(g.range(-3000, 3000), g.range(-3000, 3000)));
  gte_write_ctrl(&c, 13, uint32_t(g.range(0, 400)));  // background colour
  gte_write_ctrl(&c, 14, uint32_t(g.range(0, 400)));
  gte_write_ctrl(&c, 15, uint32_t(g.range(0, 400)));
  for (uint32_t r = 16; r <= 20; ++r) gte_write_ctrl(&c, r, pack(g.range(0, 4096), g.range(0, 4096)));
  gte_write_ctrl(&c, 21, uint32_t(g.range(0, 0x800)));  // far colour
  gte_write_ctrl(&c, 22, uint32_t(g.range(0, 0x800)));
  gte_write_ctrl(&c, 23, uint32_t(g.range(0, 0x800)));
  gte_write_ctrl(&c, 24, 160u << 16);  // screen offset, projection distance, depth cue
  gte_write_ctrl(&c, 25, 120u << 16);
  gte_write_ctrl(&c, 26, uint32_t(g.range(200, 400)));
  gte_write_ctrl(&c, 27, 0xFFFFFF00u);
  gte_write_ctrl(&c, 28, 0x1400000u);
  gte_write_ctrl(&c, 29, 0x155);  // Z scale factors for AVSZ3 and AVSZ4
  gte_write_ctrl(&c, 30, 0x100);
  for (uint32_t v = 0; v < 3; ++v) {  // the vertices (or normals)
    gte_write_data(&c, 2 * v, pack(g.range(-1000, 1000), g.range(-1000, 1000)));
    gte_write_data(&c, 2 * v + 1, uint32_t(uint16_t(g.range(-1000, 1000))));
  }
  gte_write_data(&c, 6, 0x30000000u | uint32_t(g.range(0, 0xFFFFFF)));  // colour and code
  gte_write_data(&c, 8, uint32_t(g.range(0, 0x1000)));                  // IR0
  for (uint32_t r = 9; r <= 11; ++r) gte_write_data(&c, r, uint32_t(uint16_t(g.range(-2000, 2000))));
  for (uint32_t r = 12; r <= 14; ++r) gte_write_data(&c, r, pack(g.range(-300, 600), g.range(-300, 500)));
  for (uint32_t r = 16; r <= 19; ++r) gte_write_data(&c, r, uint32_t(g.range(100, 0xFFFF)));
  return c;
}

void run(benchmark::State& st, uint32_t cmd) {
  const uint32_t hw_cycles = psx_gte_cmd_latency(cmd) + 1;  // the machine's own timing table
  std::vector<CPUState> recs;
  recs.reserve(kRecords);
  for (size_t i = 0; i < kRecords; ++i) recs.push_back(record(uint32_t(i)));
  size_t i = 0;
  for (auto _ : st) {
    CPUState& c = recs[i];
    gte_execute(&c, cmd);
    benchmark::DoNotOptimize(c.gte_data[14]);
    i = (i + 1) & (kRecords - 1);
  }
  // Calls per second here over calls per second on the console.
  st.counters["x_hw_rate"] = benchmark::Counter(double(st.iterations()) * hw_cycles / kCpuHz,
                                                benchmark::Counter::kIsRate);
}

// The same command with PGXP and geometry correction on.
void run_precise(benchmark::State& st, uint32_t cmd) {
  pgxp_set_enabled(1);
  gte_geometry_correction_set(1);
  run(st, cmd);
  gte_geometry_correction_set(0);
  pgxp_set_enabled(0);
}

}  // namespace

BENCHMARK_CAPTURE(run, RTPS, 0x00080001u);
BENCHMARK_CAPTURE(run, RTPT, 0x00080030u);
BENCHMARK_CAPTURE(run_precise, RTPS_pgxp_correction, 0x00080001u);
BENCHMARK_CAPTURE(run_precise, RTPT_pgxp_correction, 0x00080030u);
BENCHMARK_CAPTURE(run, NCLIP, 0x00000006u);
BENCHMARK_CAPTURE(run, MVMVA, 0x00080012u | (1u << 13));
BENCHMARK_CAPTURE(run, NCDS, 0x00080013u);
BENCHMARK_CAPTURE(run, NCDT, 0x00080016u);
BENCHMARK_CAPTURE(run, AVSZ3, 0x0000002Du);
BENCHMARK_CAPTURE(run, AVSZ4, 0x0000002Eu);
