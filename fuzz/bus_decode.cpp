// Drives the bus with arbitrary (address, width, value, load/store) records
// so the sanitizers can catch any access outside the bus's arrays.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/machine/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t sr = 0;
  static bool ready = false;
  if (!ready) {
    memory_set_sr_ptr(&sr);
    psx_mod_memory_alloc(4096, 0);
    psx_mod_gpu_dma_memory_alloc(4096, 16);
    ready = true;
  }
  // Record: 4 bytes address, 4 bytes value, 1 byte op.
  while (size >= 9) {
    uint32_t address, value;
    std::memcpy(&address, data, 4);
    std::memcpy(&value, data + 4, 4);
    const uint8_t op = data[8];
    data += 9;
    size -= 9;
    sr = (op & 0x80) ? 0x10000u : 0u;
    // The GPU stops the run on unknown GP0/GP1 commands and the DMA
    // controller on over-long transfers, by design: keep stores away from
    // their registers (every segment's mirror of them).
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (op % 6 >= 3 && ((phys & ~7u) == 0x1F801810u || (phys >= 0x1F801080u && phys <= 0x1F8010FFu))) continue;
    switch (op % 6) {
      case 0: (void)psx_read_word(address); break;
      case 1: (void)psx_read_half(address); break;
      case 2: (void)psx_read_byte(address); break;
      case 3: psx_write_word(address, value); break;
      case 4: psx_write_half(address, value); break;
      default: psx_write_byte(address, value); break;
    }
    (void)psx_mod_gpu_dma_resolve_address(address);
  }
  return 0;
}
