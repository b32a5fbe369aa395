// Opt-in, log-only profiler of the host frame loop. With
// PSX_RUNTIME_PERF_DIAG on, the frame body reports frame boundaries and
// three timed sections (0 frame pacer wait, 1 overlay autocapture tick,
// 2 code-provider poll); every interval one "runtime cadence" line gives the
// rates and time shares since the previous line (with the longest frame
// and the longest frame's work without the pacer's wait), and PSX_BENCH_WINDOW
// start:end prints one "[BENCH]" line with the totals over that frame window.
//
// State (g_runtime_perf): the switches (read once, at the first frame
// begin), the counter frequency, the last frame-end stamp, the guest-work
// and section totals, the last frame-begin stamp with the pacer total then
// and the longest frame and work since the last cadence line, the bench window and its start snapshot, and the
// cadence printer's previous sample. Emulation thread only. Invariant:
// while off, every entry point is one flag test and nothing else changes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/host_time.h"
#include "core/hooks/session_hooks.h"
#include "devices/audio/audio_trace.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "host/frame/frame_calls.h"
#include "host/audio/psx_host_audio.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

namespace {

// One sample of the running totals. Both printers subtract two samples, so a member that is
// reported as a change has to keep counting up and never be reset between them. hot_native,
// hot_native_count, first_divergence and last_dispatch_delta are the exceptions: the cadence line
// prints them as they stand. wall, guest_work and the three section members are in host counter
// ticks.
struct RuntimePerfSnapshot {
  uint64_t wall;
  uint64_t frames;
  uint64_t guest_work;
  uint64_t pacer;
  uint64_t autocapture;
  uint64_t provider_poll;
  uint64_t dirty_insns;
  uint64_t dirty_dispatches;
  uint32_t overlay_loads;
  uint32_t invalidations;
  uint32_t unregistered;
  uint64_t disp_native;
  uint64_t disp_interp;
  uint64_t stale;
  uint32_t revalidations;
  uint32_t hot_native;
  uint64_t hot_native_count;
  uint64_t shadow_compares;
  uint64_t divergences;
  uint32_t first_divergence;
  uint32_t capture_triggers;
  uint64_t last_dispatch_delta;
  uint32_t captured_overlays;
};

// Holds everything between calls. The totals only grow; longest_frame and longest_work alone are
// cleared at each cadence sample, so the bench window and the cadence printer can read the same
// totals without disturbing each other.
struct RuntimePerf {
  bool initialised;
  bool enabled;
  uint32_t interval_ms;
  uint64_t freq;
  // Zero means that no frame has ended yet, and frame_begin then adds no guest work.
  uint64_t last_frame_end;
  uint64_t guest_work;
  uint64_t section[3];
  // pacer_at_begin is section[0] as it stood at the last frame begin, so the difference to the
  // current value is the wait inside that one frame.
  uint64_t last_frame_begin, pacer_at_begin;
  uint64_t longest_frame, longest_work;
  bool bench_enabled, bench_started, bench_done;
  uint64_t bench_start, bench_end;
  RuntimePerfSnapshot bench_snap;
  // The cadence printer's previous sample.
  bool have_prev;
  // Meaningful only once have_prev is set, as are the prev_ members after it.
  RuntimePerfSnapshot prev;
  uint64_t prev_spu, prev_underruns, prev_overflows;
  double prev_load_ms;
  GlUploadDiag prev_gl;
};

// The initialiser is positional, so a new member needs its value at the same place here. The
// frequency starts at 1 because ticks_ms divides by it.
RuntimePerf g_runtime_perf = {false, false, 5000, 1, 0, 0, {0, 0, 0}, 0, 0, 0, 0, false, false, false, 0, 0, {},
                              false, {}, 0, 0, 0, 0.0, {}};

// A whole decimal number with nothing after it.
bool parse_u64(const char* s, const char** end, uint64_t* out) {
  // Stops at the first character that is not a digit and hands that position back through end, so
  // the caller decides what may follow: a terminator after the interval, a colon after the window
  // start. On failure neither output is written.
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Keeps v * 10 + 9 within 64 bits. The limit is 1844674407370955160, so the six highest 64-bit
    // values are refused too.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*s - '0');
  }
  *out = v;
  *end = s;
  return true;
}

