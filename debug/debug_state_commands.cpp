// Debug commands that report what the machine's accelerators, counters and
// histories have seen: pad devices and input lag, the savestate input trace,
// misaligned accesses, distances to the next device event, vblank and draw-
// offset counters, the CPU/VRAM transfer histories, the kernel-bless
// statistics, and the idle-skip, vsync-query and data-shard switches.
//
// State: the cached PSX_RELAX_ALIGNMENT reading (read once, at first use).
// Every other value belongs to the module that owns it. Emulation thread
// only.
// Invariants: every reply begins with "id" and "ok"; a switch argument
// changes a setting only when it is exactly 0 or 1; list replies are cut to
// their fixed buffers while their counts stay whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/data_shards.h"
#include "core/hooks/device_calls.h"
#include "core/util/env_switch.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/cpu/load_accel.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"
#include "host/frame/input_probes.h"
#include "host/frame/present_ring.h"
#include "runcode/interp_stats.h"
#include "ui/psx_savestate_host.h"

namespace {

// A reply of "{"id":..,"ok":true," + members + "}" whose members a getter
// writes into a heap buffer of the given size.
void reply_members(int id, size_t size, const char* oom, int (*getter)(char*, int)) {
  char* buf = static_cast<char*>(std::malloc(size));
  if (!buf) return send_err(id, oom);
  buf[0] = '\0';
  getter(buf, static_cast<int>(size));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
  std::free(buf);
}

// True for the switch values a command applies (compared as unsigned, so
// -1 and anything but 0 and 1 leave the setting).
bool is_switch(int v) { return static_cast<unsigned>(v) <= 1u; }

int relax_alignment() {
  static const int on = env_switch_on("PSX_RELAX_ALIGNMENT");
  return on;
}

}  // namespace

extern "C" {

void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, size_t count) {
  if (!buf || !pos || *pos >= size) return;
  ReplyText t{buf, size, *pos};
  t.put("[");
  // A word takes at most 13 characters, so "]" always fits after the last.
  for (size_t i = 0; i < count && t.len + 16 < size; ++i) t.put("%s\"0x%08X\"", i ? "," : "", words[i]);
  t.put("]");
  *pos = t.len;
}

// ---- Host input ------------------------------------------------------------

void handle_pad_devices(int id, const char*) { reply_members(id, 8192, "oom", psx_host_pad_devices_json); }

void handle_input_lag(int id, const char* req) {
  if (json_get_int(req, "reset", 0) != 0) {
    psx_host_lag_reset();
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"reset\":true}", id);
  }
  reply_members(id, 16384, "oom", psx_host_lag_json);
}

void handle_savestate_input_trace(int id, const char* req) {
  const int count = json_get_int(req, "count", 64);
  const size_t size = 98304;
  char* buf = static_cast<char*>(std::malloc(size));
  if (!buf || psx_savestate_trace_json(buf, size, count) <= 0) {
    std::free(buf);
    return send_err(id, "trace unavailable");
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
  std::free(buf);
}

// ---- Interpreter, interrupts and counters ------------------------------------

void handle_unaligned_stats(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"relaxed\":%d,\"loads\":%llu,\"stores\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_addr\":\"0x%08X\"}",
      id, relax_alignment(), static_cast<unsigned long long>(g_interp_unaligned_load),
      static_cast<unsigned long long>(g_interp_unaligned_store), g_interp_unaligned_last_pc,
      g_interp_unaligned_last_addr);
}

void handle_cycles_to_next_event(int id, const char*) {
  const uint32_t mask = psx_i_mask;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,\"timers\":%u,"
      "\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
      id, psx_i_stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask),
      dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

void handle_vblank_rate(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,\"doff_min\":%d,"
      "\"doff_max\":%d,\"doff_cnt\":%d}",
      id, static_cast<unsigned long long>(g_vblank_raise_count),
      static_cast<unsigned long long>(g_vblank_deliver_count),
      static_cast<unsigned long long>(g_pollhack_vblank_count), g_doff_min_last, g_doff_max_last, g_doff_cnt_last);
}

// ---- Transfer histories ------------------------------------------------------

void handle_a0_history(int id, const char*) {
  const size_t size = 65536;
  char* buf = static_cast<char*>(std::malloc(size));
  if (!buf) return send_err(id, "OOM");
  const int count = gpu_get_a0_count();
  ReplyText t{buf, size, 0};
  t.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
  for (int i = 0; i < count && t.len <= 65035; ++i) {
    uint32_t x = 0, y = 0, w = 0, h = 0, fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0,
             a1 = 0, frame = 0, stk[10] = {};
    if (!gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words)) break;
    gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
    gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
    t.put("%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%u,"
          "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
          "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":",
          i ? "," : "", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame);
    append_word_array(buf, size, &t.len, stk, 10);
    t.put("}");
  }
  t.put("]}");
  debug_server_send_line(buf);
  std::free(buf);
}

void handle_c0_history(int id, const char*) {
  char buf[8192];
  const int count = gpu_get_c0_count();
  ReplyText t{buf, sizeof buf, 0};
  t.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, count);
  for (int i = 0; i < count && t.len < 7892; ++i) {
    uint32_t x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
    if (!gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads)) break;
    t.put("%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
          "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%u}",
          i ? "," : "", i, x, y, w, h, func, sp, s1, fw0, fw1, reads);
  }
  t.put("]}");
  debug_server_send_line(buf);
}

// ---- Accelerator switches and statistics ---------------------------------------

void handle_kernel_bless(int id, const char*) {
  PsxKernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
      "\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,\"patch_skips\":%llu}",
      id, static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(s.clean),
      static_cast<unsigned long long>(s.mismatch), static_cast<unsigned long long>(s.native_hits),
      static_cast<unsigned long long>(s.verifies), static_cast<unsigned long long>(s.invalidations),
      static_cast<unsigned long long>(s.patch_ranges), static_cast<unsigned long long>(s.patch_skips));
}

void handle_idle_skip(int id, const char* req) {
  const int enable = json_get_int(req, "enable", -1);
  if (is_switch(enable)) g_idle_skip_enabled = enable;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_quantum\":%u}",
      id, g_idle_skip_enabled, static_cast<unsigned long long>(g_idle_skip_count),
      static_cast<unsigned long long>(g_idle_skip_cycles), g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

void handle_vsync_query_hle(int id, const char* req) {
  const int enable = json_get_int(req, "enable", -1), horizon = json_get_int(req, "horizon", -1),
            extra = json_get_int(req, "extra", -1);
  if (is_switch(enable)) psx_vsync_query_hle_set_enabled(enable);
  if (is_switch(horizon)) psx_vsync_query_hle_set_horizon_enabled(horizon);
  if (is_switch(extra)) psx_vsync_query_hle_set_extra_horizon_enabled(extra);
  char buf[512] = "";
  psx_vsync_query_hle_stats_json(buf, sizeof buf);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

void handle_data_shards(int id, const char* req) {
  const int enable = json_get_int(req, "enable", -1);
  if (is_switch(enable)) ds_set_enabled(enable);
  char buf[1024] = "";
  ds_stats_json(buf, sizeof buf);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

}  // extern "C"
