// The boot write log, the all-writes ring and the transition ring (see
// write_logs.h).
//
// State: the boot log (262,144 entries, stored count, total seen), the
// all-writes ring (4,194,304 entries, head, sequence), the transition ring
// (1,048,576 entries at slot seq mod capacity, sequence) and the boot and
// transition range counts (only reported). Emulation thread only; the
// freeze-dump writer reads the all-writes ring from a signal handler
// without locks.
// The write check feeds all three with the stores its range table selects:
// the boot log keeps the first of them, the all-writes ring the latest, the
// transition ring those that changed the value.
// Invariants: the logs exist once the server started and are never freed;
// the boot log's stored count never passes its capacity.
#include "debug/write_logs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "debug/reply_text.h"
#include "debug/trace_ring.h"

namespace {

// Turns each selected guest store into up to three log entries and answers the commands that dump,
// summarise, count and clear them. write_logs_start maps the memory first; without it the feeders
// drop their entries and the dumps answer with an error. Slots, windows and reported ranges are
// all derived from the counters below, so a counter and the entries it describes have to be reset
// together. The dumps share one path: parse the address filter, clamp the count, allocate a reply
// sized for that count, walk the log, then send and free the reply.
WriteTraceEntry* s_wtrace_boot = nullptr;
// Doubles as the next free slot. It stops at the capacity while the total keeps counting, so total
// minus count is the number of entries dropped.
uint32_t s_wtrace_boot_count = 0;
uint64_t s_wtrace_boot_total = 0;
int32_t s_wtrace_boot_range_count = 0;
WriteTraceAllEntry* s_wtrace_all = nullptr;
// The next slot to write, which is also the oldest entry once the ring has wrapped. The transition
// ring needs no head because its slot follows from the sequence number.
uint32_t s_wtrace_all_head = 0;
uint64_t s_wtrace_all_seq = 0;
WriteTraceTransEntry* s_wtrace_trans = nullptr;
uint64_t s_wtrace_trans_seq = 0;
int32_t s_wtrace_trans_range_count = 0;

using ull = unsigned long long;

// A word of the guest stack read without side effects (0 off RAM).
uint32_t stack_word(uint32_t addr) {
  uint8_t b[4] = {};
  // A short read gives 0, so a reader of the log cannot tell an unreadable stack slot from one
  // that held zero.
  if (crash_peek_guest(addr, b, 4) != 4) return 0;
  // Guest words are little-endian; assembling them by shifts keeps the result independent of the
  // host's byte order.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The [addr_lo, addr_hi) filter of a dump, on physical addresses; no
// addr_hi means no upper bound.
struct AddrFilter {
  uint32_t lo = 0, hi = 0;
  bool has_hi = false;
  explicit AddrFilter(const char* req) {
    json_get_hex(req, "addr_lo", &lo);
    has_hi = json_get_hex(req, "addr_hi", &hi) != 0;
    // Dropping the top three bits folds the segment aliases together: 0x80012345 and 0xA0012345
    // both become 0x00012345. The addresses in the entries are compared as stored, so they must
    // already be physical.
    lo &= 0x1FFFFFFFu;
    hi &= 0x1FFFFFFFu;
  }
  // The upper bound is exclusive: 0x100 to 0x104 passes 0x100 through 0x103. has_hi is kept apart
  // from hi because a bound of 0 that was really given passes nothing, while a missing one passes
  // everything from lo up.
  bool pass(uint32_t a) const { return a >= lo && (!has_hi || a < hi); }
};

// per_entry must be an upper bound for one formatted entry, so a field added to a format string
// may need a larger figure at the caller. The extra 256 bytes hold the reply's head and tail; 256
// entries of 520 bytes give 133,376. The caller owns the buffer and must check buf for null.
ReplyText reply_buffer(size_t entries, size_t per_entry) {
  const size_t cap = entries * per_entry + 256;
  return ReplyText{static_cast<char*>(std::malloc(cap)), cap, 0};
}

// Ends the life of a reply_buffer reply: buf dangles afterwards, so nothing may be put into the
// reply after this call.
void send_free(ReplyText& o) {
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

// Prints a subset of the stored entry: the saved registers s0 to s5 and the DMA channel are left
// out. The arguments must stay in the order of the format's keys.
void put_boot_entry(ReplyText& o, const WriteTraceEntry& e, bool first) {
  o.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\","
        "\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
        first ? "" : ",", static_cast<ull>(e.seq), e.addr, e.old, e.new_value, e.ra, e.func, e.pc, e.cpu_pc, e.sp,
        e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.frame, e.w);
}

// A negative ranges value leaves the "ranges" member out, for a ring that has no such count. The
// total is also the next sequence number, so the window's ends follow from it and the capacity
// alone.
void put_stats(int id, uint64_t total, uint32_t cap, int ranges) {
  const TraceWindow w = trace_window(total, cap);
  char tail[32] = "";
  if (ranges >= 0) std::snprintf(tail, sizeof tail, ",\"ranges\":%d", ranges);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu%s}",
                        id, static_cast<ull>(total), cap, static_cast<ull>(w.oldest), static_cast<ull>(w.newest), tail);
}

