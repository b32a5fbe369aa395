// The parity trace and the device trace (see parity_trace.h).
//
// State: parity settings (armed, frozen, watched thread, trigger, EPC and
// state offsets, up to six watched addresses), the last writer of each
// watched word, the last current thread, the main and reads rings (131,072
// records each, slot = seq mod capacity) with their sequences; the device
// trace's armed flag, ring (1,048,576 records) and sequence. Emulation
// thread only.
// Invariants: nothing is recorded while disarmed or frozen; the rings are
// allocated (zeroed) when first armed and never freed; the parity store
// hook bit is set exactly while the trace is armed, not frozen and has a
// watched word.
#include "debug/parity_trace.h"

#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/fntrace.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "debug/store_hooks.h"

namespace {

// Records guest activity into fixed-size rings and turns the newest part of them into JSON
// replies. On the parity side, configuration picks a thread and watched words, the store path
// notes who last wrote each word, and the transition recorder copies the words together with those
// notes into the main ring, while matching loads go to a second ring. The device side is a simpler
// ring of its own, sharing only the dump helpers. Arming must come before recording because it
// allocates the rings. A trigger hit freezes the parity side until a reset, and arming again does
// not lift that.
struct Parity {
  int armed, frozen;
  uint32_t tcb, trigger, epc_off = 0x88, state_off;
  int watch_count;
  uint32_t watch[6];
  uint32_t phys[6];  // watch & 0x1FFFFFFF; 0xFFFFFFF0 for an empty slot
  // The next four arrays describe the last write that touched each watched word: its pc, cycle,
  // frame and the thread believed current. Zeros mean no write has been noted since the last
  // configuration or reset.
  uint32_t wpc[6];
  uint64_t wcy[6];
  uint32_t wf[6];
  uint32_t wt[6];
  // Refreshed by parity_trace_record, so a write is attributed to the thread seen at the latest
  // recorded hook call, not looked up at the store itself.
  uint32_t last_cur;
  // Each one is both the next sequence number and the total recorded since it was last zeroed; the
  // ring slot is derived from it.
  uint64_t seq, read_seq;
};
Parity s_p;
ParityTraceRecord* s_ring = nullptr;
ParityTraceRecord* s_reads = nullptr;

int s_dev_armed = 0;
uint64_t s_dev_seq = 0;
DeviceTraceRecord* s_dev = nullptr;

// Each ring is tested on its own, so a later arm retries just the one whose allocation failed.
void parity_alloc() {
  if (!s_ring) s_ring = static_cast<ParityTraceRecord*>(std::calloc(PARITY_TRACE_CAP, sizeof(ParityTraceRecord)));
  if (!s_reads) s_reads = static_cast<ParityTraceRecord*>(std::calloc(PARITY_TRACE_CAP, sizeof(ParityTraceRecord)));
}

// Has to be called after a change to armed, frozen or the watch list, since the hook bit is
// derived from all three. A list such as {0, X} still counts as watched, because one nonzero entry
// is enough.
void parity_hook_update() {
  bool any = false;
  for (int i = 0; i < s_p.watch_count; ++i) any |= s_p.watch[i] != 0;
  debug_store_hook_set(DEBUG_STORE_HOOK_PARITY, s_p.armed && !s_p.frozen && any);
}

// Copies the newest n records, oldest first, where n is the smallest of the total, the capacity
// and the request. With seq 131075 and count 4 it starts at sequence 131071 and reads slots
// 131071, 0, 1 and 2. A ring that was not allocated yields 0.
uint32_t copy_last(const ParityTraceRecord* ring, uint64_t seq, ParityTraceRecord* out, uint32_t count) {
  if (!out || count == 0 || !ring) return 0;
  const uint64_t n = std::min<uint64_t>({seq, PARITY_TRACE_CAP, count});
  for (uint64_t i = 0; i < n; ++i) out[i] = ring[(seq - n + i) % PARITY_TRACE_CAP];
  return static_cast<uint32_t>(n);
}

using Out = ReplyText;

// Takes the number from a JSON string. Base 0 lets strtoull accept decimal, 0x hex and
// leading-zero octal; a missing, empty or non-numeric string gives the default.
uint64_t parse_u64(const char* req, const char* key, uint64_t def) {
  char t[64];
  if (!json_get_str(req, key, t, sizeof t) || !t[0]) return def;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t, &end, 0);
  return end == t ? def : static_cast<uint64_t>(v);
}

