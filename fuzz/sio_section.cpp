// Fuzzes the serial-port savestate section reader; see device_section_fuzz.h.
#include "fuzz/device_section_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const device_section_fuzz::Section s = {sio_snapshot_bytes, sio_snapshot_write, sio_snapshot_read};
  return device_section_fuzz::run(data, size, s);
}
