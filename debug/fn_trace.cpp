// The function-level traces (see fn_trace.h).
//
// State: the entry and exit rings (262,144 records each at slot seq mod
// capacity, a sequence each), the call stack top and six counters, the
// function filter [lo, hi) with its active flag, the call-focus ring
// (1,048,576 records, sequence), the dispatch address set (4,096 slots,
// open addressing, 0 free), the interpreter block log (newest entry and
// the count ever logged) and the last function entry. Emulation thread
// only, except g_psx_last_fn_entry (an aligned word the sampler reads).
// The interpreter reports calls and returns while the filter is active and
// the server runs (g_debug_fn_trace_armed); the calls in progress are kept
// on a stack of 256 frames to pair each return with its entry.
// Invariants: the rings exist once the server started and are never freed;
// a record belongs to the sequence number it stores, so readers skip slots
// a newer record has not yet reached.
#include "debug/fn_trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/machine/fntrace.h"
#include "core/hooks/session_hooks.h"
#include "debug/crash_trace.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "debug/reply_text.h"
#include "debug/trace_ring.h"

extern "C" {
uint32_t g_psx_last_fn_entry = 0;
uint64_t g_dispatch_static_hits = 0;
// Derived by fn_arm_update from the running flag, the entry ring and the filter flag, so the hook
// tests one word instead of three conditions.
uint32_t g_debug_fn_trace_armed = 0;
}

