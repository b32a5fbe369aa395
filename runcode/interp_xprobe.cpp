// Execution probes of the interpreter for the debug server and the run
// report: the watch list of guest addresses whose calls from native code,
// and the interpreter's calls, jumps and branches to them, are noted (with
// a per-frame summary of the native calls and a trip that halts the run when
// the calls across the native/interpreter boundary pile up in one frame), the
// instruction-log marker, the entry-site report and the interpreter control
// entry points that exist only as stubs. State: the watch list (at most 32
// entries, top three address bits cleared), a ring of 16,384 notes and one
// of 512 frame summaries (allocated at the first note, slot = sequence
// modulo size), the open frame's figures and the thresholds. Emulation
// thread only. Invariant: the interpreter's switch stays on until the
// environment's list was read, then exactly while the list is not empty.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"

namespace {

constexpr int kWatchCap = 32;
constexpr uint64_t kDetailRing = 16384;
constexpr uint64_t kSummaryRing = 512;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kSiteA954 = 0x8001A954u;

struct XprobeDetail {
  uint32_t frame;
  uint64_t cycle;
  uint32_t source, target, data, sp, ra, stack, i_stat, i_mask;
  uint16_t depth;
  uint8_t op, site;
};

struct XprobeSummary {
  uint32_t frame, crossings, a954;
  int32_t depth_max;
  uint32_t stack;
  uint64_t cycles;
};

uint32_t s_xprobe_watch[kWatchCap];
int32_t s_xprobe_watch_n = 0;
int32_t s_xprobe_watch_env_done = 0;
int32_t s_xprobe_tripped = 0;
uint32_t s_xf_frame = kNone;
uint32_t s_xf_crossings = 0, s_xf_a954 = 0, s_xf_stk_max_kb = 0;
int32_t s_xf_depth_max = 0;
uint64_t s_xf_cyc_start = 0;
uint32_t s_xf_first_depth_frame = kNone;
uint64_t s_xf_first_depth_cycle = 0;
XprobeDetail* g_xdet = nullptr;
uint64_t g_xdet_seq = 0;
XprobeSummary* g_xsum = nullptr;
uint64_t g_xsum_seq = 0;

const char* const kWatchedOps[7] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

void watch_parse(const char* text) {
  s_xprobe_watch_n = 0;
  g_xprobe_interp_armed = 0;
  const char* p = text;
  while (p && s_xprobe_watch_n < kWatchCap) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
    if (!*p) break;
    char* end = nullptr;
    const unsigned long v = strtoul(p, &end, 0);
    if (end == p) break;
    s_xprobe_watch[s_xprobe_watch_n++] = uint32_t(v) & 0x1FFFFFFFu;
    g_xprobe_interp_armed = 1;
    if (!*end) break;
    p = end;
  }
}

void watch_env_once() {
  if (s_xprobe_watch_env_done) return;
  s_xprobe_watch_env_done = 1;
  const char* v = getenv("PSX_XPROBE_WATCH");
  if (v && v[0]) watch_parse(v);
  else g_xprobe_interp_armed = 0;
}

// The detail and summary rings, allocated at the first note; false when
// they cannot be.
bool rings_ready() {
  if (g_xdet) return true;
  g_xdet = static_cast<XprobeDetail*>(calloc(kDetailRing, sizeof(XprobeDetail)));
  g_xsum = static_cast<XprobeSummary*>(calloc(kSummaryRing, sizeof(XprobeSummary)));
  if (g_xdet && g_xsum) return true;
  free(g_xdet);
  free(g_xsum);
  g_xdet = nullptr;
  g_xsum = nullptr;
  return false;
}

