// Debug commands that show and tune the widescreen engine: display aspect,
// margin override, native-wide presentation and HUD tagging, aspect-cone
// sites, dome expansion and its probe, the far-depth threshold, backdrop
// stretch and margin, the census recorder, the UI grouping prepass, the
// backdrop ring and the 2D background refill fix.
//
// State: none; every setting belongs to the GPU, GTE or renderer.
// Emulation thread only, so a change takes effect from the next primitive.
// Invariants: a refused request changes nothing; the census file stays under
// the working folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gte/gte.h"
#include "debug/debug_cmds_hardware.h"
#include "debug/debug_path.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_bg2d.h"
#include "gpu/widescreen/ws_prepass.h"
#include "host/frame/video_menu_state.h"
#include "runcode/interp_widescreen.h"

namespace {

using ull = unsigned long long;
// Marks a missing field for settings where negative numbers are legal values, so that -1 cannot
// mean "not sent". A request carrying exactly this number is taken as a plain query.
constexpr int kAbsent = -123456789;

// Handlers call this after their setter, so the reply carries the engine's own figures beside the
// requested value.
GpuWsDebug ws_now() {
  GpuWsDebug d{};
  gpu_ws_get_debug(&d);
  return d;
}

// A getter that writes object members: the reply is built in a buffer of
// cap bytes, the getter given the room less four bytes for the closing brace.
void send_members(int id, size_t cap, int (*getter)(char*, int)) {
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  int pos = std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,", id);
  // With cap 65536 and id 7 the prefix takes 18 characters, so the getter is told it has 65514
  // bytes.
  const int room = static_cast<int>(cap) - pos - 4;
  // The getter's return value moves the write position, so it is bounded first: a negative result
  // counts as nothing written, and one at or above room is cut to room - 1. The closing brace then
  // always lands inside the buffer.
  const int n = std::clamp(getter(buf + pos, room), 0, std::max(0, room - 1));
  pos += n;
  if (buf[pos - 1] == ',') --pos;  // a getter that wrote nothing
  std::snprintf(buf + pos, cap - static_cast<size_t>(pos), "}");
  debug_server_send_line(buf);
  std::free(buf);
}

}  // namespace

extern "C" {

// Both fields are required. A missing one reads as -1 and is refused by the same test as zero or a
// negative number, before the GTE is touched.
void handle_ws_aspect(int id, const char* req) {
  const int num = json_get_int(req, "num", -1), den = json_get_int(req, "den", -1);
  if (num <= 0 || den <= 0) return send_err(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_display_aspect(num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void handle_ws_margin(int id, const char* req) {
  // The default is -2 because -1 is a real request here, the one that clears the override.
  const int value = json_get_int(req, "value", -2);
  if (value < -1) return send_err(id, "missing value (>=0 to force, -1 to clear)");
  gpu_ws_set_margin_override(value);
  const GpuWsDebug d = ws_now();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}",
                        id, value, d.x_margin, d.activation_margin, d.active);
}

// Any nonzero tag_rects switches tagging on. The reply prints the renderer's variable, not the
// number sent.
void handle_ws_hud_mode(int id, const char* req) {
  const int tag = json_get_int(req, "tag_rects", -1);
  if (tag < 0) return send_err(id, "missing tag_rects (0|1)");
  gpu_ws_set_nw_hud_tag_rects(tag != 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, ws_nw_hud_tag_rects);
}

// Without "on", or with a negative one, nothing is set and the reply just reports the current
// state.
void handle_ws_nw(int id, const char* req) {
  const int on = json_get_int(req, "on", -1);
  if (on >= 0) psx_ws_set_native_wide(on);
  const GpuWsDebug d = ws_now();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                        psx_ws_get_native_wide(), d.mode, d.nw_extra);
}

void handle_ws_aspect_cone_site(int id, const char* req) {
  uint32_t address = 0;
  if (!json_get_hex(req, "address", &address)) return send_err(id, "missing address");
  GpuWsConeSiteDebug s{};
  // The mask drops the segment bits, so 0x80012340, 0xA0012340 and 0x00012340 all look up the same
  // site. The reply puts 0x80000000 back, giving the cached-segment form of the address.
  if (!gpu_ws_get_aspect_cone_site_debug(address & 0x1FFFFFFFu, &s))
    return send_err(id, "aspect-cone site not configured");
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
      "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu}",
      id, s.address | 0x80000000u, static_cast<ull>(s.calls), static_cast<ull>(s.identity_43),
      static_cast<ull>(s.vanilla_keep), static_cast<ull>(s.visible_keep), static_cast<ull>(s.guard_keep),
      static_cast<ull>(s.hysteresis_keep), static_cast<ull>(s.outside_reject), static_cast<ull>(s.queue_reject));
}

