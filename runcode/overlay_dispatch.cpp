// Native overlay dispatch: the hot path the interpreter takes at every
// control transfer into overlay code (overlay_loader_dispatch and all it
// calls per call: the miss cache, the exact-entry chains, validation,
// the native call itself), continuation mode (entering a function inside
// its ranges), the shadow comparison of a native function against the
// interpreter, the escape fix-ups, and the interrupt check points native
// code calls back into. It is kept in one unit so the per-call steps
// inline; the small lookups it shares with the loading side are inline in
// overlay_loader_internal.h. It owns the bad-entry statistics, the range
// lookup cache and the continuation probe; the candidate table, the ring,
// the active stack, the counters and the shadow state are defined in
// overlay_loader_tables.cpp. Only the interpreted result of a shadow run
// ever reaches the machine, and shadow runs never nest.
#include "runcode/overlay_loader_internal.h"

#include <stdlib.h>
#include <string.h>

#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/gte/gte.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/ls_shadow.h"

using namespace overlay_loader_internal;

namespace overlay_loader_internal {
namespace {

int32_t s_bad_owner = 0;
int32_t s_bad_pc = 0;
uint64_t s_bad_count = 0;

}  // namespace
}  // namespace overlay_loader_internal

extern "C" {

void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_native_bad_entry = 0;

void overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t return_address) {
  dirty_ram_xprobe_call_note(cpu, target, return_address, 0);
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(cpu, target, return_address);
  g_exec_phase = phase;
  dirty_ram_xprobe_call_note(cpu, target, return_address, 1);
}

void psx_native_bad_entry(CPUState*, uint32_t owner_entry, uint32_t pc) {
  ++s_bad_count;
  s_bad_owner = static_cast<int32_t>(owner_entry);
  s_bad_pc = static_cast<int32_t>(pc);
  g_native_bad_entry = 1;
}

void overlay_loader_bad_entry_stats(int32_t* owner_entry, int32_t* pc, uint64_t* count) {
  if (owner_entry) *owner_entry = s_bad_owner;
  if (pc) *pc = s_bad_pc;
  if (count) *count = s_bad_count;
}

}  // extern "C"

