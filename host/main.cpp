// The process entry: prints the first line, lets the code-generation host
// forward to a built product, installs the crash handlers, resolves the
// boot configuration, hands over to the launcher session (which also settles
// the disc and the mods), resolves the BIOS, then runs session passes until
// the guest run ends.
//
// State: the boot configuration and the guest CPU record live on main's
// stack for the whole run; the session counter lives for the process.
// Invariants: every start-up or session failure prints its line and
// returns 1 from main (the exit handlers still run); a normal end returns 0.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/hooks/diag_hooks.h"
#include "core/util/env_switch.h"
#include "core/machine/bios_hle.h"
#include "core/machine/fntrace.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/psx_scheduler.h"
#include "core/util/starvation_ring.h"
#include "core/machine/traps.h"
#include "devices/audio/spu.h"
#include "disc/disc_identity.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/startup/boot_config.h"
#include "host/startup/bios_check.h"
#include "host/startup/disc_check.h"
#include "host/startup/front_calls.h"
#include "host/frame/game_speed.h"
#include "host/hooks/launcher_hooks.h"
#include "host/launcher/launcher_session.h"
#include "host/startup/front_settings.h"
#include "core/hooks/session_hooks.h"
#include "host/platform/psx_paths.h"
#include "host/startup/psx_update_check.h"
#include "host/frame/video_menu_state.h"
#include "runcode/overlay_loader.h"

namespace fs = std::filesystem;

