// Determinism self-check. Every interval frames it snapshots the machine at a
// safe point, records the staged pads and state digests of the next span
// frames, then restores the snapshot (uncounted prime passes, then replays
// #1..#3) and compares: #1 against the recording (restore drift), #2
// against #1 (cold), #3 against #2 (warm; only warm mismatches fail a
// window). An optional mash generator drives the pad.
// State: one file-static instance; phase 0 off .. 5 replay. The snapshot
// buffer exists only between a window's snap and its end or abort, and the
// overlay-load freeze is held exactly while a window is open. Emulation
// thread only; a restore jumps into the scheduler and never returns.
#include "netplay/digest/psx_selfcheck.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/machine/fntrace.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/game_speed.h"
#include "netplay/digest/netplay_state_digest.h"
#include "runcode/overlay_loader.h"
#include "ui/boot_state.h"
#include "ui/savestate.h"

namespace {

// Runs each window as a state machine stepped by its callers. psx_selfcheck_finish_frame counts a
// boundary per finished frame and moves the phase on, psx_selfcheck_poll takes the snapshot at a
// safe point, and psx_selfcheck_flush_load starts a restore. Phase 1 idles, 2 waits for a
// snapshot, 3 records, then 4 (restore due) and 5 (replaying) alternate until report closes the
// window. Because a restore does not return to its caller, progress lives in S and the next frame
// end picks up from phase, pass and idx. Until psx_selfcheck_init has allocated S, the entry
// points do nothing.
constexpr int kMaxSpan = 120;
constexpr int kSeats = 8;

// One seat's input. A seat with valid 0 was not noted in that frame, and feed_pads leaves it alone
// instead of feeding zeros.
struct Seat {
  uint16_t buttons;
  uint8_t s[4];
  uint8_t analog;
  uint8_t valid;
};

// Digest order: cpu, clk, tim, ram, dirty, core, av, aux, cd, spad, dma, sio0..4.
enum { D_CPU, D_CLK, D_TIM, D_RAM, D_DIRTY, D_CORE, D_AV, D_AUX, D_CD, D_SPAD, D_DMA, D_SIO, D_COUNT = D_SIO + 5 };

// One recorded frame: the pads noted during it and the digests taken at its end. Comparisons look
// only at d, so pads serve purely as replay input.
struct FrameRec {
  Seat pads[kSeats];
  uint32_t d[D_COUNT];
};

// A frame as the previous counted replay saw it. Only f.d decides a mismatch; the registers, cycle
// count, cycles since vblank and pc are there to describe one in the log.
struct ReplayRec {
  FrameRec f;
  uint32_t gpr[32];
  uint64_t cyc;
  uint32_t csv;
  uint32_t pc;
};

// The machine right after the restore of replay #1, before the guest runs. Replays #2 and #3 are
// held against it, which separates a restore that differs from a run that drifts later.
struct PostLoad {
  FrameRec f;
  uint32_t gpr[32];
  uint32_t pc;
  uint64_t cyc;
  uint64_t host_f;
  int valid;
};

// Start-up clears this with calloc and memset, so it must stay plain data for which all zero bytes
// mean off, with no snapshot.
struct State {
  int phase;
  uint32_t interval, span, prime, rate, seed;
  int fault, mash;
  CPUState* cpu;
  uint32_t bios, entry;
  // boundary counts every finished frame, replayed ones included, and a restore does not wind it
  // back. Deadlines and next_win can therefore be compared with it in any phase.
  uint32_t win, boundary, next_win, deadline, snap_boundary;
  uint8_t* snap;
  size_t snap_len;
  uint32_t snap_csv;
  uint64_t snap_host_f;
  // load_after_present marks a restore that is due and leaves it to psx_selfcheck_flush_load;
  // warming tells an uncounted prime pass from a counted replay.
  int load_after_present, warming;
  uint32_t prime_left, pass, idx;
  Seat staged[kSeats];
  Seat live[kSeats];       // the input last applied, in any phase
  Seat snap_pads[kSeats];  // the input in effect when the snapshot was taken
  FrameRec rec[kMaxSpan];
  ReplayRec prev[kMaxSpan];
  PostLoad post;
  // drift, cold and warm count mismatching frames of the current window, each with the index of
  // its first one; passed and failed count windows since the start.
  uint32_t drift, drift_idx, cold, cold_idx, warm, warm_idx, passed, failed;
  char drift_parts[128];
  uint16_t mash_word;
  uint32_t mash_rng, mash_hold, mash_changes;
  int64_t mash_latched;
};

// Allocated on start only: the records are large.
State* S = nullptr;

// Reads a decimal setting. Unset, empty or partly numeric text gives def, while a number outside
// lo..hi is clamped: for the interval, "50" becomes 120 but "50x" becomes 600. A leading minus is
// refused because strtoull would wrap it into a huge value.
uint32_t env_u32(const char* name, uint32_t def, uint32_t lo, uint32_t hi) {
  const char* v = getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  if (end == v || *end || v[0] == '-') return def;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return uint32_t(n);
}

// Runs parallel to kPartIdx, and the 14 in sc_diff_parts must match both. D_CORE is left out
// because it only combines the first five parts, and the fifth serial sub-section is digested but
// not compared.
const char* const kPartNames[] = {"cpu", "clk", "tim", "ram", "dirty", "av", "aux", "cd", "spad", "dma",
                                  "sioR", "sioP", "sioM", "sioT"};
const int kPartIdx[] = {D_CPU, D_CLK, D_TIM, D_RAM, D_DIRTY, D_AV, D_AUX, D_CD, D_SPAD, D_DMA,
                        D_SIO, D_SIO + 1, D_SIO + 2, D_SIO + 3};

// Returns how many compared parts differ and writes their names to out, such as "ram,dirty". A
// name that does not fit is skipped but still counted, so callers test the result and not the
// text. cap must be at least 1.
int sc_diff_parts(const FrameRec& a, const FrameRec& b, char* out, size_t cap) {
  int n = 0;
  size_t len = 0;
  out[0] = 0;
  for (int i = 0; i < 14; i++) {
    if (a.d[kPartIdx[i]] == b.d[kPartIdx[i]]) continue;
    ++n;
    size_t need = strlen(kPartNames[i]) + (len ? 1 : 0);
    // need leaves out the terminating zero, so the strict comparison keeps one byte for it.
    if (len + need < cap) {
      if (len) out[len++] = ',';
      memcpy(out + len, kPartNames[i], strlen(kPartNames[i]) + 1);
      len += strlen(kPartNames[i]);
    }
  }
  return n;
}

// Lists up to 12 differing registers as a/b pairs; a 13th only adds " ...". An n of 12 in the log
// can thus stand for more. An entry takes at most 22 characters, so twelve fit the buffer.
void sc_dump_gpr_diff(const char* label, const uint32_t* a, const uint32_t* b) {
  char buf[512];
  size_t len = 0;
  int n = 0, more = 0;
  buf[0] = 0;
  for (int r = 0; r < 32; r++) {
    if (a[r] == b[r]) continue;
    if (n == 12) {
      more = 1;
      break;
    }
    int w = snprintf(buf + len, sizeof buf - len, "%sr%d=%08x/%08x", len ? " " : "", r, a[r], b[r]);
    if (w < 0 || size_t(w) >= sizeof buf - len) break;
    len += size_t(w);
    ++n;
  }
  printf("tarnwheel: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? buf : "(none)", more ? " ..." : "");
}

// Fills f.d and leaves f.pads alone. The enum order is binding: D_CPU to D_CORE must line up with
// the six core parts, and D_SIO needs five consecutive slots for the serial parts.
void digests(FrameRec& f) {
  CPUState copy = *S->cpu;
  uint32_t core[6];
  netplay_core_digest_parts(&copy, core);
  for (int i = 0; i < 6; i++) f.d[i] = core[i];
  f.d[D_AV] = netplay_av_digest();
  f.d[D_AUX] = netplay_aux_digest();
  f.d[D_CD] = netplay_cdrom_digest();
  f.d[D_SPAD] = netplay_spad_digest();
  f.d[D_DMA] = netplay_dma_digest();
  netplay_sio_digest_parts(&f.d[D_SIO]);
}

// Can be called with no snapshot held, since free accepts null; resetting the pointer keeps a
// second call harmless.
void free_snap() {
  free(S->snap);
  S->snap = nullptr;
  S->snap_len = 0;
}

// Drops the window without counting it as passed or failed, and lets the next one open a full
// interval after the current boundary.
void abort_window(const char* why) {
  printf("tarnwheel: selfcheck win#%u aborted (%s)\n", S->win, why);
  free_snap();
  overlay_loader_set_load_freeze(0);
  S->load_after_present = 0;
  S->warming = 0;
  S->phase = 1;
  S->next_win = S->boundary + S->interval;
}

void end_window(uint32_t next_boundary) {
  overlay_loader_set_load_freeze(0);
  free_snap();
  S->load_after_present = 0;
  S->phase = 1;
  S->next_win = next_boundary + S->interval;
}

// Only warm mismatches choose FAIL; drift and cold counts are printed for information in either
// case. It closes the window, so nothing may use the snapshot afterwards.
void report(uint32_t b1) {
  char drift[192];
  if (S->drift)
    snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", S->drift, S->span, S->drift_idx,
             S->drift_parts);
  else
    snprintf(drift, sizeof drift, "restore-drift 0/%u", S->span);
  if (S->warm) {
    S->failed++;
    printf("tarnwheel: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
           "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
           S->win, S->warm, S->span, S->warm_idx, S->cold, S->span, S->cold_idx, drift, S->passed, S->failed);
  } else {
    S->passed++;
    printf("tarnwheel: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
           "(pass=%u fail=%u)",
           S->win, S->span, S->span, S->cold, S->span, drift, S->passed, S->failed);
  }
  if (S->mash) printf(" mash_edges=%u", S->mash_changes);
  printf("\n");
  fflush(stdout);
  end_window(b1);
}

// Applies one frame's pads to the serial port. Seats that were not noted keep whatever state the
// port already holds for them.
void feed_pads(const Seat* pads) {
  for (int seat = 0; seat < kSeats; seat++) {
    const Seat& p = pads[seat];
    if (!p.valid) continue;
    if (sio_pad_on_multitap(seat)) sio_set_pad_config_capable(seat, 0);
    sio_set_pad_state_slot(seat, p.buttons);
    sio_set_pad_sticks(seat, p.s[0], p.s[1], p.s[2], p.s[3]);
    sio_request_pad_type(seat, p.analog ? 1 : 0);
  }
}

// Loads the snapshot, rebuilds the state around it and jumps to the restored pc. Everything that
// has to survive must be in S before the final jump, as code after a call to this does not run.
__attribute__((noreturn)) void restore(const char* via) {
  S->load_after_present = 0;
  // The pass about to start: 0 for a prime pass, otherwise one more than the last, because S->pass
  // is raised only after the load succeeds.
  int pass_next = S->warming ? 0 : int(S->pass + 1);
  printf("tarnwheel: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
         "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d "
         "ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
         S->win, pass_next, via, 0u, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
         (unsigned long long)psx_last_irq_check_cycle(), (unsigned long long)psx_interrupt_total_checks(),
         unsigned(psx_interrupt_fast_maintenance()), 0u, 0ull, 0ull, 0, 0, int(psx_idle_skip_is_enabled()),
         overlay_loader_lazy_manifest_count(), 0u, 0ull, 0ull);
  fflush(stdout);
  CPUState* cpu = S->cpu;
  // Any result but 1 gives up the window. The buffer itself stays owned by S, since later passes
  // load it again.
  if (boot_state_load_buffer(S->snap, S->snap_len, S->bios, S->entry, cpu) != 1) {
    abort_window("snap load failed");
    // The machine was not touched: carry on where the guest stands.
    psx_scheduler_resume_at(cpu->pc);
  }
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  // The vblank offset and host frame count were stored beside the snapshot and are put back by
  // hand, so each pass starts from the same values.
  interrupts_set_cycles_since_vblank(S->snap_csv);
  s_frame_count = S->snap_host_f;
  overlay_loader_clear_lazy_miss();
  spu_cd_audio_reset();
  psx_frontend_on_rb_snap_loaded();
  gpu_vblank_release_present_flush_guard();
  gpu_vblank_clear_deferred_present();
  // The pads are host input, not machine state: the guest must read what it
  // read after the snapshot when it was recorded.
  feed_pads(S->snap_pads);
  S->idx = 0;
  if (S->warming) {
    S->phase = 5;
    printf("tarnwheel: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", S->win, cpu->pc, S->span,
           via);
  } else {
    // The first counted replay clears the results left from the previous window. Prime passes do
    // not get here, so they never touch the counts.
    if (S->pass == 0) {
      S->drift = S->drift_idx = S->cold = S->cold_idx = S->warm = S->warm_idx = 0;
      S->drift_parts[0] = 0;
      S->post.valid = 0;
    }
    // Counted from 1: the pass number selects in replay_step which reference the frames are
    // compared with.
    S->pass++;
    S->phase = 5;
    FrameRec now{};
    // Taken before the guest runs a single instruction of the replay, so a difference here comes
    // from the restore. It is logged only and does not fail the window.
    digests(now);
    const int ovl = overlay_loader_lazy_manifest_count();
    if (S->pass == 1) {
      S->post.f = now;
      memcpy(S->post.gpr, cpu->gpr, sizeof S->post.gpr);
      S->post.pc = cpu->pc;
      S->post.cyc = psx_cycle_count;
      S->post.host_f = s_frame_count;
      S->post.valid = 1;
      printf("tarnwheel: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x "
             "clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
             S->win, cpu->pc, S->span, now.d[D_CORE], now.d[D_RAM], now.d[D_CPU], now.d[D_CLK],
             (unsigned long long)psx_cycle_count, (unsigned long long)s_frame_count, ovl, 1);
    } else {
      char parts[128];
      const int n = sc_diff_parts(S->post.f, now, parts, sizeof parts);
      printf("tarnwheel: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
             "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
             S->win, int(S->pass), cpu->pc, S->span, n ? "MISMATCH" : "MATCH", n ? parts : "-", S->post.f.d[D_CORE],
             now.d[D_CORE], S->post.f.d[D_RAM], now.d[D_RAM], S->post.f.d[D_CPU], now.d[D_CPU], S->post.f.d[D_CLK],
             now.d[D_CLK], (unsigned long long)S->post.cyc, (unsigned long long)psx_cycle_count,
             (unsigned long long)S->post.host_f, (unsigned long long)s_frame_count, ovl, 1);
      char label[48];
      if (n) {
        snprintf(label, sizeof label, "win#%u post_load", S->win);
        sc_dump_gpr_diff(label, S->post.gpr, cpu->gpr);
      } else if (memcmp(S->post.gpr, cpu->gpr, sizeof S->post.gpr) != 0) {
        snprintf(label, sizeof label, "win#%u post_load_gpr", S->win);
        sc_dump_gpr_diff(label, S->post.gpr, cpu->gpr);
      }
      if (cpu->pc != S->post.pc)
        printf("tarnwheel: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", S->win, S->post.pc, cpu->pc);
    }
  }
  fflush(stdout);
  psx_scheduler_resume_at(cpu->pc);
}

// Tells whether the guest can be resumed at pc: non-zero, word aligned, dispatchable, not an
// exception vector, and in BIOS ROM or in RAM from 0x1000 up.
bool pc_usable(uint32_t pc) {
  if (!pc || (pc & 3) || !psx_is_dispatchable(pc)) return false;
  // 0xBFC00180 has to be named because the ROM range below would accept it; the two RAM vectors
  // would also fail the 0x1000 limit.
  if (pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u) return false;
  if (pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) return true;
  // Dropping the top three bits folds the cached and uncached mirrors into one range: 0x80010000
  // becomes 0x10000 and passes, 0x80000200 becomes 0x200 and fails.
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return phys >= 0x1000u && phys <= 0x1FFFFFu;
}

// Repeats the same sequence for the same seed. Zero would be a fixed point of the shifts, hence
// the seed's lower limit of 1 and the replacement below.
uint32_t xorshift() {
  uint32_t x = S->mash_rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  if (!x) x = 0xA5A5A5A5u;
  S->mash_rng = x;
  return x;
}

const uint16_t kMashButtons[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};

// Handles the end of one replayed frame: feeds the recorded pads, digests the machine, compares it
// as the pass requires, and after the last frame asks for the next restore or reports.
void replay_step(uint32_t b1) {
  const uint32_t idx = S->idx;
  const FrameRec& r = S->rec[idx];
  // The pads go in before the digest because the serial parts cover them; the other order would
  // show differences that are not the guest's.
  feed_pads(r.pads);
  FrameRec now{};
  memcpy(now.pads, r.pads, sizeof now.pads);
  digests(now);
  const CPUState* cpu = S->cpu;
  // Prime passes compare nothing. With prime 2 the first leaves one to go and loads again; the
  // second clears warming, so the following restore becomes replay #1.
  if (S->warming) {
    if (++S->idx >= S->span) {
      if (S->prime_left) S->prime_left--;
      if (S->prime_left == 0) {
        printf("tarnwheel: selfcheck win#%u ambient-prime done — starting counted resims\n", S->win);
        S->warming = 0;
        S->pass = 0;
      } else {
        printf("tarnwheel: selfcheck win#%u ambient-prime pass done (%u left)\n", S->win, S->prime_left);
      }
      S->phase = 4;
      S->load_after_present = 1;
      S->deadline = b1 + 10;
    }
    return;
  }
  ReplayRec& pr = S->prev[idx];
  char parts[128];
  char label[48];
  if (S->pass == 1) {
    pr.f = now;
    memcpy(pr.gpr, cpu->gpr, sizeof pr.gpr);
    pr.cyc = psx_cycle_count;
    pr.csv = interrupts_get_cycles_since_vblank();
    pr.pc = cpu->pc;
    // The comparison is with the recording r, yet pr keeps this replay's own values, so drift seen
    // here is not carried into the cold comparison.
    if (sc_diff_parts(r, now, parts, sizeof parts)) {
      if (!S->drift++) {
        S->drift_idx = idx;
        snprintf(S->drift_parts, sizeof S->drift_parts, "%s", parts);
      }
    }
  } else if (S->pass == 2) {
    if (sc_diff_parts(pr.f, now, parts, sizeof parts)) {
      if (!S->cold++) {
        S->cold_idx = idx;
        printf("tarnwheel: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", S->win, idx, parts, pr.pc,
               cpu->pc);
        snprintf(label, sizeof label, "win#%u cold idx=%u", S->win, idx);
        sc_dump_gpr_diff(label, pr.gpr, cpu->gpr);
        interrupts_log_last_vblank_irqctx(label);
      }
    }
    // Replay #2 replaces #1 as the reference, so #3 is compared with #2 alone and a cold mismatch
    // does not come back as a warm one.
    pr.f = now;
    memcpy(pr.gpr, cpu->gpr, sizeof pr.gpr);
    pr.cyc = psx_cycle_count;
    pr.csv = interrupts_get_cycles_since_vblank();
    pr.pc = cpu->pc;
  } else if (S->pass == 3) {
    if (sc_diff_parts(pr.f, now, parts, sizeof parts)) {
      // Each warm mismatch gets its line, but the register dump is limited to the first, where the
      // divergence starts.
      const bool first = S->warm++ == 0;
      if (first) S->warm_idx = idx;
      const uint32_t csv = interrupts_get_cycles_since_vblank();
      printf("tarnwheel: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
             "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
             "host_f=%llu raw_pc=%08x/%08x\n",
             S->win, idx, parts, pr.f.d[D_CORE], now.d[D_CORE], pr.f.d[D_RAM], now.d[D_RAM], pr.f.d[D_CPU],
             now.d[D_CPU], pr.f.d[D_CLK], now.d[D_CLK], pr.f.d[D_AV], now.d[D_AV], pr.f.d[D_CD], now.d[D_CD],
             pr.f.d[D_SIO + 3], now.d[D_SIO + 3], (unsigned long long)pr.cyc, (unsigned long long)psx_cycle_count,
             (long long)(psx_cycle_count - pr.cyc), pr.csv, csv, (unsigned long long)s_frame_count, pr.pc, cpu->pc);
      if (first) {
        snprintf(label, sizeof label, "win#%u idx=%u", S->win, idx);
        sc_dump_gpr_diff(label, pr.gpr, cpu->gpr);
        interrupts_log_last_vblank_irqctx(label);
      }
    }
  }
  if (++S->idx < S->span) return;
  if (S->pass == 1 && S->fault) {
    // Flips one bit in the stored RAM digest of replay #1, at frame 16 for a span of 32. Replay #2
    // then reports it as cold and overwrites the entry, so the warm result is not affected.
    S->prev[S->span / 2].f.d[D_RAM] ^= 1u;
    printf("tarnwheel: selfcheck win#%u fault injected idx=%u\n", S->win, S->span / 2);
  }
  if (S->pass == 3) {
    report(b1);
    return;
  }
  S->phase = 4;
  S->load_after_present = 1;
  S->deadline = b1 + 10;
}

// Releases all that an open window holds and switches to phase 0. S stays allocated, and only
// another psx_selfcheck_init turns the check on again.
void off_for_netplay() {
  printf("tarnwheel: selfcheck off (netplay active)\n");
  fflush(stdout);
  free_snap();
  overlay_loader_set_load_freeze(0);
  S->phase = 0;
}

}  // namespace

