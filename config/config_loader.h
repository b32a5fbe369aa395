// game.toml: the game's own configuration, read strictly and all at once
// into one record, plus the helpers every configuration reader shares and the
// hash that ties cached overlay code to the configuration that shaped it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {

// One instruction patch applied to the game's executable by the code generator.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;      // as written
  uint32_t expected = 0;     // instruction word that must be there
  uint32_t replacement = 0;  // word put in its place
  std::string note;
};

struct WidescreenSignedBoundSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

struct WidescreenCullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t result = 0;
};

struct WidescreenAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

struct WidescreenAspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t cosine_threshold = 0;
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  bool queue_guard = true;
};

// The game's runtime defaults: [localization], [runtime], [tolvane_timing],
// [video], [audio] and [controller]. The host layers settings.toml and the
// command line over it. A `has_` flag says game.toml gave the key, so a later
// layer can tell "not given" from "given with the default value".
struct RuntimeConfig {
  struct LanguageOption {
    std::string code;   // never empty in a stored entry
    std::string label;  // the code when the file gives none
  };
  // After a seek to arm_lba, a seek to lbas[0] activates the route and the
  // CD-ROM serves its sectors at the route's own rate.
  struct WarmCdRoute {
    int32_t arm_lba = 0;
    std::vector<int32_t> lbas;  // 1..64 sectors, in the order given
    uint32_t instant_max_per_frame = 32;
  };

  bool has_debug_port = false;
  uint16_t debug_port = 0;
  std::string language = "en";
  std::vector<LanguageOption> languages;
  bool has_window_title = false;
  std::string window_title;
  bool has_controller = false;
  std::string controller;  // "digital" or "dualshock"
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;  // absolute
  bool has_disc_speed = false;
  std::string disc_speed;
  bool has_instant_max_per_frame = false;
  uint32_t instant_max_per_frame = 0;
  std::vector<WarmCdRoute> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;  // relative to the project, never leaving it
  bool turbo_loads = false;
  bool has_turbo_loads = false;
  bool offer_turbo_loads = false;
  bool has_offer_turbo_loads = false;
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  // Overlay compiler command lines, kept as the file gives them. Whatever runs
  // them must split each into an argument vector once, substitute placeholders
  // only as whole arguments, and start the program directly: never through a
  // shell, so that a path or name in a placeholder cannot become a command.
  bool has_overlay_autocompile_cmd = false;
  std::string overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::string overlay_autocompile_cmd_tcc;
  std::string overlay_backend;
  bool has_overlay_region_floor = false;
  uint32_t overlay_region_floor = 0;  // as written, KSEG prefix included
  std::vector<uint32_t> overlay_native_block;
  bool has_tolvane_timing = false;
  std::string tolvane_mode = "stock";
  uint32_t tolvane_extra_early = 0;
  uint32_t tolvane_extra_late = 0;
  uint32_t supersampling = 1;
  uint32_t window_width = 0;  // 0: not given
  bool antialiasing = true;
  uint32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
  uint32_t fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  uint32_t renderer = 1;           // 0 software, 1 OpenGL, 2 Vulkan
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool offer_vulkan = false;
  bool low_latency_input = true;
  int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0: the display's rate
  bool offer_frame_interpolation = true;
  uint32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  uint32_t fmv_skip_total_table = 0;
  uint32_t fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  uint32_t fmv_skip_no_xa_hold = 4;  // vblanks
  int32_t aspect_w = 4;
  int32_t aspect_h = 3;
  uint32_t buffer_ms = 180;
  bool spu_hq = false;
  bool has_pad_modes = false;
  int32_t p1_mode = 1;  // 1 analog, 2 digital
  int32_t p2_mode = 1;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  uint32_t deadzone = 0;
  bool has_multitap_port = false;
  uint32_t multitap_port = 1;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool legacy_pad_config = false;
  bool has_anti_deadzone = false;
  uint32_t anti_deadzone = 0;
};

