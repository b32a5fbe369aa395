// The settings exchange with the launcher: the player's settings record is
// seeded from the run, the BIOS and disc pre-selected, the launcher's
// settings block filled; after a play answer the player's choices go back
// into the record, the boot configuration and the front-end variables, a
// lobby launch becomes the netplay block, and settings.toml, bios.cfg and
// disc.cfg are written.
//
// State: the lobby flag only. Invariants: nothing is written before a play
// answer (the adopted retail BIOS sidecar excepted); the block's texts are
// always terminated inside their arrays.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/machine/psx_bios_backend.h"
#include "devices/sio/sio.h"
#include "host/startup/bios_check.h"
#include "host/hooks/device_hooks.h"
#include "host/startup/disc_check.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/launcher/launcher_session.h"
#include "host/startup/player_data.h"
#include "host/platform/psx_paths.h"

namespace fs = std::filesystem;

// Moves one set of choices through three stages that share ex.record. launcher_exchange_seed loads
// the saved record and lays the running values over it, launcher_exchange_offer turns that record
// and the configuration into the launcher's flat block, and launcher_exchange_take_back reads the
// edited block into the same record and from there into the configuration and the globals. The
// seed has to come first, because the offer reads the record and the save at the end writes back
// even the fields the block does not carry. This flag becomes 1 once a lobby launch is accepted
// and 0 after a plain play answer; an aborted launch leaves it as it was.
int g_netplay_from_lobby = 0;

// Kept by the lobby (defined there): the match's session BIOS token and the
// direct launch waiting to be collected.
void zu_np_set_session_bios_token(const char* token);
extern VantleLauncherCNetplayLaunch g_lnch_pending_direct_launch;

namespace {

// Fallback pad codes in the order of shortcut_pad: rewind, save state menu, fast forward, fast
// forward toggle. Offer and take-back index both arrays alike, so a reordering must be made in
// both places.
constexpr int32_t kHotkeyDefaults[4] = {1272, 2040, 1528, 0};

// Truncates to size - 1 bytes and always terminates. The size must be at least 1, since size - 1
// would wrap around for 0.
void copy_text(char* dst, size_t size, const std::string& src) {
  const size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A text array from the launcher, read only up to its end.
template <size_t N>
std::string block_text(const char (&text)[N]) {
  // strnlen stops at N, so an array filled to its last byte without a terminator gives N
  // characters instead of reading past it.
  return std::string(text, strnlen(text, N));
}

// weakly_canonical resolves links and dots where it can; when it reports an error the plain
// absolute form is used. The error_code overloads keep both calls from throwing on a file system
// error.
fs::path canonical_or_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec);
  return out;
}

// A BIOS choice resolved to the file it names, or empty.
fs::path resolve_bios_choice(const std::string& choice, const char* argv0) {
  // An empty result covers both an unresolved name and a file that does not exist. The seed then
  // treats the choice as absent, while the take-back keeps the text the player typed.
  const fs::path r = resolve_bios_path(choice.c_str(), argv0);
  std::error_code ec;
  if (r.empty() || !fs::exists(r, ec)) return {};
  return canonical_or_absolute(r);
}

// Retail here means that a backend recognises the file and its image is not a bundled one. A
// missing file, an unrecognised one or a backend without an image gives false.
bool is_retail_image(const fs::path& file) {
  if (!path_present(file)) return false;
  const PsxBiosBackend* b = bios_backend_for_file(file, nullptr, nullptr);
  return b && b->image && !b->image->bundled;
}

// Limits the offline pad count to 1 or 2: 0 becomes 1 and 4 becomes 2.
int32_t clamp_pad_count(int32_t players) { return players < 1 ? 1 : (players > 2 ? 2 : players); }

// Adding 16383, about half the divisor, rounds to the nearest percent. This matters because the
// take-back truncates: 25 % is stored as 8191, and (819100 + 16383) / 32767 gives 25 again, where
// plain division would show 24 and lose a percent on each pass.
int32_t percent_from_deadzone(int32_t dz) { return (dz * 100 + 16383) / 32767; }

// Turns the launcher's source number and pad name back into a device string. The offer leaves the
// name empty for the generic pad words, so an empty name keeps the current device if it already
// counts as a pad ("auto" stays "auto"); a player who was on the keyboard gets "gamepad".
std::string device_back(int32_t source, const char* pad_name, size_t pad_size, const std::string& current) {
  if (source == 1) return "keyboard";
  if (source == 0) return "none";
  const std::string name(pad_name, strnlen(pad_name, pad_size));
  if (!name.empty()) return name;
  if (TarnwheelV4::launcher_source_from_device(current) != 2) return "gamepad";
  return current;
}

}  // namespace

