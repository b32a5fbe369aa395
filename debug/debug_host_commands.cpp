// Debug commands that reach the front end and the machine's state as a
// developer drives a session: the menu bar, the on-screen toasts, the
// savestate and rewind menus, the OpenGL wide and interpolation knobs,
// turbo loads and the turbo audio sink, code pokes, the root counters and
// the active BIOS image.
//
// State: none of its own; every command reads or sets the owning module's
// state. Emulation thread only.
// Invariants: every reply begins with "id" and "ok"; echoed texts are
// escaped; a switch argument changes a setting only when it is one the
// command accepts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/device_calls.h"
#include "core/machine/fntrace.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/timers.h"
#include "debug/debug_commands.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "devices/sio/sio.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/frame/input_probes.h"
#include "host/audio/psx_host_audio.h"
#include "mods/mod_interface.h"
#include "mods/text_xlate.h"
#include "ui/host_osd.h"
#include "ui/psx_rewind.h"
#include "ui/psx_savestate_host.h"
#include "ui/psx_video_menu.h"

namespace {

// Each handler reads its arguments out of the request text, calls the owning module and builds the
// reply from what that module holds. The commands that carry a setting treat a missing or
// out-of-range argument as a plain query, so one command both reads and changes it. Their replies
// come from a read made after the change and show what is in force, not what was asked for. The
// two mouse commands share one reply helper that turns a zero result into an error, so ok there
// means the event was pushed, not that a menu reacted to it.
void reply_xy(int id, int x, int y, int pushed) {
  if (!pushed) return send_err(id, "push failed");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d}", id, x, y);
}

}  // namespace

extern "C" {

// ---- Pad, menus and toasts -----------------------------------------------

void handle_pad_probe(int id, const char*) {
  // Both masks are cut to 16 bits so that each prints as exactly four hex digits, even if a getter
  // returns a wider or sign-extended value.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"host0\":\"0x%04X\",\"guest0\":\"0x%04X\"}", id,
                        static_cast<unsigned long long>(debug_server_frame_number()),
                        unsigned(psx_host_pad_mask_for_slot(0)) & 0xFFFFu, unsigned(sio_get_pad_buttons()));
}

void handle_menu_state(int id, const char*) {
  PsxVideoMenuDebugSnapshot m{};
  psx_video_menu_debug_snapshot(&m);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"visible\":%d,\"expanded\":%d,\"menu\":%d,\"item\":%d,\"rows\":%d,\"hover_menu\":%d,"
      "\"hover_row\":%d,\"editing\":%d,\"dirty\":%d,\"logical_w\":%d,\"logical_h\":%d,\"ui_scale\":%d,"
      "\"vol_master\":%d,\"vol_music\":%d,\"vol_sound\":%d,\"fast_loads\":%d,\"speed\":%d,"
      "\"native_rate_rendering\":%d,\"supersampling\":%d}",
      id, m.visible, m.expanded, m.menu, m.item, m.rows, m.hover_menu, m.hover_row, m.editing, m.dirty, m.logical_w,
      m.logical_h, m.ui_scale, m.vol_master, m.vol_music, m.vol_sound, m.fast_loads, m.speed,
      m.native_rate_rendering, m.supersampling);
}

void handle_menu_click(int id, const char* req) {
  const int x = json_get_int(req, "x", -1), y = json_get_int(req, "y", -1);
  // The default of -1 doubles as the mark for a missing argument, so negative positions are
  // refused while the corner 0,0 is accepted.
  if (x < 0 || y < 0) return send_err(id, "missing x/y");
  reply_xy(id, x, y, psx_host_inject_mouse_click(x, y));
}

void handle_menu_move(int id, const char* req) {
  const int x = json_get_int(req, "x", -1), y = json_get_int(req, "y", -1);
  if (x < 0 || y < 0) return send_err(id, "missing x/y");
  reply_xy(id, x, y, psx_host_inject_mouse_move(x, y));
}

void handle_menu_key(int id, const char* req) {
  const int key = json_get_int(req, "key", -1);
  // Key 0 passes this check; a missing key reads as -1 and is refused with the other negative
  // values.
  if (key < 0) return send_err(id, "missing key");
  if (!psx_host_inject_key(key)) return send_err(id, "push failed");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"key\":%d}", id, key);
}

void handle_menu_settings_save(int id, const char*) {
  if (!psx_host_menu_settings_save()) return send_err(id, "save failed");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"saved\":true}", id);
}

