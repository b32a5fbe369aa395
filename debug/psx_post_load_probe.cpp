// The post-load stall probe. With PSX_POST_LOAD_PROBE on, every savestate
// load arms it for 300 vblanks; each probed vblank writes one line to stderr
// (every vblank up to 32, then every 15th and the last, and every vblank of
// a stall) with the guest PCs, interrupt and disc state and the per-vblank
// deltas of the counters below. A vblank without GP0 words is a stall: its
// PCs are collected and reported when drawing resumes or the probe ends.
//
// State: the setting (-1 until read), vblanks left, the probe index, the
// totals, the counter baselines, the stall state and the two PC tables.
// Emulation thread only. Invariants: baselines move on at every probed
// vblank; g_plp_cycle_diag is 1 exactly while a probe runs; a PC table
// never holds more than 8 entries.
#include <cstdio>
#include <cstdlib>

#include "core/hooks/diag_hooks.h"
#include "core/util/host_time.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/cpu/load_accel.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/traps.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "host/frame/frame_calls.h"
#include "runcode/interp_stats.h"

namespace {

// Turns running counters into per-vblank differences after a savestate load, to show what the
// guest does while nothing is drawn. Arming takes the first baseline and starts the countdown;
// each vblank call then takes a new snapshot, makes it the baseline and subtracts the old one. The
// GP0 difference steers the rest: zero opens or extends a stall and feeds the PC tables, nonzero
// reports and clears them. Arming again during a probe restarts it from the first vblank and
// discards an open stall without a report.
constexpr int kProbeVblanks = 300;
constexpr int kTableSize = 8;

// A small histogram of guest PCs in order of first appearance; used is the number of filled
// entries.
struct PcTable {
  uint32_t pc[kTableSize];
  uint32_t count[kTableSize];
  int used;
};

// One snapshot of the running totals. Only differences between two snapshots are printed.
struct Counters {
  uint64_t gp0, vb_raise, vb_deliver, vb_ack, blocks, insns, pumps, stores, idle_n, idle_cyc, hz_n,
      hz_cyc, chk_e, chk_fsr, chk_fn, chk_mid, chk_eval, chk_irq, svc, cycles, host;
};

int s_enabled = -1;
int s_left = 0;
int s_index = 0;
// Sums over the whole probe, printed in the closing line.
uint64_t s_swap_tot = 0, s_skip_tot = 0, s_dirty_tot = 0, s_gp0_tot = 0;
Counters s_base{};
bool s_in_stall = false;
int s_stall_len = 0;
// This table takes interrupt-check, resume and function addresses; the one below takes cpu->pc, so
// the two views of a stall stay apart.
PcTable s_stall_pcs{};
PcTable s_live_pcs{};

// Fills every field, so two snapshots can be subtracted member by member.
void read_counters(Counters* c) {
  c->gp0 = gpu_get_gp0_count();
  c->vb_raise = g_vblank_raise_count;
  c->vb_deliver = 0;  // deliveries are not counted apart in this system
  c->vb_ack = g_vblank_ack_count;
  c->blocks = g_dirty_ram_blocks_run;
  c->insns = g_dirty_ram_insns_run;
  c->pumps = g_dirty_pump_count;
  c->stores = g_guest_store_count;
  c->idle_n = g_idle_skip_count;
  c->idle_cyc = g_idle_skip_cycles;
  psx_vsync_query_hle_horizon_totals(&c->hz_n, &c->hz_cyc);
  psx_interrupt_check_path_diag(&c->chk_e, &c->chk_fsr, &c->chk_fn, &c->chk_mid, &c->chk_eval, &c->chk_irq);
  c->svc = g_plp_svc_calls;
  c->cycles = psx_get_cycle_count();
  c->host = psx_host_perf_counter();
}

// Counts one sighting of pc. Once eight distinct addresses are held, a ninth is dropped while the
// known ones keep counting.
void note_pc(PcTable* t, uint32_t pc) {
  for (int i = 0; i < t->used; ++i) {
    if (t->pc[i] == pc) {
      // Stops at the maximum, since wrapping to 0 would make the most frequent PC look unseen.
      if (t->count[i] != 0xFFFFFFFFu) ++t->count[i];
      return;
    }
  }
  if (t->used < kTableSize) {
    t->pc[t->used] = pc;
    t->count[t->used] = 1;
    ++t->used;
  }
}

void print_table(const char* label, const char* when, const PcTable& t) {
  if (!t.used) return;
  std::fprintf(stderr, "post_load_probe %s (%s):", label, when);
  // The two escaped bytes are the UTF-8 multiplication sign, so an entry reads as address times
  // count.
  for (int i = 0; i < t.used; ++i) std::fprintf(stderr, " 0x%08X\xC3\x97%u", t.pc[i], t.count[i]);
  std::fprintf(stderr, "\n");
}

void print_tables(const char* when) {
  print_table("stall_pcs", when, s_stall_pcs);
  print_table("live_pcs", when, s_live_pcs);
}

void clear_stall() {
  s_in_stall = false;
  s_stall_len = 0;
  s_stall_pcs = PcTable{};
  s_live_pcs = PcTable{};
}

// Unsigned subtraction stays correct when a counter wraps between the snapshots; the cast matches
// the %llu format.
unsigned long long d(uint64_t now, uint64_t then) { return static_cast<unsigned long long>(now - then); }

}  // namespace

