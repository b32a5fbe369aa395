// Feeds savestate GPU sections to gpu_snapshot_read. A section it accepts
// must write back byte for byte, and the port traffic that follows (the rest
// of the input as GP0 and GP1 words) must stay inside the GPU's arrays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"

namespace {

// Words that would end the run (unknown or unimplemented commands) are
// turned into harmless ones; everything else goes through as given.
uint32_t tame_gp0(uint32_t w) {
  const uint32_t op = w >> 24;
  if (op == 0x1F || (op >= 0xF0 && op <= 0xFE)) return w & 0x00FFFFFFu;
  return w;
}

uint32_t tame_gp1(uint32_t w) {
  const uint32_t cmd = (w >> 24) & 0x3F;
  if ((cmd >= 0x09 && cmd <= 0x0F) || cmd >= 0x20) return 0x10000000u | (w & 0x00FFFFFFu);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    gr_set_backend(0);
    gpu_init();
    ready = true;
  }
  const uint32_t n = static_cast<uint32_t>(gpu_snapshot_bytes());
  // Any length is offered once as it is; only the exact size may load.
  const int whole = gpu_snapshot_read(data, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0 : size));
  if (whole && size != n) std::abort();
  if (size < n) return 0;
  if (gpu_snapshot_read(data, n)) {
    uint8_t back[512];
    gpu_snapshot_write(back);
    if (std::memcmp(back, data, n) != 0) std::abort();
  }
  char dump[256];
  gpu_cosim_dump(dump, sizeof dump);
  data += n;
  size -= n;
  while (size >= 5) {
    uint32_t w;
    std::memcpy(&w, data + 1, 4);
    if (data[0] & 1) gpu_write_gp1(tame_gp1(w));
    else gpu_write_gp0(tame_gp0(w));
    if ((data[0] & 0x0E) == 0x0E) (void)gpu_read_gpuread();
    if ((data[0] & 0xF0) == 0xF0) gpu_vblank_tick();
    data += 5;
    size -= 5;
  }
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  (void)gpu_display_pixel_argb(&info, static_cast<uint32_t>(info.width - 1),
                               static_cast<uint32_t>(info.height - 1));
  return 0;
}
