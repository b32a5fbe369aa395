// The GPU's recorders for diagnosis and host features: the ring of the last
// 1048576 GP0 commands with the guest context that issued them, the histories
// of the first CPU-to-VRAM and VRAM-to-CPU transfers, the sprite watch with
// its occluder test, and the fade dimmer's getters.
//
// State: the ring's tables (allocated zero-filled on the first recorded
// command, kept for the process; their layout and common writer are in
// gp0_ring.h), its sequence and its count of copy records; the history
// tables and capture slots; the sprite watch's target, sighting and
// occluder.
// Everything runs on the emulation thread. Observer reads of guest memory
// (stack words, return addresses) see RAM and the scratchpad only; other
// addresses read 0.
#include "gpu/core/gpu_diag.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_ram_peek.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/core/gp0_ring.h"
#include "gpu/shared/gpu_zeroed_pages.h"
#include "gpu/widescreen/ws_prepass.h"

using namespace gpu_core;

extern "C" {
int spw_active = 0;
int spw_occ_armed = 0;
}

namespace {

constexpr int kA0Max = 128, kC0Max = 32;

// Words held of a command with this count byte.
inline uint32_t held_words(uint32_t nbyte) { return nbyte < 12 ? nbyte : 12; }

// The sequence number of the oldest command the ring holds.
inline uint64_t oldest_held() {
  return gp0_ring_seq - (gp0_ring_seq < kGp0RingSize ? gp0_ring_seq : kGp0RingSize);
}

inline uint32_t frame_of(uint64_t seq) {
  return reinterpret_cast<const uint32_t*>(gp0_ring_slot(seq))[12];
}

uint32_t g_gp0_last_copy_sp;
// The command the newest copy record belongs to (meaningful once one is
// written): a copy recorded through gp0_ring_record has its fields written
// a second time by the executor, into the same record.
uint64_t g_gp0_newest_copy_seq;

// The held copy record of command seq, null when there is none.
const uint64_t* copy_record_of(uint64_t seq) {
  uint64_t lo = gp0_copy_count - (gp0_copy_count < kGp0RingSize ? gp0_copy_count : kGp0RingSize);
  uint64_t hi = gp0_copy_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (gp0_ring_copy_record(mid)[0] < seq)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == gp0_copy_count) return nullptr;
  const uint64_t* c = gp0_ring_copy_record(lo);
  return c[0] == seq ? c : nullptr;
}

// The record a command's slot, tail and copy record stand for.
void expand_record(uint64_t seq, Gp0RingRecord* r) {
  const uint32_t* q = reinterpret_cast<const uint32_t*>(gp0_ring_slot(seq));
  const uint64_t tail = *gp0_ring_tail(seq);
  *r = Gp0RingRecord{};
  r->frame = q[12];
  r->seq = uint32_t(seq);
  r->src = q[13];
  r->pc = q[14];
  r->func = q[15];
  r->ra = uint32_t(tail);
  r->op = uint8_t(q[0] >> 24);
  r->n = uint8_t(tail >> 40);
  r->ot = int16_t(tail >> 48);
  const uint32_t n = held_words(r->n);
  for (uint32_t k = 0; k < n; ++k) r->w[k] = q[k];
  const uint64_t* c = r->op == 0x80 ? copy_record_of(seq) : nullptr;
  if (c != nullptr) {
    for (int k = 0; k < 6; ++k) r->bld[k] = uint32_t(c[1 + k / 2] >> (32 * (k & 1)));
    r->csp = uint32_t(c[4]);
  }
}

struct A0Record {
  uint16_t x, y, w, h;
  uint32_t fw[4];
  uint32_t words, func, sp, ra, s1, s2, a0, a1, frame;
  uint32_t stk[10];
};
A0Record a0_history[kA0Max];
int a0_history_count;
int a0_capture_slot = -1;

struct C0Record {
  uint16_t x, y, w, h;
  uint32_t func, sp, s1;
  uint32_t fw[4];
  uint32_t reads;
};
C0Record c0_history_fwd[kC0Max];
int c0_history_count_fwd;
int c0_capture_slot_fwd = -1;