void thresholds_env_once() {
  if (g_xprobe_env_done) return;
  g_xprobe_env_done = 1;
  const auto num = [](const char* name, int32_t* out) {
    const char* v = getenv(name);
    if (v && v[0]) *out = int32_t(strtol(v, nullptr, 10));
  };
  num("PSX_XPROBE_FRAME_TRIP", &g_xprobe_frame_trip);
  num("PSX_XPROBE_STK_KB", &g_xprobe_stk_kb);
  num("PSX_XPROBE_WARMUP", &g_xprobe_warmup);
}

bool watched(uint32_t target) {
  const uint32_t t = target & 0x1FFFFFFFu;
  for (int i = 0; i < s_xprobe_watch_n; ++i)
    if (s_xprobe_watch[i] == t) return true;
  return false;
}

void push_summary() {
  if (s_xf_frame == kNone || !g_xsum) return;
  g_xsum[g_xsum_seq++ % kSummaryRing] = XprobeSummary{s_xf_frame,      s_xf_crossings, s_xf_a954, s_xf_depth_max,
                                                       s_xf_stk_max_kb, psx_get_cycle_count() - s_xf_cyc_start};
}

// Appends to a report: text is added only while it leaves room for the
// closing text the report still owes, so a cut report parses.
struct Out {
  char* buf;
  int32_t size, len;
  bool add(int32_t keep, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    if (len + keep >= size) return false;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf + len, size_t(size - len - keep), format, ap);
    va_end(ap);
    if (n < 0 || len + n + keep >= size) {
      buf[len] = '\0';
      return false;
    }
    len += n;
    return true;
  }
};

void detail_json(Out& o, const XprobeDetail& d, bool detail, bool first, bool* ok) {
  const char* op = d.op < (detail ? 6 : 7) ? kWatchedOps[d.op] : "?";
  *ok = o.add(48, "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
              "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
              first ? "" : ",", d.frame, (unsigned long long)d.cycle, op, d.site, d.source, d.target, d.data, d.sp,
              d.ra, d.depth, d.stack) &&
        (!detail || o.add(40, ",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", d.i_stat, d.i_mask)) && o.add(8, "}");
}

}  // namespace

extern "C" {

int32_t g_xprobe_frame_trip = 0;
int32_t g_xprobe_stk_kb = 0;
int32_t g_xprobe_warmup = 0;
int32_t g_xprobe_env_done = 0;
int32_t g_mixed_depth = 0;
// Armed at start so that the first interpreted transfer reads the list.
uint32_t g_xprobe_interp_armed = 1;

DirtyInsnLogRecord g_dirty_ram_insn_log = {};
uint64_t g_dirty_ram_insn_log_seq = 0;
// The newest block-entry and flow records, read by the debug server's logs
// and the run report. This interpreter keeps no block or flow log, so they
// stay empty (count 0); the instruction log above is the one it writes.
DirtyBlockLogRecord g_dirty_ram_block_log = {};
DirtyFlowLogRecord g_dirty_ram_flow_log = {};
uint64_t g_dirty_ram_block_log_seq = 0;
uint64_t g_dirty_ram_flow_log_seq = 0;

void dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t return_address, int32_t after) {
  watch_env_once();
  if (s_xprobe_watch_n == 0 || !watched(target) || !rings_ready()) return;
  const uint32_t frame = uint32_t(s_frame_count);
  const uint64_t now = psx_get_cycle_count();
  const bool a954 = target == kSiteA954;
  if (frame == s_xf_frame) {
    ++s_xf_crossings;
    s_xf_a954 += a954;
    if (g_mixed_depth > s_xf_depth_max) s_xf_depth_max = g_mixed_depth;
  } else {
    push_summary();
    s_xf_frame = frame;
    s_xf_cyc_start = now;
    s_xf_depth_max = 0;
    s_xf_stk_max_kb = 0;
    g_mixed_depth = 0;
    s_xf_crossings = 1;
    s_xf_a954 = a954 ? 1 : 0;
  }
  if (g_mixed_depth > 0 && s_xf_first_depth_frame == kNone) {
    s_xf_first_depth_frame = frame;
    s_xf_first_depth_cycle = now;
  }
  XprobeDetail& d = g_xdet[g_xdet_seq++ % kDetailRing];
  d = XprobeDetail{frame,
                   now,
                   return_address,
                   target,
                   after ? cpu->gpr[2] : cpu->gpr[4],
                   cpu->gpr[29],
                   cpu->gpr[31],
                   0,
                   psx_i_stat,
                   psx_i_mask,
                   uint16_t(g_mixed_depth < 0 ? 0 : g_mixed_depth > 65535 ? 65535 : g_mixed_depth),
                   6,
                   uint8_t(after + 20)};
  thresholds_env_once();
  if (!s_xprobe_tripped && frame >= uint32_t(g_xprobe_warmup) && g_xprobe_frame_trip > 0 &&
      s_xf_crossings > uint32_t(g_xprobe_frame_trip)) {
    s_xprobe_tripped = 1;
    psx_fatal_halt("xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                   "threshold \xE2\x80\x94 see xprobe rings)");
  }
}

