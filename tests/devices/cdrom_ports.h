// The guest's side of the CD-ROM controller's four ports, as the BIOS
// drives them: a command with its parameters, and the interrupt handler's
// read of the type and response with its acknowledgement. The controller's
// tests and the guest helpers of the extension and disc-audio tests
// (cdrom_guest.h) both speak through it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/machine/interrupts.h"
#include "devices/cdrom/cdrom.h"

namespace cdg {

constexpr uint32_t kPort0 = 0x1F801800, kPort1 = 0x1F801801, kPort2 = 0x1F801802, kPort3 = 0x1F801803;

inline uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }
// Setloc's parameters for a sector number (two seconds of lead-in added).
inline std::vector<uint8_t> setloc(uint32_t lba) {
  const uint32_t t = lba + 150;
  return {bcd(t / 4500), bcd(t / 75 % 60), bcd(t % 75)};
}

struct Irq {
  int type = 0;
  std::vector<uint8_t> resp;
  uint64_t cycle = 0;
};

// The parameters, then the command byte.
inline void port_command(uint8_t op, const std::vector<uint8_t>& params) {
  cdrom_write(kPort0, 0);
  for (uint8_t p : params) cdrom_write(kPort2, p);
  cdrom_write(kPort0, 0);
  cdrom_write(kPort1, op);
}

// Reads the type and the response and acknowledges the controller and the
// interrupt controller, presented or not; `cycle` is the record's stamp.
inline Irq port_take(uint64_t cycle) {
  Irq irq;
  irq.cycle = cycle;
  cdrom_write(kPort0, 1);
  irq.type = int(cdrom_read(kPort3) & 7);
  cdrom_write(kPort0, 0);
  while (cdrom_read(kPort0) & 0x20) irq.resp.push_back(uint8_t(cdrom_read(kPort1)));
  cdrom_write(kPort0, 1);
  cdrom_write(kPort3, 0x07);
  psx_i_stat &= ~4u;
  cdrom_write(kPort0, 0);
  return irq;
}

}  // namespace cdg
