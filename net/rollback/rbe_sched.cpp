// Admission scheduler and its controllers (see rbe_sched.h).
//
// State: one file-static record. `g_run` is the match's state, cleared by
// rbe_sched_reset_session (stall tag, tip-arrival tracker, timesync pacing
// and debt, freeze, cushion and catch-up, auto-delay windows, diagnostic
// counters). `g_keep` lives for the process: the environment switches (read
// once), the per-seat invent-grace trackers, the per-wire miss bookkeeping,
// the log throttles and the auto-delay agreement. All times are 32-bit
// monotonic milliseconds compared with wrap-around arithmetic; a set/unset
// flag stands beside each stored time. The stall tag is at most 79
// characters and always terminated.
#include "net/rollback/rbe_sched.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

constexpr int kTagMax = 79;
constexpr int kGraceSeats = 8;

// Holds either the time something last happened, read with since(), or a deadline, read with
// before(). The flag is needed because 0 is a valid time on a clock that wraps.
struct Clock {
  bool set;
  uint32_t at;
};

// One seat's wait for the wire tick it is missing: when the wait began, whether it ran out, and a
// running average of the milliseconds between consecutive wire ticks, which sizes the next waits.
struct Grace {
  bool has_wire;
  uint32_t wire;
  uint32_t start;
  bool expired;
  bool logged;
  bool ema_set;
  uint32_t ema;
};

struct Keep {
  // Switches, read once.
  bool real_delay_read, real_delay;
  bool gap1_read, gap1_on;
  bool gap1_cap_read, gap1_flat;
  int gap1_cap;
  bool floor_read;
  int floor;
  bool adapt_read, adapt_on;
  bool timesync_read, timesync_on;
  bool auto_read, auto_on;
  bool xos_read, xos_on;
  bool floor_line_printed;
  // Invent grace.
  Grace grace[kGraceSeats];
  uint32_t expiry_streak;
  Clock grace_off_until;
  // Per-wire miss bookkeeping.
  bool miss_counted_set;
  uint32_t miss_counted_wire;
  bool wait_wire_set;
  uint32_t wait_wire, wait_began;
  // Throttles.
  Clock invent_line;
  uint32_t invent_burst;
  Clock hole_line;
  uint32_t hole_need, hole_tip;
  Clock runway_line, phase_line, xos_line, admit_line, absurd_line;
  // Auto delay.
  Clock eval;
  int32_t last_target;
  bool target_set;
  uint32_t streak;
  Clock last_change;
};

// Reset with memset, so zero must be the right starting value for every field added here, and no
// member may need a constructor. Only the binding is carried over a reset.
struct Run {
  RbeSchedBinding b;
  char tag[kTagMax + 1];
  // Tip arrival.
  bool tip_init, tip_advanced, tip_ema_set;
  uint32_t tip_last, tip_changed, tip_ema;
  // Timesync pacing.
  bool pace_wire_set, tick_ema_set, pace_logged;
  uint32_t pace_wire, pace_wire_ms, tick_ema;
  uint32_t debt, debt_added;
  Clock stall_until;
  // Timesync controller.
  uint32_t pegged;
  Clock ts_off_until;
  uint32_t mispredicts, age_sum, age_max, applied, suppressed_rb, suppressed_off;
  int64_t lead_sum;
  uint32_t lead_n;
  int32_t lead_min, lead_max;
  uint32_t ahead;
  // Auto delay window.
  uint32_t ad_m, ad_misses, ad_late_n, ad_late_sum, ad_late_max;
  int64_t ad_lead_sum;
  bool ad_miss_pending;
  uint32_t ad_miss_start;
  bool est_set;
  int32_t est;  // sixteenths of a tick
  // Cushion.
  bool cushion;
  uint32_t cushion_since;
  Clock catchup;
  // Gap-1 shrink.
  Clock shrink_until;
  uint32_t gap1_expiry_streak;
  // Scorecard.
  bool sc_started;
  uint32_t sc_start, sc_ep0;
  uint64_t sc_replay0;
  uint32_t sc_gap1_0, sc_stale_0, sc_misses;
  int64_t sc_lead_sum;
  uint32_t sc_lead_n;
  int32_t sc_lead_min, sc_lead_max;
  uint64_t sc_slack_sum;
  uint32_t sc_slack_n, sc_slack_min, sc_slack_max;
  // New sim tick detection.
  bool sim_set;
  uint32_t last_sim;
  // Admission counters.
  uint32_t inv_gap1, inv_gap2, inv_gap3, gap1_grace, case_a, case_b;
  uint32_t inv_runway, inv_stale, inv_legacy, cushion_wait, pcap_stalls, pcap_enters;
  bool freeze;
  Clock last_freeze;
  bool grace_counted_set, cushion_counted_set;
  uint32_t grace_counted_wire, cushion_counted_wire;
  // Adaptive bump.
  Clock bump_window;
  uint32_t bump_count;
  Clock last_bump;
  bool boot_printed;
  // Cross-platform line deltas.
  uint32_t xos_debt_added, xos_gap1, xos_gap2, xos_gap3, xos_grace, xos_stale, xos_runway, xos_cushion;
};

Keep g_keep;
Run g_run;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

// ---- binding access ----

uint32_t now() { return g_run.b.now_ms ? g_run.b.now_ms(g_run.b.user) : 0; }
bool have_rtt() { return g_run.b.rtt_ms != nullptr; }
uint32_t rtt() { return g_run.b.rtt_ms ? g_run.b.rtt_ms(g_run.b.user) : 0; }
// Reads through the host's reference on every call, so the host can create, replace or drop the
// session at any time; callers must handle null.
VNetSession* session() { return g_run.b.session_ref ? *g_run.b.session_ref : nullptr; }
bool have_delay() { return g_run.b.delay_ref != nullptr; }
int32_t delay() { return g_run.b.delay_ref ? *g_run.b.delay_ref : 0; }
int32_t delay_shown() { return delay() < 0 ? 0 : delay(); }
int32_t pcap_ref() { return g_run.b.prediction_ref ? *g_run.b.prediction_ref : 0; }
int32_t local_seat() { return g_run.b.local_seat_ref ? *g_run.b.local_seat_ref : -1; }
// A callback the host did not bind counts as false, so every gate below is simply off without it.
bool gate(bool (*fn)(void*)) { return fn && fn(g_run.b.user); }
bool episode_active() { return gate(g_run.b.episode_active); }
bool tip_holding() { return gate(g_run.b.tip_holding); }
bool media_active() { return gate(g_run.b.media_active); }
bool lockstep_no_invent() { return gate(g_run.b.lockstep_no_invent); }

uint32_t since(uint32_t t, uint32_t from) { return t - from; }
// The signed difference keeps this right across the wrap: at 0xFFFFFFF0 with a deadline of 0x10 it
// is -32, so still before. Deadlines must lie less than 2^31 ms ahead.
bool before(uint32_t t, uint32_t deadline) { return int32_t(t - deadline) < 0; }
uint32_t nonzero(uint32_t t) { return t ? t : 1; }