// Fills ex.record from settings.toml and then overwrites it with what this run uses, so
// command-line or in-game changes show in the launcher. It also changes config.disc_choice when
// the disc comes from disc.cfg.
void launcher_exchange_seed(LauncherExchange& ex, const char* argv0, PsxBootConfig& config) {
  TarnwheelV4::UserSettings& r = ex.record;
  // Keys the launcher does not show (timing, vsync, ...) survive its write.
  r = TarnwheelV4::load_user_settings(ex.settings_path);
  r.parse_failed = false;
  // Sets a value together with its "set" flag. The later steps test these flags, so a value stored
  // without its flag could be passed over.
  auto set = [](bool& flag, auto& field, auto value) {
    flag = true;
    field = value;
  };
  set(r.renderer_set, r.renderer, g_video_renderer);
  set(r.supersampling_set, r.supersampling, g_video_scale);
  set(r.window_width_set, r.window_width, g_video_win_w);
  set(r.antialiasing_set, r.antialiasing, g_video_aa != 0);
  set(r.texture_filtering_set, r.texture_filtering, g_video_texfilter);
  set(r.fmv_filter_set, r.fmv_filter, g_video_fmv_filter);
  set(r.crt_filter_set, r.crt_filter, g_video_screen);
  set(r.scanlines_set, r.scanlines, g_video_scanlines != 0);
  set(r.scanline_strength_set, r.scanline_strength, static_cast<double>(g_video_scanline_strength));
  set(r.fullscreen_set, r.fullscreen, g_fullscreen);
  set(r.frame_interpolation_set, r.frame_interpolation, g_frame_interpolation != 0);
  set(r.frame_interpolation_fps_set, r.frame_interpolation_fps, g_frame_interpolation_fps);
  // One flag covers both halves of the ratio, so the helper above does not fit.
  r.aspect_ratio_set = true;
  r.aspect_num = g_video_aspect_num;
  r.aspect_den = g_video_aspect_den;
  set(r.geometry_correction_set, r.geometry_correction, g_video_geometry_correction != 0);
  set(r.perspective_texturing_set, r.perspective_texturing, g_video_perspective_texturing != 0);
  set(r.fast_boot_set, r.fast_boot, config.fast_boot != 0);
  set(r.bios_hle_set, r.bios_hle, config.bios_hle != 0);
  set(r.rewind_set, r.rewind, g_rewind_enabled != 0);
  set(r.rewind_depth_set, r.rewind_depth, g_rewind_depth);
  set(r.rewind_interval_set, r.rewind_interval, g_rewind_interval);
  // These two fields have no "set" flag in the record.
  r.auto_skip_fmv = g_auto_skip_fmv != 0;
  r.turbo_loads = g_turbo_loads_enabled != 0;
  set(r.frequency_set, r.frequency, g_audio_freq);
  set(r.spu_hq_set, r.spu_hq, g_audio_spu_hq != 0);
  set(r.rewind_pad_set, r.rewind_pad, g_hotkey_pad_rewind);
  set(r.save_state_menu_pad_set, r.save_state_menu_pad, g_hotkey_pad_save_state_menu);
  set(r.fast_forward_pad_set, r.fast_forward_pad, g_hotkey_pad_fast_forward);
  set(r.fast_forward_toggle_pad_set, r.fast_forward_toggle_pad, g_hotkey_pad_fast_forward_toggle);
  set(r.skip_launcher_set, r.skip_launcher, config.settings_skip_launcher != 0);
  // Without a name from the run, the one loaded from settings.toml stays. The lobby address and
  // the two card paths below follow the same rule, so an empty value never wipes a saved one.
  if (config.player_name_set) set(r.player_name_set, r.player_name, config.player_name);
  if (!g_lnch_lobby_url.empty()) set(r.lobby_url_set, r.lobby_url, g_lnch_lobby_url);
  set(r.memcard_dir_set, r.memcard_dir, config.player_data_dir);
  if (!config.card1_path.empty()) set(r.card1_set, r.card1, config.card1_path);
  if (!config.card2_path.empty()) set(r.card2_set, r.card2, config.card2_path);
  set(r.enable1_set, r.enable1, config.card1_enabled != 0);
  set(r.enable2_set, r.enable2, config.card2_enabled != 0);
  set(r.multitap_set, r.multitap, config.multitap != 0);
  set(r.multitap_analog_set, r.multitap_analog, config.multitap_analog != 0);
  set(r.pad_device_set[0], r.pad_device[0], config.p1_device);
  set(r.pad_device_set[1], r.pad_device[1], config.p2_device);
  set(r.pad_mode_set[0], r.pad_mode[0], config.p1_mode);
  set(r.pad_mode_set[1], r.pad_mode[1], config.p2_mode);
  set(r.pad_deadzone_set[0], r.pad_deadzone[0], config.p1_deadzone);
  set(r.pad_deadzone_set[1], r.pad_deadzone[1], config.p2_deadzone);
  set(r.deadzone_set, r.deadzone, config.p1_deadzone);
  set(r.language_set, r.language, config.language);

  // BIOS pre-selection.
  r.bios_path_set = false;
  // The path from settings.toml is dropped on purpose: the pre-selection comes from the boot
  // configuration, then bios.cfg, then a search near the program. If none applies, the record
  // leaves here with no BIOS.
  r.bios_path.clear();
  if (ex.bios_offered) {
    std::string choice;
    if (config.bios_set && config.bios_path && config.bios_path[0]) {
      choice = config.bios_path;
    } else {
      const fs::path line = read_cached_path(argv0, "bios.cfg");
      // A retail image left in bios.cfg is not pre-selected while the open
      // BIOS may be used: the player picks it again knowingly.
      if (!line.empty() && !(s_openbios_allowed && is_retail_image(line))) choice = line.string();
    }
    fs::path resolved = choice.empty() ? fs::path() : resolve_bios_choice(choice, argv0);
    // The search runs only when the open BIOS is not allowed and there is no bios.cfg yet. The
    // take-back writes that file even with an empty path, so a player who has once played without
    // choosing a BIOS does not get one adopted later.
    if (resolved.empty() && !s_openbios_allowed && !path_present(sidecar_cfg_path(argv0, "bios.cfg"))) {
      const fs::path found = discover_retail_bios_near(argv0);
      if (!found.empty()) {
        resolved = found;
        write_cached_path(argv0, "bios.cfg", found);
        std::fprintf(stderr, "tarnwheel: setup adopted retail BIOS %s\n", found.c_str());
        std::fflush(stderr);
      }
    }
    if (!resolved.empty()) {
      r.bios_path_set = true;
      r.bios_path = resolved;
    }
  }

  // Disc pre-selection.
  r.disc_path_set = false;
  r.disc_path.clear();
  // A disc already chosen in this session wins. disc.cfg is consulted only when the configuration
  // names no disc either, and its line counts only if it is still a regular file; otherwise
  // nothing is pre-selected.
  if (!config.disc_choice.empty()) {
    r.disc_path_set = true;
    r.disc_path = config.disc_choice;
  } else if (!config.disc_path || !config.disc_path[0]) {
    const fs::path line = read_cached_path(argv0, "disc.cfg");
    std::error_code ec;
    if (!line.empty() && fs::is_regular_file(line, ec)) {
      // The normalised path goes into the configuration as well, so the record and the boot
      // configuration name the same file.
      config.disc_choice = normalize_disc_path_for_launch(line);
      r.disc_path_set = true;
      r.disc_path = config.disc_choice;
    }
  }
}

