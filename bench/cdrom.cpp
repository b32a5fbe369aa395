// 1,000 data sectors at double speed through the command protocol and the
// data port, the device stepped the way the cycle service steps it. The
// counter guest_share is host time over the guest time those sectors take
// on the drive (the bar is 2%). The second run does the same with 4,096
// sector overrides (every other stream sector replaced) and a warm route
// registered, which every sector and Setloc then consult. The RecordingOff
// run is the first with every device recorder off (the trace ring records
// each port access otherwise).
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
#include "devices/cdrom/cdrom_ext.h"
#include "bench/recording.h"

namespace {

constexpr uint32_t kPort0 = 0x1F801800, kPort1 = 0x1F801801, kPort2 = 0x1F801802, kPort3 = 0x1F801803;
constexpr int kSectors = 1000;

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

std::string make_image() {
  static const std::string path = [] {
    const std::string p = "/tmp/tarnwheel_cdrom_bench_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<uint8_t> s(2352);
    uint32_t x = 1;
    for (uint32_t lba = 0; f && lba < kSectors + 100; ++lba) {
      for (auto& b : s) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
      s[0] = 0;
      for (int i = 1; i < 11; ++i) s[size_t(i)] = 0xFF;
      s[11] = 0;
      const uint32_t t = lba + 150;
      s[12] = bcd(t / 4500);
      s[13] = bcd(t / 75 % 60);
      s[14] = bcd(t % 75);
      s[15] = 2;
      s[18] = s[22] = 0x08;
      std::fwrite(s.data(), 1, s.size(), f);
    }
    if (f) std::fclose(f);
    std::atexit([] { std::remove(("/tmp/tarnwheel_cdrom_bench_" + std::to_string(getpid()) + ".bin").c_str()); });
    return p;
  }();
  return path;
}

void step(uint32_t n) {
  psx_cycle_count += n;
  cdrom_advance(n);
}

// Runs until the CD-ROM line rises, cutting time as the service does.
void wait_line() {
  while (!(psx_i_stat & 4)) {
    uint32_t h = cdrom_cycles_to_irq(255);
    h = h == 0 ? 1 : h > 16384 ? 16384 : h;
    if (h > 1) step(h - 1);
    step(1);
  }
}

uint8_t take() {
  cdrom_write(kPort0, 1);
  const uint8_t type = uint8_t(cdrom_read(kPort3) & 7);
  while (cdrom_read(kPort0) & 0x20) cdrom_read(kPort1);
  cdrom_write(kPort3, 0x07);
  psx_i_stat &= ~4u;
  cdrom_write(kPort0, 0);
  return type;
}

void command(uint8_t op, std::initializer_list<uint8_t> params) {
  cdrom_write(kPort0, 0);
  for (uint8_t p : params) cdrom_write(kPort2, p);
  cdrom_write(kPort1, op);
  wait_line();
  take();
}

void stream_double_speed(benchmark::State& state, bool extensions) {
  const std::string image = make_image();
  uint64_t guest_cycles = 0;
  double host_seconds = 0;
  uint32_t checksum = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    psx_cycle_count = 1000;
    psx_i_stat = 0;
    cdrom_init(image.c_str());
    if (extensions) {
      const int32_t route[] = {9000, 9001, 9002};
      cdrom_register_warm_route(8999, route, 3, 64);
    }
    command(0x0E, {0x80});
    command(0x02, {0x00, 0x02, 0x00});
    const uint64_t start = psx_cycle_count;
    command(0x06, {});
    for (int i = 0; i < kSectors; ++i) {
      wait_line();
      if (take() != 1) state.SkipWithError("expected data ready");
      cdrom_write(kPort3, 0x80);
      for (int b = 0; b < 2048; ++b) checksum += cdrom_read(kPort2);
      cdrom_write(kPort3, 0x00);
    }
    guest_cycles += psx_cycle_count - start;
    host_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    command(0x09, {});
  }
  benchmark::DoNotOptimize(checksum);
  const double guest_seconds = double(guest_cycles) / 33868800.0;
  state.counters["guest_s_per_iter"] = guest_seconds / double(state.iterations());
  state.counters["guest_share"] = host_seconds / guest_seconds;
}

void BM_StreamDoubleSpeed(benchmark::State& state) { stream_double_speed(state, false); }
BENCHMARK(BM_StreamDoubleSpeed)->Unit(benchmark::kMillisecond);

void BM_StreamDoubleSpeedRecordingOff(benchmark::State& state) {
  DeviceRecording off(false);
  stream_double_speed(state, false);
}
BENCHMARK(BM_StreamDoubleSpeedRecordingOff)->Unit(benchmark::kMillisecond);

void BM_StreamDoubleSpeedWithOverridesAndWarmRoute(benchmark::State& state) {
  const std::vector<uint8_t> repl(2048, 0xA5);
  for (int32_t k = 0; k < 4096; ++k) cdrom_override_set(2 * k + 1, repl.data(), 2048);
  stream_double_speed(state, true);
  cdrom_override_clear_all();
}
BENCHMARK(BM_StreamDoubleSpeedWithOverridesAndWarmRoute)->Unit(benchmark::kMillisecond);

}  // namespace