// A once-per-period line is due when more than `period - 1` ms passed or it
// never printed; a due check marks it printed.
bool due(Clock& c, uint32_t t, uint32_t period) {
  if (c.set && since(t, c.at) < period) return false;
  c.set = true;
  c.at = t;
  return true;
}

// ---- environment ----

const char* env_value(const char* name, const char* alias) {
  // An empty variable counts as unset and falls through to the alias.
  const char* v = getenv(name);
  if (v && *v) return v;
  v = getenv(alias);
  return v && *v ? v : nullptr;
}

// The whole text must be a decimal number apart from trailing blanks: "12 " gives 12, while "12ms"
// and out-of-range values are refused. errno is cleared first because strtol sets it only on
// failure.
bool parse_int(const char* v, long* out) {
  if (!v || !*v) return false;
  errno = 0;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (errno != 0 || end == v) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n') end++;
  if (*end) return false;
  *out = n;
  return true;
}

// On unless the value is given and parses to 0.
bool switch_default_on(const char* name, const char* alias) {
  long n;
  const char* v = env_value(name, alias);
  return !(v && parse_int(v, &n) && n == 0);
}

bool gap1_on() {
  if (!g_keep.gap1_read) {
    g_keep.gap1_read = true;
    g_keep.gap1_on = switch_default_on("RBE_RB_GAP1_INVENT", "PSX_RB_GAP1_INVENT");
    say("rbe: gap1 invent %s (short grace then invent while remote_lead healthy%s)", g_keep.gap1_on ? "ON" : "OFF",
        g_keep.gap1_on ? "" : "; RBE_RB_GAP1_INVENT=0");
  }
  return g_keep.gap1_on;
}

void read_gap1_cap() {
  if (g_keep.gap1_cap_read) return;
  g_keep.gap1_cap_read = true;
  long n;
  const char* v = env_value("RBE_RB_GAP1_GRACE_MS", "PSX_RB_GAP1_GRACE_MS");
  // Any number, even 0, selects the flat cap, held to 0..40 ms; text that does not parse leaves
  // the adaptive split on. With a cap of 0, gap1_rule invents without waiting.
  if (v && parse_int(v, &n)) {
    g_keep.gap1_flat = true;
    g_keep.gap1_cap = int(n < 0 ? 0 : n > 40 ? 40 : n);
    say("rbe: gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; adaptive split disabled)",
        g_keep.gap1_cap);
  } else {
    say("rbe: gap1 invent grace: adaptive split (healthy/advancing tip waits a few ms; stale tip invents now; "
        "RBE_RB_GAP1_GRACE_MS forces a flat cap)");
  }
}

int grace_floor() {
  if (!g_keep.floor_read) {
    g_keep.floor_read = true;
    long n;
    const char* v = env_value("RBE_RB_INVENT_GRACE_MS", "PSX_RB_INVENT_GRACE_MS");
    // Clamped to 0..200 ms, with 8 when unset or unparsable. A floor of 0 turns grace_wait off
    // entirely, not just its minimum.
    g_keep.floor = v && parse_int(v, &n) ? int(n < 0 ? 0 : n > 200 ? 200 : n) : 8;
    say("rbe: invent grace floor=%d ms (minimum stall before hold-last invent; RBE_RB_INVENT_GRACE_MS — actual "
        "per-stall budget scales up from measured/synth RTT, see 'rb invent grace budget' lines; gap=1 uses a "
        "short cap)",
        g_keep.floor);
  }
  return g_keep.floor;
}

bool adapt_on() {
  if (!g_keep.adapt_read) {
    g_keep.adapt_read = true;
    g_keep.adapt_on = switch_default_on("RBE_RB_ADAPT_DELAY", "PSX_RB_ADAPT_DELAY");
  }
  return g_keep.adapt_on;
}

bool timesync_on() {
  if (!g_keep.timesync_read) {
    g_keep.timesync_read = true;
    long n;
    const char* v = env_value("RBE_RB_TIMESYNC", "PSX_RB_TIMESYNC");
    // A value that is no number keeps the default.
    g_keep.timesync_on = !v || !parse_int(v, &n) || n != 0;
  }
  return g_keep.timesync_on;
}

bool auto_delay_on() {
  if (!g_keep.auto_read) {
    g_keep.auto_read = true;
    g_keep.auto_on = switch_default_on("RBE_RB_AUTO_DELAY", "PSX_RB_AUTO_DELAY");
    if (g_keep.auto_on)
      say("rbe: auto delay ON (D provisioned from arrival misses/lateness, host-proposed; RBE_RB_AUTO_DELAY=0 "
          "off)");
  }
  return g_keep.auto_on;
}

bool xos_on() {
  if (!g_keep.xos_read) {
    g_keep.xos_read = true;
    const char* v = env_value("RBE_CROSS_OS_PACING_DIAG", "PSX_NETPLAY_CROSS_OS_PACING_DIAG");
    // Unlike the other switches this one needs exactly "1"; "01" or "yes" leave it off.
    g_keep.xos_on = v && strcmp(v, "1") == 0;
  }
  return g_keep.xos_on;
}

// ---- shared rules ----

// The RTT floor the waits use: a short delay gets a short floor.
uint32_t rtt_floor() {
  if (!have_delay() || delay() <= 0) return 17;
  // Delays 1 and 2 give 8 ms, 5 gives 85 / 4 = 21, and 6 or more gives 24. Without a positive
  // delay the floor is 17.
  const int32_t d17 = delay() * 17;
  if (d17 < 32) return 8;
  if (d17 >= 100) return 24;
  return uint32_t(d17 / 4);
}

uint32_t rtt_floored() {
  const uint32_t r = rtt(), f = rtt_floor();
  return r > f ? r : f;
}

// Stops at 0 when the wanted tick is at or behind the peer's tip, where a plain unsigned
// subtraction would wrap to a huge depth.
uint32_t pred_depth(uint32_t wire, uint32_t hr) { return wire > hr ? wire - hr : 0; }

// Copies the text, so callers may pass a string that does not outlive the call. Null or empty text
// clears the tag, and anything longer than 79 characters is cut.
void set_tag(const char* text) {
  if (!text || !*text) {
    g_run.tag[0] = 0;
    return;
  }
  size_t n = strnlen(text, kTagMax);
  memcpy(g_run.tag, text, n);
  g_run.tag[n] = 0;
}

// Many paths call this freely; the shared 5-second throttle decides what is printed. The numbers
// are totals since the last session reset, not differences between lines.
void admit_stats_line() {
  const uint32_t t = now();
  if (!due(g_keep.admit_line, t, 5000)) return;
  const Run& r = g_run;
  say("rbe: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u gap1_case_b=%u tip_ema=%u "
      "invent_runway_empty=%u invent_tip_stale=%u invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u "
      "pcap_enters=%u freeze=%d D=%d P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u suppressed_off=%u "
      "debt_ms=%u debt_added=%u",
      r.inv_gap1, r.inv_gap2, r.inv_gap3, r.gap1_grace, r.case_a, r.case_b, r.tip_ema, r.inv_runway, r.inv_stale,
      r.inv_legacy, r.cushion_wait, r.pcap_stalls, r.pcap_enters, r.freeze ? 1 : 0, delay_shown(), pcap_ref(),
      r.cushion ? 1 : 0, r.mispredicts, r.applied, r.suppressed_rb, r.suppressed_off, r.debt, r.debt_added);
}