struct GameConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;

  // Identity and executable.
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;
  std::filesystem::path exe;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0x801FFFF0u;
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;

  // What netplay demands of a disc.
  bool require_cue = false;
  int32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  int32_t required_leadout_lba = 0;
  std::string required_disc_fp;
  std::vector<std::string> required_disc_fps;
  std::string local_viewport;
  std::string local_viewport_aspect;
  bool guest_memcard_default = false;

  // Code generation.
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;
  std::filesystem::path bios_config;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;

  RuntimeConfig runtime;

  // Sprite tagging.
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;

  // Function lists.
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;

  // The game's VSync-wait routine.
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> vsync_query_event_horizon_sites;
  std::vector<uint32_t> vsync_query_event_horizon_extra_sites;
  bool vsync_query_event_horizon_any = false;

  // Widescreen cull sites.
  std::vector<uint32_t> cull_bias_sites;
  std::vector<uint32_t> cull_range_sites;
  std::vector<uint32_t> cull_a1_sites;
  std::vector<uint32_t> cull_screen_x_sites;
  std::vector<uint32_t> cull_slti_sites;
  std::vector<uint32_t> cull_slti_lower_sites;
  std::vector<uint32_t> cull_bltz_sites;
  std::vector<uint32_t> cull_negsub_sites;
  std::vector<uint32_t> cull_vxrange_sites;
  std::vector<uint32_t> cull_depth_sites;
  std::vector<uint32_t> cull_plane_nx_sites;
  std::vector<uint32_t> cull_xclip_load_sites;
  std::vector<uint32_t> cull_nclip_keep_sites;
  std::vector<uint32_t> cull_nclip_exact_sites;
  std::vector<uint32_t> cull_branch_keep_sites;
  std::vector<WidescreenCullKeepSite> cull_keep_sites;
  std::vector<WidescreenAngleSite> cull_angle_sites;
  std::vector<WidescreenAspectConeSite> aspect_cone_sites;
  uint32_t aspect_cone_forward_addr = 0;
  int32_t aspect_cone_object_type_offset = 0;
  int32_t aspect_cone_object_reg = 0;
  int32_t aspect_cone_x_reg = 0;
  int32_t aspect_cone_z_reg = 0;
  int32_t aspect_cone_y_reg = 0;
  int32_t aspect_cone_hysteresis_pixels = 0;
  int32_t aspect_cone_queue_reserve = 0;
  std::array<uint32_t, 3> aspect_cone_queue_count_addrs{};
  std::array<int32_t, 3> aspect_cone_queue_capacities{};
  std::array<uint32_t, 3> aspect_cone_queue_type_masks{};
  int32_t cull_guard_pixels = 0;
  int32_t cull_activation_guard_pixels = 0;
  std::vector<uint32_t> cull_screen_w_imms{0x140, 0x141};
  std::vector<uint32_t> cull_screen_h_imms{0xE0, 0xF1};

  // Backdrop and dome sites.
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> backdrop_unsquash_funcs;
  std::vector<uint32_t> dome_call_sites;

  // Flags and gates.
  bool cull_auto_screen_x = false;
  bool cull_auto_backdrop = false;
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;
  bool nw_full_mirror = false;
  std::vector<WidescreenSignedBoundSite> signed_x_bound_sites;
  bool offer = true;
  bool offer_vulkan = false;
  bool adaptive_view = false;
  bool offer_ultrawide = false;

  // Background layer engine hook.
  uint32_t bg2d_count_site = 0;
  uint32_t bg2d_startcol_site = 0;
  uint32_t bg2d_startx_site = 0;
  uint32_t bg2d_stream_left_site = 0;
  uint32_t bg2d_stream_right_site = 0;
  uint32_t bg2d_bufbase_site = 0;
  uint32_t bg2d_cap_site = 0;
  uint32_t bg2d_layer_base = 0x800971F8u;
  uint32_t bg2d_ring_base = 0x800A21B8u;
  uint32_t bg2d_map_size_addr = 0x800CD338u;
  uint32_t bg2d_layer_stride_addr = 0x8008EC10u;
  uint32_t bg2d_ring_cols = 64;
  uint32_t bg2d_layer_count = 3;
  uint32_t bg2d_layer_struct_stride = 84;
  uint32_t bg2d_init_func = 0;
  uint32_t bg2d_packet_cap = 1000;
};

// Reads and validates game.toml. Throws std::runtime_error (or the TOML
// library's own error for a missing key or a wrong type) at the first bad
// value; never returns a partly filled record.
GameConfig load_game_config(const std::filesystem::path& path);

// The nearest directory at or above the file's own (at most eight levels)
// holding .gitignore, .git or CMakeLists.txt; else the file's directory.
std::filesystem::path find_project_root(const std::filesystem::path& config_path);

// Hexadecimal text as the C library's base-16 conversion reads it (leading
// blanks, sign, optional 0x, trailing junk ignored). Throws when no digit was
// read or the value does not fit 64 bits; `field` names the value.
uint64_t parse_hex(const std::string& text, const std::string& field);

// The one reader of game.toml's addresses and other 32-bit machine values:
// an optional "0x" or "0X", then one or more hexadecimal digits and nothing
// else, at most 0xFFFFFFFF. Anything else throws parse_hex's message under
// `field` (so "0xZZ" is not address 0, and 0x180010010 is not cut to 32 bits).
uint32_t parse_hex32(const std::string& text, const std::string& field);

// File name without a trailing .bin or .exe (any case).
std::string derive_out_stem(const std::string& name);

// Hash of every configuration value that changes generated overlay code,
// insensitive to list order (and to repeats in the plain function lists).
uint32_t overlay_codegen_config_hash(const GameConfig& config);

}  // namespace TarnwheelV4