void handle_osd_toast(int id, const char* req) {
  char msg[128];
  if (!json_get_str(req, "msg", msg, sizeof msg)) return send_err(id, "missing msg");
  const int ms = json_get_int(req, "ms", 2500);
  host_osd_push(msg, ms);
  // The client's text goes back escaped, so it cannot break the reply.
  char esc[800];
  json_escape_string(esc, sizeof esc, msg);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"msg\":\"%s\",\"ms\":%d,\"needs_present\":%d}", id, esc, ms,
                        host_osd_needs_present());
}

void handle_savestate_menu_state(int id, const char*) {
  int open = 0, slot = 0;
  psx_savestate_menu_debug(&open, &slot);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"open\":%d,\"slot\":%d}", id, open, slot);
}

void handle_rewind_state(int id, const char*) {
  int open = 0, sel = 0, count = 0, hover = -1;
  psx_rewind_debug(&open, &sel, &count, &hover);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"open\":%d,\"sel\":%d,\"count\":%d,\"hover\":%d}", id, open, sel,
                        count, hover);
}

// ---- OpenGL knobs --------------------------------------------------------

void handle_gl_wide_fast(int id, const char* req) {
  const int on = json_get_int(req, "on", -1);
  // Zero switches the setting off and a positive number switches it on; a missing or negative
  // argument leaves it alone. The reply asks the renderer for the value instead of echoing the
  // request.
  if (on >= 0) gl_renderer_set_wide_fast(on);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

void handle_gl_ws_ablate(int id, const char* req) {
  const int mode = json_get_int(req, "mode", -1);
  // The sign is tested before the cast, because -1 made unsigned would reach the renderer as a
  // huge mode.
  if (mode >= 0) gl_renderer_set_ws_ablate(unsigned(mode));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, int(gl_renderer_get_ws_ablate()));
}

void handle_gl_interp(int id, const char* req) {
  const int state_fix = json_get_int(req, "state_fix", -1);
  const double alpha = json_get_double(req, "alpha", -2.0);
  int enable = json_get_int(req, "enable", -1), fps = json_get_int(req, "fps", -1);
  // An alpha of -1.0 is a value a client may send, so the mark for a missing one is -2.0. When
  // only one of the two arguments is given, the setter receives the other's mark, -1 or -2.0.
  if (state_fix >= 0 || alpha >= -1.0) gl_renderer_interp_set_debug(state_fix, alpha);
  int enabled = 0, valid = 0;
  uint32_t suspended = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0;
  GlInterpDebug d{};
  // The interpolation setter takes all its values at once, so the current ones are read first and
  // fill in whatever the request left out. With enable=1 alone, the rate is the whole part of the
  // present target, and the blend mode and host rate go back unchanged.
  if (enable >= 0 || fps >= 0) {
    gl_renderer_interpolation_diag(&enabled, &suspended, &valid, &host_hz, &target_hz, &swaps);
    gl_renderer_interp_debug(&d);
    if (enable < 0) enable = enabled;
    if (fps < 0) fps = int(target_hz);
    double base = 0, period = 0;
    int mult = 0;
    psx_frame_pacing_state(&base, &mult, &period);
    // The period is in milliseconds: 20 gives 50 Hz and 16.683 gives about 59.94 Hz. A period of
    // zero or less takes the fixed rate, which also avoids a division by zero.
    const double guest_hz = period > 0 ? 1000.0 / period : 59.94;
    gl_renderer_set_interpolation(enable, d.blend_mode, host_hz, double(fps), guest_hz);
  }
  // This second read is needed even after the block above, whose values predate the change;
  // without it the reply would show the old state.
  gl_renderer_interpolation_diag(&enabled, &suspended, &valid, &host_hz, &target_hz, &swaps);
  gl_renderer_interp_debug(&d);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
      "\"swaps\":%llu,\"captures\":%llu,\"tex_w\":%d,\"tex_h\":%d,\"scale\":%d,\"src_x\":%d,\"src_y\":%d,"
      "\"src_w\":%d,\"src_h\":%d,\"source_path\":%d,\"force_4_3\":%d,\"linear\":%d,\"blend_mode\":%d,"
      "\"draw_blend\":%d,\"draw_blend_src\":\"0x%04X\",\"draw_blend_dst\":\"0x%04X\",\"state_fix\":%d,"
      "\"alpha_override\":%.3f}",
      id, enabled, int(suspended), valid, host_hz, target_hz, static_cast<unsigned long long>(swaps),
      static_cast<unsigned long long>(d.captures), d.tex_w, d.tex_h, d.scale, d.src_x, d.src_y, d.src_w, d.src_h,
      d.source_path, d.force_4_3, d.linear, d.blend_mode, d.draw_blend, unsigned(d.draw_blend_src) & 0xFFFFu,
      unsigned(d.draw_blend_dst) & 0xFFFFu, d.state_fix, double(d.alpha_override));
}

