// Side-effect-free reads of guest memory for the widescreen engine's
// observers (the gameplay gate word, the camera's forward vector, object
// type bytes, queue counts). They see RAM (with its mirrors), the scratchpad
// and the BIOS image; every other address reads 0, so a misconfigured
// address can never touch a device register (popping a FIFO or acknowledging
// an interrupt would change the game and desynchronise netplay peers).
#pragma once

#include <stdint.h>

#include "core/machine/memory.h"

namespace ws_peek {

inline uint32_t byte(uint32_t address) {
  if (address >= 0xC0000000u) return 0;  // KSEG2 holds no memory
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p < 0x00800000u) {
    const uint8_t* ram = memory_get_ram_ptr();
    return ram ? ram[p & (PSX_RAM_SIZE - 1)] : 0;
  }
  if (p >= 0x1F800000u && p < 0x1F800000u + PSX_SCRATCHPAD_SIZE) {
    const uint8_t* sp = memory_get_scratchpad_ptr();
    return sp ? sp[p - 0x1F800000u] : 0;
  }
  if (p >= 0x1FC00000u && p < 0x1FC00000u + PSX_BIOS_SIZE) {
    const uint8_t* bios = memory_get_bios_ptr();
    return bios ? bios[p - 0x1FC00000u] : 0;
  }
  return 0;
}

inline uint32_t half(uint32_t address) { return byte(address) | byte(address + 1) << 8; }

inline uint32_t word(uint32_t address) {
  return half(address) | half(address + 2) << 16;
}

}  // namespace ws_peek
