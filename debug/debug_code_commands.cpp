// Debug commands that look into run-time code: the interpreter's statistics,
// its last unsupported instruction, the instruction freeze and the register
// watches a client arms, the high-level-emulated BIOS call ring, the BIOS
// call ring and the ring of dispatches to addresses without native code;
// the PC probe set, the cycle watch, the call/return window and the window
// dumps of the machine's context rings, and the dump of dirty RAM runs, the
// host's load transitions and the overlay loader's switches.
//
// State: the PC probe slots (contiguous from 0, distinct non-zero PCs) and
// samples, the cycle watch (anchor, optional region end, hit ring of at
// most max_hits entries, 1..1024), the instruction-log gate, the freeze-on-target snapshot, the
// ra-load watch and the s3 smear watch (armed and read here; nothing in this
// build fills their snapshots, so their valid flags stay 0). Emulation
// thread only.
// Invariants: every reply is one line beginning with "id" and "ok"; a reply
// built in a heap buffer never starts an entry it may not finish (each entry
// is checked against the reply's fill limit before it is written).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "core/machine/bios_hle.h"
#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "debug/crash_trace.h"
#include "debug/debug_commands.h"
#include "debug/debug_path.h"
#include "core/timing/psx_cycles.h"
#include "debug/debug_server.h"
#include "host/frame/present_ring.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

namespace {

// Indexed by register number, so the order must stay the MIPS one: entry 29 is sp and entry 31 is
// ra. put_regs uses these texts as the JSON keys for any 32-word register array.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Lower and upper bound of the instruction-log gate, kept exactly as the client sent them: neither
// masked to a physical address nor checked for lo < hi.
uint32_t s_gate_lo = 0, s_gate_hi = 0;

// The target field is the request and the rest is the result. The result fields mean something
// only while valid is non-zero. The regs array is in kRegNames order.
struct TargetSnapshot {
  uint32_t target;
  int32_t valid;
  uint32_t pc, insn, tcb;
  uint32_t regs[32];
};
TargetSnapshot s_target_snap;

// The value field is what the client asks to watch for; the fields after valid describe the load
// that matched. Setting a new value clears valid but leaves the old result fields in place, so a
// reader must look at valid first.
struct RaLoadWatch {
  uint32_t value;
  int32_t valid;
  uint32_t load_pc, insn, before_ra, src_addr;
  uint32_t regs[32];
};
RaLoadWatch s_ra_watch;

// A window lo..hi plus one excluded value. There is no separate armed flag: the watch counts as
// armed exactly when lo < hi, so an all-zero struct is disarmed.
struct S3SmearWatch {
  uint32_t lo, hi, excl;
  int32_t valid;
  uint32_t pc, insn, s3_old, s3_new, call_target, frame;
};
S3SmearWatch s_s3_watch;

// A reply text in one heap buffer; pieces that do not fit are dropped whole.
struct Reply {
  // The buffer belongs to this struct from a successful open until send, which frees it. There is
  // no destructor, so every path that has opened a reply must end in exactly one send.
  char* buf;
  size_t cap;
  size_t len;
  // Returns false when the allocation fails, and then put and send must not be called. The
  // terminator is written at once so that even an empty reply is a valid string.
  bool open(size_t capacity) {
    buf = static_cast<char*>(std::malloc(capacity));
    cap = capacity;
    len = 0;
    if (buf) buf[0] = '\0';
    return buf != nullptr;
  }
  // Appends formatted text at len and counts it only if the whole piece and its terminator fit.
  // With 10 bytes left, a piece of 9 characters is kept and one of 10 is dropped.
  __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a result equal to the space
    // left already means the last character was cut. In that case len stays put and the terminator
    // is put back at len, which removes the partial text.
    if (n > 0 && static_cast<size_t>(n) < cap - len)
      len += static_cast<size_t>(n);
    else
      buf[len] = '\0';
  }
  void send() {
    debug_server_send_line(buf);
    std::free(buf);
    buf = nullptr;
  }
};

// An address argument given as text: hexadecimal, "0x" optional.
bool hex_arg(const char* req, const char* key, uint32_t* out) {
  // When the key is absent, out keeps its old value. Callers rely on this: they preset a default
  // and ignore the result, or use the result to tell a query from a change.
  char text[32];
  if (!json_get_str(req, key, text, sizeof text)) return false;
  *out = hex_to_u32(text);
  return true;
}