namespace {

// Counts session passes: prepare_session_pass raises it first thing, so the first pass sees 1 and
// a higher value marks a rematch. It is not reset between passes.
int s_emu_session = 0;

// Used for log text alone. Any value other than 1 or 2, including -1, reads as software.
const char* renderer_name(int r) {
  return r == 1 ? "opengl" : r == 2 ? "vulkan" : "software";
}

// Step 6 of start-up: the overrides main owns.
void apply_main_overrides(char** argv, PsxBootConfig& config) {
  // A negative port means none was given, so the game's own value stays. Port 0 counts as given.
  if (config.debug_port >= 0) config.game_debug_port = static_cast<uint16_t>(config.debug_port);
  // The first source that is not negative wins: config.renderer, then launcher_renderer, then the
  // saved menu choice. With renderer -1 and launcher_renderer 2 the result is 2, and
  // menu_settings.ini is not read here.
  if (config.renderer >= 0) {
    g_video_renderer = config.renderer;
  } else if (config.launcher_renderer >= 0) {
    g_video_renderer = config.launcher_renderer;
  } else {
    PsxVideoMenuState menu{};
    // Preset to -1 so that a load which sets no renderer can be told from one that chose 0, the
    // software renderer.
    menu.renderer = -1;
    const fs::path path = sidecar_cfg_path(argv[0], "menu_settings.ini");
    if (!path.empty() && psx_video_menu_settings_load(path.c_str(), &menu) &&
        menu.renderer != -1 && menu.renderer != g_video_renderer) {
      std::printf("tarnwheel: renderer %s from menu_settings.ini (game config asked for %s)\n",
                  renderer_name(menu.renderer), renderer_name(g_video_renderer));
      if (menu.renderer == 2)
        std::printf(
            "tarnwheel: NOTE Vulkan does not composite the F10 menu or any guest-space overlay "
            "this build draws; toasts and the save-state menu do appear.\n");
      g_video_renderer = menu.renderer;
    }
  }
  if (config.window_title) config.title = config.window_title;
  // Both card paths are emptied along with the directory change, so no card file settled earlier
  // outlives the folder it belonged to.
  if (config.memcard_dir) {
    config.player_data_dir = cli_memcard_dir_path(config.memcard_dir, argv[0]);
    config.card1_path.clear();
    config.card2_path.clear();
  }
}

// Netplay start of a session pass. False after printing why it cannot.
bool start_netplay(PsxBootConfig& config) {
  // A reference into config: the slots and input_player values settled below stay there and are
  // what a later pass starts from.
  PsxNetplayConfig& np = config.netplay;
  // Three cases: a chosen disc is identified afresh, no chosen disc falls back on the fingerprint
  // and verdict already held in the session globals, and with neither the start is refused.
  if (!config.disc_choice.empty()) {
    const std::string serial = expected_serial_for_disc(config.disc_choice, config.game_id);
    const TarnwheelV4::NetplayDiscExpect expect = netplay_expect_for_disc(config.disc_choice);
    // The data track's checksum tells apart two images with one table of
    // contents; the peers compare both before the first tick.
    const TarnwheelV4::DiscIdentity id =
        TarnwheelV4::identify_disc(config.disc_choice, serial, config.disc_crc,
                                   config.disc_crc_set != 0, true, &expect);
    // Stays empty when no checksum was computed, which drops the " crc " part from the identity.
    // With serial unknown and checksum 0x12ab34 the text is "? toc <fingerprint> crc 0012ab34".
    char crc[16] = "";
    if (id.crc_computed) std::snprintf(crc, sizeof crc, "%08x", id.crc32);
    const std::string identity = (id.serial.empty() ? std::string("?") : id.serial) + " toc " +
                                 id.toc_fingerprint + (crc[0] ? std::string(" crc ") + crc : std::string());
    psx_netplay_set_disc_identity(identity.c_str());
    g_session_disc_fp = id.toc_fingerprint;
    // Policy approval alone is not enough: without a fingerprint there is nothing for the peers to
    // compare, so an empty one also counts as a refusal.
    g_session_netplay_disc_ok = id.netplay_ok && !g_session_disc_fp.empty();
    // Published before the verdict is tested, so a refused disc updates the lobby too. An empty
    // fingerprint clears whatever was advertised before.
    psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
    if (!g_session_netplay_disc_ok) {
      std::fprintf(stderr, "tarnwheel: netplay refused — disc mount not valid for online (%s)\n",
                   id.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                              : id.netplay_message.c_str());
      return false;
    }
  } else if (!g_session_netplay_disc_ok || g_session_disc_fp.empty()) {
    std::fprintf(stderr,
                 "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the "
                 "supported .cue dump)\n");
    return false;
  } else {
    // Only the fingerprint is known on this path, so the identity carries neither serial nor
    // checksum.
    psx_netplay_set_disc_identity(("toc " + g_session_disc_fp).c_str());
  }
  if (!np.bind[0]) {
    std::fprintf(stderr, "tarnwheel: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n",
                 np.bind, np.peer, np.session_id);
    return false;
  }
  if (np.input_player != 0 && np.input_player != 1) {
    // Until the player devices are open, the configured device kinds tell
    // which local player has something to play with.
    const bool p1 = config.p1_device != "none", p2 = config.p2_device != "none";
    // Player 1's device is preferred. If only player 2 has one the answer is 1, and if neither
    // has, it falls back to 0.
    np.input_player = p1 ? 0 : (p2 ? 1 : 0);
  }
  // Together with the next line this leaves slots at 2 for every input: slots 0 with players 4
  // first becomes 4, then is capped to 2.
  if (np.slots < 2) np.slots = config.players > 2 ? config.players : 2;
  if (np.slots > 2) np.slots = 2;
  // Cleared before the start so that a mark left by an earlier pass does not carry over into this
  // one.
  s_netplay_present_sim_watermark = 0;
  const int rc = psx_netplay_start(&np);
  if (rc != 0) {
    std::fprintf(stderr,
                 "tarnwheel: netplay start failed (%d) — built without vantle-net, or bind/peer "
                 "invalid (slot=%d bind=%s peer=%s)\n",
                 rc, np.slot, np.bind, np.peer);
    return false;
  }
  // Placed after the return code check, so a failed start leaves the viewport aspect alone.
  apply_netplay_local_viewport_aspect(1);
  const char* transport = psx_netplay_transport_name();
  if (!transport) transport = "?";
  std::printf(
      "tarnwheel: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s "
      "peer=%s session=%u\n",
      transport, np.slot, np.input_player, np.delay, np.force_turn ? 1 : 0, np.bind,
      std::strcmp(transport, "ice") == 0 ? "(ice)" : np.peer, np.session_id);
  return true;
}


// config.ini beside the program, else in the working folder, else none.
const char* keymap_path(const char* argv0) {
  // Static because the caller gets a pointer into this string. The pointer holds until a later
  // call finds a file beside the program and assigns a new path.
  static std::string s_path;
  std::error_code ec;
  const fs::path beside = exe_dir_from_argv(argv0) / "config.ini";
  // The error_code overload turns a failed file query into false instead of an exception, so an
  // unreadable folder just moves on to the next candidate.
  if (fs::is_regular_file(beside, ec)) {
    s_path = beside.string();
    return s_path.c_str();
  }
  if (fs::is_regular_file("config.ini", ec)) return "config.ini";
  return nullptr;
}

// The F10 menu's values before menu_settings.ini is read.
PsxVideoMenuState menu_defaults() {
  // Value initialisation zeroes whatever the assignments below do not set.
  PsxVideoMenuState m{};
  m.scaling = 1;
  m.present_filter = 0;
  m.texture_filter = 0;
  // A fullscreen mode outside 0 to 2 becomes 0.
  m.screen = (g_fullscreen >= 0 && g_fullscreen <= 2) ? g_fullscreen : 0;
  m.windowed_scale = 3;
  // The menu and the global number vsync differently: global 0 is menu 0, a negative global is
  // menu 2 and a positive one is menu 1. apply_menu_state converts back, so a change here needs
  // its mirror there.
  m.vsync = g_video_vsync == 0 ? 0 : (g_video_vsync < 0 ? 2 : 1);
  const int scale = gr_scale();
  m.supersampling = scale < 1 ? 1 : (scale > 4 ? 4 : scale);
  m.speed = 1;
  m.native_rate_rendering = 1;
  m.fast_loads = 0;
  m.vol_master = m.vol_music = m.vol_sound = 100;
  m.speed_governor = 0;
  m.update_check = 1;
  m.renderer = -1;
  return m;
}

// Pushes the menu values into the audio, video and speed settings. Under netplay
// prepare_session_pass overrides the speed and the governor afterwards, so this has to run before
// those lines.
void apply_menu_state(const PsxVideoMenuState& menu) {
  g_last_applied_vms = menu;
  g_last_applied_valid = 1;
  spu_set_bus_gains(menu.vol_master, menu.vol_music, menu.vol_sound);
  g_video_aa = menu.present_filter == 1;
  g_video_texfilter = menu.texture_filter == 1;
  // The reverse of the mapping in menu_defaults: menu 2 becomes -1, 0 stays 0 and anything else
  // becomes 1.
  g_video_vsync = menu.vsync == 0 ? 0 : (menu.vsync == 2 ? -1 : 1);
  psx_apply_windowed_scale(&menu);
  // The value may come from a settings file, so it is held to 1 to 4 here: 0 becomes 1 and 9
  // becomes 4.
  psx_set_game_speed(menu.speed < 1 ? 1 : (menu.speed > 4 ? 4 : menu.speed));
  psx_set_native_rate_rendering(menu.native_rate_rendering != 0);
  psx_set_speed_governor(menu.speed_governor);
}

// A whole decimal number, or false.
bool parse_decimal(const char* text, long* out) {
  if (!text || !text[0]) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // The end pointer must have reached the NUL, so "12x" fails. Leading spaces and a sign are
  // accepted by strtol, and on failure the output is left untouched.
  if (errno == ERANGE || *end != '\0') return false;
  *out = v;
  return true;
}

// Called only when the game has an entry address, and after the netplay start, whose outcome
// decides whether PSX_LOAD_SLOT is honoured.
void configure_savestates(const PsxBootConfig& config, uint32_t bios_checksum, bool netplay) {
  const char* token = psx_bios_image.bundled ? "openbios" : "scph1001";
  const PsxBiosBackend* bundled = psx_bios_bundled();
  // Taken from the bundled backend even when another image is active. It is 0 when there is no
  // bundled backend or it has no image.
  const uint32_t openbios_wordsum =
      bundled && bundled->image ? bundled->image->image_wordsum : 0;
  // The disc index matters only in a set of several discs; a single disc uses scope 0.
  savestate_set_disc_scope(config.discs.size() > 1 ? config.disc_index : 0);
  savestate_configure(config.player_data_dir.c_str(), bios_checksum, config.entry_pc, token,
                      openbios_wordsum);
  psx_rewind_set_enabled(g_rewind_enabled);
  psx_rewind_set_depth(g_rewind_depth);
  psx_rewind_set_interval(g_rewind_interval);
  psx_rewind_configure(bios_checksum, config.entry_pc);
  long slot = -1;
  // An unset variable gives a null pointer, which parse_decimal rejects, so unset, malformed and
  // out-of-range values all return silently. Slots 0 to 11 are accepted.
  if (!parse_decimal(std::getenv("PSX_LOAD_SLOT"), &slot) || slot < 0 || slot > 11) return;
  if (netplay) {
    std::printf("tarnwheel: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay "
                "starts)\n",
                static_cast<int>(slot));
  } else if (savestate_request_load(static_cast<int>(slot))) {
    std::printf("tarnwheel: PSX_LOAD_SLOT=%d staged\n", static_cast<int>(slot));
  }
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is 8 and "10" is 10. The
// fallback serves only an unset variable; text with no number gives 0.
uint32_t env_address(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

// The parity and device-event traces, armed from the environment.
void arm_diagnostics() {
  const bool parity = env_switch_on("PSX_PARITY_TRACE");
  if (parity) {
    const uint32_t tcb = env_address("PSX_PARITY_TCB", 0xA000E35Cu);
    const uint32_t trigger = env_address("PSX_PARITY_TRIGGER", 0x800CD3F8u);
    uint32_t watch[6] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                         0x800CD3FCu, 0x800CD404u, 0x800200F4u};
    int count = 6;
    if (const char* list = std::getenv("PSX_PARITY_WATCH")) {
      // Setting the variable replaces the default list as a whole, so an empty value leaves no
      // watch addresses.
      count = 0;
      std::string item;
      // The loop visits the closing NUL as well, which flushes the last item just as a comma
      // would. "0x10,,0x20" gives two entries because empty items are skipped, and items after the
      // sixth are dropped.
      for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
          if (!item.empty() && count < 6)
            watch[count++] = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
          item.clear();
          if (*p == '\0') break;
        } else {
          item.push_back(*p);
        }
      }
    }
    parity_trace_config(tcb, trigger, 136, 0, watch, count);
    parity_trace_arm(1);
    std::printf("tarnwheel: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb,
                trigger, count);
    std::fflush(stdout);
  }
  // The parity trace brings the device-event trace with it; PSX_DEVTRACE arms the latter alone.
  if (parity || env_switch_on("PSX_DEVTRACE")) {
    device_trace_arm(1);
    std::printf("tarnwheel: device-event trace ARMED\n");
    std::fflush(stdout);
  }
}