// One row of the boot summary, covering all logged writes to one address. in_use is 0 in a zeroed
// row and tells a newly claimed row from one that already has data.
struct BootWriteSummary {
  uint32_t in_use, addr;
  uint64_t writes, first_seq, last_seq;
  uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func, first_frame,
      last_frame, first_w, last_w, nonzero_writes, min_new, max_new, or_new, has_ff, has_ffff;
  uint64_t first_nonzero_seq;
  // transition_count counts runs of equal written values, the first run included, and can pass 8;
  // the array below keeps only the first eight values.
  uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame, transition_count;
  uint32_t transitions[8];
};

// Folds one entry into its row; entries must come in log order, since "first" and "last" simply
// mean the order of the calls. Written values 0, 5, 5, 0xFF give writes 4, transitions 0, 5, 0xFF
// with a count of 3, nonzero_writes 3, min 0 and max 0xFF.
void summary_add(BootWriteSummary& s, const WriteTraceEntry& e, bool fresh) {
  if (fresh) {
    s = BootWriteSummary{};
    s.in_use = 1;
    s.addr = e.addr;
    s.writes = 1;
    s.first_seq = e.seq;
    s.first_new = e.new_value;
    s.first_pc = e.pc;
    s.first_ra = e.ra;
    s.first_func = e.func;
    s.first_frame = e.frame;
    s.first_w = e.w;
    // The minimum has to start from a real value; left at the zero of the reset row it could never
    // rise above 0.
    s.min_new = s.max_new = s.or_new = e.new_value;
    s.transitions[0] = e.new_value;
    s.transition_count = 1;
  } else {
    // Compares with the previously logged value, not with e.old, so a change made by a store that
    // was not logged does not show here. It must run before last_new is overwritten below.
    if (e.new_value != s.last_new) {
      // Only the array write is bounded; the count goes on, so a reader can see that values were
      // cut off.
      if (s.transition_count < 8) s.transitions[s.transition_count] = e.new_value;
      ++s.transition_count;
    }
    ++s.writes;
    s.min_new = std::min(s.min_new, e.new_value);
    s.max_new = std::max(s.max_new, e.new_value);
    s.or_new |= e.new_value;
  }
  // Shared by both branches: on a fresh row these make the last values equal to the first ones.
  s.last_seq = e.seq;
  s.last_new = e.new_value;
  s.last_pc = e.pc;
  s.last_ra = e.ra;
  s.last_func = e.func;
  s.last_frame = e.frame;
  s.last_w = e.w;
  // Tests for the exact value, not for the bits: 0x1FF does not set has_ff. Once set, the flag
  // stays set for the row.
  if (e.new_value == 0xFFu) s.has_ff = 1;
  if (e.new_value == 0xFFFFu) s.has_ffff = 1;
  if (e.new_value != 0) {
    // A count still at zero marks the first nonzero write, which is why the increment comes after
    // this test.
    if (s.nonzero_writes == 0) {
      s.first_nonzero_seq = e.seq;
      s.first_nonzero_new = e.new_value;
      s.first_nonzero_pc = e.pc;
      s.first_nonzero_frame = e.frame;
    }
    ++s.nonzero_writes;
  }
}