namespace {

using ull = unsigned long long;

FnEntryRecord* s_fn_entry = nullptr;
FnExitRecord* s_fn_exit = nullptr;
// Each counter holds the number the next record will get, so it also equals the count written
// since the last reset. Record 262,145 lands in slot 1, over record 1.
uint64_t s_fn_entry_seq = 0, s_fn_exit_seq = 0;
int32_t s_fn_stack_top = 0;
// An unmatched return found no waiting frame, an overflow dropped the oldest frame, and a tail
// call is a frame discarded because an outer call returned first.
uint64_t s_fn_unmatched_returns = 0, s_fn_stack_overflows = 0, s_fn_tail_calls = 0;
uint64_t s_fn_direct_seen = 0, s_fn_direct_no_cpu = 0, s_fn_direct_filtered = 0;
// The bounds are half open: hi itself is outside, so even the widest setting leaves out address
// 0xFFFFFFFF.
uint32_t s_fn_trace_filter_lo = 0, s_fn_trace_filter_hi = 0xFFFFFFFFu;
int32_t s_fn_trace_active = 0;
CallFocusEntry* s_call_focus = nullptr;
uint64_t s_call_focus_seq = 0;
uint32_t* s_dispatch_unique = nullptr;
DirtyBlockLogEntry s_dirty_block_log{};
// One more than the number stored in the newest entry, or 0 when nothing was logged.
uint64_t s_dirty_block_log_seq = 0;

// The reply limit of the dispatch trace dump: one 4 MiB buffer.
constexpr size_t kFntraceReply = 0x400000;
// Leaves 256 bytes of the reply free. A dump record takes under 200 characters, so one started at
// this limit still fits together with the closing text.
constexpr size_t kFntraceStop = 0x3FFF00;
// How far back from the total the entry and exit dumps start by default.
constexpr uint64_t kFnDumpBack = 1048576;

// The calls in progress as the interpreter took them: where each returns
// to and, when the filter let it in, the entry record it opened.
struct FnFrame {
  // The return address is what fn_return matches on; func is copied into the exit record, so that
  // record stays complete even after its entry has been overwritten.
  uint32_t ret, func;
  // Meaningful only when recorded is true; otherwise it stays 0, which is also the number of a
  // real entry.
  uint64_t entry_seq;
  bool recorded;
};
constexpr int32_t kFnStackMax = 256;
FnFrame s_fn_stack[kFnStackMax];
// Set by fn_trace_start and cleared by fn_trace_stop; it does not say whether the filter is
// active.
bool s_fn_running = false;

// Must run after each change to the running flag or the filter flag, because the transfer hook
// looks only at the resulting word and would otherwise keep the old state.
void fn_arm_update() { g_debug_fn_trace_armed = s_fn_running && s_fn_entry && s_fn_trace_active ? 1u : 0u; }

// Assembles four guest bytes in little-endian order: 78 56 34 12 gives 0x12345678. A read that
// does not deliver all four bytes gives 0, so a zero in a record may also mean unreadable memory.
uint32_t peek_word(uint32_t addr) {
  uint8_t b[4] = {};
  if (crash_peek_guest(addr, b, 4) != 4) return 0;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint32_t peek_byte(uint32_t addr) {
  uint8_t b = 0;
  return crash_peek_guest(addr, &b, 1) == 1 ? b : 0;
}

// The call-focus record of a call the filter let in: the registers, the
// caller's stack words and the object its first argument points at.
void record_call_focus(const CPUState* cpu, uint32_t func, uint32_t frame) {
  if (!s_call_focus) return;
  const uint32_t* r = cpu->gpr;
  CallFocusEntry c{};
  c.func = func;
  c.ra = r[31];
  // A MIPS call links to the instruction after its delay slot, eight bytes past the call itself: a
  // return address of 0x80010008 means the call sits at 0x80010000.
  c.pc = r[31] - 8;
  c.frame = frame;
  c.sp = r[29];
  c.v0 = r[2];
  c.v1 = r[3];
  c.a0 = r[4];
  c.a1 = r[5];
  c.a2 = r[6];
  c.a3 = r[7];
  c.t0 = r[8];
  c.t1 = r[9];
  c.s0 = r[16];
  c.s1 = r[17];
  c.s2 = r[18];
  c.s3 = r[19];
  // By the usual MIPS calling convention the first 16 bytes at sp are reserved for the four
  // register arguments, so 0x10, 0x14 and 0x18 are where arguments five to seven would be.
  c.stk10 = peek_word(c.sp + 0x10);
  c.stk14 = peek_word(c.sp + 0x14);
  c.stk18 = peek_word(c.sp + 0x18);
  c.stk20 = peek_word(c.sp + 0x20);
  c.stk40 = peek_word(c.sp + 0x40);
  // The first argument is used as an address without knowing that it is one. For a function that
  // takes a plain number there, the obj fields hold zeros or unrelated memory.
  const uint32_t o = c.obj = c.a0;
  c.obj10 = peek_word(o + 0x10);
  c.obj14 = peek_word(o + 0x14);
  c.obj18 = peek_word(o + 0x18);
  c.obj30 = peek_word(o + 0x30);
  // These two repeat the low bytes of obj30: if that word is 0x00000201, obj30_0 is 1 and obj30_1
  // is 2.
  c.obj30_0 = peek_byte(o + 0x30);
  c.obj30_1 = peek_byte(o + 0x31);
  c.obj34 = peek_byte(o + 0x34);
  c.obj35 = peek_byte(o + 0x35);
  c.obj36 = peek_byte(o + 0x36);
  c.obj37 = peek_byte(o + 0x37);
  c.obj38 = peek_word(o + 0x38);
  c.obj3c = peek_word(o + 0x3C);
  c.obj40 = peek_word(o + 0x40);
  c.obj44 = peek_byte(o + 0x44);
  c.obj45 = peek_byte(o + 0x45);
  c.obj46 = peek_byte(o + 0x46);
  c.obj49 = peek_byte(o + 0x49);
  c.obj4a = peek_byte(o + 0x4A);
  c.obj50 = peek_word(o + 0x50);
  c.obje0 = peek_byte(o + 0xE0);
  c.obje3 = peek_byte(o + 0xE3);
  c.obje4 = peek_byte(o + 0xE4);
  c.obje5 = peek_byte(o + 0xE5);
  c.obje6 = peek_byte(o + 0xE6);
  c.obje8 = peek_byte(o + 0xE8);
  c.obje9 = peek_byte(o + 0xE9);
  c.objea = peek_byte(o + 0xEA);
  CallFocusEntry& d = s_call_focus[s_call_focus_seq % CALL_FOCUS_CAP];
  d = c;
  // The number is stamped after the copy, since the copy brings the zero from c with it.
  d.seq = s_call_focus_seq++;
}

// Pushes a frame for each call, filtered or not, so that returns still pair up; only calls inside
// the filter also write records. The return address must already be in register 31 when this runs.
void fn_call(const CPUState* cpu, uint32_t target) {
  ++s_fn_direct_seen;
  const uint32_t frame = static_cast<uint32_t>(s_frame_count);
  FnFrame f{cpu->gpr[31], target, 0, false};
  // With lo 0x80010000 and hi 0x80010004 only the function at 0x80010000 passes, as 0x80010004 is
  // already outside.
  if (target >= s_fn_trace_filter_lo && target < s_fn_trace_filter_hi) {
    const uint32_t* r = cpu->gpr;
    FnEntryRecord& e = s_fn_entry[s_fn_entry_seq % FN_TRACE_CAP];
    // Clears what the slot held a lap ago, above all its exit_seq, which stays 0 until fn_return
    // links the matching exit.
    e = FnEntryRecord{};
    e.seq = f.entry_seq = s_fn_entry_seq++;
    e.func = target;
    e.ra = r[31];
    e.a0 = r[4];
    e.a1 = r[5];
    e.a2 = r[6];
    e.a3 = r[7];
    e.t1 = r[9];
    e.s0 = r[16];
    e.s1 = r[17];
    e.s2 = r[18];
    e.s3 = r[19];
    // Taken before the push, so a call made with an empty stack has depth 0. Calls outside the
    // filter count towards it too.
    e.depth = static_cast<uint32_t>(s_fn_stack_top);
    e.frame = frame;
    f.recorded = true;
    debug_server_log_call_entry_fn(target);
    record_call_focus(cpu, target, frame);
  } else {
    ++s_fn_direct_filtered;
  }
  if (s_fn_stack_top >= kFnStackMax) {
    // The oldest call gives way: its return then finds no frame.
    ++s_fn_stack_overflows;
    // Shifts the 255 newer frames down one place. With the top lowered from 256 to 255, the push
    // below fills the last slot and the array is never overrun.
    std::memmove(s_fn_stack, s_fn_stack + 1, sizeof(FnFrame) * (kFnStackMax - 1));
    --s_fn_stack_top;
  }
  s_fn_stack[s_fn_stack_top++] = f;
}

void fn_return(const CPUState* cpu, uint32_t target) {
  // The innermost call returning to target; calls above it left without a
  // return of their own (a tail call, a jump out).
  int32_t i = s_fn_stack_top - 1;
  while (i >= 0 && s_fn_stack[i].ret != target) --i;
  // The stack is left as it is here: a jump to an address no call waits for must not discard
  // frames whose returns may still come.
  if (i < 0) {
    ++s_fn_unmatched_returns;
    return;
  }
  // With five frames and the match at index 2, frames 3 and 4 are given up: 5 - 1 - 2 = 2 are
  // counted, and the top becomes 2.
  s_fn_tail_calls += static_cast<uint64_t>(s_fn_stack_top - 1 - i);
  const FnFrame f = s_fn_stack[i];
  s_fn_stack_top = i;
  // Checked after the pop, because a call outside the filter must still leave the stack even
  // though it gets no exit record.
  if (!f.recorded) return;
  FnExitRecord& x = s_fn_exit[s_fn_exit_seq % FN_TRACE_CAP];
  x = FnExitRecord{};
  x.seq = s_fn_exit_seq++;
  x.entry_seq = f.entry_seq;
  x.func = f.func;
  x.v0 = cpu->gpr[2];
  x.v1 = cpu->gpr[3];
  // The index of the popped frame, equal to the depth of its entry unless an overflow shifted the
  // stack in between.
  x.depth = static_cast<uint32_t>(i);
  x.frame = static_cast<uint32_t>(s_frame_count);
  FnEntryRecord& e = s_fn_entry[f.entry_seq % FN_TRACE_CAP];
  // A long-running call may outlive its entry record: after 262,144 newer entries the slot belongs
  // to another call, which must not receive this exit number.
  if (e.seq == f.entry_seq) e.exit_seq = x.seq;
}

// A sequence bound given as text (decimal, 0x hexadecimal or 0 octal).
bool text_u64(const char* req, const char* key, uint64_t* out) {
  char buf[40];
  // Leaves *out untouched when the key is not found, which is what lets text_u64_or start from its
  // default.
  if (!json_get_str(req, key, buf, sizeof buf)) return false;
  *out = std::strtoull(buf, nullptr, 0);
  // Reports that the key was present, not that its text was a number; text without digits converts
  // to 0.
  return true;
}

uint64_t text_u64_or(const char* req, const char* key, uint64_t def) {
  uint64_t v = def;
  text_u64(req, key, &v);
  return v;
}

// The result of json_get_hex is ignored, so the default survives only as long as that function
// leaves v alone on failure.
uint32_t hex_or(const char* req, const char* key, uint32_t def) {
  uint32_t v = def;
  json_get_hex(req, key, &v);
  return v;
}

// Takes ownership of the buffer, which must come from malloc. A reply built in a local array has
// to be sent directly instead.
void send_free(ReplyText& o) {
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

// Empties the stack along with the counters, because waiting frames carry entry numbers of the old
// count and their returns would link to the wrong new entries. Calls in progress at this point
// later show up as unmatched returns. The ring memory, the filter and the call-focus ring are not
// touched.
void reset_fn_state() {
  s_fn_entry_seq = s_fn_exit_seq = 0;
  s_fn_stack_top = 0;
  s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
  s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
}

// "lo[ :;,-]hi" in C notation; the filter when lo < hi.
void filter_from_env() {
  const char* v = std::getenv("PSX_FN_FILTER");
  if (!v || !*v) return;
  char* end = nullptr;
  const unsigned long lo = std::strtoul(v, &end, 0);
  // No digits were consumed, so the text does not begin with a number and the filter stays as it
  // was.
  if (end == v) return;
  const char* p = end;
  while (*p == ' ' || *p == '\t') ++p;
  // Skips one separator at most. In 0x80010000-0x80020000 the dash has to go, or the next strtoul
  // would take it as a minus sign.
  if (*p == ':' || *p == ';' || *p == ',' || *p == '-') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  const unsigned long hi = std::strtoul(p, &end, 0);
  // A missing second number or an empty range leaves both bounds and the active flag unchanged;
  // nothing is half applied.
  if (end == p || lo >= hi) return;
  s_fn_trace_filter_lo = static_cast<uint32_t>(lo);
  s_fn_trace_filter_hi = static_cast<uint32_t>(hi);
  s_fn_trace_active = 1;
}

// The shared arguments of the entry and exit dumps, adjusted to the ring.
struct FnDumpArgs {
  uint64_t total, oldest, seq_lo, seq_hi;
  uint32_t addr_lo, addr_hi;
  int count;
  FnDumpArgs(const char* req, uint64_t t) : total(t) {
    // The default reaches back further than the ring does, so after a wrap the clamp below
    // decides. With 2,000,000 records it gives 951,424, which is then raised to the oldest one
    // held, 1,737,856.
    seq_lo = text_u64_or(req, "seq_lo", t > kFnDumpBack ? t - kFnDumpBack : 0);
    seq_hi = text_u64_or(req, "seq_hi", t);
    addr_lo = hex_or(req, "addr_lo", 0);
    addr_hi = hex_or(req, "addr_hi", 0xFFFFFFFFu);
    count = std::clamp(json_get_int(req, "count", 256), 1, 2048);
    oldest = t > FN_TRACE_CAP ? t - FN_TRACE_CAP : 0;
    // Keeps the walk within records still in the ring. The lower bound can end up above the upper
    // one; the dump loop then simply does not run.
    seq_lo = std::max(seq_lo, oldest);
    seq_hi = std::min(seq_hi, t);
  }
};

// Shared body of the entry and exit dumps. per_entry must be at least the longest text put can
// write for one record, since the loop checks only the record count and not the space left. At the
// limit of 2,048 entries of 440 bytes the buffer is 901,376 bytes.
template <class Rec, class Put>
void fn_dump(int id, const char* req, const Rec* ring, uint64_t total, size_t per_entry, Put put) {
  if (!ring) return send_err(id, "not initialized");
  const FnDumpArgs a(req, total);
  const size_t cap = static_cast<size_t>(a.count) * per_entry + 256;
  ReplyText o{static_cast<char*>(std::malloc(cap)), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        static_cast<ull>(a.total), static_cast<ull>(a.oldest), static_cast<ull>(a.seq_lo), static_cast<ull>(a.seq_hi));
  int emitted = 0;
  // Walks from old to new, and count limits the matches rather than the slots looked at, so a
  // narrow address range may scan the whole ring.
  for (uint64_t q = a.seq_lo; q < a.seq_hi && emitted < a.count; ++q) {
    const Rec& r = ring[q % FN_TRACE_CAP];
    if (r.func < a.addr_lo || r.func >= a.addr_hi) continue;
    put(o, r, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

}  // namespace

extern "C" {

// Can run again after a stop: rings already mapped are reused and only the counters and filter
// begin afresh. The defaults have to be set before the environment is read, because
// filter_from_env writes nothing unless it finds a valid range. Arming comes last, once the rings
// and the filter are in place.
void fn_trace_start(void) {
  if (!s_fn_entry) s_fn_entry = trace_map_ring<FnEntryRecord>(FN_TRACE_CAP);
  if (!s_fn_exit) s_fn_exit = trace_map_ring<FnExitRecord>(FN_TRACE_CAP);
  if (!s_call_focus) s_call_focus = trace_map_ring<CallFocusEntry>(CALL_FOCUS_CAP);
  if (!s_dispatch_unique) s_dispatch_unique = trace_map_ring<uint32_t>(DISPATCH_SET_SLOTS);
  reset_fn_state();
  s_fn_trace_filter_lo = 0;
  s_fn_trace_filter_hi = 0xFFFFFFFFu;
  s_fn_trace_active = 0;
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  filter_from_env();
  // Reset on its own because reset_fn_state leaves this counter out.
  s_call_focus_seq = 0;
  s_fn_running = true;
  fn_arm_update();
}

uint64_t fn_trace_entry_total(void) { return s_fn_entry ? s_fn_entry_seq : 0; }

// Returns a pointer into the ring itself, so its contents change once a later record takes the
// slot; copy what must last.
const FnEntryRecord* fn_trace_entry_at(uint64_t seq) {
  if (!s_fn_entry || seq >= s_fn_entry_seq) return nullptr;
  const FnEntryRecord& r = s_fn_entry[seq % FN_TRACE_CAP];
  // With 300,000 entries written, number 10 shares its slot with 262,154 and is gone, so the
  // result is null.
  return r.seq == seq ? &r : nullptr;
}

// Only stops recording. The rings and counters stay as they are and can still be read.
void fn_trace_stop(void) {
  s_fn_running = false;
  fn_arm_update();
}

void debug_server_fn_trace_transfer(CPUState* cpu, uint32_t target, int kind) {
  // The armed word vouches for the entry ring only, so the exit ring that fn_return writes to is
  // tested here.
  if (!g_debug_fn_trace_armed || !cpu || !s_fn_exit) return;
  if (kind == 1) fn_call(cpu, target);
  else if (kind == 2) fn_return(cpu, target);
}

// Within the trace this is reached only for calls that pass the filter, so while it is the sole
// source the value is the last admitted call, not the last call made.
void debug_server_log_call_entry_fn(uint32_t pc) { g_psx_last_fn_entry = pc; }

void debug_server_log_call_entry_cpu(void) {}

// Appends a ready-made record, bypassing the filter, the call stack and the counters. Whatever
// number the caller put in seq is replaced by the ring's own.
void fn_trace_feed_entry(const FnEntryRecord* r) {
  if (!s_fn_entry || !r) return;
  FnEntryRecord& d = s_fn_entry[s_fn_entry_seq % FN_TRACE_CAP];
  d = *r;
  d.seq = s_fn_entry_seq++;
}

// The entry_seq given is kept as it is, and the entry it names does not get its exit_seq filled
// in, unlike in fn_return.
void fn_trace_feed_exit(const FnExitRecord* r) {
  if (!s_fn_exit || !r) return;
  FnExitRecord& d = s_fn_exit[s_fn_exit_seq % FN_TRACE_CAP];
  d = *r;
  d.seq = s_fn_exit_seq++;
}

void fn_trace_feed_call_focus(const CallFocusEntry* r) {
  if (!s_call_focus || !r) return;
  CallFocusEntry& d = s_call_focus[s_call_focus_seq % CALL_FOCUS_CAP];
  d = *r;
  d.seq = s_call_focus_seq++;
}

// Adds an address once, by linear probing. The two low bits are dropped because instructions are
// word aligned: 0x80010000 starts at slot 0, and so does 0x80014000, which moves on to slot 1 if
// the first is taken. Address 0 is refused since it marks a free slot, and a new address is
// dropped when all slots are full.
void fn_trace_feed_dispatch(uint32_t addr) {
  if (!s_dispatch_unique || addr == 0) return;
  for (uint32_t i = 0; i < DISPATCH_SET_SLOTS; ++i) {
    uint32_t& s = s_dispatch_unique[((addr >> 2) + i) % DISPATCH_SET_SLOTS];
    if (s == addr) return;
    if (s == 0) {
      s = addr;
      return;
    }
  }
}

void fn_trace_feed_dirty_block(const DirtyBlockLogEntry* r) {
  if (!r) return;
  s_dirty_block_log = *r;
  s_dirty_block_log.seq = s_dirty_block_log_seq++;
}

// Signal-safe (see trace_freeze_array).
int debug_server_freeze_dump_fn_entry_json(int fd, uint32_t max) {
  const uint64_t T = s_fn_entry ? s_fn_entry_seq : 0;
  const uint64_t oldest = T > FN_TRACE_CAP ? T - FN_TRACE_CAP : 0;
  // Takes the newest max entries but never goes behind the ring: with 300,000 written and max 100
  // it starts at 299,900, with max 262,144 or more at 37,856.
  const uint64_t from = std::max(oldest, T > max ? T - max : 0);
  return trace_freeze_array(fd, T - from, [&](DiagText* t, uint64_t k) {
    const uint64_t q = from + k;
    const FnEntryRecord& r = s_fn_entry[q % FN_TRACE_CAP];
    // The slot does not hold entry q, for instance because the dump cut in while the record was
    // being written, so nothing is put out for it.
    if (r.seq != q) return false;
    const TraceField f[] = {{"seq", r.seq, 'u'}, {"func", r.func, 'x'}, {"ra", r.ra, 'x'}, {"a0", r.a0, 'x'},
                            {"a1", r.a1, 'x'},   {"a2", r.a2, 'x'},     {"a3", r.a3, 'x'}, {"t1", r.t1, 'x'},
                            {"frame", r.frame, 'u'}};
    trace_put_object(t, f, sizeof f / sizeof f[0]);
    return true;
  });
}

int debug_server_freeze_dump_dirty_block_json(int fd, uint32_t max) {
  const uint64_t T = s_dirty_block_log_seq;
  // At most one object is written, as only the newest entry is kept. Its number must be the last
  // one handed out; a count already raised with the entry not yet stamped is left out.
  const bool held = T && max && s_dirty_block_log.seq == T - 1;
  return trace_freeze_array(fd, held ? 1 : 0, [&](DiagText* t, uint64_t) {
    const DirtyBlockLogEntry& e = s_dirty_block_log;
    const TraceField f[] = {{"seq", e.seq, 'u'}, {"target", e.target, 'x'}, {"ra", e.ra, 'x'}, {"a0", e.a0, 'x'},
                            {"a1", e.a1, 'x'},   {"a2", e.a2, 'x'},         {"a3", e.a3, 'x'}, {"t0", e.t0, 'x'},
                            {"t1", e.t1, 'x'},   {"sp", e.sp, 'x'},         {"frame", e.frame, 'u'}};
    trace_put_object(t, f, sizeof f / sizeof f[0]);
    return true;
  });
}

// ---- The dispatch trace -----------------------------------------------------

void handle_fntrace_arm(int id, const char* req) {
  uint32_t target = 0;
  if (!json_get_hex(req, "target", &target)) return send_err(id, "missing target");
  // Target 0 is the request to disarm everything, so address 0 itself cannot be armed here.
  if (target == 0) {
    fntrace_arm_clear();
    return send_ok(id);
  }
  fntrace_arm(static_cast<int32_t>(target));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target, fntrace_arm_count());
}

void handle_fntrace_arm_clear(int id, const char*) {
  fntrace_arm_clear();
  send_ok(id);
}

void handle_fntrace_armed(int id, const char*) {
  // Each target takes 13 characters with its comma and quotes, so 16 bytes apiece plus 128 for the
  // head and tail hold a full list.
  char buf[PSX_FNTRACE_ARM_MAX * 16 + 128];
  ReplyText o{buf, sizeof buf, 0};
  const uint32_t n = fntrace_arm_count();
  o.put("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
  for (uint32_t i = 0; i < n; ++i) o.put("%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
  o.put("]}");
  debug_server_send_line(buf);
}

void handle_fntrace_clear(int id, const char*) {
  fntrace_clear();
  send_ok(id);
}

void handle_fntrace_dump(int id, const char* req) {
  // Without a ring the total counts as 0, which keeps the loop below from ever touching the null
  // pointer.
  const uint64_t T = g_fntrace_ring ? g_fntrace_seq : 0;
  const uint64_t A = std::min<uint64_t>(T, PSX_FNTRACE_RING_SIZE);
  const uint32_t target_lo = hex_or(req, "target_lo", 0), target_hi = hex_or(req, "target_hi", 0xFFFFFFFFu);
  const int count = std::clamp(json_get_int(req, "count", 256), 1, static_cast<int>(PSX_FNTRACE_RING_SIZE));
  uint64_t lo_arg = 0, hi_arg = 0;
  const bool has_lo = text_u64(req, "seq_lo", &lo_arg), has_hi = text_u64(req, "seq_hi", &hi_arg);
  // Giving either bound switches the dump to a window read from old to new. With neither, it walks
  // back from the newest record and reports both bounds as 0.
  const bool oldest_first = has_lo || has_hi;
  uint64_t seq_lo = 0, seq_hi = 0;
  if (oldest_first) {
    // An end that is missing, 0 or beyond the total means the total: with 100 records, 500 becomes
    // 100.
    seq_hi = hi_arg >= 1 && hi_arg <= T ? hi_arg : T;
    // Raised to the oldest record held, then capped at the end, so that the unsigned difference
    // taken below cannot wrap into a huge count.
    seq_lo = std::min(std::max(lo_arg, T - A), seq_hi);
  }
  ReplyText o{static_cast<char*>(std::malloc(kFntraceReply)), kFntraceReply, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
        "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
        id, static_cast<ull>(T), static_cast<ull>(A), static_cast<ull>(seq_lo), static_cast<ull>(seq_hi), target_lo,
        target_hi, fntrace_arm_count());
  int emitted = 0;
  const uint64_t n = oldest_first ? seq_hi - seq_lo : A;
  for (uint64_t k = 0; k < n && emitted < count && o.len <= kFntraceStop; ++k) {
    // Going backwards with T at 100 gives 99, 98, 97 and so on.
    const uint64_t q = oldest_first ? seq_lo + k : T - 1 - k;
    const FnTraceRecord& r = g_fntrace_ring[q % PSX_FNTRACE_RING_SIZE];
    if (r.target < target_lo || r.target >= target_hi) continue;
    o.put("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          emitted ? "," : "", static_cast<ull>(q), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.s3, r.sp, r.frame);
    ++emitted;
  }
  o.put("],\"emitted\":%d}\n", emitted);
  send_free(o);
}

// ---- Function entry and exit ------------------------------------------------

void handle_fn_filter(int id, const char* req) {
  json_get_hex(req, "lo", &s_fn_trace_filter_lo);
  json_get_hex(req, "hi", &s_fn_trace_filter_hi);
  // Turns the trace on even if no bound was given. The order of the bounds is not checked: with lo
  // at or above hi no call passes, and each is counted as filtered.
  s_fn_trace_active = 1;
  fn_arm_update();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":1}\n", id,
                        s_fn_trace_filter_lo, s_fn_trace_filter_hi);
}

void handle_fn_disable(int id, const char*) {
  s_fn_trace_active = 0;
  fn_arm_update();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

// The filter and the armed state survive, so an active trace goes straight on with record 0.
void handle_fn_clear(int id, const char*) {
  reset_fn_state();
  trace_zero(s_fn_entry, FN_TRACE_CAP * sizeof(FnEntryRecord));
  trace_zero(s_fn_exit, FN_TRACE_CAP * sizeof(FnExitRecord));
  send_ok(id);
}

// The stack_top figure includes calls outside the filter. Since the last reset, direct_seen is
// direct_filtered plus the entries fn_call wrote; records appended through the feed function raise
// only entry_total.
void handle_fn_stats(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
      "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%u,\"exit_capacity\":%u,"
      "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
      "\"direct_filtered\":%llu}\n",
      id, static_cast<ull>(s_fn_entry_seq), static_cast<ull>(s_fn_exit_seq), s_fn_stack_top,
      static_cast<ull>(s_fn_unmatched_returns), static_cast<ull>(s_fn_stack_overflows),
      static_cast<ull>(s_fn_tail_calls), FN_TRACE_CAP, FN_TRACE_CAP, s_fn_trace_filter_lo, s_fn_trace_filter_hi,
      s_fn_trace_active, static_cast<ull>(s_fn_direct_seen), static_cast<ull>(s_fn_direct_no_cpu),
      static_cast<ull>(s_fn_direct_filtered));
}

void handle_fn_entry_dump(int id, const char* req) {
  // One entry takes at most about 300 characters even with the longest numbers, within the 440
  // reserved for it.
  fn_dump(id, req, s_fn_entry, s_fn_entry_seq, 440, [](ReplyText& o, const FnEntryRecord& r, bool first) {
    o.put("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
          "\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
          first ? "" : ",", static_cast<ull>(r.seq), r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1, r.s0, r.s1, r.s2,
          r.s3, r.depth, r.frame, static_cast<ull>(r.exit_seq));
  });
}

void handle_fn_exit_dump(int id, const char* req) {
  // An exit takes at most about 160 characters, within its 200.
  fn_dump(id, req, s_fn_exit, s_fn_exit_seq, 200, [](ReplyText& o, const FnExitRecord& r, bool first) {
    o.put("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"depth\":%u,"
          "\"frame\":%u}",
          first ? "" : ",", static_cast<ull>(r.seq), static_cast<ull>(r.entry_seq), r.func, r.v0, r.v1, r.depth,
          r.frame);
  });
}

void handle_fn_entry_tail(int id, const char* req) {
  if (!s_fn_entry) return send_err(id, "not initialized");
  const int count = std::clamp(json_get_int(req, "count", 64), 1, 256);
  const uint64_t T = s_fn_entry_seq;
  const uint64_t oldest = T > FN_TRACE_CAP ? T - FN_TRACE_CAP : 0;
  const uint64_t c = static_cast<uint64_t>(count);
  const uint64_t start = c < T ? std::max(oldest, T - c) : 0;
  // The buffer is 512 bytes larger than this limit, so a record begun right at the limit, at most
  // about 250 characters, still fits with the closing text.
  const size_t limit = 512 * c - 256;
  const size_t cap = limit + 512;
  ReplyText o{static_cast<char*>(std::malloc(cap)), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(T));
  int emitted = 0;
  for (uint64_t q = start; q < T && o.len <= limit; ++q) {
    const FnEntryRecord& r = s_fn_entry[q % FN_TRACE_CAP];
    if (r.seq != q) continue;
    o.put("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
          "\"frame\":%u}",
          emitted ? "," : "", static_cast<ull>(r.seq), r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1, r.s0, r.s1, r.s2,
          r.s3, r.frame);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

// ---- Dispatch statistics ----------------------------------------------------

void handle_dispatch_tail(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
  debug_server_send_line("]}\n");
}

void handle_dispatch_check(int id, const char* req) {
  const uint32_t addr = static_cast<uint32_t>(text_u64_or(req, "addr", 0));
  bool found = false;
  for (uint32_t i = 0; addr && s_dispatch_unique && i < DISPATCH_SET_SLOTS; ++i) {
    const uint32_t s = s_dispatch_unique[((addr >> 2) + i) % DISPATCH_SET_SLOTS];
    // Probing may end at the first free slot because addresses are never removed one by one: had
    // addr been added, it would sit here or earlier.
    if (s == 0) break;
    if (s == addr) {
      found = true;
      break;
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}\n", id, addr,
                        found ? "true" : "false");
}

void handle_dispatch_stats(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%u}", id,
                        static_cast<ull>(g_dispatch_static_hits), static_cast<ull>(crash_trace_unknown_seq_get()),
                        g_unknown_dispatch_distinct_count);
}

// ---- Call focus -------------------------------------------------------------

void handle_call_focus_dump(int id, const char* req) {
  if (!s_call_focus) return send_err(id, "call_focus not initialized");
  const TraceWindow w = trace_window(s_call_focus_seq, CALL_FOCUS_CAP);
  const uint64_t T = w.total;
  // Both bounds are forced between the oldest record held and the total, so that each number
  // visited maps to a slot still in the ring.
  const uint64_t seq_lo = std::min(std::max(text_u64_or(req, "seq_lo", w.oldest), w.oldest), T);
  const uint64_t seq_hi = std::min(std::max(text_u64_or(req, "seq_hi", T), w.oldest), T);
  uint32_t func_lo = 0, func_hi = 0xFFFFFFFFu, func = 0;
  if (json_get_hex(req, "func", &func)) {
    func_lo = func;
    // Turns one address into a half-open range of length one; a func argument thus overrides
    // func_lo and func_hi.
    func_hi = func + 1;
  } else {
    func_lo = hex_or(req, "func_lo", 0);
    func_hi = hex_or(req, "func_hi", 0xFFFFFFFFu);
  }
  const uint64_t frame_lo = text_u64_or(req, "frame_lo", 0), frame_hi = text_u64_or(req, "frame_hi", 0xFFFFFFFFu);
  const int count = std::clamp(json_get_int(req, "count", 128), 1, 512);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  // Reserves more than the longest record text, as the loop does not check the space left; 512
  // records need 717,056 bytes.
  const size_t cap = static_cast<size_t>(count) * 1400 + 256;
  ReplyText o{static_cast<char*>(std::malloc(cap)), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
        "\"entries\":[",
        id, static_cast<ull>(T), static_cast<ull>(w.available), static_cast<ull>(w.oldest), static_cast<ull>(seq_lo),
        static_cast<ull>(seq_hi));
  int emitted = 0;
  // The bounds may be given in reverse order, and the unsigned difference would then wrap, so that
  // case yields no records.
  const uint64_t n = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
  for (uint64_t k = 0; k < n && emitted < count; ++k) {
    // The direction also decides which matches survive the count: the latest ones when newest is
    // set, the earliest in the window otherwise.
    const uint64_t q = newest ? seq_hi - 1 - k : seq_lo + k;
    const CallFocusEntry& e = s_call_focus[q % CALL_FOCUS_CAP];
    if (e.seq != q || e.func < func_lo || e.func >= func_hi || e.frame < frame_lo || e.frame >= frame_hi) continue;
    // The words obj38 and obj50 are printed in decimal, unlike the other words of the object, so a
    // reader of the reply must not parse them as hexadecimal.
    o.put("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"sp\":\"0x%08X\","
          "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
          "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
          "\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\","
          "\"obj\":\"0x%08X\",\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\",\"obj18\":\"0x%08X\",\"obj30\":\"0x%08X\","
          "\"obj30_0\":%u,\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,\"obj36\":%u,\"obj37\":%u,\"obj38\":%u,"
          "\"obj3c\":\"0x%08X\",\"obj40\":\"0x%08X\",\"obj44\":%u,\"obj45\":%u,\"obj46\":%u,\"obj49\":%u,\"obj4a\":%u,"
          "\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,\"obje4\":%u,\"obje5\":%u,\"obje6\":%u,\"obje8\":%u,\"obje9\":%u,"
          "\"objea\":%u}",
          emitted ? "," : "", static_cast<ull>(e.seq), e.func, e.ra, e.pc, e.frame, e.sp, e.v0, e.v1, e.a0, e.a1,
          e.a2, e.a3, e.t0, e.t1, e.s0, e.s1, e.s2, e.s3, e.stk10, e.stk14, e.stk18, e.stk20, e.stk40, e.obj,
          e.obj10, e.obj14, e.obj18, e.obj30, e.obj30_0, e.obj30_1, e.obj34, e.obj35, e.obj36, e.obj37, e.obj38,
          e.obj3c, e.obj40, e.obj44, e.obj45, e.obj46, e.obj49, e.obj4a, e.obj50, e.obje0, e.obje3, e.obje4,
          e.obje5, e.obje6, e.obje8, e.obje9, e.objea);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

void handle_call_focus_stats(int id, const char*) {
  const TraceWindow w = trace_window(s_call_focus_seq, CALL_FOCUS_CAP);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                        id, static_cast<ull>(w.total), CALL_FOCUS_CAP, static_cast<ull>(w.oldest),
                        static_cast<ull>(w.newest));
}

// Separate from handle_fn_clear, which leaves this ring alone. Numbering restarts at 0, so
// sequence numbers noted before the reset no longer name the same calls.
void handle_call_focus_reset(int id, const char*) {
  trace_zero(s_call_focus, CALL_FOCUS_CAP * sizeof(CallFocusEntry));
  s_call_focus_seq = 0;
  send_ok(id);
}

}  // extern "C"