namespace overlay_loader_internal {
namespace {

// The validation rule. exact: the exact-entry lookup (stale shortcut and
// revalidation count).
bool validate(Candidate& c, bool exact) {
  if (c.state == 2) return false;
  const uint32_t sum = ranges_gen_sum(c.start, c.length, c.nranges);
  if (!c.must_rehash && sum == c.validated_gen) {
    if (c.state == 0) {
      ++s_ct.fastpath;
      return true;
    }
    if (exact) return false;
  }
  const uint32_t crc = ranges_crc(c.start, c.length, c.nranges);
  ++s_ct.rehashes;
  s_last_crc = crc;
  c.validated_gen = sum;
  c.must_rehash = 0;
  if (crc == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)) {
    if (c.state != 0) {
      ++s_valid_count;
      if (exact) ++s_ct.revalidations;
    }
    c.state = 0;
    return true;
  }
  ++s_ct.rehash_misses;
  if (c.state == 0) {
    ++s_ct.invalidations;
    if (s_valid_count > 0) --s_valid_count;
  }
  c.state = 1;
  ++s_ct.stale_blocks;
  return false;
}

bool address_eligible(uint32_t d) {
  return d < 0x10000u || d >= g_overlay_region_floor || dirty_ram_is_dirty(d);
}

void set_flush_hook(void (*fn)(void)) {
  const bool changed = (g_overlay_flush_pending_cycles == nullptr) != (fn == nullptr);
  g_overlay_flush_pending_cycles = fn;
  if (changed) memory_store_routing_changed();
}

void call_function(const Candidate& c, CPUState* cpu) {
  void (*const saved_flush)(void) = g_overlay_flush_pending_cycles;
  const int32_t saved_phase = g_exec_phase;
  if (saved_flush) saved_flush();
  set_flush_hook(c.library >= 0 && c.library < kMaxLoaded ? s_flush[c.library] : nullptr);
  g_exec_phase = 2;
  c.function(cpu);
  if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
  set_flush_hook(saved_flush);
  g_exec_phase = saved_phase;
}

bool irq_budget_skip() {
  if (!s_sw.irq_budget) return false;
  const uint64_t now = psx_get_cycle_count();
  if (s_irq_last_check != ~0ull && now - s_irq_last_check < s_sw.irq_budget) return true;
  s_irq_last_check = now;
  return false;
}

// ring_addr: what the ring records (the entry, or the resume pc of a call
// entered inside the function).
int native_call(int id, CPUState* cpu, uint32_t ring_addr) {
  Candidate& c = s_cand[id];
  ++s_ct.calls_total;
  RingEntry& ring = s_ring[s_ring_pos];
  ring = RingEntry{ring_addr, c.crc, static_cast<uint32_t>(s_frame_count), ++s_ring_seq, 0};
  s_ring_pos = (s_ring_pos + 1) % kRingSize;
  const uint32_t saved_inprogress = s_inprogress;
  s_inprogress = c.entry;
  if (s_sw.hot_native) {
    Hot& h = s_hot[((c.entry >> 2) * 0x9E3779B1u) & 0xFFu];
    if (h.pc == c.entry) ++h.count;
    else h = Hot{c.entry, 1};
  }
  const bool pushed = s_active_depth < kActiveCap;
  if (pushed) s_active[s_active_depth++] = id;
  ++s_ct.native;
  call_function(c, cpu);
  overlay_post_dispatch_irq_pump(cpu);
  if (pushed && s_active_depth > 0) --s_active_depth;
  ring.returned = 1;
  s_inprogress = saved_inprogress;
  if (g_native_bad_entry) {
    g_native_bad_entry = 0;
    --s_ct.native;
    ++s_ct.interpreted;
    return 0;
  }
  return 1;
}

bool blocked(uint32_t entry) {
  for (int i = 0; i < s_block_count; ++i)
    if (s_block[i] == entry) return true;
  return false;
}

// ---- Shadow comparison: the interpreter runs a selected function for real
// while its accesses are recorded, then the native function runs on a copy
// of the starting record with the accesses replayed. Only the interpreted
// result ever reaches the machine. Runs never nest: s_sh.in_shadow guards
// the dispatcher's gate, and s_sh.cand is -1 except while the native side
// executes.

bool in_ranges(const Candidate& c, uint32_t pc);

constexpr int kShadowRecordCap = 512;
constexpr int kShadowPerEntry = 16;
constexpr uint32_t kShadowPassCap = 32;
constexpr int kShadowContinuations = 8192;


ShadowSaved shadow_save() {
  return ShadowSaved{s_native_exec,       s_sw.irq_suppress, g_shadow_mmio_watch, g_exec_phase,
                     g_psx_call_bail,     g_debug_current_func_addr, s_irq_calls,  s_ct.irq_suppressed};
}

void shadow_restore(const ShadowSaved& v) {
  s_native_exec = v.native_exec;
  s_sw.irq_suppress = v.irq_suppress;
  g_shadow_mmio_watch = v.mmio_watch;
  g_exec_phase = v.exec_phase;
  g_psx_call_bail = v.call_bail;
  g_debug_current_func_addr = v.debug_func;
  s_irq_calls = v.irq_calls;
  s_ct.irq_suppressed = v.irq_suppressed;
}

bool ranges_overlap(const Candidate& a, const Candidate& b) {
  for (int i = 0; i < a.nranges; ++i)
    for (int k = 0; k < b.nranges; ++k)
      if (uint64_t(a.start[i]) < uint64_t(b.start[k]) + b.length[k] &&
          uint64_t(b.start[k]) < uint64_t(a.start[i]) + a.length[i])
        return true;
  return false;
}

bool cand_selected_for_diff(const Candidate& c) {
  if (!s_sw.shadow_diff_addr) return true;
  const uint32_t a = s_sw.shadow_diff_addr & 0x1FFFFFFFu;
  if (a == c.entry || in_ranges(c, a)) return true;
  const int slot = a ? entry_slot(a, false) : -1;
  if (slot < 0) return false;
  for (int id = s_entry_slots[slot].head; id >= 0; id = s_cand[id].next)
    if (ranges_overlap(s_cand[id], c)) return true;
  return false;
}

// The dispatcher's gate in front of a native run of c.
bool shadow_gate(const Candidate& c, uint32_t pc) {
  return s_sw.shadow_diff && pc > 0xFFFFu && !s_sh.in_shadow &&
         (s_sw.shadow_diff_addr || c.diff_passes < kShadowPassCap) && cand_selected_for_diff(c);
}

// The first field of the two records that differs: kind and index.
int shadow_compare(const CPUState& n, const CPUState& i, uint64_t native_cycles, uint64_t interp_cycles, int* index,
                   uint32_t* vn, uint32_t* vi) {
  *index = -1;
  auto diff = [&](uint32_t a, uint32_t b, int at) {
    if (a == b) return false;
    *vn = a;
    *vi = b;
    *index = at;
    return true;
  };
  if (diff(n.pc, i.pc, -1)) return 1;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gpr[r], i.gpr[r], r)) return 2;
  if (diff(n.hi, i.hi, -1)) return 3;
  if (diff(n.lo, i.lo, -1)) return 4;
  for (int r = 0; r < 32; ++r)
    if (diff(n.cop0[r], i.cop0[r], r)) return 5;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gte_data[r], i.gte_data[r], r)) return 6;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gte_ctrl[r], i.gte_ctrl[r], r)) return 7;
  // The two ready cycles compare in full and report their low halves.
  if (n.muldiv_ready != i.muldiv_ready) {
    *vn = uint32_t(n.muldiv_ready);
    *vi = uint32_t(i.muldiv_ready);
    return 8;
  }
  if (n.gte_ready != i.gte_ready) {
    *vn = uint32_t(n.gte_ready);
    *vi = uint32_t(i.gte_ready);
    return 9;
  }
  for (int b = 0; b < 33; ++b)
    if (diff(n.load_pending[b], i.load_pending[b], b)) return 10;
  if (diff(n.load_stall_reg, i.load_stall_reg, -1)) return 11;
  if (diff(n.load_slot_reg, i.load_slot_reg, -1)) return 12;
  if (diff(n.load_last_reg, i.load_last_reg, -1)) return 13;
  if (diff(n.load_last_cost, i.load_last_cost, -1)) return 14;
  if (native_cycles != interp_cycles) {
    *vn = uint32_t(native_cycles);
    *vi = uint32_t(interp_cycles);
    return 15;
  }
  return 0;
}

