// Fuzzes the DMA controller savestate section reader; see device_section_fuzz.h.
#include "fuzz/device_section_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const device_section_fuzz::Section s = {dma_snapshot_bytes, dma_snapshot_write, dma_snapshot_read};
  return device_section_fuzz::run(data, size, s);
}
