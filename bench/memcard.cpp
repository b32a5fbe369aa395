// What a game's save costs the emulation thread: one 8 KiB block written as
// the game writes it, 64 sector-write commands through the serial port
// registers (every byte exchanged, the /ACK acknowledged), into a card whose
// file lives in a real folder under /tmp. BM_CardSave64Sectors is the store
// as it runs: each sector goes into the open card file in place and a
// background syncer puts it on disk once the writes stop.
// BM_CardSave64SectorsFlushEach is the same save with the card flushed and
// synced after every sector on the emulation thread. Between iterations the
// syncer is let finish, outside the timing, so each save starts with nothing
// pending.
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

// One sector-write command; returns the card's end status.
uint8_t write_sector(uint16_t sector, uint8_t seed) {
  sio_write(CTRL, 0x1003);
  for (uint8_t b : {0x81, 0x57, 0x00, 0x00, int(sector >> 8), int(sector & 0xFF)}) exchange(uint8_t(b));
  uint8_t chk = uint8_t(sector >> 8) ^ uint8_t(sector);
  for (int i = 0; i < 128; ++i) {
    exchange(uint8_t(i + seed));
    chk ^= uint8_t(i + seed);
  }
  for (uint8_t b : {chk, uint8_t(0), uint8_t(0)}) exchange(b);
  sio_write(DATA, 0);
  run(1088);
  const uint8_t status = uint8_t(sio_read(DATA));
  run(170);
  sio_write(CTRL, 0);
  psx_i_stat &= ~0x80u;
  return status;
}

void save_bench(benchmark::State& state, bool flush_each) {
  char tmpl[] = "/tmp/tw_bench_memcard_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  sio_init();
  memcard_init(dir);
  psx_i_mask = 0x80;
  uint8_t seed = 0;
  uint16_t block = 1;
  for (auto _ : state) {
    for (int k = 0; k < 64; ++k) {
      if (write_sector(uint16_t(block * 64 + k), seed) != 0x47) state.SkipWithError("write refused");
      if (flush_each) memcard_flush(0);
    }
    state.PauseTiming();
    memcard_wait_idle();
    block = uint16_t(block % 15 + 1);
    ++seed;
    state.ResumeTiming();
  }
  memcard_flush_all();
  std::remove((std::string(dir) + "/card1.mcd").c_str());
  std::remove((std::string(dir) + "/card2.mcd").c_str());
  rmdir(dir);
}

void BM_CardSave64Sectors(benchmark::State& state) { save_bench(state, false); }
BENCHMARK(BM_CardSave64Sectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CardSave64SectorsFlushEach(benchmark::State& state) { save_bench(state, true); }
BENCHMARK(BM_CardSave64SectorsFlushEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