void shadow_capture_detail(uint32_t entry, const CPUState& n, const CPUState& i) {
  if (s_sh.captured) return;
  s_sh.captured = 1;
  s_sh.detail_addr = entry;
  memcpy(s_sh.native_gpr, n.gpr, sizeof s_sh.native_gpr);
  memcpy(s_sh.interp_gpr, i.gpr, sizeof s_sh.interp_gpr);
  s_sh.native_hi = n.hi;
  s_sh.native_lo = n.lo;
  s_sh.interp_hi = i.hi;
  s_sh.interp_lo = i.lo;
}

void shadow_add_record(const PsxOverlayShadowRecord& r) {
  if (!s_sh.records) {
    s_sh.records = static_cast<PsxOverlayShadowRecord*>(calloc(kShadowRecordCap, sizeof(PsxOverlayShadowRecord)));
    if (!s_sh.records) return;
  }
  if (s_sh.record_count >= kShadowRecordCap) return;
  int same = 0;
  for (int k = 0; k < s_sh.record_count; ++k) same += s_sh.records[k].addr == r.addr;
  if (same >= kShadowPerEntry) return;
  s_sh.records[s_sh.record_count++] = r;
}

// Leaving a run normally: the flags forced for it go back.
void shadow_leave() {
  s_sh.in_shadow = 0;
  s_native_exec = s_sh.saved.native_exec;
  s_sw.irq_suppress = s_sh.saved.irq_suppress;
}

// An escape left the run: whatever was begun ends, the candidate whose
// native side was executing goes to the interpreter for good.
void shadow_cleanup() {
  const bool native = s_sh.cand >= 0;
  if (native && s_cand) {
    s_cand[s_sh.cand].diff_passes = 0;
    s_cand[s_sh.cand].device_touch = 1;
  }
  gte_replay_side_effects_end();
  psx_cycle_replay_end();
  psx_icache_shadow_abort();
  ls_shadow_abort();
  ++s_sh.escapes;
  if (native) {
    ++s_sh.escapes_native;
    gte_precision_speculative_end();
  }
  s_sh.in_shadow = 0;
  s_sh.cand = -1;
  shadow_restore(s_sh.saved);
}

CPUState* shadow_records_of_run() {
  static CPUState* states = nullptr;  // pre-state, interpreted result, native copy
  if (!states) states = static_cast<CPUState*>(calloc(3, sizeof(CPUState)));
  return states;
}

