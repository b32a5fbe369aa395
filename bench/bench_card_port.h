// The serial port driven as a guest drives it, for the pad and memory-card
// benchmarks: bytes exchanged with the reply and /ACK waited for, the port
// advanced the way the device service does (never past its next event).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/machine/interrupts.h"
#include "devices/sio/sio.h"

namespace bench_card_port {

constexpr uint32_t DATA = 0x1F801040;
constexpr uint32_t CTRL = 0x1F80104A;

inline void run(uint32_t cycles) {
  while (cycles > 0) {
    uint32_t step = sio_cycles_to_irq(0x80);
    if (step == 0) step = 1;
    if (step > cycles) step = cycles;
    sio_advance(step);
    cycles -= step;
  }
}

// One byte: write, wait for the reply and the /ACK, then acknowledge the
// port and the interrupt controller.
inline void exchange(uint8_t b) {
  sio_write(DATA, b);
  run(1088);
  benchmark::DoNotOptimize(sio_read(DATA));
  run(170);
  sio_write(CTRL, 0x1013);
  psx_i_stat &= ~0x80u;
}

}  // namespace bench_card_port
