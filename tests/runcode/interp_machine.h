// The machine every interpreter test starts from: a synthetic BIOS loaded,
// the bus wired to the CPU record's SR, the interpreter's switches re-read,
// guest time at boot with no service due, the instruction cache off and the
// CPU record's bus entry points set.
#pragma once

#include <filesystem>

#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "tests/support/bus_accessors.h"

namespace tw_test {

inline void interp_machine_reset(CPUState& cpu, const std::filesystem::path& bios) {
  memory_set_sr_ptr(nullptr);
  memory_init(bios.c_str());
  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  dirty_ram_reset_env_cache();
  dirty_ram_interp_reset_env_cache();
  dirty_ram_ld_delay_discard();
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(&cpu);
  psx_next_service_cycle = ~0ull;
  g_psx_icache_active = 0;
  attach_bus_accessors(cpu);
  cpu.load_last_reg = PSX_NO_REG;
  cpu.load_slot_reg = PSX_NO_REG;
}

}  // namespace tw_test
