// The [KeyMap] section of config.ini from arbitrary bytes: the reader must
// never crash, every action keeps at most four bindings with only the three
// modifier sets, the menu bar stays reachable, and labels stay terminated
// within their buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_scratch.h"
#include "host/bindings/host_keymap.h"

namespace fs = std::filesystem;

// Unknown key names print a line on stderr each; stderr stays open for the
// fuzzer's own reports.
static fs::path scratch() { return fuzz_scratch::folder(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = scratch() / "config.ini";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  host_keymap_load(file.c_str());
  for (unsigned a = 0; a < HOST_KEY_ACTIONS; ++a) {
    const HostKeymapAction* act = host_keymap_action(a);
    if (act->count < 0 || act->count > 4) abort();
    for (int i = 0; i < act->count; ++i)
      if (act->bindings[i].mods & ~(HOST_MOD_SHIFT | HOST_MOD_CTRL | HOST_MOD_ALT)) abort();
    char label[8];
    std::memset(label, 'x', sizeof label);
    host_keymap_label(a, label, sizeof label);
    if (std::memchr(label, 0, sizeof label) == nullptr) abort();
  }
  if (host_keymap_action(HOST_KEY_VIDEO_MENU)->count == 0) abort();
  return 0;
}