// Writes one JSON object of 32 members. The regs pointer must reach 32 words, and the caller
// writes the key in front of it.
void put_regs(Reply* r, const uint32_t* regs) {
  r->put("{");
  for (int i = 0; i < 32; ++i) r->put("%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], regs[i]);
  r->put("}");
}

// Gives 64-bit values the exact type that %llu expects, since uint64_t may be a different type of
// the same width on some hosts.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Filter shared by the summary and the record list of the BIOS call dump. A negative index matches
// every index, and without has_table every table matches. With both given, both must match, so
// index 5 with table 0xA0 rejects index 5 of table 0xB0.
bool bios_passes(const BiosCallRecord& r, int index, bool has_table, uint32_t table) {
  if (index >= 0) return r.index == static_cast<uint32_t>(index) && (!has_table || r.table == table);
  return !has_table || r.table == table;
}

// One probed address with its counters and the last values seen there. The pc field is in physical
// form because pc_probe_add masks it, so a comparison must mask the other side too.
struct PcProbeSlot {
  uint32_t pc;
  uint64_t count;
  uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
  uint32_t t0_zero, t0_nonzero;
};
struct PcProbeSample {
  uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};
constexpr int kPcProbeSlots = 16;
// Must not be below the upper clamp of 64 that handle_pc_probe_arm puts on the client's sample
// count, or the limit could exceed the array.
constexpr uint32_t kPcProbeSamples = 64;
PcProbeSlot s_pc_probe[kPcProbeSlots];
int32_t s_pc_probe_n = 0;
int32_t s_pc_probe_armed = 0;
PcProbeSample s_pc_probe_samples[kPcProbeSamples];
uint32_t s_pc_probe_sample_n = 0;
uint32_t s_pc_probe_sample_max = 32;

// Built-in address sets, written as cached-segment addresses and masked when added. The longest
// has nine entries, which leaves at least seven of the 16 slots for addresses the client names
// itself.
const uint32_t kProbeList1[] = {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10,
                                0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8};
const uint32_t kProbeList2[] = {0x80044580, 0x800440A0, 0x80044120, 0x80044154,
                                0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4};
const uint32_t kProbeList3[] = {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590,
                                0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8};
const uint32_t kProbeList4[] = {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580,
                                0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4};
const uint32_t kProbeList5[] = {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C,
                                0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580};

// Adds one address to the set, or does nothing if it is zero, already present or the set is full.
// The top three bits are dropped first, so 0x80044580 and 0xA0044580 both become 0x00044580 and
// take one slot.
void pc_probe_add(uint32_t pc) {
  pc &= 0x1FFFFFFFu;
  if (!pc || s_pc_probe_n >= kPcProbeSlots) return;
  for (int i = 0; i < s_pc_probe_n; ++i)
    if (s_pc_probe[i].pc == pc) return;
  // The slot is zeroed before its pc is set, so counters from an earlier set cannot show up under
  // a new address. The count goes up last, which keeps the slots contiguous from 0.
  s_pc_probe[s_pc_probe_n] = PcProbeSlot{};
  s_pc_probe[s_pc_probe_n++].pc = pc;
}

template <size_t N>
void pc_probe_add_list(const uint32_t (&list)[N]) {
  for (uint32_t pc : list) pc_probe_add(pc);
}

// Built-in list n: 0 none, 2 to 5 those lists, any other value list 1.
void pc_probe_add_builtin(int n) {
  switch (n) {
    case 0: break;
    case 2: pc_probe_add_list(kProbeList2); break;
    case 3: pc_probe_add_list(kProbeList3); break;
    case 4: pc_probe_add_list(kProbeList4); break;
    case 5: pc_probe_add_list(kProbeList5); break;
    default: pc_probe_add_list(kProbeList1); break;
  }
}

// The cycles field has two meanings. With only an anchor it is the absolute cycle count at the
// hit; with a region end it is the number of cycles from the anchor to the end.
struct CycleWatchHit {
  uint32_t hit_index;
  uint32_t pc;
  uint64_t cycles;
};
constexpr uint32_t kCycRing = 1024;
// The raw addresses are kept only to be echoed in replies; matching uses the physical ones. An
// end_phys of 0 selects the anchor-only mode. last_phys and last_cycle remember the previous
// observation of any address, not just of a hit.
struct CycleWatch {
  uint32_t anchor_raw, anchor_phys, end_raw, end_phys;
  uint32_t armed, hits, max_hits, in_region;
  uint64_t region_start;
  uint32_t last_phys;
  uint64_t last_cycle;
  CycleWatchHit ring[kCycRing];
};
// Starts disarmed with a hit limit of 16, the same default handle_cyc_watch uses when the client
// gives no n.
CycleWatch s_cyc = {0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, {}};

}  // namespace

extern "C" {

// Adds each address from a list split at commas, spaces, tabs or line breaks. It adds to the set
// and does not clear it, so it can follow a built-in list. A null text is ignored.
void pc_probe_parse_list(const char* text) {
  if (!text) return;
  // strtok_r writes into its input, so the list is copied first. The copy holds 511 characters;
  // text beyond that is not read.
  char copy[512];
  std::snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(static_cast<uint32_t>(std::strtoul(tok, nullptr, 0)));
}

// Replaces the whole probe set. The old set is disarmed and cleared before the arguments are read,
// so a request that names no usable address returns an error and also leaves the probe disarmed
// and empty.
void handle_pc_probe_arm(int id, const char* req) {
  s_pc_probe_armed = 0;
  std::memset(s_pc_probe, 0, sizeof s_pc_probe);
  std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
  s_pc_probe_n = 0;
  s_pc_probe_sample_n = 0;
  const int n = json_get_int(req, "n", 32);
  // Clamped to 1..64 so that the limit fits the sample array: 0 becomes 1 and 500 becomes 64.
  s_pc_probe_sample_max = static_cast<uint32_t>(n < 1 ? 1 : n > 64 ? 64 : n);
  const int sarn = json_get_int(req, "sarn_intro", 0);
  // The built-in list goes in first, so it has priority for the 16 slots and the client's own
  // addresses fill what is left. Addresses named in both places take one slot.
  pc_probe_add_builtin(sarn);
  char pcs[512];
  if (json_get_str(req, "pcs", pcs, sizeof pcs) && pcs[0]) pc_probe_parse_list(pcs);
  if (s_pc_probe_n == 0) return send_err(id, "pc_probe_arm needs pcs=... and/or sarn_intro=1..5");
  // Set only after the slots are complete and at least one exists, so an armed probe always has an
  // address to match.
  s_pc_probe_armed = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"sarn_intro\":%d}", id,
                        s_pc_probe_n, s_pc_probe_sample_max, sarn);
}

// Arms the probe from the environment in the same order as the command. When both variables are
// unset or empty it returns before touching anything, so an existing set survives.
void debug_pc_probe_arm_from_env(void) {
  const char* list = std::getenv("PSX_SARN_INTRO_PROBE");
  const char* pcs = std::getenv("PSX_PC_PROBE");
  if (!(list && *list) && !(pcs && *pcs)) return;
  s_pc_probe_armed = 0;
  std::memset(s_pc_probe, 0, sizeof s_pc_probe);
  std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
  s_pc_probe_n = 0;
  s_pc_probe_sample_n = 0;
  // atoi gives 0 for text that is not a number, and 0 selects no built-in list. Such a value arms
  // nothing unless the other variable supplies an address.
  if (list && *list) pc_probe_add_builtin(std::atoi(list));
  if (pcs && *pcs) pc_probe_parse_list(pcs);
  if (s_pc_probe_n == 0) return;
  s_pc_probe_sample_max = 48;
  s_pc_probe_armed = 1;
  std::printf("tarnwheel: pc_probe armed (%d pcs)\n", s_pc_probe_n);
  std::fflush(stdout);
}

