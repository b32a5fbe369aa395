// A guest's view of the serial port for the tests: register accesses plus a
// device service loop that advances time the way the core does.
#pragma once

#include <cstdint>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "devices/sio/sio.h"

namespace sio_test {

constexpr uint32_t DATA = 0x1F801040;
constexpr uint32_t STAT = 0x1F801044;
constexpr uint32_t MODE = 0x1F801048;
constexpr uint32_t CTRL = 0x1F80104A;
constexpr uint32_t BAUD = 0x1F80104E;

constexpr uint16_t TXEN = 0x0001, SEL = 0x0002, ACKBIT = 0x0010, RESET = 0x0040,
                   ACKIRQ = 0x1000, PORT2 = 0x2000;

struct Reply {
  uint8_t byte;
  bool ack;  // the /ACK raised interrupt 7
  bool operator==(const Reply&) const = default;
};

class Guest {
 public:
  uint64_t now = 0;
  uint16_t ctrl = 0;
  // Cycle at which STAT bit 9 (interrupt request) was first seen, or 0.
  uint64_t irq_at = 0;

  // Steps time like the device service: never past the port's next event.
  void run(uint64_t cycles) {
    while (cycles > 0) {
      uint32_t step = sio_cycles_to_irq(0x80);
      if (step == 0) step = 1;
      if (step > cycles) step = static_cast<uint32_t>(cycles);
      now += step;
      cycles -= step;
      sio_advance(step);
      if (!irq_at && (sio_peek_stat() & 0x200)) irq_at = now;
    }
  }
  void set_ctrl(uint16_t v) {
    ctrl = v;
    sio_write(CTRL, v);
  }
  void select(int slot) { set_ctrl(TXEN | SEL | ACKIRQ | (slot ? PORT2 : 0)); }
  void deselect() { set_ctrl(0); }
  // Acknowledges the port and the interrupt controller, as a handler would.
  void acknowledge() {
    sio_write(CTRL, ctrl | ACKBIT);
    psx_i_stat &= ~0x80u;
    irq_at = 0;
  }
  // One byte exchange: shift, reply, then the /ACK window.
  Reply xfer(uint8_t b) {
    sio_write(DATA, b);
    run(1088);
    uint8_t r = static_cast<uint8_t>(sio_read(DATA));
    run(170);
    bool ack = (sio_peek_stat() & 0x200) != 0;
    if (ack) acknowledge();
    return {r, ack};
  }
  std::vector<Reply> transfer(int slot, const std::vector<uint8_t>& bytes) {
    select(slot);
    std::vector<Reply> out;
    for (uint8_t b : bytes) out.push_back(xfer(b));
    deselect();
    return out;
  }
  std::vector<uint8_t> bytes_of(const std::vector<Reply>& r) {
    std::vector<uint8_t> v;
    for (const Reply& x : r) v.push_back(x.byte);
    return v;
  }
};

}  // namespace sio_test