// Sets initialised before anything else, so the environment is read once even when the profiler
// stays off.
void read_settings() {
  RuntimePerf& p = g_runtime_perf;
  p.initialised = true;
  const char* on = std::getenv("PSX_RUNTIME_PERF_DIAG");
  // Unset, empty or beginning with '0' means off; any other text turns the profiler on.
  if (!on || !*on || on[0] == '0') return;
  p.enabled = true;
  p.freq = psx_host_perf_frequency();
  // A zero frequency would make every later conversion a division by zero.
  if (!p.freq) p.freq = 1;
  if (const char* ms = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
    const char* end = nullptr;
    uint64_t v = 0;
    if (parse_u64(ms, &end, &v) && !*end) {
      // Clamps instead of rejecting: 100 becomes 250 and 900000 becomes 600000. The upper limit
      // also makes the narrowing cast lossless.
      p.interval_ms = static_cast<uint32_t>(v < 250 ? 250 : v > 600000 ? 600000 : v);
    } else {
      std::fprintf(stderr, "tarnwheel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
      std::fflush(stderr);
    }
  }
  if (const char* w = std::getenv("PSX_BENCH_WINDOW")) {
    const char* end = nullptr;
    uint64_t a = 0, b = 0;
    // The tests run left to right and each relies on the one before: end is valid only after a
    // successful parse, and the second number starts just past the colon. "300:900" is accepted;
    // "300", "0:900", "900:300" and "300:900x" are not.
    if (parse_u64(w, &end, &a) && *end == ':' && parse_u64(end + 1, &end, &b) && !*end && a >= 1 && b > a) {
      p.bench_enabled = true;
      p.bench_start = a;
      p.bench_end = b;
    } else {
      std::fprintf(stderr,
                   "tarnwheel: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, "
                   "end > start)\n",
                   w);
      std::fflush(stderr);
    }
  }
  std::printf("tarnwheel: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
  if (p.bench_enabled)
    std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(p.bench_start),
                static_cast<unsigned long long>(p.bench_end));
  std::printf("\n");
  std::fflush(stdout);
}

// The overlay loader, its autocapture and the shadow comparer do not exist
// in this system: their counters stay 0.
void take_snapshot(RuntimePerfSnapshot* s) {
  const RuntimePerf& p = g_runtime_perf;
  // Both callers pass a struct with undefined or old contents, and the members not assigned below
  // must be 0 in every sample for their differences to come out as 0.
  std::memset(s, 0, sizeof *s);
  s->wall = psx_host_perf_counter();
  s->frames = s_frame_count;
  s->guest_work = p.guest_work;
  s->pacer = p.section[0];
  s->autocapture = p.section[1];
  s->provider_poll = p.section[2];
  s->dirty_insns = g_dirty_ram_insns_run;
  s->dirty_dispatches = g_dirty_window_dispatches;
}

// With a frequency of 10,000,000, 166,667 ticks give 16.67 ms.
double ticks_ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(g_runtime_perf.freq); }

