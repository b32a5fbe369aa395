// The launcher's binding files from arbitrary bytes: input.ini through the
// gamepad mapping store, keybinds.ini through the PlayStation and the generic
// keyboard stores, and any file through the one-key INI writer with a
// section, key and value taken from the input. Nothing may crash, and nothing
// may be written but the file named (and a kept copy of an unusable
// keybinds.ini).
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_scratch.h"
#include "launcher/bindings/keybinds.h"
#include "launcher/bindings/launcher_ini.h"
#include "launcher/bindings/pad_binds.h"
#include "launcher/bindings/psx_binds.h"

namespace fs = std::filesystem;

static const fs::path& scratch() {
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // the generic store's lines
  if (!quiet) abort();
  return fuzz_scratch::folder();
}

static void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The next LF-ended piece of the input.
static std::string take_line(std::string_view& in) {
  const size_t lf = in.find('\n');
  std::string s(in.substr(0, lf));
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string input_ini = (dir / "input.ini").string();
  const std::string keybinds = (dir / "keybinds.ini").string();
  std::string named;
  switch (data[0] % 4) {
    case 0: {
      put(input_ini, in);
      named = "input.ini";
      vui_psx_pad_binds_init(input_ini.c_str());
      char g[48], l[96];
      for (int i = 0; vui_psx_pad_binds_known_at(input_ini.c_str(), i, g, sizeof g, l, sizeof l); ++i)
        vui_psx_pad_binds_label(input_ini.c_str(), g, i % 24, l, sizeof l);
      vui_psx_pad_binds_set(input_ini.c_str(), "0300fuzz", 3, VUI_PAD_SRC_AXIS, 5, -1);
      break;
    }
    case 1:
      put(keybinds, in);
      named = "keybinds.ini";
      vui_psx_binds_init(keybinds.c_str());
      vui_psx_binds_set_slot(keybinds.c_str(), 1, 7, 1, 514);
      break;
    case 2:
      put(keybinds, in);
      named = "keybinds.ini";
      vantleui_keybinds_init((dir.string() + "/").c_str());
      vantleui_keybinds_save();
      break;
    default: {
      const std::string section = take_line(in), key = take_line(in), value = take_line(in);
      const std::string path = (dir / "config.ini").string();
      put(path, in);
      named = "config.ini";
      launcher_ini_kv_write(path.c_str(), section.c_str(), key.c_str(), value.c_str());
      size_t len = 0;
      free(read_whole(path.c_str(), &len));
      break;
    }
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != named && !(named == "keybinds.ini" && name == "keybinds.ini.bak")) abort();
  }
  return 0;
}
