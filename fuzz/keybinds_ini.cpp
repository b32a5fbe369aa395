// keybinds.ini from arbitrary bytes: the reader must never crash, every
// binding it keeps is unbound, a scancode or a mouse button, and the file
// written back from them reads back to the same bindings.
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "host/bindings/psx_keybinds.h"

namespace fs = std::filesystem;

static fs::path scratch() {
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // one "Loaded" line per run otherwise
  if (!quiet) abort();
  return fuzz_scratch::folder();
}

struct Rows {
  int primary[5][24], alternate[5][24];
};

static Rows snapshot() {
  Rows r;
  for (int p = 0; p < 5; ++p)
    for (int i = 0; i < 24; ++i) {
      r.primary[p][i] = psx_keybinds_get_button(p + 1, i);
      r.alternate[p][i] = psx_keybinds_get_button_alt(p + 1, i);
      for (int v : {r.primary[p][i], r.alternate[p][i]})
        if (v < 0 || v > 517 || v == 512) abort();
    }
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = scratch().string() + "/";
  for (int p = 1; p <= 5; ++p) psx_keybinds_reset_player(p);
  {
    std::ofstream f(scratch() / "keybinds.ini", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  psx_keybinds_init(dir.c_str());
  const Rows first = snapshot();
  psx_keybinds_save();
  for (int p = 1; p <= 5; ++p) psx_keybinds_reset_player(p);
  psx_keybinds_init(dir.c_str());
  const Rows second = snapshot();
  if (memcmp(&first, &second, sizeof first) != 0) abort();
  return 0;
}