int16_t spw_clut_x = -1, spw_clut_y = -1;
int spw_u = -1, spw_v = -1;
int spw_x, spw_y;
int64_t spw_frame = -1;
uint32_t spw_colour;
int spw_seen_this_frame;
int spw_occ_x, spw_occ_y, spw_occ_w, spw_occ_h;
int spw_occ_hit;
int32_t spw_occ_src[4];

uint32_t peek_word(uint32_t address) { return gpu_ram::word(address & ~3u); }

bool code_address(uint32_t v) { return v >= 0x80010000u && v <= 0x8011FFFFu && (v & 3) == 0; }

bool is_call(uint32_t insn) {
  const uint32_t op = insn >> 26;
  return op == 3 || (op == 0 && (insn & 0x3F) == 9);
}

// Return addresses on the guest stack above sp (RAM only): words pointing
// just past a call, or failing that any code address.
void scan_stack(uint32_t sp, uint32_t out[6]) {
  const uint32_t base = sp & 0x1FFFFCu;
  int found = 0;
  for (int pass = 0; pass < 2 && found == 0; ++pass) {
    for (uint32_t k = 0; k < 256 && found < 6; ++k) {
      const uint32_t v = peek_word((base + 4 * k) & 0x1FFFFCu);
      if (!code_address(v)) continue;
      if (pass == 0 && !is_call(peek_word(v - 8))) continue;
      out[found++] = v;
    }
  }
}

// The first command recorded, words from another buffer, or a count
// outside 1-12: the words kept (and words[0], which holds the op) are
// copied into a zeroed buffer of 12 first.
__attribute__((noinline)) void record_other(const uint32_t* words, int count) {
  if (gp0_log == nullptr) {
    gp0_log = static_cast<uint8_t*>(gpu_zeroed_pages(kGp0LogBytes));
    if (gp0_log == nullptr) return;
  }
  const uint32_t n = count < 1 ? 1u : count > 12 ? 12u : uint32_t(count);
  uint32_t copy[12] = {};
  std::memcpy(copy, words, sizeof(uint32_t) * n);
  gp0_ring_write(copy, count < 0 ? 1u : count > 255 ? 255u : uint32_t(count));
}

}  // namespace

extern "C" {

// ---- GP0 ring

uint8_t* gp0_log;
uint64_t gp0_ring_seq;
uint64_t gp0_copy_count;

void gp0_ring_record(const uint32_t* words, int count) {
  // A command in the command buffer (all twelve words readable, the count
  // its own byte) is the common case; anything else is copied first, out
  // of its path.
  if (__builtin_expect(words != gp0_cmd_buf || !gp0_ring_writes_directly(count), 0))
    return record_other(words, count);
  gp0_ring_write(words, uint32_t(count));
}

// A copy's stack record: seq, bld[0..5] and csp | 0, as the next copy
// record, or over the newest one when it is this command's already.
__attribute__((noinline)) void gp0_ring_copy_fields(uint64_t seq) {
  uint32_t bld[6] = {};
  if (memory_get_ram_ptr() != nullptr && debug_cpu_ptr != nullptr) {
    g_gp0_last_copy_sp = gpu_guest_reg(29);
    if ((g_gp0_last_copy_sp & 0x1F800000u) == 0) scan_stack(g_gp0_last_copy_sp, bld);
  }
  const bool again = gp0_copy_count != 0 && g_gp0_newest_copy_seq == seq;
  uint64_t* c = gp0_ring_copy_record(again ? gp0_copy_count - 1 : gp0_copy_count++);
  g_gp0_newest_copy_seq = seq;
  gpu_stream_u64(c + 0, seq);
  gpu_stream_u64(c + 1, gpu_u64_pair(bld[0], bld[1]));
  gpu_stream_u64(c + 2, gpu_u64_pair(bld[2], bld[3]));
  gpu_stream_u64(c + 3, gpu_u64_pair(bld[4], bld[5]));
  gpu_stream_u64(c + 4, gpu_u64_pair(g_gp0_last_copy_sp, 0));
}

uint64_t gpu_gp0_ring_total(void) { return gp0_ring_seq; }
int gpu_gp0_ring_capacity(void) { return int(kGp0RingSize); }
int gpu_gp0_ring_max_words(void) { return 12; }

int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int max) {
  gpu_stream_fence();
  if (max <= 0 || out == nullptr || gp0_log == nullptr || gp0_ring_seq == 0) return 0;
  int n = 0;
  for (uint64_t s = oldest_held(); s < gp0_ring_seq && n < max; ++s)
    if (frame_of(s) == frame) expand_record(s, &out[n++]);
  return n;
}

