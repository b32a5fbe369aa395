// Runtime device initialisation, once per session pass: render back end,
// GPU, render scale, geometry and presentation settings, the devices in
// their fixed order, player devices and pads, SPU, CD-ROM with the disc,
// warm routes, disc identity and region, the game's reference text image,
// mod disc patches, disc speed, memory cards and, on the first pass only,
// the exit handlers and the freeze heartbeat. Settings reach the devices
// through setter calls made here. State: the netplay presentation flags.
#include "host/frame/session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "config/game_options.h"
#include "core/machine/dirty_ram.h"
#include "core/util/env_switch.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "disc/iso_reader.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/frame/game_speed.h"
#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "host/frame/player_input.h"
#include "host/session/psx_machine.h"
#include "host/startup/front_calls.h"

namespace {

// Size of the header in front of the text in a PS-X EXE. Both readers refuse a file of this size
// or smaller, so subtracting it from a file size cannot wrap below zero.
constexpr uint32_t kExeHeader = 2048;
// A text image never exceeds guest RAM; larger files are cut before the
// buffer is allocated.
constexpr uint32_t kMaxTextImage = 2 * 1024 * 1024;

// Exit handlers pile up with each std::atexit call, while device initialisation runs once per
// pass. This flag outlives the pass, so the handlers and the heartbeat start once per process.
bool s_exit_handlers_registered = false;
// A PAL disc of an earlier pass set the 50 Hz frame; a later pass with
// another disc goes back to the NTSC frame this module set it from.
bool s_pal_frame_applied = false;

// A set switch decides (on: not empty, not starting with '0'); unset keeps
// the configured value.
int env_switch_or(const char* name, int current) {
  return env_switch_present(name) ? env_switch_on(name) : current;
}

// The casts to unsigned char matter: std::isspace is undefined for a negative char, which bytes
// above 127 can be. The a < b bounds make an all-blank string come out empty.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts at the last slash of either kind, so "dir/sub\MAIN.EXE" gives "MAIN.EXE". A path that ends
// in a slash gives an empty name, which text_from_disc takes as a reason to ask SYSTEM.CNF.
std::string file_name_part(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Turns a device setting into a kind: 0 for none, 1 for the keyboard, 2 for a controller. The
// words are compared trimmed and in lower case. Any other text is taken as the id of a particular
// controller and kept in guid with its letter case unchanged, while the general words leave guid
// empty.
void set_player_device(PlayerInput& p, const std::string& device, int mode, int deadzone) {
  p.mode = mode;
  p.guid[0] = '\0';
  const std::string text = trim(device);
  const std::string key = lower(text);
  if (key.empty() || key == "none") {
    p.kind = 0;
  } else if (key == "keyboard") {
    p.kind = 1;
  } else {
    p.kind = 2;
    if (key != "auto" && key != "gamepad" && key != "controller") {
      // One byte is held back for the terminator, so an id longer than the field is cut short
      // instead of running past it.
      const size_t n = std::min<size_t>(text.size(), sizeof p.guid - 1);
      std::memcpy(p.guid, text.data(), n);
      p.guid[n] = '\0';
    }
  }
  p.deadzone = deadzone;
}

// Derives the state of the first two pads from g_players, so set_player_device must have run for
// both players first. Pad 0 also counts as connected without a device when any-input is enabled.
void configure_offline_pads() {
  for (int pad = 0; pad < 2; ++pad) {
    const int any_input = dev_any_input_enabled();
    const PlayerInput& p = g_players[pad];
    const bool has_device = p.kind != 0;
    int connected, analog, capable;
    // This case comes before the keyboard test: a pad on a multitap without analog support is
    // digital and not config-capable, whatever device drives it.
    if (sio_pad_on_multitap(pad) && !sio_get_multitap_analog()) {
      connected = has_device || (pad == 0 && any_input);
      analog = 0;
      capable = 0;
    } else if (p.kind == 1) {
      connected = 1;
      analog = 0;
      capable = 0;
    } else {
      connected = has_device || (pad == 0 && any_input);
      // Mode 1 starts in analog and stays config-capable, mode 2 is digital and not capable, and
      // any other mode starts digital but capable. A keyboard never gets here unless the pad's
      // kind changes, as the branch above takes it.
      analog = p.mode == 1;
      capable = p.mode != 2;
    }
    sio_set_pad_connected(pad, connected);
    // 128 is the middle of a byte-wide stick axis, so both sticks start centred.
    sio_set_pad_analog(pad, analog, 128, 128, 128, 128);
    sio_set_pad_config_capable(pad, capable);
  }
}

void print_mount_failure(const std::filesystem::path& disc) {
  const TarnwheelV4::DiscPathResolution r = TarnwheelV4::resolve_disc_path(disc);
  std::string text =
      "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
      "game would boot with an empty drive.\n\nSelected:\n";
  text += disc.string();
  // The resolved path is shown when it differs from the selected one, so the player can see which
  // file the drive was really given.
  if (!r.mount_path.empty() && r.mount_path != disc) {
    text += "\nMounted as:\n";
    text += r.mount_path.string();
  }
  if (!r.note.empty()) {
    text += "\n\n";
    text += r.note;
  }
  text +=
      "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the "
      ".bin directly also works.";
  std::fprintf(stderr, "%s: %s\n", "Disc Could Not Be Mounted", text.c_str());
  std::fflush(stderr);
}

// Bytes of a PS-X EXE after its header, at most the size of guest RAM.
// Empty when the allocation fails.
std::vector<uint8_t> text_buffer(uint64_t file_size) {
  // The caller must have checked that file_size is greater than the header, since the subtraction
  // is unsigned. A 3 MiB file is cut to 2 MiB here, while a 100 KiB file gives 98 KiB.
  const uint64_t len = std::min<uint64_t>(file_size - kExeHeader, kMaxTextImage);
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    buf.clear();
  }
  return buf;
}

// Works on a local buffer and swaps it into out at the very end, so a failure on the way leaves
// out as it was and the caller can go on to the disc. The error_code overloads report a missing
// file without throwing.
bool text_from_local_exe(const std::string& exe, std::vector<uint8_t>& out) {
  std::error_code ec;
  if (exe.empty() || !std::filesystem::is_regular_file(exe, ec)) return false;
  const uint64_t size = std::filesystem::file_size(exe, ec);
  if (ec || size <= kExeHeader) return false;
  std::ifstream in(exe, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> buf = text_buffer(size);
  if (buf.empty()) return false;
  in.seekg(kExeHeader);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  // A short read is refused as a whole, because a partly filled image would register zero bytes as
  // if they were game text.
  if (static_cast<size_t>(in.gcount()) != buf.size()) return false;
  out.swap(buf);
  return true;
}

// The boot file SYSTEM.CNF names: after "cdrom:" (any letter case), leading
// slashes skipped, up to a separator, reduced to its file name.
std::string boot_name_from_system_cnf(PS1::ISOReader& iso) {
  char cnf[2048] = {};
  // Reading at most 2047 bytes into the 2048-byte buffer leaves room for the terminator, which the
  // pointer walks below rely on to stop.
  const uint32_t n = iso.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(cnf), 2047);
  cnf[n] = '\0';
  const char* p = nullptr;
  // Written as i + 6 <= n because n is unsigned: n - 6 would wrap to a huge bound for a file
  // shorter than six bytes.
  for (uint32_t i = 0; i + 6 <= n; ++i) {
    if (strncasecmp(cnf + i, "cdrom:", 6) == 0) {
      p = cnf + i + 6;
      break;
    }
  }
  if (!p) return {};
  while (*p == '/' || *p == '\\') ++p;
  // Stopping at ';' drops the ISO version suffix: "cdrom:\GAME\MAIN.EXE;1" is collected as
  // "GAME\MAIN.EXE" and returned as "MAIN.EXE". The test of *p must come first, since strchr also
  // finds the terminating zero.
  std::string name;
  while (*p && !std::strchr("\t\n\r ;", *p) && name.size() < 65) name += *p++;
  return file_name_part(name);
}

// Looks for the configured executable's file name on the disc first and falls back to the boot
// file in SYSTEM.CNF. Both out and boot_name are set after the last check, so a failure changes
// neither.
bool text_from_disc(const std::filesystem::path& disc, const std::string& exe,
                    std::vector<uint8_t>& out, std::string& boot_name) {
  PS1::ISOReader iso;
  if (!iso.Open(disc.string())) return false;
  PS1::ISOFileEntry entry;
  std::string name = file_name_part(exe);
  if (name.empty() || !iso.FindFile(name, entry)) {
    name = boot_name_from_system_cnf(iso);
    if (name.empty() || !iso.FindFile(name, entry)) return false;
  }
  if (entry.size <= kExeHeader) return false;
  // ReadFile delivers the file from its start, header included, so the limit is guest RAM plus the
  // header. What remains after the header is dropped is then at most 2 MiB.
  const uint64_t want = std::min<uint64_t>(entry.size, uint64_t(kMaxTextImage) + kExeHeader);
  std::vector<uint8_t> whole;
  try {
    whole.resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (iso.ReadFile(name, whole.data(), static_cast<uint32_t>(want)) != want) return false;
  out.assign(whole.begin() + kExeHeader, whole.end());
  boot_name = name;
  return true;
}

// A local executable takes precedence over the disc's copy. If neither can be read, nothing is
// registered and the pass goes on with a warning.
void register_text_image(const PsxBootConfig& config, const std::filesystem::path& disc) {
  const uint32_t a = config.load_address;
  std::vector<uint8_t> image;
  if (text_from_local_exe(config.exe_path, image)) {
    // The mask removes the segment bits, turning a load address such as 0x80010000 into the
    // physical 0x00010000. The message prints the address unmasked.
    dirty_ram_register_text_image(a & 0x1FFFFFFFu, image.data(), static_cast<uint32_t>(image.size()));
    std::printf("tarnwheel: text image guard armed (0x%08X..0x%08X, local EXE)\n", a,
                a + static_cast<uint32_t>(image.size()));
    return;
  }
  std::string boot;
  if (!disc.empty() && text_from_disc(disc, config.exe_path, image, boot)) {
    dirty_ram_register_text_image(a & 0x1FFFFFFFu, image.data(), static_cast<uint32_t>(image.size()));
    std::printf("tarnwheel: text image guard armed (0x%08X..0x%08X, disc %s)\n", a,
                a + static_cast<uint32_t>(image.size()), boot.c_str());
    return;
  }
  std::printf(
      "tarnwheel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text "
      "dispatch will be conservative\n");
}

// Picks the back end from g_video_renderer: 1 is OpenGL, 2 is Vulkan, anything else software. The
// netplay flags are cleared first because an earlier pass may have set them. apply_render_scale
// reads them, so this has to run before it.
void choose_render_backend(const PsxBootConfig& config) {
  s_netplay_gl_present = 0;
  s_netplay_sim_native_scale = 0;
  gl_renderer_set_cpu_auth_dual(0);
  if (config.netplay.enabled) {
    s_netplay_sim_native_scale = 1;
    if (g_video_renderer == 1) {
      s_netplay_gl_present = 1;
      g_gl_fbo_present = 1;
      gl_renderer_set_cpu_auth_dual(1);
      gr_set_backend(1);
      std::printf(
          "tarnwheel: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
          "readback)\n");
      std::printf("tarnwheel: renderer backend requested: opengl (netplay dual-raster)\n");
      return;
    }
    if (g_video_renderer == 2) {
      std::printf("tarnwheel: netplay — Vulkan present not yet CPU-auth; using software window (was "
                  "vulkan)\n");
      // The setting itself is changed, not just the back end, so code that reads g_video_renderer
      // later in the pass also sees software.
      g_video_renderer = 0;
    }
    gr_set_backend(0);
    std::printf("tarnwheel: renderer backend requested: software (netplay sim)\n");
    return;
  }
  const char* name = "software";
  if (g_video_renderer == 2) {
    gr_set_backend(2);
    name = "vulkan";
  } else if (g_video_renderer == 1) {
    gr_set_backend(1);
    name = "opengl";
  } else {
    gr_set_backend(0);
  }
  std::printf("tarnwheel: renderer backend requested: %s\n", name);
}

void apply_render_scale(char** argv, const PsxBootConfig& config) {
  PsxVideoMenuState menu;
  std::memset(&menu, 0, sizeof menu);
  // The current scale is put in before loading, so a settings file that leaves the field alone
  // compares equal below and changes nothing. A loaded value outside 1 to 4 is ignored rather than
  // clamped.
  menu.supersampling = g_video_scale;
  const std::filesystem::path path = sidecar_cfg_path(argv && argv[0] ? argv[0] : "", "menu_settings.ini");
  if (psx_video_menu_settings_load(path.string().c_str(), &menu) && menu.supersampling >= 1 &&
      menu.supersampling <= 4 && menu.supersampling != g_video_scale) {
    std::printf("tarnwheel: supersampling %dx from menu_settings.ini (game.toml asked for %dx)\n",
                menu.supersampling, g_video_scale);
    g_video_scale = menu.supersampling;
  }
  g_video_scale = std::clamp(g_video_scale, 1, 4);
  if (!config.netplay.enabled) {
    // Offline play and the netplay dual-raster mode get the chosen scale. Any other netplay
    // session is held at 1x.
    gr_set_scale(g_video_scale);
  } else if (s_netplay_gl_present && gl_renderer_cpu_auth_dual()) {
    gr_set_scale(g_video_scale);
    if (g_video_scale > 1)
      std::printf("tarnwheel: netplay GL present supersampling %dx (SW authority stays 1x)\n",
                  g_video_scale);
  } else {
    gr_set_scale(1);
    if (g_video_scale > 1)
      std::printf("tarnwheel: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n",
                  g_video_scale);
  }
  // Takes back the scale the graphics layer reports, so the messages and checks in
  // apply_geometry_and_presentation go by the scale in effect and not by the request.
  g_video_scale = gr_scale();
  gr_set_texture_filter(g_video_texfilter);
}

void apply_geometry_and_presentation() {
  // The environment wins over the configured value, and the result is stored in the global before
  // the setters run, so the setters and the messages below agree.
  g_video_geometry_correction = env_switch_or("PSX_GEOMETRY_CORRECTION", g_video_geometry_correction);
  g_video_perspective_texturing = env_switch_or("PSX_PERSPECTIVE_TEXTURING", g_video_perspective_texturing);
  g_video_pgxp_cpu_mode = env_switch_or("PSX_PGXP_CPU_MODE", g_video_pgxp_cpu_mode);
  gte_geometry_correction_set(g_video_geometry_correction);
  gpu_texture_correction_set(g_video_perspective_texturing);
  pgxp_set_cpu_mode(g_video_pgxp_cpu_mode);
  pgxp_set_tolerance(g_video_pgxp_tolerance);

  g_video_scanlines = env_switch_or("PSX_SCANLINES", g_video_scanlines);
  if (const char* s = std::getenv("PSX_SCANLINE_STRENGTH")) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // end == s means no number was found. That case, and a value outside 0 to 1, keeps the
    // configured strength.
    if (end != s && v >= 0.0 && v <= 1.0) g_video_scanline_strength = static_cast<float>(v);
  }
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);