void put_summary(ReplyText& o, const BootWriteSummary& s, bool first) {
  o.put("%s{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
        "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
        "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
        "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
        "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
        first ? "" : ",", s.addr, static_cast<ull>(s.writes), static_cast<ull>(s.first_seq),
        static_cast<ull>(s.last_seq), s.first_new, s.last_new, s.first_pc, s.last_pc, s.first_ra, s.last_ra,
        s.first_func, s.last_func, s.first_frame, s.last_frame, s.first_w, s.last_w, s.nonzero_writes, s.min_new,
        s.max_new, s.or_new, s.has_ff ? "true" : "false", s.has_ffff ? "true" : "false");
  // An address that only ever received zeros has no first nonzero write, so these members are left
  // out instead of being printed as zeros.
  if (s.nonzero_writes)
    o.put(",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
          "\"first_nonzero_frame\":%u",
          static_cast<ull>(s.first_nonzero_seq), s.first_nonzero_new, s.first_nonzero_pc, s.first_nonzero_frame);
  o.put(",\"transitions\":[");
  // Prints at most the eight values the row holds, while transition_count next to it gives the
  // full number.
  for (uint32_t i = 0; i < std::min(s.transition_count, 8u); ++i) o.put("%s\"0x%08X\"", i ? "," : "", s.transitions[i]);
  o.put("],\"transition_count\":%u}", s.transition_count);
}

}  // namespace