extern "C" {

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  const char* on = getenv("PSX_RB_SELFCHECK");
  if (!on || !*on || on[0] == '0') return;
  if (!psx_hle_scheduler_enabled()) {
    printf("tarnwheel: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  if (!S) S = static_cast<State*>(calloc(1, sizeof(State)));
  if (!S) return;
  // Windows count from this start: a session started anew begins with no
  // window, no snapshot and the first window 900 boundaries away.
  if (S->phase >= 2) overlay_loader_set_load_freeze(0);
  // Must come before the memset, which would otherwise wipe the only pointer to the old snapshot.
  free_snap();
  memset(static_cast<void*>(S), 0, sizeof *S);
  S->cpu = cpu;
  S->bios = bios_checksum;
  S->entry = entry_pc;
  S->interval = env_u32("PSX_RB_SELFCHECK_INTERVAL", 600, 120, 1000000);
  // The upper limit must not exceed kMaxSpan, because span is the only bound on the index into rec
  // and prev.
  S->span = env_u32("PSX_RB_SELFCHECK_SPAN", 32, 4, 120);
  S->fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0, 0, 0xFFFFFFFFu) != 0;
  S->prime = env_u32("PSX_RB_SELFCHECK_PRIME", 1, 0, 4);
  S->mash = env_u32("PSX_RB_SELFCHECK_MASH", 0, 0, 0xFFFFFFFFu) != 0;
  S->rate = env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75, 1, 100);
  S->seed = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430, 1, 0xFFFFFFFFu);
  S->mash_rng = S->seed;
  S->mash_word = 0xFFFF;
  S->mash_hold = 0;
  // -1 equals no boundary, so the first call at boundary 0 already counts as fresh.
  S->mash_latched = -1;
  S->mash_changes = 0;
  S->phase = 1;
  S->next_win = 900;
  if (psx_idle_skip_is_enabled() != 0) {
    g_idle_skip_enabled = 0;
    printf("tarnwheel: selfcheck — idle_skip forced off\n");
  }
  printf("tarnwheel: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n", S->interval,
         S->span, S->fault, S->prime, S->mash, S->rate, S->seed);
  fflush(stdout);
}