void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last) {
  uint32_t f = 0, l = 0;
  gpu_stream_fence();
  if (gp0_log != nullptr && gp0_ring_seq != 0) {
    f = frame_of(oldest_held());
    l = frame_of(gp0_ring_seq - 1);
  }
  if (first) *first = f;
  if (last) *last = l;
}

// ---- Transfer histories

void gpu_a0_history_start(int x, int y, int w, int h) {
  if (a0_history_count >= kA0Max) return;
  A0Record& r = a0_history[a0_history_count];
  r = A0Record{};
  r.x = uint16_t(x);
  r.y = uint16_t(y);
  r.w = uint16_t(w);
  r.h = uint16_t(h);
  r.func = g_debug_current_func_addr;
  r.sp = gpu_guest_reg(29);
  r.ra = gpu_guest_reg(31);
  r.s1 = gpu_guest_reg(17);
  r.s2 = gpu_guest_reg(18);
  r.a0 = gpu_guest_reg(4);
  r.a1 = gpu_guest_reg(5);
  r.frame = uint32_t(s_frame_count);
  if (debug_cpu_ptr != nullptr) {
    const uint32_t p = r.sp & 0x1FFFFFFFu;
    const bool in_ram = p < 0x00800000u;
    for (uint32_t k = 0; k < 10; ++k) {
      const uint32_t a = r.sp + 4 * k;
      if (in_ram && (p & (PSX_RAM_SIZE - 1)) + 4 * k + 4 > PSX_RAM_SIZE) break;
      r.stk[k] = peek_word(a);
    }
  }
  a0_capture_slot = a0_history_count++;
}

void gpu_a0_history_word(uint32_t word) {
  if (a0_capture_slot < 0) return;
  A0Record& r = a0_history[a0_capture_slot];
  if (r.words < 4) r.fw[r.words] = word;
  ++r.words;
}

void gpu_c0_history_start(int x, int y, int w, int h) {
  if (c0_history_count_fwd >= kC0Max) return;
  C0Record& r = c0_history_fwd[c0_history_count_fwd];
  r = C0Record{uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), g_debug_current_func_addr,
               gpu_guest_reg(29), gpu_guest_reg(17), {0, 0, 0, 0}, 0};
  c0_capture_slot_fwd = c0_history_count_fwd++;
}

void gpu_c0_history_read(uint32_t value, int done) {
  if (c0_capture_slot_fwd < 0) return;
  C0Record& r = c0_history_fwd[c0_capture_slot_fwd];
  if (r.reads < 4) r.fw[r.reads] = value;
  ++r.reads;
  if (done) c0_capture_slot_fwd = -1;
}

int gpu_get_a0_count(void) { return a0_history_count; }
int gpu_get_c0_count(void) { return c0_history_count_fwd; }

int gpu_get_a0_history(int i, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* fw0,
                       uint32_t* fw1, uint32_t* words) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *x = r.x, *y = r.y, *w = r.w, *h = r.h, *fw0 = r.fw[0], *fw1 = r.fw[1], *words = r.words;
  return 1;
}

int gpu_get_a0_extra(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stk[10]) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *func = r.func, *sp = r.sp, *ra = r.ra, *s1 = r.s1;
  std::memcpy(stk, r.stk, sizeof r.stk);
  return 1;
}

int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *s2 = r.s2, *a0 = r.a0, *a1 = r.a1, *frame = r.frame;
  return 1;
}

