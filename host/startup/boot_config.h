// The boot configuration of a run: one record built from the command line,
// the environment, game.toml, settings.toml and game_options.toml, plus the
// front-end setting variables (front_settings.h) and the per-title settings
// pushed into other components. main owns the record on its stack; the
// launcher may later overwrite fields with the player's choices.
//
// Text fields that point into argv or into arg_storage stay valid as long as
// the record and argv do; the record is therefore never copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <stddef.h>

#include "config/config_loader.h"

// The netplay start block handed to psx_netplay_start. Its layout is shared
// with the netplay library: 32-bit integers, fixed text buffers.
struct PsxNetplayConfig {
  int32_t enabled = 0;
  int32_t slot = 0;
  int32_t spectator = 0;
  int32_t relay_slot = 0;
  int32_t host_spectates = 0;
  int32_t port_map_valid = 0;
  int32_t port_of_slot[9] = {};
  int32_t slots = 2;
  int32_t player_count = 0;
  uint32_t occupied_mask = 0;
  int32_t input_player = -1;
  int32_t delay = 2;
  int32_t prediction = 4;
  int32_t force_input_relay = 0;
  int32_t force_turn = 0;
  int32_t transport = 0;  // 0 automatic, 1 ICE, 2 LAN
  int32_t mode = 0;       // 0 delay-based, 1 rollback
  int32_t guest_memcard = 0;
  uint32_t session_id = 1;
  char bind[64] = "0.0.0.0:7777";
  char peer[64] = "";
};
static_assert(sizeof(PsxNetplayConfig) == 236, "PsxNetplayConfig size");
static_assert(offsetof(PsxNetplayConfig, slot) == 4 && offsetof(PsxNetplayConfig, port_of_slot) == 24 &&
                  offsetof(PsxNetplayConfig, player_count) == 64 && offsetof(PsxNetplayConfig, occupied_mask) == 68 &&
                  offsetof(PsxNetplayConfig, session_id) == 104 && offsetof(PsxNetplayConfig, bind) == 108 &&
                  offsetof(PsxNetplayConfig, peer) == 172,
              "PsxNetplayConfig layout");

struct PsxBootConfig {
  PsxBootConfig() = default;
  PsxBootConfig(const PsxBootConfig&) = delete;
  PsxBootConfig& operator=(const PsxBootConfig&) = delete;

  const char* bios_path = "bios/openbios.bin";
  const char* game_toml = nullptr;
  const char* disc_path = nullptr;
  uint8_t bios_from_cli = 0;
  uint8_t bios_set = 0;
  uint8_t force_launcher = 0;
  uint8_t skip_launcher = 0;
  int32_t debug_port = -1;
  int32_t renderer = -1;  // -1 not given, 0 software, 1 OpenGL, 2 Vulkan
  // The renderer the player changed to in the launcher this run (-1 none):
  // it holds over menu_settings.ini as a command-line one does.
  int32_t launcher_renderer = -1;
  const char* window_title = nullptr;
  const char* memcard_dir = nullptr;
  std::vector<std::string> arg_storage;  // reserved up front: pointers stay valid
  PsxNetplayConfig netplay;
  std::string game_toml_storage;
  std::filesystem::path player_data_dir;
  std::filesystem::path card1_path, card2_path;
  uint8_t card1_enabled = 1, card2_enabled = 1;
  uint8_t multitap = 1;
  uint8_t multitap_analog = 1;
  std::string p1_device = "keyboard", p2_device = "none";
  int32_t p1_mode = 1, p2_mode = 1;  // 1 analog, 2 digital
  int32_t p1_deadzone = 3277, p2_deadzone = 3277;
  int32_t game_p1_mode = 1, game_p2_mode = 1;
  uint8_t lock_mode = 0;
  uint8_t lock_device = 0;
  uint8_t offers_vulkan = 0;
  int32_t deadzone = -1;
  std::string language = "en";
  std::vector<TarnwheelV4::RuntimeConfig::LanguageOption> languages;
  std::filesystem::path disc_choice;
  std::vector<std::filesystem::path> discs;
  int32_t disc_index = 1;
  std::string title;  // the product title unless game.toml names one
  uint16_t game_debug_port = 4370;
  std::string game_name;
  std::string game_id;
  std::string region;
  int32_t players = 1;
  uint8_t disc_crc_set = 0;
  uint32_t disc_crc = 0;
  std::string disc_speed;
  int32_t instant_max_per_frame = 0;
  std::vector<TarnwheelV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
  uint32_t entry_pc = 0;
  uint8_t fast_boot = 0;
  uint8_t bios_hle = 0;
  uint8_t bios_hle_keep_intro = 0;
  std::string exe_path;
  uint32_t load_address = 0;
  uint8_t overlay_cache = 0;
  std::filesystem::path game_dir;
  std::vector<uint32_t> overlay_native_block;
  uint32_t overlay_config_hash = 0;
  std::string overlay_backend;
  uint8_t autocompile_cmd_set = 0;
  std::string autocompile_cmd;
  uint8_t autocompile_cmd_tcc_set = 0;
  std::string autocompile_cmd_tcc;
  uint8_t overlay_capture_history = 0;
  std::string overlay_capture_persist_dir;
  uint8_t settings_skip_launcher = 0;
  std::string bios_path_storage;
  std::string player_name;
  uint8_t player_name_set = 0;
  uint8_t settings_renderer_set = 0;
};

// Fills `config` (holding its defaults) for this run. 1: the run goes on;
// 0: it must end with exit status 1 (the reason has been printed).
int resolve_boot_config(int argc, char** argv, PsxBootConfig& config);

// The command-line part of resolve_boot_config: reads every option into
// `config` (whose arg_storage must still be empty) and the command-line
// player-data folder. Never fails; prints one line for each ignored
// argument.
void boot_config_scan_args(int argc, char** argv, PsxBootConfig& config);

// The --memcard-dir folder: absolute against the program folder when it has
// no root directory, then lexically normalised.
std::filesystem::path cli_memcard_dir_path(const char* memcard_dir, const char* argv0);

// A copy without leading and trailing white space.
std::string trim_copy(const std::string& text);
// The options file name for a game id: letters, digits and '-' kept, every
// other byte '_', "game" for an empty id, then ".options".
std::string game_options_file_name(const std::string& game_id);
// A hotkey pad code as settings.toml gives it, or the default when invalid.
int32_t hotkey_pad_code_or_default(int32_t code, int32_t fallback);