void handle_pc_probe_dump(int id, const char*) {
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[", id,
                s_pc_probe_armed ? 1 : 0, s_pc_probe_n, s_pc_probe_sample_max, s_pc_probe_sample_n);
  debug_server_send_line(line);
  // Slots are listed in the order they were added. The comma goes in front of every element but
  // the first, so no trailing comma is left for the closing bracket.
  for (int i = 0; i < s_pc_probe_n; ++i) {
    const PcProbeSlot& p = s_pc_probe[i];
    std::snprintf(line, sizeof line,
                  "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                  "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":%u,\"last_depth\":%u,"
                  "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":%u,\"last_frame\":%u}",
                  i ? "," : "", p.pc, ull(p.count), p.t0_zero, p.t0_nonzero, p.last_t0, p.last_fp, p.last_v0,
                  p.last_mode, p.last_depth, p.last_ot_base, p.last_ot_index, p.last_frame);
    debug_server_send_line(line);
  }
  debug_server_send_line("],\"samples\":[");
  // Bounded by the array size as well as by the sample counter, so a counter that ran past the
  // array could not cause a read beyond it.
  for (uint32_t i = 0; i < s_pc_probe_sample_n && i < kPcProbeSamples; ++i) {
    const PcProbeSample& p = s_pc_probe_samples[i];
    std::snprintf(line, sizeof line,
                  "%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\",\"mode\":%u,"
                  "\"depth\":%u,\"ot_base\":\"0x%08X\",\"ot_index\":%u}",
                  i ? "," : "", p.pc, p.frame, p.t0, p.fp, p.v0, p.mode, p.depth, p.ot_base, p.ot_index);
    debug_server_send_line(line);
  }
  debug_server_send_line("]}");
}

void handle_pc_probe_clear(int id, const char*) {
  s_pc_probe_armed = 0;
  std::memset(s_pc_probe, 0, sizeof s_pc_probe);
  std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
  s_pc_probe_n = 0;
  s_pc_probe_sample_n = 0;
  send_ok(id);
}

int debug_cyc_watch_armed(void) { return s_cyc.armed ? 1 : 0; }

