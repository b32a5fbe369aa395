// The filtered write ring (see write_trace.h).
//
// State: the ring (262,144 entries, head, sequence), the range table (64
// slots, count; slots in use contiguous from 0). Emulation thread only; the
// freeze-dump writer reads the ring from a signal handler without locks.
// Invariants: the ring exists once the server started and is never freed;
// the write-check store hook bit is set exactly while the server runs with
// the ring and at least one range in use, so with no range a store costs the bus's
// one branch; a store outside every page a range touches leaves after one
// test, and one on such a page compares only the ranges touching it.
#include "debug/write_trace.h"

#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/bus_devices.h"
#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "debug/diag_text.h"
#include "debug/store_hooks.h"
#include "debug/fn_trace.h"
#include "debug/io_trace.h"
#include "debug/thread_trace.h"
#include "debug/write_logs.h"

namespace {

// Records guest stores that hit a watched address range, each with a snapshot of the CPU
// registers, and serves the commands that edit the ranges and read the ring. The store hook calls
// debug_server_trace_write_check, which filters by page, compares the ranges, fills the slot at
// the head and passes the entry on to the write logs. The check reads tables derived from
// s_ranges, so every change to the ranges or their count must end in hook_update, which rebuilds
// them and switches the hook. Stopping only ends the recording; ring and ranges stay readable.
WriteTraceEntry* s_wtrace = nullptr;
// The next slot to write, and the oldest entry once the ring is full.
int32_t s_wtrace_head = 0;
uint64_t s_wtrace_seq = 0;
// Half-open physical ranges. The index is both the slot number clients use and the range's bit in
// the page sets.
TraceRange s_ranges[WTRACE_MAX_RANGES];
int32_t s_range_count = 0;

// Loaded again at each start, which discards ranges set by command. They take 22 of the 64 slots,
// and the count set in write_trace_start must match this array's length.
constexpr TraceRange kDefaultRanges[22] = {
    {0x00079EB0, 0x00079EC0}, {0x00079DF0, 0x00079E04}, {0x0000E044, 0x0000E054}, {0x00066940, 0x00066954},
    {0x001B6810, 0x001B6830}, {0x00007514, 0x00007518}, {0x00007528, 0x00007530}, {0x0000755A, 0x0000755C},
    {0x00007520, 0x00007524}, {0x000074A4, 0x000074A8}, {0x000075C0, 0x000075C8}, {0x000074B8, 0x000074C0},
    {0x000072F0, 0x000072F4}, {0x0000B9D0, 0x0000B9F0}, {0x00066BC0, 0x00066BD0}, {0x00097420, 0x00097430},
    {0x000B4E2C, 0x000B4E40}, {0x000B4E50, 0x000B4E68}, {0x000B4ECC, 0x000B4ED4}, {0x000E3880, 0x000E3888},
    {0x0013AF50, 0x0013AF60}, {0x00007260, 0x00007270},
};

bool s_running = false;

// A first filter the write check applies before the range table: for each
// 4 KiB page of RAM the set of ranges that touch it (one bit per slot), and
// one flag for the whole scratchpad, which then checks every range. A store
// on a page compares only the ranges of that page. Rebuilt whenever the
// table changes.
static_assert(WTRACE_MAX_RANGES <= 64, "a page's ranges are one 64-bit set");
// 2 MiB of RAM in 4 KiB pages makes 512 sets.
uint64_t s_page_ranges[0x200000u >> 12];
uint64_t s_all_ranges = 0;
// Copies of the ranges as start and length, the form in which one unsigned compare decides a hit.
uint32_t s_range_lo[WTRACE_MAX_RANGES], s_range_len[WTRACE_MAX_RANGES];
bool s_scratch_touched = false;

void rebuild_page_filter() {
  std::memset(s_page_ranges, 0, sizeof s_page_ranges);
  s_scratch_touched = false;
  s_all_ranges = 0;
  for (int i = 0; i < s_range_count; ++i) {
    const TraceRange r = s_ranges[i];
    s_range_lo[i] = r.lo;
    // An empty or inverted range gets length 0, which no unsigned difference can be below, so it
    // never hits.
    s_range_len[i] = r.lo < r.hi ? r.hi - r.lo : 0;
    if (r.lo >= r.hi) continue;
    s_all_ranges |= 1ull << i;
    if (r.lo < 0x200000u) {
      // The last address is inclusive, so a range ending exactly on a page boundary does not mark
      // the next page. 0xFF0 to 0x1010 ends at 0x100F and marks pages 0 and 1; ending at 0x1000 it
      // would mark page 0 only. The clamp keeps the index inside the table.
      const uint32_t last = std::min(r.hi, 0x200000u) - 1;
      for (uint32_t p = r.lo >> 12; p <= last >> 12; ++p) s_page_ranges[p] |= 1ull << i;
    }
    // Overlap test against the 1 KiB scratchpad, 0x1F800000 up to but not including 0x1F800400.
    if (r.lo < 0x1F800400u && r.hi > 0x1F800000u) s_scratch_touched = true;
  }
}

// Brings everything derived from the ranges and the running state up to date. The filter is
// rebuilt before the hook is set, so the check does not run on old page sets.
void hook_update() {
  rebuild_page_filter();
  debug_store_hook_set(DEBUG_STORE_HOOK_WRITE_CHECK, s_running && s_wtrace && s_range_count > 0);
}

// When the key is missing, *out keeps its value, so callers can preset a default and ignore the
// result.
bool read_addr(const char* req, const char* key, uint32_t* out) {
  char buf[32];
  if (!json_get_str(req, key, buf, sizeof buf)) return false;
  *out = hex_to_u32(buf);
  return true;
}

using Out = ReplyText;

}  // namespace

