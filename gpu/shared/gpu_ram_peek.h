// Side-effect-free access to guest RAM and the scratchpad for the GPU's
// observers and the 2D background refill. RAM is seen with its mirrors;
// every other address reads 0 and is never written, so a stray address can
// never reach a device register or the BIOS image.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/machine/memory.h"

namespace gpu_ram {

// Host pointer to the byte at a guest address inside RAM or the scratchpad
// with room for `size` bytes; null elsewhere.
inline uint8_t* at(uint32_t address, uint32_t size) {
  if (address >= 0xC0000000u) return nullptr;
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p < 0x00800000u) {
    const uint32_t o = p & (PSX_RAM_SIZE - 1);
    uint8_t* ram = memory_get_ram_ptr();
    return ram && o + size <= PSX_RAM_SIZE ? ram + o : nullptr;
  }
  if (p >= 0x1F800000u && p - 0x1F800000u + size <= PSX_SCRATCHPAD_SIZE) {
    uint8_t* sp = memory_get_scratchpad_ptr();
    return sp ? sp + (p - 0x1F800000u) : nullptr;
  }
  return nullptr;
}

inline uint32_t byte(uint32_t address) {
  const uint8_t* p = at(address, 1);
  return p ? *p : 0;
}
inline uint32_t half(uint32_t address) {
  const uint8_t* p = at(address, 2);
  uint16_t v = 0;
  if (p) memcpy(&v, p, 2);
  return v;
}
inline uint32_t word(uint32_t address) {
  const uint8_t* p = at(address, 4);
  uint32_t v = 0;
  if (p) memcpy(&v, p, 4);
  return v;
}
// 1 when written (the address lies in RAM or the scratchpad).
inline int write_half(uint32_t address, uint16_t value) {
  uint8_t* p = at(address, 2);
  if (!p) return 0;
  memcpy(p, &value, 2);
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < 0x00800000u) memory_note_ram_written(phys & (PSX_RAM_SIZE - 1), 2);
  return 1;
}

}  // namespace gpu_ram