// Fills the launcher's block from the record, with devices, pad modes, deadzones, card paths,
// player name and disc number taken straight from the configuration. It expects a seeded record.
// Values the launcher cannot show are replaced by a valid one here, and that replacement is what
// comes back on a play answer.
void launcher_exchange_offer(const LauncherExchange& ex, const PsxBootConfig& config,
                             VantleLauncherCSettings* b) {
  const TarnwheelV4::UserSettings& r = ex.record;
  // Zeroing first leaves every text empty and netplay_launch.valid at 0, so the take-back sees a
  // lobby launch only if one was filled in afterwards.
  std::memset(b, 0, sizeof *b);
  b->video_mode = 2;
  // Whole multiples of 320 pixels, held between 1 and 4: 200 gives 1, 640 gives 2, 1279 gives 3,
  // and 1280 or more gives 4.
  b->scale = r.window_width > 1279 ? 4 : (r.window_width / 320 < 1 ? 1 : r.window_width / 320);
  b->fullscreen = r.fullscreen;
  b->filter = r.texture_filtering != 0 ? 1 : 0;
  const bool wide = r.aspect_num == 16 && r.aspect_den == 9;
  b->widescreen = b->reserved1 = wide ? 1 : 0;
  b->reserved2 = 1;
  b->audio_freq = r.frequency;
  b->volume = host_volume_get();
  const std::string* devices[2] = {&config.p1_device, &config.p2_device};
  const int32_t deadzones[2] = {config.p1_deadzone, config.p2_deadzone};
  const int32_t modes[2] = {config.p1_mode, config.p2_mode};
  for (int p = 0; p < 2; ++p) {
    const int source = TarnwheelV4::launcher_source_from_device(*devices[p]);
    b->player_source[p] = source;
    b->deadzone_pct[p] = percent_from_deadzone(deadzones[p]);
    b->pad_mode[p] = modes[p];
    const std::string& d = *devices[p];
    // Only a specific device name is passed on. For the generic words the field stays empty, which
    // device_back reads as "no particular pad".
    if (source == 2 && d != "auto" && d != "gamepad" && d != "controller") copy_text(b->pad_guid[p], 40, d);
  }
  b->skip_launcher = r.skip_launcher ? 1 : 0;
  const int64_t num = r.aspect_num, den = r.aspect_den;
  // Cross-multiplying in 64 bits also accepts reduced forms without overflow: 7:3 gives 63 on both
  // sides and counts as 21:9. The 16:9 test above needs the exact pair. Any ratio shown as 0 comes
  // back as 4:3.
  b->aspect = num * 9 == den * 21 ? 2 : (wide ? 1 : 0);
  b->window_size = r.window_width;
  const int highest = config.offers_vulkan ? 2 : 1;
  // Values outside the offered range become 1; 2 is in range only when Vulkan is offered. A 0 is
  // kept only if the settings really set it, so an unset renderer is not taken for a choice of 0.
  b->renderer = (r.renderer < 0 || r.renderer > highest || (r.renderer == 0 && !config.settings_renderer_set))
                    ? 1
                    : r.renderer;
  b->supersampling = r.supersampling;
  b->antialiasing = r.antialiasing ? 1 : 0;
  b->texture_filter = r.texture_filtering;
  b->screen_kind = r.crt_filter;
  b->frame_interp = r.frame_interpolation ? 1 : 0;
  b->interp_fps = r.frame_interpolation_fps;
  b->spu_hq = r.spu_hq ? 1 : 0;
  b->skip_fmv = r.auto_skip_fmv ? 1 : 0;
  b->turbo_loads = r.turbo_loads ? 1 : 0;
  // The block carries an index into config.languages, not a code. An unknown code shows as entry
  // 0, and the take-back then stores that entry's code if the list is not empty.
  b->language = 0;
  for (size_t i = 0; i < config.languages.size(); ++i) {
    if (config.languages[i].code == config.language) {
      b->language = static_cast<int32_t>(i);
      break;
    }
  }
  if (r.bios_path_set) copy_text(b->bios_path, sizeof b->bios_path, r.bios_path.string());
  // An unset card path is shown as the default file in the player-data folder. Since the take-back
  // stores any non-empty text, that default becomes an explicit path after the first play answer.
  copy_text(b->memcard_path[0], 512,
            (config.card1_path.empty() ? config.player_data_dir / "card1.mcd" : config.card1_path).string());
  copy_text(b->memcard_path[1], 512,
            (config.card2_path.empty() ? config.player_data_dir / "card2.mcd" : config.card2_path).string());
  // Enabled is 1 and disabled is -1. The take-back tests for greater than 0, so a 0 also reads as
  // disabled.
  b->memcard_enabled[0] = r.enable1 ? 1 : -1;
  b->memcard_enabled[1] = r.enable2 ? 1 : -1;
  if (config.player_name_set) copy_text(b->netplay_name, sizeof b->netplay_name, config.player_name);
  b->geometry_correction = r.geometry_correction ? 1 : 0;
  b->perspective_texturing = r.perspective_texturing ? 1 : 0;
  b->multitap = r.multitap ? 1 : 0;
  b->multitap_analog = r.multitap_analog ? 1 : 0;
  g_lnch_multitap_analog = b->multitap_analog;
  const int32_t pads[4] = {r.rewind_pad, r.save_state_menu_pad, r.fast_forward_pad, r.fast_forward_toggle_pad};
  // The same fallback runs again on the way back, so both directions agree on the default for each
  // slot.
  for (int i = 0; i < 4; ++i) b->shortcut_pad[i] = hotkey_pad_code_or_default(pads[i], kHotkeyDefaults[i]);
  b->rewind_depth = r.rewind_depth > 0 ? r.rewind_depth : 50;
  b->rewind_interval = r.rewind_interval > 0 ? r.rewind_interval : 15;
  // The block counts the filter from 1 and the record from 0: 2 is offered as 3 and returns as 2.
  // Anything outside 0 to 3 is offered as 1, which returns as 0.
  b->fmv_filter = r.fmv_filter >= 0 && r.fmv_filter <= 3 ? r.fmv_filter + 1 : 1;
  b->rewind_enabled = r.rewind ? 1 : 0;
  b->disc_number = config.disc_index;
}