void dirty_ram_xprobe_interp_note(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t target) {
  watch_env_once();
  if (s_xprobe_watch_n == 0 || !watched(target) || !rings_ready()) return;
  // Index into the operation names: JAL, JALR, JR, J, and BR for branches.
  const uint32_t primary = word >> 26, funct = word & 0x3Fu;
  const uint8_t op = primary == 3u ? 0 : primary == 2u ? 3 : primary == 0u ? (funct == 9u ? 1 : 2) : 5;
  XprobeDetail& d = g_xdet[g_xdet_seq++ % kDetailRing];
  d = XprobeDetail{uint32_t(s_frame_count),
                   psx_get_cycle_count(),
                   pc + 8,
                   target,
                   cpu->gpr[4],
                   cpu->gpr[29],
                   cpu->gpr[31],
                   0,
                   psx_i_stat,
                   psx_i_mask,
                   uint16_t(g_mixed_depth < 0 ? 0 : g_mixed_depth > 65535 ? 65535 : g_mixed_depth),
                   op,
                   0};
}

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup) {
  g_xprobe_env_done = 1;
  g_xprobe_frame_trip = frame_trip;
  g_xprobe_stk_kb = stk_kb;
  g_xprobe_warmup = warmup;
  s_xprobe_tripped = 0;
}

void dirty_ram_xprobe_watch_set(const char* text) {
  s_xprobe_watch_env_done = 1;
  watch_parse(text);
}

int32_t dirty_ram_xprobe_watch_count(void) {
  watch_env_once();
  return s_xprobe_watch_n;
}

int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* out) {
  watch_env_once();
  if (index < 0 || index >= s_xprobe_watch_n) return 0;
  if (out) *out = s_xprobe_watch[index];
  return 1;
}