// Moves from waiting for the start frame to waiting for the end frame to done, one step at most
// per frame begin.
void bench_step() {
  RuntimePerf& p = g_runtime_perf;
  if (!p.bench_enabled || p.bench_done) return;
  if (!p.bench_started) {
    // Tests for equality, so the start snapshot is taken only if a frame begins with exactly this
    // count; a counter already past it never opens the window.
    if (s_frame_count == p.bench_start) {
      take_snapshot(&p.bench_snap);
      p.bench_started = true;
    }
    // The start frame leaves here as well. The end cannot be the same frame, because read_settings
    // demands end > start.
    return;
  }
  if (s_frame_count != p.bench_end) return;
  RuntimePerfSnapshot now;
  take_snapshot(&now);
  const RuntimePerfSnapshot& a = p.bench_snap;
  std::printf(
      "[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
      "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
      "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
      "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
      "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
      static_cast<unsigned long long>(a.frames), static_cast<unsigned long long>(now.frames),
      static_cast<unsigned long long>(now.frames - a.frames), ticks_ms(now.wall - a.wall),
      ticks_ms(now.guest_work - a.guest_work), ticks_ms(now.pacer - a.pacer),
      ticks_ms(now.autocapture - a.autocapture), ticks_ms(now.provider_poll - a.provider_poll),
      static_cast<unsigned long long>(now.dirty_insns - a.dirty_insns),
      static_cast<unsigned long long>(now.dirty_dispatches - a.dirty_dispatches),
      static_cast<unsigned long long>(now.disp_native - a.disp_native),
      static_cast<unsigned long long>(now.disp_interp - a.disp_interp), now.overlay_loads - a.overlay_loads,
      now.invalidations - a.invalidations, now.unregistered - a.unregistered,
      static_cast<unsigned long long>(now.stale - a.stale), now.revalidations - a.revalidations,
      now.capture_triggers - a.capture_triggers,
      static_cast<int>(now.captured_overlays - a.captured_overlays),
      static_cast<unsigned long long>(now.last_dispatch_delta));
  std::fflush(stdout);
  // The window is measured once per run.
  p.bench_done = true;
}

}  // namespace

