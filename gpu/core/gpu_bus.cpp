// The GPU's two ports as the bus hands them over (core/machine/bus_devices.h):
// GP0 and GPUREAD at 0x1F801810, GP1 and GPUSTAT at 0x1F801814, words only.
// No state of its own: it names the port an access reaches and where a GP0
// word came from, and leaves the rest to the GPU core (gpu/shared/gpu_interface.h).
#include "core/machine/bus_devices.h"
#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "gpu/shared/gpu_interface.h"

namespace {

constexpr uint32_t kGp0 = 0x1F801810u;
constexpr uint32_t kGp1 = 0x1F801814u;
// The BIOS copy loop that feeds GP0 from RAM stores from here, the source
// address in a0 already moved on by a word.
constexpr uint32_t kBiosGp0CopyPc = 0xBFC38B1Cu;

}  // namespace

extern "C" {

uint32_t gpu_bus_read(uint32_t address, uint32_t width) {
  if (width == 4 && address == kGp0) return gpu_read_gpuread();
  if (width == 4 && address == kGp1) return gpu_read_gpustat();
  return psx_bus_open_read();
}

void gpu_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width == 4 && address == kGp0) {
    uint32_t source = kGp0;
    if (g_debug_last_store_pc == kBiosGp0CopyPc && debug_cpu_ptr)
      source = (debug_cpu_ptr->gpr[4] - 4u) & 0x1FFFFCu;
    gpu_set_gp0_source(source);
    gpu_write_gp0(value);
  } else if (width == 4 && address == kGp1) {
    gpu_write_gp1(value);
  } else {
    psx_bus_open_write();
  }
}

}  // extern "C"