// Feeds one dispatch target to the watch and returns 1 while it is still armed, or 0 once it is
// disarmed. The call that records the last allowed hit therefore already returns 0.
int debug_cyc_watch_observe(uint32_t target) {
  if (!s_cyc.armed) return 0;
  const uint32_t p = target & 0x1FFFFFFFu;
  const uint64_t c = psx_get_cycle_count();
  // The same address at the same cycle as the previous observation is one event reported twice, so
  // it is not counted again. Only the directly preceding observation is compared: A, B, A at one
  // cycle counts A twice.
  if (p == s_cyc.last_phys && c == s_cyc.last_cycle) return 1;
  s_cyc.last_phys = p;
  s_cyc.last_cycle = c;
  if (s_cyc.end_phys) {
    // Only the first anchor opens the region; further anchors before the end leave region_start
    // alone. With the anchor at cycles 1000 and 1200 and the end at 1500, the hit records 500.
    if (!s_cyc.in_region && p == s_cyc.anchor_phys) {
      s_cyc.region_start = c;
      s_cyc.in_region = 1;
    } else if (s_cyc.in_region && p == s_cyc.end_phys) {
      // The entry is written before the counter moves, so hit_index starts at 0. Since max_hits is
      // at most 1024, the watch disarms before the index can wrap, and no entry is overwritten.
      s_cyc.ring[s_cyc.hits % kCycRing] = CycleWatchHit{s_cyc.hits, p, c - s_cyc.region_start};
      ++s_cyc.hits;
      s_cyc.in_region = 0;
      if (s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = 0;
    }
  } else if (p == s_cyc.anchor_phys) {
    if (s_cyc.hits < s_cyc.max_hits) {
      s_cyc.ring[s_cyc.hits % kCycRing] = CycleWatchHit{s_cyc.hits, p, c};
      ++s_cyc.hits;
    }
    if (s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = 0;
  }
  return s_cyc.armed ? 1 : 0;
}

// Starts a fresh watch. The pc argument is checked before any state changes, so a request without
// it leaves a running watch as it was.
void handle_cyc_watch(int id, const char* req) {
  uint32_t pc = 0, end = 0;
  if (!hex_arg(req, "pc", &pc)) return send_err(id, "cyc_watch requires pc");
  // The result is ignored because the preset 0 means no region end. An address whose physical form
  // is 0, such as 0x80000000, selects the anchor-only mode as well.
  hex_arg(req, "end", &end);
  const int n = json_get_int(req, "n", 16);
  std::memset(s_cyc.ring, 0, sizeof s_cyc.ring);
  s_cyc.anchor_raw = pc;
  s_cyc.anchor_phys = pc & 0x1FFFFFFFu;
  s_cyc.end_raw = end;
  s_cyc.end_phys = end & 0x1FFFFFFFu;
  s_cyc.max_hits = static_cast<uint32_t>(n < 1 ? 1 : n > 1024 ? 1024 : n);
  s_cyc.hits = s_cyc.in_region = 0;
  s_cyc.region_start = 0;
  // A masked address has at most 29 bits and can never equal this value, so the first observation
  // after arming is never mistaken for a repeat.
  s_cyc.last_phys = 0xFFFFFFFFu;
  s_cyc.last_cycle = ~0ull;
  s_cyc.armed = 1;
  g_debug_break_armed = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                        "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                        id, s_cyc.anchor_raw, s_cyc.anchor_phys, s_cyc.end_raw, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0,
                        s_cyc.max_hits);
}

// Reads the watch without changing it, so it can be polled while hits are still coming in. Entry
// order is hit order, because the ring never wraps.
void handle_cyc_watch_dump(int id, const char*) {
  char line[256];
  std::snprintf(line, sizeof line,
                "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                id, s_cyc.anchor_raw, s_cyc.anchor_phys, s_cyc.end_raw, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0,
                s_cyc.armed ? 1 : 0, s_cyc.max_hits, s_cyc.hits);
  debug_server_send_line(line);
  for (uint32_t i = 0; i < s_cyc.hits && i < kCycRing; ++i) {
    const CycleWatchHit& h = s_cyc.ring[i];
    std::snprintf(line, sizeof line, "%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "",
                  h.hit_index, h.pc, ull(h.cycles));
    debug_server_send_line(line);
  }
  debug_server_send_line("]}");
}

void handle_cyc_watch_clear(int id, const char*) {
  // The hit limit is carried over the wipe so that a dump after a clear still shows it. The next
  // handle_cyc_watch sets its own limit.
  const uint32_t keep = s_cyc.max_hits;
  std::memset(&s_cyc, 0, sizeof s_cyc);
  s_cyc.max_hits = keep;
  send_ok(id);
}

void handle_dirty_ram_stats(int id, const char*) {
  Reply r;
  if (!r.open(65536)) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
        "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
        id, ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
        ull(g_dirty_ram_guard_yields), ull(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap());
  // Empty table slots are skipped below, so the loop index cannot tell whether an entry is the
  // first one written; this flag decides the comma.
  bool first = true;
  // Stops while 2049 of the 65536 bytes are still free. That space is for the bitmaps and text
  // statistics that follow, which would otherwise be dropped and leave the JSON unclosed.
  for (uint32_t i = 0; i < DIRTY_PC_TABLE_SIZE && r.len <= 63487; ++i) {
    const DirtyPcStat& s = g_dirty_ram_pc_table[i];
    if (!s.pc || !s.entries) continue;
    // The JSON names do not follow the field names: "hits" carries entries, while "entries"
    // carries fresh_entries. A client reading the reply must go by this mapping.
    r.put("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
          "\"ext_ra\":\"0x%08X\"}",
          first ? "" : ",", s.pc, ull(s.entries), ull(s.insns), ull(s.fresh_entries), s.resident_crc,
          static_cast<unsigned>(s.resident_known), s.entry_ra);
    first = false;
  }
  r.put("],\"dirty_bitmap_words\":[");
  for (uint32_t i = 0; i < 16 && r.len <= 65471; ++i) r.put("%s\"0x%08X\"", i ? "," : "", dirty_ram_get_bitmap_word(i));
  uint64_t mismatches = 0;
  // Filled in the order in which it is printed below: range, length, mismatch address, live word,
  // reference word. It starts as zeros, as does the counter.
  uint32_t last[5] = {0, 0, 0, 0, 0};
  dirty_ram_text_exact_mismatch_stats(&mismatches, last);
  r.put("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
        "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
        "\"text_exact_last_live\":\"0x%08X\",\"text_exact_last_ref\":\"0x%08X\",\"text_modified_bitmap_words\":[",
        ull(dirty_ram_text_native_blocked()), dirty_ram_text_diverged_pages(), ull(mismatches), last[0], last[1],
        last[2], last[3], last[4]);
  for (uint32_t i = 0; i < 16 && r.len <= 65471; ++i)
    r.put("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_modified_bitmap_word(i));
  r.put("],\"text_diverged_bitmap_words\":[");
  for (uint32_t i = 0; i < 16 && r.len <= 65471; ++i)
    r.put("%s\"0x%08X\"", i ? "," : "", dirty_ram_text_diverged_bitmap_word(i));
  r.put("]}");
  r.send();
}

void handle_dirty_ram_unsupported(int id, const char*) {
  // The reason pointer may be null, and then an empty text is shown. It is escaped because it
  // lands inside a JSON string.
  const char* reason = g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "";
  char esc[256];
  json_escape_string(esc, sizeof esc, reason);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
      "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}",
      id, ull(g_dirty_ram_aborts), ull(g_dirty_ram_unsupported_midblock), g_dirty_ram_last_unsupported_entry,
      g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns,
      g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, esc);
}

// Each bound changes only if it is given, so one side can be moved alone, and a request with
// neither simply reads the gate back.
void handle_dirty_insn_gate(int id, const char* req) {
  uint32_t v = 0;
  if (hex_arg(req, "lo", &v)) s_gate_lo = v;
  if (hex_arg(req, "hi", &v)) s_gate_hi = v;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, s_gate_lo,
                        s_gate_hi);
}

// Re-arms the freeze on the nth execution of an address. Every call resets the counter, unfreezes
// the log and sets nth, to 1 if it is not given, even when addr is missing and the old address
// stays. To look without resetting, use handle_insn_freeze_status.
void handle_insn_freeze(int id, const char* req) {
  uint32_t addr = 0;
  if (hex_arg(req, "addr", &addr)) g_insn_freeze_addr = addr & 0x1FFFFFFFu;
  g_insn_freeze_nth = static_cast<uint32_t>(json_get_int(req, "nth", 1));
  g_insn_freeze_count = 0;
  g_insn_log_frozen = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_insn_freeze_addr,
                        g_insn_freeze_nth);
}

void handle_insn_freeze_status(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,\"insn_log_seq\":%llu}",
      id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen ? 1 : 0,
      ull(g_dirty_ram_insn_log_seq));
}

// Sets the target if one is given. In any case it unfreezes the log and marks the old snapshot
// invalid. The target is stored unmasked, unlike the address in handle_insn_freeze, so segment
// bits count.
void handle_insn_freeze_target(int id, const char* req) {
  uint32_t target = 0;
  if (hex_arg(req, "target", &target)) s_target_snap.target = target;
  g_insn_log_frozen = 0;
  s_target_snap.valid = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, s_target_snap.target);
}

void handle_insn_freeze_snapshot(int id, const char*) {
  Reply r;
  if (!r.open(4096)) return send_err(id, "oom");
  const TargetSnapshot& s = s_target_snap;
  r.put("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"regs\":",
        id, s.valid, s.pc, s.insn, s.tcb, s.target);
  put_regs(&r, s.regs);
  r.put("}");
  r.send();
}