void xos_line(const VNetSessionStats* st) {
  if (!st || !xos_on()) return;
  const uint32_t t = now();
  if (!due(g_keep.xos_line, t, 1000)) return;
  Run& r = g_run;
  const uint32_t tip_age = r.tip_advanced ? since(t, r.tip_changed) : 0;
  say("rbe: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d tip_ema=%u tip_age=%u "
      "debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u grace=%u tip_stale=%u runway=%u "
      "cushion_wait=%u stall=%s freeze=%d cushion=%d",
      "linux", local_seat(), st->sim_tick, st->remote_high_tick, st->remote_lead, delay_shown(), pcap_ref(),
      r.tip_ema, tip_age, r.debt, r.debt_added - r.xos_debt_added, r.inv_gap1 - r.xos_gap1, r.inv_gap2 - r.xos_gap2,
      r.inv_gap3 - r.xos_gap3, r.gap1_grace - r.xos_grace, r.inv_stale - r.xos_stale, r.inv_runway - r.xos_runway,
      r.cushion_wait - r.xos_cushion, r.tag[0] ? r.tag : "-", r.freeze ? 1 : 0, r.cushion ? 1 : 0);
  // The baselines move only when a line was printed, so counts gathered during throttled calls
  // show up in the next line instead of being lost.
  r.xos_debt_added = r.debt_added;
  r.xos_gap1 = r.inv_gap1;
  r.xos_gap2 = r.inv_gap2;
  r.xos_gap3 = r.inv_gap3;
  r.xos_grace = r.gap1_grace;
  r.xos_stale = r.inv_stale;
  r.xos_runway = r.inv_runway;
  r.xos_cushion = r.cushion_wait;
}

// Looks for the end of a gap below the peer's newest tick. With 100 needed, the tip at 106 and 103
// the first tick present, the hole ends at 102 and spans 3. The same need and tip print at most
// once a second, but a change in either prints at once; the tag is set even when nothing is
// printed.
void wire_hole(int seat, uint32_t sim, uint32_t need, const VNetSessionStats* st, const char* reason) {
  VNetSession* s = session();
  const uint32_t hr = st->remote_high_tick;
  if (!s || need >= hr) return;
  int64_t first_present = -1;
  uint32_t hole_end = hr;
  for (uint32_t t = need + 1;; t++) {
    VNetInputFrame f;
    if (vnet_session_peek_remote_input(s, seat, t, &f)) {
      first_present = t;
      hole_end = t - 1;
      break;
    }
    // Testing for the end after the body lets the scan include the tip itself and still stop when
    // the tip is 0xFFFFFFFF, where t <= hr would never turn false.
    if (t == hr) break;
  }
  // The window covers the newest delay + 1 ticks, at least 3. With delay 5 and the tip at 106 it
  // starts at 101, so a needed tick 100 is reported outside it. The sums are 64-bit so that a tip
  // near 0 can go negative before the clamp.
  const int64_t red = have_delay() ? (delay() + 1 > 3 ? delay() + 1 : 3) : 3;
  int64_t lo = int64_t(hr) + 1 - red;
  if (lo < 0) lo = 0;
  const uint32_t t = now();
  const bool same = g_keep.hole_line.set && g_keep.hole_need == need && g_keep.hole_tip == hr &&
                    since(t, g_keep.hole_line.at) < 1000;
  if (!same) {
    g_keep.hole_line = {true, t};
    g_keep.hole_need = need;
    g_keep.hole_tip = hr;
    const uint32_t span = hole_end < need ? 1 : hole_end - need + 1;
    say("rbe: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u first_present=%lld lead=%d "
        "red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window retransmit may no longer cover need)",
        seat, sim, need, hr, hole_end, span, (long long)first_present, st->remote_lead, uint32_t(lo),
        int64_t(need) >= lo ? 1 : 0, reason);
  }
  set_tag("wire_hole");
}

// Returns 1, meaning keep waiting. When the needed tick lies below the peer's tip the visible tag
// becomes "wire_hole", while *reason still names the rule that stalled.
int stall_with(const char* why, int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* st,
               const char** reason) {
  if (reason) *reason = why;
  if (wire < st->remote_high_tick && session())
    wire_hole(seat, sim, wire, st, why);
  else
    set_tag(why);
  return 1;
}

int stall_direct(const char* why, const char** reason) {
  if (reason) *reason = why;
  set_tag(why);
  return 1;
}

// Returns 0, which allows the caller to predict this input. It counts the prediction by depth and
// by reason and clears the stall tag; storing the predicted input is left to the caller.
int invent(const char* why, uint32_t sim, uint32_t wire, const VNetSessionStats* st, const char** reason) {
  Run& r = g_run;
  const uint32_t e = pred_depth(wire, st->remote_high_tick);
  if (e <= 1)
    r.inv_gap1++;
  else if (e == 2)
    r.inv_gap2++;
  else
    r.inv_gap3++;
  if (strcmp(why, "RUNWAY_EMPTY") == 0) r.inv_runway++;
  if (strcmp(why, "TIP_STALE") == 0) r.inv_stale++;
  if (strcmp(why, "GAP1_LEGACY") == 0) r.inv_legacy++;
  const uint32_t t = now();
  // Within 50 ms of the last printed line, only every 16th invention is printed; the first one
  // after a quieter spell prints again and restarts the count.
  const bool burst = g_keep.invent_line.set && since(t, g_keep.invent_line.at) < 50;
  bool print = true;
  if (burst) {
    g_keep.invent_burst++;
    print = g_keep.invent_burst % 16 == 0;
  } else {
    g_keep.invent_burst = 0;
  }
  if (print) {
    g_keep.invent_line = {true, t};
    say("rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s", sim, wire,
        st->remote_high_tick, delay_shown(), e, st->remote_lead, why, burst ? " (burst)" : "");
  }
  // Takes back the miss that rbe_sched_on_remote_miss counted for auto_delay, leaving there the
  // misses that were waited out. The count may already be 0 when auto_delay emptied its window
  // during the wait. The scorecard's own count keeps the miss.
  if (r.ad_miss_pending) {
    r.ad_miss_pending = false;
    if (r.ad_misses > 0) r.ad_misses--;
  }
  if (reason) *reason = why;
  set_tag(nullptr);
  return 0;
}