extern "C" {

void write_trace_start(void) {
  // The ring is allocated on the first start and kept; later starts reset only head and sequence,
  // and the readers are bounded by those.
  if (!s_wtrace) s_wtrace = static_cast<WriteTraceEntry*>(std::calloc(WTRACE_CAP, sizeof(WriteTraceEntry)));
  s_wtrace_head = 0;
  s_wtrace_seq = 0;
  std::memcpy(s_ranges, kDefaultRanges, sizeof kDefaultRanges);
  s_range_count = 22;
  // Must be set before hook_update, which leaves the hook off while the server is not running.
  s_running = true;
  hook_update();
  write_logs_start();
  io_trace_start();
  fn_trace_start();
  thread_trace_start();
}

// Clears the running flag first so that hook_update removes the store hook. The ring, its counters
// and the range table are left alone and can still be dumped.
void write_trace_stop(void) {
  s_running = false;
  hook_update();
  io_trace_stop();
  fn_trace_stop();
}

// addr must be a physical address, since it is compared without masking. Only the address the
// store starts at is tested; the width is recorded but plays no part in the match.
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width) {
  if (!s_running || !s_wtrace) return;
  // Below 2 MiB the page's own set is used. Any higher address gets all ranges if one of them
  // touches the scratchpad, and otherwise leaves at once.
  uint64_t ranges = addr < 0x200000u ? s_page_ranges[addr >> 12] : s_scratch_touched ? s_all_ranges : 0;
  if (!ranges) return;
  // One unsigned compare for each range of the page, and no early exit.
  uint32_t hit = 0;
  do {
    // Index of the lowest set bit. The builtin is undefined for 0, which the return above and the
    // loop condition rule out.
    const int i = __builtin_ctzll(ranges);
    // One compare covers both bounds. For the range 0x7514 to 0x7518, address 0x7516 gives 2,
    // below the length 4, so it hits; 0x7510 wraps round to 0xFFFFFFFC and misses.
    hit |= (addr - s_range_lo[i]) < s_range_len[i];
    // Clears the lowest set bit, so the loop runs once for each range on the page.
    ranges &= ranges - 1;
  } while (ranges);
  if (!hit) return;
  WriteTraceEntry& e = s_wtrace[s_wtrace_head];
  const CPUState* cpu = debug_cpu_ptr;
  e.seq = s_wtrace_seq++;
  e.addr = addr;
  e.old = old_value;
  e.new_value = new_value;
  // These two come from the debug globals, not from the CPU state; the CPU's own pc is kept
  // separately as cpu_pc.
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  if (cpu) {
    const uint32_t* r = cpu->gpr;
    // The indexes follow the MIPS register numbering: 31 is ra, 29 is sp, 2 and 3 are v0 and v1.
    e.ra = r[31];
    e.cpu_pc = cpu->pc;
    e.sp = r[29];
    e.v0 = r[2];
    e.v1 = r[3];
    e.a0 = r[4];
    e.a1 = r[5];
    e.a2 = r[6];
    e.a3 = r[7];
    e.t0 = r[8];
    e.t1 = r[9];
    e.s0 = r[16];
    e.s1 = r[17];
    e.s2 = r[18];
    e.s3 = r[19];
    e.s4 = r[20];
    e.s5 = r[21];
  } else {
    // The slot may still hold an older entry, so without a CPU state the registers must be zeroed
    // or that entry's values would appear as this store's.
    e.ra = e.cpu_pc = e.sp = e.v0 = e.v1 = e.a0 = e.a1 = e.a2 = e.a3 = e.t0 = e.t1 = 0;
    e.s0 = e.s1 = e.s2 = e.s3 = e.s4 = e.s5 = 0;
  }
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.w = static_cast<uint8_t>(width);
  // -1 marks a store made outside any DMA transfer; channel 0 is a real channel and could not
  // serve for that.
  e.dma_ch = static_cast<int8_t>(g_dma_exec_depth > 0 ? g_dma_cur_ch : -1);
  // The mask needs a power-of-two capacity, here 2 to the 18th. The reference e still points at
  // the slot just filled, so the entry can be passed on after the head has moved.
  s_wtrace_head = (s_wtrace_head + 1) & static_cast<int32_t>(WTRACE_CAP - 1);
  write_logs_record(&e);
}

