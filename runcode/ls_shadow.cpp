// Load/store shadow comparison. Owns the shared trace (one recording at a
// time, reused by every user), the mode the bus tests, the block and
// function lockstep state with their divergence records, and the overlay
// shadow ownership.
//
// Invariants: at most one of block recording, followed function and overlay
// shadow owner is active; g_ls_mode is changed only between guest
// instructions and always followed by memory_store_observers_changed(), the
// replay flag by psx_cycles_modes_changed(); a replay never performs a guest
// store (the bus hands every access to the hooks) and fetches code only
// from guest RAM; each lockstep keeps only its first divergence.
#include "runcode/ls_shadow.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"

extern "C" {
// 0 leaves accesses alone, 1 records them through the hooks, 2 answers and checks them against the
// record. The leader, enter and begin calls start a recording or a shadow replay only from 0.
int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
// A nesting depth rather than a flag: begin adds one, and end subtracts one but stops at zero, so
// a stray end does not unbalance later pairs.
int32_t g_ls_suppress_record = 0;
// While nonzero, ls_at_leader still finishes the block already being recorded but does not open a
// new one.
int32_t g_ls_dirty_observe = 0;
uint32_t s_ls_cur_pc = 0;
}

namespace {

// Accesses are matched strictly in order, and kind, width and address must all agree before the
// value counts. Two halfword reads therefore do not match one recorded word read.
struct LsEntry {
  uint8_t kind;  // 0 read, 1 write
  uint8_t width;
  uint32_t addr;
  uint32_t value;
};

constexpr int32_t kTraceCap = 65536;
constexpr int32_t kExcerpt = 48;
// A block replay that reaches this limit just stops, while a function replay that reaches its own
// limit is recorded as a path-cap divergence.
constexpr int32_t kBlockSteps = 512;
constexpr int32_t kFuncSteps = 250000;

LsEntry* s_ls_trace = nullptr;  // kTraceCap entries, allocated on first recording
int32_t s_ls_trace_n = 0;
// Next entry a replay expects. It moves only when an access matches in kind, width and address, so
// after a clean replay it equals s_ls_trace_n.
int32_t s_ls_trace_idx = 0;
int32_t s_ls_overflow = 0;
// Set when a replay makes an access after the last recorded entry. This is kept apart from
// s_ls_mismatch because there is no entry to compare with.
int32_t s_ls_replay_done = 0;
int32_t s_ls_mismatch = 0;
// Raw hook codes: 1 for a read that does not match, 2 for a write that does not match, 3 for a
// matching write with another value. Each lockstep maps them to its own kind table.
int32_t s_ls_m_kind = 0;
uint32_t s_ls_m_pc = 0, s_ls_m_addr = 0, s_ls_m_exp = 0, s_ls_m_act = 0;
// 0 means no overlay shadow run, 1 one that records, 2 one that replays. The matching end call
// accepts only its own state.
int32_t s_ls_shadow_owner = 0;
int32_t s_ls_shadow_saw_exception = 0;

// The found record is written once, whereas the counters go on over many runs. For function
// lockstep, block holds the entry address.
struct Divergence {
  int32_t found, kind;
  uint32_t frame, block, pc, addr, expected, actual;
  int32_t reg;
  uint64_t checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
  uint32_t trace_ops, replay_ops, steps;
  LsEntry trace[kExcerpt];
  int32_t trace_n, div_idx;
};

// Block lockstep.
uint32_t s_ls_frame_lo = 0, s_ls_frame_hi = 0;
int32_t s_ls_record_only = 0;
// Set while the block opened at the previous leader is still being recorded. The next leader is
// what closes it.
int32_t s_ls_prev_valid = 0;
uint32_t s_ls_block = 0;
CPUState s_ls_R0;
Divergence s_ls_div;

// Function lockstep.
uint32_t s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
int32_t s_lsf_record_only = 0;
// Active spans enter to exit; recording begins later, at the first leader inside that span,
// because ls_func_enter receives no registers.
int32_t s_lsf_active = 0, s_lsf_recording = 0, s_lsf_saw_irq = 0;
uint32_t s_lsf_dispatch_entry = 0, s_lsf_entry = 0, s_lsf_frame = 0;
CPUState s_lsf_R0;
Divergence s_lsf_div;

// Indexed by Divergence::kind, so the order must agree with the numbers assigned in
// block_replay_and_compare.
const char* const kBlockKinds[] = {"none",         "reg",       "hi", "lo", "write-val", "read-addr", "write-addr",
                                   "trace-exhausted", "compiled-extra-ops", "path-cap"};
// The numbering differs from the block table: write-val is 4 there and 5 here. The literals passed
// to func_record depend on this order.
const char* const kFuncKinds[] = {"none",      "gpr",        "hi",         "lo",
                                  "pc",        "write-val",  "read-addr",  "write-addr",
                                  "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

void set_mode(int32_t m) {
  if (g_ls_mode == m) return;
  g_ls_mode = m;
  memory_store_observers_changed();
}

void set_replay(int32_t on) {
  if (g_ls_replay_active == on) return;
  g_ls_replay_active = on;
  psx_cycles_modes_changed();
}

uint32_t frame_now() { return uint32_t(s_frame_count); }

// Resets only the counters; old entries stay in the buffer but lie beyond s_ls_trace_n. The buffer
// is allocated once and then reused.
void clear_trace() {
  if (s_ls_trace == nullptr) s_ls_trace = new LsEntry[kTraceCap]();
  s_ls_trace_n = 0;
  s_ls_trace_idx = 0;
  s_ls_overflow = 0;
  s_ls_replay_done = 0;
}

void clear_mismatch() {
  s_ls_mismatch = 0;
  s_ls_m_kind = 0;
  s_ls_m_pc = s_ls_m_addr = s_ls_m_exp = s_ls_m_act = 0;
}

// Unlike clear_trace, this keeps the entries and the overflow flag, so the same recording can be
// replayed again.
void rewind_trace() {
  s_ls_trace_idx = 0;
  s_ls_replay_done = 0;
  clear_mismatch();
}

// On a full buffer the entry is dropped and the flag raised, so the real run goes on undisturbed
// and the first 65536 entries stay valid.
void append(uint8_t kind, uint32_t width, uint32_t addr, uint32_t value) {
  if (s_ls_trace == nullptr || s_ls_trace_n >= kTraceCap) {
    s_ls_overflow = 1;
    return;
  }
  s_ls_trace[s_ls_trace_n++] = LsEntry{kind, uint8_t(width), addr, value};
}

// Only the first mismatch is kept, since later ones may merely follow from it. exp comes from the
// replaying side and act from the record.
void note_mismatch(int32_t kind, uint32_t addr, uint32_t exp, uint32_t act) {
  if (s_ls_mismatch) return;
  s_ls_mismatch = 1;
  s_ls_m_kind = kind;
  s_ls_m_pc = s_ls_cur_pc;
  s_ls_m_addr = addr;
  s_ls_m_exp = exp;
  s_ls_m_act = act;
}

// The mask drops the top three address bits, so 0x80010000 and 0xA0010000 are both tested as
// 0x00010000.
bool in_ram(uint32_t pc) { return (pc & 0x1FFFFFFFu) < PSX_RAM_SIZE; }

// The mask yields a word-aligned offset within 2 MB: 0x80012346 gives 0x12344. The highest result,
// 0x1FFFFC, still leaves room for the four bytes copied.
uint32_t ram_fetch(uint32_t pc) {
  uint32_t w;
  memcpy(&w, psx_bus::ram + (pc & 0x1FFFFCu), 4);
  return w;
}

// Copies from the start of the trace, not from around the divergence. With div_idx 100 the excerpt
// still holds entries 0 to 47, so the index can lie outside it.
void take_excerpt(Divergence& d) {
  const int32_t n = s_ls_trace_n < kExcerpt ? s_ls_trace_n : kExcerpt;
  if (n > 0) memcpy(d.trace, s_ls_trace, sizeof(LsEntry) * size_t(n));
  d.trace_n = n;
  d.div_idx = s_ls_trace_idx;
}

// Replays clear g_unsupported_seen to notice an unsupported instruction of their own, then put
// back all four globals so that earlier findings of the real run survive.
struct UnsupportedSave {
  int32_t seen;
  uint32_t pc, insn;
  const char* reason;
  void save() { seen = g_unsupported_seen, pc = g_unsupported_pc, insn = g_unsupported_insn, reason = g_unsupported_reason; }
  void restore() const {
    g_unsupported_seen = seen, g_unsupported_pc = pc, g_unsupported_insn = insn, g_unsupported_reason = reason;
  }
};

// A replay may leave a delayed load pending in the interpreter; it belongs
// to the scratch record only.
void settle_delay(CPUState* scratch) { dirty_ram_ld_delay_flush(scratch); }

// Replays the recorded block in the interpreter up to end_block.
void block_replay_and_compare(uint32_t frame, uint32_t end_block) {
  UnsupportedSave us;
  us.save();
  g_unsupported_seen = 0;
  // The interpreter works on a copy of the registers saved at the leader, so the live CPU record
  // is not touched.
  CPUState s = s_ls_R0;
  rewind_trace();
  // The replay flag goes up before mode 2 and comes down after mode 0, so the hooks never check
  // accesses without the flag set. The other replays use the same order.
  set_replay(1);
  set_mode(2);
  // s_ls_block is stored as a physical address; 0x12340 becomes 0x80012340 again here.
  uint32_t pc = s_ls_block | 0x80000000u;
  for (int32_t i = 0; i < kBlockSteps; ++i) {
    // Tested before each instruction, so the one that mismatched finishes but nothing runs after
    // it. An exhausted trace ends the block replay without a divergence.
    if (s_ls_mismatch || s_ls_replay_done) break;
    if (!in_ram(pc)) break;  // left RAM: stops uncompared
    s_ls_cur_pc = pc;
    uint32_t next = pc + 4;
    const int32_t res = exec_one_fetched(&s, pc, ram_fetch(pc), &next, nullptr);
    if (res != 0 || g_unsupported_seen) break;
    // Tested after the instruction has run, so a block that branches to its own start is replayed
    // for one pass instead of zero.
    if ((next & 0x1FFFFFFFu) == end_block) break;
    pc = next;
  }
  settle_delay(&s);
  set_mode(0);
  set_replay(0);
  // Counts every replay, including those that stopped early; record-only mode advances the same
  // counter for each closed block.
  ++s_ls_div.checked;
  us.restore();
  if (s_ls_mismatch && !s_ls_div.found) {
    take_excerpt(s_ls_div);
    s_ls_div.found = 1;
    // Hook code 1 becomes read-addr (5), 2 becomes write-addr (6) and 3 becomes write-val (4).
    s_ls_div.kind = s_ls_m_kind == 1 ? 5 : s_ls_m_kind == 2 ? 6 : 4;
    s_ls_div.frame = frame;
    s_ls_div.block = s_ls_block;
    s_ls_div.pc = s_ls_m_pc;
    s_ls_div.addr = s_ls_m_addr;
    s_ls_div.expected = s_ls_m_exp;
    s_ls_div.actual = s_ls_m_act;
    s_ls_div.reg = 0;
  }
}

void func_record(int32_t kind, uint32_t addr, uint32_t exp, uint32_t act, int32_t reg, uint32_t steps) {
  Divergence& d = s_lsf_div;
  if (d.found) return;
  d.found = 1;
  d.kind = kind;
  d.frame = s_lsf_frame;
  d.block = s_lsf_entry;
  d.pc = s_ls_cur_pc;
  d.addr = addr;
  d.expected = exp;
  d.actual = act;
  d.reg = reg;
  d.steps = steps;
  d.trace_ops = uint32_t(s_ls_trace_n);
  d.replay_ops = uint32_t(s_ls_trace_idx);
  // Must run while s_ls_trace_idx still holds the replay's final position, because that becomes
  // div_idx.
  take_excerpt(d);
}

void func_replay_and_compare(const CPUState* cpu, uint32_t start) {
  UnsupportedSave us;
  us.save();
  g_unsupported_seen = 0;
  // Interpreting the function again must not leave its traces in the debug globals, so both are
  // saved here and restored after the loop.
  const uint32_t saved_store_pc = g_debug_last_store_pc;
  const uint32_t saved_func = g_debug_current_func_addr;
  CPUState s = s_lsf_R0;
  rewind_trace();
  set_replay(1);
  set_mode(2);
  // The pc the compiled side ended on serves as the replay's finish line. If it is 0, the
  // completion test can never succeed.
  const uint32_t f = cpu->pc;
  uint32_t pc = start;
  uint32_t steps = 0;
  enum { kRunning, kComplete, kPathCap, kUnsupported, kMemory } end = kRunning;
  uint32_t bad_word = 0;
  for (;;) {
    // Reaching the final pc is not enough: the whole record must be used up too, so a recursive
    // function passing its return address early keeps running. At least one step is required
    // because the start may equal the end.
    if (steps > 0 && f != 0 && ((pc ^ f) & 0x1FFFFFFFu) == 0 && s_ls_trace_idx >= s_ls_trace_n) {
      end = kComplete;
      break;
    }
    if (steps >= uint32_t(kFuncSteps)) {
      end = kPathCap;
      break;
    }
    if (s_ls_mismatch || s_ls_replay_done) {
      end = kMemory;
      break;
    }
    s_ls_cur_pc = pc;
    if (!in_ram(pc)) {  // an interpreted call left RAM
      end = kUnsupported;
      // Zero marks a run that left RAM; an unsupported instruction reports its own word instead.
      bad_word = 0;
      break;
    }
    const uint32_t word = ram_fetch(pc);
    uint32_t next = pc + 4;
    const int32_t res = exec_one_fetched(&s, pc, word, &next, nullptr);
    ++steps;
    if (g_unsupported_seen) {
      end = kUnsupported;
      bad_word = word;
      break;
    }
    // A nonzero result means the next address is taken from the scratch record's pc instead of
    // from next.
    pc = res != 0 ? s.pc : next;
  }
  settle_delay(&s);
  set_mode(0);
  set_replay(0);
  g_debug_last_store_pc = saved_store_pc;
  g_debug_current_func_addr = saved_func;
  us.restore();
  ++s_lsf_div.checked;
  // Memory findings come before the end state. A wrong value in the very last store still uses up
  // the trace, so the loop can end as kComplete with a mismatch pending.
  if (s_ls_mismatch) {
    func_record(s_ls_m_kind == 1 ? 6 : s_ls_m_kind == 2 ? 7 : 5, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0, steps);
    s_lsf_div.pc = s_ls_m_pc;
  } else if (s_ls_replay_done) {
    // Here expected is the number of recorded entries and actual the number the replay consumed.
    func_record(8, 0, uint32_t(s_ls_trace_n), uint32_t(s_ls_trace_idx), 0, steps);
  } else if (end == kPathCap) {
    func_record(10, 0, f, pc, 0, steps);
  } else if (end == kUnsupported) {
    func_record(11, 0, 0, bad_word, 0, steps);
  } else if (end == kComplete) {
    if (((pc ^ cpu->pc) & 0x1FFFFFFFu) != 0) {
      func_record(4, 0, pc, cpu->pc, 0, steps);
      return;
    }
    // Only the lowest differing register is reported, with the interpreter's value as expected and
    // the compiled one as actual. hi and lo are compared once all 32 agree.
    for (int32_t r = 0; r < 32; ++r) {
      if (s.gpr[r] != cpu->gpr[r]) {
        func_record(1, 0, s.gpr[r], cpu->gpr[r], r, steps);
        return;
      }
    }
    if (s.hi != cpu->hi) func_record(2, 0, s.hi, cpu->hi, 0, steps);
    else if (s.lo != cpu->lo) func_record(3, 0, s.lo, cpu->lo, 0, steps);
  }
}

// Bounded JSON text: every append keeps two bytes for the closing "]}".
struct Json {
  char* buf;
  int32_t size;
  int32_t len;
  bool ok;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    // With size 100 and len 90, room is 8: at most 7 characters and a NUL. len can then reach 97,
    // leaving exactly three bytes for the closing text and its NUL.
    const int32_t room = size - len - 2;  // "]}" stays possible
    // The check keeps a negative room from turning into a huge size_t; -1 takes the same path as
    // text that was cut off.
    const int n = room > 0 ? vsnprintf(buf + len, size_t(room), fmt, ap) : -1;
    va_end(ap);
    if (n < 0 || n >= room) {
      ok = false;
      // Cuts a partly written piece off again, so the buffer ends at the last complete append.
      if (len < size) buf[len] = '\0';
      return;
    }
    len += n;
  }
};

int32_t write_trace_and_close(Json& j, const Divergence& d) {
  if (!j.ok) {  // the head did not fit: nothing that parses
    if (j.size > 0) j.buf[0] = '\0';
    return 0;
  }
  for (int32_t i = 0; i < d.trace_n && j.ok; ++i) {
    // One entry such as ,"W4:80012340=00000001" takes 23 characters, so stopping 48 bytes before
    // the end means an append in this loop does not fail halfway.
    if (j.len >= j.size - 48) break;
    const LsEntry& e = d.trace[i];
    j.add("%s\"%c%d:%08X=%08X\"", i == 0 ? "" : ",", e.kind ? 'W' : 'R', int(e.width), e.addr, e.value);
  }
  memcpy(j.buf + j.len, "]}", 3);  // room for both and the NUL is always kept
  return j.len + 2;
}

}  // namespace