// The invent grace: true while the seat should still wait for its input.
bool grace_wait(int seat, uint32_t wire, uint32_t cap, bool count_expiry) {
  const int floor = grace_floor();
  if (floor == 0 || seat < 0 || seat >= kGraceSeats) return false;
  const uint32_t t = now();
  if (g_keep.grace_off_until.set) {
    if (before(t, g_keep.grace_off_until.at)) return false;
    g_keep.grace_off_until.set = false;
  }
  Grace& g = g_keep.grace[seat];
  // A new wire tick restarts the timer and waits on this first call whatever the budget, so a wait
  // takes at least one more poll.
  if (!g.has_wire || g.wire != wire) {
    // Leaving a tick whose wait never ran out breaks the streak, which is shared by all seats.
    if (g.has_wire && !g.expired) g_keep.expiry_streak = 0;
    // Only directly following ticks measure a tick's length, and gaps over 250 ms are ignored as
    // pauses. The average gives a new value a quarter of the weight: 20 ms after 16 gives (20 +
    // 48) / 4 = 17.
    if (g.has_wire && wire == g.wire + 1) {
      const uint32_t el = since(t, g.start);
      if (el >= 1 && el <= 250) {
        g.ema = g.ema_set ? (el + 3 * g.ema) / 4 : el;
        g.ema_set = true;
      }
    }
    g.has_wire = true;
    g.wire = wire;
    g.start = t;
    g.expired = false;
    g.logged = false;
    return true;
  }
  const uint32_t rp = rtt_floored();
  uint32_t delay_ms = 0, e = 20;
  if (have_delay() && delay() > 0) {
    delay_ms = uint32_t(delay()) * (g.ema_set ? g.ema : 17);
    e = delay_ms < 40 ? 20 : delay_ms >= 162 ? 80 : delay_ms / 2;
  }
  // One and a half round trips, raised to the floor, then cut by the caller's cap and by e, so the
  // cuts win over the floor. For rtt 40, delay 5 and a 16 ms tick, 60 ms is cut to a cap of 12; e
  // is 80 / 2 = 40 and does not bind.
  uint32_t budget = rp + rp / 2;
  if (budget < uint32_t(floor)) budget = uint32_t(floor);
  if (budget > cap) budget = cap;
  if (budget > e) budget = e;
  if (!g.logged) {
    g.logged = true;
    say("rbe: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u cap=%u) slot=%d wire=%u",
        budget, floor, rp, rtt(), g.ema, delay_ms, cap, seat, wire);
  }
  if (since(t, g.start) < budget) return true;
  if (!g.expired) {
    g.expired = true;
    // Each wire tick counts once, and only for the runway rule. After 15 expiries in a row waiting
    // has gained nothing, so every seat skips the grace for 5 seconds.
    if (count_expiry && ++g_keep.expiry_streak >= 15) {
      g_keep.grace_off_until = {true, t + 5000};
      g_keep.expiry_streak = 0;
      say("rbe: invent grace OFF 5s (remote input consistently later than %u ms)", budget);
    }
  }
  return false;
}

void count_gap1_grace(uint32_t wire) {
  Run& r = g_run;
  // The same tick is polled many times while it waits, so it is counted on the first poll only.
  if (r.grace_counted_set && r.grace_counted_wire == wire) return;
  r.grace_counted_set = true;
  r.grace_counted_wire = wire;
  r.gap1_grace++;
  admit_stats_line();
}

// Counts gap-1 waits that ended in an invention; rbe_sched_note_remote_hit sets the count back.
// The tenth arms a one-second shrink, which only the flat-cap branch of gap1_rule reads. A missing
// or tiny RTT is not acted on.
void feed_shrink() {
  Run& r = g_run;
  if (!have_rtt() || rtt() <= 3) {
    r.gap1_expiry_streak = 0;
    return;
  }
  if (++r.gap1_expiry_streak >= 10) {
    r.shrink_until = {true, now() + 1000};
    r.gap1_expiry_streak = 0;
    say("rbe: gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; trusted RTT only)", 6u,
        1000u);
  }
}

int gap1_rule(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* st, const char** reason) {
  Run& r = g_run;
  read_gap1_cap();
  const uint32_t t = now();
  uint32_t cap;
  const char* why;
  if (g_keep.gap1_flat) {
    if (g_keep.gap1_cap == 0) return invent("GAP1_LEGACY", sim, wire, st, reason);
    cap = uint32_t(g_keep.gap1_cap);
    if (have_rtt() && rtt() > 3 && r.shrink_until.set && before(t, r.shrink_until.at)) {
      if (cap > 6) cap = 6;
    } else {
      r.shrink_until.set = false;
    }
    why = "GAP1_LEGACY";
  } else {
    const uint32_t avg = r.tip_ema_set ? r.tip_ema : 17;
    // The peer's tip counts as live if it has moved at least once, leads, and last moved under one
    // and a half average intervals ago; with an average of 16 ms that is under 24. Doubling and
    // tripling the two sides avoids fractions.
    const bool case_a = r.tip_advanced && st->remote_lead > 0 && uint64_t(since(t, r.tip_changed)) * 2 < uint64_t(avg) * 3;
    if (!case_a) {
      // With a stale tip the input is not expected within a few milliseconds, so waiting would
      // only cost time.
      r.case_b++;
      return invent("GAP1_LEGACY", sim, wire, st, reason);
    }
    r.case_a++;
    if (media_active()) return invent("GAP1_PHASE", sim, wire, st, reason);
    cap = 4;
    if (have_rtt()) {
      // Half a round trip plus 4 ms: rtt 10 allows 9 ms, and from rtt 32 up the cap of 20 applies.
      // grace_wait may still shorten it.
      cap = rtt() / 2 + 4;
      if (cap > 20) cap = 20;
    }
    why = "GAP1_PHASE";
  }
  if (grace_wait(seat, wire, cap, false)) {
    count_gap1_grace(wire);
    return stall_direct("gap1_grace", reason);
  }
  feed_shrink();
  return invent(why, sim, wire, st, reason);
}

int tip_stale_rule(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* st, const char** reason) {
  Run& r = g_run;
  // The wait is four round trips, held to 150..400 ms: rtt 50 gives 200. It runs from wait_began,
  // which rbe_sched_on_remote_miss sets when it first reaches its invention rules for this wire
  // tick.
  uint32_t m = 4 * (rtt() > rtt_floor() ? rtt() : rtt_floor());
  m = m < 150 ? 150 : m > 400 ? 400 : m;
  if (since(now(), g_keep.wait_began) >= m) return invent("TIP_STALE", sim, wire, st, reason);
  if (!r.cushion_counted_set || r.cushion_counted_wire != wire) {
    r.cushion_counted_set = true;
    r.cushion_counted_wire = wire;
    r.cushion_wait++;
  }
  if (pred_depth(wire, st->remote_high_tick) == 1) count_gap1_grace(wire);
  return stall_with("tip_stale_wait", seat, sim, wire, st, reason);
}

// Called on entering a prediction-cap freeze, not on each stalled poll. Only seat 0 asks, so two
// peers do not both raise the delay. It takes three freezes within 5 seconds and at least 10
// seconds since the last bump.
void adaptive_bump() {
  VNetSession* s = session();
  if (!s || !adapt_on() || local_seat() != 0 || media_active()) return;
  Run& r = g_run;
  const uint32_t t = now();
  if (!r.bump_window.set || since(t, r.bump_window.at) >= 5000) {
    r.bump_window = {true, t};
    r.bump_count = 1;
    return;
  }
  if (++r.bump_count < 3) return;
  if (r.last_bump.set && since(t, r.last_bump.at) <= 9999) return;
  const int32_t d = have_delay() ? delay() : 0;
  // A delay of 15 may still go to 16, the highest asked for. If the request is not accepted the
  // count stays, so the next freeze in the same window tries again.
  if (d > 15 || vnet_session_request_delay_change(s, d + 1) != 1) return;
  r.last_bump = {true, t};
  r.bump_window = {true, t};
  r.bump_count = 0;
  say("rbe: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)", d, d + 1, pcap_ref());
}

