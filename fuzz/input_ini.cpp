// input.ini from arbitrary bytes: the reader must never crash, and every
// source it keeps names a gamepad button or axis the sampler can read.
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "host/bindings/psx_input_config.h"

namespace fs = std::filesystem;

static fs::path scratch() { return fuzz_scratch::folder(); }

static void check(const PsxButtonMap* map) {
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
    for (const ControllerSource& s : map[i].sources) {
      const bool ok = (s.kind == PSX_SRC_BUTTON && s.index >= 0 && s.index < 26) ||
                      ((s.kind == PSX_SRC_AXIS_POS || s.kind == PSX_SRC_AXIS_NEG) && s.index >= 0 &&
                       s.index < 6);
      if (!ok) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream f(scratch() / "input.ini", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  load_input_config(scratch());
  check(controller_map.data());
  for (const auto& [guid, map] : controller_maps_by_guid) check(map.data());
  if (controller_deadzone < 0 || controller_deadzone > 32767 || controller_device_index < 0) abort();
  return 0;
}