extern "C" {

// Guest work is the gap from the last frame end to this begin, while frame length runs from begin
// to begin.
void runtime_perf_frame_begin(void) {
  RuntimePerf& p = g_runtime_perf;
  // The settings are read only here, so the other entry points see enabled as false and record
  // nothing before the first frame begin.
  if (__builtin_expect(!p.initialised, 0)) read_settings();
  if (!p.enabled) return;
  const uint64_t now = psx_host_perf_counter();
  // The comparison keeps a counter that stepped back from wrapping the unsigned difference into a
  // huge total.
  if (p.last_frame_end && now >= p.last_frame_end) p.guest_work += now - p.last_frame_end;
  if (p.last_frame_begin && now >= p.last_frame_begin) {
    const uint64_t frame = now - p.last_frame_begin;
    const uint64_t paced = p.section[0] - p.pacer_at_begin;
    // A frame of 20,000 ticks with 15,000 in the pacer counts 5,000 as work. If the recorded wait
    // reaches the frame length the result is 0, not a wrapped number.
    const uint64_t work = paced < frame ? frame - paced : 0;
    if (frame > p.longest_frame) p.longest_frame = frame;
    if (work > p.longest_work) p.longest_work = work;
  }
  p.last_frame_begin = now;
  // Must follow the calculation above, which still needs the previous begin's value.
  p.pacer_at_begin = p.section[0];
  // Runs last so that a bench snapshot includes the guest work just added.
  bench_step();
}

void runtime_perf_frame_end(void) {
  RuntimePerf& p = g_runtime_perf;
  if (!p.enabled) return;
  p.last_frame_end = psx_host_perf_counter();
}

uint64_t runtime_perf_section_begin(void) {
  // Zero doubles as "not timed", and section_end ignores such a start.
  return g_runtime_perf.enabled ? psx_host_perf_counter() : 0;
}

void runtime_perf_section_end(uint64_t start, int section) {
  RuntimePerf& p = g_runtime_perf;
  // The range test protects section[3] from a number outside 0 to 2.
  if (!p.enabled || !start || section < 0 || section > 2) return;
  const uint64_t now = psx_host_perf_counter();
  if (now >= start) p.section[section] += now - start;
}

void runtime_perf_diag_tick(void) {
  RuntimePerf& p = g_runtime_perf;
  if (!p.enabled) return;
  const uint64_t now = psx_host_perf_counter();
  // The interval in ticks: 5000 ms at 10,000,000 per second is 50,000,000. The first call has no
  // previous sample, so it goes straight on and only records a baseline.
  if (p.have_prev && now - p.prev.wall < uint64_t(p.interval_ms) * p.freq / 1000) return;
  RuntimePerfSnapshot s;
  take_snapshot(&s);
  AudioTraceStats audio{};
  audio_trace_get_stats(&audio);
  double fill_ms = 0, target_ms = 0, corr = 0;
  uint64_t underruns = 0, overflows = 0;
  int legacy = 0, rate = 0;
  psx_audio_out_stats(&fill_ms, &target_ms, &underruns, &overflows, &corr, &legacy, &rate);
  GlUploadDiag gl{};
  gl_renderer_runtime_diag(&gl);
  uint64_t load_total_us = 0, load_max_us = 0, load_last_us = 0;
  overlay_loader_get_load_timing(&load_total_us, &load_max_us, &load_last_us);
  const double load_ms = double(load_total_us) / 1000.0;
  if (p.have_prev) {
    const RuntimePerfSnapshot& a = p.prev;
    double secs = double(s.wall - a.wall) / double(p.freq);
    // Guards the divisions below when both samples carry the same stamp.
    if (secs <= 0) secs = 1e-9;
    auto per_s = [&](uint64_t d) { return double(d) / secs; };
    // Milliseconds spent per second of wall time: 250 means a quarter of the time.
    auto ms_per_s = [&](uint64_t d) { return ticks_ms(d) / secs; };
    std::printf(
        "tarnwheel: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
        "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f "
        "tex=%.1f draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, "
        "dirty=%.0f insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu "
        "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms "
        "max=%.1f last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu; "
        "longest frame=%.2f ms work=%.2f ms\n",
        per_s(s.frames - a.frames), per_s(audio.tap_frames[0] - p.prev_spu), fill_ms,
        static_cast<unsigned long long>(underruns - p.prev_underruns),
        static_cast<unsigned long long>(overflows - p.prev_overflows), corr, per_s(gl.flushes - p.prev_gl.flushes),
        per_s(gl.rects - p.prev_gl.rects), per_s(gl.pixels - p.prev_gl.pixels) / 1e6,
        ms_per_s(gl.convert_ticks - p.prev_gl.convert_ticks), ms_per_s(gl.upload_ticks - p.prev_gl.upload_ticks),
        ms_per_s(gl.stamp_ticks - p.prev_gl.stamp_ticks), ms_per_s(s.guest_work - a.guest_work),
        ms_per_s(s.pacer - a.pacer), ms_per_s(s.autocapture - a.autocapture),
        ms_per_s(s.provider_poll - a.provider_poll), per_s(s.dirty_insns - a.dirty_insns),
        per_s(s.dirty_dispatches - a.dirty_dispatches), static_cast<unsigned long long>(s.disp_native - a.disp_native),
        static_cast<unsigned long long>(s.disp_interp - a.disp_interp), s.hot_native,
        static_cast<unsigned long long>(s.hot_native_count),
        static_cast<unsigned long long>(s.shadow_compares - a.shadow_compares),
        static_cast<unsigned long long>(s.divergences - a.divergences), s.first_divergence,
        s.overlay_loads - a.overlay_loads, s.revalidations - a.revalidations, load_ms - p.prev_load_ms,
        double(load_max_us) / 1000.0, double(load_last_us) / 1000.0,
        s.capture_triggers - a.capture_triggers, static_cast<int>(s.captured_overlays - a.captured_overlays),
        static_cast<unsigned long long>(s.last_dispatch_delta), ticks_ms(p.longest_frame),
        ticks_ms(p.longest_work));
    std::fflush(stdout);
  }
  // Cleared after the baseline call as well, so each line's maxima cover its own interval.
  p.longest_frame = p.longest_work = 0;
  // The next interval counts from the wall stamp in s, not from now.
  p.prev = s;
  p.prev_spu = audio.tap_frames[0];
  p.prev_underruns = underruns;
  p.prev_overflows = overflows;
  p.prev_load_ms = load_ms;
  p.prev_gl = gl;
  p.have_prev = true;
}

}  // extern "C"