// ---- pre-admit controllers ----

void lead_and_ahead(int32_t lead) {
  Run& r = g_run;
  if (r.lead_n == 0 || lead < r.lead_min) r.lead_min = lead;
  if (r.lead_n == 0 || lead > r.lead_max) r.lead_max = lead;
  r.lead_sum += lead;
  r.lead_n++;
  if (timesync_on() && !media_active() && !episode_active() && !tip_holding() && !lockstep_no_invent() &&
      lead < 0) {
    // Counts calls in a row with the local side ahead of the peer, and adds pacing debt on the
    // 8th, 12th, 16th and so on, so a short dip costs nothing.
    r.ahead++;
    if (r.ahead >= 8 && r.ahead % 4 == 0) {
      uint32_t step = 8, cap = 50;
      if (r.tick_ema_set) {
        // Half a tick per step, within 4..12 ms, and at most three ticks owed: a 16 ms tick gives
        // steps of 8 and a cap of 48.
        step = r.tick_ema / 2;
        step = step < 4 ? 4 : step > 12 ? 12 : step;
        cap = 3 * r.tick_ema;
      }
      r.debt = r.debt + step < cap ? r.debt + step : cap;
      // Adds the full step even when the cap cut it, so this total can exceed the debt really
      // taken on.
      r.debt_added += step;
    }
  } else {
    r.ahead = 0;
  }
}

void runway_and_phase_lines(uint32_t sim, uint32_t wire, const VNetSessionStats* st) {
  Run& r = g_run;
  const uint32_t t = now();
  if (due(g_keep.runway_line, t, 1000))
    say("rbe: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d runway_rem=%d cushion=%d "
        "rtt=%u rtt_raw=%u",
        sim, wire, st->remote_high_tick, delay_shown(), pcap_ref(), pred_depth(wire, st->remote_high_tick),
        st->remote_lead, st->remote_lead, r.cushion ? 1 : 0, rtt_floored(), rtt());
  if (due(g_keep.phase_line, t, 1000)) {
    const int32_t lead = st->remote_lead;
    const int32_t avg = r.lead_n ? int32_t(r.lead_sum / int64_t(r.lead_n)) : lead;
    say("rbe: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u debt_added=%u "
        "mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u suppressed_rb=%u suppressed_off=%u "
        "D=%d",
        local_seat(), sim, lead, avg, r.lead_n ? r.lead_min : lead, r.lead_n ? r.lead_max : lead, r.debt,
        r.debt_added, r.mispredicts, r.mispredicts ? r.age_sum / r.mispredicts : 0, r.age_max, r.applied,
        r.suppressed_rb, r.suppressed_off, delay_shown());
    // The averages, minimum and maximum cover the time since the last phase line; lead_n at 0
    // makes the next sample replace the old extremes.
    r.lead_sum = 0;
    r.lead_n = 0;
  }
}

void request_auto_delay(VNetSession* s, int32_t d, int32_t target, uint32_t m, uint32_t misses, uint32_t late_n,
                        uint32_t late_sum, uint32_t late_max, int64_t a16) {
  // Streak and last-change time move only when the session accepts, so a refused request can be
  // repeated at the next evaluation.
  if (vnet_session_request_delay_change(s, target) != 1) return;
  const uint32_t t = now();
  g_keep.streak = 0;
  g_keep.last_change = {true, t};
  const Run& r = g_run;
  say("rbe: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u lead_avg=%.2f "
      "transit_est=%.2f ticks)",
      d, target, misses, m, m ? uint32_t(uint64_t(misses) * 1000 / m) : 0, late_n ? late_sum / late_n : 0, late_max,
      late_n, double(a16) / 16.0, r.est_set ? double(r.est) / 16.0 : 0.0);
}

void auto_delay() {
  if (!auto_delay_on()) return;
  VNetSession* s = session();
  if (!s || !rbe_sched_real_delay_enabled()) return;
  Run& r = g_run;
  const uint32_t t = now();
  if (g_keep.eval.set && since(t, g_keep.eval.at) <= 4999) return;
  g_keep.eval = {true, t};
  const uint32_t m = r.ad_m, misses = r.ad_misses, late_n = r.ad_late_n, late_sum = r.ad_late_sum,
                 late_max = r.ad_late_max;
  const int64_t lead_sum = r.ad_lead_sum;
  // The window is emptied before the early returns below, so samples from a media phase or a short
  // window never leak into the next evaluation.
  r.ad_m = r.ad_misses = r.ad_late_n = r.ad_late_sum = r.ad_late_max = 0;
  r.ad_lead_sum = 0;
  if (media_active()) return;
  // Fewer than 120 ticks in the window are too few to judge, and they also break the streak of
  // equal targets.
  if (m < 120) {
    g_keep.streak = 0;
    return;
  }
  const int32_t d = have_delay() ? delay() : 0;
  // Fixed point in sixteenths of a tick. With delay 6 and an average lead of 1.5, a16 is 24 and
  // the transit sample 16 * 5 - 24 = 56, or 3.5 ticks. Samples are held to 0..12 ticks, and each
  // moves the estimate by an eighth.
  const int64_t a16 = 16 * lead_sum / int64_t(m);
  int64_t sample = 16 * int64_t(d - 1) - a16;
  sample = sample < 0 ? 0 : sample > 192 ? 192 : sample;
  r.est = r.est_set ? int32_t((sample + 7 * int64_t(r.est)) / 8) : int32_t(sample);
  r.est_set = true;
  // Every seat keeps the transit estimate, which cushion_check needs, but only seat 0 proposes a
  // delay.
  if (local_seat() != 0) return;
  const uint32_t rate = uint32_t(uint64_t(misses) * 1000 / m);
  int32_t want = d;
  // Raising needs more than 20 misses per thousand ticks and at least one measured late arrival.
  // The average lateness is rounded up to whole ticks: 20 ms at a 16 ms tick gives 2, which is
  // also the most added at once.
  if (rate > 20 && late_n >= 1) {
    const uint32_t e = r.tick_ema_set && r.tick_ema ? r.tick_ema : 17;
    const uint32_t avg = late_sum / late_n;
    uint32_t bump = (avg + e - 1) / e;
    bump = bump < 1 ? 1 : bump > 2 ? 2 : bump;
    want = d + int32_t(bump);
  } else if (rate == 0 && a16 > 47) {
    want = d - 1;
  }
  const int32_t floor = g_run.b.relay ? 6 : 5;
  // The floor also lifts a delay that starts below it: 3 becomes 5, or 6 over a relay, without a
  // single miss.
  const int32_t target = want < floor ? floor : want > 16 ? 16 : want;
  const bool fresh = !g_keep.target_set || g_keep.last_target != target;
  g_keep.target_set = true;
  if (target == d) {
    g_keep.streak = 0;
    g_keep.last_target = d;
    return;
  }
  g_keep.last_target = target;
  g_keep.streak = fresh ? 1 : g_keep.streak + 1;
  // The very first change may go up at once. Later raises need the same target in two evaluations
  // and 30 seconds since the last change; lowering needs three, plus 30 seconds without a freeze,
  // so the delay rises more readily than it falls.
  const bool change_old = !g_keep.last_change.set || since(t, g_keep.last_change.at) > 29999;
  if (target < d) {
    const bool freeze_old = !r.last_freeze.set || since(t, r.last_freeze.at) > 29999;
    if (g_keep.streak >= 3 && change_old && freeze_old)
      request_auto_delay(s, d, target, m, misses, late_n, late_sum, late_max, a16);
  } else if (!g_keep.last_change.set || (!fresh && g_keep.streak >= 2 && change_old)) {
    request_auto_delay(s, d, target, m, misses, late_n, late_sum, late_max, a16);
  }
}