void handle_ra_load_watch(int id, const char* req) {
  uint32_t value = 0;
  // Only a request with a value changes the watch. Without one the call is a pure read, so a
  // client can poll the result without losing it.
  if (hex_arg(req, "value", &value)) {
    s_ra_watch.value = value;
    s_ra_watch.valid = 0;
  }
  Reply r;
  if (!r.open(4096)) return send_err(id, "oom");
  const RaLoadWatch& w = s_ra_watch;
  r.put("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
        "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":",
        id, w.value, w.valid, w.load_pc, w.insn, w.before_ra, w.src_addr);
  put_regs(&r, w.regs);
  r.put("}");
  r.send();
}

void handle_s3_smear_watch(int id, const char* req) {
  uint32_t lo = 0;
  // The lo argument decides between arming and reading: hi or excl without it are ignored. When lo
  // comes alone, hi becomes 0, so lo < hi fails and the reply says armed false.
  if (hex_arg(req, "lo", &lo)) {
    uint32_t hi = 0, excl = 0;
    hex_arg(req, "hi", &hi);
    hex_arg(req, "excl", &excl);
    s_s3_watch.lo = lo;
    s_s3_watch.hi = hi;
    s_s3_watch.excl = excl;
    s_s3_watch.valid = 0;
  }
  const S3SmearWatch& w = s_s3_watch;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
      "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\","
      "\"frame\":%u}",
      id, w.lo < w.hi ? "true" : "false", w.lo, w.hi, w.excl, w.valid, w.pc, w.insn, w.s3_old, w.s3_new,
      w.call_target, w.frame);
}

void handle_hle_dump(int id, const char* req) {
  const int tail = json_get_int(req, "tail", 0);
  const uint64_t total = psx_hle_ring_seq();
  // Without a positive tail only the backend state and the total are reported. This applies even
  // if since is given, so a client paging by sequence number must still pass a tail.
  if (tail <= 0)
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}", id,
        psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled() ? 1 : 0,
        psx_bios_hle_boot_turbo_active() ? 1 : 0, ull(total));
  const int fn = json_get_int(req, "fn", -1), route = json_get_int(req, "route", -1);
  const int since = json_get_int(req, "since", -1);
  // Number of records the ring can still hold. Because held never exceeds total, the subtractions
  // below cannot wrap around zero.
  const uint64_t held = total < PSX_HLE_RING_SIZE ? total : PSX_HLE_RING_SIZE;
  uint64_t start;
  if (since < 0) {
    uint64_t n = static_cast<uint64_t>(tail);
    if (n > held) n = held;
    // The window is the newest n records: with a total of 10 and a tail of 4 it covers 6 to 9. The
    // filters run afterwards, so tail limits the records looked at and not the matches returned.
    start = total - n;
  } else {
    start = static_cast<uint64_t>(since);
    // A since older than the ring is moved up to the oldest record held, and the reply's start
    // shows where it really began. A since at or beyond the total gives an empty list.
    if (start < total - held) start = total - held;
  }
  const size_t cap = 8u << 20;
  Reply r;
  if (!r.open(cap)) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, ull(total), ull(start));
  int truncated = 0;
  bool first = true;
  for (uint64_t s = start; s < total; ++s) {
    const PsxHleRecord* e = psx_hle_ring_entry(s);
    if (!e) continue;
    if (route >= 0 && e->outcome != static_cast<uint32_t>(route)) continue;
    if (fn >= 0 && e->function != static_cast<uint32_t>(fn)) continue;
    // Leaves 512 of the 8388608 bytes free, which is enough for one more entry and the closing
    // text. The check comes after the filters, so truncated is set only when a matching record was
    // left out.
    if (r.len > 8388096) {
      truncated = 1;
      break;
    }
    r.put("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
          "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
          first ? "" : ",", ull(e->seq), ull(e->first_cycle), ull(e->last_cycle), e->vector, e->function, e->a0, e->a1,
          e->a2, e->a3, e->ra, e->result, e->repeat, e->tcb, static_cast<unsigned>(e->in_exception),
          static_cast<unsigned>(e->outcome));
    first = false;
  }
  r.put("],\"truncated\":%d}", truncated);
  r.send();
}

// Without a positive tail this lists how often each table and index pair was called; with one it
// lists the newest calls. The same index and table filters apply to both forms.
void handle_bioscall_dump(int id, const char* req) {
  const int tail = json_get_int(req, "tail", 0);
  const int index = json_get_int(req, "index", -1);
  char text[32];
  const bool has_table = json_get_str(req, "table", text, sizeof text) != nullptr;
  // Parsed with base 0, so 0xA0 and 160 name the same table, while a bare A0 would read as 0.
  const uint32_t table = has_table ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0;
  const uint64_t total = g_bioscall_seq;
  Reply r;
  if (!r.open(2u << 20)) return send_err(id, "oom");
  if (tail <= 0) {
    r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"counts\":[", id, ull(total),
          g_bioscall_distinct_count);
    bool first = true;
    for (uint32_t i = 0; i < CRASH_TRACE_BIOS_DISTINCT && r.len <= 2096896; ++i) {
      const BiosCallDistinct& d = g_bioscall_distinct[i];
      if (!d.count) continue;
      // A counter entry has no call record of its own, so its table and index are copied into an
      // empty one to pass through the same filter as the ring entries.
      BiosCallRecord probe{};
      probe.table = d.table;
      probe.index = d.index;
      if (!bios_passes(probe, index, has_table, table)) continue;
      r.put("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", d.table, d.index, ull(d.count));
      first = false;
    }
    r.put("]}");
    return r.send();
  }
  uint64_t n = static_cast<uint64_t>(tail);
  // Limited by both the ring size and the total. The first keeps overwritten records out of the
  // list, and the second keeps total - n from wrapping below zero.
  if (n > CRASH_TRACE_RING_SIZE) n = CRASH_TRACE_RING_SIZE;
  if (n > total) n = total;
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"entries\":[", id, ull(total), ull(n));
  bool first = true;
  for (uint64_t s = total - n; s < total && r.len <= 2096640; ++s) {
    // The mask equals a modulo only because the ring size is a power of two; another size would
    // read the wrong slots.
    const BiosCallRecord& e = g_bioscall_ring[s & (CRASH_TRACE_RING_SIZE - 1)];
    if (!bios_passes(e, index, has_table, table)) continue;
    r.put("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
          first ? "" : ",", ull(e.seq), e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra, e.current_func,
          static_cast<unsigned>(e.in_exception), e.frame);
    first = false;
  }
  r.put("]}");
  r.send();
}

