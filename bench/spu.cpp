// SPU mixing throughput: all 24 voices keyed on at different pitches with the
// reverb on (and the sound-RAM interrupt armed, so every access is checked). One iteration renders 2048 frames (the host's largest chunk);
// "x_realtime" is rendered audio time over wall time (44,100 frames/s).
// The plain cases record the audio trace taps as a session does; the
// RecordingOff case renders the first case with every recorder off, and the
// Shadow case with the float shadow mix and its verifier on as well.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/recording.h"
#include "devices/audio/spu.h"
#include "devices/audio/spu_shadow.h"

namespace {

void put(uint32_t addr, uint32_t value) { spu_write(addr, value); }

// adsr_lo/adsr_hi: the voices' envelope.
void setup_all_voices_with_reverb(uint32_t pitch_base, uint32_t pitch_step, uint16_t adsr_lo, uint16_t adsr_hi) {
  spu_init();
  spu_set_bus_gains(100, 100, 100);
  uint8_t* ram = spu_get_ram_ptr();
  // 64 looping ADPCM blocks of pseudo-random content at 0x1000.
  uint32_t x = 12345;
  for (int b = 0; b < 64; b++) {
    uint8_t* blk = ram + 0x1000 + 16 * b;
    x = x * 1103515245u + 12345u;
    blk[0] = (uint8_t)(((x >> 16) % 5) << 4 | (4 + (x >> 20) % 8));
    blk[1] = b == 0 ? 0x04 : (b == 63 ? 0x03 : 0x00);
    for (int i = 2; i < 16; i++) {
      x = x * 1103515245u + 12345u;
      blk[i] = (uint8_t)(x >> 16);
    }
  }
  put(0x1F801DAA, 0xC080);  // on, reverb writes, sound-RAM interrupt enabled
  put(0x1F801DA4, 0xFFFF);  // interrupt address nobody touches
  put(0x1F801D80, 0x3FFF);
  put(0x1F801D82, 0x3FFF);
  put(0x1F801D84, 0x3000);
  put(0x1F801D86, 0x3000);
  // A room-sized preset.
  const uint16_t rev[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                            0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                            0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                            0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
  for (int i = 0; i < 32; i++) put(0x1F801DC0 + 2 * i, rev[i]);
  put(0x1F801DA2, 0xD940);
  for (int v = 0; v < 24; v++) {
    const uint32_t base = 0x1F801C00 + 16 * v;
    put(base + 0, v & 1 ? 0x8045 : 0x2000);  // odd voices sweep their left volume
    put(base + 2, 0x1800);
    put(base + 4, pitch_base + pitch_step * v);
    put(base + 6, 0x1000 / 8);
    put(base + 8, adsr_lo);
    put(base + 10, adsr_hi);
  }
  put(0x1F801D98, 0xFFFF);
  put(0x1F801D9A, 0x00FF);
  put(0x1F801D88, 0xFFFF);
  put(0x1F801D8A, 0x00FF);
}

// Pitches from state.range(0) upwards in steps of state.range(1); held
// notes: instant attack, full sustain.
void render_24_voices_reverb(benchmark::State& state) {
  setup_all_voices_with_reverb((uint32_t)state.range(0), (uint32_t)state.range(1), 0x00FF, 0x1FC0);
  const int n = 2048;
  std::vector<int16_t> out((size_t)n * 2);
  for (auto _ : state) {
    spu_render(out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["x_realtime"] =
      benchmark::Counter((double)state.iterations() * n / 44100.0, benchmark::Counter::kIsRate);
}
void BM_SpuRender24VoicesReverb(benchmark::State& state) { render_24_voices_reverb(state); }
// Half to one and a half times the output rate (0x0800 .. 0x17D0): the
// range music and effects are normally played at.
BENCHMARK(BM_SpuRender24VoicesReverb)->Args({0x0800, 0x00B0});
// A quarter to almost four times (0x0400 .. 0x3C71): nearly twice the
// ADPCM decoding of the range above.
BENCHMARK(BM_SpuRender24VoicesReverb)->Args({0x0400, 0x0277});

// Every voice starts a new note each chunk (46 ms): a linear attack over
// ~13 ms, a decay to half and an exponential fade, so the envelope moves on
// almost every frame. Pitches as in the first case above.
void BM_SpuRender24VoicesRetriggered(benchmark::State& state) {
  setup_all_voices_with_reverb(0x0800, 0x00B0, 0x20A8, 0xCE0A);
  const int n = 2048;
  std::vector<int16_t> out((size_t)n * 2);
  for (auto _ : state) {
    put(0x1F801D88, 0xFFFF);
    put(0x1F801D8A, 0x00FF);
    spu_render(out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["x_realtime"] =
      benchmark::Counter((double)state.iterations() * n / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpuRender24VoicesRetriggered);

void BM_SpuRender24VoicesReverbRecordingOff(benchmark::State& state) {
  DeviceRecording off(false);
  render_24_voices_reverb(state);
}
BENCHMARK(BM_SpuRender24VoicesReverbRecordingOff)->Args({0x0800, 0x00B0});

void BM_SpuRender24VoicesReverbShadow(benchmark::State& state) {
  spu_shadow_set_enabled(1);
  render_24_voices_reverb(state);  // spu_init takes the decision
  if (!spu_shadow_enabled()) state.SkipWithError("shadow not enabled");
  spu_shadow_set_enabled(0);
  spu_init();
}
BENCHMARK(BM_SpuRender24VoicesReverbShadow)->Args({0x0800, 0x00B0});

}  // namespace