void scorecard(bool new_sim, uint32_t wire, const VNetSessionStats* st) {
  Run& r = g_run;
  const uint32_t t = now();
  // Takes new starting values for the running totals and empties the sums. The minimum and maximum
  // need no reset, since a count of 0 makes the next sample replace them.
  auto restart = [&] {
    r.sc_started = true;
    r.sc_start = t;
    r.sc_ep0 = r.b.episode_count ? r.b.episode_count(r.b.user) : 0;
    r.sc_replay0 = r.b.replay_ticks_total ? r.b.replay_ticks_total(r.b.user) : 0;
    r.sc_gap1_0 = r.inv_gap1;
    r.sc_stale_0 = r.inv_stale;
    r.sc_misses = 0;
    r.sc_lead_sum = 0;
    r.sc_lead_n = 0;
    r.sc_slack_sum = 0;
    r.sc_slack_n = 0;
  };
  if (!r.sc_started) restart();
  if (new_sim) {
    const int32_t lead = st->remote_lead;
    if (r.sc_lead_n == 0 || lead < r.sc_lead_min) r.sc_lead_min = lead;
    if (r.sc_lead_n == 0 || lead > r.sc_lead_max) r.sc_lead_max = lead;
    r.sc_lead_sum += lead;
    r.sc_lead_n++;
    if (VNetSession* s = session()) {
      for (int seat = 0; seat < 8; seat++) {
        const int64_t age = vnet_session_remote_arrival_age_ms(s, seat, wire);
        // A negative age means there is no arrival time to use for this seat and tick, so the seat
        // adds nothing to the slack figures.
        if (age < 0) continue;
        const uint32_t a = age > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(age);
        if (r.sc_slack_n == 0 || a < r.sc_slack_min) r.sc_slack_min = a;
        if (r.sc_slack_n == 0 || a > r.sc_slack_max) r.sc_slack_max = a;
        r.sc_slack_sum += a;
        r.sc_slack_n++;
      }
    }
  }
  if (since(t, r.sc_start) <= 29999) return;
  const uint32_t ep_now = r.b.episode_count ? r.b.episode_count(r.b.user) : 0;
  const uint64_t rp_now = r.b.replay_ticks_total ? r.b.replay_ticks_total(r.b.user) : 0;
  // A total below its starting value means the host's counter was restarted, so the current value
  // is itself the increase.
  const uint32_t eps = ep_now >= r.sc_ep0 ? ep_now - r.sc_ep0 : ep_now;
  const uint64_t replayed = rp_now >= r.sc_replay0 ? rp_now - r.sc_replay0 : rp_now;
  say("rbe: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u lead avg=%.2f min=%d max=%d "
      "slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d cushion=%d",
      double(since(t, r.sc_start)) / 1000.0, eps, eps ? double(replayed) / double(eps) : 0.0,
      r.inv_gap1 - r.sc_gap1_0, r.inv_stale - r.sc_stale_0, r.sc_misses,
      r.sc_lead_n ? double(r.sc_lead_sum) / double(r.sc_lead_n) : 0.0, r.sc_lead_n ? r.sc_lead_min : 0,
      r.sc_lead_n ? r.sc_lead_max : 0, r.sc_slack_n ? double(r.sc_slack_sum) / double(r.sc_slack_n) : 0.0,
      r.sc_slack_n ? r.sc_slack_min : 0, r.sc_slack_n ? r.sc_slack_max : 0, r.sc_slack_n,
      r.est_set ? double(r.est) / 16.0 : -1.0, delay(), r.cushion ? 1 : 0);
  restart();
}

// Decides when the lead lost in an episode is back. Until it clears the flag,
// rbe_sched_on_remote_miss mostly refuses to invent; it does not run its test while an episode is
// active.
void cushion_check(const VNetSessionStats* st) {
  Run& r = g_run;
  if (!r.cushion || episode_active()) return;
  const int32_t d = have_delay() ? delay() : 0;
  const int32_t d0 = d > 0 ? d : 0;
  // A lead above the prediction cap plus the delay is too large to be a rebuilt cushion, so the
  // flag stays. With cap 8 and delay 5 the limit is 13; a cap of 0 counts as 4.
  int32_t limit = (pcap_ref() > 0 ? pcap_ref() : 4) + d;
  if (limit < d0 + 2) limit = d0 + 2;
  int32_t achievable = d - 1;
  if (r.est_set) {
    // A long transit can make a full cushion unreachable. With delay 6 and an estimate of 56
    // sixteenths, 6 - 4 - 1 leaves 1 tick as the goal, and it never falls below 1. Without an
    // estimate the goal is one less than the delay.
    int32_t a = d - (r.est + 8) / 16 - 1;
    if (a < 1) a = 1;
    if (a < d) achievable = a;
  }
  const int32_t lead = st->remote_lead;
  const uint32_t t = now();
  if (lead > limit) {
    if (r.catchup.set && before(t, r.catchup.at)) {
      if (due(g_keep.absurd_line, t, 1000))
        say("rbe: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)", lead, limit);
    } else {
      r.catchup.set = false;
      if (due(g_keep.absurd_line, t, 1000))
        say("rbe: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)", lead, limit);
    }
    return;
  }
  if (lead >= d0) {
    r.cushion = false;
    r.catchup.set = false;
    say("rbe: cushion rebuilt FULL remote_lead=%d D=%d", lead, d);
    return;
  }
  // The reduced goal counts only once 400 ms have passed since the cushion was lost, which gives
  // the full lead a chance to come back first.
  if (lead >= achievable && since(t, r.cushion_since) > 399) {
    r.cushion = false;
    r.catchup.set = false;
    say("rbe: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums", lead, achievable, d,
        r.est_set ? double(r.est) / 16.0 : 0.0, since(t, r.cushion_since));
  }
}

}  // namespace

uint32_t rbe_mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Cutting to 32 bits makes the value wrap about every 49.7 days; since() and before() are built
  // for that, while a plain < between two times is not.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void rbe_sched_reset_session() {
  const RbeSchedBinding b = g_run.b;
  memset(&g_run, 0, sizeof g_run);
  g_run.b = b;
}

void rbe_sched_bind(const RbeSchedBinding* binding) {
  // Rebinding also clears the match state. The binding itself is copied, so the caller's struct
  // may go away, but the references and callbacks in it must stay valid.
  rbe_sched_reset_session();
  if (binding)
    g_run.b = *binding;
  else
    memset(&g_run.b, 0, sizeof g_run.b);
}