// 1 when the interpreted side ran (the machine holds its result), 0 when
// the interpreter declined pc and the caller must run it some other way.
int run_shadow_diff(CPUState* cpu, int id, uint32_t pc) {
  CPUState* const st = shadow_records_of_run();
  if (!st) return 0;
  CPUState &pre = st[0], &interp = st[1], &copy = st[2];
  const uint32_t ra = cpu->gpr[31];
  s_sh.in_shadow = 1;
  s_sh.epoch = psx_exception_setjmp_epoch();
  s_sh.sched_bail = 0;
  s_sh.saved = shadow_save();
  pre = *cpu;
  s_sw.irq_suppress = 1;
  s_native_exec = 0;
  // Both sides start from the counter with no instruction cycles batched:
  // the HI/LO ready cycle is kept against the counter alone, and a batch
  // left over would otherwise reach the native side's own counter.
  psx_advance_cycles(0);
  const uint64_t start = psx_get_cycle_count();

  const int icache = psx_icache_shadow_record_begin();
  if (!icache || !ls_shadow_record_begin()) {
    const int32_t ran = dirty_ram_dispatch(cpu, pc, ra);
    ++s_sh.calls;
    ++s_sh.skipped;
    psx_icache_shadow_abort();
    shadow_leave();
    return ran ? 1 : 0;
  }
  const int32_t ran = dirty_ram_dispatch(cpu, pc, ra);
  int32_t entries = 0, exception = 0;
  const int32_t recorded = ls_shadow_record_end(&entries, &exception);
  ++s_sh.calls;
  interp = *cpu;
  // The interpreted side's last batch goes to the live counter now, not to
  // the counter the native side runs on (it would be lost at its end).
  psx_advance_cycles(0);
  const uint64_t interp_end = psx_get_cycle_count();
  if (!ran || !recorded || exception) {
    ++s_sh.skipped;
    psx_icache_shadow_abort();
    shadow_leave();
    return ran ? 1 : 0;
  }

  Candidate& c = s_cand[id];
  copy = pre;
  bool native_ran = false;
  uint64_t native_end = start;
  const uint32_t debug_func = g_debug_current_func_addr, irq_calls = s_irq_calls;
  const uint64_t irq_suppressed = s_ct.irq_suppressed;
  const int32_t call_bail = g_psx_call_bail;
  bool ls = ls_shadow_replay_begin() != 0, ic = false, cyc = false, gte = false;
  ic = ls && psx_icache_shadow_replay_begin() != 0;
  cyc = ic && psx_cycle_replay_begin(start) != 0;
  gte = cyc && gte_replay_side_effects_begin() != 0;
  if (gte) {
    s_sh.cand = id;
    s_ls_cur_pc = pc;
    call_function(c, &copy);
    for (int n = 0; n < kShadowContinuations && copy.pc != 0 && ((copy.pc ^ ra) & 0x1FFFFFFFu) != 0 &&
                    !g_psx_call_bail;
         ++n) {
      const uint32_t next = copy.pc;
      copy.pc = 0;
      const int32_t phase = g_exec_phase;
      g_exec_phase = 3;
      psx_dispatch_call(&copy, next, ra);
      g_exec_phase = phase;
    }
    s_sh.cand = -1;
    native_ran = true;
  }
  if (gte) gte_replay_side_effects_end();
  if (cyc) native_end = psx_cycle_replay_end();
  if (ic) psx_icache_shadow_replay_end();
  int32_t consumed = 0, tkind = 0, tpc = 0, taddr = 0, texp = 0, tact = 0;
  const int32_t replay_ok = ls ? ls_shadow_replay_end(&consumed, &tkind, &tpc, &taddr, &texp, &tact) : 0;
  psx_icache_shadow_abort();
  g_debug_current_func_addr = debug_func;
  s_irq_calls = irq_calls;
  s_ct.irq_suppressed = irq_suppressed;
  g_psx_call_bail = call_bail;

  int index = -1, kind = 16;
  uint32_t vn = 0, vi = 0;
  if (replay_ok && native_ran) kind = shadow_compare(copy, interp, native_end - start, interp_end - start, &index, &vn, &vi);
  if (kind == 0 && s_sh.sched_bail) kind = 18;
  if (kind == 0) {
    if (c.diff_passes < kShadowPassCap) ++c.diff_passes;
  } else {
    ++s_sh.divergences;
    c.diff_passes = 0;
    c.device_touch = 1;
    if (s_sh.sched_bail && c.state != 2) {
      c.state = 2;
      if (s_valid_count > 0) --s_valid_count;
      loader_log("blacklist shadow scheduler divergence 0x%08X", c.entry);
    }
    shadow_capture_detail(c.entry, copy, interp);
    PsxOverlayShadowRecord r{};
    r.seq = s_sh.calls;
    r.addr = c.entry;
    r.kind = kind;
    r.index = index;
    r.cycle_native = int64_t(native_end - start);
    r.cycle_interp = int64_t(interp_end - start);
    r.trace_ops = uint32_t(entries);
    r.replay_ops = uint32_t(consumed);
    r.trace_kind = tkind;
    r.trace_pc = uint32_t(tpc);
    r.trace_addr = uint32_t(taddr);
    r.trace_expected = uint32_t(texp);
    r.trace_actual = uint32_t(tact);
    r.reg = kind == 2 ? index : -1;
    if (kind >= 1 && kind <= 15) {
      r.reg_native = vn;
      r.reg_interp = vi;
    }
    r.hi = kind == 3;
    r.lo = kind == 4;
    r.ram_off = -1;
    shadow_add_record(r);
  }
  shadow_leave();
  return 1;
}

