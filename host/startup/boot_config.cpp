// The boot configuration: turns the command line, the environment,
// game.toml, settings.toml and game_options.toml into one PsxBootConfig and
// the front-end setting variables, and pushes the game's per-title settings
// into the components that need them. It runs once per process, before the
// launcher.
//
// State: the front-end setting variables defined here (front_settings.h).
// Invariants: the command line beats settings.toml, which beats game.toml,
// which beats the defaults; the environment overrides of step 10 beat every
// file; a BIOS from the command line is never replaced; text fields of the
// record point into argv or into its own arg_storage.
#include "host/startup/boot_config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/util/env_switch.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "core/machine/dirty_ram.h"
#include "core/gte/gte.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "devices/sio/sio.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_bg2d.h"
#include "gpu/widescreen/ws_site_tables.h"
#include "host/startup/disc_check.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/startup/player_data.h"
#include "host/platform/psx_paths.h"

namespace fs = std::filesystem;

// Raised by --headless or by the PSX_HEADLESS switch, and nothing in this code lowers it again.
// Both places also set skip_launcher, so keep the two together when adding another way to go
// headless.
bool g_headless = false;
std::string g_active_config_path;
int g_video_renderer = 1;
int g_video_scale = 1;
// The second variable tells a width somebody asked for from the built-in 0: it is raised when
// game.toml or settings.toml gives a width above 0.
int g_video_win_w = 0, g_video_win_w_explicit = 0;
int g_video_aa = 1;
int g_video_texfilter = 0;
int g_video_fmv_filter = 0;
int g_video_geometry_correction = 0, g_video_perspective_texturing = 0, g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int g_video_screen = 0;
int g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
// Whatever aspect the files give, apply_mod_owned_values puts this pair back to 4:3 before
// resolve_boot_config returns, so a different ratio has to be set after the boot configuration is
// done.
int g_video_aspect_num = 4, g_video_aspect_den = 3;
int g_video_vsync = 0;
int g_low_latency_input = 1;
int g_frame_interpolation = 0, g_frame_interpolation_fps = 0;
int g_smooth_60fps = 0;
int g_fullscreen = 0;
int g_auto_skip_fmv = 0;
int g_turbo_loads_enabled = 0;
// The end total of 3 survives a game.toml value of 0, which apply_game_config reads as "not
// given". The other four are copied from the game's record as they stand.
int g_fmv_skip_total_table = 0, g_fmv_skip_movie_id = 0, g_fmv_skip_end_total = 3,
    g_fmv_skip_no_xa = 0, g_fmv_skip_no_xa_hold = 4;
int g_audio_freq = 44100;
int g_audio_buffer_ms = 0;
int g_audio_spu_hq = 0;
int g_rewind_enabled = 0, g_rewind_depth = 50, g_rewind_interval = 15;
// The same four numbers appear again as fallbacks in apply_user_settings, for a stored code that
// is not accepted. Change a default in both places, or a bad setting will restore the old binding.
int g_hotkey_pad_rewind = 1272, g_hotkey_pad_save_state_menu = 2040,
    g_hotkey_pad_fast_forward = 1528, g_hotkey_pad_fast_forward_toggle = 0;
int g_offline_pad_count = 2;
int g_force_digital_pads = 0;
uint32_t g_ws_anchor_addr = 0;
int g_ws_hud_sprt = 0, g_ws_native_wide = 1;
int g_gl_fbo_present = 1;
int g_turbo_audio_sink_config_enabled = 0, g_turbo_audio_sink_enabled = 0;
TarnwheelV4::NetplayDiscExpect g_netplay_disc_expect;
// Both maps are keyed by stem_key of the disc path, so the folder, the extension and the case of
// ASCII letters do not matter in a lookup. A disc without a serial or fingerprint has no entry.
std::unordered_map<std::string, std::string> g_disc_serials, g_disc_netplay_fps;
bool s_openbios_allowed = true;
bool s_expected_disc_crc_set = false;
// Meaningful only while s_expected_disc_crc_set is true. A separate flag is needed because 0 is
// itself a possible CRC-32.
uint32_t s_expected_disc_crc = 0;
std::string s_picker_game_name = "Tarnwheel";
std::string s_bundled_bios_rel = "bios/openbios.bin";
// The aspect is a small code chosen in apply_game_config: 1 for 16:9, 2 for 21:9, 3 for adaptive,
// and 0 for any other text.
int g_netplay_guest_memcard_default = 0, g_netplay_local_viewport = 0,
    g_netplay_local_viewport_aspect = 0;
std::string s_session_argv0, s_session_game_id;
std::string g_lnch_settings_path, g_lnch_lobby_url;
int g_lnch_multitap_analog = 1;
// Filled by settle_player_data_dir with the folder finally chosen. It is empty until step 11, so
// earlier steps must not build paths from it.
std::string g_player_data_dir;
int g_player_data_migrated = 0;
int controller_anti_deadzone = 0;

std::string trim_copy(const std::string& text) {
  // The two indexes close in on the text from both ends, and b < e stops them from crossing, so a
  // text of blanks alone gives an empty string. The casts matter: isspace is undefined for a
  // negative char, which bytes above 0x7F can be.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Letters, digits and '-' stay and every other byte becomes '_', so "AB.12/x" gives
// "AB_12_x.options" and an empty id gives "game.options". Two ids that differ only in replaced
// bytes share one file. Changing the mapping would orphan option files players already have.
std::string game_options_file_name(const std::string& game_id) {
  // The id comes from game.toml: keep it a plain file name in the player's
  // folder, whatever bytes it holds.
  std::string name = game_id.empty() ? "game" : game_id;
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // isalnum depends on the locale and may accept bytes above 0x7F, so the 0x80 test keeps the
    // name pure ASCII. Slashes and dots are replaced too, which is why an id cannot lead out of
    // the folder.
    if (!(std::isalnum(u) && u < 0x80) && c != '-') c = '_';
  }
  return name + ".options";
}

// Accepts 0, 1 to 26, 100 to 111 and everything above 1000. Codes such as 27, 112, 1000 or any
// negative number give the fallback, which is returned unchecked. Since 0 is accepted, a stored 0
// stays 0 and does not bring the default back.
int32_t hotkey_pad_code_or_default(int32_t code, int32_t fallback) {
  if (code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000)
    return code;
  return fallback;
}