bool rbe_sched_real_delay_enabled() {
  if (!g_keep.real_delay_read) {
    g_keep.real_delay_read = true;
    long n;
    const char* v = env_value("RBE_RB_ZERO_DELAY", "PSX_RB_ZERO_DELAY");
    g_keep.real_delay = !(v && parse_int(v, &n) && n != 0);
    if (g_keep.real_delay)
      say("rbe: consumption REAL-DELAY (guest tick T plays wire T; local sample stored at T+D — D is a real cushion; "
          "RBE_RB_ZERO_DELAY=1 restores legacy)");
    else
      say("rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no cushion, "
          "permanent pred_depth 1)");
  }
  return g_keep.real_delay;
}

uint32_t rbe_sched_wire_for_sim(uint32_t sim) {
  // With real delay, guest tick 100 plays wire tick 100. In zero-delay mode with delay 5 it plays
  // wire tick 105, and the added delay is limited to 255.
  if (rbe_sched_real_delay_enabled() || !have_delay() || delay() < 0) return sim;
  return sim + uint32_t(delay() > 255 ? 255 : delay());
}

void rbe_sched_sync_delay_from_session() {
  VNetSession* s = session();
  if (!s || !have_delay()) return;
  uint32_t d = vnet_session_committed_delay(s);
  // A committed delay of 0 or 1 is not taken over; the host's value stays as it is.
  if (d < 2) return;
  // With rollback and real delay on, 2 to 4 are raised to 5, the lowest target auto_delay uses.
  // Only the host's copy changes; the session is not asked.
  if (d <= 4 && g_run.b.rollback_flag_ref && *g_run.b.rollback_flag_ref && rbe_sched_real_delay_enabled()) {
    if (!g_keep.floor_line_printed) {
      g_keep.floor_line_printed = true;
      say("rbe: delay floor %u → %u (rollback min D; lobby seed was undersized)", d, 5u);
    }
    d = 5;
  }
  if (int64_t(d) != int64_t(delay())) {
    say("rbe: delay committed %d → %u (session)", delay(), d);
    *g_run.b.delay_ref = int32_t(d);
  }
}

// Returns 1 to hold this tick and 0 to go on. A host veto and timesync pacing can hold it, and on
// a held call the controllers at the end do not run. Callers are expected to poll again with the
// same tick.
int rbe_sched_pre_admit(uint32_t sim, uint32_t wire, const VNetSessionStats* st) {
  if (!st) return 0;
  Run& r = g_run;
  const uint32_t t = now();
  // Tip-arrival tracker.
  if (!r.tip_init) {
    r.tip_init = true;
    r.tip_last = st->remote_high_tick;
    r.tip_changed = t;
  } else if (st->remote_high_tick != r.tip_last) {
    // Tracked ahead of every hold, so the average interval between tip moves stays right while the
    // local side is stalled.
    const uint32_t el = since(t, r.tip_changed);
    if (el >= 1 && el <= 250) {
      r.tip_ema = r.tip_ema_set ? (el + 3 * r.tip_ema) / 4 : el;
      r.tip_ema_set = true;
    }
    r.tip_last = st->remote_high_tick;
    r.tip_changed = t;
    r.tip_advanced = true;
  }
  // Host veto.
  if (r.b.pre_admit_hold) {
    const char* held = nullptr;
    if (r.b.pre_admit_hold(r.b.user, sim, wire, &held)) {
      set_tag(held && *held ? held : "pre_admit_hold");
      xos_line(st);
      return 1;
    }
  }
  // Timesync pacing.
  if (!episode_active() && timesync_on()) {
    if (media_active()) {
      // Media phases drop the debt outright rather than keep it to be paid afterwards.
      r.debt = 0;
      r.stall_until.set = false;
      r.pace_logged = false;
    } else {
      // Debt is paid once per new wire tick, however often it is polled, with at most 6 ms each:
      // 20 ms are paid as 6, 6, 6 and 2 over four ticks.
      if (!r.pace_wire_set || wire != r.pace_wire) {
        if (r.pace_wire_set && r.pace_wire != 0 && wire == r.pace_wire + 1) {
          const uint32_t el = since(t, r.pace_wire_ms);
          if (el >= 1 && el <= 250) {
            r.tick_ema = r.tick_ema_set ? (el + 7 * r.tick_ema) / 8 : el;
            r.tick_ema_set = true;
          }
        }
        r.pace_wire_set = true;
        r.pace_wire = wire;
        r.pace_wire_ms = t;
        if (r.debt > 0) {
          const uint32_t owed = r.debt, shave = owed < 6 ? owed : 6;
          r.debt -= shave;
          r.stall_until = {true, t + shave};
          if (!r.pace_logged || r.debt == 0)
            say("rbe: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)", owed, r.tick_ema);
          r.pace_logged = true;
        }
      }
      if (r.stall_until.set) {
        if (before(t, r.stall_until.at)) {
          set_tag("timesync_pace");
          xos_line(st);
          return 1;
        }
        r.stall_until.set = false;
      }
    }
  }
  // Controllers and diagnostics.
  const bool new_sim = !r.sim_set || sim != r.last_sim;
  r.sim_set = true;
  r.last_sim = sim;
  // Samples each sim tick once rather than each poll, and leaves out episodes and leads beyond 31
  // ticks either way, which would distort the average that auto_delay works from.
  if (new_sim && !episode_active() && !tip_holding() && st->remote_lead >= -31 && st->remote_lead <= 31) {
    r.ad_m++;
    r.ad_lead_sum += st->remote_lead;
  }
  lead_and_ahead(st->remote_lead);
  runway_and_phase_lines(sim, wire, st);
  xos_line(st);
  auto_delay();
  scorecard(new_sim, wire, st);
  cushion_check(st);
  return 0;
}