extern "C" {

// A later start keeps the existing mappings and resets only the counters. Old entries stay in
// memory but are out of reach, because every reader is bounded by the counters. A log whose
// mapping failed stays null, and the next start tries again.
void write_logs_start(void) {
  if (!s_wtrace_boot) s_wtrace_boot = trace_map_ring<WriteTraceEntry>(WTRACE_BOOT_CAP);
  if (!s_wtrace_all) s_wtrace_all = trace_map_ring<WriteTraceAllEntry>(WTRACE_ALL_CAP);
  if (!s_wtrace_trans) s_wtrace_trans = trace_map_ring<WriteTraceTransEntry>(WTRACE_TRANS_CAP);
  s_wtrace_boot_count = 0;
  s_wtrace_boot_total = 0;
  s_wtrace_all_head = 0;
  s_wtrace_all_seq = 0;
  s_wtrace_trans_seq = 0;
  s_wtrace_boot_range_count = 1;
  s_wtrace_trans_range_count = 1;
}

void write_logs_feed_boot(const WriteTraceEntry* e) {
  if (!s_wtrace_boot || !e) return;
  // The number is taken before the capacity test so that dropped entries are counted too: the
  // 262,145th gets number 262,144 and is not stored.
  const uint64_t seq = s_wtrace_boot_total++;
  if (s_wtrace_boot_count >= WTRACE_BOOT_CAP) return;
  WriteTraceEntry& d = s_wtrace_boot[s_wtrace_boot_count++];
  d = *e;
  // Replaces the sequence number copied from the caller, which belongs to the caller's own ring.
  d.seq = seq;
}

void write_logs_feed_all(const WriteTraceAllEntry* e) {
  if (!s_wtrace_all || !e) return;
  WriteTraceAllEntry& d = s_wtrace_all[s_wtrace_all_head];
  d = *e;
  d.seq = s_wtrace_all_seq++;
  // The mask works as a modulo only while the capacity is a power of two; here it is 2 to the
  // 22nd.
  s_wtrace_all_head = (s_wtrace_all_head + 1) & (WTRACE_ALL_CAP - 1);
}

void write_logs_feed_trans(const WriteTraceTransEntry* e) {
  if (!s_wtrace_trans || !e) return;
  // The slot comes from the sequence number alone: entry 1,048,576 lands in slot 0 again and
  // replaces entry 0.
  WriteTraceTransEntry& d = s_wtrace_trans[s_wtrace_trans_seq % WTRACE_TRANS_CAP];
  d = *e;
  d.seq = s_wtrace_trans_seq++;
}

// Fans one store out to the logs. Each feeder copies its argument and sets its own sequence
// number, so the same store usually has different numbers in the three logs.
void write_logs_record(const WriteTraceEntry* e) {
  if (!e) return;
  write_logs_feed_boot(e);
  WriteTraceAllEntry a{};
  a.addr = e->addr;
  a.new_value = e->new_value;
  a.pc = e->pc;
  a.ra = e->ra;
  a.frame = e->frame;
  a.w = e->w;
  write_logs_feed_all(&a);
  // Leaves before the two guest stack reads below, so a store that rewrites the same value does
  // not pay for them.
  if (e->old == e->new_value) return;
  WriteTraceTransEntry t{};
  t.addr = e->addr;
  t.old = e->old;
  t.new_value = e->new_value;
  t.pc = e->pc;
  t.func = e->func;
  t.ra = e->ra;
  t.sp = e->sp;
  t.s0 = e->s0;
  t.s1 = e->s1;
  t.s2 = e->s2;
  t.s3 = e->s3;
  // The stack words are read now because the frame they belong to may be gone or overwritten by
  // the time someone dumps the ring.
  t.stk20 = stack_word(e->sp + 0x20);
  t.stk40 = stack_word(e->sp + 0x40);
  t.frame = e->frame;
  t.w = e->w;
  write_logs_feed_trans(&t);
}

// Signal-safe (see trace_freeze_array).
int debug_server_freeze_dump_wtrace_all_json(int fd, uint32_t max) {
  // An unmapped ring counts as empty, so the dump still gets a valid "[]".
  const uint64_t held = s_wtrace_all ? std::min<uint64_t>(s_wtrace_all_seq, WTRACE_ALL_CAP) : 0;
  const uint64_t n = std::min<uint64_t>(held, max);
  return trace_freeze_array(fd, n, [&](DiagText* t, uint64_t k) {
    // Starts n slots behind the head and moves forward, so the newest n entries come out oldest
    // first: with head 10 and n 3 the slots are 7, 8 and 9. Adding the capacity first keeps the
    // subtraction from going below zero when the head is small.
    const WriteTraceAllEntry& e = s_wtrace_all[(s_wtrace_all_head + WTRACE_ALL_CAP - n + k) % WTRACE_ALL_CAP];
    const TraceField f[] = {{"seq", e.seq, 'u'}, {"addr", e.addr, 'x'}, {"new", e.new_value, 'x'}, {"pc", e.pc, 'x'},
                            {"ra", e.ra, 'x'},   {"frame", e.frame, 'u'}, {"w", e.w, 'u'}};
    trace_put_object(t, f, sizeof f / sizeof f[0]);
    return true;
  });
}

// ---- Boot log ---------------------------------------------------------------

void handle_wtrace_boot_dump(int id, const char* req) {
  if (!s_wtrace_boot) return send_err(id, "boot trace not initialized");
  const AddrFilter f(req);
  // The limit applies to the entries that pass the filter, not to those scanned, and it also sets
  // the size of the reply buffer.
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 1024);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  ReplyText o = reply_buffer(static_cast<size_t>(count), 520);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id, static_cast<ull>(s_wtrace_boot_total),
        s_wtrace_boot_count);
  int emitted = 0;
  for (uint32_t k = 0; k < s_wtrace_boot_count && emitted < count; ++k) {
    // The log never wraps, so newest first is a plain mirror of the index: with 5 stored, k = 0
    // reads slot 4.
    const WriteTraceEntry& e = s_wtrace_boot[newest ? s_wtrace_boot_count - 1 - k : k];
    if (!f.pass(e.addr)) continue;
    put_boot_entry(o, e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

// Groups the stored entries by address in one pass, with rows in the order in which the addresses
// first appear. The row search is linear, so the cost is entries times distinct addresses, which
// max_addrs bounds.
void handle_wtrace_boot_summary(int id, const char* req) {
  if (!s_wtrace_boot) return send_err(id, "boot trace not initialized");
  const AddrFilter f(req);
  const int max_addrs = std::clamp(json_get_int(req, "max_addrs", 256), 1, 1024);
  // The rows must start zeroed, since in_use = 0 is what marks a row as not yet filled.
  auto* table = static_cast<BootWriteSummary*>(std::calloc(static_cast<size_t>(max_addrs), sizeof(BootWriteSummary)));
  if (!table) return send_err(id, "oom");
  int used = 0;
  bool overflow = false;
  for (uint32_t k = 0; k < s_wtrace_boot_count; ++k) {
    const WriteTraceEntry& e = s_wtrace_boot[k];
    if (!f.pass(e.addr)) continue;
    int i = 0;
    while (i < used && table[i].addr != e.addr) ++i;
    if (i == used) {
      // With the table full, only entries of new addresses are skipped; addresses that already
      // have a row are still counted in full.
      if (used == max_addrs) {
        overflow = true;
        continue;
      }
      ++used;
    }
    // True only for the row claimed just above. An entry that matches the last row later on finds
    // in_use already set and is added to it.
    summary_add(table[i], e, i == used - 1 && table[i].in_use == 0);
  }
  // Allocated after the pass, so the reply is sized by the rows really used and not by max_addrs.
  ReplyText o = reply_buffer(static_cast<size_t>(used), 1200);
  if (!o.buf) {
    std::free(table);
    return send_err(id, "oom");
  }
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[", id,
        static_cast<ull>(s_wtrace_boot_total), s_wtrace_boot_count, used, overflow ? "true" : "false");
  for (int i = 0; i < used; ++i) put_summary(o, table[i], i == 0);
  o.put("]}");
  std::free(table);
  send_free(o);
}

void handle_wtrace_boot_stats(int id, const char*) {
  // Newest comes from the total, so it keeps rising after the log is full: after 300,000 entries
  // it is 299,999, though the last one stored is 262,143.
  const TraceWindow w = trace_window(s_wtrace_boot_total, WTRACE_BOOT_CAP);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%u,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"full\":%s}",
      id, static_cast<ull>(s_wtrace_boot_total), s_wtrace_boot_count, WTRACE_BOOT_CAP, static_cast<ull>(w.newest),
      s_wtrace_boot_range_count, s_wtrace_boot_count >= WTRACE_BOOT_CAP ? "true" : "false");
}

// Since the log does not wrap, clearing is the way to make a full one record again while the
// server runs; numbering restarts at 0.
void handle_wtrace_boot_clear(int id, const char*) {
  trace_zero(s_wtrace_boot, WTRACE_BOOT_CAP * sizeof(WriteTraceEntry));
  s_wtrace_boot_count = 0;
  s_wtrace_boot_total = 0;
  send_ok(id);
}

// ---- All writes -------------------------------------------------------------

void handle_wtrace_all_dump(int id, const char* req) {
  if (!s_wtrace_all) return send_err(id, "wtrace_all not initialized");
  const AddrFilter f(req);
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 2048);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const TraceWindow w = trace_window(s_wtrace_all_seq, WTRACE_ALL_CAP);
  ReplyText o = reply_buffer(static_cast<size_t>(count), 160);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(w.total),
        static_cast<ull>(w.available));
  int emitted = 0;
  trace_ring_walk(s_wtrace_all_seq, WTRACE_ALL_CAP, s_wtrace_all_head, newest, [&](uint32_t slot) {
    const WriteTraceAllEntry& e = s_wtrace_all[slot];
    // Returning true skips the entry without counting it and lets the walk go on.
    if (!f.pass(e.addr)) return true;
    o.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"frame\":%u,"
          "\"w\":%u}",
          emitted ? "," : "", static_cast<ull>(e.seq), e.addr, e.new_value, e.pc, e.ra, e.frame, e.w);
    // False ends the walk as soon as the requested number has been written, which keeps the reply
    // within its buffer.
    return ++emitted < count;
  });
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

