// The player's settings.toml: the record, its forgiving reader, its writer,
// the in-place [controller] edit of game.toml, and the pad-mode and aspect
// conversions that the game.toml runtime block shares.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace TarnwheelV4 {

// Every value carries a set flag: raised only when the file gave a valid
// value. The writer writes exactly the keys whose flags are raised.
struct UserSettings {
  bool parse_failed = false;

  bool renderer_set = false;
  int32_t renderer = 1;  // 0 software, 1 OpenGL, 2 Vulkan
  bool supersampling_set = false;
  int32_t supersampling = 1;
  bool window_width_set = false;
  int32_t window_width = 1280;
  bool antialiasing_set = false;
  bool antialiasing = true;
  bool texture_filtering_set = false;
  int32_t texture_filtering = 0;
  bool fmv_filter_set = false;
  int32_t fmv_filter = 0;
  bool geometry_correction_set = false;
  bool geometry_correction = false;
  bool perspective_texturing_set = false;
  bool perspective_texturing = false;
  bool crt_filter_set = false;
  int32_t crt_filter = 0;
  bool scanlines_set = false;
  bool scanlines = false;
  bool scanline_strength_set = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv_set = false;
  bool auto_skip_fmv = false;
  bool turbo_loads_set = false;  // retired key: read to warn, never written
  bool turbo_loads = false;
  bool fast_boot_set = false;
  bool fast_boot = false;
  bool bios_hle_set = false;
  bool bios_hle = false;
  bool fullscreen_set = false;
  int32_t fullscreen = 0;  // 0 windowed, 1 borderless, 2 exclusive
  bool low_latency_input_set = false;
  bool low_latency_input = true;
  bool vsync_set = false;
  int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
  bool frame_interpolation_set = false;
  bool frame_interpolation = false;
  bool frame_interpolation_fps_set = false;
  int32_t frame_interpolation_fps = 0;
  bool skip_launcher_set = false;
  bool skip_launcher = false;
  bool player_name_set = false;
  std::string player_name;
  bool lobby_url_set = false;
  std::string lobby_url;
  bool aspect_ratio_set = false;
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  bool adaptive_view_set = false;
  bool adaptive_view = false;
  bool rewind_set = false;
  bool rewind = false;
  bool rewind_depth_set = false;
  int32_t rewind_depth = 50;
  bool rewind_interval_set = false;
  int32_t rewind_interval = 15;
  bool rewind_pad_set = false;
  int32_t rewind_pad = 1272;
  bool save_state_menu_pad_set = false;
  int32_t save_state_menu_pad = 2040;
  bool fast_forward_pad_set = false;
  int32_t fast_forward_pad = 1528;
  bool fast_forward_toggle_pad_set = false;
  int32_t fast_forward_toggle_pad = 0;
  bool spu_hq_set = false;
  bool spu_hq = false;
  bool frequency_set = false;
  int32_t frequency = 44100;
  bool bios_path_set = false;
  std::filesystem::path bios_path;
  bool disc_path_set = false;
  std::filesystem::path disc_path;
  bool disc_selected_set = false;
  int32_t disc_selected = 1;
  bool memcard_dir_set = false;
  std::filesystem::path memcard_dir;
  bool card1_set = false;
  std::filesystem::path card1;
  bool card2_set = false;
  std::filesystem::path card2;
  bool enable1_set = false;
  bool enable1 = true;
  bool enable2_set = false;
  bool enable2 = true;
  std::array<bool, 5> pad_device_set{};
  std::array<std::string, 5> pad_device{"keyboard", "none", "none", "none", "none"};
  std::array<bool, 5> pad_mode_set{};
  std::array<int32_t, 5> pad_mode{1, 1, 1, 1, 1};  // 1 analog, 2 digital
  std::array<bool, 5> pad_deadzone_set{};
  std::array<int32_t, 5> pad_deadzone{3277, 3277, 3277, 3277, 3277};
  bool deadzone_set = false;
  int32_t deadzone = 3277;
  bool multitap_set = false;
  bool multitap = true;
  bool multitap_analog_set = false;
  bool multitap_analog = true;
  bool language_set = false;
  std::string language = "en";
  bool timing_mode_set = false;
  std::string timing_mode = "stock";
  bool extra_early_set = false;
  int32_t extra_early = 0;
  bool extra_late_set = false;
  int32_t extra_late = 0;

  bool operator==(const UserSettings&) const = default;
};

// window_width's range, one for game.toml and settings.toml alike.
constexpr int32_t kWindowWidthMin = 640;
constexpr int32_t kWindowWidthMax = 7680;

// Per-pad key names of the [controller] table, in pad order.
extern const char* const kDevKeys[5];
extern const char* const kAnalogKeys[5];
extern const char* const kModeKeys[5];
extern const char* const kDzKeys[5];

// Never throws for a bad value: that key alone is ignored. A file that exists
// but cannot be read or parsed gives the defaults with parse_failed raised.
// After a failed save of the same file in this run, the record that save
// meant to write.
// Only a known table name bound to a non-table lets the TOML type error out.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the record into settings.toml. An existing file that parses keeps
// everything but the launcher's own keys byte for byte (comments, key order,
// unknown keys and tables): those keys get the record's values in place,
// keys the record leaves unset go, new ones join the end of their table or a
// new table at the end. A file that does not parse, or that the edit would
// not read back as the record, is regenerated from the record (only keys
// whose flags are raised). The file is replaced in one step; false when that
// failed, and the
// old file is then untouched: one line on stderr names the folder, and the
// record is kept for this run (load_user_settings of the same file gives it
// back), so the next save that lands writes it.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// Sets one boolean of game.toml's [controller] table in place, keeping every
// other line. False for a null or empty key or when the file could not be
// read or replaced (the old file then stays as it was).
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key,
                                      bool value);

// game.toml pad modes: 1 "analog", 2 "digital" (any case); "hybrid" throws;
// anything else gives fallback.
int pad_mode_from_string(const std::string& text, int fallback);
// settings.toml pad modes: "hybrid" reads as analog; never throws. The
// settings reader refuses any other name (fallback 0) with a line.
int pad_mode_from_settings_string(const std::string& text, int fallback);
const char* pad_mode_to_string(int mode);

// "num:den" with both in 1..99 and the ratio between 4:3 and 32:9. Writes the
// outputs only on success.
bool parse_aspect_ratio(const std::string& text, int* num_out, int* den_out);

}  // namespace TarnwheelV4