int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* st,
                             int32_t prediction_cap, const char** reason) {
  if (reason) *reason = nullptr;
  // Without stats no rule can be judged, so the answer is to wait.
  if (!st) return 1;
  Run& r = g_run;
  const uint32_t t = now();
  const uint32_t hr = st->remote_high_tick;
  // Miss accounting, once per wire tick.
  if (!g_keep.miss_counted_set || g_keep.miss_counted_wire != wire) {
    g_keep.miss_counted_set = true;
    g_keep.miss_counted_wire = wire;
    r.ad_misses++;
    r.sc_misses++;
    r.ad_miss_pending = true;
    r.ad_miss_start = t;
  }
  // Inventing not allowed.
  if (lockstep_no_invent()) {
    const char* why = "lockstep_no_invent";
    // A host callback takes precedence over the guesses below; if it returns nothing the general
    // tag stays, and neither media nor desync_hold is tried.
    if (r.b.lockstep_stall_tag) {
      const char* tag = r.b.lockstep_stall_tag(r.b.user);
      if (tag && *tag) why = tag;
    } else if (media_active()) {
      why = "media";
    } else if (gate(r.b.desync_hold)) {
      why = "desync_hold";
    }
    return stall_with(why, seat, sim, wire, st, reason);
  }
  // Boot tip: nothing from the peer past its delay prefix yet.
  const int64_t dp = have_delay() ? (delay() > 2 ? delay() : 2) : 2;
  // With delay 5 a peer tip of 5 still waits and 6 goes on; the prefix counts as at least 2 ticks.
  if (dp >= int64_t(hr)) {
    if (!r.boot_printed) {
      r.boot_printed = true;
      say("rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix — rematch "
          "dig asymmetry)",
          sim, wire, hr, delay());
    }
    return stall_direct("boot_tip_wait", reason);
  }
  // Prediction cap.
  if (uint32_t(prediction_cap) + hr < wire) {
    r.pcap_stalls++;
    // Refreshed on every stalled poll, so the 30 quiet seconds auto_delay wants before lowering
    // the delay count from the end of a freeze. Entry is counted once, until rbe_sched_post_admit
    // clears the flag.
    r.last_freeze = {true, t};
    if (!r.freeze) {
      r.freeze = true;
      r.pcap_enters++;
      say("rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d", wire, hr, prediction_cap,
          pred_depth(wire, hr), delay());
      adaptive_bump();
    }
    admit_stats_line();
    return stall_direct("pcap_freeze", reason);
  }
  // Cushion rebuild after an episode.
  if (r.cushion && !episode_active()) {
    const int32_t pp = pcap_ref();
    const int32_t limit = delay() + (g_run.b.prediction_ref && pp >= 2 ? pp : g_run.b.prediction_ref && pp == 1 ? 2 : 4);
    bool catching_up = false;
    if (r.catchup.set) {
      if (before(t, r.catchup.at)) {
        // An armed catch-up lifts the refusal only while the lead is above the limit; the call
        // then goes on to the ordinary rules, which may still wait.
        if (st->remote_lead > limit) {
          set_tag("absurd_catchup");
          catching_up = true;
        }
      } else {
        r.catchup.set = false;
      }
    }
    if (!catching_up) return stall_with("cushion_rebuild", seat, sim, wire, st, reason);
  }
  const bool g1 = gap1_on();
  const uint32_t e = pred_depth(wire, hr);
  // The timer starts when a wire tick first gets this far, so time spent on it in the boot, freeze
  // or cushion stalls above is not counted.
  if (!g_keep.wait_wire_set || g_keep.wait_wire != wire) {
    g_keep.wait_wire_set = true;
    g_keep.wait_wire = wire;
    g_keep.wait_began = t;
  }
  if (g1 && e == 1) return gap1_rule(seat, sim, wire, st, reason);
  if (!g1 && st->remote_lead > 0) return tip_stale_rule(seat, sim, wire, st, reason);
  // Runway rule.
  const uint32_t c = have_rtt() && rtt() > 40 ? rtt() : 40;
  // At depth 2 or more the wait is one round trip, at least 40 ms. The runway grace of up to 12 ms
  // then starts its own timer, so it comes on top.
  if (e >= 2 && since(t, g_keep.wait_began) < c) return stall_direct("depth_stale_wait", reason);
  if (grace_wait(seat, wire, 12, true)) return stall_with("runway_grace", seat, sim, wire, st, reason);
  return invent("RUNWAY_EMPTY", sim, wire, st, reason);
}

// Closes a miss whose input did arrive. The miss stays counted for auto_delay and its lateness is
// added; waits of 2 seconds or more are dropped as outliers.
void rbe_sched_note_remote_hit() {
  Run& r = g_run;
  r.gap1_expiry_streak = 0;
  if (!r.ad_miss_pending) return;
  r.ad_miss_pending = false;
  const uint32_t late = since(now(), r.ad_miss_start);
  if (late > 1999) return;
  r.ad_late_sum += late;
  if (late > r.ad_late_max) r.ad_late_max = late;
  r.ad_late_n++;
}

// Has to follow an admitted tick: it clears the stall tag and ends a freeze, without which the
// next freeze would not be counted as a new entry or reach adaptive_bump.
void rbe_sched_post_admit(bool invented_any) {
  Run& r = g_run;
  set_tag(nullptr);
  if (r.freeze) {
    r.freeze = false;
    say("rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u", delay(), r.pcap_enters);
  }
  if (invented_any) admit_stats_line();
  if (VNetSession* s = session()) {
    if (xos_on()) {
      VNetSessionStats st;
      vnet_session_get_stats(s, &st);
      xos_line(&st);
    }
  }
}

void rbe_sched_set_admit_stall(const char* tag) { set_tag(tag); }
void rbe_sched_clear_admit_stall() { set_tag(nullptr); }
const char* rbe_sched_admit_stall_tag() { return g_run.tag; }

void rbe_sched_note_mispredict(uint32_t age) {
  Run& r = g_run;
  r.mispredicts++;
  r.age_sum += age;
  if (age > r.age_max) r.age_max = age;
  if (!timesync_on()) return;
  // Counted, but adds no debt: during an episode, a held tip or media the timing says nothing
  // about which side runs ahead.
  if (episode_active() || tip_holding() || media_active()) {
    r.suppressed_rb++;
    return;
  }
  const uint32_t t = now();
  if (r.ts_off_until.set) {
    if (before(t, r.ts_off_until.at)) {
      r.suppressed_off++;
      return;
    }
    r.ts_off_until.set = false;
  }
  uint32_t step = 20, cap = 50;
  if (r.tick_ema_set) {
    step = 5 * r.tick_ema / 4;
    cap = 3 * r.tick_ema;
  }
  const int64_t dp = have_delay() && delay() > 0 ? delay() : 2;
  // Mispredictions older than the delay weigh more: with a 16 ms tick, delay 5 and age 9, the step
  // of 20 grows by 20 * 4 / 4 to 40.
  if (int64_t(age) > dp) step += uint32_t(uint64_t(step) * uint64_t(int64_t(age) - dp) / 4);
  if (r.debt >= cap) {
    // When 18 mispredictions in a row find the debt at its cap, slowing down is not helping; the
    // debt is dropped and mispredictions add none for 10 seconds. lead_and_ahead can still add
    // some.
    if (++r.pegged >= 18) {
      r.ts_off_until = {true, t + 10000};
      r.pegged = 0;
      r.debt = 0;
      say("rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not phase skew)");
      return;
    }
  } else {
    r.pegged = 0;
  }
  r.applied++;
  r.debt_added += step;
  r.debt = r.debt + step < cap ? r.debt + step : cap;
}

void rbe_sched_note_episode_boundary() {
  Run& r = g_run;
  r.pegged = 0;
  // A further boundary before the cushion is back keeps the first start time, so the 400 ms in
  // cushion_check are not restarted.
  if (!r.cushion) {
    r.cushion = true;
    r.cushion_since = nonzero(now());
  }
}

void rbe_sched_timesync_on_episode_boundary() { rbe_sched_note_episode_boundary(); }

// Matters only while a cushion rebuild is pending, since both readers of the deadline look at it
// only then; cushion_check disarms it once the cushion is back.
void rbe_sched_arm_absurd_invent_catchup() {
  const uint32_t t = g_run.b.now_ms ? nonzero(now() + 2500) : 2500;
  g_run.catchup = {true, t};
  say("rbe: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite absurd lead)", 2500u);
}