// Step 4 of dispatch: run or refuse a usable candidate.
int run_or_refuse(int id, CPUState* cpu, uint32_t pc) {
  const Candidate& c = s_cand[id];
  if (c.device_touch) {
    ++s_ct.interpreted;
    return 0;
  }
  if (__builtin_expect(s_sw.shadow_diff != 0, 0) && shadow_gate(c, pc)) {
    if (psx_get_in_exception()) ++s_sh.diff_gated;
    else if (run_shadow_diff(cpu, id, pc)) return 1;
    ++s_ct.interpreted;
    return 0;
  }
  if (!s_native_exec) {
    ++s_ct.would_run;
    ++s_ct.interpreted;
    return 0;
  }
  if (blocked(c.entry)) {
    ++s_ct.block_hits;
    ++s_ct.would_run;
    ++s_ct.interpreted;
    return 0;
  }
  return native_call(id, cpu, c.entry);
}

// ---- Continuation mode: entering a candidate inside its ranges

struct RangeCacheEntry {
  uint32_t pc, gen;
  int32_t result;
};
constexpr int kRangeCacheSlots = 16384;
RangeCacheEntry* s_range_cache = nullptr;  // allocated on first use

// The range-lookup probe: what continuation mode did at one pc.
struct CpsProbe {
  uint32_t pc = 0;
  uint64_t seen = 0;
  uint32_t found = 0;
  int32_t candidate = -2, nranges = -1, matched = -1, outcome = -1, in_range = 0;
} s_probe;

bool in_ranges(const Candidate& c, uint32_t pc) {
  for (int k = 0; k < c.nranges; ++k)
    if (pc >= c.start[k] && uint64_t(pc) < uint64_t(c.start[k]) + c.length[k]) return true;
  return false;
}

// Candidates whose ranges cover pc, in page-link order (every candidate
// when the page index overflowed); fn(id) for each.
template <class Fn>
void for_each_range_candidate(uint32_t pc, Fn fn) {
  if (s_cand_page_overflow) {
    for (int id = 0; id < s_cand_count; ++id)
      if (in_ranges(s_cand[id], pc)) fn(id);
    return;
  }
  for (int l = s_cpage_head[pc >> 12]; l >= 0; l = s_cand_links[l].next)
    if (in_ranges(s_cand[s_cand_links[l].row], pc)) fn(s_cand_links[l].row);
}

// The validation rule of continuation mode: no stale shortcut, and a failed
// test leaves the candidate as it was.
bool validate_for_resume(Candidate& c) {
  if (c.state == 2) return false;
  const uint32_t sum = ranges_gen_sum(c.start, c.length, c.nranges);
  if (!c.must_rehash && sum == c.validated_gen && c.state == 0) {
    ++s_ct.fastpath;
    return true;
  }
  const uint32_t crc = ranges_crc(c.start, c.length, c.nranges);
  ++s_ct.rehashes;
  s_last_crc = crc;
  if (crc != c.crc || !ranges_delay_slots_hashed(c.start, c.length, c.nranges)) return false;
  c.validated_gen = sum;
  c.must_rehash = 0;
  if (c.state != 0) ++s_valid_count;
  c.state = 0;
  return true;
}

bool probing(uint32_t d) { return s_probe.pc != 0 && s_probe.pc == d; }

