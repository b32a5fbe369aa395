// A log of the interrupt check points the code under test reaches: the
// resume address and the cycle count at each. A test program that includes
// this defines the wrapped entry points once (CHECK_POINTS_DEFINE_WRAPS in
// one source file); they always pass through to the real check.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/interrupt_check.h"
#include "core/timing/psx_cycles.h"

namespace tw_test {

struct CheckPoint {
  uint32_t pc;
  uint64_t cycle;  // psx_get_cycle_count_inline() on entry
  bool operator==(const CheckPoint&) const = default;
};

struct CheckPointLog {
  bool on = false;
  std::vector<CheckPoint> points;
  std::vector<uint32_t> pcs() const {
    std::vector<uint32_t> v;
    for (const CheckPoint& p : points) v.push_back(p.pc);
    return v;
  }
};

inline CheckPointLog& check_points() {
  static CheckPointLog log;
  return log;
}

}  // namespace tw_test

#ifdef CHECK_POINTS_DEFINE_WRAPS
extern "C" void __real_psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc);
extern "C" void __wrap_psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc) {
  if (tw_test::check_points().on)
    tw_test::check_points().points.push_back({resume_pc, psx_get_cycle_count_inline()});
  __real_psx_check_interrupts_at(cpu, resume_pc);
}
#ifdef CHECK_POINTS_WRAP_PLAIN
extern "C" void __real_psx_check_interrupts(CPUState* cpu);
extern "C" void __wrap_psx_check_interrupts(CPUState* cpu) {
  if (tw_test::check_points().on)
    tw_test::check_points().points.push_back({cpu->pc, psx_get_cycle_count_inline()});
  __real_psx_check_interrupts(cpu);
}
#endif
#endif
