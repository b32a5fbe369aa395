// The thread, saved-register and restore traces (see thread_trace.h).
//
// State: the saved-register trace (262,144 entries) with the s0..s3 each
// thread had at its last snapshot, the thread trace and the restore trace
// (65,536 entries each), each at slot seq mod capacity with its own
// sequence. The core's thread and restore hooks fill them once the server
// has mapped them (a context save or restore is also a saved-register
// snapshot). Emulation thread only; the freeze-dump writers
// read from a signal handler without locks.
// Invariants: the traces are mapped on first use and never freed; an entry
// belongs to the sequence number it stores, so readers skip slots a newer
// entry has not reached.
#include "debug/thread_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/psx_scheduler.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "debug/reply_text.h"
#include "debug/trace_ring.h"
#include "devices/sio/sio.h"

namespace {

using ull = unsigned long long;

SregTraceEntry* s_sreg_trace = nullptr;
// Counts the pushes since the last clear, so it is also the number the next entry gets. With room
// for 262,144 entries, number 262,145 lands in slot 1 and replaces number 1. The other two
// counters work the same way with their own capacities.
uint64_t s_sreg_trace_seq = 0;
ThreadTraceEntry* s_thread_trace = nullptr;
uint64_t s_thread_trace_seq = 0;
RestoreTraceEntry* s_restore_trace = nullptr;
uint64_t s_restore_trace_seq = 0;

// The guest's yield functions, as sreg_trace_find's "yield_only" knows them.
constexpr uint32_t kYieldFuncs[] = {0x800223E0u, 0x800171D4u, 0x8005B40Cu};

// Each pointer is tested on its own, so a repeated call leaves mapped rings and their contents
// alone and tries again for one that is still null.
void ensure_traces() {
  if (!s_sreg_trace) s_sreg_trace = trace_map_ring<SregTraceEntry>(SREG_TRACE_CAP);
  if (!s_thread_trace) s_thread_trace = trace_map_ring<ThreadTraceEntry>(THREAD_TRACE_CAP);
  if (!s_restore_trace) s_restore_trace = trace_map_ring<RestoreTraceEntry>(RESTORE_TRACE_CAP);
}

// Appends a copy of e to a ring (nothing while the ring is not mapped),
// stamped with the ring's next sequence number.
template <typename Entry>
void ring_push(Entry* ring, uint64_t& seq, uint64_t cap, const Entry* e) {
  if (!ring || !e) return;
  Entry& d = ring[seq % cap];
  // The copy must come before the stamp, or the caller's seq would overwrite the ring's own
  // number. Callers can therefore leave seq unset.
  d = *e;
  d.seq = seq++;
}

// A guest word read without side effects (0 where nothing is mapped).
uint32_t guest_word(uint32_t addr) {
  uint8_t b[4] = {};
  // Address 0 is refused up front, so callers can pass a control block pointer that may be zero
  // without testing it. A short read also counts as unmapped, so a half-read word is not reported.
  if (!addr || crash_peek_guest(addr, b, 4) != 4) return 0;
  // Guest words are little-endian and are put together byte by byte, whatever the host's order:
  // the bytes E0 23 02 80 give 0x800223E0.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The kernel's thread control block: the registers from offset 8, then the
// resume pc and the status word.
constexpr uint32_t kTcbRegs = 8, kTcbPc = 136, kTcbSr = 148;
// Register r sits at offset 8 + 4r: sp (r = 29) is at 124 and ra (r = 31) at 132, directly before
// the resume pc at 136.
uint32_t tcb_reg(uint32_t tcb, uint32_t r) { return guest_word(tcb + kTcbRegs + 4 * r); }

// The s0..s3 each thread had at its previous snapshot, by a hash of its
// control block (a collision only shows another thread's values).
struct SregLast {
  uint32_t tcb, s[4];
};
// Direct-mapped, one owner per slot. Zeroed slots name control block 0, so a thread's first
// snapshot finds no previous values.
SregLast s_sreg_last[64];

// Builds one saved-register entry from the live registers and the guest stack. cpu must not be
// null; the thread hook checks that before it calls. The task fields are not filled here and stay
// zero from the initialiser.
void record_sreg(const CPUState* cpu, uint32_t tcb, uint32_t func, uint8_t reason) {
  if (!s_sreg_trace) return;
  SregTraceEntry e{};
  e.tcb = tcb;
  e.func = func;
  e.ra = cpu->gpr[31];
  e.sp = cpu->gpr[29];
  e.s0 = cpu->gpr[16];
  e.s1 = cpu->gpr[17];
  e.s2 = cpu->gpr[18];
  e.s3 = cpu->gpr[19];
  e.s4 = cpu->gpr[20];
  e.s5 = cpu->gpr[21];
  e.s6 = cpu->gpr[22];
  e.s7 = cpu->gpr[23];
  // Bits 2 to 7 of the address choose the slot, because the low two bits of an aligned block carry
  // nothing. A block whose address ends in 0xF4 uses slot 61, as does any other block a multiple
  // of 256 bytes away.
  SregLast& last = s_sreg_last[(tcb >> 2) & 63];
  // The slot counts only if it still names this thread. Otherwise the prev fields stay zero, so a
  // zero there can mean a first snapshot or a slot that another thread took over, as well as a
  // real zero.
  if (last.tcb == tcb) {
    e.prev_s0 = last.s[0];
    e.prev_s1 = last.s[1];
    e.prev_s2 = last.s[2];
    e.prev_s3 = last.s[3];
  }
  // Has to follow the reads above, or each entry would show its own values as the previous ones.
  // It also evicts whichever thread held the slot.
  last = SregLast{tcb, {e.s0, e.s1, e.s2, e.s3}};
  e.a0 = cpu->gpr[4];
  e.a1 = cpu->gpr[5];
  e.a2 = cpu->gpr[6];
  e.a3 = cpu->gpr[7];
  const uint32_t sp = e.sp;
  // These slots are read from guest memory at the moment of the snapshot. A bad sp yields zeros
  // instead of spoiling the entry, since guest_word returns 0 for unmapped addresses.
  e.stk10 = guest_word(sp + 0x10);
  e.stk14 = guest_word(sp + 0x14);
  e.stk18 = guest_word(sp + 0x18);
  e.stk1c = guest_word(sp + 0x1C);
  e.stk20 = guest_word(sp + 0x20);
  e.stk28 = guest_word(sp + 0x28);
  e.stk40 = guest_word(sp + 0x40);
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.reason = reason;
  ring_push(s_sreg_trace, s_sreg_trace_seq, SREG_TRACE_CAP, &e);
}

// Numbers come as text so that 64-bit values and hex fit. Base 0 lets the prefix decide: "0x10" is
// 16, "10" is ten and "010" is octal 8. When the key is missing, out is left untouched, and
// text_u64_or and the zero-initialised filters rely on that.
bool text_u64(const char* req, const char* key, uint64_t* out) {
  char buf[40];
  if (!json_get_str(req, key, buf, sizeof buf)) return false;
  *out = std::strtoull(buf, nullptr, 0);
  return true;
}

uint64_t text_u64_or(const char* req, const char* key, uint64_t def) {
  uint64_t v = def;
  text_u64(req, key, &v);
  return v;
}

// The allocation is not checked here: each caller must test buf before the first put. The caller
// owns the buffer until send_free takes it.
ReplyText reply_buffer(size_t cap) { return ReplyText{static_cast<char*>(std::malloc(cap)), cap, 0}; }

// Ends the reply's life: the buffer is released after the send, so o must not be written or sent
// again.
void send_free(ReplyText& o) {
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

// Returns string literals and allocates nothing, so the freeze writer can use it from a signal
// handler. An unlisted kind reads "unknown", but the entry still prints its number next to the
// name.
const char* restore_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
  }
}

// The comma goes in front of an entry, not behind it, so the caller must pass first according to
// what it has emitted. The loop index would be wrong once a filter skips entries.
void put_sreg(ReplyText& o, const SregTraceEntry& e, bool first) {
  o.put("%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\","
        "\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\",\"s6\":\"0x%08X\","
        "\"s7\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\",\"prev_s2\":\"0x%08X\",\"prev_s3\":\"0x%08X\","
        "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"stk10\":\"0x%08X\","
        "\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk28\":\"0x%08X\","
        "\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\","
        "\"task_submode\":\"0x%08X\",\"frame\":%u,\"reason\":%u}",
        first ? "" : ",", static_cast<ull>(e.seq), e.tcb, e.func, e.ra, e.sp, e.s0, e.s1, e.s2, e.s3, e.s4, e.s5, e.s6,
        e.s7, e.prev_s0, e.prev_s1, e.prev_s2, e.prev_s3, e.a0, e.a1, e.a2, e.a3, e.stk10, e.stk14, e.stk18, e.stk1c,
        e.stk20, e.stk28, e.stk40, e.task_ptr, e.task_state, e.task_mode, e.task_submode, e.frame, e.reason);
}

// The shorter form used around a match in handle_sreg_trace_find. It leaves out s4 to s7, the
// arguments and a few other fields, and that handler sizes its buffer at 640 bytes per entry, so a
// field added here needs that figure checked.
void put_sreg_window(ReplyText& o, const SregTraceEntry& e, bool first) {
  o.put("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
        "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
        "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
        "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"reason\":%u}",
        first ? "" : ",", static_cast<ull>(e.seq), e.frame, e.tcb, e.func, e.ra, e.sp, e.s0, e.s1, e.s2, e.s3,
        e.prev_s0, e.prev_s1, e.stk10, e.stk14, e.stk18, e.stk1c, e.stk20, e.stk40, e.task_state, e.task_mode,
        e.reason);
}

// Shared by both restore handlers. handle_restore_trace budgets 512 bytes per entry, so longer
// output here means raising that figure too.
void put_restore(ReplyText& o, const RestoreTraceEntry& e, bool first) {
  o.put("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
        "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
        "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
        "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\","
        "\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
        first ? "" : ",", static_cast<ull>(e.seq), e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc,
        e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.sr, e.epc,
        e.istat, e.imask, e.frame, e.in_exc);
}

}  // namespace