// Steps 2 of continuation mode for range candidate r: -1 when r is not
// usable, else the dispatch answer.
int resume_in_range(int r, CPUState* cpu, uint32_t pc, uint32_t d) {
  Candidate& c = s_cand[r];
  const bool probe = probing(d);
  if (probe) {
    s_probe.found = c.entry;
    s_probe.candidate = r;
    s_probe.nranges = c.nranges;
  }
  if (!validate_for_resume(c)) {
    if (probe) {
      s_probe.matched = 0;
      s_probe.outcome = 1;
    }
    return -1;
  }
  if (probe) s_probe.matched = 1;
  int outcome = 2, answer = 0;
  if (c.device_touch) {
    ++s_ct.interpreted;
    outcome = 3;
  } else if (s_sh.cand == r) {
    // The native side of a shadow run continuing inside its own function.
    cpu->pc = pc;
    answer = native_call(r, cpu, pc);
  } else if (__builtin_expect(s_sw.shadow_diff != 0, 0) && shadow_gate(c, pc)) {
    ++s_sh.diff_gated;
    ++s_ct.interpreted;
    outcome = 5;
  } else if (!s_native_exec) {
    ++s_ct.would_run;
    ++s_ct.interpreted;
    outcome = 4;
  } else if (blocked(c.entry) || blocked(d)) {
    ++s_ct.block_hits;
    ++s_ct.would_run;
    ++s_ct.interpreted;
    outcome = 4;
  } else {
    cpu->pc = pc;
    answer = native_call(r, cpu, pc);
  }
  if (probe) s_probe.outcome = outcome;
  return answer;
}

}  // namespace
}  // namespace overlay_loader_internal

extern "C" {

int32_t g_call_unit_depth = 0;

int32_t g_psx_cps_mode = 0;

int range_candidate_matches(int id, uint32_t pc) {
  if (!s_cand || id < 0 || id >= s_cand_count) return 0;
  Candidate& c = s_cand[id];
  if (c.state == 2 || c.nranges <= 0 || !in_ranges(c, pc & 0x1FFFFFFFu)) return 0;
  uint32_t lowest = c.start[0];
  for (int k = 1; k < c.nranges; ++k) lowest = c.start[k] < lowest ? c.start[k] : lowest;
  if (lowest != c.entry) return 0;
  return validate(c, false) ? 1 : 0;
}

int overlay_find_by_range(uint32_t pc) {
  if (!g_overlay_loader_active || !s_cand || pc > 0x1FFFFFu) return -1;
  if (!s_range_cache) {
    s_range_cache = static_cast<RangeCacheEntry*>(calloc(kRangeCacheSlots, sizeof(RangeCacheEntry)));
    if (!s_range_cache) return -1;
  }
  RangeCacheEntry& slot = s_range_cache[(pc * 0x9E3779B1u) & (kRangeCacheSlots - 1)];
  if (slot.pc == pc && slot.gen == s_loader_gen && slot.result >= 0 && range_candidate_matches(slot.result, pc))
    return slot.result;
  int best = -1;
  for_each_range_candidate(pc, [&](int id) {
    if (!range_candidate_matches(id, pc)) return;
    if (best < 0 || s_cand[id].flavour > s_cand[best].flavour ||
        (s_cand[id].flavour == s_cand[best].flavour && id > best))
      best = id;
  });
  slot = RangeCacheEntry{pc, s_loader_gen, best};
  return best;
}

void overlay_loader_cps_probe_set(uint32_t pc) {
  s_probe = CpsProbe{};
  s_probe.pc = pc & 0x1FFFFFFFu;
}

void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* seen, uint32_t* found, int32_t* candidate,
                                  int32_t* nranges, int32_t* matched, int32_t* outcome, int32_t* in_range) {
  if (pc) *pc = s_probe.pc;
  if (seen) *seen = s_probe.seen;
  if (found) *found = s_probe.found;
  if (candidate) *candidate = s_probe.candidate;
  if (nranges) *nranges = s_probe.nranges;
  if (matched) *matched = s_probe.matched;
  if (outcome) *outcome = s_probe.outcome;
  if (in_range) *in_range = s_probe.in_range;
}