constexpr size_t kDumpBytes = 12582912;

}  // namespace

extern "C" {

// ---- Parity trace -----------------------------------------------------------

void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count) {
  // A count of 9 becomes 6 and a negative one becomes 0, so the loops and the shift in
  // parity_trace_note_write stay within six slots.
  count = std::clamp(count, 0, 6);
  s_p.tcb = watched_tcb;
  s_p.trigger = trigger;
  s_p.epc_off = epc_off;
  s_p.state_off = state_off;
  s_p.watch_count = count;
  for (int i = 0; i < 6; ++i) {
    // Zero marks an empty slot, so guest address 0 cannot be watched. A null list empties all six
    // slots.
    s_p.watch[i] = (watch && i < count) ? watch[i] : 0;
    s_p.phys[i] = s_p.watch[i] ? (s_p.watch[i] & 0x1FFFFFFFu) : 0xFFFFFFF0u;
  }
  // The writer notes belong to the previous addresses and would be credited to the new ones if
  // kept.
  std::memset(s_p.wpc, 0, sizeof s_p.wpc);
  std::memset(s_p.wcy, 0, sizeof s_p.wcy);
  std::memset(s_p.wf, 0, sizeof s_p.wf);
  std::memset(s_p.wt, 0, sizeof s_p.wt);
  // Only the reads ring restarts here; the main ring keeps its records and sequence, and armed and
  // frozen are unchanged.
  s_p.read_seq = 0;
  parity_hook_update();
}

// Armed becomes 1 only when both rings exist, so a failed allocation leaves the trace off.
// Disarming keeps the recorded data and sequences, and a later arm continues from them.
void parity_trace_arm(int on) {
  if (on) parity_alloc();
  s_p.armed = on && s_ring && s_reads ? 1 : 0;
  parity_hook_update();
}

int parity_trace_is_armed(void) { return s_p.armed; }
int parity_trace_is_frozen(void) { return s_p.frozen; }
uint64_t parity_trace_total(void) { return s_p.seq; }
uint64_t parity_trace_reads_total(void) { return s_p.read_seq; }

// Clears data, writer notes and the freeze, but keeps the configuration and the armed flag, so an
// armed trace starts recording again at once.
void parity_trace_reset(void) {
  s_p.seq = s_p.read_seq = 0;
  s_p.frozen = 0;
  if (s_ring) std::memset(s_ring, 0, PARITY_TRACE_CAP * sizeof(ParityTraceRecord));
  if (s_reads) std::memset(s_reads, 0, PARITY_TRACE_CAP * sizeof(ParityTraceRecord));
  std::memset(s_p.wpc, 0, sizeof s_p.wpc);
  std::memset(s_p.wcy, 0, sizeof s_p.wcy);
  std::memset(s_p.wf, 0, sizeof s_p.wf);
  std::memset(s_p.wt, 0, sizeof s_p.wt);
  s_p.last_cur = 0;
  parity_hook_update();
}

const char* parity_kind_str(uint32_t kind) {
  static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind <= 6 ? names[kind] : "?";
}