// Signal-safe: fixed buffer, write(2) only.
int debug_server_freeze_dump_wtrace_json(int fd, uint32_t max) {
  char line[1024];
  DiagText t;
  diag_text_init(&t, line, sizeof line);
  // A short write counts as failure. The buffer is emptied after each attempt, so it only ever has
  // to hold one record.
  auto flush = [&]() {
    const bool ok = write(fd, line, t.len) == static_cast<ssize_t>(t.len);
    diag_text_init(&t, line, sizeof line);
    return ok;
  };
  const uint64_t held = s_wtrace ? std::min<uint64_t>(s_wtrace_seq, WTRACE_CAP) : 0;
  const uint64_t n = std::min<uint64_t>(held, max);
  diag_text_put(&t, "[");
  if (!flush()) return -1;
  for (uint64_t k = 0; k < n; ++k) {
    // The newest n entries, oldest first. Adding the capacity before subtracting n avoids going
    // below zero: head 2 with n 5 starts at slot 262,141.
    const WriteTraceEntry& e = s_wtrace[(static_cast<uint64_t>(s_wtrace_head) + WTRACE_CAP - n + k) % WTRACE_CAP];
    if (k) diag_text_put(&t, ",");
    diag_text_put(&t, "{\"seq\":");
    diag_text_u64(&t, e.seq);
    const struct {
      const char* key;
      uint32_t v;
    } words[] = {{"addr", e.addr}, {"old", e.old},   {"new", e.new_value}, {"ra", e.ra},   {"func", e.func},
                 {"pc", e.pc},     {"cpu_pc", e.cpu_pc}, {"sp", e.sp},     {"v0", e.v0},   {"v1", e.v1},
                 {"a0", e.a0},     {"a1", e.a1},     {"a2", e.a2},         {"a3", e.a3},   {"t0", e.t0},
                 {"t1", e.t1}};
    for (const auto& w : words) {
      diag_text_put(&t, ",\"");
      diag_text_put(&t, w.key);
      diag_text_put(&t, "\":\"");
      diag_text_hex32(&t, w.v);
      diag_text_put(&t, "\"");
    }
    diag_text_put(&t, ",\"frame\":");
    diag_text_u64(&t, e.frame);
    diag_text_put(&t, ",\"w\":");
    diag_text_u64(&t, e.w);
    diag_text_put(&t, "}");
    if (!flush()) return -1;
  }
  diag_text_put(&t, "]");
  return flush() ? 0 : -1;
}

// ---- Commands ---------------------------------------------------------------

void handle_wtrace_add(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!read_addr(req, "lo", &lo)) return send_err(id, "missing lo");
  if (!read_addr(req, "hi", &hi)) return send_err(id, "missing hi");
  // Checked before the slot is written, as the table has no room past its last slot.
  if (s_range_count >= WTRACE_MAX_RANGES) return send_err(id, "max ranges reached");
  const int slot = s_range_count;
  // Segment bits are dropped so that the range matches physical store addresses. A range with lo
  // at or above hi is accepted and takes a slot, but matches nothing.
  s_ranges[slot] = TraceRange{lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
  ++s_range_count;
  hook_update();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                        s_ranges[slot].lo, s_ranges[slot].hi);
}

void handle_wtrace_del(int id, const char* req) {
  const int slot = json_get_int(req, "slot", -1);
  if (slot < 0 || slot >= s_range_count) return send_err(id, "invalid slot");
  // Closes the gap so that the used slots stay contiguous. Later ranges move down by one: after
  // slot 1 is deleted, the former slot 2 answers to 1, so clients must not keep old slot numbers.
  for (int i = slot; i + 1 < s_range_count; ++i) s_ranges[i] = s_ranges[i + 1];
  --s_range_count;
  hook_update();
  send_ok(id);
}