int overlay_loader_dispatch(CPUState* cpu, uint32_t pc) {
  if (!g_overlay_loader_active || !s_cand) return 0;
  const uint32_t d = pc & 0x1FFFFFFFu;
  const bool eligible = address_eligible(d);
  MissEntry& miss = s_miss[(d >> 2) & (kMissSlots - 1)];
  if (eligible && miss.pc == d && miss.code_gen == g_dirty_ram_code_gen && miss.watch_gen == s_watch_gen &&
      miss.loader_gen == s_loader_gen) {
    ++s_ct.interpreted;
    return 0;
  }
  bool loaded = false;
  for (int pass = 0; pass < 2; ++pass) {
    const int slot = d ? entry_slot(d, false) : -1;
    const bool no_chain = slot < 0 || s_entry_slots[slot].head < 0;
    if (!no_chain) {
      for (int id = s_entry_slots[slot].head; id >= 0; id = s_cand[id].next)
        if (validate(s_cand[id], true)) return run_or_refuse(id, cpu, pc);
    } else if (g_psx_cps_mode) {
      // Continuation mode: the function holding d may be entered at d.
      const int r = overlay_find_by_range(d);
      if (probing(d)) {
        ++s_probe.seen;
        s_probe.in_range = 0;
        for_each_range_candidate(d, [](int) { ++s_probe.in_range; });
        if (r < 0) {
          s_probe.found = 0;
          s_probe.candidate = -1;
          s_probe.nranges = -1;
          s_probe.matched = -1;
          s_probe.outcome = 0;
        }
      }
      // A library of its own for d may lift a device-touch refusal.
      if (r >= 0 && s_cand[r].device_touch && eligible && !loaded && pass == 0 &&
          overlay_loader_lazy_entry_rows(d, nullptr, 0) > 0 && try_load_region(d) != 0) {
        loaded = true;
        continue;
      }
      if (r >= 0) {
        const int answer = resume_in_range(r, cpu, pc, d);
        if (answer >= 0) return answer;
      }
    }
    if (!eligible || loaded || pass == 1) break;
    loaded = try_load_region(d) != 0;
    if (!loaded && no_chain) loaded = try_load_region(d) != 0;
    if (!loaded) break;
  }
  if (eligible) miss = MissEntry{d, g_dirty_ram_code_gen, s_watch_gen, s_loader_gen};
  ++s_ct.interpreted;
  return 0;
}

void overlay_loader_escape_mark(int32_t* active_depth, uint32_t* inprogress) {
  *active_depth = s_active_depth;
  *inprogress = s_inprogress;
}

void overlay_loader_escape_return(int32_t active_depth, uint32_t inprogress) {
  // The calls between the buffer and the escape never returned: drop them,
  // never add any (a stack that shrank since is left as it is).
  if (active_depth >= 0 && active_depth < s_active_depth) s_active_depth = active_depth;
  s_inprogress = inprogress;
}

// The library left behind by an escape has cycles batched: they are counted
// before its flush hook goes, so the landing frame sees the right time.
static void escape_flush() {
  if (g_overlay_flush_pending_cycles == nullptr) return;
  g_overlay_flush_pending_cycles();
  set_flush_hook(nullptr);
}

void overlay_loader_shadow_escape_fixup(uint64_t epoch) {
  escape_flush();
  if (s_sh.in_shadow && s_sh.epoch >= epoch) shadow_cleanup();
}

void overlay_loader_shadow_scheduler_escape_fixup(void) {
  escape_flush();
  if (s_sh.in_shadow) shadow_cleanup();
}

// The native side of a shadow run must not switch guest threads: it unwinds
// instead, and the run is judged a divergence.
int overlay_loader_shadow_native_thread_switch_bail(void) {
  if (!s_sh.in_shadow || s_sh.cand < 0) return 0;
  s_sh.sched_bail = 1;
  g_psx_call_bail = 1;
  return 1;
}

void overlay_loader_set_diff_mode(int on) { s_sw.shadow_diff = on ? 1 : 0; }

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_addr) {
  if (calls) *calls = s_sh.calls;
  if (divergences) *divergences = s_sh.divergences;
  if (detail_addr) *detail_addr = s_sh.captured ? s_sh.detail_addr : 0;
}

int overlay_loader_shadow_records(PsxOverlayShadowRecord* out, int capacity) {
  const int n = s_sh.records ? s_sh.record_count : 0;
  for (int i = 0; out && i < n && i < capacity; ++i) out[i] = s_sh.records[i];
  return n;
}

int overlay_loader_call_native(CPUState* cpu, uint32_t pc) {
  if (!g_overlay_loader_active || !s_native_exec || !s_cand) return 0;
  const uint32_t d = pc & 0x1FFFFFFFu;
  const int slot = d ? entry_slot(d, false) : -1;
  if ((slot < 0 || s_entry_slots[slot].head < 0) && overlay_loader_lazy_entry_rows(d, nullptr, 0) == 0) return 0;
  const bool fp = overlay_fp_enabled() != 0;
  OverlayRegsSnap snap;
  if (fp) overlay_regs_snap(&snap, cpu);
  const bool defer = overlay_unit_defer_enabled() != 0;
  if (defer) ++g_call_unit_depth;
  const int ran = overlay_loader_dispatch(cpu, pc);
  if (defer) --g_call_unit_depth;
  if (!ran) return 0;
  if (fp) overlay_fp_log(pc, &snap, cpu, 1);
  return 1;
}