extern "C" {

// Arms the hooks below: until the rings are mapped, by this call or by a feed function, both event
// hooks return at their null test.
void thread_trace_start(void) { ensure_traces(); }

// The core's event hooks. They record while the traces are mapped (the
// server started); the events are thread switches and escapes, rare enough
// that a full entry each costs nothing a frame would notice.
void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t current_tcb, uint32_t target_tcb,
                                   uint32_t target_pc) {
  // Leaving here also skips the saved-register snapshot at the end, so nothing of the event is
  // kept.
  if (!s_thread_trace) return;
  ThreadTraceEntry e{};
  e.kind = static_cast<uint32_t>(kind);
  e.current_tcb = current_tcb;
  e.target_tcb = target_tcb;
  e.target_pc = target_pc;
  // The first word of each control block is stored as its state, as it stands at the time of the
  // event. A zero block pointer gives state 0.
  e.current_state = guest_word(current_tcb);
  e.target_state = guest_word(target_tcb);
  // Only one level is followed: the entry keeps the word found at that kernel address, not what
  // the word points to.
  e.current_ptr = guest_word(PSX_KERNEL_PCB_PTR);
  e.func = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  // A caller may have no register state to hand. The event is still recorded, with its register
  // fields zero, but it gets no saved-register snapshot.
  if (cpu) {
    e.ra = cpu->gpr[31];
    e.sp = cpu->gpr[29];
    e.a0 = cpu->gpr[4];
    e.a1 = cpu->gpr[5];
    e.a2 = cpu->gpr[6];
    e.a3 = cpu->gpr[7];
    e.s0 = cpu->gpr[16];
    e.s1 = cpu->gpr[17];
    e.s2 = cpu->gpr[18];
    e.s3 = cpu->gpr[19];
    e.sr = cpu->cop0[PSX_COP0_SR];
    e.epc = cpu->cop0[PSX_COP0_EPC];
  }
  // What the target's control block holds: the context a restore loads.
  const uint32_t t = target_tcb;
  // These come from guest memory, not from cpu, so one entry can show the live registers beside
  // the target's stored ones. Without a target the saved fields stay zero, since offsets added to
  // a zero base would read unrelated low memory.
  if (t) {
    e.saved_a0 = tcb_reg(t, 4);
    e.saved_a1 = tcb_reg(t, 5);
    e.saved_a2 = tcb_reg(t, 6);
    e.saved_a3 = tcb_reg(t, 7);
    e.saved_s0 = tcb_reg(t, 16);
    e.saved_s1 = tcb_reg(t, 17);
    e.saved_s2 = tcb_reg(t, 18);
    e.saved_s3 = tcb_reg(t, 19);
    e.saved_sp = tcb_reg(t, 29);
    e.saved_ra = tcb_reg(t, 31);
    e.saved_pc = guest_word(t + kTcbPc);
    e.saved_sr = guest_word(t + kTcbSr);
  }
  e.istat = psx_i_stat;
  e.imask = psx_i_mask;
  e.frame = static_cast<uint32_t>(s_frame_count);
  // Read when the event is logged, so the flag tells whether this switch happened inside an
  // exception.
  e.in_exc = psx_get_in_exception() ? 1 : 0;
  // The full entry goes in first. Both rings number their entries separately, so a snapshot is
  // matched to its event by frame and thread, not by seq.
  ring_push(s_thread_trace, s_thread_trace_seq, THREAD_TRACE_CAP, &e);
  // A context saved to or restored from a control block is also a
  // saved-register snapshot of that thread.
  if ((kind == 1 || kind == 2) && cpu) record_sreg(cpu, kind == 1 ? current_tcb : target_tcb, e.func,
                                                   static_cast<uint8_t>(kind));
}