int psx_selfcheck_enabled(void) { return S && S->phase != 0; }
int psx_selfcheck_defer_present(void) { return S && S->phase >= 2; }
// Already true while the span is being recorded, not just during the replays.
int psx_selfcheck_resim_active(void) { return S && S->phase >= 3; }
int psx_selfcheck_input_locked(void) { return S && S->phase >= 3; }
int psx_selfcheck_replay_input(void) { return S && S->phase >= 4; }

void psx_selfcheck_note_pad(int seat, uint16_t buttons, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3,
                            int analog) {
  if (!S || S->phase == 0 || seat < 0 || seat >= kSeats) return;
  Seat& p = S->live[seat];
  p.buttons = buttons;
  p.s[0] = s0;
  p.s[1] = s1;
  p.s[2] = s2;
  p.s[3] = s3;
  p.analog = uint8_t(analog);
  p.valid = 1;
  // Phase 2 stages too: pads noted after the last boundary but before the snapshot belong to
  // recorded frame 0.
  if (S->phase == 2 || S->phase == 3) S->staged[seat] = p;
}

// Returns 1 with the generated button word, or 0 when the caller's own input stands. It is off in
// phases 4 and 5, so replays neither use the generator nor advance it.
int psx_selfcheck_mash_override(uint16_t* out) {
  if (!S || !S->mash || S->phase < 1 || S->phase > 3 || !out) return 0;
  // A word is chosen at most once per boundary; further calls within the same frame get the same
  // one.
  const bool fresh = S->mash_latched != int64_t(S->boundary);
  if (fresh && S->mash_hold == 0) {
    S->mash_latched = S->boundary;
    const uint32_t r1 = xorshift();
    const uint32_t r2 = xorshift();
    const uint32_t k = r2 % 3;
    uint16_t word;
    // With a rate of 75, remainders 0 to 74 press something and 75 to 99 release everything. A
    // hold of 2 keeps the word for the two boundaries after the one that chose it.
    if (r1 % 100 >= S->rate) {
      word = 0xFFFF;
      S->mash_hold = k;
    } else {
      uint16_t pressed = 0;
      for (uint32_t i = 0; i < 1 + k; i++) pressed |= kMashButtons[xorshift() % 12];
      if (xorshift() % 100 < 8) pressed |= 8;
      // Buttons are active low: picking 16 and 64 gives pressed 0x0050 and word 0xFFAF. The same
      // button may be drawn twice, so fewer can be down than were drawn.
      word = uint16_t(~pressed);
      S->mash_hold = xorshift() % 3 + 1;
    }
    if (word != S->mash_word) S->mash_changes++;
    S->mash_word = word;
  } else if (fresh) {
    S->mash_latched = S->boundary;
    S->mash_hold--;
  }
  *out = S->mash_word;
  return 1;
}