int overlay_unit_defer_enabled(void) {
  static const int on = [] {
    const char* v = getenv("PSX_OVERLAY_UNIT_DEFER");
    return !(v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N'));
  }();
  return on;
}

void overlay_loader_active_write_check(uint32_t address, uint32_t size) {
  if (s_active_depth == 0) return;
  const uint64_t lo = address & 0x1FFFFFFFu, hi = lo + size;
  for (int i = 0; i < s_active_depth; ++i) {
    Candidate& c = s_cand[s_active[i]];
    if (c.state == 2) continue;
    bool hit = false;
    for (int k = 0; k < c.nranges && !hit; ++k) hit = lo < uint64_t(c.start[k]) + c.length[k] && c.start[k] < hi;
    if (!hit) continue;
    c.state = 2;
    ++s_ct.selfmod_blacklists;
    if (s_valid_count > 0) --s_valid_count;
    s_ct.last_store_pc = g_debug_last_store_pc;
    s_ct.last_store_addr = address;
    s_ct.last_store_size = size;
    loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, address);
  }
}

static void interrupt_check(CPUState* cpu, bool at, uint32_t pc) {
  if (g_call_unit_depth >= 1) {
    ++s_ct.ci_unit;
    return;
  }
  const uint32_t pending = psx_i_stat & psx_i_mask;
  bool suppress = s_sh.in_shadow != 0;
  if (!suppress && s_sw.irq_suppress && (s_sw.irq_ratelimit == 0 || (++s_irq_calls % s_sw.irq_ratelimit) != 0)) suppress = true;
  if (!suppress && s_sw.irq_no_cdrom && pending == 0x4u) suppress = true;
  if (!suppress && irq_budget_skip()) suppress = true;
  if (suppress) {
    ++s_ct.ci_suppressed;
    ++s_ct.irq_suppressed;
    return;
  }
  if (!pending) {
    ++s_ct.ci_no_irq;
    return;
  }
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  if (!(sr & 1u) || !(sr & 0x400u)) {
    ++s_ct.ci_sr;
    return;
  }
  if (!psx_interrupt_delivery_needed(cpu)) {
    ++s_ct.ci_delivery;
    return;
  }
  ++s_ct.ci_entered;
  const bool defer_cd = s_sw.irq_defer_cdrom && (psx_i_stat & 0x4u);
  if (defer_cd) psx_i_stat &= ~0x4u;
  if (!at) {
    psx_check_interrupts(cpu);
  } else {
    bool quiet = ((pc ^ cpu->gpr[31]) & 0x1FFFFFFFu) == 0;
    if (!quiet && s_active_depth > 0) {
      const Candidate& c = s_cand[s_active[s_active_depth - 1]];
      const uint32_t d = pc & 0x1FFFFFFFu;
      for (int k = 0; k < c.nranges && !quiet; ++k) quiet = d >= c.start[k] && d - c.start[k] < c.length[k];
    }
    if (quiet) ++g_idle_note_suppress;
    psx_check_interrupts_at(cpu, pc);
    if (quiet) --g_idle_note_suppress;
    // Translated code clears pc before a loop's check: pc non-zero on the
    // way back tells it other guest code may have run here, so what it
    // knows of the instruction cache no longer holds.
    if (cpu->pc == 0) cpu->pc = pc;
  }
  if (defer_cd) psx_i_stat |= 0x4u;
}

void overlay_ci_wrapper(CPUState* cpu) { interrupt_check(cpu, false, 0); }
void overlay_ci_at_wrapper(CPUState* cpu, uint32_t resume_pc) {
  // A loop's back-edge with nothing pending and no switch in the way ends as
  // the full check would, counted the same; translated loops take it often.
  if (g_call_unit_depth < 1 && (psx_i_stat & psx_i_mask) == 0 && !s_sh.in_shadow && !s_sw.irq_suppress &&
      !s_sw.irq_budget) {
    ++s_ct.ci_no_irq;
    return;
  }
  interrupt_check(cpu, true, resume_pc);
}

void overlay_post_dispatch_irq_pump(CPUState* cpu) {
  if (!s_sw.irq_post_pump || s_sh.in_shadow) return;
  if (irq_budget_skip()) {
    ++s_ct.irq_suppressed;
    return;
  }
  if (cpu->pc) psx_check_interrupts_at(cpu, cpu->pc);
  else psx_check_interrupts(cpu);
}

}  // extern "C"
