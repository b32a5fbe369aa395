// The event ring and the latency ring (see event_ring.h).
//
// State: the event ring (65,536 records, slot = low 16 bits of seq, a
// sequence counting every record ever written), the latency ring (4,096
// frames, slot = frame mod 4,096, a head counting frames begun), the
// backend name and the present mode. Emulation thread only.
// Invariants: an event slot holds the record whose seq has its low 16 bits;
// a latency slot is valid for frame i exactly when its frame field is i.
// Both rings are allocated zeroed on first use and never freed.
#include "debug/event_ring.h"

#include <stdarg.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/util/starvation_ring.h"
#include "debug/debug_path.h"
#include "debug/debug_server.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"

namespace {

EventRingEntry* s_events = nullptr;
// Also the number the next record will get. It only moves once s_events exists, so a nonzero value
// means the ring can be read.
uint64_t s_event_seq = 0;

LatencyRingFrame* s_lat = nullptr;
// The frame in progress is s_lat_head - 1; the mark and restamp calls write there. It stays 0
// while the ring cannot be allocated.
uint64_t s_lat_head = 0;
char s_backend[16] = "?";
int s_present_mode = 1;

const char* event_kind_name(unsigned k) {
  static const char* const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                      "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};
  // The bound is the last index of names, so a new kind needs both a name and a higher bound;
  // anything beyond prints as NONE.
  return k <= 10 ? names[k] : "NONE";
}

const char* event_mode_name(unsigned m) {
  switch (m) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

int event_json(char* out, size_t size, const EventRingEntry& e) {
  return std::snprintf(out, size,
                       "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                       "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}",
                       static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle),
                       event_kind_name(e.kind), event_mode_name(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask,
                       e.detail, e.aux);
}

// Monotonic time in nanoseconds, unaffected by changes to the wall clock. The latency code reads a
// stamp of 0 as not taken.
uint64_t perf_counter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
constexpr double kPerfFreq = 1e9;

LatencyRingFrame* lat_ring() {
  // A failed allocation leaves s_lat null, so the next frame tries again.
  if (!s_lat) s_lat = static_cast<LatencyRingFrame*>(std::calloc(LATENCY_RING_CAP, sizeof(LatencyRingFrame)));
  return s_lat;
}

// Tells a held frame from one that has been overwritten: once frame 4101 has taken slot 5, asking
// for frame 5 gives null. A zeroed slot 0 would pass as frame 0, so callers ask only for frames
// below s_lat_head.
const LatencyRingFrame* lat_valid(uint64_t i) {
  if (!s_lat) return nullptr;
  const LatencyRingFrame& f = s_lat[i % LATENCY_RING_CAP];
  return f.frame == i ? &f : nullptr;
}

// Appends to a fixed buffer; a piece that does not fit is cut (callers keep
// their own margins so that never happens to a record).
struct Out {
  char* buf;
  int size;
  int len;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote. With size 10 and len 6, a piece
    // of 8 is cut and len becomes 9, the place of the NUL, so later calls do nothing and len stays
    // a true text length.
    if (n > 0) len = std::min(len + n, size - 1);
  }
};

struct Stat {
  double mean, min, max, p50, p95;
  int n;
};

// Sorts the caller's array in place and reads the percentiles by truncated index, without
// interpolation: for n = 10, p50 is v[5] and p95 is v[9]. No samples give all zeros, which keeps
// the division by n out of reach.
Stat stat_of(double* v, int n) {
  Stat s{0, 0, 0, 0, 0, n};
  if (n <= 0) return s;
  std::sort(v, v + n);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i];
  s.mean = sum / n;
  s.min = v[0];
  s.max = v[n - 1];
  s.p50 = v[static_cast<int>(0.5 * n)];
  s.p95 = v[std::min(n - 1, static_cast<int>(0.95 * n))];
  return s;
}

}  // namespace