int32_t dirty_ram_xprobe_json(char* buf, int32_t size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  watch_env_once();
  thresholds_env_once();
  if (s_xf_frame != kNone) push_summary();
  Out o{buf, size, 0};
  if (!o.add(40,
             "{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
             "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
             s_xprobe_tripped, s_xf_frame, g_mixed_depth, s_xf_first_depth_frame,
             (unsigned long long)s_xf_first_depth_cycle, g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup)) {
    buf[0] = '\0';
    return 0;
  }
  // What every array still owes: "],\n    \"x\": [" twice and the end.
  const uint64_t first_det = g_xdet_seq > kDetailRing ? g_xdet_seq - kDetailRing : 0;
  o.add(36, "    \"watched\": [");
  bool ok = true;
  for (uint64_t s = first_det; g_xdet && s < g_xdet_seq && ok; ++s) {
    const XprobeDetail& d = g_xdet[s % kDetailRing];
    if (d.op != 6 && !watched(d.target)) continue;
    detail_json(o, d, false, s == first_det, &ok);
  }
  o.add(30, "],\n    \"summary\": [");
  const uint64_t first_sum = g_xsum_seq > kSummaryRing ? g_xsum_seq - kSummaryRing : 0;
  for (uint64_t s = first_sum; g_xsum && s < g_xsum_seq; ++s) {
    const XprobeSummary& m = g_xsum[s % kSummaryRing];
    if (!o.add(24, "%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", s == first_sum ? "" : ",",
               m.frame, m.crossings, m.a954, m.depth_max, m.stack, (unsigned long long)m.cycles))
      break;
  }
  o.add(14, "],\n    \"detail\": [");
  uint64_t start = g_xdet_seq;
  for (uint64_t s = first_det; g_xdet && s < g_xdet_seq; ++s)
    if (g_xdet[s % kDetailRing].frame == s_xf_frame) {
      start = s;
      break;
    }
  start = start >= first_det + 24 ? start - 24 : first_det;
  if (start == g_xdet_seq) start = g_xdet_seq >= first_det + 24 ? g_xdet_seq - 24 : first_det;
  ok = true;
  for (uint64_t s = start; g_xdet && s < g_xdet_seq && ok; ++s) detail_json(o, g_xdet[s % kDetailRing], true, s == start, &ok);
  o.add(0, "]\n  }");
  return o.len;
}

void dirty_ram_log_marker(uint32_t pc, uint32_t target, int32_t kind) {
  if (g_insn_log_frozen) return;
  memset(&g_dirty_ram_insn_log, 0, sizeof g_dirty_ram_insn_log);
  g_dirty_ram_insn_log.seq = ++g_dirty_ram_insn_log_seq;
  g_dirty_ram_insn_log.pc = pc;
  g_dirty_ram_insn_log.target = target;
  g_dirty_ram_insn_log.frame = uint32_t(s_frame_count);
  g_dirty_ram_insn_log.transferred = uint8_t(kind - 56);
}

int32_t site_json(char* buf, int32_t size, const char* name, const DispatchSiteCounter* site) {
  if (!buf || size <= 0 || !name || !site) return 0;
  buf[0] = '\0';
  Out o{buf, size, 0};
  if (!o.add(6, "  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name,
             site->max_per_frame, site->cur_frame, site->cur_count)) {
    buf[0] = '\0';
    return 0;
  }
  const uint64_t first = site->total > 32 ? site->total - 32 : 0;
  for (uint64_t s = first; s < site->total; ++s) {
    const DispatchSiteFrame& f = site->history[s % 32];
    if (!o.add(6, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", s == first ? "" : ",", f.frame, f.count,
               (unsigned long long)f.cycle))
      break;
  }
  o.add(0, "]},\n");
  return o.len;
}

int32_t dirty_ram_re954_json(char* buf, int32_t size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  int32_t len = 0;
  const struct {
    const char* name;
    const DispatchSiteCounter* site;
  } sites[] = {{"reentry_interp_8001A954", &g_site_interp},
               {"dispatch_8001A954", &g_site_dd954},
               {"dispatch_80046264", &g_site_dd264}};
  for (const auto& s : sites) {
    // A site is written whole or not at all.
    const int32_t n = site_json(buf + len, size - len, s.name, s.site);
    if (n <= 0 || buf[len + n - 1] != '\n') {
      buf[len] = '\0';
      break;
    }
    len += n;
  }
  return len;
}

// Interpreter control entry points that exist only as stubs.
void interp_init(void) {}
int32_t interp_step(void) { return 0; }
int32_t interp_run(void) { return 0; }
int32_t interp_hit_breakpoint(void) { return 0; }
int32_t interp_break_add(uint32_t) { return -1; }
int32_t interp_break_remove(uint32_t) { return 0; }
void interp_break_clear_all(void) {}
void interp_trace_enable(int32_t) {}
int32_t interp_trace_count(void) { return 0; }
int32_t interp_trace_get(int32_t, uint32_t*) { return 0; }

}  // extern "C"
