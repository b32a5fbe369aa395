// Whole-image sector reads through the handle interface: every cooked
// sector of a BIN, every raw sector of a CHD, and a CHD extracted to a BIN
// file (open, decode, write, close: the work chdman extractcd does).
// bench/iso_reader.sh makes the images and times cat and chdman extractcd on
// the same files.
//   TW_BENCH_BIN  raw BIN image (default: a 100 MiB image made in /tmp)
//   TW_BENCH_CHD  CHD image (the CHD benchmarks are skipped without it)
//   TW_BENCH_OUT  folder the extraction writes its BIN into (default /tmp)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/iso_reader_c.h"

namespace {

std::string default_bin() {
  static const std::string path = [] {
    const std::string p = "/tmp/tarnwheel_bench_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<uint8_t> sector(2352);
    uint32_t x = 1;
    for (uint32_t lba = 0; f && lba < 44582; ++lba) {
      for (auto& b : sector) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
      sector[0] = 0;
      for (int i = 1; i < 11; ++i) sector[size_t(i)] = 0xFF;
      sector[11] = 0;
      std::fwrite(sector.data(), 1, sector.size(), f);
    }
    if (f) std::fclose(f);
    std::atexit([] { std::remove(("/tmp/tarnwheel_bench_" + std::to_string(getpid()) + ".bin").c_str()); });
    return p;
  }();
  return path;
}

void read_all(benchmark::State& state, const std::string& path, bool raw) {
  void* h = iso_open(path.c_str());
  if (!h) {
    state.SkipWithError(("cannot open " + path).c_str());
    return;
  }
  const uint32_t count = iso_sector_count(h);
  std::vector<uint8_t> buf(2352);
  for (auto _ : state) {
    for (uint32_t lba = 0; lba < count; ++lba) {
      const int ok = raw ? iso_read_raw_sector(h, int(lba), buf.data(), 2352)
                         : iso_read_sector(h, int(lba), buf.data(), 2048);
      if (!ok) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count) * (raw ? 2352 : 2048));
  state.counters["sectors"] = count;
  iso_close(h);
}

void BM_BinCookedSectors(benchmark::State& state) {
  const char* env = std::getenv("TW_BENCH_BIN");
  read_all(state, env && *env ? env : default_bin(), false);
}
BENCHMARK(BM_BinCookedSectors)->Unit(benchmark::kMillisecond);

void BM_ChdRawSectors(benchmark::State& state) {
  const char* env = std::getenv("TW_BENCH_CHD");
  if (!env || !*env) {
    state.SkipWithError("TW_BENCH_CHD not set (bench/iso_reader.sh sets it)");
    return;
  }
  read_all(state, env, true);
}
BENCHMARK(BM_ChdRawSectors)->Unit(benchmark::kMillisecond);

void BM_ChdExtractToFile(benchmark::State& state) {
  const char* env = std::getenv("TW_BENCH_CHD");
  if (!env || !*env) {
    state.SkipWithError("TW_BENCH_CHD not set (bench/iso_reader.sh sets it)");
    return;
  }
  const char* out_env = std::getenv("TW_BENCH_OUT");
  const std::string out = std::string(out_env && *out_env ? out_env : "/tmp") + "/tarnwheel_extract_" +
                          std::to_string(getpid()) + ".bin";
  std::vector<uint8_t> buf(2352);
  uint32_t count = 0;
  for (auto _ : state) {
    void* h = iso_open(env);
    FILE* f = h ? std::fopen(out.c_str(), "wb") : nullptr;
    if (!f) {
      if (h) iso_close(h);
      state.SkipWithError("cannot open the image or the output file");
      break;
    }
    count = iso_sector_count(h);
    bool ok = true;
    for (uint32_t lba = 0; ok && lba < count; ++lba)
      ok = iso_read_raw_sector(h, int(lba), buf.data(), 2352) && std::fwrite(buf.data(), 1, 2352, f) == 2352;
    ok = std::fclose(f) == 0 && ok;
    iso_close(h);
    if (!ok) {
      state.SkipWithError("extraction failed");
      break;
    }
  }
  std::remove(out.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count) * 2352);
  state.counters["sectors"] = count;
}
BENCHMARK(BM_ChdExtractToFile)->Unit(benchmark::kMillisecond);

}  // namespace