extern "C" {

// ---- Event ring -----------------------------------------------------------

int event_ring_record_aux(int kind, int detail, uint32_t aux) {
  // The first record allocates the ring. If that fails the event is dropped, the sequence does not
  // move, and the caller gets 1, the value of STATIC mode.
  if (__builtin_expect(s_events == nullptr, 0)) {
    s_events = static_cast<EventRingEntry*>(std::calloc(EVENT_RING_CAP, sizeof(EventRingEntry)));
    if (!s_events) return 1;
  }
  const uint64_t seq = s_event_seq++;
  // The mask needs a power-of-two capacity. Record 65,537 lands in slot 1 and replaces record 1.
  EventRingEntry& e = s_events[seq & (EVENT_RING_CAP - 1)];
  // A nonzero value here decides mode 2 by itself; the interpreter checks below are made only when
  // it is 0.
  const uint32_t ovl = overlay_loader_get_inprogress();
  // Interpreted work is the interpreter's own dispatch or the executor run
  // in the place of translated code (the execution phase says which).
  const int mode = ovl ? 2 : dirty_ram_interp_is_active() || psx_exec_phase() == 1 ? 3 : 1;
  e.seq = seq;
  e.cycle = psx_get_cycle_count_inline();
  e.pc = g_debug_last_store_pc;
  e.func = g_debug_current_func_addr;
  e.ovl = ovl;
  e.istat = psx_i_stat;
  e.imask = psx_i_mask;
  e.aux = aux;
  e.kind = static_cast<uint16_t>(kind);
  e.mode = static_cast<uint8_t>(mode);
  // Only the low 8 bits are kept, so a detail of 300 is stored as 44. Wider values belong in aux,
  // which holds 32 bits.
  e.detail = static_cast<uint8_t>(detail);
  return mode;
}

int event_ring_record(int kind, int detail) { return event_ring_record_aux(kind, detail, 0); }

// Numbering starts again at 0, so sequence numbers read before a clear cannot be compared with
// later ones. The allocation is kept.
void event_ring_clear(void) {
  s_event_seq = 0;
  if (s_events) std::memset(s_events, 0, EVENT_RING_CAP * sizeof(EventRingEntry));
}

uint64_t event_ring_total(void) { return s_event_seq; }

// Writes the held records as a JSON array, oldest first, and returns their number, or -1 when the
// file cannot be opened or closed. An empty ring gives an empty array and never reaches s_events,
// which may still be null.
int event_ring_dump_file(const char* path) {
  FILE* f = std::fopen(path ? path : "event_ring.json", "w");
  if (!f) return -1;
  // After 70,000 records, n is 65,536 and the dump begins at sequence 4,464, the oldest one not
  // overwritten.
  const uint64_t n = std::min<uint64_t>(s_event_seq, EVENT_RING_CAP);
  std::fputs("[", f);
  char rec[512];
  for (uint64_t s = s_event_seq - n; s < s_event_seq; ++s) {
    event_json(rec, sizeof rec, s_events[s & (EVENT_RING_CAP - 1)]);
    std::fprintf(f, "%s%s", s + n == s_event_seq ? "" : ",\n", rec);
  }
  std::fputs("]\n", f);
  // Buffered text may reach the file only here, so an error on closing fails the dump.
  const bool ok = std::fclose(f) == 0;
  return ok ? static_cast<int>(n) : -1;
}

int event_ring_dump_json(char* buf, int size, int n) {
  if (!buf || size <= 0) return 0;
  if (n <= 0) n = 256;
  Out o{buf, size, 0};
  buf[0] = '\0';
  o.put("{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(s_event_seq));
  const uint64_t held = std::min<uint64_t>(s_event_seq, EVENT_RING_CAP);
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), held);
  char rec[512];
  // The 600 spare bytes cover one full rec of 511 characters, its comma and the closing brackets,
  // so the JSON is never cut inside a record. The walk goes from old to new, so a small buffer
  // leaves out the newest records.
  for (uint64_t s = s_event_seq - want; s < s_event_seq && o.len < size - 600; ++s) {
    event_json(rec, sizeof rec, s_events[s & (EVENT_RING_CAP - 1)]);
    o.put("%s%s", s + want == s_event_seq ? "" : ",", rec);
  }
  o.put("]}");
  return o.len;
}

// ---- Latency ring ---------------------------------------------------------

void latency_ring_frame_begin(void) {
  LatencyRingFrame* r = lat_ring();
  if (!r) return;
  LatencyRingFrame& f = r[s_lat_head % LATENCY_RING_CAP];
  // The zeros wipe the stamps of the frame that held this slot 4,096 frames ago; without them an
  // old swap time could be paired with the new input time.
  f = LatencyRingFrame{perf_counter(), 0, 0, 0, s_lat_head};
  ++s_lat_head;
}

// Stamps the frame in progress: 1 is paced, 2 swap begin, 3 swap end. Before the first
// latency_ring_frame_begin there is no such frame and the call does nothing; a repeated mark
// replaces the earlier time.
void latency_ring_mark(int which) {
  if (which < 1 || which > 3 || s_lat_head == 0 || !s_lat) return;
  LatencyRingFrame& f = s_lat[(s_lat_head - 1) % LATENCY_RING_CAP];
  const uint64_t now = perf_counter();
  if (which == 1) f.paced = now;
  else if (which == 2) f.swap_begin = now;
  else f.swap_end = now;
}