void handle_wtrace_disarm_all(int id, const char*) {
  // The count alone empties the table; with no range left, hook_update also switches the store
  // hook off.
  s_range_count = 0;
  hook_update();
  send_ok(id);
}

void handle_wtrace_range(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!read_addr(req, "lo", &lo)) return send_err(id, "missing lo");
  if (!read_addr(req, "hi", &hi)) return send_err(id, "missing hi");
  lo &= 0x1FFFFFFFu;
  hi &= 0x1FFFFFFFu;
  // Replaces the whole table by this one range in slot 0; equal bounds are the way to ask for no
  // range at all.
  s_ranges[0] = TraceRange{lo, hi};
  s_range_count = lo == hi ? 0 : 1;
  hook_update();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_wtrace_ranges(int id, const char*) {
  // 64 slots at 64 bytes each, plus room for head and tail. One formatted slot takes at most 48
  // characters, so a full table fits.
  char buf[64 * 64 + 128];
  Out o{buf, sizeof buf, 0};
  o.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_range_count);
  for (int i = 0; i < s_range_count; ++i)
    o.put("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s_ranges[i].lo, s_ranges[i].hi);
  o.put("]}");
  debug_server_send_line(buf);
}

void handle_wtrace_clear(int id, const char*) {
  // Clears the recorded entries only; the ranges stay armed and recording goes on from sequence
  // number 0.
  if (s_wtrace) std::memset(s_wtrace, 0, WTRACE_CAP * sizeof(WriteTraceEntry));
  s_wtrace_seq = 0;
  s_wtrace_head = 0;
  send_ok(id);
}

void handle_wtrace_stats(int id, const char*) {
  const uint64_t S = s_wtrace_seq;
  // Oldest is 0 until the ring has wrapped: after 262,150 stores, numbers 0 to 5 have been
  // overwritten and the oldest held is 6.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      static_cast<unsigned long long>(S), WTRACE_CAP, static_cast<unsigned long long>(S < WTRACE_CAP ? 0 : S - WTRACE_CAP),
      static_cast<unsigned long long>(S ? S - 1 : 0), s_range_count);
}

void handle_wtrace_dump(int id, const char* req) {
  if (!s_wtrace) return send_err(id, "trace not initialized");
  uint32_t lo = 0, hi = 0;
  read_addr(req, "addr_lo", &lo);
  const bool has_hi = read_addr(req, "addr_hi", &hi);
  lo &= 0x1FFFFFFFu;
  hi &= 0x1FFFFFFFu;
  // -1 switches a frame bound off. Both frame bounds are inclusive, unlike addr_hi.
  const int frame_lo = json_get_int(req, "frame_lo", -1), frame_hi = json_get_int(req, "frame_hi", -1);
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 2048);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const uint64_t S = s_wtrace_seq;
  const uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(S, WTRACE_CAP));
  // Before the ring wraps the oldest entry is in slot 0; afterwards it is in the slot the head
  // will overwrite next.
  const uint32_t start = S < WTRACE_CAP ? 0 : static_cast<uint32_t>(s_wtrace_head);
  // 720 bytes is the allowance for one formatted entry; at the largest count of 2048 the buffer is
  // 1,474,816 bytes.
  const size_t cap = static_cast<size_t>(count) * 720 + 256;
  Out o{static_cast<char*>(std::malloc(cap)), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, static_cast<unsigned long long>(S),
        avail);
  int emitted = 0;
  // Stops at the end of the held entries or at count matches; filtered entries use up k but not
  // the count.
  for (uint32_t k = 0; k < avail && emitted < count; ++k) {
    const uint32_t slot = newest ? (static_cast<uint32_t>(s_wtrace_head) + WTRACE_CAP - 1 - k) % WTRACE_CAP
                                 : (start + k) % WTRACE_CAP;
    const WriteTraceEntry& e = s_wtrace[slot];
    if (e.addr < lo || (has_hi && e.addr >= hi)) continue;
    if (frame_lo >= 0 && e.frame < static_cast<uint32_t>(frame_lo)) continue;
    if (frame_hi >= 0 && e.frame > static_cast<uint32_t>(frame_hi)) continue;
    o.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\","
          "\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\",\"frame\":%u,\"w\":%u,"
          "\"dma_ch\":%d}",
          emitted ? "," : "", static_cast<unsigned long long>(e.seq), e.addr, e.old, e.new_value, e.ra, e.func, e.pc,
          e.cpu_pc, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.s0, e.s1, e.s2, e.s3, e.s4, e.s5, e.frame,
          e.w, e.dma_ch);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

}  // extern "C"