// Waits for the peer's start and the tick-0 admission. False when a return
// to the lobby was asked for meanwhile: the guest is not entered.
bool wait_for_netplay_peer(bool rematch) {
  std::printf("tarnwheel: netplay waiting for peer START + tick-0 admit…\n");
  std::fflush(stdout);
  netplay_barrier_admit(-1);
  // Checked before anything is forced off, so a return to the lobby leaves vsync, idle skip and
  // movie skipping as they were.
  if (psx_return_to_lobby_requested()) return false;
  // The flag is set before apply_present_cadence is called, so that the cadence is worked out with
  // vsync already forced off.
  g_netplay_vsync_forced_off = 1;
  apply_present_cadence();
  if (g_idle_skip_enabled == 1) {
    g_idle_skip_enabled = 0;
    std::printf("tarnwheel: netplay — idle_skip forced off\n");
  }
  g_auto_skip_fmv = 0;
  std::printf("tarnwheel: netplay lockstep armed (sim_tick=%u, vsync off)\n",
              psx_netplay_sim_tick());
  std::fflush(stdout);
  // Log output only. The stall text and numbers are preset, so a wait with nothing to report
  // prints "-" and zeros.
  if (rematch) {
    char stall[96] = "";
    uint32_t tick = 0;
    int lead = 0;
    psx_netplay_admit_wait_info(stall, sizeof stall, &tick, &lead);
    std::fprintf(stderr,
                 "tarnwheel: rematch enter-guest sim=%u stall=%s lead=%d device_svc=%d "
                 "call_unit=%d cyc=%llu\n",
                 tick, stall[0] ? stall : "-", lead, psx_in_device_service, g_call_unit_depth,
                 static_cast<unsigned long long>(psx_get_cycle_count()));
    std::fflush(stderr);
  }
  return true;
}