void psx_selfcheck_finish_frame(int block) {
  if (!S || S->phase == 0) return;
  if (psx_netplay_active()) {
    off_for_netplay();
    return;
  }
  if (S->phase == 5) psx_scheduler_top_level_resume_clear();
  // b is the frame that just ended and b1 the new boundary. Phase 3 indexes its records by b,
  // while deadlines and next_win use b1.
  const uint32_t b = S->boundary++;
  const uint32_t b1 = S->boundary;
  switch (S->phase) {
    case 1:
      // A boundary that fails one of these tests only postpones the window; next_win stays put, so
      // the next boundary tries again.
      if (b1 >= S->next_win && !block && fntrace_is_game_started() && !gpu_display_is_depth24() &&
          !savestate_pending()) {
        S->win++;
        memset(S->staged, 0, sizeof S->staged);
        overlay_loader_set_load_freeze(1);
        S->phase = 2;
        S->deadline = b1 + 10;
      }
      break;
    case 2:
      memset(S->staged, 0, sizeof S->staged);
      // Armed at boundary 900, the deadline is 910, so the window is given up at 911.
      if (b1 > S->deadline) abort_window("no BB-edge save opportunity");
      break;
    case 3: {
      if (savestate_pending()) {
        abort_window("user savestate during record");
        break;
      }
      // The first frame to end after the snapshot has b equal to snap_boundary and fills record 0.
      const uint32_t i = b - S->snap_boundary;
      if (i < S->span) {
        FrameRec& f = S->rec[i];
        memcpy(f.pads, S->staged, sizeof f.pads);
        digests(f);
      }
      memset(S->staged, 0, sizeof S->staged);
      // A snapshot at 900 with span 32 ends recording at 932. If each restore follows at once, one
      // prime pass and three replays finish at 1060, and an interval of 600 puts the next window
      // at 1660.
      if (b1 - S->snap_boundary >= S->span) {
        S->pass = 0;
        S->prime_left = S->prime;
        S->warming = S->prime != 0;
        S->phase = 4;
        S->load_after_present = 1;
        S->deadline = b1 + 10;
      }
      break;
    }
    case 4:
      if (b1 > S->deadline) abort_window("no BB-edge load opportunity");
      break;
    case 5:
      if (savestate_pending()) {
        abort_window("user savestate during replay");
        break;
      }
      if (S->idx >= S->span) {
        S->phase = 1;
        S->next_win = b1 + S->interval;
        break;
      }
      replay_step(b1);
      break;
    default:
      break;
  }
  // The safe-point poll runs only when asked for.
  if (S->phase == 2 || S->phase == 4) psx_want_polls();
  fflush(stdout);
}