  if (g_video_geometry_correction)
    std::printf("tarnwheel: geometry correction %s, perspective texturing %s%s\n", "on",
                g_video_perspective_texturing ? "on" : "off",
                g_video_scale == 1 ? " (needs [video] supersampling >= 2 to be visible)" : "");
  else if (g_video_perspective_texturing)
    std::printf("tarnwheel: geometry correction %s, perspective texturing %s%s\n", "off", "on", "");

  gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
  vk_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
  // Compares the aspect with 4:3 by cross-multiplying, which avoids division. 16:9 gives 48
  // against 36 and counts as widescreen, while 8:6 gives 24 against 24 and does not.
  if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
    g_ws_engaged = 0;
    std::printf("tarnwheel: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                g_video_aspect_den,
                g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
  }
  gpu_set_screen_kind(g_video_screen);
  if (g_video_scale > 1)
    std::printf("tarnwheel: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
  else if (g_video_texfilter)
    std::printf("tarnwheel: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                g_video_aa ? "on" : "off", "bilinear");
  if (g_video_screen != 0)
    std::printf("tarnwheel: screen-colour model %s\n",
                g_video_screen == 1 ? "crt" : (g_video_screen == 2 ? "composite" : "trinitron"));
}

void print_region(const TarnwheelV4::DiscIdentity& id) {
  if (!id.region.empty())
    std::printf("tarnwheel: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
}

void restore_ntsc_frame() {
  // Without an earlier PAL pass there is nothing to undo, and the frame timing is left alone.
  if (!s_pal_frame_applied) return;
  s_pal_frame_applied = false;
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
  g_guest_frame_period_ms = g_frame_period_base_ms = 1000.0 / 59.94;
  // The base period must be set before this division. At a speed multiplier of 2, the 16.68 ms
  // base becomes about 8.34 ms, while the guest's own period stays at 16.68 ms.
  g_frame_period_ms = g_frame_period_base_ms / g_frame_speed_mult;
}

// Sets the drive's region string and the frame timing from the identified disc. PAL gets a 20 ms
// frame, which is 50 Hz. Every other result, an unknown region included, first undoes the PAL
// timing of an earlier pass. An unknown region sets no region string here.
void identify_and_set_region(const std::filesystem::path& disc) {
  const TarnwheelV4::DiscIdentity id = TarnwheelV4::identify_disc(
      disc, g_lnch_expected_serial, g_lnch_expected_crc, g_lnch_has_crc, false, nullptr);
  if (id.region == "PAL") {
    cdrom_set_disc_scex("SCEE");
    interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_PAL);
    g_guest_frame_period_ms = 20.0;
    g_frame_period_base_ms = 20.0;
    g_frame_period_ms = 20.0 / g_frame_speed_mult;
    s_pal_frame_applied = true;
    print_region(id);
    return;
  }
  restore_ntsc_frame();
  if (id.region == "NTSC-J") {
    cdrom_set_disc_scex("SCEI");
  } else if (id.region == "NTSC-U") {
    cdrom_set_disc_scex("SCEA");
  }
  print_region(id);
}

// A divisor of 0 stands for instant, and an unrecognised setting gives 1, the normal speed.
void apply_disc_speed(const PsxBootConfig& config) {
  int divisor = 1;
  if (config.disc_speed == "instant")
    divisor = 0;
  else if (config.disc_speed == "4x")
    divisor = 4;
  else if (config.disc_speed == "2x")
    divisor = 2;
  // Zero is a valid choice for a mod, so a negative value is what marks "no override". The instant
  // rate below uses greater than zero instead, with the mod's rate ahead of the configured one.
  if (g_mod_disc_speed_divisor >= 0) divisor = g_mod_disc_speed_divisor;
  cdrom_set_game_speed(divisor);
  if (g_mod_disc_instant_rate > 0)
    cdrom_set_instant_rate(g_mod_disc_instant_rate);
  else if (config.instant_max_per_frame > 0)
    cdrom_set_instant_rate(config.instant_max_per_frame);
  if (divisor != 1)
    std::printf("tarnwheel: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n",
                divisor, cdrom_get_instant_rate());
}

}  // namespace

// Runs once per session pass and returns false in one case: a disc was given but the drive holds
// none afterwards. The order of the steps matters, since later ones read globals that earlier ones
// set.
bool init_runtime_devices(char** argv, PsxBootConfig& config,
                          const std::filesystem::path& mounted_disc, bool rematch) {
  // The machine's device list gives the order; the front end's own steps
  // go between the devices they belong to.
  choose_render_backend(config);
  psx_machine_init_devices(PSX_DEVICE_GPU, PSX_DEVICE_GPU, nullptr);
  apply_render_scale(argv, config);
  apply_geometry_and_presentation();

  // The range is inclusive and follows the device list: DMA, MDEC, timers, interrupts and SIO.
  psx_machine_init_devices(PSX_DEVICE_DMA, PSX_DEVICE_SIO, nullptr);
  psx_event_step_conservative_env_init();

  psx_machine_init_devices(PSX_DEVICE_PADS, PSX_DEVICE_PADS, nullptr);  // configured here

  // Both players must be filled in before the pads are set up, as configure_offline_pads reads
  // their kind and mode.
  set_player_device(g_players[0], config.p1_device, config.p1_mode, config.p1_deadzone);
  set_player_device(g_players[1], config.p2_device, config.p2_mode, config.p2_deadzone);
  if (config.netplay.enabled)
    sio_netplay_canonicalize_session_pads(2);
  else
    configure_offline_pads();

  spu_shadow_set_enabled(g_audio_spu_hq);
  if (g_audio_spu_hq) std::printf("tarnwheel: SPU float-shadow enabled (verified-enhancement)\n");
  psx_machine_init_devices(PSX_DEVICE_SPU, PSX_DEVICE_SPU, nullptr);

  const bool have_disc = !mounted_disc.empty();
  // Held in a named string so that the pointer passed to the CD-ROM's initialisation stays valid
  // for the whole call.
  const std::string disc_text = mounted_disc.string();
  psx_machine_init_devices(PSX_DEVICE_CDROM, PSX_DEVICE_CDROM,
                           have_disc ? disc_text.c_str() : nullptr);
  // Initialisation returns no result, so the drive is asked whether it has the disc. Starting with
  // no disc at all is allowed and does not stop here.
  if (have_disc && !cdrom_has_disc()) {
    std::fflush(stdout);
    print_mount_failure(mounted_disc);
    return false;
  }

  for (const auto& route : config.warm_cd_routes) {
    if (!cdrom_register_warm_route(route.arm_lba, route.lbas.data(), static_cast<int32_t>(route.lbas.size()),
                                   static_cast<int32_t>(route.instant_max_per_frame))) {
      std::fflush(stdout);
      std::fprintf(stderr, "tarnwheel: warm CD route at LBA %d not armed: the CD-ROM keeps no more routes\n",
                   route.arm_lba);
      std::fflush(stderr);
      // A route that cannot be registered costs that route alone; the session still starts.
      continue;
    }
    std::printf("tarnwheel: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n",
                route.arm_lba, route.lbas.size(), static_cast<int>(route.instant_max_per_frame));
  }

  if (have_disc)
    identify_and_set_region(mounted_disc);
  else
    restore_ntsc_frame();
  if (config.game_toml) register_text_image(config, mounted_disc);
  mod_runtime_enable_disc_patches();
  apply_disc_speed(config);

  const std::string dir = config.player_data_dir.string();
  const std::string card1 = config.card1_path.string(), card2 = config.card2_path.string();
  // The slot configuration borrows pointers from card1, card2 and dir, which therefore have to
  // live until memcard_init_slots returns. An empty path is passed as null.
  const MemcardSlotConfig slots{card1.empty() ? nullptr : card1.c_str(), config.card1_enabled,
                                card2.empty() ? nullptr : card2.c_str(), config.card2_enabled};
  memcard_init_slots(dir.c_str(), &slots);

  if (!rematch && !s_exit_handlers_registered) {
    s_exit_handlers_registered = true;
    // Handlers run in reverse order of registration, so at exit the game options are saved before
    // the memory cards are flushed.
    std::atexit(memcard_flush_all);
    std::atexit(game_options_save_now);
    freeze_heartbeat_start("psx-runtime");
  }
  if (config.entry_pc != 0) fntrace_set_game_range(config.entry_pc, 0);
  std::fflush(stdout);
  return true;
}