namespace {

// Where long has 64 bits, a plain cast would wrap: 4294967297 would become 1. Here it becomes
// 2147483647. Where long has 32 bits neither test can be true and the value passes unchanged.
int32_t clamp_to_int32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Lenient on purpose of its callers: text without a leading number gives 0, and "12ab" gives 12.
// strtol saturates on overflow and the clamp then narrows the result, so no input wraps round.
// Options that must reject bad text, like --debug-port, do their own parsing.
int32_t parse_int(const char* text) {
  return clamp_to_int32(std::strtol(text, nullptr, 10));
}

// A folder counts as existing too. A path whose status cannot be read, for instance for lack of
// permission, counts as missing, and the error_code form keeps such a failure from throwing during
// the argument scan.
bool path_exists(const std::string& candidate) {
  std::error_code ec;
  const fs::file_status st = fs::status(candidate, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool starts_with_dashes(const char* s) { return s && s[0] == '-' && s[1] == '-'; }

// The value of a path option starting at argv[*i + 1]: the longest run of
// arguments joined with one blank that names an existing file, else the
// single next argument. *i is left on the last argument consumed.
const char* take_path_value(int argc, char** argv, int* i, PsxBootConfig& config) {
  // The caller has checked has_value, so argv[first] is inside the array and not null.
  const int first = *i + 1;
  std::string candidate = argv[first] ? argv[first] : "";
  std::string best;
  int best_end = -1;
  // Each round tests the text so far and then adds one more argument, and a later hit replaces an
  // earlier one. For --disc My Game.cue typed without quotes, "My" is missing but "My Game.cue"
  // exists, so both words are consumed. A next argument beginning with two dashes ends the run.
  for (int j = first;;) {
    if (path_exists(candidate)) {
      best = candidate;
      best_end = j;
    }
    if (j + 1 >= argc || !argv[j + 1] || starts_with_dashes(argv[j + 1])) break;
    ++j;
    candidate += ' ';
    candidate += argv[j];
  }
  // Nothing on disk matched, so one argument alone is consumed and its text kept as typed. Whoever
  // opens the path later can then name it in an error.
  if (best_end < 0) {
    best = argv[first] ? argv[first] : "";
    best_end = first;
  }
  *i = best_end;
  // The returned pointer leads into the stored string. If arg_storage ever grew past its reserved
  // size, short strings held inside the string object would move and every pointer handed out
  // before would dangle.
  config.arg_storage.push_back(std::move(best));
  return config.arg_storage.back().c_str();
}

// Cuts the text to size - 1 characters and always ends it with a zero byte, so an overlong netplay
// address is shortened and cannot overrun the fixed array. Null becomes an empty text.
void copy_text(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

// A rooted path stays where it is; a relative one is taken from the program's folder, not from the
// current directory. With the program in /opt/tw, "../saves" becomes /opt/saves after
// normalisation.
fs::path cli_memcard_dir_path(const char* memcard_dir, const char* argv0) {
  const fs::path p = memcard_dir ? memcard_dir : "";
  return (p.has_root_directory() ? p : exe_dir_from_argv(argv0) / p).lexically_normal();
}

void boot_config_scan_args(int argc, char** argv, PsxBootConfig& config) {
  // Without at least the program name there is nothing to scan, and argv[0] below could not be
  // read.
  if (argc < 1 || !argv) return;
  // Each stored value consumes at least one argument, so argc copies always
  // fit and the stored texts never move.
  if (config.arg_storage.empty()) config.arg_storage.reserve(static_cast<size_t>(argc));
  const char* argv0 = argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    // An option that needs a value but stands last fails its test, falls through the whole chain
    // and is dropped without a message, as is an unknown option starting with a dash.
    const bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
    const std::string_view arg(a);
    if (has_value && arg == "--bios") {
      config.bios_path = take_path_value(argc, argv, &i, config);
      // The flag is what apply_user_settings checks before it uses the BIOS path from
      // settings.toml, and what turns a later positional argument into a warning.
      config.bios_from_cli = config.bios_set = 1;
    } else if (has_value && arg == "--game") {
      config.game_toml = take_path_value(argc, argv, &i, config);
    } else if (has_value && arg == "--disc") {
      config.disc_path = take_path_value(argc, argv, &i, config);
    } else if (has_value && arg == "--debug-port") {
      const char* text = argv[++i];
      errno = 0;
      char* end = nullptr;
      // errno is cleared first because strtol reports overflow through it and does not reset it on
      // success. "8080" passes; "80x" leaves end on the x, "-1" fails the first-digit test, and a
      // twenty-digit number sets ERANGE. Port 0 is accepted.
      const long v = std::strtol(text, &end, 10);
      // The whole value is the number: no sign, blank or trailing text.
      const bool digits = text[0] >= '0' && text[0] <= '9' && end && *end == '\0';
      if (!digits || errno == ERANGE || v < 0 || v > 65535) {
        std::fprintf(stderr, "tarnwheel: ignoring --debug-port %s (not a port number 0..65535)\n",
                     text);
      } else {
        config.debug_port = static_cast<int32_t>(v);
      }
    } else if (has_value && arg == "--memcard-dir") {
      config.memcard_dir = take_path_value(argc, argv, &i, config);
      // Registered during the scan, well before step 11. settle_player_data_dir resolves the
      // folder through the same helper, so both end up with the same path; keep it that way.
      psx_set_cli_player_data_dir(cli_memcard_dir_path(config.memcard_dir, argv0));
    } else if (has_value && arg == "--renderer") {
      // An unknown word is consumed but leaves config.renderer as it was, so a typing error does
      // not turn into a positional BIOS path.
      const std::string_view w(argv[++i]);
      if (w == "software") config.renderer = 0;
      else if (w == "opengl") config.renderer = 1;
      else if (w == "vulkan") config.renderer = 2;
    } else if (has_value && arg == "--window-title") {
      // Points straight into argv, unlike the path options, which are copied. The argument array
      // must therefore outlive the record.
      config.window_title = argv[++i];
    } else if (arg == "--launcher") {
      config.force_launcher = 1;
    } else if (arg == "--no-launcher") {
      config.skip_launcher = 1;
    } else if (arg == "--headless") {
      g_headless = true;
      config.skip_launcher = 1;
    } else if (arg == "--netplay") {
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-slot") {
      // Every --net option that carries a value also switches netplay on, so --netplay itself is
      // needed only when no other one is given.
      config.netplay.slot = parse_int(argv[++i]);
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-input-player") {
      config.netplay.input_player = parse_int(argv[++i]);
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-bind") {
      copy_text(config.netplay.bind, sizeof config.netplay.bind, argv[++i]);
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-peer") {
      copy_text(config.netplay.peer, sizeof config.netplay.peer, argv[++i]);
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-delay") {
      config.netplay.delay = parse_int(argv[++i]);
      config.netplay.enabled = 1;
    } else if (has_value && arg == "--net-session-id") {
      config.netplay.session_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      // The first bare word is the BIOS path, provided no --bios came before it. A --bios that
      // follows a bare word still replaces it, because that branch does not look at the flag.
      config.netplay.enabled = 1;
    } else if (a[0] != '-') {
      if (!config.bios_from_cli) {
        config.arg_storage.emplace_back(a);
        config.bios_path = config.arg_storage.back().c_str();
        config.bios_from_cli = config.bios_set = 1;
      } else {
        std::fprintf(stderr,
                     "tarnwheel: ignoring unexpected positional argument after BIOS selection: %s\n",
                     a);
      }
    }
  }
}

namespace {

// Identifies a disc by file name without folder or extension: "discs/alpha.cue" and
// "/media/ALPHA.bin" both give "ALPHA". This lets a player's own copy match the game's list
// wherever it lies.
std::string stem_key(const fs::path& p) { return uppercase_ascii(p.stem().string()); }

// An address the engine reads or compares against code: one of guest RAM's
// 2 MiB, in its physical, KSEG0 or KSEG1 form.
bool in_guest_ram(uint32_t a) { return (a & 0x1FFFFFFFu) < 0x200000u && ((a >> 29) == 0 || (a >> 29) == 4 || (a >> 29) == 5); }

// Checks every [widescreen] list and address the engine is handed before any
// of it is pushed, so a bad table is refused whole rather than half applied.
// The message names the table and key, as the reader's own do.
void check_widescreen_tables(const TarnwheelV4::GameConfig& g) {
  // One buffer serves both message builders below. That works because fail copies the text into
  // the exception before the stack frame goes away.
  char text[224];
  auto fail = [&](const char* table, const char* key, const char* what) {
    throw std::runtime_error(g.config_path.string() + ": [" + table + "] " + key + " " + what);
  };
  auto count = [&](const char* table, const char* key, size_t n, size_t capacity) {
    // Exactly the capacity is still allowed. The limits come from the engine's own constants, so
    // enlarging a table there raises the limit here as well.
    if (n <= capacity) return;
    std::snprintf(text, sizeof text, "lists %zu entries; the widescreen engine holds %zu", n, capacity);
    fail(table, key, text);
  };
  // Takes 0x80010000, whose masked form is 0x10000 and whose top three bits are 4, and refuses
  // 0x80200000, which is the first byte past the 2 MiB.
  auto address = [&](const char* table, const char* key, uint32_t a) {
    if (in_guest_ram(a)) return;
    std::snprintf(text, sizeof text, "address 0x%08X is outside guest RAM", a);
    fail(table, key, text);
  };
  // The count is tested before the addresses, so an overlong list is reported as such even when it
  // also holds a bad address. The first problem found ends the whole check.
  auto sites = [&](const char* table, const char* key, const std::vector<uint32_t>& v, size_t capacity) {
    count(table, key, v.size(), capacity);
    for (uint32_t a : v) address(table, key, a);
  };
  const char* cull = "widescreen.cull";
  sites(cull, "bias_sites", g.cull_bias_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "slti_sites", g.cull_slti_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "range_sites", g.cull_range_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "slti_lower_sites", g.cull_slti_lower_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "negsub_sites", g.cull_negsub_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "vxrange_sites", g.cull_vxrange_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "depth_sites", g.cull_depth_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "plane_nx_sites", g.cull_plane_nx_sites, WS_SITE_TABLE_CAPACITY);
  sites(cull, "xclip_load_sites", g.cull_xclip_load_sites, WS_SITE_TABLE_CAPACITY);
  // The immediates are compared values and not addresses, so their number is limited but the
  // values themselves are not tested.
  count(cull, "screen_w_imms", g.cull_screen_w_imms.size(), WS_CULL_IMM_CAPACITY);
  count(cull, "screen_h_imms", g.cull_screen_h_imms.size(), WS_CULL_IMM_CAPACITY);
  count("widescreen.cull.keep", "address", g.cull_keep_sites.size(), WS_SITE_TABLE_CAPACITY);
  for (const auto& k : g.cull_keep_sites) address("widescreen.cull.keep", "address", k.address);
  count("widescreen.cull.angle", "address", g.cull_angle_sites.size(), WS_CONE_SITE_CAPACITY);
  for (const auto& k : g.cull_angle_sites) address("widescreen.cull.angle", "address", k.address);
  const char* cone = "widescreen.cull.aspect_cone.sites";
  count(cone, "address", g.aspect_cone_sites.size(), WS_CONE_SITE_CAPACITY);
  for (const auto& k : g.aspect_cone_sites) address(cone, "address", k.address);
  count("widescreen.signed_x_bound", "address", g.signed_x_bound_sites.size(), WS_SITE_TABLE_CAPACITY);
  for (const auto& k : g.signed_x_bound_sites) address("widescreen.signed_x_bound", "address", k.address);
  sites("widescreen.dome", "call_sites", g.dome_call_sites, GTE_WS_DOME_SITE_CAPACITY);
  sites("widescreen.backdrop", "x_sites", g.backdrop_x_sites, WS_BACKDROP_SITE_CAPACITY);
  count("widescreen", "gameplay_state_values", g.gameplay_state_values.size(), WS_GAMEPLAY_GATE_CAPACITY);
  // The gate address matters only together with values to compare, so it goes untested when the
  // list is empty.
  if (!g.gameplay_state_values.empty()) address("widescreen", "gameplay_state_addr", g.gameplay_state_addr);
  const char* bg = "widescreen.bg2d";
  // These four are tested even when the game says nothing about bg2d. The defaults the reader
  // fills in must therefore lie in guest RAM themselves, or every game configuration would be
  // refused.
  address(bg, "layer_base", g.bg2d_layer_base);
  address(bg, "ring_base", g.bg2d_ring_base);
  address(bg, "map_size_addr", g.bg2d_map_size_addr);
  address(bg, "layer_stride_addr", g.bg2d_layer_stride_addr);
  const std::pair<const char*, uint32_t> sizes[] = {{"ring_cols", g.bg2d_ring_cols},
                                                    {"layer_count", g.bg2d_layer_count},
                                                    {"layer_struct_stride", g.bg2d_layer_struct_stride},
                                                    {"packet_cap", g.bg2d_packet_cap}};
  // 65536 passes and 65537 does not. The bound also keeps the later casts of these four values
  // from uint32_t to int free of sign changes.
  for (const auto& [key, v] : sizes)
    if (v > 0x10000u) fail(bg, key, "must be at most 65536");
}

// Step 6.10: the game's [widescreen] table into the widescreen engine and the
// GTE, in the engine's order. Absent keys hold the engine's own defaults, so
// a game without the table leaves everything as it was.
void push_widescreen_tables(const TarnwheelV4::GameConfig& g) {
  // Must stay ahead of the first setter. It throws on a bad table, and at this point nothing from
  // the table has reached the engine yet.
  check_widescreen_tables(g);
  auto ints = [](const std::vector<uint32_t>& v) { return std::vector<int>(v.begin(), v.end()); };
  auto n = [](size_t size) { return static_cast<int>(size); };
  gpu_ws_set_auto_ui_squash(g.auto_ui_squash);
  gpu_ws_set_full_2d(g.full_2d);
  gpu_ws_bg2d_configure(g.bg2d_layer_base, g.bg2d_ring_base, g.bg2d_map_size_addr, g.bg2d_layer_stride_addr,
                        static_cast<int>(g.bg2d_ring_cols), static_cast<int>(g.bg2d_layer_count),
                        static_cast<int>(g.bg2d_layer_struct_stride), static_cast<int>(g.bg2d_packet_cap));
  gpu_ws_set_gte_game_mode(g.gte_game_mode);
  gpu_ws_set_precise_nclip(g.precise_nclip);
  // An empty list arrives as a count of 0, in which case data() may be null and must not be read
  // through.
  gpu_ws_set_gameplay_state_gate(g.gameplay_state_addr, g.gameplay_state_values.data(),
                                 n(g.gameplay_state_values.size()));
  g_ws_native_wide = g.native_wide;
  gpu_ws_set_nw_hud_corners(g.nw_hud_corners);
  gpu_ws_set_nw_left_hud_packet_range(g.nw_left_hud_packet_lo, g.nw_left_hud_packet_hi);
  gpu_ws_set_nw_backdrop(g.nw_backdrop);
  gpu_ws_set_nw_flat_backdrop(g.nw_flat_backdrop);
  gpu_ws_set_nw_phase_backdrop(g.nw_phase_backdrop);
  gpu_ws_set_nw_textured_edges(g.nw_textured_edges, g.nw_textured_edge_scale);
  // The sense is inverted: the key asks for a full mirror, while the renderer is told whether it
  // may take the fast way.
  gl_renderer_set_wide_fast(!g.nw_full_mirror);

  // The setters take parallel arrays, so entry i of each vector must describe the same site. The
  // vectors are refilled for the next table and vanish on return, so the pointers are good only
  // for the duration of each call.
  std::vector<uint32_t> a, e, k;
  for (const auto& s : g.signed_x_bound_sites) a.push_back(s.address), e.push_back(s.expected);
  gpu_ws_set_signed_x_bound_sites(a.data(), e.data(), n(a.size()));
  gpu_ws_set_clear_reveal(g.clear_reveal);
  gpu_ws_set_cull_guard_pixels(g.cull_guard_pixels);
  gpu_ws_set_activation_guard_pixels(g.cull_activation_guard_pixels);
  gpu_ws_set_explicit_cull_sites(g.cull_bias_sites.data(), n(g.cull_bias_sites.size()), g.cull_slti_sites.data(),
                                 n(g.cull_slti_sites.size()), g.cull_range_sites.data(),
                                 n(g.cull_range_sites.size()));
  gpu_ws_set_slti_lower_cull_sites(g.cull_slti_lower_sites.data(), n(g.cull_slti_lower_sites.size()));
  gpu_ws_set_negsub_cull_sites(g.cull_negsub_sites.data(), n(g.cull_negsub_sites.size()));
  gpu_ws_set_vxrange_cull_sites(g.cull_vxrange_sites.data(), n(g.cull_vxrange_sites.size()));
  gpu_ws_set_depth_cull_sites(g.cull_depth_sites.data(), n(g.cull_depth_sites.size()));
  gpu_ws_set_plane_nx_sites(g.cull_plane_nx_sites.data(), n(g.cull_plane_nx_sites.size()));
  gpu_ws_set_xclip_load_sites(g.cull_xclip_load_sites.data(), n(g.cull_xclip_load_sites.size()));
  // Without this the keep sites would be added behind the signed-bound sites already in the
  // vectors. k needs no clearing because this is its first use.
  a.clear(), e.clear();
  for (const auto& s : g.cull_keep_sites)
    a.push_back(s.address), e.push_back(s.expected), k.push_back(static_cast<uint32_t>(s.result));
  gpu_ws_set_cull_keep_sites(a.data(), e.data(), k.data(), n(a.size()));
  a.clear(), e.clear();
  for (const auto& s : g.cull_angle_sites) a.push_back(s.address), e.push_back(s.expected);
  gpu_ws_set_angle_sites(a.data(), e.data(), n(a.size()));

  // The reader has already put the table-wide register defaults into every
  // cone site that named none.
  const size_t cones = g.aspect_cone_sites.size();
  // Turns the list of records into eight columns of equal length, one per field, in the form the
  // engine call takes. A new field needs its own column, a line in the loop and a place in the
  // call.
  std::vector<uint32_t> ca(cones), ce(cones), cos(cones), obj(cones), xr(cones), zr(cones), yr(cones), guard(cones);
  for (size_t i = 0; i < cones; ++i) {
    const auto& s = g.aspect_cone_sites[i];
    ca[i] = s.address;
    ce[i] = s.expected;
    cos[i] = static_cast<uint32_t>(s.cosine_threshold);
    obj[i] = static_cast<uint32_t>(s.object_reg);
    xr[i] = static_cast<uint32_t>(s.x_reg);
    zr[i] = static_cast<uint32_t>(s.z_reg);
    yr[i] = static_cast<uint32_t>(s.y_reg);
    guard[i] = s.queue_guard ? 1u : 0u;
  }
  // The count covers the eight site columns. The three queue tables at the end go in without a
  // length, so their size is agreed between the configuration record and the engine.
  gpu_ws_set_aspect_cone(ca.data(), ce.data(), cos.data(), obj.data(), xr.data(), zr.data(), yr.data(), guard.data(),
                         n(cones), g.aspect_cone_forward_addr, g.aspect_cone_object_type_offset,
                         g.aspect_cone_hysteresis_pixels, g.aspect_cone_queue_reserve,
                         g.aspect_cone_queue_count_addrs.data(), g.aspect_cone_queue_capacities.data(),
                         g.aspect_cone_queue_type_masks.data());
  gte_ws_configure_dome_sites(g.dome_call_sites.data(), n(g.dome_call_sites.size()));
  gpu_ws_set_auto_hooks(g.cull_auto_screen_x, g.cull_auto_backdrop);
  // With both lists empty the call is skipped and the engine keeps the immediates it has. If just
  // one is given, both are sent, the other with a count of 0.
  if (!g.cull_screen_w_imms.empty() || !g.cull_screen_h_imms.empty()) {
    const std::vector<int> w = ints(g.cull_screen_w_imms), h = ints(g.cull_screen_h_imms);
    gpu_ws_set_cull_imms(w.data(), n(w.size()), h.data(), n(h.size()));
  }
}

// Step 6: the game's own configuration. Throws what the loader throws.
void apply_game_config(const TarnwheelV4::GameConfig& g, PsxBootConfig& config) {
  const TarnwheelV4::RuntimeConfig& r = g.runtime;
  config.game_name = g.name;
  config.game_id = g.id;
  config.region = g.region;
  config.players = g.players;
  // Brought into 1 to 2 whatever the title supports: 0 players gives 1 pad and a four-player game
  // gives 2. config.players keeps the full number.
  g_offline_pad_count = g.players < 1 ? 1 : (g.players > 2 ? 2 : g.players);
  config.disc_crc_set = g.has_disc_crc ? 1 : 0;
  config.disc_crc = g.disc_crc;

  // Starts from a fresh record, so a field the game does not give holds the type's default and
  // nothing from before.
  g_netplay_disc_expect = TarnwheelV4::NetplayDiscExpect{};
  g_netplay_disc_expect.require_cue = g.require_cue;
  g_netplay_disc_expect.required_tracks = g.required_tracks;
  g_netplay_disc_expect.has_required_leadout_lba = g.has_required_leadout_lba;
  g_netplay_disc_expect.required_leadout_lba = static_cast<uint32_t>(g.required_leadout_lba);
  g_netplay_disc_expect.required_disc_fp = g.required_disc_fp;
  g_netplay_guest_memcard_default = g.guest_memcard_default ? 1 : 0;
  g_netplay_local_viewport = g.local_viewport == "vertical_split" ? 1 : 0;
  g_netplay_local_viewport_aspect = g.local_viewport_aspect == "16:9"       ? 1
                                    : g.local_viewport_aspect == "21:9"     ? 2
                                    : g.local_viewport_aspect == "adaptive" ? 3
                                                                            : 0;

  config.discs = g.discs;
  g_disc_serials.clear();
  g_disc_netplay_fps.clear();
  // The serial and fingerprint lists may be shorter than the disc list, hence the index tests. Two
  // discs with the same file stem share one key, and the later one wins.
  for (size_t i = 0; i < g.discs.size(); ++i) {
    if (i < g.disc_serials.size() && !g.disc_serials[i].empty())
      g_disc_serials[stem_key(g.discs[i])] = g.disc_serials[i];
    if (i < g.required_disc_fps.size() && !g.required_disc_fps[i].empty())
      g_disc_netplay_fps[stem_key(g.discs[i])] = g.required_disc_fps[i];
  }
  // The first listed disc is just the starting choice; apply_user_settings may replace it. A
  // --disc argument is kept apart in disc_path and is not touched here.
  if (!g.discs.empty()) config.disc_choice = g.discs.front();

  if (r.has_memcard_dir) config.player_data_dir = r.memcard_dir;
  if (r.has_disc_speed) config.disc_speed = r.disc_speed;
  if (r.has_instant_max_per_frame)
    config.instant_max_per_frame = clamp_to_int32(static_cast<long>(r.instant_max_per_frame));
  if (r.has_debug_port) config.game_debug_port = r.debug_port;
  if (r.has_window_title) config.title = r.window_title;
  // Empty when game.toml was named without a folder, which then means the current directory.
  const fs::path game_dir = fs::path(config.game_toml ? config.game_toml : "").parent_path();
  text_xlate_init(game_dir.c_str(), r.language.c_str());
  config.language = r.language;
  config.languages = r.languages;
  config.warm_cd_routes = r.warm_cd_routes;

  if (r.has_turbo_loads || r.has_offer_turbo_loads) {
    std::printf(
        "tarnwheel: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is "
        "off unless the player enables the \"Fast Loading (host pacing)\" mod. Remove the key "
        "from game.toml.\n",
        r.has_turbo_loads ? "turbo_loads" : "",
        r.has_turbo_loads && r.has_offer_turbo_loads ? " / " : "",
        r.has_offer_turbo_loads ? "offer_turbo_loads" : "");
  }
  if (r.turbo_audio_sink) {
    g_turbo_audio_sink_config_enabled = g_turbo_audio_sink_enabled = 1;
    std::printf("tarnwheel: turbo_audio_sink enabled (opt-in)\n");
  }
  // Just the first character counts: "1" enables, while "0", "yes" and an empty value all disable.
  // A variable that exists therefore decides the matter and game.toml is not consulted.
  const char* idle_env = std::getenv("PSX_IDLE_SKIP");
  const char* idle_suffix = "";
  if (idle_env) {
    g_idle_skip_enabled = idle_env[0] == '1' ? 1 : 0;
    idle_suffix = " (environment override)";
  } else {
    g_idle_skip_enabled = r.idle_skip ? 1 : 0;
  }
  std::printf("tarnwheel: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
              idle_suffix);

  psx_precise_slice_init_from_env();
  for (uint32_t a : g.vsync_query_event_horizon_sites)
    psx_vsync_query_hle_add_event_horizon_site(static_cast<int>(a));
  for (uint32_t a : g.vsync_query_event_horizon_extra_sites)
    psx_vsync_query_hle_add_extra_event_horizon_site(static_cast<int>(a));

  g_video_scale = static_cast<int>(r.supersampling);
  // A width of 0 means the game has no wish, so the built-in value and its flag stay as they are.
  if (r.window_width > 0) {
    g_video_win_w = static_cast<int>(r.window_width);
    g_video_win_w_explicit = 1;
  }
  g_video_aa = r.antialiasing;
  g_video_pgxp_tolerance = static_cast<float>(r.pgxp_tolerance);
  g_video_scanline_strength = static_cast<float>(r.scanline_strength);
  g_video_texfilter = static_cast<int>(r.texture_filtering);
  g_video_fmv_filter = static_cast<int>(r.fmv_filter);
  g_video_geometry_correction = r.geometry_correction;
  g_video_perspective_texturing = r.perspective_texturing;
  g_video_pgxp_cpu_mode = r.pgxp_cpu_mode;
  g_video_renderer = static_cast<int>(r.renderer);
  g_video_screen = static_cast<int>(r.crt_filter);
  g_video_scanlines = r.scanlines;
  g_video_aspect_num = r.aspect_w;
  g_video_aspect_den = r.aspect_h;
  g_low_latency_input = r.low_latency_input;
  g_video_vsync = r.vsync;
  g_frame_interpolation = r.frame_interpolation;
  g_frame_interpolation_fps = r.frame_interpolation_fps;
  g_fmv_skip_total_table = static_cast<int>(r.fmv_skip_total_table);
  g_fmv_skip_movie_id = static_cast<int>(r.fmv_skip_movie_id);
  // Zero stands for "not given" here, so the built-in end total is kept.
  if (r.fmv_skip_end_total != 0) g_fmv_skip_end_total = static_cast<int>(r.fmv_skip_end_total);
  g_fmv_skip_no_xa = r.fmv_skip_no_xa;
  g_fmv_skip_no_xa_hold = static_cast<int>(r.fmv_skip_no_xa_hold);
  g_audio_buffer_ms = static_cast<int>(r.buffer_ms);
  g_ws_anchor_addr = g.sprite_anchor_addr;
  g_ws_hud_sprt = g.hud_sprt_squash;
  // May throw, with the variables above already changed. resolve_boot_config catches the exception
  // and returns 0, so a start with half of the game's values does not go on.
  push_widescreen_tables(g);
  config.offers_vulkan = g.offer_vulkan ? 1 : 0;
  if (!g.backdrop_x_sites.empty())
    psx_ws_set_backdrop_sites(g.backdrop_x_sites.data(), static_cast<int>(g.backdrop_x_sites.size()));

  g_audio_spu_hq = r.spu_hq;
  g_auto_skip_fmv = r.auto_skip_fmv;
  if (r.has_pad_modes) {
    config.p1_mode = r.p1_mode;
    config.p2_mode = r.p2_mode;
  }
  if (r.has_p1_device) config.p1_device = r.p1_device;
  if (r.has_p2_device) config.p2_device = r.p2_device;
  // Remembers the modes before settings.toml can change them. apply_mod_owned_values restores them
  // for a game that locks its pads, so these copies must stay after the has_pad_modes block and
  // before step 8.
  config.game_p1_mode = config.p1_mode;
  config.game_p2_mode = config.p2_mode;
  config.lock_mode = r.lock_mode;
  config.lock_device = r.lock_device;
  // One value from the game fills the common dead zone and both per-pad ones; settings.toml can
  // later change each of the three on its own.
  if (r.has_deadzone)
    config.deadzone = config.p1_deadzone = config.p2_deadzone = static_cast<int32_t>(r.deadzone);
  if (r.has_anti_deadzone) controller_anti_deadzone = static_cast<int>(r.anti_deadzone);
  if (r.has_multitap_port) sio_set_multitap_port(r.multitap_port == 2);
  if (r.has_multitap_analog) {
    // This choice lives in three places: the record, the serial port code and the launcher's
    // variable. Wherever it is changed all three are written together, or the launcher would show
    // something other than what runs.
    config.multitap_analog = r.multitap_analog;
    sio_set_multitap_analog(r.multitap_analog);
    g_lnch_multitap_analog = r.multitap_analog;
  }
  sio_set_legacy_cfg(r.legacy_pad_config);

  if (env_switch_on("PSX_GL_FORCE_CPU_PRESENT")) g_gl_fbo_present = 0;

  config.entry_pc = g.entry_pc;
  config.fast_boot = r.fast_boot;
  config.bios_hle = r.bios_hle;
  config.bios_hle_keep_intro = r.bios_hle_keep_intro;
  s_openbios_allowed = r.openbios;
  config.exe_path = g.exe.string();
  config.load_address = g.load_address;
  psx_hle_scheduler_set_default(r.hle_scheduler);

  // Takes the physical address just past the game's program. A load address of 0x80010000 with a
  // size of 0x8F800 ends at 0x8009F800, which masks to 0x9F800. A result of 0x10000 or less, as
  // when both values are 0, keeps the floor already set.
  const uint32_t floor = (g.load_address + g.text_size) & 0x1FFFFFFFu;
  if (floor > 0x10000u) g_overlay_region_floor = floor;
  const uint32_t lo = g.load_address & 0x1FFFFFFFu;
  // A program loaded at 0x80010000 masks to exactly 0x10000 and leaves the start value alone; one
  // at 0x80018000 sets 0x18000. The comparison uses the floor as computed from the program, before
  // the two overrides below.
  if (lo > 0x10000u && lo < g_overlay_region_floor) g_text_image_lo = lo;
  // The mask asks for a physical address of at least 0x10000: 0x80098000 passes and is stored as
  // 0x98000, while 0x8000F000 leaves no bit and is ignored.
  if (r.has_overlay_region_floor && (r.overlay_region_floor & 0x1FFF0000u))
    g_overlay_region_floor = r.overlay_region_floor & 0x1FFFFFFFu;
  const char* floor_env = std::getenv("PSX_OVERLAY_REGION_FLOOR");
  if (floor_env && floor_env[0]) {
    // Base 0 accepts 0x98000 as well as decimal, and reads a leading 0 as octal. Text that is no
    // number gives 0, which fails the mask test, so a mistyped variable leaves the floor alone.
    // Being last, it beats game.toml.
    const uint32_t v = static_cast<uint32_t>(std::strtoul(floor_env, nullptr, 0));
    if (v & 0x1FFF0000u) g_overlay_region_floor = v & 0x1FFFFFFFu;
  }
  std::printf("tarnwheel: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              g_overlay_region_floor, g_text_image_lo);

  // With the cache off none of these fields is written, so readers have to look at overlay_cache
  // first. The hash is taken over the whole game record as loaded.
  if (r.overlay_cache) {
    config.overlay_cache = 1;
    config.game_dir = game_dir;
    config.overlay_native_block = r.overlay_native_block;
    config.overlay_config_hash = TarnwheelV4::overlay_codegen_config_hash(g);
    config.overlay_backend = r.overlay_backend;
    config.autocompile_cmd_set = r.has_overlay_autocompile_cmd;
    config.autocompile_cmd = r.overlay_autocompile_cmd;
    config.autocompile_cmd_tcc_set = r.has_overlay_autocompile_cmd_tcc;
    config.autocompile_cmd_tcc = r.overlay_autocompile_cmd_tcc;
    config.overlay_capture_history = r.overlay_capture_history;
    config.overlay_capture_persist_dir = r.overlay_capture_persist_dir;
  }
  std::printf("tarnwheel: loaded game config %s (%s, %s)\n", config.game_toml,
              config.game_name.c_str(), config.game_id.c_str());
}

// A settings.toml that does not parse is moved aside so that the next save
// starts fresh, and the player is told where the broken copy is. An earlier
// broken copy is the player's too: the new one takes the first free name of
// settings.toml.bad, settings.toml.bad.1, .bad.2, ...
void set_aside_broken_settings(const fs::path& settings) {
  std::error_code ec;
  fs::path bad;
  // Tries .bad and then .bad.1 up to .bad.999. If all thousand names are taken, bad stays empty
  // and the broken file is left where it is.
  for (int n = 0; n < 1000 && bad.empty(); ++n) {
    fs::path candidate = settings;
    candidate += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    // symlink_status looks at the link itself, so a dangling symbolic link counts as a taken name.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) bad = candidate;
  }
  ec.clear();
  // link() never replaces what it finds, so a name taken meanwhile is kept;
  // a file system without hard links gets the plain rename.
  bool moved = false;
  if (!bad.empty()) {
    // For a moment the file has two names, so its contents are never without one. If removing the
    // old name fails, moved stays false and the message points to the original place. EEXIST means
    // somebody took the name meanwhile, and then the rename is not tried, since it would replace
    // that file.
    if (::link(settings.c_str(), bad.c_str()) == 0) {
      moved = ::unlink(settings.c_str()) == 0;
    } else if (errno != EEXIST) {
      fs::rename(settings, bad, ec);
      moved = !ec;
    }
  }
  std::fprintf(stderr, "%s: %s%s%s%s\n", "Settings file ignored",
               "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
               "(renderer, BIOS/disc paths, everything).\n\n",
               moved ? "The broken file was preserved as:\n" : "The broken file was left at:\n",
               (moved ? bad : settings).c_str(),
               "\n\nFix the syntax error and restore the file, or set your options again from the "
               "launcher (a fresh settings.toml will be written).");
  std::fflush(stderr);
}

// Step 8: the player's settings.toml beside the program.
void apply_user_settings(const char* argv0, PsxBootConfig& config) {
  const fs::path path = exe_dir_from_argv(argv0) / "settings.toml";
  // Stored before the file is read, so the launcher knows where to save even when parsing fails.
  g_lnch_settings_path = path.string();
  const TarnwheelV4::UserSettings s = TarnwheelV4::load_user_settings(path);
  // A broken file ends the whole step: the values of game.toml and the defaults stand, and
  // disc.cfg is not read either.
  if (s.parse_failed) {
    set_aside_broken_settings(path);
    return;
  }
  config.settings_renderer_set = s.renderer_set;
  if (s.skip_launcher_set) config.settings_skip_launcher = s.skip_launcher;
  if (s.renderer_set) {
    // Relies on apply_game_config having filled offers_vulkan. A stored 2 becomes OpenGL for a
    // title that does not offer Vulkan, while settings_renderer_set stays raised in both cases.
    if (s.renderer == 2 && !config.offers_vulkan) {
      g_video_renderer = 1;
      std::printf(
          "tarnwheel: settings requested Vulkan, but this game does not offer Vulkan in the "
          "launcher; using OpenGL.\n");
    } else {
      g_video_renderer = s.renderer;
    }
  }
  if (s.player_name_set && !s.player_name.empty()) {
    config.player_name = s.player_name;
    config.player_name_set = 1;
  }
  if (s.lobby_url_set && !s.lobby_url.empty()) g_lnch_lobby_url = s.lobby_url;
  if (s.supersampling_set) g_video_scale = s.supersampling;
  if (s.window_width_set) {
    g_video_win_w = s.window_width;
    if (s.window_width > 0) g_video_win_w_explicit = 1;
  }
  if (s.antialiasing_set) g_video_aa = s.antialiasing;
  if (s.texture_filtering_set) g_video_texfilter = s.texture_filtering;
  if (s.fmv_filter_set) g_video_fmv_filter = s.fmv_filter;
  if (s.geometry_correction_set) g_video_geometry_correction = s.geometry_correction;
  if (s.perspective_texturing_set) g_video_perspective_texturing = s.perspective_texturing;
  if (s.crt_filter_set) g_video_screen = s.crt_filter;
  if (s.scanlines_set) g_video_scanlines = s.scanlines;
  if (s.scanline_strength_set) g_video_scanline_strength = static_cast<float>(s.scanline_strength);
  if (s.auto_skip_fmv_set) g_auto_skip_fmv = s.auto_skip_fmv;
  if (s.turbo_loads_set && s.turbo_loads) {
    std::printf(
        "tarnwheel: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the "
        "\"Fast Loading (host pacing)\" mod instead. The stale key is dropped on the next settings "
        "save.\n");
  }
  if (s.fast_boot_set) config.fast_boot = s.fast_boot;
  if (s.bios_hle_set) config.bios_hle = s.bios_hle;
  if (s.fullscreen_set) g_fullscreen = s.fullscreen;
  if (s.aspect_ratio_set) {
    g_video_aspect_num = s.aspect_num;
    g_video_aspect_den = s.aspect_den;
  }
  if (s.frequency_set) g_audio_freq = s.frequency;
  if (s.spu_hq_set) g_audio_spu_hq = s.spu_hq;
  if (s.rewind_set) g_rewind_enabled = s.rewind;
  if (s.rewind_depth_set) g_rewind_depth = s.rewind_depth;
  if (s.rewind_interval_set) g_rewind_interval = s.rewind_interval;
  // A code the pad scheme does not accept, for example 60, falls back to the default binding
  // instead of leaving a hotkey that does not work.
  if (s.rewind_pad_set) g_hotkey_pad_rewind = hotkey_pad_code_or_default(s.rewind_pad, 1272);
  if (s.save_state_menu_pad_set)
    g_hotkey_pad_save_state_menu = hotkey_pad_code_or_default(s.save_state_menu_pad, 2040);
  if (s.fast_forward_pad_set)
    g_hotkey_pad_fast_forward = hotkey_pad_code_or_default(s.fast_forward_pad, 1528);
  if (s.fast_forward_toggle_pad_set)
    g_hotkey_pad_fast_forward_toggle = hotkey_pad_code_or_default(s.fast_forward_toggle_pad, 0);

  if (s.bios_path_set && !s.bios_path.empty() && !config.bios_from_cli) {
    // The settings record is local to this function, so the text is copied into the boot record
    // before a pointer to it is kept. That string must not change while bios_path is in use.
    config.bios_path_storage = s.bios_path.string();
    config.bios_path = config.bios_path_storage.c_str();
    config.bios_set = 1;
  }
  // One test guards every change of the disc below, so a disc from the command line leaves
  // disc_choice as game.toml set it.
  const bool cli_disc = config.disc_path != nullptr;
  if (s.disc_path_set && !cli_disc) config.disc_choice = normalize_disc_path_for_launch(s.disc_path);
  // The disc the player last chose (the setup wizard's or the launcher's, in
  // disc.cfg) beats settings.toml and game.toml's default.
  if (!cli_disc) {
    const fs::path chosen = read_cached_path(argv0, "disc.cfg");
    std::error_code ec;
    // A remembered disc that has since been moved or deleted is passed over, and the earlier
    // choice stands.
    if (!chosen.empty() && fs::is_regular_file(chosen, ec)) config.disc_choice = normalize_disc_path_for_launch(chosen);
  }
  const int32_t disc_count = static_cast<int32_t>(config.discs.size());
  if (disc_count > 0) {
    if (s.disc_selected_set) {
      // The selection counts from 1 and is forced into the list: with three discs, 0 gives 1 and 5
      // gives 3. This keeps the index below in range.
      config.disc_index = s.disc_selected < 1 ? 1 : (s.disc_selected > disc_count ? disc_count
                                                                                  : s.disc_selected);
      if (!cli_disc && disc_count > 1) {
        fs::path candidate = config.discs[static_cast<size_t>(config.disc_index - 1)];
        // When the chosen file has the same stem as the selected disc, its own path is kept, since
        // it may be a copy in another folder. Otherwise the path from the game's list replaces it.
        if (!config.disc_choice.empty() && stem_key(config.disc_choice) == stem_key(candidate))
          candidate = config.disc_choice;
        if (!candidate.empty()) config.disc_choice = normalize_disc_path_for_launch(candidate);
      }
    } else if (!cli_disc && disc_count > 1 && !config.disc_choice.empty()) {
      const std::string want = stem_key(config.disc_choice);
      for (int32_t i = 0; i < disc_count; ++i) {
        if (stem_key(config.discs[static_cast<size_t>(i)]) == want) {
          config.disc_index = i + 1;
          break;
        }
      }
    }
  }
  if (s.memcard_dir_set) config.player_data_dir = s.memcard_dir;
  if (s.card1_set) config.card1_path = s.card1;
  if (s.card2_set) config.card2_path = s.card2;
  if (s.enable1_set) config.card1_enabled = s.enable1;
  if (s.enable2_set) config.card2_enabled = s.enable2;
  if (s.multitap_set) config.multitap = s.multitap;
  if (s.multitap_analog_set) {
    config.multitap_analog = s.multitap_analog;
    sio_set_multitap_analog(s.multitap_analog);
    g_lnch_multitap_analog = s.multitap_analog;
  }
  if (s.language_set) config.language = s.language;
  if (s.pad_device_set[0]) config.p1_device = s.pad_device[0];
  if (s.pad_device_set[1]) config.p2_device = s.pad_device[1];
  if (s.pad_mode_set[0]) config.p1_mode = s.pad_mode[0];
  if (s.pad_mode_set[1]) config.p2_mode = s.pad_mode[1];
  if (s.pad_deadzone_set[0]) config.p1_deadzone = s.pad_deadzone[0];
  if (s.pad_deadzone_set[1]) config.p2_deadzone = s.pad_deadzone[1];
  if (s.deadzone_set) config.deadzone = s.deadzone;
  g_offline_pad_count = config.players < 1 ? 1 : (config.players > 2 ? 2 : config.players);
  if (s.low_latency_input_set) g_low_latency_input = s.low_latency_input;
  if (s.vsync_set) g_video_vsync = s.vsync;
  if (s.frame_interpolation_set) g_frame_interpolation = s.frame_interpolation;
  if (s.frame_interpolation_fps_set) g_frame_interpolation_fps = s.frame_interpolation_fps;
}

// Step 9: values the mods own, and pads the game locks.
void apply_mod_owned_values(PsxBootConfig& config) {
  g_force_digital_pads = 0;
  // Throws away the pad modes settings.toml may have set and returns to those saved in step 6.
  // When both are 2, digital pads are forced and the analog multitap is switched off in all three
  // places that hold it.
  if (config.lock_mode) {
    config.p1_mode = config.game_p1_mode;
    config.p2_mode = config.game_p2_mode;
    if (config.p1_mode == 2 && config.p2_mode == 2) {
      config.multitap_analog = 0;
      g_force_digital_pads = 1;
      sio_set_multitap_analog(0);
      g_lnch_multitap_analog = 0;
    }
  }
  if (g_auto_skip_fmv) {
    g_auto_skip_fmv = 0;
    std::printf("tarnwheel: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
  }
  if (g_turbo_loads_enabled) {
    g_turbo_loads_enabled = 0;
    std::printf("tarnwheel: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
  }
  // Runs after the settings and before the environment step, so a value from either file is
  // dropped while PSX_FRAME_INTERPOLATION can still turn the feature on.
  if (g_frame_interpolation || g_frame_interpolation_fps) {
    g_frame_interpolation = g_frame_interpolation_fps = 0;
    std::printf(
        "tarnwheel: Frame interpolation is mod-owned for this title; ignoring the legacy Settings "
        "value\n");
  }
  // The old ratio is printed before it is overwritten, so a player who set 16:9 can see why the
  // picture is 4:3.
  if (g_video_aspect_num != 4 || g_video_aspect_den != 3) {
    std::printf("tarnwheel: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                g_video_aspect_num, g_video_aspect_den);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
  }
}

// Step 10: environment overrides, read whenever the variable exists.
void apply_env_overrides() {
  // Reports whether the variable exists and leaves the output alone if it does not. An existing
  // variable with empty or non-numeric text counts as 0, so PSX_VSYNC with an empty value sets 0.
  auto env_int = [](const char* name, int32_t* out) {
    const char* v = std::getenv(name);
    if (!v) return false;
    *out = parse_int(v);
    return true;
  };
  int32_t v = 0;
  if (env_int("PSX_LOW_LATENCY_INPUT", &v)) g_low_latency_input = v != 0;
  if (env_int("PSX_VSYNC", &v)) g_video_vsync = v;
  if (env_int("PSX_SMOOTH_60FPS", &v)) g_smooth_60fps = v != 0;
  if (env_int("PSX_FRAME_INTERPOLATION", &v)) g_frame_interpolation = v != 0;
  // Accepts 0 or at least 90. A value such as 60, or a negative one, is ignored and the earlier
  // rate stays.
  if (env_int("PSX_FRAME_INTERPOLATION_FPS", &v) && (v == 0 || v >= 90))
    g_frame_interpolation_fps = v;
}

// Step 11: the player-data folder. False when --memcard-dir cannot be made.
bool settle_player_data_dir(const char* argv0, PsxBootConfig& config) {
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  // The folder from the command line takes over everything writable. The card paths from
  // settings.toml are cleared, or the cards would still be read and written elsewhere. This branch
  // returns before any migration.
  if (config.memcard_dir) {
    config.player_data_dir = cli_memcard_dir_path(config.memcard_dir, argv0);
    config.card1_path.clear();
    config.card2_path.clear();
    std::error_code ec;
    fs::create_directories(config.player_data_dir, ec);
    // Catches a path that exists but is no folder. Without the explicit error code the failure
    // would pass unnoticed here and show up later as cards that cannot be saved.
    if (!ec && !fs::is_directory(config.player_data_dir, ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      std::fprintf(stderr, "tarnwheel: cannot create --memcard-dir %s: %s\n",
                   config.player_data_dir.c_str(), ec.message().c_str());
      return false;
    }
    std::printf("tarnwheel: CLI writable-state directory = %s\n", config.player_data_dir.c_str());
    g_player_data_dir = config.player_data_dir.string();
    std::printf("tarnwheel: player data in %s\n", g_player_data_dir.c_str());
    return true;
  }
  if (config.player_data_dir.empty()) config.player_data_dir = psx_user_data_dir(argv0);
  // A portable install keeps the folder as configured and moves nothing.
  if (psx_portable_install(argv0)) {
    g_player_data_dir = config.player_data_dir.string();
    std::printf("tarnwheel: player data in %s\n", g_player_data_dir.c_str());
    return true;
  }
  // Migration needs a full source path, so a relative folder is taken from the program's folder.
  // An empty one stays empty instead of turning into the program folder itself.
  const fs::path from = config.player_data_dir.empty()
                            ? fs::path()
                            : (config.player_data_dir.has_root_directory()
                                   ? config.player_data_dir
                                   : exe_dir / config.player_data_dir)
                                  .lexically_normal();
  fs::path user;
  const bool migrated = psx_migrate_player_data(argv0, from, &user);
  g_player_data_migrated = migrated ? 1 : 0;
  // An empty result means no user folder was given back, and the configured one stays in use.
  if (!user.empty()) {
    config.player_data_dir = user;
    std::error_code ec;
    fs::create_directories(user, ec);
  }
  g_player_data_dir = config.player_data_dir.string();
  std::printf("tarnwheel: player data in %s%s\n", g_player_data_dir.c_str(),
              migrated ? " (migrated from the install folder)" : "");
  return true;
}

// Step 12: persistent game options beside game.toml.
void arm_game_options(PsxBootConfig& config) {
  try {
    // Needs a game_toml that is not null; the caller tests this. Any exception from here on gives
    // a message and the game starts without persistent options.
    const fs::path file = fs::path(config.game_toml).parent_path() / "game_options.toml";
    const std::vector<TarnwheelV4::GameOption> options = TarnwheelV4::load_game_options(file);
    if (options.empty()) return;
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const auto& o : options) {
      addrs.push_back(o.addr);
      sizes.push_back(static_cast<uint8_t>(o.size));
      // These pointers lead into the option records, so options must stay alive and unchanged
      // until game_options_configure has returned. The five vectors are parallel, one entry per
      // option in the same order.
      names.push_back(o.name.c_str());
      // An option without a range gets the whole int32 span, so the receiver needs no separate
      // flag for it.
      mins.push_back(o.has_range ? clamp_to_int32(static_cast<long>(o.min)) : INT32_MIN);
      maxs.push_back(o.has_range ? clamp_to_int32(static_cast<long>(o.max)) : INT32_MAX);
    }
    // Uses the folder settled in step 11, so calling this earlier would put the file into a folder
    // that may still change.
    const fs::path options_file = config.player_data_dir / game_options_file_name(config.game_id);
    game_options_configure(options_file.c_str(), addrs.data(), sizes.data(), names.data(),
                           mins.data(), maxs.data(), static_cast<int>(options.size()));
    std::printf("tarnwheel: game options persistence armed (%d field(s)) -> %s\n",
                static_cast<int>(options.size()), options_file.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwheel: game_options.toml ignored: %s\n", e.what());
  }
}

}  // namespace

int resolve_boot_config(int argc, char** argv, PsxBootConfig& config) {
  const char* argv0 = (argc > 0 && argv) ? argv[0] : nullptr;
  config.arg_storage.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  if (config.title.empty()) config.title = psx_product_title;
  psx_netplay_config_defaults(&config.netplay);
  // Defaults first, then the environment, then the command line in the scan below, each
  // overwriting the one before. For netplay an argument therefore beats an environment variable.
  psx_netplay_apply_env(&config.netplay);

  boot_config_scan_args(argc, argv, config);

  // The switch can add headless mode but cannot take back a --headless argument.
  if (env_switch_on("PSX_HEADLESS")) {
    g_headless = true;
    config.skip_launcher = 1;
  }

  if (config.game_toml) {
    if (!fs::path(config.game_toml).has_root_directory()) {
      const fs::path found = resolve_existing_runtime_path(config.game_toml, argv0);
      // When the search finds nothing, the name stays as typed. Loading then fails and the message
      // shows the player's own text.
      if (!found.empty()) {
        config.game_toml_storage = found.string();
        config.game_toml = config.game_toml_storage.c_str();
      }
    }
  } else {
    // Without --game a missing game.toml is no error: game_toml stays null, and the steps that
    // depend on it are skipped.
    const fs::path found = resolve_existing_runtime_path("game.toml", argv0);
    if (!found.empty()) {
      config.game_toml_storage = found.string();
      config.game_toml = config.game_toml_storage.c_str();
    }
  }
  g_active_config_path = config.game_toml ? config.game_toml : "";

  // These defaults must be written before the game's file is applied, because apply_game_config
  // changes them only where the file has its own value. Moved below it, they would wipe out the
  // game's pads.
  config.p1_device = "keyboard";
  config.p2_device = "none";
  config.p1_mode = config.p2_mode = config.game_p1_mode = config.game_p2_mode = 1;
  config.p1_deadzone = config.p2_deadzone = 3277;

  if (config.game_toml) {
    try {
      const TarnwheelV4::GameConfig game = TarnwheelV4::load_game_config(config.game_toml);
      apply_game_config(game, config);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnwheel: failed to load --game %s: %s\n", config.game_toml, e.what());
      // A game.toml that was found but cannot be used stops the start, whether it was named with
      // --game or found by default.
      return 0;
    }
  } else {
    g_offline_pad_count = config.players < 1 ? 1 : (config.players > 2 ? 2 : config.players);
  }

  launcher_boot_timing_mark("host:game_config_done");
  // Copies what the later disc and BIOS checks need out of the record, once game.toml has had its
  // say. An empty name keeps the built-in picker title.
  if (!config.game_name.empty()) s_picker_game_name = config.game_name;
  s_expected_disc_crc_set = config.disc_crc_set;
  s_expected_disc_crc = config.disc_crc;
  s_session_argv0 = argv0 ? argv0 : "";
  s_session_game_id = config.game_id;

  // The order carries the precedence: settings first, then the values that mods own, then the
  // environment. The folder comes after settings.toml, which may name one, and the options file
  // needs both the folder and the game id.
  apply_user_settings(argv0, config);
  apply_mod_owned_values(config);
  apply_env_overrides();
  if (!settle_player_data_dir(argv0, config)) return 0;
  if (config.game_toml) arm_game_options(config);

  std::string error;
  // Mods that cannot be set up are reported but do not stop the start; the function still returns
  // 1.
  if (!TarnwheelV4::mod_runtime_initialize(exe_dir_from_argv(argv0) / "mods", config.game_id, config.entry_pc,
                              config.exe_path, &error)) {
    std::fprintf(stderr, "tarnwheel: mods unavailable: %s\n", error.c_str());
  }
  std::fflush(stdout);
  return 1;
}