extern "C" {

void post_load_probe_arm(void) {
  // The environment is read at the first load only, so changing the variable later has no effect.
  // Just the first character is tested: "1" and "10" enable the probe, "yes" does not.
  if (s_enabled < 0) {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    s_enabled = v && v[0] == '1' ? 1 : 0;
  }
  if (!s_enabled) {
    s_left = 0;
    g_plp_cycle_diag = 0;
    return;
  }
  s_swap_tot = s_skip_tot = s_dirty_tot = s_gp0_tot = 0;
  // Must be zeroed before the baseline is read; otherwise the baseline would hold the old count
  // and the first difference would wrap to a huge number.
  g_plp_svc_calls = 0;
  read_counters(&s_base);
  g_plp_cycle_diag = 1;
  s_left = kProbeVblanks;
  s_index = 0;
  clear_stall();
  gl_renderer_present_probe_reset();
  std::fprintf(stderr,
               "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
  std::fflush(stderr);
}

void post_load_probe_on_vblank(int turbo, int reached) {
  // The usual case outside a probe: return before any counter is read.
  if (__builtin_expect(s_left <= 0, 1)) return;
  // The index runs from 1 to 300, and s_left reaches 0 on the 300th call, which is the last one.
  ++s_index;
  --s_left;
  uint64_t skips = 0, swaps = 0, marks = 0;
  uint32_t forced = 0;
  gl_renderer_present_probe_take(&skips, &swaps, &marks, &forced);
  // These values are added as they come, as amounts for this interval, unlike the counters below,
  // which are differenced against a baseline.
  s_skip_tot += skips;
  s_swap_tot += swaps;
  s_dirty_tot += marks;
  Counters now{};
  read_counters(&now);
  const Counters was = s_base;
  // The baseline moves even when no line is printed, so the line for #45 covers that one vblank
  // and not the span since #32.
  s_base = now;
  const uint64_t gp0 = now.gp0 - was.gp0;
  s_gp0_tot += gp0;

  CPUState* cpu = debug_cpu_ptr;
  uint32_t sr = 0, cause = 0, tcb = 0, live = 0, ra = 0;
  int32_t gp9f8 = 0, gpa48 = 0;
  // Without a CPU state the guest fields are printed as 0; guest memory is read only if a read
  // function is set.
  if (cpu) {
    sr = cpu->cop0[PSX_COP0_SR];
    cause = cpu->cop0[PSX_COP0_CAUSE];
    if (cpu->read_word) {
      tcb = psx_sched_current_tcb(cpu);
      // Register 28 is the MIPS global pointer, so this and the next line sample two signed words
      // at fixed offsets from it.
      gp9f8 = static_cast<int32_t>(cpu->read_word(cpu->gpr[28] + 0x9F8u));
      gpa48 = static_cast<int32_t>(cpu->read_word(cpu->gpr[28] + 0xA48u));
    }
    live = cpu->pc;
    ra = cpu->gpr[31];
  }
  GpuDisplayInfo disp{};
  gpu_get_display_info(&disp);
  int rect_dirty = 0;
  // An empty display rectangle is not queried and counts as not dirty.
  if (disp.width && disp.height)
    rect_dirty = gl_renderer_present_rect_dirty(disp.display_x, disp.display_y, disp.width, disp.height) ? 1 : 0;
  CdromDebugSnapshot cd{};
  cdrom_debug_snapshot(&cd);
  const int xa = cdrom_xa_stream_active();
  const int wait = cdrom_savestate_cd_wait_active();
  const int boost = cdrom_savestate_boost_vblanks_remaining();
  const uint32_t irq_pc = psx_last_irq_check_pc();
  const uint32_t resume = psx_compiled_irq_resume_pc();
  const int unit = 0;  // no native call units in this system
  const int disp_depth = g_psx_dispatch_depth;
  uint64_t total_checks = 0, entries = 0, reentry = 0;
  int32_t dispatch_count = 0;
  uint32_t in_exc = 0, cool = 0;
  psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cool, &entries, &reentry);
  const uint32_t func = g_debug_current_func_addr;

  const bool last = s_left == 0;
  bool print = true;
  // Drawing resumed. An open stall is reported whatever the print schedule says, and its tables
  // are printed before clear_stall empties them.
  if (gp0 != 0) {
    if (s_in_stall) {
      std::fprintf(stderr,
                   "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                   "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                   s_index, s_stall_len, irq_pc, resume, func, live, ra, unit, disp_depth);
      print_tables("end");
      clear_stall();
    }
    // After #32 the next lines are #45, #60 and so on, up to #300.
    print = s_index <= 32 || s_index % 15 == 0 || last;
  } else {
    // During a stall print keeps its initial true, so the schedule does not apply.
    ++s_stall_len;
    s_in_stall = true;
    // The resume address is only a fallback for a missing interrupt-check PC; 0 means no address.
    // The function address is noted as well, so one vblank can add two counts to this table.
    if (irq_pc)
      note_pc(&s_stall_pcs, irq_pc);
    else if (resume)
      note_pc(&s_stall_pcs, resume);
    if (func) note_pc(&s_stall_pcs, func);
    if (live) note_pc(&s_live_pcs, live);
  }
  if (print) {
    // Ticks become milliseconds: 16,667 ticks at 1,000,000 per second give 16.67. A reported
    // frequency of 0 is replaced by 1 to avoid dividing by zero.
    const double host_ms =
        double(now.host - was.host) * 1000.0 / double(psx_host_perf_frequency() ? psx_host_perf_frequency() : 1);
    // Arguments must follow the format's order and widths exactly. The run of constant zeros fills
    // all six ci fields and the first three adv fields, the ninth being 0u for %u. iec is status
    // register bit 0, the interrupt enable, and im2 is bit 10, the mask bit for the hardware
    // interrupt line.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
        "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
        "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
        "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
        "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u "
        "svc=%llu) idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
        s_index, live, ra, irq_pc, resume, func, g_debug_last_store_pc, g_idle_skip_last_pc, unit, disp_depth,
        turbo, reached, static_cast<unsigned long long>(swaps), static_cast<unsigned long long>(skips),
        static_cast<unsigned long long>(marks), static_cast<int>(forced), rect_dirty,
        static_cast<unsigned>(disp.width), static_cast<unsigned>(disp.height),
        static_cast<unsigned>(disp.display_x), static_cast<unsigned>(disp.display_y), disp.disabled ? 1 : 0,
        disp.depth24 ? 1 : 0, static_cast<unsigned long long>(gp0), cd.pending_active, cd.pending_cmd,
        cd.pending_left, cd.reading, cd.read_delay, xa, wait, boost, static_cast<int>(in_exc),
        static_cast<int>(cool), psx_i_stat, psx_i_mask, d(now.vb_raise, was.vb_raise),
        d(now.vb_deliver, was.vb_deliver), d(now.vb_ack, was.vb_ack), tcb, gp9f8, gpa48,
        d(now.blocks, was.blocks), d(now.insns, was.insns), d(now.pumps, was.pumps), d(now.stores, was.stores), sr,
        static_cast<int>(sr & 1u), static_cast<int>((sr >> 10) & 1u), cause, d(now.cycles, was.cycles), host_ms,
        d(now.chk_e, was.chk_e), d(now.chk_fsr, was.chk_fsr), d(now.chk_fn, was.chk_fn),
        d(now.chk_mid, was.chk_mid), d(now.chk_eval, was.chk_eval), d(now.chk_irq, was.chk_irq), 0ULL, 0ULL,
        0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0u, d(now.svc, was.svc), d(now.idle_n, was.idle_n),
        d(now.idle_cyc, was.idle_cyc), d(now.hz_n, was.hz_n), d(now.hz_cyc, was.hz_cyc));
  }
  if (last) {
    // A stall still open at the end gets its tables printed here but no STALL_END line; its state
    // stays until the next arming clears it.
    if (s_in_stall) print_tables("done-still-stalled");
    g_plp_cycle_diag = 0;
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 s_index, static_cast<unsigned long long>(s_swap_tot), static_cast<unsigned long long>(s_skip_tot),
                 static_cast<unsigned long long>(s_dirty_tot), static_cast<unsigned long long>(s_gp0_tot));
  }
  std::fflush(stderr);
}

}  // extern "C"