// With a positive tail this lists the newest dispatches and changes nothing. Without one it lists
// addresses by count, which uses up the distinct table and rebuilds it before the reply is sent.
void handle_unknown_dispatch_log(int id, const char* req) {
  const int tail = json_get_int(req, "tail", 0);
  const uint64_t total = g_unknown_dispatch_seq;
  const uint64_t held = total < CRASH_TRACE_RING_SIZE ? total : CRASH_TRACE_RING_SIZE;
  Reply r;
  if (!r.open(2u << 20)) return send_err(id, "oom");
  if (tail > 0) {
    const uint64_t n = static_cast<uint64_t>(tail) < held ? static_cast<uint64_t>(tail) : held;
    r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"tail\":%llu,\"entries\":[", id, ull(total),
          g_unknown_dispatch_distinct_count, ull(n));
    for (uint64_t s = total - n; s < total && r.len <= 2096896; ++s) {
      const UnknownDispatchEntry& e = g_unknown_dispatch_ring[s & (CRASH_TRACE_RING_SIZE - 1)];
      r.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u}",
            s > total - n ? "," : "", ull(e.seq), e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    r.put("]}");
    return r.send();
  }
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"summary\":[", id, ull(total),
        g_unknown_dispatch_distinct_count);
  // Selection by repeated maximum: each pass finds the highest remaining count, writes it and sets
  // it to 0. Counts of 5, 9 and 2 come out as 9, 5, 2. It ends after 200 addresses or when no
  // count is left.
  for (int listed = 0; listed < 200 && r.len <= 2097024; ++listed) {
    UnknownDispatchDistinct* best = nullptr;
    for (uint32_t i = 0; i < CRASH_TRACE_UNKNOWN_DISTINCT; ++i) {
      UnknownDispatchDistinct& d = g_unknown_dispatch_distinct[i];
      // The strict comparison lets the earlier slot win a tie, so equal counts keep table order.
      if (d.count && (!best || d.count > best->count)) best = &d;
    }
    if (!best) break;
    r.put("%s{\"phys\":\"0x%08X\",\"count\":%llu}", listed ? "," : "", best->phys, ull(best->count));
    // Taking the entry out is what makes the next pass find the next highest. It destroys the
    // table, which is why the rebuild below must follow.
    best->count = 0;
  }
  r.put("]}");
  // Rebuild the distinct table from what the ring still holds; a free slot
  // is one with count 0, so address 0 is counted like any other.
  std::memset(g_unknown_dispatch_distinct, 0, sizeof g_unknown_dispatch_distinct);
  g_unknown_dispatch_distinct_count = 0;
  // Counts now cover only dispatches still in the ring. An address whose dispatches have all been
  // overwritten appears in this summary for the last time.
  for (uint64_t s = total - held; s < total; ++s)
    crash_trace_unknown_distinct_count(g_unknown_dispatch_ring[s & (CRASH_TRACE_RING_SIZE - 1)].phys);
  r.send();
}

// Entry points for translated code; nothing is recorded through them here,
// so the probe counters, samples and probe trace stay empty.
void debug_server_log_probe(void) {}
void debug_server_cyc_observe(void) {}
void debug_server_trace_dispatch(void) {}

void handle_probe_trace(int id, const char* req) {
  // Nothing feeds the probe trace, so no record is ever held.
  const int count = json_get_int(req, "count", 200);
  (void)count;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_probe_clear(int id, const char*) { send_ok(id); }

// Lists what the ring still holds, oldest first. Sequence numbers run on without end and a modulo
// maps them to slots, so the list starts at total - n.
void handle_d44_ring(int id, const char*) {
  const uint64_t total = g_d44_seq;
  const uint64_t n = total < PSX_D44_RING_SIZE ? total : PSX_D44_RING_SIZE;
  Reply r;
  if (!r.open(8192)) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  for (uint64_t s = total - n; s < total; ++s) {
    const PsxD44Record& e = g_d44_ring[s % PSX_D44_RING_SIZE];
    r.put("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"dma_depth\":%d,"
          "\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          s > total - n ? "," : "", ull(e.seq), e.frame, e.old_value, e.new_value, e.store_pc, e.dma_depth, e.dma_ch,
          e.dma_madr, e.dma_bcr);
  }
  r.put("]}");
  r.send();
}

void handle_irqctx_ring(int id, const char* req) {
  const int frame_lo = json_get_int(req, "frame_lo", -1), frame_hi = json_get_int(req, "frame_hi", -1);
  // The count picks the newest records before the frame filter is applied. A request for 128
  // records within a frame range may therefore return fewer; the emitted field gives the real
  // number.
  int count = json_get_int(req, "count", 128);
  count = count < 1 ? 1 : count > static_cast<int>(PSX_IRQCTX_RING_SIZE) ? static_cast<int>(PSX_IRQCTX_RING_SIZE) : count;
  const uint64_t total = g_irqctx_seq;
  const uint64_t n = total < static_cast<uint64_t>(count) ? total : static_cast<uint64_t>(count);
  // Room is planned at 410 bytes per record, and writing stops once the text reaches that limit.
  // The extra 1024 bytes hold the entry begun just below it, which stays under 600 bytes, and the
  // closing text.
  const size_t limit = 410u * static_cast<size_t>(n);
  Reply r;
  if (!r.open(limit + 1024)) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  unsigned emitted = 0;
  for (uint64_t s = total - n; s < total && r.len < limit; ++s) {
    const PsxIrqCtxRecord& e = g_irqctx_ring[s % PSX_IRQCTX_RING_SIZE];
    // Compared as a signed number because the bounds are signed and a negative bound means no
    // bound on that side.
    const int32_t f = static_cast<int32_t>(e.frame);
    if ((frame_lo >= 0 && f < frame_lo) || (frame_hi >= 0 && f > frame_hi)) continue;
    r.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
          "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
          "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
          "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
          "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
          emitted ? "," : "", ull(e.seq), ull(e.cycle), e.frame, e.vblank, e.word_79d44, e.cdrom_dma_active,
          static_cast<int32_t>(e.dma_depth), e.sr, e.i_stat, e.i_mask, e.resume_pc, e.epc, e.exit_pc, e.reason, e.match,
          e.restored, e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved, e.ra_exit, e.ra_saved, e.redispatches, e.sp,
          e.pump_site);
    ++emitted;
  }
  r.put("],\"emitted\":%u}", emitted);
  r.send();
}