// One session pass up to the guest run. Returns 0 to go on into the guest,
// 1 to end the run with exit status 1, 2 to end the pass without entering
// the guest (a return to the lobby was asked for).
int prepare_session_pass(char** argv, PsxBootConfig& config, const fs::path& bios_path,
                         const fs::path& mounted_disc, CPUState& cpu) {
  ++s_emu_session;
  const bool rematch = s_emu_session > 1;
  const char* suffix = rematch ? " (rematch)" : "";
  std::printf("tarnwheel runtime: loading BIOS from %s%s\n", bios_path.c_str(), suffix);
  std::fflush(stdout);

  // These counters and markers live in globals that outlast a pass, so a rematch would otherwise
  // begin with the cycle count, frame count and nesting depths of the previous guest run.
  psx_cycles_reset_for_boot();
  starvation_ring_reset();
  gpu_vblank_clear_deferred_present();
  psx_netplay_cold_reset();
  s_frame_count = 0;
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 0;

  // Runs before memory_init and before the first use of psx_bios_image in the pass, so a rejected
  // image stops here with no devices or window opened by this pass.
  if (!validate_bios_for_launch(bios_path)) {
    std::fprintf(stderr, "tarnwheel: BIOS activate failed for %s%s\n", bios_path.c_str(), suffix);
    return 1;
  }
  if (rematch) {
    std::printf(
        "tarnwheel: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x "
        "shell_entry=0x%x\n",
        psx_bios_image.image_id ? psx_bios_image.image_id : "?", psx_bios_image.bundled ? 1 : 0,
        psx_bios_image.deliver_event_ret, psx_bios_image.shell_entry_phys);
    std::fflush(stdout);
  }
  memory_init(bios_path.c_str());
  if (!init_runtime_devices(argv, config, mounted_disc, rematch)) return 1;
  if (!open_game_window(argv, config)) return 1;
  // The callback presents frames, so it is installed only after the window has been opened.
  gpu_set_vblank_callback(sdl_vblank_present);

  if (config.netplay.enabled && !start_netplay(config)) return 1;

  // main reuses one CPU record for every pass, so it is wiped here. The wipe also clears the
  // memory access pointers, which is why they are assigned again each time.
  std::memset(&cpu, 0, sizeof cpu);
  // The wipe leaves 0 here, which is not the marker for "no register", so the marker has to be
  // written explicitly.
  cpu.load_last_reg = PSX_NO_REG;
  cpu.read_word = psx_read_word;
  cpu.write_word = psx_write_word;
  cpu.read_half = psx_read_half;
  cpu.write_half = psx_write_half;
  cpu.read_byte = psx_read_byte;
  cpu.write_byte = psx_write_byte;
  psx_icache_reset();

  // Presence is tested apart from the value so that an explicit "off" overrides the configuration
  // while an unset variable leaves it alone. The result is stored in config and so holds for later
  // passes.
  if (env_switch_present("PSX_BIOS_HLE")) config.bios_hle = env_switch_on("PSX_BIOS_HLE");
  if (env_switch_present("PSX_BIOS_HLE_KEEP_INTRO")) config.bios_hle_keep_intro = env_switch_on("PSX_BIOS_HLE_KEEP_INTRO");
  const char* image_id = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
  // The plan weighs what was asked for against what the active image offers: a zero
  // deliver_event_ret or shell_entry_phys means that anchor is missing. The refusals are reported
  // below, and only the granted parts are configured.
  const PsxBiosHlePlan plan = psx_bios_hle_plan(
      config.bios_hle, config.bios_hle_keep_intro, config.fast_boot,
      psx_bios_image.deliver_event_ret != 0, psx_bios_image.shell_entry_phys != 0,
      config.entry_pc != 0);
  if (plan.call_hle_refused)
    std::printf(
        "tarnwheel: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel "
        "calls stay LLE\n",
        image_id);
  if (plan.boot_skip_refused)
    std::printf(
        "tarnwheel: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real "
        "intro\n",
        image_id);
  psx_bios_hle_configure(plan.call_hle, plan.boot_skip);
  const char* backend = psx_bios_hle_backend_name();
  std::printf("tarnwheel: bios_backend=%s  bios_boot=%s  image=%s\n", backend ? backend : "LLE",
              psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)",
              image_id);

  cpu.pc = 0xBFC00000u;
  cpu.cop0[PSX_COP0_SR] = 0x00400000u;

  host_keymap_load(keymap_path(argv[0]));

  // Defaults come first and the file is loaded over them, so with no settings path the defaults
  // are what gets applied.
  PsxVideoMenuState menu = menu_defaults();
  const fs::path menu_path = sidecar_cfg_path(argv[0], "menu_settings.ini");
  // Kept for the saves the menu and the debug server make later.
  g_menu_settings_path = menu_path.string();
  if (!menu_path.empty()) psx_video_menu_settings_load(menu_path.c_str(), &menu);
  // The F10 menu offers "Quit to Launcher" where the launcher would show.
  psx_video_menu_set_launcher_available(launcher_wanted(config) ? 1 : 0);
  psx_video_menu_init(&menu);

  if (g_player_data_migrated) {
    char toast[320];
    // snprintf cuts a very long folder path to fit the buffer, so only the toast text is
    // shortened.
    std::snprintf(toast, sizeof toast, "Saves copied to %s", g_player_data_dir.c_str());
    host_osd_push(toast, 7000);
  }
  if (menu.update_check != 0)
    psx_update_check_start(nullptr);
  else
    std::printf("tarnwheel: update check disabled (update_check=0 in menu_settings.ini)\n");

  apply_menu_state(menu);
  const bool netplay = psx_netplay_active() != 0;
  if (!netplay && menu.fast_loads != 0) {
    // Setting 2 gives divisor 0 plus the instant rate; any other nonzero setting gives divisor 8.
    // With setting 0 outside netplay the drive speed is not touched here.
    const int divisor = menu.fast_loads == 2 ? 0 : 8;
    cdrom_set_game_speed(divisor);
    if (menu.fast_loads == 2) cdrom_set_instant_rate(32);
    std::printf("tarnwheel: menu fast loading = %s (divisor %d)\n",
                menu.fast_loads == 2 ? "instant" : "fast", divisor);
  } else if (netplay) {
    // Saved fast loading is ignored under netplay and both drive speeds are put at 1.
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
  }
  if (netplay) {
    // Undoes the speed and governor that apply_menu_state has just set from the player's own file,
    // then the loop disables menu entries 4 to 6 so they cannot be changed back from the menu.
    psx_set_game_speed(1);
    psx_set_speed_governor(0);
    psx_clear_turbo_latches();
    for (int index = 4; index <= 6; ++index)
      psx_video_menu_set_menu_enabled(index, 0, "Unavailable during netplay");
  }
  psx_video_menu_apply_restored();
  psx_game_run_start_hooks();

  const uint32_t bios_checksum = memory_get_bios_checksum();
  if (config.entry_pc != 0) configure_savestates(config, bios_checksum, netplay);

  psx_netplay_bind_guest_saves();
  // From here on other modules hold pointers into the CPU record, so it must stay at the same
  // address while they are in use. main keeps it outside its loop for the whole run.
  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
  debug_server_set_cpu(&cpu);
  // Only --debug-port starts the debug server, once per process.
  static bool debug_server_started = false;
  if (config.debug_port >= 0 && !debug_server_started) {
    debug_server_started = true;
    debug_server_init(config.debug_port);
  }
  psx_netplay_bind_cpu(&cpu);
  psx_selfcheck_init(&cpu, bios_checksum, config.entry_pc);

  std::printf("tarnwheel runtime: executing from PC=0x%08X\n", cpu.pc);
  std::printf("tarnwheel: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);
  arm_diagnostics();
  // The last step, since it blocks until the peer is ready and everything the guest needs has to
  // be in place by then.
  if (psx_netplay_active() && !wait_for_netplay_peer(rematch)) return 2;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each finished line appear at once even when output goes to a pipe or
  // file, so the log stays useful after a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::fputs("tarnwheel: main() entered\n", stderr);
  std::fflush(stderr);
  launcher_boot_timing_mark("host:main_enter");

  // Every later step reads argv[0]; give them a valid vector even when the
  // process was started with none.
  static char empty_name[] = "";
  // Writable storage is needed because argv is a char**, and the null entry ends the vector as the
  // language promises for a normal one. Static storage keeps it valid for code that holds on to
  // the pointer.
  static char* fallback_argv[] = {empty_name, nullptr};
  if (argc < 1 || !argv || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }

  psx_game_codegen_forward_if_built(argc, argv);
  psx_crash_trace_install_handlers();
  launcher_boot_timing_mark("host:crash_handlers");

  PsxBootConfig config;
  if (!resolve_boot_config(argc, argv, config)) return 1;

  // Result 0 goes on to the game, 1 is a normal end with exit status 0, and anything else is a
  // failure with status 1.
  switch (run_launcher_session(argc, argv, config)) {
    case 0:
      break;
    case 1:
      return 0;
    default:
      return 1;
  }

  // Comes after the launcher session has had config, so these overrides have the last word before
  // the first pass.
  apply_main_overrides(argv, config);

  fs::path bios_path = resolve_bios_for_runtime(config.bios_path, argv[0], config.bios_set != 0);
  if (bios_path.empty()) {
    std::fprintf(stderr, "tarnwheel: no BIOS selected; exiting.\n");
    return 1;
  }
  fs::path mounted_disc = config.disc_choice;
  // A mod build is mounted in place of the stock disc, but config.disc_choice keeps naming the
  // stock one. start_netplay therefore identifies the stock disc, not the private one.
  const fs::path private_disc = TarnwheelV4::mod_runtime_effective_disc_path();
  if (!private_disc.empty()) {
    mounted_disc = private_disc;
    std::printf("tarnwheel: stock disc remains %s; mounting private mod cache %s\n",
                config.disc_choice.c_str(), private_disc.c_str());
  }

  CPUState cpu;
  for (;;) {
    const int prepared = prepare_session_pass(argv, config, bios_path, mounted_disc, cpu);
    if (prepared == 1) return 1;
    // Result 2 skips the guest run but still goes through finish_session_pass, which decides
    // whether to end or to loop.
    if (prepared == 0) {
      psx_crash_trace_set_session_playing(1);
      psx_scheduler_run(&cpu);
      psx_crash_trace_set_session_playing(0);
    }
    // Copied before finish_session_pass, which gets config by reference and may change the choice.
    // The comparison further down needs the old value.
    const fs::path disc_before = config.disc_choice;
    const int end = finish_session_pass(&cpu, config);
    if (end == 0) return 0;
    // Only 1 asks for another pass; 0 has already returned and any other value is a failure.
    if (end != 1) return 1;
    // A rematch: the BIOS the launcher (or the match) chose, and a newly
    // chosen disc, for the next pass.
    const char* next_bios = config.bios_path && config.bios_path[0] ? config.bios_path : "bios/openbios.bin";
    bios_path = resolve_bios_path(next_bios, argv[0]);
    // An unresolved path is passed on as written rather than ending the run here;
    // validate_bios_for_launch then decides in the next pass.
    if (bios_path.empty()) bios_path = next_bios;
    // With the choice unchanged the mounted path is kept, so a private mod disc stays mounted
    // across a rematch. A new choice replaces it with the chosen disc itself.
    if (config.disc_choice != disc_before) mounted_disc = config.disc_choice;
  }
}
