// A test CPU record wired to the bus as a session wires it: the six
// accessors set to the exported front ends.
#pragma once

#include "core/cpu_state.h"
#include "core/memory.h"

namespace tw_test {

inline void attach_bus_accessors(CPUState& cpu) {
  cpu.read_word = psx_read_word;
  cpu.write_word = psx_write_word;
  cpu.read_half = psx_read_half;
  cpu.write_half = psx_write_half;
  cpu.read_byte = psx_read_byte;
  cpu.write_byte = psx_write_byte;
}

}  // namespace tw_test