// Records one escape or resume. Unlike the thread hook it is given no register state, so it takes
// the registers from debug_cpu_ptr and leaves them zero when that is null.
void debug_server_log_restore_event(int kind, uint32_t pc, uint32_t jmp) {
  if (!s_restore_trace) return;
  RestoreTraceEntry e{};
  e.kind = static_cast<uint32_t>(kind);
  e.jmp = jmp;
  // The address passed in is kept as target, while cpu_pc below holds the pc from the register
  // state. The two are stored apart because they can differ.
  e.target = pc;
  e.func = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  // Ties the event to the serial byte count at that moment. handle_restore_trace_window selects by
  // this value, not by seq.
  e.byte_seq = g_sio_byte_seq;
  if (const CPUState* cpu = debug_cpu_ptr) {
    e.cpu_pc = cpu->pc;
    e.ra = cpu->gpr[31];
    e.sp = cpu->gpr[29];
    e.v0 = cpu->gpr[2];
    e.v1 = cpu->gpr[3];
    e.a0 = cpu->gpr[4];
    e.a1 = cpu->gpr[5];
    e.a2 = cpu->gpr[6];
    e.a3 = cpu->gpr[7];
    e.s0 = cpu->gpr[16];
    e.s1 = cpu->gpr[17];
    e.sr = cpu->cop0[PSX_COP0_SR];
    e.epc = cpu->cop0[PSX_COP0_EPC];
  }
  e.istat = psx_i_stat;
  e.imask = psx_i_mask;
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.in_exc = psx_get_in_exception() ? 1 : 0;
  ring_push(s_restore_trace, s_restore_trace_seq, RESTORE_TRACE_CAP, &e);
}

