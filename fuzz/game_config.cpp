// game.toml as arbitrary text: the reader either returns a record or throws;
// it never crashes, hangs or reads out of bounds.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "config/config_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path = std::filesystem::current_path() / "fuzz_game.toml";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    TarnwheelV4::GameConfig config = TarnwheelV4::load_game_config(path);
    (void)TarnwheelV4::overlay_codegen_config_hash(config);
  } catch (const std::exception&) {
  }
  return 0;
}
