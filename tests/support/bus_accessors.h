// A test CPU record wired to the bus as a session wires it: the six
// accessors set to the exported front ends; and the bus itself brought up
// fresh over a boot ROM file with that record's status register.
#pragma once

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"

namespace tw_test {

inline void attach_bus_accessors(CPUState& cpu) {
  cpu.read_word = psx_read_word;
  cpu.write_word = psx_write_word;
  cpu.read_half = psx_read_half;
  cpu.write_half = psx_write_half;
  cpu.read_byte = psx_read_byte;
  cpu.write_byte = psx_write_byte;
}

// Memory brought up anew over the boot ROM file `bios` (the status register
// detached meanwhile), then `cpu`'s status register and accessors attached.
inline void attach_fresh_bus(CPUState& cpu, const char* bios) {
  memory_set_sr_ptr(nullptr);
  memory_init(bios);
  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  attach_bus_accessors(cpu);
}

}  // namespace tw_test
