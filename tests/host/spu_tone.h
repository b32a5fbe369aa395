// A steady SPU tone for the audio tests: one looping pair of ADPCM blocks
// holding a 56-sample sine period, played by voice 0 at 44.1 kHz, so the
// SPU's output is a 787.5 Hz tone.
#pragma once

#include <cmath>
#include <cstdint>

#include "devices/audio/spu.h"

namespace tw_test {

constexpr double kSpuToneHz = 44100.0 / 56;

inline void spu_start_tone() {
  spu_init();
  spu_set_bus_gains(100, 100, 100);
  uint8_t* ram = spu_get_ram_ptr();
  const uint32_t base = 0x1000;  // byte address in sound RAM
  for (int blk = 0; blk < 2; ++blk) {
    uint8_t* b = ram + base + 16 * blk;
    b[0] = 0x02;                      // filter 0, shift 2: nibble << 10
    b[1] = blk == 0 ? 0x04 : 0x03;    // loop start; loop end and repeat
    for (int i = 0; i < 28; ++i) {
      const int n = int(std::lrint(7 * std::sin(2 * M_PI * (blk * 28 + i) / 56)));
      const uint8_t nib = uint8_t(n & 0xF);
      b[2 + i / 2] |= uint8_t(i & 1 ? nib << 4 : nib);
    }
  }
  spu_write(0x1F801DAA, 0xC000);  // SPU on, unmuted
  spu_write(0x1F801D80, 0x3FFF);  // main volume
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801C00, 0x3FFF);  // voice 0 volume
  spu_write(0x1F801C02, 0x3FFF);
  spu_write(0x1F801C04, 0x1000);  // 44.1 kHz
  spu_write(0x1F801C06, base / 8);
  spu_write(0x1F801C0E, base / 8);
  spu_write(0x1F801C08, 0x000F);  // fastest attack, full sustain
  spu_write(0x1F801C0A, 0x0000);
  spu_write(0x1F801D88, 0x0001);  // key on
}

}  // namespace tw_test
