// Serial port costs: a pad poll through the registers as the guest makes it
// every frame, the idle device service, and a memory-card sector write (its
// file is rewritten by the card store's background writer, off this thread;
// bench/memcard.cpp measures a whole save against the synchronous rewrite).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_card_port.h"
#include "core/machine/interrupts.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"

namespace {

using bench_card_port::CTRL;
using bench_card_port::DATA;
using bench_card_port::exchange;
using bench_card_port::run;

void BM_PadPoll(benchmark::State& state) {
  sio_init();
  sio_connect_pad(0);
  for (auto _ : state) {
    sio_write(CTRL, 0x1003);
    for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) exchange(b);
    sio_write(CTRL, 0);
  }
}
BENCHMARK(BM_PadPoll);

// What each device service step costs while nothing is being sent.
void BM_IdleService(benchmark::State& state) {
  sio_init();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sio_cycles_to_irq(0xFF));
    sio_advance(64);
  }
}
BENCHMARK(BM_IdleService);

void BM_CardSectorWrite(benchmark::State& state) {
  char tmpl[] = "/tmp/tw_bench_sio_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  sio_init();
  memcard_init(dir);
  psx_i_mask = 0x80;
  uint16_t sector = 64;
  for (auto _ : state) {
    sio_write(CTRL, 0x1003);
    for (uint8_t b : {0x81, 0x57, 0x00, 0x00, int(sector >> 8), int(sector & 0xFF)})
      exchange(uint8_t(b));
    uint8_t chk = uint8_t(sector >> 8) ^ uint8_t(sector);
    for (int i = 0; i < 128; ++i) {
      exchange(uint8_t(i));
      chk ^= uint8_t(i);
    }
    for (uint8_t b : {chk, uint8_t(0), uint8_t(0), uint8_t(0)}) exchange(b);
    sio_write(CTRL, 0);
    sector = uint16_t(64 + (sector + 1) % 960);
  }
  memcard_flush_all();
  std::remove((std::string(dir) + "/card1.mcd").c_str());
  std::remove((std::string(dir) + "/card2.mcd").c_str());
  rmdir(dir);
}
BENCHMARK(BM_CardSectorWrite)->Unit(benchmark::kMillisecond);

}  // namespace