// The serial port's register writes: the system keeps no trace of them.
void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}

// The numbers are the hook's kind values, and the same ones a client gives in the "kind" filter of
// handle_thread_trace. They have gaps, so a new kind needs its own case or it prints as "unknown".
// The literals can be used from a signal handler.
const char* thread_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
  }
}

// Appends one entry at pos in a buffer the caller owns and returns the new length. A null buffer,
// a null entry or a pos at or past size writes nothing and returns pos, so the caller can store
// the result unconditionally.
size_t append_thread_entry(char* buf, size_t pos, size_t size, const ThreadTraceEntry* e, int first) {
  if (!buf || !e || pos >= size) return pos;
  // Borrows the caller's memory, so it must not go to send_free, which would release a buffer this
  // function does not own.
  ReplyText o{buf, size, pos};
  o.put("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
        "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\",\"target_pc\":\"0x%08X\","
        "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
        "\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",",
        first ? "" : ",", static_cast<ull>(e->seq), e->kind, thread_kind_name(e->kind), e->current_tcb,
        e->target_tcb, e->current_state, e->target_state, e->current_ptr, e->target_pc, e->func, e->store_pc, e->ra,
        e->sp, e->a0, e->a1, e->a2, e->a3, e->s0, e->s1, e->s2, e->s3, e->sr, e->epc);
  // Second half of the same object: the first format ends in a comma and this one closes the
  // brace. Neither part is valid JSON without the other, so both must run in this order.
  o.put("\"saved_a0\":\"0x%08X\",\"saved_a1\":\"0x%08X\",\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\","
        "\"saved_s0\":\"0x%08X\",\"saved_s1\":\"0x%08X\",\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\","
        "\"saved_sp\":\"0x%08X\",\"saved_ra\":\"0x%08X\",\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\","
        "\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\","
        "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
        e->saved_a0, e->saved_a1, e->saved_a2, e->saved_a3, e->saved_s0, e->saved_s1, e->saved_s2, e->saved_s3,
        e->saved_sp, e->saved_ra, e->saved_pc, e->saved_sr, e->task_ptr, e->task_state, e->task_mode,
        e->task_submode, e->istat, e->imask, e->frame, e->in_exc);
  return o.len;
}

// Maps the rings first, so an entry can be fed before the server has started. The given seq is
// replaced by the ring's next number, and a null e adds nothing.
void thread_trace_feed_sreg(const SregTraceEntry* e) {
  ensure_traces();
  ring_push(s_sreg_trace, s_sreg_trace_seq, SREG_TRACE_CAP, e);
}

void thread_trace_feed_thread(const ThreadTraceEntry* e) {
  ensure_traces();
  ring_push(s_thread_trace, s_thread_trace_seq, THREAD_TRACE_CAP, e);
}

void thread_trace_feed_restore(const RestoreTraceEntry* e) {
  ensure_traces();
  ring_push(s_restore_trace, s_restore_trace_seq, RESTORE_TRACE_CAP, e);
}