extern "C" {

// While recording, the real value passes through unchanged. In a replay the value passed in is
// ignored and the recorded one returned, so the replay sees memory as it was during the real run.
uint32_t ls_read_hook(uint32_t address, unsigned width, uint32_t value) {
  if (g_ls_mode == 1) {
    append(0, width, address, value);
    return value;
  }
  if (g_ls_mode == 2) {
    if (s_ls_trace == nullptr || s_ls_trace_idx >= s_ls_trace_n) {
      // Zero is only a filler: the replay loops here test this flag before the next instruction
      // and stop.
      s_ls_replay_done = 1;
      return 0;
    }
    const LsEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.kind == 0 && e.width == width && e.addr == address) {
      ++s_ls_trace_idx;
      return e.value;
    }
    // Also reached when only width or kind differs, in which case both reported addresses can be
    // equal.
    note_mismatch(1, address, address, e.addr);
    return 0;
  }
  return value;
}

void ls_write_hook(uint32_t address, unsigned width, uint32_t value) {
  if (g_ls_mode == 1) {
    append(1, width, address, value);
    return;
  }
  if (g_ls_mode != 2) return;
  if (s_ls_trace == nullptr || s_ls_trace_idx >= s_ls_trace_n) {
    s_ls_replay_done = 1;
    return;
  }
  const LsEntry& e = s_ls_trace[s_ls_trace_idx];
  if (e.kind == 1 && e.width == width && e.addr == address) {
    // The entry is consumed before its value is checked, so for a wrong value div_idx points one
    // past the offending entry. If the replay stores 5 where 7 was recorded, exp is 5 and act is
    // 7.
    ++s_ls_trace_idx;
    if (e.value != value) note_mismatch(3, address, value, e.value);
    return;
  }
  note_mismatch(2, address, address, e.addr);
}