// Records one transition, provided the current thread passes the filter. The thread is found
// through guest memory: the word at 0x108 is a pointer, and the word it points to identifies the
// thread. A watched thread of 0 accepts every thread.
void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         parity_trace_reader read_word, CPUState* ctx) {
  if (!s_p.armed || s_p.frozen || !read_word || !s_ring) return;
  const uint32_t pcb = read_word(ctx, 0x108);
  uint32_t cur = 0;
  if (pcb) {
    cur = read_word(ctx, pcb);
    // Stored before the filter, so that writes made while another thread runs are credited to that
    // thread and not to the watched one.
    s_p.last_cur = cur;
    if (s_p.tcb && cur != s_p.tcb) return;
  } else {
    s_p.last_cur = 0;
    // With no current thread a filtered trace has nothing to match; an unfiltered one goes on and
    // records thread 0.
    if (s_p.tcb) return;
  }
  // Every field of the slot is assigned below, so an overwritten record needs no clearing first.
  ParityTraceRecord& r = s_ring[s_p.seq % PARITY_TRACE_CAP];
  r.seq = s_p.seq;
  r.frame = parity_host_frame();
  r.kind = static_cast<uint32_t>(kind);
  r.cycle = parity_host_cycle();
  r.cur_tcb = cur;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  // Saved epc and state are read from the watched thread's block at the configured offsets;
  // without a watched thread there is no block to read and both are 0.
  r.epc = s_p.tcb ? read_word(ctx, s_p.tcb + s_p.epc_off) : 0;
  r.state = s_p.tcb ? read_word(ctx, s_p.tcb + s_p.state_off) : 0;
  for (int i = 0; i < 6; ++i) {
    r.w[i] = (i < s_p.watch_count && s_p.watch[i]) ? read_word(ctx, s_p.watch[i]) : 0;
    r.wwpc[i] = s_p.wpc[i];
    r.wwcy[i] = s_p.wcy[i];
    r.wwf[i] = s_p.wf[i];
    r.wwt[i] = s_p.wt[i];
  }
  ++s_p.seq;
  // The triggering record is kept as the last one in the ring, with kind 6 replacing the kind
  // passed in. The check sits after the thread filter, so another thread reaching the target does
  // not freeze the trace. A trigger of 0 disables it.
  if (s_p.trigger && target == s_p.trigger) {
    s_p.frozen = 1;
    r.kind = 6;
    parity_hook_update();
  }
}

// Called for guest stores; updates the writer notes of each watched word the store overlaps.
// Masking off the top three address bits makes 0x80010000 and 0xA0010000 the same word. A length
// of 0 is treated as one byte.
void parity_trace_note_write(uint32_t addr, uint32_t len, uint32_t pc) {
  if (!s_p.armed || s_p.frozen) return;
  const uint32_t a = addr & 0x1FFFFFFFu;
  const uint32_t n = len ? len : 1;
  // [a, a + n) and [w, w + 4) overlap when w - a < n (w at or after a) or
  // a - w < 4 (a after w); one pass over all six without branches.
  unsigned hit = 0;
  for (int i = 0; i < 6; ++i) {
    const uint32_t w = s_p.phys[i];
    // The unsigned differences wrap to huge values when the order is reversed, so each test covers
    // one side. A byte store at 0x10002 against a watch at 0x10000 gives a - w = 2, a hit; a
    // four-byte store at 0xFFFE gives w - a = 2, also a hit. The empty-slot value 0xFFFFFFF0 is
    // too far from a masked address to match a normal store.
    hit |= static_cast<unsigned>((w - a < n) | (a - w < 4)) << i;
  }
  // Drops slots beyond the configured count; with two watches the mask is binary 11.
  hit &= (1u << s_p.watch_count) - 1;
  if (__builtin_expect(hit == 0, 1)) return;
  for (int i = 0; i < 6; ++i) {
    if (!(hit >> i & 1)) continue;
    s_p.wpc[i] = pc;
    s_p.wcy[i] = parity_host_cycle();
    s_p.wf[i] = parity_host_frame();
    s_p.wt[i] = s_p.last_cur;
  }
}

// Logs a load that overlaps a watched word, along with that word's last writer. The load is
// treated as four bytes wide whatever its real size, and only the first matching watch is
// credited.
void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc) {
  if (!s_p.armed || s_p.frozen || !s_reads) return;
  const uint32_t a = addr & 0x1FFFFFFFu;
  int hit = -1;
  for (int i = 0; i < s_p.watch_count && hit < 0; ++i) {
    if (!s_p.watch[i]) continue;
    const uint32_t w = s_p.watch[i] & 0x1FFFFFFFu;
    if (w < static_cast<uint64_t>(a) + 4 && a < static_cast<uint64_t>(w) + 4) hit = i;
  }
  if (hit < 0) return;
  ParityTraceRecord& r = s_reads[s_p.read_seq % PARITY_TRACE_CAP];
  // Clears the reused slot, because only the matching watch's array entries are filled in below.
  r = ParityTraceRecord{};
  r.seq = s_p.read_seq;
  r.frame = parity_host_frame();
  r.cycle = parity_host_cycle();
  r.pc = pc;
  // Reads records reuse two fields: epc holds the address as accessed, unmasked, and target holds
  // the value loaded.
  r.epc = addr;
  r.target = value;
  r.w[hit] = value;
  r.wwpc[hit] = s_p.wpc[hit];
  r.wwcy[hit] = s_p.wcy[hit];
  r.wwf[hit] = s_p.wf[hit];
  r.wwt[hit] = s_p.wt[hit];
  ++s_p.read_seq;
}

uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count) { return copy_last(s_ring, s_p.seq, out, count); }
uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count) {
  return copy_last(s_reads, s_p.read_seq, out, count);
}

// ---- Device trace -----------------------------------------------------------

void device_trace_arm(int on) {
  if (on && !s_dev) s_dev = static_cast<DeviceTraceRecord*>(std::calloc(DEVICE_TRACE_CAP, sizeof(DeviceTraceRecord)));
  // The armed flag implies an allocated ring, which is why device_trace_note checks only the flag.
  s_dev_armed = on && s_dev ? 1 : 0;
}
int device_trace_is_armed(void) { return s_dev_armed; }
uint64_t device_trace_total(void) { return s_dev_seq; }

void device_trace_reset(void) {
  s_dev_seq = 0;
  if (s_dev) std::memset(s_dev, 0, DEVICE_TRACE_CAP * sizeof(DeviceTraceRecord));
}

const char* device_source_str(uint32_t source) {
  static const char* const names[] = {"vblank", "gpu",    "cdrom",  "dma", "timer0", "timer1",
                                      "timer2", "sio0",   "sio1",   "spu", "pio"};
  return source <= 10 ? names[source] : "?";
}

void device_trace_note(uint32_t source, uint32_t detail) {
  if (!s_dev_armed) return;
  // The capacity is a power of two, so the mask equals a modulo: sequence 1048577 lands in slot 1.
  DeviceTraceRecord& r = s_dev[s_dev_seq & (DEVICE_TRACE_CAP - 1)];
  r.seq = s_dev_seq++;
  // The host cycle and frame, read inline on this per-interrupt path.
  r.cycle = psx_get_cycle_count_inline();
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.source = source;
  r.detail = detail;
}

uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count) {
  if (!out || count == 0 || !s_dev) return 0;
  const uint64_t n = std::min<uint64_t>({s_dev_seq, DEVICE_TRACE_CAP, count});
  for (uint64_t i = 0; i < n; ++i) out[i] = s_dev[(s_dev_seq - n + i) & (DEVICE_TRACE_CAP - 1)];
  return static_cast<uint32_t>(n);
}

// ---- Commands -----------------------------------------------------------------

void handle_parity_ctl(int id, const char* req) {
  // Reset runs before arm, so one request carrying both starts a fresh, unfrozen trace. An arm
  // value other than 0 or 1, or none, leaves the armed state alone.
  if (json_get_int(req, "reset", 0)) parity_trace_reset();
  const int arm = json_get_int(req, "arm", -1);
  if (arm == 0 || arm == 1) parity_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}", id, s_p.armed,
                        s_p.frozen, static_cast<unsigned long long>(s_p.seq));
}

void handle_devtrace_ctl(int id, const char* req) {
  if (json_get_int(req, "reset", 0)) device_trace_reset();
  const int arm = json_get_int(req, "arm", -1);
  if (arm == 0 || arm == 1) device_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}", id, s_dev_armed,
                        static_cast<unsigned long long>(s_dev_seq));
}