int gpu_get_c0_history(int i, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* fw0, uint32_t* fw1, uint32_t* reads) {
  if (i < 0 || i >= c0_history_count_fwd) return 0;
  const C0Record& r = c0_history_fwd[i];
  *x = r.x, *y = r.y, *w = r.w, *h = r.h, *func = r.func, *sp = r.sp, *s1 = r.s1;
  *fw0 = r.fw[0], *fw1 = r.fw[1], *reads = r.reads;
  return 1;
}

// ---- Sprite watch

void gpu_spw_note_sighting(int clut_x, int clut_y, int u, int v, int x, int y, uint32_t colour24) {
  if (clut_x != spw_clut_x || clut_y != spw_clut_y) return;
  if ((spw_u >= 0 && u != spw_u) || (spw_v >= 0 && v != spw_v)) return;
  spw_x = x;
  spw_y = y;
  spw_frame = int64_t(uint32_t(s_frame_count));
  spw_colour = colour24;
  spw_seen_this_frame = 1;
  spw_occ_hit = 0;
}

void spw_occlude(int x, int y, int w, int h) {
  if (!spw_seen_this_frame || spw_occ_hit || !spw_occ_armed) return;
  const long long ox0 = x > spw_occ_x ? x : spw_occ_x;
  const long long oy0 = y > spw_occ_y ? y : spw_occ_y;
  const long long ox1 = (long long)x + w < (long long)spw_occ_x + spw_occ_w ? (long long)x + w
                                                                           : (long long)spw_occ_x + spw_occ_w;
  const long long oy1 = (long long)y + h < (long long)spw_occ_y + spw_occ_h ? (long long)y + h
                                                                           : (long long)spw_occ_y + spw_occ_h;
  if (ox1 <= ox0 || oy1 <= oy0) return;
  if ((ox1 - ox0) * (oy1 - oy0) * 100 < 35LL * spw_occ_w * spw_occ_h) return;
  spw_occ_hit = 1;
  spw_occ_src[0] = x, spw_occ_src[1] = y, spw_occ_src[2] = w, spw_occ_src[3] = h;
}

int gpu_sprite_watch(int clut_x, int clut_y, int u, int v) {
  spw_clut_x = int16_t(clut_x);
  spw_clut_y = int16_t(clut_y);
  spw_u = u;
  spw_v = v;
  spw_frame = -1;
  spw_active = clut_x >= 0 && clut_y >= 0;
  return spw_active;
}

int gpu_sprite_watch_occlusion(int x, int y, int w, int h) {
  spw_occ_x = x, spw_occ_y = y, spw_occ_w = w, spw_occ_h = h;
  spw_occ_armed = w > 0 && h > 0;
  return spw_occ_armed;
}

void gpu_sprite_watch_occluder(int32_t out[4]) { std::memcpy(out, spw_occ_src, sizeof spw_occ_src); }

int gpu_sprite_watch_brightness(void) {
  const int r = spw_colour & 0xFF, g = (spw_colour >> 8) & 0xFF, b = (spw_colour >> 16) & 0xFF;
  const int m = r > g ? r : g;
  return m > b ? m : b;
}

int gpu_sprite_watch_query(int max_age, int* x, int* y, int* hit) {
  if (!spw_active || spw_frame < 0) return 0;
  if (int64_t(uint32_t(s_frame_count)) - spw_frame > max_age) return 0;
  if (x) *x = spw_x;
  if (y) *y = spw_y;
  if (hit) *hit = spw_occ_hit;
  return 1;
}

// ---- Fade dimmer

uint32_t gpu_fade_dimmer_latch(void) {
  s_dim_count_last = s_dim_count;
  s_dim_sum_last = s_dim_sum;
  s_dim_count = 0;
  s_dim_sum = 0;
  return s_dim_sum_last;
}

int gpu_fade_dimmer_level(int min_count) {
  if (s_dim_count_last <= 0 || s_dim_count_last < min_count) return -1;
  return int(s_dim_sum_last / uint32_t(s_dim_count_last));
}

}  // extern "C"