void ls_suppress_begin(void) { ++g_ls_suppress_record; }
void ls_suppress_end(void) {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// An exception adds accesses that the replay would not repeat. Function lockstep skips such a run,
// while an overlay recording passes the flag to its caller.
void ls_note_exception_entry(void) {
  if (s_lsf_active) s_lsf_saw_irq = 1;
  if (s_ls_shadow_owner == 1) s_ls_shadow_saw_exception = 1;
}

void ls_set_window(int32_t first_frame, int32_t last_frame) {
  // The casts make a last frame of -1 into 0xFFFFFFFF, which no frame number exceeds, so the
  // window stays open.
  s_ls_frame_lo = uint32_t(first_frame);
  s_ls_frame_hi = uint32_t(last_frame);
  // Switched off with a block still recording: no later leader would stop it.
  if (last_frame == 0 && s_ls_prev_valid) {
    set_mode(0);
    s_ls_prev_valid = 0;
  }
}
void ls_set_record_only(int32_t on) { s_ls_record_only = on; }
void ls_func_set_window(int32_t first_frame, int32_t last_frame) {
  s_lsf_frame_lo = uint32_t(first_frame);
  s_lsf_frame_hi = uint32_t(last_frame);
}
void ls_func_set_record_only(int32_t on) { s_lsf_record_only = on; }

void ls_at_leader(uint32_t block, CPUState* cpu) {
  // An active function run takes precedence over block lockstep. Its first leader saves the
  // registers and starts the trace; later leaders fall through to the return.
  if (s_lsf_active) {
    if (cpu != nullptr && !s_lsf_recording && !s_lsf_div.found && g_ls_mode == 0) {
      clear_trace();
      clear_mismatch();
      s_lsf_R0 = *cpu;
      s_lsf_entry = block | 0x80000000u;
      s_lsf_recording = 1;
      set_mode(1);
    }
    return;
  }
  if (s_ls_frame_hi == 0 || s_ls_div.found || cpu == nullptr || g_ls_replay_active) return;
  const uint32_t frame = frame_now();
  if (frame < s_ls_frame_lo || frame > s_ls_frame_hi) {
    // Outside the window an open recording is dropped without being compared.
    if (s_ls_prev_valid) {
      set_mode(0);
      s_ls_prev_valid = 0;
    }
    return;
  }
  if (s_ls_prev_valid) {
    // This leader is where the previous block ended. Recording must stop before the replay, which
    // reuses the same trace and sets mode 2 itself.
    set_mode(0);
    if (s_ls_record_only) ++s_ls_div.checked;
    else block_replay_and_compare(frame, block & 0x1FFFFFFFu);
    if (s_ls_div.found) {
      s_ls_prev_valid = 0;
      return;
    }
  }
  s_ls_prev_valid = 0;
  if (g_ls_dirty_observe) return;
  const uint32_t a = block & 0x1FFFFFFFu;
  // Only blocks from 64 KB up to the end of 2 MB are taken: 0x80012340 gives 0x12340 and passes,
  // 0x8000A000 gives 0xA000 and does not.
  if (a >= 0x10000u && a <= 0x1FFFFFu && g_ls_mode == 0 && s_ls_shadow_owner == 0) {
    s_ls_block = a;
    // The copy must be taken before the block runs, since it is the state the replay starts from.
    s_ls_R0 = *cpu;
    clear_trace();
    clear_mismatch();
    s_ls_prev_valid = 1;
    set_mode(1);
  }
}

// Only arms a run. An unset window, an earlier divergence or a zero enabled returns without
// counting; most later refusals raise a skip counter.
void ls_func_enter(uint32_t address, int32_t enabled) {
  if (s_lsf_frame_hi == 0 || s_lsf_div.found || enabled == 0) return;
  if (g_ls_replay_active || g_ls_mode != 0 || s_lsf_active) {
    // Calls made inside an armed function land here, so one function is followed at a time.
    ++s_lsf_div.skipped_conflict;
    return;
  }
  if (psx_get_in_exception()) {
    ++s_lsf_div.skipped_irq;
    return;
  }
  const uint32_t frame = frame_now();
  if (frame < s_lsf_frame_lo || frame > s_lsf_frame_hi) {
    ++s_lsf_div.skipped_disabled;
    return;
  }
  const uint32_t a = address & 0x1FFFFFFFu;
  if (a < 0x10000u || a > 0x1FFFFFu) return;
  s_lsf_active = 1;
  s_lsf_dispatch_entry = address;
  s_lsf_frame = frame;
  s_lsf_saw_irq = 0;
  s_lsf_recording = 0;
}

void ls_func_exit(uint32_t address, CPUState* cpu, int32_t ok) {
  if (!s_lsf_active) return;
  // Recording ends before anything is judged, whatever the outcome. Without this the replay's own
  // accesses would find the mode still at 1.
  set_mode(0);
  s_lsf_active = 0;
  const int32_t recording = s_lsf_recording;
  s_lsf_recording = 0;
  // An exit for another address than the armed one gives up the run instead of comparing against
  // the wrong end state.
  if (address != s_lsf_dispatch_entry) {
    ++s_lsf_div.skipped_conflict;
    return;
  }
  // The first matching reason is counted. Overflow has to be excluded because a truncated trace
  // would look like a replay that made too many accesses.
  if (!recording || !ok || cpu == nullptr) ++s_lsf_div.skipped_unhandled;
  else if (s_lsf_saw_irq) ++s_lsf_div.skipped_irq;
  else if (s_ls_overflow) ++s_lsf_div.skipped_overflow;
  else if (s_lsf_record_only) ++s_lsf_div.checked;
  else func_replay_and_compare(cpu, s_lsf_entry);
}

int32_t ls_shadow_record_begin(void) {
  // All users share one trace, so a begin is refused while any of them records, replays or has a
  // function armed.
  if (s_ls_shadow_owner != 0 || g_ls_mode != 0 || g_ls_replay_active || s_lsf_active || s_ls_prev_valid) return 0;
  clear_trace();
  clear_mismatch();
  s_ls_shadow_saw_exception = 0;
  s_ls_shadow_owner = 1;
  set_mode(1);
  return 1;
}

int32_t ls_shadow_record_end(int32_t* entries, int32_t* saw_exception) {
  if (s_ls_shadow_owner != 1) return 0;
  set_mode(0);
  s_ls_shadow_owner = 0;
  // The outputs are filled even when the trace overflowed; the return value alone tells whether
  // the recording is complete.
  if (entries) *entries = s_ls_trace_n;
  if (saw_exception) *saw_exception = s_ls_shadow_saw_exception;
  return s_ls_overflow ? 0 : 1;
}

int32_t ls_shadow_replay_begin(void) {
  // The overflow flag lasts until the next clear_trace, so a truncated recording stays unusable
  // for replay.
  if (s_ls_shadow_owner != 0 || g_ls_mode != 0 || g_ls_replay_active || s_lsf_active || s_ls_prev_valid ||
      s_ls_overflow || s_ls_trace == nullptr)
    return 0;
  rewind_trace();
  s_ls_shadow_owner = 2;
  set_replay(1);
  set_mode(2);
  return 1;
}

int32_t ls_shadow_replay_end(int32_t* consumed, int32_t* kind, int32_t* pc, int32_t* address, int32_t* replay_value,
                             int32_t* recorded_value) {
  if (s_ls_shadow_owner != 2) return 0;
  set_mode(0);
  set_replay(0);
  s_ls_shadow_owner = 0;
  if (consumed) *consumed = s_ls_trace_idx;
  if (kind) *kind = s_ls_m_kind;
  if (pc) *pc = int32_t(s_ls_m_pc);
  if (address) *address = int32_t(s_ls_m_addr);
  if (replay_value) *replay_value = int32_t(s_ls_m_exp);
  if (recorded_value) *recorded_value = int32_t(s_ls_m_act);
  // Success needs every entry consumed. A replay that makes 10 of 12 recorded accesses returns 0
  // even though kind is 0, so callers should compare consumed with the recorded count.
  return (!s_ls_mismatch && !s_ls_replay_done && s_ls_trace_idx == s_ls_trace_n) ? 1 : 0;
}

void ls_shadow_abort(void) {
  // Without an owner nothing is touched, so a needless abort cannot stop a lockstep recording that
  // is under way.
  if (s_ls_shadow_owner == 0) return;
  set_mode(0);
  set_replay(0);
  s_ls_shadow_owner = 0;
  s_ls_shadow_saw_exception = 0;
}

int32_t ls_get_diverge_json(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  const Divergence& d = s_ls_div;
  // The bound must follow the length of kBlockKinds.
  const char* kind = d.kind >= 0 && d.kind < 10 ? kBlockKinds[d.kind] : "none";
  Json j{buffer, size, 0, true};
  j.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
        "\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
        d.found, kind, d.frame, d.block, d.pc, d.addr, d.expected, d.actual, d.reg, (unsigned long long)d.checked,
        s_ls_frame_lo, s_ls_frame_hi, d.div_idx);
  return write_trace_and_close(j, d);
}

int32_t ls_get_func_json(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  const Divergence& d = s_lsf_div;
  // The bound must follow the length of kFuncKinds.
  const char* kind = d.kind >= 0 && d.kind < 12 ? kFuncKinds[d.kind] : "none";
  Json j{buffer, size, 0, true};
  j.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
        "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
        "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
        "\"div_idx\":%d,\"trace\":[",
        d.found, kind, d.frame, d.block, d.pc, d.addr, d.expected, d.actual, d.reg, (unsigned long long)d.checked,
        (unsigned long long)d.skipped_irq, (unsigned long long)d.skipped_overflow,
        (unsigned long long)d.skipped_unhandled, (unsigned long long)d.skipped_conflict,
        (unsigned long long)d.skipped_disabled, s_lsf_frame_lo, s_lsf_frame_hi, d.trace_ops, d.replay_ops, d.steps,
        d.div_idx);
  return write_trace_and_close(j, d);
}

}  // extern "C"