void handle_sp_ring(int id, const char* req) {
  int count = json_get_int(req, "count", 64);
  count = count < 1 ? 1 : count > static_cast<int>(PSX_SPDOM_RING_SIZE) ? static_cast<int>(PSX_SPDOM_RING_SIZE) : count;
  const uint64_t total = g_spdom_seq;
  const uint64_t n = total < static_cast<uint64_t>(count) ? total : static_cast<uint64_t>(count);
  Reply r;
  // Each record gets 256 bytes and one extra share covers the header and closing text, so 64
  // records need 16640. An entry is at most 181 characters, so the loop needs no fill check. A
  // longer format must keep below that share.
  if (!r.open(256 * (n + 1))) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  for (uint64_t s = total - n; s < total; ++s) {
    const SpDomainEntry& e = g_spdom_ring[s % PSX_SPDOM_RING_SIZE];
    r.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
          s > total - n ? "," : "", ull(e.seq), ull(e.cycle), e.frame, e.prev_sp, e.new_sp, e.target, e.ra, e.tcb);
  }
  r.put("]}");
  r.send();
}

void handle_disp_ring(int id, const char* req) {
  int count = json_get_int(req, "count", 64);
  count = count < 1 ? 1 : count > static_cast<int>(PSX_DISP_TAIL_SIZE) ? static_cast<int>(PSX_DISP_TAIL_SIZE) : count;
  const uint64_t total = g_disp_tail_seq;
  const uint64_t n = total < static_cast<uint64_t>(count) ? total : static_cast<uint64_t>(count);
  Reply r;
  // The same scheme with 160 bytes per record; an entry with all numbers at full width takes 116
  // characters. Widening the format means checking this figure again.
  if (!r.open(160 * (n + 1))) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  for (uint64_t s = total - n; s < total; ++s) {
    const DispatchTailEntry& e = g_disp_tail[s % PSX_DISP_TAIL_SIZE];
    // The sequence number comes from the loop counter, because the ring slot is found from it.
    r.put("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
          s > total - n ? "," : "", ull(s), ull(e.cycle), e.target, e.ra, e.sp);
  }
  r.put("]}");
  r.send();
}

// One command with several forms, tested in this order: disarm, then lo with hi to arm, then lo
// alone, then the dump. A hi without lo changes nothing and falls through to the dump.
void handle_callret_watch(int id, const char* req) {
  char text[32];
  const bool disarm = json_get_str(req, "disarm", text, sizeof text) &&
                      (std::strcmp(text, "true") == 0 || json_get_int(req, "disarm", 0) != 0);
  if (disarm) {
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
  }
  uint32_t lo = 0, hi = 0;
  if (hex_arg(req, "lo", &lo)) {
    if (hex_arg(req, "hi", &hi)) {
      g_callret_lo = lo;
      g_callret_hi = hi;
      // Restarting the sequence hides records of the previous window, because the dump lists only
      // records below this counter.
      g_callret_seq = 0;
      // The window is stored even if it is empty, but the reply then says armed false with a note,
      // so the client does not wait for records that cannot come.
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id,
                                   lo, hi, lo < hi ? "true" : "false",
                                   lo < hi ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    }
    // A lone non-zero lo is refused and the old window stays armed. A lone lo of 0 is accepted as
    // the older way to disarm.
    if (lo != 0)
      return debug_server_send_fmt(
          "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
          "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n",
          id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi);
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
        "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
        id);
  }
  const uint64_t total = g_callret_seq;
  // The ring has 64 slots, the same number as in the modulo below; both must change together with
  // the ring.
  const uint64_t n = total < 64 ? total : 64;
  Reply r;
  if (!r.open(600 * (n + 1))) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
        callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi, ull(total));
  for (uint64_t s = total - n; s < total; ++s) {
    const CallretRecord& e = g_callret_ring[s % 64];
    r.put("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
          "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
          "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
          "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
          s > total - n ? "," : "", ull(e.cycle), e.frame, e.call_pc, e.target, e.exit_code, e.sp, e.ra, e.r16, e.r19,
          e.exit_pc, e.exit_ra, e.exit_sp, e.exit_r16, e.exit_r19, e.exit_r2, e.call_bail, e.rfe_escape_pending,
          e.exc_escape_reason, e.in_exception, e.d_static_hits, e.d_blocks_run, e.d_exception_entries, e.func);
  }
  r.put("]}");
  r.send();
}

