// game.toml as arbitrary text: the reader either returns a record or throws;
// it never crashes, hangs or reads out of bounds.
#include <cstdint>
#include <exception>
#include <filesystem>

#include "config/config_loader.h"
#include "fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = fuzz_scratch::input_file(data, size);
  try {
    TarnwheelV4::GameConfig config = TarnwheelV4::load_game_config(path);
    (void)TarnwheelV4::overlay_codegen_config_hash(config);
  } catch (const std::exception&) {
  }
  return 0;
}
