// XA-ADPCM through the CD-ROM controller: a double-speed read stream in XA
// mode with the filter on, whose every sector is decoded, resampled to
// 44,100 Hz and pushed into the SPU's CD ring. Host time per sector is
// us_per_sector (the bar is 50 µs); stream_multiple is how many times
// faster than the drive's double-speed stream (1/150 s per sector) that is
// (the bar is over 100). Arguments: the coding byte, 0x01 stereo 37,800 Hz
// (2,352 output frames) and 0x04 mono 18,900 Hz (9,408 output frames).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom.h"

namespace {

constexpr uint32_t kPort0 = 0x1F801800, kPort1 = 0x1F801801, kPort2 = 0x1F801802, kPort3 = 0x1F801803;
constexpr int kSectors = 600;

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

std::string make_image(uint8_t coding) {
  const std::string p = "/tmp/tarnwheel_xa_bench_" + std::to_string(getpid()) + "_" + std::to_string(coding) + ".bin";
  FILE* f = std::fopen(p.c_str(), "wb");
  std::vector<uint8_t> s(2352);
  uint32_t x = 7;
  for (uint32_t lba = 0; f && lba < kSectors + 20; ++lba) {
    for (auto& b : s) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    s[0] = s[11] = 0;
    for (int i = 1; i < 11; ++i) s[size_t(i)] = 0xFF;
    const uint32_t t = lba + 150;
    s[12] = bcd(t / 4500);
    s[13] = bcd(t / 75 % 60);
    s[14] = bcd(t % 75);
    s[15] = 2;
    s[16] = s[20] = 1;
    s[17] = s[21] = 0;
    s[18] = s[22] = 0x64;
    s[19] = s[23] = coding;
    for (int g = 0; g < 18; ++g)
      for (int u = 0; u < 16; ++u) s[size_t(24 + 128 * g + u)] &= 0x3F;  // filters 0..3
    std::fwrite(s.data(), 1, s.size(), f);
  }
  if (f) std::fclose(f);
  return p;
}

void step(uint32_t n) {
  psx_cycle_count += n;
  cdrom_advance(n);
}

void command(uint8_t op, std::initializer_list<uint8_t> params) {
  cdrom_write(kPort0, 0);
  for (uint8_t p : params) cdrom_write(kPort2, p);
  cdrom_write(kPort1, op);
  // Acknowledge the first response at once.
  cdrom_write(kPort0, 1);
  while (cdrom_read(kPort0) & 0x20) cdrom_read(kPort1);
  cdrom_write(kPort3, 0x07);
  psx_i_stat &= ~4u;
  cdrom_write(kPort0, 0);
}

void BM_XaSectorDecodeResamplePush(benchmark::State& state) {
  const uint8_t coding = uint8_t(state.range(0));
  const std::string image = make_image(coding);
  double host_seconds = 0;
  uint64_t sectors = 0;
  for (auto _ : state) {
    psx_cycle_count = 1000;
    psx_i_stat = 0;
    cdrom_init(image.c_str());
    command(0x0E, {0xC8});
    command(0x0D, {0x01, 0x00});
    command(0x02, {0x00, 0x02, 0x00});
    command(0x06, {});
    const int32_t last = kSectors - 1;
    const auto t0 = std::chrono::steady_clock::now();
    while (cdrom_get_delivered_lba() < last) {
      const uint32_t h = cdrom_cycles_to_irq(255);
      step(h == 0 ? 1 : h > 16384 ? 16384 : h);
    }
    host_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sectors += kSectors;
    command(0x09, {});
  }
  std::remove(image.c_str());
  const double per = host_seconds / double(sectors);
  state.counters["us_per_sector"] = per * 1e6;
  state.counters["stream_multiple"] = (1.0 / 150.0) / per;
}
BENCHMARK(BM_XaSectorDecodeResamplePush)->Arg(0x01)->Arg(0x04)->Unit(benchmark::kMillisecond);

}  // namespace