void handle_ws_dome(int id, const char* req) {
  // The defaults make a bare request an action, not a query: it turns expansion on at 16:9.
  // Switching it off takes an explicit on=0.
  const int on = json_get_int(req, "on", 1), num = json_get_int(req, "num", 16), den = json_get_int(req, "den", 9);
  gte_ws_set_dome_expand(on != 0, num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

// Without "on" the probe keeps running as it was and is only dumped; thr is then ignored. The dump
// follows the switch, so a start or stop is already in force when the slots are read.
void handle_ws_dome_probe(int id, const char* req) {
  const int on = json_get_int(req, "on", -1), thr = json_get_int(req, "thr", -1);
  // Starting clears the slots; the threshold goes with either switch.
  if (on >= 0) gte_dome_probe(on >= 1, thr);
  // Three parallel arrays: index i means the same slot in each. The clamp keeps the loops below
  // within 48 whatever the dump returns.
  int32_t pcs[48] = {}, counts[48] = {}, max_sz[48] = {};
  const int n = std::clamp(gte_dome_probe_dump(pcs, counts, max_sz, 48), 0, 48);
  // Insertion sort by hit count, highest first; equal counts keep slot order.
  int order[48];
  // Sorts indices and leaves the three arrays in place. Counts {5, 9, 9} give order {1, 2, 0}:
  // slot 2 passes slot 0 but stops at slot 1, because the comparison is strict.
  for (int i = 0; i < n; ++i) {
    int j = i;
    while (j > 0 && counts[order[j - 1]] < counts[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  char buf[4096];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
  // An entry is at most 57 characters, so one begun at length 4015 still leaves room for the
  // closing brackets. Keep the limit in step if the entry gains fields or the buffer shrinks.
  for (int k = 0; k < n && r.len <= 4015; ++k) {
    const int i = order[k];
    r.put("%s{\"ra\":\"0x%08X\",\"n\":%d,\"max_sz\":%d}", k ? "," : "", static_cast<uint32_t>(pcs[i]), counts[i],
          max_sz[i]);
  }
  r.put("]}");
  debug_server_send_line(buf);
}

void handle_ws_far_threshold(int id, const char* req) {
  const int t = json_get_int(req, "t", kAbsent);
  // Any value but the sentinel is passed on, negatives included. The threshold in the reply is
  // read back from the GTE side.
  if (t != kAbsent) gte_ws_set_far_threshold(t);
  uint32_t mn = 0, mx = 0, n = 0, far = 0;
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%u,\"sz_max\":%u,\"sz_n\":%u,\"sz_far\":%u}", id,
                        gte_ws_get_far_threshold(), mn, mx, n, far);
}

void handle_ws_dbg_stretch(int id, const char* req) {
  const int mode = json_get_int(req, "mode", -1), pct = json_get_int(req, "pct", -1);
  uint32_t v = 0;
  // Choosing a mode, even mode 0, also turns the stretch on and forces phase mode 1. Those two
  // variables are shared with handle_ws_backdrop_stretch, which is where they can be set back.
  if (mode >= 0) {
    g_dbg_mode = mode;
    g_ws_bd_stretch_on = 1;
    g_ws_bd_phase_mode = 1;
  }
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  // The range bounds are stored as 29-bit physical addresses, so 0x80100000 becomes 0x00100000.
  // Each of lo, hi and clut keeps its old value when not sent.
  if (json_get_hex(req, "lo", &v)) g_dbg_lo = v & 0x1FFFFFFFu;
  if (json_get_hex(req, "hi", &v)) g_dbg_hi = v & 0x1FFFFFFFu;
  if (json_get_hex(req, "clut", &v)) g_dbg_clut = v & 0xFFFFu;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                        "\"clut\":\"%04x\",\"matched\":%u,\"matched_tagged\":%u,\"applied\":%d}",
                        id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi, g_dbg_clut,
                        g_dbg_match_n, g_dbg_match_tagged, g_bdg_applied);
}

// The four settings are independent: a missing or negative field leaves its variable alone, so a
// bare request only reads. The values are stored as sent, and on=2 is reported as 2.
void handle_ws_backdrop_stretch(int id, const char* req) {
  const int on = json_get_int(req, "on", -1), pct = json_get_int(req, "pct", -1);
  const int thresh = json_get_int(req, "thresh", -1), mode = json_get_int(req, "mode", -1);
  if (on >= 0) g_ws_bd_stretch_on = on;
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  if (thresh >= 0) g_ws_bd_phase_thresh = thresh;
  if (mode >= 0) g_ws_bd_phase_mode = mode;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,"
                        "\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\","
                        "\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
                        id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode,
                        g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo,
                        g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi);
}

void handle_ws_backdrop_margin(int id, const char* req) {
  const int m = json_get_int(req, "m", kAbsent);
  // The sign picks the behaviour reported below: -1 gives whole-row, 0 gives off, 8 gives
  // widen-cols.
  if (m != kAbsent) g_ws_bd_margin = m;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, g_ws_bd_margin,
                        g_ws_bd_margin < 0 ? "whole-row" : g_ws_bd_margin == 0 ? "off" : "widen-cols");
}

// Two requests share this command. An action of "on" or "off" switches recording and returns at
// once; anything else, an unknown action included, is treated as a dump and needs start and end.
void handle_ws_census(int id, const char* req) {
  char action[16];
  if (json_get_str(req, "action", action, sizeof action) && (!std::strcmp(action, "on") || !std::strcmp(action, "off"))) {
    // The second letter is enough to tell the two apart, as the test above let only "on" and "off"
    // through.
    const int on = action[1] == 'n';
    gpu_ws_census_set(on);
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                                 static_cast<ull>(gpu_ws_census_seq()));
  }
  const int start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
  // Checked before the output is created, so a bad range leaves no file behind.
  if (start < 0 || end < 0) return send_err(id, "missing start/end (or action on|off)");
  char out[256];
  if (!json_get_str(req, "out", out, sizeof out) || !out[0]) std::snprintf(out, sizeof out, "psx_census.csv");
  DebugOutFile file;
  const char* refused = nullptr;
  if (!debug_out_create(out, &file, &refused)) return send_err(id, refused ? refused : "census dump: cannot open file");
  std::FILE* f = debug_out_stdio(&file);
  // A failed stream open gives -1 rows and so joins the write failures in the single cleanup path
  // below.
  int rows = f ? gpu_ws_census_write(static_cast<uint32_t>(start), static_cast<uint32_t>(end), f) : -1;
  // Buffered rows may reach the disk only at fclose, so an error there, such as a full disk, must
  // also count as a failed dump. The stream is closed before the file is kept or discarded.
  if (f && std::fclose(f) != 0) rows = -1;
  if (rows < 0) {
    debug_out_discard(&file);
    return send_err(id, "census dump: cannot open file");
  }
  debug_out_close(&file);
  // Larger than the name buffer because escaping lengthens the path; a backslash, for one, takes
  // two characters.
  char esc[2300];
  json_escape_string(esc, sizeof esc, file.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, esc,
                        static_cast<ull>(gpu_ws_census_seq()));
}

void handle_ws_ui_groups(int id, const char*) { send_members(id, 524288, psx_ws_ui_groups_json); }

void handle_ws_backdrop_ring(int id, const char*) { send_members(id, 65536, psx_ws_backdrop_ring_json); }

// The switch is applied before validation, so one request can change the setting and check the
// result under it.
void handle_qor6_freshfix(int id, const char* req) {
  const int on = json_get_int(req, "on", -1), validate = json_get_int(req, "validate", 0);
  if (on >= 0) gpu_ws_qor6_set_freshfix(on);
  // A validate_bad of -1 means validation was not run, while 0 means it ran and found no mismatch.
  // The wide type holds both -1 and the full range of the unsigned count.
  long long total = 0, bad = -1;
  if (validate > 0) {
    uint32_t mismatches = 0;
    total = gpu_ws_qor6_validate(&mismatches);
    bad = mismatches;
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%lld,\"validate_total\":%lld,"
                        "\"validate_bad\":%lld}",
                        id, gpu_ws_qor6_freshfix_get(), static_cast<long long>(gpu_ws_qor6_refill_cols()), total, bad);
}

}  // extern "C"
