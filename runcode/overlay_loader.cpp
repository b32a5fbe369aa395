// The overlay loader's start-up: where the cache is, the one callback table
// handed to every library, the loader's switches (read once from the
// environment at start-up) and the native block list. It is the top part
// of the loader: it calls the cache index, the library loader and the
// dispatcher's switches, and none of them calls it.
// The state it sets is defined in overlay_loader_tables.cpp. Start-up runs
// on the host's overlay-cache worker before the game; every later call
// comes from the emulation thread, so nothing here takes a lock.
#include "runcode/overlay_loader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/machine/data_shards.h"
#include "core/hooks/diag_hooks.h"
#include "core/gte/gte.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/gte/pgxp.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader_internal.h"
#include "runcode/precise_slice.h"
#include "runcode/ws_site_hooks.h"

using namespace overlay_loader_internal;

namespace overlay_loader_internal {
namespace {

// An unset variable and one set to an empty string both come back as null, so callers need a
// single test.
const char* nonempty_env(const char* name) {
  const char* v = getenv(name);
  return v && v[0] ? v : nullptr;
}

// Reads block addresses separated by commas, spaces or tabs and passes each to
// overlay_loader_native_block_add. Base 0 makes the prefix matter: 0x means hex, a leading 0
// octal, anything else decimal. From "0x80012340,,0xA0012340" both tokens reduce to 0x00012340, so
// the second is a duplicate and the log reports one entry.
void seed_native_block(const char* text) {
  int seeded = 0;
  const char* p = text;
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  while (*p) {
    while (*p && sep(*p)) ++p;
    if (!*p) break;
    // strtoul gets no end pointer, so p still stands at the token's start; the loop below moves it
    // to the next separator, which also steps over trailing characters that are not digits.
    const uint32_t v = static_cast<uint32_t>(strtoul(p, nullptr, 0)) & 0x1FFFFFFFu;
    while (*p && !sep(*p)) ++p;
    // Zero covers text that is not a number as well as addresses that mask to 0, such as
    // 0x80000000, so address 0 cannot be blocked from the environment.
    if (v == 0) continue;
    // The add returns the unchanged count for a duplicate and -1 for a full list; only a result
    // above the old count means a new entry.
    const int before = s_block_count;
    if (overlay_loader_native_block_add(v) > before) ++seeded;
  }
  if (seeded > 0)
    loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", text);
}

void read_switches() {
  // Every switch goes back to its default here, including hot_native, which is why
  // overlay_loader_init saves that one beforehand and restores it afterwards.
  s_sw = Switches{};
  if (const char* v = nonempty_env("PSX_NATIVE_BLOCK")) seed_native_block(v);
  if (flag_env("PSX_OVERLAY_NATIVE_OFF")) {
    // This only records the choice; overlay_loader_init applies it through
    // overlay_loader_set_native_exec once the switches are read.
    s_sw.native_off = 1;
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  if (flag_env("PSX_OVERLAY_IRQ_SUPPRESS")) {
    s_sw.irq_suppress = 1;
    // Both modes set irq_suppress, and the rate tells them apart: 0 here for full suppression, at
    // least 1 in the branch below. When both variables are set, this one wins and the rate limit
    // is not read.
    s_sw.irq_ratelimit = 0;
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = nonempty_env("PSX_OVERLAY_IRQ_RATELIMIT")) {
    uint32_t n = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    // A rate of 0, or text that is not a number, becomes 1, because 0 would read as full
    // suppression.
    if (n == 0) n = 1;
    s_sw.irq_suppress = 1;
    s_sw.irq_ratelimit = n;
    loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if (const char* v = nonempty_env("PSX_OVERLAY_IRQ_BUDGET")) {
    s_sw.irq_budget = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s_sw.irq_budget);
  }
  if (flag_env("PSX_OVERLAY_IRQ_NO_CDROM")) {
    s_sw.irq_no_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (flag_env("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    s_sw.irq_defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (flag_env("PSX_OVERLAY_IRQ_POST_PUMP")) {
    s_sw.irq_post_pump = 1;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (flag_env("PSX_OVERLAY_DIFF")) {
    s_sw.shadow_diff = 1;
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = nonempty_env("PSX_OVERLAY_DIFF_ADDR")) {
    s_sw.shadow_diff_addr = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s_sw.shadow_diff_addr);
  }
}

void fill_callbacks() {
  PsxOverlayCallbacks& t = s_callbacks;
  // Clearing first means a field added to PsxOverlayCallbacks but not assigned below reaches the
  // libraries as null.
  memset(&t, 0, sizeof t);
  t.dispatch_call = overlay_dispatch_call_probed;
  t.irq_check = overlay_ci_wrapper;
  t.irq_check_at = overlay_ci_at_wrapper;
  t.advance_cycles = psx_advance_cycles;
  t.gte_execute = gte_execute;
  t.syscall = psx_syscall;
  t.unknown_dispatch = psx_unknown_dispatch;
  // The slot stays in the table though it is null: removing it would shift later ones, such as
  // native_bad_entry at slot 16.
  t.unused7 = nullptr;
  t.restore_state_escape = psx_restore_state_escape;
  // These three slots hold addresses of runtime variables, not functions, so a library reads their
  // current values through the table.
  t.call_bail = &g_psx_call_bail;
  t.bail_first = &g_psx_bail_first;
  t.bail_resolved = &g_psx_bail_resolved;
  t.ws_backdrop_x = psx_ws_backdrop_x;
  t.ws_x_margin = psx_ws_x_margin;
  t.ws_sprite_tag = psx_ws_sprite_tag;
  t.ws_backdrop_value = psx_ws_backdrop_value;
  t.native_bad_entry = psx_native_bad_entry;
  t.cyc_load_word_slow = psx_cyc_load_word_slow;
  t.cyc_load_half_slow = psx_cyc_load_half_slow;
  t.cyc_load_byte = psx_cyc_load_byte;
  t.cyc_lwc2_read = psx_cyc_lwc2_read;
  t.icache_fetch = psx_icache_fetch_fn;
  t.muldiv_set = psx_muldiv_set;
  t.muldiv_stall = psx_muldiv_stall;
  t.mult_latency_s = psx_mult_latency_s;
  t.mult_latency_u = psx_mult_latency_u;
  t.gte_stall = psx_gte_stall;
  t.gte_read = psx_gte_read;
  t.slice_block = psx_slice_block_impl;
  t.gte_read_data = gte_read_data;
  t.gte_read_ctrl = gte_read_ctrl;
  t.gte_write_data = gte_write_data;
  t.gte_write_ctrl = gte_write_ctrl;
  t.rfe_mark_escape = psx_rfe_mark_escape;
  t.ws_player_x_bound = psx_ws_player_x_bound;
  t.gte_precision_store_word = gte_precision_store_word;
  t.ws_depth_bound = psx_ws_depth_bound;
  t.ws_plane_nx = psx_ws_plane_nx;
  t.ws_xclip_bound = psx_ws_xclip_bound;
  t.ws_cull_keep_result = psx_ws_cull_keep_result;
  t.ws_aspect_cone_result = psx_ws_aspect_cone_result;
  t.ws_angle_widen = psx_ws_angle_widen;
  t.game_text_native_ok = psx_game_text_native_ok;
  t.pgxp_hooks = &pgxp_hooks_table;
  t.ws_screen_x_bound = psx_ws_screen_x_bound;
  t.mod_function_entry = psx_mod_function_entry;
}

}  // namespace
}  // namespace overlay_loader_internal

extern "C" {

// The order matters: paths and callback table come before the cache scan and the resident
// libraries, the empty block list before the switches that may seed it, and the active flag last.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash) {
  s_sw.hot_native = flag_env("PSX_RUNTIME_PERF_DIAG");
  const int hot = s_sw.hot_native;
  // A null argument is stored as an empty string, and text longer than the buffer is cut but still
  // terminated.
  snprintf(s_cache_root, sizeof s_cache_root, "%s", cache_root ? cache_root : "");
  snprintf(s_game_id, sizeof s_game_id, "%s", game_id ? game_id : "");
  s_config_hash = config_hash;
  s_canon_root_known = 0;
  ds_init(s_cache_root, s_game_id);
  fill_callbacks();
  // This has to precede read_switches, which fills the list from PSX_NATIVE_BLOCK; resetting it
  // later would drop those entries.
  s_block_count = 0;
  reset_candidates();
  // When allocation fails, the scan and the resident libraries are skipped, but the switches are
  // still read and the loader still becomes active.
  if (allocate_tables()) {
    s_cache_count = 0;
    s_cache_full_logged = false;
    scan_cache_dir();
    load_bios_resident_shards();
  } else {
    loader_log("overlay loader: out of memory for the cache index; overlays run interpreted");
  }
  read_switches();
  // Puts back the value read at the top, which read_switches has just reset with the rest of s_sw.
  s_sw.hot_native = hot;
  if (s_sw.native_off) overlay_loader_set_native_exec(0);
  g_overlay_loader_active = 1;
}

// Keeps the low 29 bits, so 0x80012340 and 0xA0012340 share one entry. Returns the number of
// entries, or -1 when a new address finds the list full. The duplicate search runs before the
// capacity test, so an address already listed succeeds even then.
int overlay_loader_native_block_add(uint32_t address) {
  const uint32_t a = address & 0x1FFFFFFFu;
  for (int i = 0; i < s_block_count; ++i)
    if (s_block[i] == a) return s_block_count;
  if (s_block_count >= kBlockCap) return -1;
  s_block[s_block_count++] = a;
  return s_block_count;
}

// Only the count drops; old values stay in s_block, but the loops here stop at the count and later
// adds overwrite them.
void overlay_loader_native_block_clear(void) { s_block_count = 0; }

// Returns the full count whatever was copied: with 5 entries and a capacity of 2, it writes 2 and
// returns 5. A null out copies nothing, which lets a caller ask for the size first.
int overlay_loader_native_block_list(uint32_t* out, int capacity) {
  for (int i = 0; out && i < capacity && i < s_block_count; ++i) out[i] = s_block[i];
  return s_block_count;
}

}  // extern "C"