// Replaces the input time set at frame begin, so the input-based figures count from this later
// moment. It also shifts the frame_period samples on both sides of this frame, as those are
// differences of input times.
void latency_ring_restamp_input(void) {
  if (s_lat_head == 0 || !s_lat) return;
  s_lat[(s_lat_head - 1) % LATENCY_RING_CAP].input = perf_counter();
}

// Begins an ordinary frame and then overwrites its four stamps, so summaries can be checked
// against known times. The null check covers a failed allocation, where no frame was begun.
void latency_ring_inject_for_test(uint64_t input, uint64_t paced, uint64_t swap_begin, uint64_t swap_end) {
  latency_ring_frame_begin();
  if (!s_lat) return;
  LatencyRingFrame& f = s_lat[(s_lat_head - 1) % LATENCY_RING_CAP];
  f.input = input;
  f.paced = paced;
  f.swap_begin = swap_begin;
  f.swap_end = swap_end;
}

void latency_ring_set_backend(const char* name) {
  if (!name) return;
  std::snprintf(s_backend, sizeof s_backend, "%.15s", name);
}

void latency_ring_set_present_mode(int mode) { s_present_mode = mode; }

int latency_ring_summary_json(char* buf, int size, int window) {
  if (!buf || size <= 0) return 0;
  if (window <= 0) window = 240;
  const double scale = 1000000.0 / kPerfFreq;
  const uint64_t span = std::min<uint64_t>(s_lat_head, static_cast<uint64_t>(window));
  const uint64_t first = s_lat_head - span;
  // One array serves all four measures in turn. If it cannot be had, the loops are skipped and
  // each measure reports zeros with n 0.
  double* v = static_cast<double*>(std::malloc(LATENCY_RING_CAP * sizeof(double)));
  Out o{buf, size, 0};
  buf[0] = '\0';
  char esc[40];
  json_escape_string(esc, sizeof esc, s_backend);
  o.put("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu", esc, s_present_mode,
        static_cast<unsigned long long>(s_lat_head));
  static const char* const names[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  for (int k = 0; k < 4; ++k) {
    int n = 0;
    // The window may be longer than the ring: with 10,000 frames asked for, lat_valid rejects the
    // overwritten ones and at most 4,096 give samples.
    for (uint64_t i = first; v && i < s_lat_head && n < static_cast<int>(LATENCY_RING_CAP); ++i) {
      const LatencyRingFrame* f = lat_valid(i);
      if (!f) continue;
      uint64_t a = 0, b = 0;
      if (k == 0) {
        // A period needs the frame before as well. That one may lie outside the window, but must
        // still be in the ring, so the oldest held frame gives no sample.
        const LatencyRingFrame* p = i ? lat_valid(i - 1) : nullptr;
        if (!p) continue;
        a = p->input;
        b = f->input;
      } else {
        a = f->input;
        // With input at 1,000,000 ns, paced at 8,000,000, swap begin at 9,000,000 and swap end at
        // 9,500,000, input_to_swap is 8000.0 us, swap_block 500.0 and input_to_paced 7000.0.
        b = k == 1 ? f->swap_begin : k == 2 ? f->swap_end : f->paced;
        if (k == 2) a = f->swap_begin;
        if (a == 0 || (k != 2 && f->input == 0)) continue;
      }
      // Leaves out frames whose stamps are not all taken yet, such as the one in progress, and
      // pairs out of order, whose unsigned difference would wrap to a huge value.
      if (a == 0 || b == 0 || b < a) continue;
      v[n++] = static_cast<double>(b - a) * scale;
    }
    const Stat s = stat_of(v, n);
    o.put(",\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
          names[k], s.mean, s.min, s.max, s.p50, s.p95, s.n);
  }
  o.put("}");
  std::free(v);
  return o.len;
}

int latency_ring_dump_json(char* buf, int size, int count) {
  if (!buf || size <= 0) return 0;
  if (count <= 0) count = 120;
  const double scale = 1000000.0 / kPerfFreq;
  const uint64_t span = std::min<uint64_t>(s_lat_head, static_cast<uint64_t>(count));
  Out o{buf, size, 0};
  buf[0] = '\0';
  o.put("[");
  bool first = true;
  uint64_t base = 0;
  // Times are microseconds after the input of the first frame listed, and -1.0 stands for a stamp
  // not taken. Converting before subtracting allows a time earlier than base.
  auto rel = [&](uint64_t t) { return t ? (static_cast<double>(t) - static_cast<double>(base)) * scale : -1.0; };
  for (uint64_t i = s_lat_head - span; i < s_lat_head; ++i) {
    if (size - o.len < 128) break;
    const LatencyRingFrame* f = lat_valid(i);
    if (!f) continue;
    if (first) base = f->input;
    o.put("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", first ? "" : ",",
          static_cast<unsigned long long>(f->frame), rel(f->input), rel(f->paced), rel(f->swap_begin),
          rel(f->swap_end));
    first = false;
  }
  o.put("]");
  return o.len;
}

// ---- Commands ---------------------------------------------------------------

void handle_event_ring_clear(int id, const char*) {
  event_ring_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

void handle_event_ring_tail(int id, const char* req) {
  const int n = std::clamp(json_get_int(req, "n", 64), 1, 4000);
  // The two extra units keep small requests working: n = 1 gives 768 bytes, and
  // event_ring_dump_json starts a record only while its length is below size - 600, here 168.
  const size_t cap = static_cast<size_t>(n + 2) * 256;
  char* ring = static_cast<char*>(std::malloc(cap));
  char* reply = ring ? static_cast<char*>(std::malloc(cap + 64)) : nullptr;
  // Covers both allocations, since reply is only tried after ring succeeded; freeing a null ring
  // is harmless.
  if (!reply) {
    std::free(ring);
    return send_err(id, "alloc failed");
  }
  event_ring_dump_json(ring, static_cast<int>(cap), n);
  std::snprintf(reply, cap + 64, "{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring);
  debug_server_send_line(reply);
  std::free(ring);
  std::free(reply);
}

void handle_event_ring_dump(int id, const char* req) {
  char path[256];
  if (!json_get_str(req, "path", path, sizeof path) || !path[0]) std::snprintf(path, sizeof path, "event_ring.json");
  DebugOutFile out;
  const char* refused = nullptr;
  // The dump is written to io_path while the reply names out.path. Once created, the output must
  // end in either debug_out_discard or debug_out_close.
  if (!debug_out_create(path, &out, &refused)) return send_err(id, refused ? refused : "event_ring file open failed");
  const int n = event_ring_dump_file(out.io_path);
  if (n < 0) {
    debug_out_discard(&out);
    return send_err(id, "event_ring file open failed");
  }
  debug_out_close(&out);
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, n);
}

void handle_latency(int id, const char* req) {
  const int window = json_get_int(req, "window", 240);
  const int raw = json_get_int(req, "raw", 0);
  const int count = json_get_int(req, "count", 120);
  char summary[2048];
  latency_ring_summary_json(summary, sizeof summary, window);
  if (!raw) return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
  char* frames = static_cast<char*>(std::malloc(16384));
  if (!frames) return send_err(id, "alloc failed");
  latency_ring_dump_json(frames, 16384, count);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
  std::free(frames);
}

void handle_vk_perf(int id, const char* req) {
  int count = json_get_int(req, "count", 60);
  // The count is passed on as unsigned, where -1 would become 4,294,967,295.
  if (count < 0) count = 0;
  const size_t cap = 49152;
  char* arr = static_cast<char*>(std::malloc(cap));
  if (!arr) return send_err(id, "alloc failed");
  arr[0] = '\0';
  // Puts an empty array in place of a failed or empty result, so the reply remains valid JSON.
  if (vk_perf_json(arr, static_cast<int>(cap), static_cast<unsigned>(count)) <= 0) std::snprintf(arr, cap, "[]");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, arr);
  std::free(arr);
}

void handle_frame_perf(int id, const char*) {
  GlPerfAggregate all{}, wide{}, a43{};
  if (!gl_renderer_perf_aggregate(-1, &all) || all.frames == 0)
    return send_err(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  gl_renderer_perf_aggregate(1, &wide);
  gl_renderer_perf_aggregate(0, &a43);
  double tex_frac = 0;
  gl_renderer_perf_prim_split(&tex_frac);
  // Goes out as batch_diag, total first and then reason[0] to reason[6]; position is the only
  // label, so the order must hold.
  GlBatchDiag bd{};
  gl_renderer_batch_diag(&bd);
  // The aggregate carries frame times only; the per-stage members it does
  // not gather read 0.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"samples\":%llu,\"wide_frames\":%llu,\"frames_4_3\":%llu,\"tex_frac\":%.3f,"
      "\"ws_ablate\":%u,\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],"
      "\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,\"emu_cpu_ms_avg\":0.000,\"present_wall_ms_avg\":0.000,"
      "\"scene_gpu_ms_avg\":0.000,\"scene_gpu_ms_max\":0.000,\"present_gpu_ms_avg\":0.000,\"present_gpu_ms_max\":0.000,"
      "\"prims_avg\":0},"
      "\"wide_16_9\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":0.000,\"scene_gpu_ms_avg\":0.000,"
      "\"scene_gpu_ms_max\":0.000,\"present_gpu_ms_avg\":0.000,\"prims_avg\":0,\"per_prim_us\":0.000,"
      "\"mirror_gpu_ms_avg\":0.000,\"mirror_gpu_ms_max\":0.000,\"canon_gpu_ms_avg\":0.000,\"mirror_passes_avg\":0.0,"
      "\"mirror_pass_us\":0.000,\"cpu_flush_ms_avg\":0.000,\"cpu_wide_ms_avg\":0.000,\"batches_avg\":0.0,"
      "\"wide_sets_avg\":0.0,\"fbo_creates_avg\":0.00},"
      "\"a4_3\":{\"n\":%llu,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":0.000,\"scene_gpu_ms_avg\":0.000,"
      "\"scene_gpu_ms_max\":0.000,\"present_gpu_ms_avg\":0.000,\"prims_avg\":0,\"per_prim_us\":0.000,"
      "\"cpu_flush_ms_avg\":0.000,\"batches_avg\":0.0}}",
      id, static_cast<unsigned long long>(all.frames), static_cast<unsigned long long>(wide.frames),
      static_cast<unsigned long long>(a43.frames), tex_frac, gl_renderer_get_ws_ablate(),
      static_cast<unsigned long long>(bd.total), static_cast<unsigned long long>(bd.reason[0]),
      static_cast<unsigned long long>(bd.reason[1]), static_cast<unsigned long long>(bd.reason[2]),
      static_cast<unsigned long long>(bd.reason[3]), static_cast<unsigned long long>(bd.reason[4]),
      static_cast<unsigned long long>(bd.reason[5]), static_cast<unsigned long long>(bd.reason[6]), all.mean_ms,
      all.max_ms, static_cast<unsigned long long>(wide.frames), wide.mean_ms,
      static_cast<unsigned long long>(a43.frames), a43.mean_ms);
}

void handle_starv_ring(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 128), 1, 2048);
  const int kind = json_get_int(req, "kind", -1);
  const uint64_t total = starvation_ring_total();
  StarvationRingRecord* kept = static_cast<StarvationRingRecord*>(std::calloc(static_cast<size_t>(count), sizeof(StarvationRingRecord)));
  if (!kept) return send_err(id, "oom");
  int k = 0;
  // Walks from the newest record back, with s one above the index so that the unsigned counter
  // stops at 0. Skipped kinds do not use up count, so a filter reaches further back.
  for (uint64_t s = total; s > 0 && k < count; --s) {
    StarvationRingRecord r{};
    if (!starvation_ring_get(s - 1, &r)) break;
    // Only the low 8 bits are compared, so a request for 3 also matches 0x103; the reply shows the
    // whole stored kind.
    if (kind >= 0 && (r.kind & 0xFF) != (static_cast<uint32_t>(kind) & 0xFF)) continue;
    kept[k++] = r;
  }
  const size_t cap = k ? static_cast<size_t>(k + 2) * 160 : 320;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(kept);
    return send_err(id, "oom");
  }
  Out o{buf, static_cast<int>(cap), 0};
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[", id, static_cast<unsigned long long>(total), k);
  // Turns the order round again: with total 100 and count 3, kept holds 99, 98, 97 and the reply
  // lists 97, 98, 99. When fewer than 192 bytes remain, the newest are left out, while returned
  // still says k.
  for (int i = k - 1; i >= 0 && o.size - o.len >= 192; --i) {
    const StarvationRingRecord& r = kept[i];
    o.put("%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"in_exc\":%u}",
          i == k - 1 ? "" : ",", static_cast<unsigned long long>(r.seq), r.kind,
          static_cast<unsigned long long>(r.cycle), static_cast<unsigned long long>(r.us), r.func, r.store_pc, r.in_exc);
  }
  o.put("]}");
  debug_server_send_line(buf);
  std::free(buf);
  std::free(kept);
}

}  // extern "C"