// Translates the lobby's launch description into the netplay block and works out the slot count.
// Flags are reduced to 0 or 1. The caller checks launch.valid first; nothing here tests it.
void launcher_netplay_from_launch(const VantleLauncherCNetplayLaunch& l, PsxBootConfig& config) {
  PsxNetplayConfig& np = config.netplay;
  np.enabled = 1;
  np.spectator = l.spectator ? 1 : 0;
  np.host_spectates = l.host_spectates ? 1 : 0;
  np.port_map_valid = l.slot_map_valid ? 1 : 0;
  np.force_input_relay = l.force_input_relay ? 1 : 0;
  np.force_turn = l.force_turn ? 1 : 0;
  np.mode = l.rollback ? 1 : 0;
  np.guest_memcard = l.guest_memcard_active ? 1 : 0;
  np.relay_slot = l.relay_slot;
  np.slot = l.local_slot;
  np.input_player = l.input_player;
  np.delay = l.input_delay;
  np.prediction = l.input_prediction;
  np.session_id = l.session_id;
  np.player_count = l.player_count;
  np.occupied_mask = l.slot_mask;
  // Without a valid map all nine entries become -1, so leftover seat numbers in the launch are not
  // used.
  for (int i = 0; i < 9; ++i) np.port_of_slot[i] = l.slot_map_valid ? l.slot_seats[i] : -1;
  copy_text(np.bind, sizeof np.bind, block_text(l.bind));
  copy_text(np.peer, sizeof np.peer, block_text(l.peer));
  // Two playing slots, plus one when the host only watches. Each branch below stays within this
  // cap: four players without a watching host still give 2.
  const int32_t cap = 2 + (l.host_spectates ? 1 : 0);
  const int32_t local = l.local_slot;
  if (l.player_count <= 1) {
    // With no usable player count the size comes from the seat count, else from the game's player
    // number but at least 2, and is raised to hold the local slot. With no seats, one player and
    // local slot 0, slots and player_count both become 2. A count of exactly 1 is kept, as only 0
    // or less is filled in.
    int32_t n = l.seat_count > 1 ? l.seat_count : (config.players < 2 ? 2 : config.players);
    if (local >= n) n = local + 1;
    np.slots = n < cap ? n : cap;
    if (np.player_count <= 0) np.player_count = np.slots;
  } else if (local >= l.player_count) {
    // The local slot lies beyond the players, so the table has to reach it: two players, local
    // slot 2 and a watching host give 3.
    np.slots = local + 1 < cap ? local + 1 : cap;
  } else {
    np.slots = cap < l.player_count ? cap : l.player_count;
  }
}

