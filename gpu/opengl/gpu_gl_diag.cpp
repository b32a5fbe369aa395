// Journals and counters of the OpenGL back end that the debug server reads:
// the present ring (4096), the coherence ring (65536, whose recorder also
// marks present-dirty tiles), upload and batch totals, the present probe,
// the backdrop gate snapshot, the primitive mix and the two read-back tools
// that compare the GPU copy of VRAM with the CPU copy.
//
// State: the rings with their 64-bit sequences and the counters below.
// Invariants: record n lives in slot n mod ring size; readers hand out only
// records still in the ring. Recording is one store (plus a few word ORs for
// marking kinds); OpenGL is called only when PSX_GL_PRESENT_PROBE is 1.
#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>

#include "core/util/big_table.h"
#include "core/hooks/session_hooks.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/widescreen/gpu_ws.h"

extern "C" {
// These hold the figures of the last completed interval, copied by gl_perf_present_enter; the
// running counts are the s_bdg_ variables below.
int g_bdg_applied = 0;
int g_bdg_prims = 0;
int g_bdg_clearx = -999999;
int g_bdg_cur = 0;
int g_bdg_base = 0;
int g_bdg_w = 0;
int g_bdg_off = 0;
}

namespace glr {

GlUploadDiag g_up_diag = {};
// Counts marking events, not tiles: mark_present_tiles adds one for each rectangle that is not
// empty after clipping.
uint64_t g_probe_dirty_marks = 0;
// The present probe's counters and the forced presents left (kept by the
// presentation).
uint64_t s_probe_skip = 0;
uint64_t s_probe_swap = 0;
uint32_t s_force_present_remaining = 0;

namespace {

GlPresentRecord s_pres_ring[kPresRingSize];
uint64_t s_pres_seq = 0;
BigTable<GlCoherenceRecord, kCohRingSize> s_coh_ring("the GL coherence ring");
uint64_t s_coh_seq = 0;


int s_bdg_applied = 0;
int s_bdg_prims = 0;
int s_bdg_clearx = -999999;

// Switch read once per process: on when set and its first character is '1'.
int probe_on() {
  static const int on = [] {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    return v && v[0] == '1' ? 1 : 0;
  }();
  return on;
}

// Keeps the low 16 bits, so a coordinate of -1 is journalled as 65535.
inline uint16_t u16(int v) { return static_cast<uint16_t>(v); }

// Flush queued uploads and pack a rectangle united with the pack-dirty one,
// so the 1x words there are current.
void pack_for_read(int x0, int y0, int x1, int y1) {
  // Uploads come first because packing derives the 1x words from the scaled target, which must
  // already hold the CPU's writes.
  flush_cpu_upload();
  // United, not replaced: pack_flush clears the valid flag, so a replaced rectangle would lose the
  // area still waiting to be packed.
  rect_unite(&g_r.pack_dirty, x0, y0, x1, y1);
  pack_flush();
}

void read_raw(int x, int y, int w, int h, uint16_t* out) {
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.raw_fbo);
  // Rows in out are tightly packed. With alignment 4, a row of three words would take 8 bytes
  // instead of 6.
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace

int perf_diag_on(void) {
  static const int on = [] {
    const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
    // Any non-empty value that does not start with '0' turns this on, so "yes" works here but not
    // for the present probe.
    return v && v[0] && v[0] != '0' ? 1 : 0;
  }();
  return on;
}

void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
  const int probing = probe_on();
  GlPresentRecord& r = s_pres_ring[s_pres_seq % kPresRingSize];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.ticks = SDL_GetTicks();
  r.kind = static_cast<uint8_t>(kind);
  // glGetError also clears the error it returns, so with the probe on, later checks no longer see
  // it.
  r.gl_error = probing ? static_cast<uint16_t>(glGetError()) : 0;
  r.src_x = u16(sx);
  r.src_y = u16(sy);
  r.src_w = u16(sw);
  r.src_h = u16(sh);
  r.dst_x = u16(dx);
  r.dst_y = u16(dy);
  r.dst_w = u16(dw);
  r.dst_h = u16(dh);
  std::memset(r.dest_rgb, 0, 3);
  std::memset(r.src_rgb, 0, 3);
  r.src_probed = 0;
  if (probing && dw > 0 && dh > 0) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Samples the centre of the destination from whatever framebuffer is bound for reading. It
    // must come before the source sample, which leaves the default framebuffer bound.
    glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.dest_rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  if (probing && kind == 0 && sw > 0 && sh > 0 && g_r.hr_fbo) {
    const int s = g_r.scale;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The source centre is in VRAM pixels and is scaled to the internal target: sx = 0, sw = 320
    // at scale 2 reads column 320.
    glReadPixels((sx + sw / 2) * s, (sy + sh / 2) * s, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.src_rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    r.src_probed = 1;
  }
  ++s_pres_seq;
}

void coh_record(int kind, int x0, int y0, int x1, int y1) {
  GlCoherenceRecord& r = s_coh_ring[s_coh_seq % kCohRingSize];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.kind = static_cast<uint8_t>(kind);
  r.x0 = u16(x0);
  r.y0 = u16(y0);
  r.x1 = u16(x1);
  r.y1 = u16(y1);
  ++s_coh_seq;
  // Only kinds that change picture content mark tiles: uploads (1), fills (2), copy destinations
  // (4) and primitives (5). Copy sources, packs and read-backs do not. The full int coordinates
  // are passed on, since the clip needs the signs that the 16-bit record loses.
  if (kind == 1 || kind == 2 || kind == 4 || kind == 5) mark_present_tiles(x0, y0, x1, y1);
}

void bdg_note_stretch(void) { ++s_bdg_applied; }

// Publishes the running backdrop counts and restarts them, so a second call with no drawing in
// between would publish zeros.
void gl_perf_present_enter(void) {
  g_bdg_applied = s_bdg_applied;
  s_bdg_applied = 0;
  g_bdg_prims = s_bdg_prims;
  s_bdg_prims = 0;
  g_bdg_clearx = s_bdg_clearx;
  s_bdg_clearx = -999999;
  g_bdg_cur = g_r.wide_cur ? 1 : 0;
  g_bdg_base = g_r.wide_cur_base;
  g_bdg_w = g_r.wide_w;
  g_bdg_off = g_r.wide_off;
  psx_ws_dbg_gate_frame_snapshot();
}

}  // namespace glr

using glr::g_r;

extern "C" {

uint64_t gl_renderer_pres_total(void) { return glr::s_pres_seq; }

int gl_renderer_pres_get(uint64_t index, GlPresentRecord* out) {
  const uint64_t total = glr::s_pres_seq;
  // Testing index against total first keeps the unsigned subtraction from wrapping. With 5000
  // records written, indices 904 to 4999 can still be read.
  if (!out || index >= total || total - index > glr::kPresRingSize) return 0;
  *out = glr::s_pres_ring[index % glr::kPresRingSize];
  return 1;
}

uint64_t gl_renderer_coh_total(void) { return glr::s_coh_seq; }

int gl_renderer_coh_get(uint64_t index, GlCoherenceRecord* out) {
  const uint64_t total = glr::s_coh_seq;
  // The same window over the larger ring: after 70000 records the oldest one left is 4464.
  if (!out || index >= total || total - index > glr::kCohRingSize) return 0;
  *out = glr::s_coh_ring[index % glr::kCohRingSize];
  return 1;
}

void gl_renderer_runtime_diag(GlUploadDiag* out) {
  if (out) *out = glr::g_up_diag;
}

void gl_renderer_batch_diag(GlBatchDiag* out) {
  if (!out) return;
  out->total = glr::g_batch_total;
  // Slot 0 counts semi-transparent primitives that could not join the batch; 1 to 5 count changes
  // of blend state, mask setting, filter, backdrop gate and texture window; 6 counts full batches.
  for (int i = 0; i < 7; ++i) out->reason[i] = glr::g_batch_reason[i];
}

void gl_renderer_present_probe_reset(void) {
  glr::s_probe_skip = glr::s_probe_swap = glr::g_probe_dirty_marks = 0;
}

void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* dirty_marks,
                                    uint32_t* forced_left) {
  // A counter is zeroed only when its pointer is given, so a caller can take one and leave the
  // others running. The forced presents are reported but never reset here.
  if (skips) {
    *skips = glr::s_probe_skip;
    glr::s_probe_skip = 0;
  }
  if (swaps) {
    *swaps = glr::s_probe_swap;
    glr::s_probe_swap = 0;
  }
  if (dirty_marks) {
    *dirty_marks = glr::g_probe_dirty_marks;
    glr::g_probe_dirty_marks = 0;
  }
  if (forced_left) *forced_left = glr::s_force_present_remaining;
}

void gl_renderer_diag(uint32_t* gpu_dirty, GlPendingDiag* pending, GlPackDiag* pack) {
  if (gpu_dirty) *gpu_dirty = static_cast<uint32_t>(g_r.gpu_dirty);
  if (pending) {
    *pending = GlPendingDiag{};
    pending->count = g_r.up.n;
    for (int i = 0; i < g_r.up.n; ++i) {
      const glr::Rect& k = g_r.up.r[i];
      if (i == 0 || k.x0 < pending->x0) pending->x0 = k.x0;
      if (i == 0 || k.y0 < pending->y0) pending->y0 = k.y0;
      if (i == 0 || k.x1 > pending->x1) pending->x1 = k.x1;
      if (i == 0 || k.y1 > pending->y1) pending->y1 = k.y1;
    }
  }
  if (pack) {
    const glr::Rect& p = g_r.pack_dirty;
    *pack = GlPackDiag{p.valid, p.x0, p.y0, p.x1, p.y1};
  }
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  // A rectangle reaching outside VRAM is refused, not clipped, so on success out receives exactly
  // w * h words.
  if (!g_r.raster_ok || !g_r.ctx || !out || x < 0 || y < 0 || w <= 0 || h <= 0 ||
      int64_t{x} + w > 1024 || int64_t{y} + h > 512)
    return 0;
  glr::pack_for_read(x, y, x + w - 1, y + h - 1);
  glr::coh_record(10, x, y, x + w - 1, y + h - 1);
  glr::read_raw(x, y, w, h, out);
  return 1;
}

// Returns 0 on failure and otherwise 1 plus the samples stored, so 1 means no difference and 9 is
// the most. The bounding box is then 1024, 512, -1, -1 if the copies agree.
int gl_renderer_vram_diff(uint32_t* count, int bbox[4], int samples_xy[8][2],
                          uint32_t samples_value[8]) {
  if (!g_r.raster_ok || !g_r.ctx || !g_r.vram) return 0;
  auto* gpu = static_cast<uint16_t*>(std::malloc(1024 * 512 * sizeof(uint16_t)));
  if (!gpu) return 0;
  // The CPU copy is not synchronised first, so GPU drawing not yet read back shows up as
  // differences.
  glr::pack_for_read(0, 0, 1023, 511);
  glr::coh_record(11, 0, 0, 1023, 511);
  glr::read_raw(0, 0, 1024, 512, gpu);
  int minx = 1024, miny = 512, maxx = -1, maxy = -1, samples = 0;
  uint32_t n = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const uint16_t c = g_r.vram[y * 1024 + x], g = gpu[y * 1024 + x];
      if (c == g) continue;
      if (x < minx) minx = x;
      if (y < miny) miny = y;
      if (x > maxx) maxx = x;
      if (y > maxy) maxy = y;
      // Takes the first difference and then every 977th, which spreads the samples out; the eighth
      // is difference 6839, counting from 0.
      if (samples < 8 && n % 977 == 0) {
        if (samples_xy) {
          samples_xy[samples][0] = x;
          samples_xy[samples][1] = y;
        }
        // The CPU word is in the high half and the GPU word in the low half.
        if (samples_value) samples_value[samples] = (uint32_t{c} << 16) | g;
        ++samples;
      }
      ++n;
    }
  }
  std::free(gpu);
  if (count) *count = n;
  if (bbox) {
    bbox[0] = minx;
    bbox[1] = miny;
    bbox[2] = maxx;
    bbox[3] = maxy;
  }
  return 1 + samples;
}

void gl_renderer_perf_prim_split(double* out) {
  // The result is the textured share of the primitives, from 0 to 1, and 0 when none were counted.
  if (!out) return;
  *out = glr::g_scene_prims ? static_cast<double>(glr::g_scene_prims_tex) /
                                  static_cast<double>(glr::g_scene_prims)
                            : 0.0;
}

int gl_renderer_perf_aggregate(int frame_class, GlPerfAggregate* out) {
  (void)frame_class;
  if (out) *out = GlPerfAggregate{};
  return 0;
}

}  // extern "C"