void handle_wtrace_all_stats(int id, const char*) { put_stats(id, s_wtrace_all_seq, WTRACE_ALL_CAP, -1); }

void handle_wtrace_all_reset(int id, const char*) {
  trace_zero(s_wtrace_all, WTRACE_ALL_CAP * sizeof(WriteTraceAllEntry));
  // Head and sequence must go back together: below capacity the walk reads from slot 0 when going
  // oldest first, so a head left elsewhere would put new entries where it does not look.
  s_wtrace_all_head = 0;
  s_wtrace_all_seq = 0;
  send_ok(id);
}

// ---- Transitions ------------------------------------------------------------

void handle_wtrace_trans_dump(int id, const char* req) {
  if (!s_wtrace_trans) return send_err(id, "wtrace_trans not initialized");
  const AddrFilter f(req);
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 2048);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const TraceWindow w = trace_window(s_wtrace_trans_seq, WTRACE_TRANS_CAP);
  // S is one past the newest sequence number and first is the oldest one still held, so the
  // readable range is [first, S).
  const uint64_t S = w.total, first = w.oldest;
  uint64_t start = first;
  char seq_lo[40];
  // seq_lo lets a client continue from a sequence number, in oldest-first order only. It is
  // clamped to [first, S]: with a total of 1,048,600 the oldest is 24, so a request for 10 starts
  // at 24, and one beyond the end gives an empty list.
  if (!newest && json_get_str(req, "seq_lo", seq_lo, sizeof seq_lo))
    start = std::min(std::max<uint64_t>(std::strtoull(seq_lo, nullptr, 0), first), S);
  ReplyText o = reply_buffer(static_cast<size_t>(count), 440);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(S),
        static_cast<ull>(w.available));
  int emitted = 0;
  // The clamp above keeps start at or below S, so this unsigned difference cannot wrap.
  for (uint64_t k = 0; k < S - (newest ? first : start) && emitted < count; ++k) {
    const uint64_t q = newest ? S - 1 - k : start + k;
    const WriteTraceTransEntry& e = s_wtrace_trans[q % WTRACE_TRANS_CAP];
    if (!f.pass(e.addr)) continue;
    o.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
          "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
          emitted ? "," : "", static_cast<ull>(e.seq), e.addr, e.old, e.new_value, e.pc, e.func, e.ra, e.sp, e.s0,
          e.s1, e.s2, e.s3, e.stk20, e.stk40, e.frame, e.w);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

void handle_wtrace_trans_stats(int id, const char*) {
  put_stats(id, s_wtrace_trans_seq, WTRACE_TRANS_CAP, s_wtrace_trans_range_count);
}

void handle_wtrace_trans_reset(int id, const char*) {
  trace_zero(s_wtrace_trans, WTRACE_TRANS_CAP * sizeof(WriteTraceTransEntry));
  // Resetting the sequence is enough to start again at slot 0, as the slot is computed from it.
  s_wtrace_trans_seq = 0;
  send_ok(id);
}

}  // extern "C"