// Writes each run of neighbouring dirty pages to a file named after its checksum and lists the
// runs in the reply. A file that cannot be written is listed with written false, and the dump goes
// on with the next run.
void handle_overlay_dump(int id, const char* req) {
  // 512 pages of 4096 bytes cover the console's 2 MiB of main memory, one dirty bit per page.
  constexpr uint32_t kPages = 512, kPage = 4096;
  char text[512];
  // Page 152 begins at 0x98000, so by default the memory below that address is left out.
  uint32_t first = 152;
  // Rounds down to the page that contains the address. The address must be an offset into memory:
  // 0x80098000 would give a page number far above 511 and an empty list.
  if (json_get_str(req, "lo", text, 32)) first = static_cast<uint32_t>(std::strtoul(text, nullptr, 0) / kPage);
  std::string dir = "overlays";
  if (json_get_str(req, "dir", text, sizeof text)) dir = text;
  // The folder stays under the working folder and is made directly, never
  // through a command interpreter.
  if (!path_inside_working_folder(dir.c_str())) return send_err(id, "path outside the working folder");
  const uint8_t* ram = memory_get_ram_ptr();
  Reply r;
  // Two runs are parted by at least one clean page, so there are at most 256 of them and each has
  // 256 bytes of room. The 2560 bytes on top are for the folder text, whose escaped form can take
  // up to 2300.
  if (!r.open(kPages * 128 + 2560)) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  bool any = false;
  for (uint32_t page = first; page < kPages && ram;) {
    // Each bitmap word covers 32 pages. Page 152 is bit 24 of word 4.
    if (!((dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1u)) {
      ++page;
      continue;
    }
    // The run grows to the first clean page or the end of memory. It holds at least the page just
    // tested, so setting page to end afterwards always moves the loop forward.
    uint32_t end = page;
    while (end < kPages && ((dirty_ram_get_bitmap_word(end / 32) >> (end % 32)) & 1u)) ++end;
    const uint32_t addr = page * kPage, size = (end - page) * kPage;
    const uint32_t crc = crc32_compute(ram + addr, size);
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", crc);
    const std::string path = dir + "/" + name;
    bool written = false;
    DebugOutFile out;
    if (debug_out_create(path.c_str(), &out, nullptr, true)) {
      if (FILE* f = debug_out_stdio(&out)) {
        written = std::fwrite(ram + addr, 1, size, f) == size;
        // fclose writes out what is still buffered, so the file counts as written only if that
        // succeeds too. It stands first in the expression so that the stream is closed even after
        // a short write.
        written = (std::fclose(f) == 0) && written;
      }
      // A complete file is kept under its name and a partial one is discarded. Either way the
      // handle is finished here, after the stream has been closed.
      if (written)
        debug_out_close(&out);
      else
        debug_out_discard(&out);
    }
    // The file's own name (a taken name gets "-N"); the folder comes once.
    char esc[700];
    // The leaf name is used only when the file was written; otherwise the planned name is shown.
    json_escape_string(esc, sizeof esc, written ? out.leaf : name);
    r.put("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\",\"written\":%s}", any ? "," : "", addr,
          size, crc, esc, written ? "true" : "false");
    any = true;
    page = end;
  }
  const std::string shown = std::string(debug_out_folder()) + "/" + dir;
  char dir_esc[2300];
  json_escape_string(dir_esc, sizeof dir_esc, shown.c_str());
  r.put("],\"dir\":\"%s\"}", dir_esc);
  r.send();
}

void handle_load_transitions(int id, const char* req) {
  int count = json_get_int(req, "count", 128);
  count = count < 1 ? 1 : count > LOAD_TRANSITION_RING_SIZE ? LOAD_TRANSITION_RING_SIZE : count;
  const uint64_t total = load_transition_total();
  const uint64_t n = total < static_cast<uint64_t>(count) ? total : static_cast<uint64_t>(count);
  Reply r;
  if (!r.open(128 * (n + 1))) return send_err(id, "oom");
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, ull(total));
  bool first = true;
  for (uint64_t s = total - n; s < total; ++s) {
    LoadTransitionEntry e;
    // An entry that can no longer be fetched is skipped, so the list may be shorter than count and
    // the comma depends on the first flag.
    if (!load_transition_get(s, &e)) continue;
    r.put("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
          first ? "" : ",", ull(s), e.frame, e.host_ms, static_cast<unsigned>(e.read), static_cast<unsigned>(e.load),
          static_cast<unsigned>(e.turbo), static_cast<unsigned>(e.load_run));
    first = false;
  }
  r.put("]}");
  r.send();
}

void handle_overlay_rescan(int id, const char*) {
  overlay_loader_rescan();
  send_ok(id);
}

void handle_overlay_native_on(int id, const char*) {
  overlay_loader_set_native_exec(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void handle_overlay_native_off(int id, const char*) {
  overlay_loader_set_native_exec(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void handle_overlay_native_event_granularity(int id, const char* req) {
  char mode[64];
  if (!json_get_str(req, "mode", mode, sizeof mode)) return send_err(id, "missing mode (conservative|normal)");
  // Only the exact word conservative selects that mode; any other text selects normal, and the
  // reply names the mode that was set.
  const bool conservative = std::strcmp(mode, "conservative") == 0;
  g_event_step_conservative = conservative ? 1u : 0u;
  // Called after the flag is stored, so that whatever it recomputes is based on the new mode.
  psx_cycles_modes_changed();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                        conservative ? "conservative" : "normal");
}

void handle_overlay_irq_suppress_on(int id, const char*) {
  // The second argument is the rate limit. This command passes 0, while
  // handle_overlay_irq_ratelimit passes at least 1.
  overlay_loader_set_irq_suppress(1, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void handle_overlay_irq_suppress_off(int id, const char*) {
  int32_t suppress = 0, rate = 0;
  uint64_t suppressed = 0;
  // The count is read before suppression is switched off, so the reply shows what had been
  // suppressed up to this request.
  overlay_loader_get_irq_suppress(&suppress, &rate, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, ull(suppressed));
}

void handle_overlay_irq_ratelimit(int id, const char* req) {
  int n = json_get_int(req, "n", 1);
  // Raised to at least 1, because a rate of 0 is what plain suppression passes and the two
  // commands must stay distinct.
  if (n < 1) n = 1;
  overlay_loader_set_irq_suppress(1, n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

}  // extern "C"
