// The assembled machine showing a 15-bit 320 x 240 picture of varied VRAM
// words, for the benchmarks that read the display (thumbnails, rewind).
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"

namespace bench_display {

// Assembles the machine and turns the display on (once per process); true
// the first time.
inline bool machine_showing_320x240() {
  static bool ready = false;
  if (ready) return false;
  ready = true;
  psx_machine_assemble(nullptr);
  gr_set_backend(0);
  gr_set_scale(1);
  gpu_init();
  std::vector<uint16_t> vram(1024 * 512);
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2654435761u >> 7);
  gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
  gpu_write_gp1(0x08000001u);
  gpu_write_gp1(0x06000000u | 0x260u | 0xC60u << 12);
  gpu_write_gp1(0x07000000u | 16u | 256u << 10);
  gpu_write_gp1(0x05000000u);
  gpu_write_gp1(0x03000000u);
  return true;
}

}  // namespace bench_display