void handle_parity_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", static_cast<int>(PARITY_TRACE_CAP)), 1,
                               static_cast<int>(PARITY_TRACE_CAP));
  const bool transitions = json_get_int(req, "transitions", 0) != 0;
  // Records are copied out first and formatted from the copy. If the text buffer cannot be had,
  // the copy is released before the error is sent; free accepts null.
  ParityTraceRecord* recs = static_cast<ParityTraceRecord*>(std::malloc(static_cast<size_t>(count) * sizeof(ParityTraceRecord)));
  char* buf = recs ? static_cast<char*>(std::malloc(kDumpBytes)) : nullptr;
  if (!buf) {
    std::free(recs);
    return send_err(id, "oom");
  }
  const uint32_t n = parity_trace_get(recs, static_cast<uint32_t>(count));
  Out o{buf, kDumpBytes, 0};
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
        static_cast<unsigned long long>(s_p.seq), s_p.armed, s_p.frozen, n);
  uint32_t emitted = 0;
  // Two dispatch records (kind 0) belong to one run when epc, state and all six watched words
  // agree. Other kinds are not merged.
  auto same_run = [](const ParityTraceRecord& a, const ParityTraceRecord& b) {
    return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
           std::memcmp(a.w, b.w, sizeof a.w) == 0;
  };
  // Leaves 2048 bytes for one more entry and the closing text; the break at the end of the loop
  // uses the same limit, 12582912 - 2048 = 12580864. Entries go out oldest first, and emitted
  // tells the client how many fitted.
  for (uint32_t i = 0; i < n && o.len <= kDumpBytes - 2048; ++i) {
    uint32_t reps = 1;
    if (transitions)
      while (i + 1 < n && same_run(recs[i], recs[i + 1])) ++i, ++reps;
    // A merged run is shown by its last record: five equal dispatches with sequences 10 to 14 give
    // one entry with seq 14 and reps 5.
    const ParityTraceRecord& r = recs[i];
    o.put("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\",\"pc\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\",\"target\":\"0x%08X\"",
          emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.frame, static_cast<unsigned long long>(r.cycle),
          reps, parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target);
    const uint32_t* hex_arrays[] = {r.w, r.wwpc};
    const char* hex_names[] = {"w", "wwpc"};
    for (int a = 0; a < 2; ++a) {
      o.put(",\"%s\":[", hex_names[a]);
      for (int k = 0; k < 6; ++k) o.put("%s\"0x%08X\"", k ? "," : "", hex_arrays[a][k]);
      o.put("]");
    }
    o.put(",\"wwcy\":[");
    for (int k = 0; k < 6; ++k) o.put("%s%llu", k ? "," : "", static_cast<unsigned long long>(r.wwcy[k]));
    o.put("],\"wwf\":[");
    for (int k = 0; k < 6; ++k) o.put("%s%u", k ? "," : "", r.wwf[k]);
    o.put("],\"wwt\":[");
    for (int k = 0; k < 6; ++k) o.put("%s\"0x%08X\"", k ? "," : "", r.wwt[k]);
    o.put("]}");
    ++emitted;
    if (o.len > 12580864) break;
  }
  o.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(buf);
  std::free(buf);
  std::free(recs);
}

void handle_devtrace_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 65536), 1, static_cast<int>(DEVICE_TRACE_CAP));
  // The cycle window is half open: cyc_lo is included and cyc_hi is not.
  const uint64_t lo = parse_u64(req, "cyc_lo", 0), hi = parse_u64(req, "cyc_hi", ~0ull);
  const int src = json_get_int(req, "src", -1);
  DeviceTraceRecord* recs = static_cast<DeviceTraceRecord*>(std::malloc(static_cast<size_t>(count) * sizeof(DeviceTraceRecord)));
  char* buf = recs ? static_cast<char*>(std::malloc(kDumpBytes)) : nullptr;
  if (!buf) {
    std::free(recs);
    return send_err(id, "oom");
  }
  // The filters below apply to the newest count records, not to the whole ring, so count in the
  // reply is the number examined and emitted the number that passed.
  const uint32_t n = device_trace_get(recs, static_cast<uint32_t>(count));
  Out o{buf, kDumpBytes, 0};
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
        static_cast<unsigned long long>(s_dev_seq), s_dev_armed, n);
  uint32_t emitted = 0;
  // Stops 255 bytes short of the buffer's end, room for one more event and the closing text.
  for (uint32_t i = 0; i < n && o.len < 12582657; ++i) {
    const DeviceTraceRecord& r = recs[i];
    if (r.cycle < lo || r.cycle >= hi) continue;
    if (src >= 0 && r.source != static_cast<uint32_t>(src)) continue;
    o.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}", emitted ? "," : "",
          static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle), r.frame, r.source,
          device_source_str(r.source), r.detail);
    ++emitted;
  }
  o.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(buf);
  std::free(buf);
  std::free(recs);
}

}  // extern "C"