// Signal-safe (see trace_freeze_array): the newest min(held, max) entries.
int debug_server_freeze_dump_thread_trace_json(int fd, uint32_t max) {
  // An unmapped ring is treated as having total 0, which makes n zero and leaves no entry to index
  // through the null pointer.
  const TraceWindow w = trace_window(s_thread_trace ? s_thread_trace_seq : 0, THREAD_TRACE_CAP);
  const uint64_t n = std::min<uint64_t>(w.available, max);
  return trace_freeze_array(fd, n, [&](DiagText* t, uint64_t k) {
    // k runs from the oldest chosen entry to the newest: with a total of 100 and n = 3 it reads
    // numbers 97, 98 and 99.
    const ThreadTraceEntry& e = s_thread_trace[(w.total - n + k) % THREAD_TRACE_CAP];
    // The table is built on the stack, with no heap use, which a signal handler could not afford.
    // Each letter tells the writer how to print the value: 'u' decimal, 'x' hex, 's' a string
    // whose pointer travels through the integer field.
    const TraceField f[] = {{"seq", e.seq, 'u'},
                            {"kind", e.kind, 'u'},
                            {"name", reinterpret_cast<uintptr_t>(thread_kind_name(e.kind)), 's'},
                            {"current_tcb", e.current_tcb, 'x'},
                            {"target_tcb", e.target_tcb, 'x'},
                            {"current_state", e.current_state, 'x'},
                            {"target_state", e.target_state, 'x'},
                            {"target_pc", e.target_pc, 'x'},
                            {"func", e.func, 'x'},
                            {"store_pc", e.store_pc, 'x'},
                            {"ra", e.ra, 'x'},
                            {"sp", e.sp, 'x'},
                            {"a0", e.a0, 'x'},
                            {"a1", e.a1, 'x'},
                            {"sr", e.sr, 'x'},
                            {"epc", e.epc, 'x'},
                            {"istat", e.istat, 'x'},
                            {"imask", e.imask, 'x'},
                            {"frame", e.frame, 'u'},
                            {"in_exc", e.in_exc, 'u'}};
    trace_put_object(t, f, sizeof f / sizeof f[0]);
    return true;
  });
}

int debug_server_freeze_dump_restore_trace_json(int fd, uint32_t max) {
  const TraceWindow w = trace_window(s_restore_trace ? s_restore_trace_seq : 0, RESTORE_TRACE_CAP);
  const uint64_t n = std::min<uint64_t>(w.available, max);
  return trace_freeze_array(fd, n, [&](DiagText* t, uint64_t k) {
    // The same walk as in the thread writer: the last n numbers, oldest first, each reduced to its
    // slot.
    const RestoreTraceEntry& e = s_restore_trace[(w.total - n + k) % RESTORE_TRACE_CAP];
    const TraceField f[] = {{"seq", e.seq, 'u'},
                            {"kind", e.kind, 'u'},
                            {"name", reinterpret_cast<uintptr_t>(restore_kind_name(e.kind)), 's'},
                            {"jmp", e.jmp, 'u'},
                            {"target", e.target, 'x'},
                            {"cpu_pc", e.cpu_pc, 'x'},
                            {"func", e.func, 'x'},
                            {"store_pc", e.store_pc, 'x'},
                            {"byte_seq", e.byte_seq, 'u'},
                            {"ra", e.ra, 'x'},
                            {"sp", e.sp, 'x'},
                            {"sr", e.sr, 'x'},
                            {"epc", e.epc, 'x'},
                            {"istat", e.istat, 'x'},
                            {"imask", e.imask, 'x'},
                            {"frame", e.frame, 'u'},
                            {"in_exc", e.in_exc, 'u'}};
    trace_put_object(t, f, sizeof f / sizeof f[0]);
    return true;
  });
}

// ---- Saved registers --------------------------------------------------------

void handle_sreg_trace_stats(int id, const char*) {
  // No null test is needed, because the counter cannot move while the ring is unmapped. The total
  // counts all pushes since the last clear: after 300,000 of them the ring holds 262,144 and the
  // oldest number is 37,856.
  const TraceWindow w = trace_window(s_sreg_trace_seq, SREG_TRACE_CAP);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id,
                        static_cast<ull>(w.total), static_cast<ull>(w.available), SREG_TRACE_CAP);
}

void handle_sreg_trace_clear(int id, const char*) {
  trace_zero(s_sreg_trace, SREG_TRACE_CAP * sizeof(SregTraceEntry));
  s_sreg_trace_seq = 0;
  // The remembered s0 to s3 must go too, or the first snapshot after a clear would show previous
  // values from before it.
  std::memset(s_sreg_last, 0, sizeof s_sreg_last);
  send_ok(id);
}

