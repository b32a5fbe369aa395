// Shared set-up of the benchmarks that run guest code on the bare machine:
// MIPS instruction encoders and a CPU record wired to the bus over a zeroed
// boot ROM, with no devices attached (the cycle service never runs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"

namespace bench_machine {

inline uint32_t R(uint32_t f, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | f;
}
inline uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

// Memory over a zeroed 512 KiB boot ROM, set up once per process; returns
// true the first time (the caller's own one-time set-up follows).
inline bool init_memory_once() {
  static bool done = false;
  if (done) return false;
  done = true;
  // A file of its own per process, so benchmarks running side by side do
  // not rewrite each other's ROM.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwheel_bench_bios_XXXXXX";
  const int fd = mkstemp(path.data());
  std::vector<char> zero(524288);
  if (FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr) {
    std::fwrite(zero.data(), 1, zero.size(), f);
    std::fclose(f);
  } else if (fd >= 0) {
    close(fd);
  }
  memory_init(path.c_str());
  std::remove(path.c_str());
  return true;
}

// A fresh CPU record on the bus, cycle counter at boot.
inline void reset_cpu(CPUState* cpu) {
  *cpu = CPUState{};
  memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
  cpu->read_word = psx_read_word;
  cpu->write_word = psx_write_word;
  cpu->read_half = psx_read_half;
  cpu->write_half = psx_write_half;
  cpu->read_byte = psx_read_byte;
  cpu->write_byte = psx_write_byte;
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_slot_reg = PSX_NO_REG;
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(cpu);
  psx_next_service_cycle = ~0ull;  // no devices attached
}

}  // namespace bench_machine