// Applies a play answer in a fixed order: block to record, lobby overrides, record to globals and
// configuration, then the files. It returns false only when the match needs a retail BIOS that
// cannot be found. That check sits before the sidecars and settings.toml are written, but the
// volume, devices, card switches and multitap settings have already been applied by then.
bool launcher_exchange_take_back(LauncherExchange& ex, const char* argv0, PsxBootConfig& config,
                                 VantleLauncherCSettings* b, const char* answer_path) {
  TarnwheelV4::UserSettings& r = ex.record;
  // 1-2: name and the launcher's disc.
  r.player_name_set = true;
  r.player_name = block_text(b->netplay_name);
  // A null or empty answer keeps the disc that the seed pre-selected.
  if (answer_path && answer_path[0]) {
    r.disc_path_set = true;
    r.disc_path = answer_path;
  }
  // The disc number counts only for a game with several discs; 0 or less means no choice and
  // leaves the index alone.
  if (config.discs.size() >= 2 && b->disc_number > 0) {
    config.disc_index = b->disc_number;
    r.disc_selected_set = true;
    r.disc_selected = b->disc_number;
  }
  // 4.
  r.fullscreen_set = true, r.fullscreen = b->fullscreen;
  r.skip_launcher_set = true, r.skip_launcher = b->skip_launcher != 0;
  r.aspect_ratio_set = true;
  r.aspect_num = b->aspect == 1 ? 16 : (b->aspect == 2 ? 21 : 4);
  r.aspect_den = b->aspect == 1 ? 9 : (b->aspect == 2 ? 9 : 3);
  r.texture_filtering_set = true, r.texture_filtering = b->texture_filter != 0 ? 1 : 0;
  r.fmv_filter_set = true, r.fmv_filter = b->fmv_filter >= 1 && b->fmv_filter <= 4 ? b->fmv_filter - 1 : 0;
  // 5: players 1 and 2.
  std::string* devices[2] = {&config.p1_device, &config.p2_device};
  int32_t* modes[2] = {&config.p1_mode, &config.p2_mode};
  int32_t* deadzones[2] = {&config.p1_deadzone, &config.p2_deadzone};
  const int32_t game_modes[2] = {config.game_p1_mode, config.game_p2_mode};
  for (int p = 0; p < 2; ++p) {
    const std::string device = device_back(b->player_source[p], b->pad_guid[p], 40, *devices[p]);
    // A mod's override wins if it is 0 or more, then the game's own mode when modes are locked,
    // and only then the launcher's choice.
    const int32_t mode = g_mod_controller_mode_override[p] >= 0 ? g_mod_controller_mode_override[p]
                         : config.lock_mode                     ? game_modes[p]
                                                                : b->pad_mode[p];
    // Widened to 64 bits before the multiplication and then truncated: 100 gives 32767 and 50
    // gives 16383.
    const int32_t dz = static_cast<int32_t>(static_cast<int64_t>(b->deadzone_pct[p]) * 32767 / 100);
    *devices[p] = device, *modes[p] = mode, *deadzones[p] = dz;
    r.pad_device_set[p] = r.pad_mode_set[p] = r.pad_deadzone_set[p] = true;
    r.pad_device[p] = device, r.pad_mode[p] = mode, r.pad_deadzone[p] = dz;
  }
  // 6.
  r.deadzone_set = true, r.deadzone = config.p1_deadzone;
  r.antialiasing_set = true, r.antialiasing = b->antialiasing != 0;
  r.geometry_correction_set = true, r.geometry_correction = b->geometry_correction != 0;
  r.perspective_texturing_set = true, r.perspective_texturing = b->perspective_texturing != 0;
  r.window_width_set = true, r.window_width = b->window_size;
  r.renderer_set = true, r.renderer = b->renderer;
  r.supersampling_set = true, r.supersampling = b->supersampling;
  r.frame_interpolation_set = true, r.frame_interpolation = b->frame_interp != 0;
  r.crt_filter_set = true, r.crt_filter = b->screen_kind;
  r.frame_interpolation_fps_set = true, r.frame_interpolation_fps = b->interp_fps;
  r.frequency_set = true, r.frequency = b->audio_freq;
  r.spu_hq_set = true, r.spu_hq = b->spu_hq != 0;
  r.rewind_set = true, r.rewind = b->rewind_enabled != 0;
  // Same fallbacks as in the offer, 50 and 15, and again where the globals are set; change them
  // together.
  r.rewind_depth_set = true, r.rewind_depth = b->rewind_depth > 0 ? b->rewind_depth : 50;
  r.rewind_interval_set = true, r.rewind_interval = b->rewind_interval > 0 ? b->rewind_interval : 15;
  r.rewind_pad_set = r.save_state_menu_pad_set = r.fast_forward_pad_set = r.fast_forward_toggle_pad_set = true;
  r.rewind_pad = hotkey_pad_code_or_default(b->shortcut_pad[0], kHotkeyDefaults[0]);
  r.save_state_menu_pad = hotkey_pad_code_or_default(b->shortcut_pad[1], kHotkeyDefaults[1]);
  r.fast_forward_pad = hotkey_pad_code_or_default(b->shortcut_pad[2], kHotkeyDefaults[2]);
  r.fast_forward_toggle_pad = hotkey_pad_code_or_default(b->shortcut_pad[3], kHotkeyDefaults[3]);
  r.auto_skip_fmv = b->skip_fmv != 0;  // shown, never kept
  r.turbo_loads = b->turbo_loads != 0;
  // 7-8.
  host_volume_set(b->volume);
  // Kept apart from the resolved path because the session BIOS search below receives the typed
  // text as well.
  const std::string typed_bios = block_text(b->bios_path);
  if (ex.bios_offered && !typed_bios.empty()) {
    const fs::path resolved = resolve_bios_choice(typed_bios, argv0);
    r.bios_path_set = true;
    // A typed path that does not resolve is kept as text rather than dropped, so it still reaches
    // bios.cfg and shows what the player entered.
    r.bios_path = resolved.empty() ? fs::path(typed_bios) : resolved;
  } else {
    r.bios_path_set = false;
    r.bios_path.clear();
  }
  // 9-11.
  r.enable1_set = r.enable2_set = true;
  r.enable1 = b->memcard_enabled[0] > 0, r.enable2 = b->memcard_enabled[1] > 0;
  config.card1_enabled = r.enable1, config.card2_enabled = r.enable2;
  r.multitap_set = true, r.multitap = b->multitap != 0;
  config.multitap = r.multitap;
  g_offline_pad_count = clamp_pad_count(config.players);
  // Forced digital pads win over the launcher's switch here and over the lobby's value further
  // down. The SIO device is told at once, not at the next boot.
  const bool analog = !g_force_digital_pads && b->multitap_analog != 0;
  config.multitap_analog = analog;
  r.multitap_analog_set = true, r.multitap_analog = analog;
  sio_set_multitap_analog(analog ? 1 : 0);
  // Skipped while digital pads are forced; otherwise the forced "off" would overwrite the game's
  // stored preference.
  if (config.game_toml && config.game_toml[0] && !g_force_digital_pads)
    TarnwheelV4::upsert_game_toml_controller_bool(config.game_toml, "multitap_analog", analog);
  const std::string card1 = block_text(b->memcard_path[0]), card2 = block_text(b->memcard_path[1]);
  if (!card1.empty()) r.card1_set = true, r.card1 = card1;
  if (!card2.empty()) r.card2_set = true, r.card2 = card2;
  // The sign is tested before the cast, since a negative index would turn into a huge size_t. With
  // an invalid index or an empty list the language stays as it was.
  if (b->language >= 0 && static_cast<size_t>(b->language) < config.languages.size()) {
    r.language_set = true;
    r.language = config.languages[static_cast<size_t>(b->language)].code;
  }
  // 12: a lobby launch.
  std::string session_bios_path;
  bool session_bios = false;
  // A reference into the caller's block, so clearing valid on an abort is visible to the caller
  // too.
  VantleLauncherCNetplayLaunch& launch = b->netplay_launch;
  if (launch.valid) {
    PsxLaunchMatchCaps caps{};
    // The match's common settings replace the player's answers. They go into the record, so the
    // later steps carry them to the globals and the configuration. A zero aspect half or an empty
    // language means the match does not dictate that value.
    if (psx_lobby_launch_caps(&caps)) {
      const bool on = !g_force_digital_pads && caps.multitap_analog != 0;
      config.multitap_analog = on;
      r.multitap_analog = on;
      sio_set_multitap_analog(on ? 1 : 0);
      if (caps.aspect_num != 0 && caps.aspect_den != 0) r.aspect_num = caps.aspect_num, r.aspect_den = caps.aspect_den;
      const std::string language = block_text(caps.language);
      if (!language.empty()) r.language_set = true, r.language = language;
      const std::string token = block_text(caps.session_bios);
      if (!token.empty()) zu_np_set_session_bios_token(token.c_str());
    }
    if (!g_lnch_session_bios.empty()) {
      const std::string token = g_lnch_session_bios;
      fs::path found;
      // There are three outcomes. False leaves the player's own BIOS in use. True with a path uses
      // that file for the match. True without a path means the open BIOS, unless the token asks
      // for scph1001, in which case the launch is aborted.
      if (resolve_match_session_bios_path(token.c_str(), r.bios_path_set ? r.bios_path : fs::path(),
                                          typed_bios.c_str(), argv0, found)) {
        if (!found.empty()) {
          if (ex.rematch)
            std::printf("tarnwheel: rematch session BIOS = SCPH-1001 (%s; preference unchanged)\n", found.c_str());
          else
            std::printf("tarnwheel: netplay session BIOS = SCPH-1001 (%s; match only; preference unchanged)\n",
                        found.c_str());
          session_bios = true;
          session_bios_path = found.string();
        } else if (token == "scph1001") {
          if (ex.rematch)
            std::fprintf(stderr,
                         "tarnwheel: rematch session BIOS scph1001 required but no validated dump — aborting\n");
          else
            std::fprintf(stderr,
                         "tarnwheel: session BIOS scph1001 required but no validated dump found — aborting launch "
                         "(mixed OpenBIOS/SCPH would desync)\n");
          std::fflush(stderr);
          // Undoes the launch completely: the token, the block's valid flag and the waiting direct
          // launch all go, so the aborted match is not picked up again from any of them.
          zu_np_set_session_bios_token(nullptr);
          launch.valid = 0;
          std::memset(&g_lnch_pending_direct_launch, 0, sizeof g_lnch_pending_direct_launch);
          return false;
        } else {
          std::printf(ex.rematch ? "tarnwheel: rematch session BIOS = OpenBIOS (preference unchanged)\n"
                                 : "tarnwheel: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n");
          // session_bios_path stays empty here, which the BIOS step below turns into the bundled
          // open BIOS path.
          session_bios = true;
        }
        std::fflush(stdout);
      }
    }
    launcher_netplay_from_launch(launch, config);
    const PsxNetplayConfig& np = config.netplay;
    if (!ex.rematch) {
      std::printf("tarnwheel: launcher netplay slot=%d slots=%d mask=0x%x bind=%s peer=%s session=%u\n", np.slot,
                  np.slots, np.occupied_mask, np.bind, np.peer, np.session_id);
      std::fflush(stdout);
    }
    g_netplay_from_lobby = 1;
  } else {
    // After a match the next pass plays offline unless the lobby starts another.
    if (ex.rematch) config.netplay = PsxNetplayConfig{};
    // On a first pass the netplay block is left untouched, so one configured before the launcher
    // opened still applies; only the lobby flag is cleared.
    g_netplay_from_lobby = 0;
  }
  // 13: front-end variables.
  g_video_renderer = r.renderer;
  g_video_scale = r.supersampling;
  g_video_aa = r.antialiasing ? 1 : 0;
  g_video_texfilter = r.texture_filtering;
  g_video_fmv_filter = r.fmv_filter;
  g_video_geometry_correction = r.geometry_correction ? 1 : 0;
  g_video_perspective_texturing = r.perspective_texturing ? 1 : 0;
  g_video_screen = r.crt_filter;
  // Scanlines are not in the launcher's block, so these values come from the seed. The renderer is
  // given them directly, as well as through the globals.
  if (r.scanlines_set) g_video_scanlines = r.scanlines ? 1 : 0;
  if (r.scanline_strength_set) g_video_scanline_strength = static_cast<float>(r.scanline_strength);
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
  // Switched off for the run whatever the launcher answered; the record's two values are not
  // applied.
  g_auto_skip_fmv = 0;
  g_turbo_loads_enabled = 0;
  config.fast_boot = r.fast_boot ? 1 : 0;
  config.bios_hle = r.bios_hle ? 1 : 0;
  g_fullscreen = r.fullscreen;
  g_frame_interpolation = r.frame_interpolation ? 1 : 0;
  g_frame_interpolation_fps = r.frame_interpolation_fps;
  g_video_aspect_num = r.aspect_num;
  g_video_aspect_den = r.aspect_den;
  g_audio_freq = r.frequency;
  g_audio_spu_hq = r.spu_hq ? 1 : 0;
  g_rewind_enabled = r.rewind_set && r.rewind ? 1 : 0;
  g_rewind_depth = r.rewind_depth_set && r.rewind_depth > 0 ? r.rewind_depth : 50;
  g_rewind_interval = r.rewind_interval_set && r.rewind_interval > 0 ? r.rewind_interval : 15;
  g_hotkey_pad_rewind = r.rewind_pad;
  g_hotkey_pad_save_state_menu = r.save_state_menu_pad;
  g_hotkey_pad_fast_forward = r.fast_forward_pad;
  g_hotkey_pad_fast_forward_toggle = r.fast_forward_toggle_pad;
  config.settings_skip_launcher = r.skip_launcher ? 1 : 0;
  // 14: BIOS.
  if (r.bios_path_set) {
    config.bios_path_storage = r.bios_path.string();
    // The pointer refers to the string inside this configuration, so it has to be taken again
    // after each assignment to bios_path_storage.
    config.bios_path = config.bios_path_storage.c_str();
    config.bios_from_cli = 0;
    config.bios_set = 1;
    write_cached_path(argv0, "bios.cfg", r.bios_path);
  } else {
    config.bios_path_storage.clear();
    config.bios_path = "bios/openbios.bin";
    config.bios_set = config.bios_from_cli = 0;
    // An empty line is written rather than the file removed. It clears the earlier choice, and the
    // file's presence also stops the seed from adopting a BIOS by itself.
    write_cached_path(argv0, "bios.cfg", fs::path());
  }
  // Must stay after the bios.cfg write. Only the boot configuration is changed, while the record
  // and the sidecar keep the player's own choice, so the session BIOS lasts for this match only.
  if (session_bios) {
    config.bios_set = 1;
    config.bios_from_cli = 0;
    config.bios_path_storage = session_bios_path.empty() ? std::string("bios/openbios.bin") : session_bios_path;
    config.bios_path = config.bios_path_storage.c_str();
  }
  // 15: disc.
  if (r.disc_path_set && !r.disc_path.empty()) {
    // Normalised before it is copied, so the configuration, disc.cfg and settings.toml all hold
    // the same form.
    r.disc_path = normalize_disc_path_for_launch(r.disc_path);
    config.disc_choice = r.disc_path;
    write_cached_path(argv0, "disc.cfg", r.disc_path);
  }
  // 16.
  if (r.card1_set) config.card1_path = r.card1;
  if (r.card2_set) config.card2_path = r.card2;
  if (r.language_set) config.language = r.language;
  if (r.pad_device_set[0]) config.p1_device = r.pad_device[0];
  if (r.pad_device_set[1]) config.p2_device = r.pad_device[1];
  if (r.pad_mode_set[0]) config.p1_mode = r.pad_mode[0];
  if (r.pad_mode_set[1]) config.p2_mode = r.pad_mode[1];
  if (r.pad_deadzone_set[0]) config.p1_deadzone = r.pad_deadzone[0];
  if (r.pad_deadzone_set[1]) config.p2_deadzone = r.pad_deadzone[1];
  if (r.deadzone_set) config.deadzone = r.deadzone;
  if (r.window_width_set) g_video_win_w = r.window_width;
  // 17: a failed write prints its own line.
  TarnwheelV4::save_user_settings(ex.settings_path, r);
  return true;
}