// Picks a starting number, then walks up from it, or with "newest" down towards it, until count
// entries have been written or the range ends.
void handle_sreg_trace_dump(int id, const char* req) {
  const TraceWindow w = trace_window(s_sreg_trace ? s_sreg_trace_seq : 0, SREG_TRACE_CAP);
  const uint64_t T = w.total;
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 4096);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  uint64_t seq_lo = 0;
  const bool has_lo = text_u64(req, "seq_lo", &seq_lo);
  uint32_t tcb = 0, func_lo = 0, func_hi = 0xFFFFFFFFu;
  const bool has_tcb = json_get_hex(req, "tcb", &tcb) != 0;
  json_get_hex(req, "func_lo", &func_lo);
  json_get_hex(req, "func_hi", &func_hi);
  const uint64_t frame_lo = text_u64_or(req, "frame_lo", 0), frame_hi = text_u64_or(req, "frame_hi", 0xFFFFFFFFu);
  // A filter is recognised by a value other than its default, so sending func_lo as 0 is the same
  // as leaving it out. Only tcb counts by its presence.
  const bool filtered = has_tcb || func_lo != 0 || frame_lo != 0 || func_hi != 0xFFFFFFFFu || frame_hi != 0xFFFFFFFFu;
  const uint64_t c = static_cast<uint64_t>(count);
  // The lowest number the walk may reach. An explicit seq_lo is clamped to the held range. A
  // filtered request starts at the oldest entry, since matches may lie anywhere. Otherwise the
  // last count entries are enough: with a total of 1000 and count 256, s is 744.
  uint64_t s = 0;
  if (has_lo)
    s = std::min(std::max(seq_lo, w.oldest), T);
  else if (filtered || c >= T)
    s = w.oldest;
  else
    s = std::max(w.oldest, T - c);
  // Sized for the worst case of count entries at 1024 bytes each, plus the header and the tail, so
  // the loop needs no length test. The largest count, 4096, takes a little over 4 MiB.
  ReplyText o = reply_buffer(c * 1024 + 256);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id,
        static_cast<ull>(T), static_cast<ull>(w.available), static_cast<ull>(w.oldest));
  int emitted = 0;
  // s is at most T, so the subtraction cannot wrap. Skipped entries do not raise emitted, so count
  // limits the matches and not the slots visited.
  for (uint64_t k = 0; k < T - s && emitted < count; ++k) {
    const uint64_t q = newest ? T - 1 - k : s + k;
    const SregTraceEntry& e = s_sreg_trace[q % SREG_TRACE_CAP];
    if (e.seq != q) continue;
    // func_hi is exclusive but frame_hi is inclusive. To select the single function 0x800223E0,
    // pass it as func_lo and 0x800223E4 as func_hi; to select frame 500, pass 500 as both frame
    // limits.
    if (filtered && ((has_tcb && e.tcb != tcb) || e.func < func_lo || e.func >= func_hi || e.frame < frame_lo ||
                     e.frame > frame_hi))
      continue;
    put_sreg(o, e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

// Finds one entry, then prints it with its neighbours. A first pass searches the held entries for
// the match and a second prints the window around it.
void handle_sreg_trace_find(int id, const char* req) {
  const TraceWindow w = trace_window(s_sreg_trace ? s_sreg_trace_seq : 0, SREG_TRACE_CAP);
  const uint64_t T = w.total;
  // Also covers an unmapped ring, whose total is taken as 0, so the lambdas below do not index a
  // null pointer.
  if (T == 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
  uint32_t tcb = 0;
  const bool has_tcb = json_get_hex(req, "tcb", &tcb) != 0;
  const uint64_t frame_lo = text_u64_or(req, "frame_lo", 0), frame_hi = text_u64_or(req, "frame_hi", 0xFFFFFFFFu);
  // Both tests are on by default, so a request without arguments looks for s0 equal to zero in one
  // of the yield functions. Pass 0 to switch a test off.
  const bool zero = json_get_int(req, "zero", 1) != 0, yield_only = json_get_int(req, "yield_only", 1) != 0;
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const uint64_t window = static_cast<uint64_t>(std::clamp(json_get_int(req, "window", 24), 0, 80));
  auto valid = [&](uint64_t q) { return s_sreg_trace[q % SREG_TRACE_CAP].seq == q; };
  auto same_tcb = [&](const SregTraceEntry& e) { return !has_tcb || e.tcb == tcb; };
  bool found = false;
  uint64_t m = 0;
  // Direction decides which match wins: the earliest one held by default, or the latest with
  // "newest". The loop stops at the first hit.
  for (uint64_t k = 0; k < w.available && !found; ++k) {
    const uint64_t q = newest ? T - 1 - k : w.oldest + k;
    const SregTraceEntry& e = s_sreg_trace[q % SREG_TRACE_CAP];
    if (!valid(q) || !same_tcb(e) || e.frame < frame_lo || e.frame > frame_hi) continue;
    if (yield_only && std::find(std::begin(kYieldFuncs), std::end(kYieldFuncs), e.func) == std::end(kYieldFuncs))
      continue;
    if (zero && e.s0 != 0) continue;
    found = true;
    m = q;
  }
  if (!found)
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":false,\"entries\":[]}",
        id, static_cast<ull>(T), static_cast<ull>(w.available), static_cast<ull>(w.oldest));
  // The default window of 24 allows 49 entries, so limit is 640 * 49 - 128 = 31,232 and the buffer
  // 32,256 bytes. Entries start only while the length is within limit, which keeps the last 1024
  // bytes for the final entry and the closing text.
  const size_t limit = 640 * (2 * window + 1) - 128;
  ReplyText o = reply_buffer(limit + 1024);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":true,\"match_seq\":%llu,"
        "\"match_frame\":%u,\"entries\":[",
        id, static_cast<ull>(T), static_cast<ull>(w.available), static_cast<ull>(w.oldest), static_cast<ull>(m),
        s_sreg_trace[m % SREG_TRACE_CAP].frame);
  // The test before the subtraction stops an unsigned wrap: a match at 10 with window 24 starts
  // from 0, not from a huge number. The upper end is exclusive, hence the + 1.
  const uint64_t from = std::max(w.oldest, m > window ? m - window : 0), to = std::min(T, m + window + 1);
  bool first = true;
  for (uint64_t q = from; q < to && o.len <= limit; ++q) {
    const SregTraceEntry& e = s_sreg_trace[q % SREG_TRACE_CAP];
    // Neighbours must pass the thread filter but not the frame, function or zero tests, so the
    // output shows what that thread did around the match. Entries of other threads use up window
    // positions without being printed.
    if (!valid(q) || !same_tcb(e)) continue;
    put_sreg_window(o, e, first);
    first = false;
  }
  o.put("]}");
  send_free(o);
}

// ---- Thread trace -----------------------------------------------------------

void handle_thread_trace(int id, const char* req) {
  const TraceWindow w = trace_window(s_thread_trace ? s_thread_trace_seq : 0, THREAD_TRACE_CAP);
  const uint64_t T = w.total;
  uint64_t h = static_cast<uint64_t>(std::clamp(json_get_int(req, "count", 200), 0, 2048));
  // Keeps h within what is held, so T - h below cannot wrap, and an unmapped ring ends up with h =
  // 0.
  h = std::min(h, w.available);
  uint64_t seq_lo = 0, kind = 0, cur = 0, tgt = 0, tcb = 0;
  const bool has_lo = text_u64(req, "seq_lo", &seq_lo);
  const bool has_kind = text_u64(req, "kind", &kind), has_cur = text_u64(req, "current_tcb", &cur);
  const bool has_tgt = text_u64(req, "target_tcb", &tgt), has_tcb = text_u64(req, "tcb", &tcb);
  uint64_t frame_lo = 0;
  const bool has_frame_lo = text_u64(req, "frame_lo", &frame_lo);
  const uint64_t frame_hi = text_u64_or(req, "frame_hi", 0xFFFFFFFFu);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const bool filtered = has_kind || has_cur || has_tgt || has_tcb || has_frame_lo || frame_hi != 0xFFFFFFFFu;
  uint64_t s = T - h;
  if (has_lo) {
    // With seq_lo the reply is cut to what lies above it: for a total of 1000, count 200 and
    // seq_lo 950, s is 950 and h drops to 50. This holds with filters too, so h then limits the
    // matches.
    s = std::min(std::max(seq_lo, w.oldest), T);
    h = std::min(h, T - s);
  } else if (filtered) {
    // Matches can be older than the last h entries, so the search covers everything held while h
    // still limits how many are returned.
    s = w.oldest;
  }
  auto match = [&](const ThreadTraceEntry& e) {
    if (has_kind && e.kind != kind) return false;
    if (has_cur && e.current_tcb != cur) return false;
    if (has_tgt && e.target_tcb != tgt) return false;
    // "tcb" accepts the thread on either side of a switch, while "current_tcb" and "target_tcb"
    // each test one side. Filters combine, so all those given must hold.
    if (has_tcb && e.current_tcb != tcb && e.target_tcb != tcb) return false;
    return e.frame >= frame_lo && e.frame <= frame_hi;
  };
  // Zero needs its own case because 1152 * 0 - 896 would wrap to a huge size. For 200 entries
  // limit is 229,504 and the buffer 231,040 bytes.
  const size_t limit = h ? 1152 * h - 896 : 0;
  ReplyText o = reply_buffer(limit + 1536);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(T),
        static_cast<ull>(w.available));
  uint64_t emitted = 0;
  const uint64_t low = std::max(s, w.oldest);
  // Oldest first walks s upward; newest first walks down to low.
  const uint64_t span = newest ? T - low : (filtered ? T - s : h);
  for (uint64_t k = 0; k < span && emitted < h; ++k) {
    const uint64_t q = newest ? T - 1 - k : s + k;
    const ThreadTraceEntry& e = s_thread_trace[q % THREAD_TRACE_CAP];
    if (filtered && !match(e)) continue;
    if (o.len >= limit) break;
    // The entry is written through a second ReplyText over the same buffer, so the returned length
    // must be stored back or the next put would overwrite it.
    o.len = append_thread_entry(o.buf, o.len, o.size, &e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%llu,\"oldest_seq\":%llu}", static_cast<ull>(emitted), static_cast<ull>(w.oldest));
  send_free(o);
}

void handle_thread_trace_clear(int id, const char*) {
  trace_zero(s_thread_trace, THREAD_TRACE_CAP * sizeof(ThreadTraceEntry));
  // Numbering restarts at 0, so a client that polls with seq_lo must start again from 0 after a
  // clear.
  s_thread_trace_seq = 0;
  send_ok(id);
}

// Reads the scheduler's own ring of context saves and restores, which is separate from the traces
// mapped here and is not affected by their clear commands.
void handle_thread_ctx_ring(int id, const char* req) {
  const TraceWindow w = trace_window(g_thread_ctx_ring_seq, PSX_SCHED_RING_SIZE);
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::clamp(json_get_int(req, "count", 64), 0, 256)),
                                        w.available);
  ReplyText o = reply_buffer(n * 240 + 256);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(w.total),
        static_cast<ull>(w.available));
  for (uint64_t k = 0; k < n; ++k) {
    const PsxThreadCtxRecord& r = g_thread_ctx_ring[(w.total - n + k) % PSX_SCHED_RING_SIZE];
    // Here any nonzero kind is a restore and zero is a save, unlike the thread trace, where save
    // is 1 and restore is 2.
    o.put("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
          k ? "," : "", r.seq, r.frame, r.kind ? "restore" : "save", r.tcb, r.resume_pc, r.sp, r.ra, r.sr, r.epc);
  }
  o.put("]}\n");
  send_free(o);
}