// ---- Turbo loads ---------------------------------------------------------

void handle_turbo_loads(int id, const char* req) {
  const int n = json_get_int(req, "n", -1);
  // During netplay a request to switch on is refused and also clears the switch, so turbo loads
  // are off afterwards even if they were on before. Requests with n=0 or without n still get a
  // normal reply.
  if (n == 1 && psx_netplay_active()) {
    g_turbo_loads_enabled = 0;
    return send_err(id, "turbo loads unavailable during netplay");
  }
  // Only 0 and 1 are stored. With n=2 the switch keeps its value and the reply simply reports it.
  if (n == 0 || n == 1) g_turbo_loads_enabled = n;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}\n", id,
      g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
      static_cast<unsigned long long>(g_turbo_loads_frames));
}

void handle_turbo_audio_sink(int id, const char* req) {
  const int n = json_get_int(req, "n", -1);
  // Only the enabled switch is set here; the active flag and the count of discarded frames are
  // reported as they stand.
  if (n == 0 || n == 1) g_turbo_audio_sink_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id,
                        g_turbo_audio_sink_enabled, g_turbo_audio_sink_active,
                        static_cast<unsigned long long>(g_turbo_audio_sink_frames));
}

// ---- Text translation

void handle_xlate(int id, const char* req) {
  char sub[40];
  if (!json_get_str(req, "sub", sub, sizeof sub)) std::snprintf(sub, sizeof sub, "stats");
  constexpr size_t kCap = 1048576;
  char* buf = static_cast<char*>(std::malloc(kCap));
  if (!buf) return send_err(id, "alloc failed");
  size_t n = text_xlate_debug_json(sub, buf, kCap);
  // The returned length may reach or pass the capacity, so it is cut to the last index, 1,048,575,
  // before the terminator is stored there.
  if (n >= kCap) n = kCap - 1;
  buf[n] = '\0';
  // An empty report is sent as null, so the reply stays JSON.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, n ? buf : "null");
  std::free(buf);
}

// ---- Code, counters and the BIOS -----------------------------------------

void handle_poke_code(int id, const char* req) {
  uint32_t addr = 0, val = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  if (!json_get_hex(req, "val", &val)) return send_err(id, "missing val");
  // The old word has to be read before the write. The word read back afterwards goes into the
  // reply in place of val, so a client can tell whether the write took effect by comparing the
  // two.
  const uint32_t before = psx_read_word(addr);
  psx_mod_write_code_word(addr, val);
  const uint32_t after = psx_read_word(addr);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"before\":\"0x%08X\",\"after\":\"0x%08X\"}",
                        id, addr, before, after);
}

void handle_timers_state(int id, const char*) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], rem[3];
  timers_get_snapshot(counts, modes, targets, toggles, rem);
  // Even with the widest numbers in every field, a channel takes 96 characters and the whole reply
  // about 330. The position therefore stays below 512, and the remaining size passed to each call
  // cannot wrap around.
  char buf[512];
  int pos = std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"timers\":[", id);
  for (int ch = 0; ch < 3; ++ch)
    pos += std::snprintf(buf + pos, sizeof buf - size_t(pos),
                         "%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}",
                         ch ? "," : "", ch, unsigned(counts[ch]), modes[ch] & 0xFFFFu, unsigned(targets[ch]),
                         int(toggles[ch]), rem[ch]);
  std::snprintf(buf + pos, sizeof buf - size_t(pos), "]}");
  debug_server_send_line(buf);
}

void handle_bios_info(int id, const char*) {
  const PsxBiosImage& b = psx_bios_image;
  char image_id[200], sha[160];
  json_escape_string(image_id, sizeof image_id, b.image_id ? b.image_id : "");
  json_escape_string(sha, sizeof sha, b.sha256 ? b.sha256 : "");
  // The match member compares this sum of the loaded BIOS with the word sum recorded in the active
  // image. The CRC-32 and SHA-256 are only reported and play no part in it.
  const uint32_t loaded = memory_get_bios_checksum();
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                "\"loaded_wordsum\":\"%08X\",\"match\":%d}",
                id, image_id, sha, b.crc32, b.size, b.bundled, b.kbless_ram_lo, b.kbless_ram_hi, b.kbless_rom_off,
                b.shell_entry_phys, b.deliver_event_ret, b.image_wordsum, loaded, b.image_wordsum == loaded ? 1 : 0);
  debug_server_send_line(buf);
}

}  // extern "C"
