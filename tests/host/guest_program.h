// Runs a guest program from tests/guest through the interpreter with the
// devices live: built with the MIPS cross toolchain, loaded at 0x80010000,
// entered like a function call and run until it returns.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "core/cpu/instruction_timing.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace tw_test {

class GuestProgram {
 public:
  static constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;

  // Builds and loads; false (with a reason) when it could not.
  bool load(const std::string& source, std::string* why) {
    if (!have_program("mipsel-linux-gnu-gcc")) {
      *why = "MIPS cross compiler not installed";
      return false;
    }
    write_file(dir_ / "bios.bin", make_bios(5));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_psx_load_delay = 1;
    std::string out;
    Bytes image;
    if (!build_guest_flat(dir_.path(), source, &image, &out)) {
      *why = out;
      return false;
    }
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
    memory_note_ram_written(kLoad & 0x1FFFFF, uint32_t(image.size()));
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    return true;
  }
  // Runs from the entry until the program returns; false when it did not.
  bool run() {
    uint32_t pc = kLoad;
    for (int n = 0; pc != kReturn && n < 1000; ++n) {
      if (dirty_ram_dispatch(&cpu, pc, kReturn) != 1) return false;
      if (cpu.pc == 0 || (cpu.pc & 0x1FFF0000u) == 0) break;
      pc = cpu.pc;
    }
    return cpu.pc == kReturn;
  }
  uint32_t out(int i) { return psx_read_word(kOut + 4u * uint32_t(i)); }
  ~GuestProgram() { memory_set_sr_ptr(nullptr); }

  CPUState cpu{};

 private:
  TempDir dir_;
};

}  // namespace tw_test
