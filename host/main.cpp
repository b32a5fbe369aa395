// The process entry: prints the first line, lets the code-generation host
// forward to a built product, installs the crash handlers, resolves the
// boot configuration, hands over to the launcher, resolves the BIOS and the
// disc, then runs session passes until the guest run ends.
//
// State: the boot configuration and the guest CPU record live on main's
// stack for the whole run; the session counter lives for the process.
// Invariants: every start-up or session failure prints its line and
// returns 1 from main (the exit handlers still run); a normal end returns 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_scheduler.h"
#include "core/starvation_ring.h"
#include "core/traps.h"
#include "disc/disc_identity.h"
#include "gpu/gpu.h"
#include "host/boot_config.h"
#include "host/bios_check.h"
#include "host/disc_check.h"
#include "host/front_calls.h"
#include "host/front_settings.h"
#include "host/host_frame.h"
#include "host/psx_paths.h"
#include "host/psx_update_check.h"

namespace fs = std::filesystem;

extern "C" {
extern uint32_t g_debug_current_func_addr;
extern uint32_t g_debug_last_store_pc;
extern int32_t g_call_unit_depth;
}

namespace {

int s_emu_session = 0;

const char* renderer_name(int r) {
  return r == 1 ? "opengl" : r == 2 ? "vulkan" : "software";
}

// Step 6 of start-up: the overrides main owns.
void apply_main_overrides(char** argv, PsxBootConfig& config) {
  if (config.debug_port >= 0) config.game_debug_port = static_cast<uint16_t>(config.debug_port);
  if (config.renderer >= 0) {
    g_video_renderer = config.renderer;
  } else {
    PsxVideoMenuState menu{};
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
  if (config.memcard_dir) {
    config.player_data_dir = cli_memcard_dir_path(config.memcard_dir, argv[0]);
    config.card1_path.clear();
    config.card2_path.clear();
  }
}

// Netplay start of a session pass. False after printing why it cannot.
bool start_netplay(PsxBootConfig& config) {
  PsxNetplayConfig& np = config.netplay;
  if (!config.disc_choice.empty()) {
    const std::string serial = expected_serial_for_disc(config.disc_choice, config.game_id);
    const TarnwheelV4::NetplayDiscExpect expect = netplay_expect_for_disc(config.disc_choice);
    const TarnwheelV4::DiscIdentity id =
        TarnwheelV4::identify_disc(config.disc_choice, serial, config.disc_crc,
                                   config.disc_crc_set != 0, false, &expect);
    g_session_disc_fp = id.toc_fingerprint;
    g_session_netplay_disc_ok = id.netplay_ok && !g_session_disc_fp.empty();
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
    np.input_player = p1 ? 0 : (p2 ? 1 : 0);
  }
  if (np.slots < 2) np.slots = config.players > 2 ? config.players : 2;
  if (np.slots > 2) np.slots = 2;
  const int rc = psx_netplay_start(&np);
  if (rc != 0) {
    std::fprintf(stderr,
                 "tarnwheel: netplay start failed (%d) — built without vantle-net, or bind/peer "
                 "invalid (slot=%d bind=%s peer=%s)\n",
                 rc, np.local_slot, np.bind, np.peer);
    return false;
  }
  const char* transport = psx_netplay_transport_name();
  if (!transport) transport = "?";
  std::printf(
      "tarnwheel: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s "
      "peer=%s session=%u\n",
      transport, np.local_slot, np.input_player, np.delay, np.force_turn ? 1 : 0, np.bind,
      std::strcmp(transport, "ice") == 0 ? "(ice)" : np.peer, np.session_id);
  return true;
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// One session pass up to the guest run. Returns 0 to go on into the guest,
// 1 to end the run with exit status 1.
int prepare_session_pass(char** argv, PsxBootConfig& config, const fs::path& bios_path,
                         const fs::path& mounted_disc, CPUState& cpu) {
  ++s_emu_session;
  const bool rematch = s_emu_session > 1;
  const char* suffix = rematch ? " (rematch)" : "";
  std::printf("tarnwheel runtime: loading BIOS from %s%s\n", bios_path.c_str(), suffix);
  std::fflush(stdout);

  psx_cycles_reset_for_boot();
  starvation_ring_reset();
  gpu_vblank_clear_deferred_present();
  psx_netplay_cold_reset();
  s_frame_count = 0;
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 0;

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
  gpu_set_vblank_callback(sdl_vblank_present);

  if (config.netplay.enabled && !start_netplay(config)) return 1;

  std::memset(&cpu, 0, sizeof cpu);
  cpu.load_last_reg = PSX_NO_REG;
  cpu.read_word = psx_read_word;
  cpu.write_word = psx_write_word;
  cpu.read_half = psx_read_half;
  cpu.write_half = psx_write_half;
  cpu.read_byte = psx_read_byte;
  cpu.write_byte = psx_write_byte;
  psx_icache_reset();

  if (env_set("PSX_BIOS_HLE")) config.bios_hle = env_on("PSX_BIOS_HLE");
  if (env_set("PSX_BIOS_HLE_KEEP_INTRO")) config.bios_hle_keep_intro = env_on("PSX_BIOS_HLE_KEEP_INTRO");
  const char* image_id = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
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

  if (g_player_data_migrated) {
    char toast[320];
    std::snprintf(toast, sizeof toast, "Saves copied to %s", g_player_data_dir.c_str());
    host_osd_push(toast, 7000);
  }

  // The F10 menu's update_check switch; the menu itself reads the file.
  PsxVideoMenuState menu{};
  menu.update_check = 1;
  menu.renderer = -1;
  const fs::path menu_path = sidecar_cfg_path(argv[0], "menu_settings.ini");
  if (!menu_path.empty()) psx_video_menu_settings_load(menu_path.c_str(), &menu);
  if (menu.update_check != 0)
    psx_update_check_start(nullptr);
  else
    std::printf("tarnwheel: update check disabled (update_check=0 in menu_settings.ini)\n");

  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);

  std::printf("tarnwheel runtime: executing from PC=0x%08X\n", cpu.pc);
  std::printf("tarnwheel: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::fputs("tarnwheel: main() entered\n", stderr);
  std::fflush(stderr);
  launcher_boot_timing_mark("host:main_enter");

  // Every later step reads argv[0]; give them a valid vector even when the
  // process was started with none.
  static char empty_name[] = "";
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

  switch (run_launcher_session(argc, argv, config)) {
    case 0:
      break;
    case 1:
      return 0;
    default:
      return 1;
  }

  apply_main_overrides(argv, config);

  fs::path bios_path = resolve_bios_for_runtime(config.bios_path, argv[0], config.bios_set != 0);
  if (bios_path.empty()) {
    std::fprintf(stderr, "tarnwheel: no BIOS selected; exiting.\n");
    return 1;
  }
  if (config.game_toml || config.disc_path || !config.disc_choice.empty()) {
    config.disc_choice =
        resolve_disc_for_runtime(config.disc_choice, config.disc_path, config.game_id, argv[0]);
    if (config.game_toml && config.disc_choice.empty()) {
      std::fprintf(stderr, "tarnwheel: no disc image selected; exiting.\n");
      return 1;
    }
  }
  fs::path mounted_disc = config.disc_choice;
  const fs::path private_disc = mod_runtime_effective_disc_path();
  if (!private_disc.empty()) {
    mounted_disc = private_disc;
    std::printf("tarnwheel: stock disc remains %s; mounting private mod cache %s\n",
                config.disc_choice.c_str(), private_disc.c_str());
  }

  CPUState cpu;
  for (;;) {
    if (prepare_session_pass(argv, config, bios_path, mounted_disc, cpu) != 0) return 1;
    psx_scheduler_run(&cpu);
    const int end = finish_session_pass(&cpu, config);
    if (end == 0) return 0;
    if (end != 1) return 1;
  }
}