// ---- Restore trace ----------------------------------------------------------

void handle_restore_trace(int id, const char* req) {
  const TraceWindow w = trace_window(s_restore_trace ? s_restore_trace_seq : 0, RESTORE_TRACE_CAP);
  const uint64_t n = std::min<uint64_t>(
      static_cast<uint64_t>(std::clamp(json_get_int(req, "count", 200), 0, static_cast<int>(RESTORE_TRACE_CAP))),
      w.available);
  // The same zero guard as in handle_thread_trace: 512 * 0 - 256 would wrap. The default 200
  // entries give a limit of 102,144 bytes.
  const size_t limit = n ? 512 * n - 256 : 0;
  ReplyText o = reply_buffer(limit + 1024);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(w.total),
        static_cast<ull>(w.available));
  for (uint64_t k = 0; k < n && o.len <= limit; ++k)
    put_restore(o, s_restore_trace[(w.total - n + k) % RESTORE_TRACE_CAP], k == 0);
  o.put("]}");
  send_free(o);
}

void handle_restore_trace_window(int id, const char* req) {
  const int byte_seq = json_get_int(req, "byte_seq", -1);
  // The default of -1 stands for a missing key, so a negative byte_seq gets the same error.
  if (byte_seq < 0) return send_err(id, "missing byte_seq");
  const int before = std::max(0, json_get_int(req, "before", 8)), after = json_get_int(req, "after", 16);
  // Clamped at 0 so the unsigned bound cannot wrap: byte_seq 5 with the default before and after
  // selects byte counts 0 to 21.
  const uint64_t lower = before < byte_seq ? static_cast<uint64_t>(byte_seq - before) : 0;
  const uint64_t upper = static_cast<uint64_t>(byte_seq) + (after < 0 ? 0 : static_cast<uint64_t>(after));
  const TraceWindow w = trace_window(s_restore_trace ? s_restore_trace_seq : 0, RESTORE_TRACE_CAP);
  // The number of matches is unknown before the scan, so the buffer has a fixed 4 MiB. A new entry
  // starts only while at least 512 bytes are left for it.
  constexpr size_t kCap = 0x400000, kStop = 0x3FFE00;
  ReplyText o = reply_buffer(kCap);
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
        static_cast<ull>(w.total), static_cast<ull>(w.available), byte_seq);
  int emitted = 0;
  for (uint64_t q = w.oldest; q < w.total && o.len <= kStop; ++q) {
    const RestoreTraceEntry& e = s_restore_trace[q % RESTORE_TRACE_CAP];
    // Both bounds are inclusive. The scan goes through all held entries and prints each match,
    // because several events can carry the same byte count.
    if (e.byte_seq < lower || e.byte_seq > upper) continue;
    put_restore(o, e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_free(o);
}

void handle_restore_trace_clear(int id, const char*) {
  trace_zero(s_restore_trace, RESTORE_TRACE_CAP * sizeof(RestoreTraceEntry));
  s_restore_trace_seq = 0;
  send_ok(id);
}

}  // extern "C"
