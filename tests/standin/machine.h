// The stand-in's headless machine as the tests use it: a run, then what it
// left in RAM, VRAM and on the boot ROM's character output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "standin/standin.h"
#include "standin/standin_machine.h"

namespace tw_test {

class Machine {
 public:
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // The bus and the interrupt controller point into cpu: unhook them.
  ~Machine();
  // Boots bios (a 524,288-byte file) with disc (a CUE sheet, or empty for
  // no disc) and runs until `frames` vblanks have passed.
  void boot(const std::string& bios, const std::string& disc, int frames, uint16_t buttons = 0xFFFF,
            int buttons_from_frame = 0, const std::string& card_dir = {});

  CPUState cpu{};
  int frames_seen = 0;
  uint32_t audio_crc = 0;
  uint64_t audio_energy = 0;  // sum of |sample| over the run

  uint32_t read32(uint32_t address) const;
  // The boot ROM's character output so far.
  std::string tty() const;
  // CRC-32 of the 1 MiB of VRAM.
  uint32_t vram_crc() const;
  // The visible picture (display area) as 0xFFRRGGBB rows.
  std::vector<uint32_t> screen(int* width, int* height) const;
};

}  // namespace tw_test