void psx_selfcheck_poll(CPUState* cpu, uint32_t pc) {
  if (!S || S->phase == 0) return;
  // A netplay frame does not reach the frame-end step: the safe point
  // switches the check off instead.
  if (psx_netplay_active()) {
    off_for_netplay();
    return;
  }
  // The present owed since the last vblank runs the frame's step here, at a
  // safe point, so a restore it starts resumes the guest from one.
  if (S->phase >= 2 && gpu_vblank_present_pending()) {
    gpu_vblank_flush_present();
    // Flushing the present may have run the frame step, which can switch the check off, so the
    // state is tested again.
    if (!S || S->phase == 0) return;
  }
  if ((S->phase != 2 && S->phase != 4) || !cpu) return;
  if (S->phase == 2) {
    // Candidates are tried in order, the polled pc first. With none usable, another poll is
    // requested and the attempt repeats until the deadline.
    const uint32_t cand[5] = {pc, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), cpu->gpr[31], cpu->pc};
    int pick = -1;
    for (int i = 0; i < 5; i++)
      if (pc_usable(cand[i])) {
        pick = i;
        break;
      }
    if (pick < 0) {
      psx_want_polls();
      return;
    }
    CPUState copy = *cpu;
    // Only the copy gets the chosen address. The live CPU runs on unchanged, while every restore
    // resumes from the pc stored in the snapshot.
    copy.pc = cand[pick];
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (!boot_state_save_buffer_raw(&copy, S->bios, S->entry, &buf, &len) || !buf) {
      free(buf);
      abort_window("snap save failed");
      return;
    }
    free_snap();
    memcpy(S->snap_pads, S->live, sizeof S->snap_pads);
    // S takes over the buffer here, and free_snap releases it when the window ends or aborts.
    S->snap = buf;
    S->snap_len = len;
    S->snap_boundary = S->boundary;
    S->snap_csv = interrupts_get_cycles_since_vblank();
    S->snap_host_f = s_frame_count;
    S->phase = 3;
    printf("tarnwheel: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n", S->win,
           S->snap_boundary, cand[pick], len, S->span, S->snap_csv, (unsigned long long)S->snap_host_f,
           pick ? " (picked)" : "");
    fflush(stdout);
    return;
  }
  // A restore due after the present is left to psx_selfcheck_flush_load.
  if (S->load_after_present) return;
  if (!S->snap) {
    abort_window("no snap blob");
    return;
  }
  restore("poll");
}

// Starts the restore that recording or a finished pass has asked for. It returns only when none is
// due, netplay is active, or the CPU or snapshot is missing.
void psx_selfcheck_flush_load(void) {
  if (!S || S->phase != 4 || !S->load_after_present || psx_netplay_active()) return;
  if (!S->cpu) {
    abort_window("load with null cpu");
    return;
  }
  if (!S->snap) {
    abort_window("no snap blob");
    return;
  }
  restore("present");
}

}  // extern "C"
