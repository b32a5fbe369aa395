// Game settings that live in guest RAM and persist from one run to the next.
// game_options.toml names them; the runtime half restores the saved values
// when the game stores an option's initial value and saves them at exit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {

struct GameOption {
  std::string name;
  uint32_t addr = 0;
  uint32_t size = 1;
  uint32_t init_store_pc = 0;  // for the code generator; the runtime never reads it
  bool has_range = false;
  int64_t min = 0;
  int64_t max = 0;
};

// The [[option]] entries in file order. An empty path or a missing file gives
// an empty list; anything invalid throws std::runtime_error (or the TOML
// library's own error) and no partial list is returned.
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

}  // namespace TarnwheelV4

extern "C" {
#endif

#define GAME_OPTIONS_MAX 32

// Arms up to 32 options (mins and maxs may be null: no range) and restores
// the values saved in the options file at `path`.
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                            const char* const* names, const int32_t* mins, const int32_t* maxs,
                            int count);

// Called by translated code where the game stores an option's initial value:
// the saved value when there is one, else `value`.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// Writes the options file from guest RAM; meant to run at process exit.
void game_options_save_now(void);

// JSON snapshot for the debug server, cut to `size` bytes with a NUL; returns
// the length of the complete text.
int game_options_debug_json(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
