// The geometry coprocessor: register moves between the CPU record and the
// working copy, and the commands (perspective transform, normal clipping,
// lighting, colour, depth queue, averaging, matrix-vector). State: the
// command tables and the geometry generation counter; the registers
// themselves live in the CPU record. Invariant: after every command all 64
// register words are canonical (sign or zero extension as each register
// reads back, IRGB and ORGB in step with IR1-IR3, SXYP equal to SXY2).
#include "core/gte/gte.h"

#include <emmintrin.h>

#include <array>
#include <cstdio>

#include "core/gte/pgxp.h"
#include "core/gte/pgxp_shadow.h"
#include "core/timing/psx_icache.h"
#include "core/hooks/diag_hooks.h"
#include "core/gte/gte_ws_hooks.h"
#include "core/gte/gte_precision.h"

namespace Tarnwheel {
namespace GTE {

namespace {

// FLAG bits.
constexpr uint32_t F_IR1 = 1u << 24, F_IR2 = 1u << 23, F_IR3 = 1u << 22;
constexpr uint32_t F_SZ = 1u << 18, F_DIV = 1u << 17;
constexpr uint32_t F_MAC0_POS = 1u << 16, F_MAC0_NEG = 1u << 15;
constexpr uint32_t F_SX = 1u << 14, F_SY = 1u << 13, F_IR0 = 1u << 12;
constexpr uint32_t F_SUMMARY_MASK = 0x7F87E000u;
constexpr uint32_t kIrFlag[3] = {F_IR1, F_IR2, F_IR3};
constexpr uint32_t kMacPosFlag[3] = {1u << 30, 1u << 29, 1u << 28};
constexpr uint32_t kMacNegFlag[3] = {1u << 27, 1u << 26, 1u << 25};
constexpr uint32_t kColourFlag[3] = {1u << 21, 1u << 20, 1u << 19};

// The table is a constant: building it lazily behind a plain flag would race
// once a second thread projects (tests, tools).
constexpr std::array<uint8_t, 257> make_recip_table() {
  std::array<uint8_t, 257> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t j = 0x100 + i;
    uint32_t x = 0x400 - j;
    for (int k = 0; k < 3; ++k) x = ((0x80000u - j * x) * x) >> 18;
    t[i] = uint8_t(((x + 1) >> 1) - 1);
  }
  t[256] = t[255];
  return t;
}
constexpr std::array<uint8_t, 257> kRecip = make_recip_table();

inline int16_t lo16s(uint32_t w) { return int16_t(uint16_t(w)); }
inline int16_t hi16s(uint32_t w) { return int16_t(uint16_t(w >> 16)); }
inline uint32_t pack16(int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; }
inline uint32_t sext16(uint32_t w) { return uint32_t(int32_t(int16_t(uint16_t(w)))); }
// The k-th 16-bit half of a run of register words (the low half of word
// k / 2 for even k, its high half for odd k), as a signed value: one
// sign-extending halfword load instead of a word load and a shift.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "half_at reads the low half first");
inline int16_t half_at(const uint32_t* w, int k) {
  int16_t v;
  __builtin_memcpy(&v, reinterpret_cast<const unsigned char*>(w) + 2 * k, sizeof v);
  return v;
}
inline uint32_t zext16(uint32_t w) { return w & 0xFFFFu; }
// sext16 on four consecutive words (IR0-IR3) in one vector register: every
// command canonicalizes them, and the compiler's own vector form of the four
// scalar extensions takes three times the instructions.
inline __m128i sext16_x4(uint32_t* w) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  v = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
  return v;
}

// Leading bits equal to bit 31 (32 for 0 and -1). Branch-free: the low bit
// set after the shift keeps clz defined and yields 32 for an all-equal word.
inline uint32_t leading_bits(uint32_t v) {
  const uint32_t x = v ^ uint32_t(int32_t(v) >> 31);
  return uint32_t(__builtin_clz((x << 1) | 1u)) + 1;
}

// IR / 128 limited to 0..31 (0 for a zero or negative IR).
constexpr uint32_t pack_colour_bits(int16_t ir) {
  const int32_t c = ir >> 7;
  return uint32_t(c < 0 ? 0 : c > 31 ? 31 : c);
}
// The same for every IR at once, indexed by the IR's top nine bits (the
// only ones the rule looks at): every command refreshes IRGB and ORGB, and
// a shift and a byte load per channel cost less than the two-sided clamp.
constexpr std::array<uint8_t, 512> kColourBits = [] {
  std::array<uint8_t, 512> t{};
  for (uint32_t i = 0; i < 512; ++i) t[i] = uint8_t(pack_colour_bits(int16_t(uint16_t(i << 7))));
  return t;
}();
// The 5 colour bits of the IR in the low half of a register word (raw or
// canonical alike).
inline uint32_t colour_bits_of_word(uint32_t w) { return kColourBits[(w >> 7) & 0x1FF]; }
inline uint32_t packed_colour_words(uint32_t ir1, uint32_t ir2, uint32_t ir3) {
  return colour_bits_of_word(ir1) | colour_bits_of_word(ir2) << 5 | colour_bits_of_word(ir3) << 10;
}
inline uint32_t packed_colour(int16_t ir1, int16_t ir2, int16_t ir3) {
  return packed_colour_words(uint16_t(ir1), uint16_t(ir2), uint16_t(ir3));
}
// The same rule on IR0-IR3 already sign-extended in one vector register (as
// sext16_x4 leaves them), stored to both IRGB and ORGB (w[0], w[1]): every
// command refreshes the two words (those that leave IR alone when their
// groups are made canonical, RTPS/RTPT/MVMVA when they store IR), and the
// vector form takes half the instructions of three table lookups and their
// shifts. IR >> 7 is -256..255, so the 16-bit pack is exact; the clamp to
// 0..31 is the table's rule; one multiply-add places IR1, IR2, IR3 at bits
// 0, 5 and 10 (IR0 weighs 0) and one add joins the two halves. A test checks
// every IR value against the rule.
inline void store_packed_colour_x4(uint32_t* w, __m128i ir) {
  const __m128i weights = _mm_setr_epi16(0, 1, 32, 1024, 0, 1, 32, 1024);
  __m128i c = _mm_srai_epi32(ir, 7);
  c = _mm_packs_epi32(c, c);
  c = _mm_min_epi16(_mm_max_epi16(c, _mm_setzero_si128()), _mm_set1_epi16(31));
  c = _mm_madd_epi16(c, weights);  // {IR1, IR2 << 5 | IR3 << 10, same, same}
  c = _mm_add_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), c);
}

// The command bodies and the projection they share are inlined into the
// entry that moves a command's registers (exec below), so the working copy
// lives in registers instead of being stored for a call and read back; the
// named entry points call the same bodies. The loops over the three
// components are unrolled for the same reason (their small arrays then need
// no stack). Nothing changes in the arithmetic.
#define PSX_GTE_BODY __attribute__((always_inline)) static inline

// Per-command context: shift amount, lower IR limit and the FLAG bits raised
// so far (kept local so the compiler can hold them in a register).
struct Ctx {
  GTEState* s;
  int sh;
  int32_t lo;
  uint32_t flag;
};
inline Ctx ctx(GTEState* s, uint32_t cmd) {
  return Ctx{s, (cmd & (1u << 19)) ? 12 : 0, (cmd & (1u << 10)) ? 0 : -0x8000, 0};
}
// The same with the shift bit known at compile time (the command's own bit
// must match kSf): the record entries are built once per shift, so the
// shifts are constants and the MAC overflow tests of the other setting
// vanish.
template <bool kSf>
inline Ctx ctx_sf(uint32_t cmd) {
  return Ctx{nullptr, kSf ? 12 : 0, (cmd & (1u << 10)) ? 0 : -0x8000, 0};
}

inline int16_t sat_ir(Ctx& c, int64_t v, int i) {
  if (v < c.lo) {
    c.flag |= kIrFlag[i];
    return int16_t(c.lo);
  }
  if (v > 0x7FFF) {
    c.flag |= kIrFlag[i];
    return 0x7FFF;
  }
  return int16_t(v);
}
// Clamp of the interpolation distance: no lm.
inline int64_t clamp_t(Ctx& c, int64_t v, int i) {
  if (v < -0x8000) { c.flag |= kIrFlag[i]; return -0x8000; }
  if (v > 0x7FFF) { c.flag |= kIrFlag[i]; return 0x7FFF; }
  return v;
}

inline int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
// MAC0's overflow flag for a full-width result: bit 16 above the 32-bit
// range, bit 15 below it.
inline uint32_t mac0_overflow(int64_t v) {
  return v != int64_t(int32_t(v)) ? (v < 0 ? F_MAC0_NEG : F_MAC0_POS) : 0u;
}

inline void get_ir(const GTEState* s, int64_t ir[3]) {
  ir[0] = s->IR1;
  ir[1] = s->IR2;
  ir[2] = s->IR3;
}
inline void get_fc(const GTEState* s, int64_t fc[3]) {
  fc[0] = s->RFC;
  fc[1] = s->GFC;
  fc[2] = s->BFC;
}
// MAC1-3 take the low 32 bits; IR1-3 saturate from the full-width values.
inline void put_mac_ir(Ctx& c, const int64_t v[3]) {
  GTEState* s = c.s;
  s->MAC1 = low32(v[0]);
  s->MAC2 = low32(v[1]);
  s->MAC3 = low32(v[2]);
  s->IR1 = sat_ir(c, v[0], 0);
  s->IR2 = sat_ir(c, v[1], 1);
  s->IR3 = sat_ir(c, v[2], 2);
}

// FLAG with its error summary (bit 31) derived.
inline uint32_t with_summary(uint32_t f) { return f | ((f & F_SUMMARY_MASK) ? 0x80000000u : 0u); }
inline void finish(Ctx& c) { c.s->FLAG = with_summary(c.flag); }

inline uint32_t colour_channel(Ctx& c, int32_t m, int i) {
  if (m < 0) {
    c.flag |= kColourFlag[i];
    return 0;
  }
  if (m > 4095) {
    c.flag |= kColourFlag[i];
    return 0xFF;
  }
  return uint32_t(m >> 4);
}

PSX_GTE_BODY void colour_push(Ctx& c, uint32_t code_word) {
  GTEState* s = c.s;
  uint32_t r = colour_channel(c, s->MAC1, 0);
  uint32_t g = colour_channel(c, s->MAC2, 1);
  uint32_t b = colour_channel(c, s->MAC3, 2);
  s->RGB0 = s->RGB1;
  s->RGB1 = s->RGB2;
  s->RGB2 = r | g << 8 | b << 16 | (code_word & 0xFF000000u);
}

// ---- enhancement attach points ------------------------------------------
// Their state and hooks live in gte_precision.cpp; each is reached through
// one test of g_gte_precision_hooks; projections ask the widescreen engine's
// precise n-clip wish once per frame.

// Unsigned Newton-Raphson divide of the projection (gte_divide).
PSX_GTE_BODY uint32_t divide(uint32_t h, uint32_t sz3) {
  uint32_t s = uint32_t(__builtin_clz(sz3 & 0xFFFF)) - 16;
  uint64_t num = uint64_t(h) << s;
  int64_t d = int64_t(uint32_t(sz3 << s) & 0xFFFF);
  int64_t u = int64_t(kRecip[((d & 0x7FFF) + 0x40) >> 7]) + 0x101;
  int64_t d1 = (0x2000080 - d * u) >> 8;
  int64_t d2 = (0x80 + d1 * u) >> 8;
  uint64_t n = (num * uint64_t(d2) + 0x8000) >> 16;
  return n > 0x1FFFF ? 0x1FFFF : uint32_t(n);
}

// ---- geometry --------------------------------------------------------------

// What step 9 of a projection needs of its vertex: the full-width screen
// position and the new SXY2 and SZ3.
struct Projected {
  int64_t x, y;
  uint32_t word;
  uint16_t sz3;
};

// What a projection reads besides its vertex, and what one vertex gives.
// The working copy (project below, inputs gathered into ProjIn) and the
// record's own projection entry (exec_rtp, inputs read from the words
// through ProjWords) both run project_vertex, so the record path needs no
// working copy and stores only the command's final results.
struct ProjIn {
  int64_t rt_[3][3];
  int64_t tr_[3];
  int64_t ofx_, ofy_, dqa_, dqb_;
  uint32_t h_;
  int64_t rt(int i, int j) const { return rt_[i][j]; }
  int64_t tr(int i) const { return tr_[i]; }
  int64_t ofx() const { return ofx_; }
  int64_t ofy() const { return ofy_; }
  int64_t dqa() const { return dqa_; }
  int64_t dqb() const { return dqb_; }
  uint32_t h() const { return h_; }
};
// The same inputs read from the record's control words at each use. Nothing
// is gathered ahead: a three-vertex projection would hold seventeen values
// across its vertices and spill them to the stack, while a halfword load
// from the record costs no more than reloading a spill. The words are
// canonical or raw alike (each use takes the register's own bits).
struct ProjWords {
  const uint32_t* c;
  int64_t rt(int i, int j) const { return half_at(c, 3 * i + j); }
  int64_t tr(int i) const { return int32_t(c[5 + i]); }
  int64_t ofx() const { return int32_t(c[24]); }
  int64_t ofy() const { return int32_t(c[25]); }
  int64_t dqa() const { return lo16s(c[27]); }
  int64_t dqb() const { return int32_t(c[28]); }
  uint32_t h() const { return uint16_t(c[26]); }
};
struct ProjOut {
  int32_t mac[3];
  int16_t ir[3];
  uint32_t n;  // the divide's quotient, for the depth cue of the last vertex
  Projected p;
};

template <class In>
PSX_GTE_BODY ProjOut project_vertex(Ctx& c, const In& in, int16_t vx, int16_t vy, int16_t vz) {
  ProjOut o;
  int64_t s1 = in.tr(0) * 4096 + in.rt(0, 0) * vx + in.rt(0, 1) * vy + in.rt(0, 2) * vz;
  int64_t s2 = in.tr(1) * 4096 + in.rt(1, 0) * vx + in.rt(1, 1) * vy + in.rt(1, 2) * vz;
  int64_t s3 = in.tr(2) * 4096 + in.rt(2, 0) * vx + in.rt(2, 1) * vy + in.rt(2, 2) * vz;
  int64_t m1 = s1 >> c.sh, m2 = s2 >> c.sh, m3 = s3 >> c.sh;
  int64_t z12 = s3 >> 12;
  o.mac[0] = low32(m1);
  o.mac[1] = low32(m2);
  o.mac[2] = low32(m3);
  o.ir[0] = sat_ir(c, m1, 0);
  o.ir[1] = sat_ir(c, m2, 1);
  // IR3 clamps like the others but flags only on the 12-bit-shifted depth.
  o.ir[2] = int16_t(m3 < c.lo ? c.lo : m3 > 0x7FFF ? 0x7FFF : m3);
  if (z12 < -0x8000 || z12 > 0x7FFF) c.flag |= F_IR3;

  uint16_t sz3;
  if (z12 < 0) {
    sz3 = 0;
    c.flag |= F_SZ;
  } else if (z12 > 0xFFFF) {
    sz3 = 0xFFFF;
    c.flag |= F_SZ;
  } else {
    sz3 = uint16_t(z12);
  }

  uint32_t n;
  if (in.h() < 2u * sz3) {
    n = divide(in.h(), sz3);
  } else {
    n = 0x1FFFF;
    c.flag |= F_DIV;
  }
  o.n = n;

  int64_t px = int64_t(o.ir[0]) * int64_t(n);
  if (__builtin_expect(g_gte_precision_hooks & kHookWidescreen, 0)) px = ws_scale_projection_hook(px, sz3);
  int64_t x = in.ofx() + px;
  int64_t y = in.ofy() + int64_t(o.ir[1]) * int64_t(n);
  int64_t sx = x >> 16, sy = y >> 16;
  if (sx < -0x400) { sx = -0x400; c.flag |= F_SX; }
  else if (sx > 0x3FF) { sx = 0x3FF; c.flag |= F_SX; }
  if (sy < -0x400) { sy = -0x400; c.flag |= F_SY; }
  else if (sy > 0x3FF) { sy = 0x3FF; c.flag |= F_SY; }
  o.p = Projected{x, y, pack16(int16_t(sx), int16_t(sy)), sz3};
  return o;
}

// The depth cue after the last vertex: MAC0 and IR0 from the quotient.
template <class In>
PSX_GTE_BODY void project_depth_cue(Ctx& c, const In& in, uint32_t n, int32_t* mac0, int16_t* ir0) {
  int64_t m = in.dqb() + in.dqa() * int64_t(n);
  *mac0 = low32(m);
  if (m > 0x7FFFFFFFLL) {
    c.flag |= F_MAC0_POS | F_IR0;
    *ir0 = 0x1000;
  } else if (m < -0x80000000LL) {
    c.flag |= F_MAC0_NEG | F_IR0;
    *ir0 = 0;
  } else {
    int64_t t = m >> 12;
    if (t < 0) { t = 0; c.flag |= F_IR0; }
    else if (t > 0x1000) { t = 0x1000; c.flag |= F_IR0; }
    *ir0 = int16_t(t);
  }
}

PSX_GTE_BODY ProjIn proj_in(const GTEState* s) {
  return ProjIn{{{s->RT11, s->RT12, s->RT13}, {s->RT21, s->RT22, s->RT23}, {s->RT31, s->RT32, s->RT33}},
                {s->TRX, s->TRY, s->TRZ},
                s->OFX,
                s->OFY,
                s->DQA,
                s->DQB,
                s->H};
}

// One projection on the working copy: the vertex's results and both FIFOs
// pushed.
PSX_GTE_BODY Projected project(Ctx& c, int16_t vx, int16_t vy, int16_t vz, bool last) {
  GTEState* s = c.s;
  const ProjIn in = proj_in(s);
  const ProjOut o = project_vertex(c, in, vx, vy, vz);
  s->MAC1 = o.mac[0];
  s->MAC2 = o.mac[1];
  s->MAC3 = o.mac[2];
  s->IR1 = o.ir[0];
  s->IR2 = o.ir[1];
  s->IR3 = o.ir[2];
  s->SZ0 = s->SZ1;
  s->SZ1 = s->SZ2;
  s->SZ2 = s->SZ3;
  s->SZ3 = o.p.sz3;
  s->SXY0 = s->SXY1;
  s->SXY1 = s->SXY2;
  s->SXY2 = s->SXYP = o.p.word;
  if (last) project_depth_cue(c, in, o.n, &s->MAC0, &s->IR0);
  return o.p;
}

// Step 9 of a command's projections, after its last vertex (the hooks read
// nothing the later vertices change, and they run in vertex order): the
// PGXP push and the geometry-correction cache. The cache cells of all the
// vertices are addressed before any is read, so their cache misses overlap
// instead of following one another.
PSX_GTE_BODY void project_hooks(const Projected* p, int n) {
  const uint32_t hooks = g_gte_precision_hooks;
  if (__builtin_expect(!(hooks & (kHookPgxpPush | kHookGeomCache)), 1) || s_replay_sandbox) return;
  if (hooks & kHookGeomCache) {
    GeomCell* cell[3];
#pragma GCC unroll 3
    for (int i = 0; i < n; ++i) cell[i] = geom_cache_cell(p[i].word);
#pragma GCC unroll 3
    for (int i = 0; i < n; ++i) geom_cache_note(cell[i], p[i].x, p[i].y);
  }
  if (hooks & kHookPgxpPush) {
    auto clampp = [](int64_t v) -> int32_t {
      return int32_t(v < -0x10000000 ? -0x10000000 : v > 0x0FFFFFFF ? 0x0FFFFFFF : v);
    };
#pragma GCC unroll 3
    for (int i = 0; i < n; ++i) Tarnwheel::Pgxp::push_sxy(clampp(p[i].x), clampp(p[i].y), p[i].sz3, p[i].word);
  }
}

// Branch-free: depths are data. A MAC0 overflow always puts M >> 12
// outside 0..0xFFFF, so the one clamp gives OTZ and bit 18 in every case.
PSX_GTE_BODY void avsz(Ctx& c, int64_t zsf, int64_t sum) {
  GTEState* s = c.s;
  const int64_t m = zsf * sum;
  s->MAC0 = low32(m);
  const int64_t t = m >> 12;
  const int64_t otz = t < 0 ? 0 : t > 0xFFFF ? 0xFFFF : t;
  s->OTZ = uint16_t(otz);
  c.flag |= mac0_overflow(m) | (otz != t ? F_SZ : 0u);
}

// ---- lighting steps ---------------------------------------------------------

PSX_GTE_BODY void light_transform(Ctx& c, int64_t vx, int64_t vy, int64_t vz) {
  const GTEState* s = c.s;
  int64_t v[3] = {(s->L11 * vx + s->L12 * vy + s->L13 * vz) >> 12,
                  (s->L21 * vx + s->L22 * vy + s->L23 * vz) >> 12,
                  (s->L31 * vx + s->L32 * vy + s->L33 * vz) >> 12};
  put_mac_ir(c, v);
}

PSX_GTE_BODY void light_color(Ctx& c) {
  const GTEState* s = c.s;
  int64_t ir[3];
  get_ir(s, ir);
  int64_t v[3] = {(int64_t(s->RBK) * 4096 + s->LR1 * ir[0] + s->LR2 * ir[1] + s->LR3 * ir[2]) >> 12,
                  (int64_t(s->GBK) * 4096 + s->LG1 * ir[0] + s->LG2 * ir[1] + s->LG3 * ir[2]) >> 12,
                  (int64_t(s->BBK) * 4096 + s->LB1 * ir[0] + s->LB2 * ir[1] + s->LB3 * ir[2]) >> 12};
  put_mac_ir(c, v);
}

PSX_GTE_BODY void color_output(Ctx& c) {
  const GTEState* s = c.s;
  uint32_t rgb = s->RGBC;
  int64_t ir[3];
  get_ir(s, ir);
  int64_t v[3] = {(int64_t(rgb & 0xFF) * ir[0]) >> 8, (int64_t((rgb >> 8) & 0xFF) * ir[1]) >> 8,
                  (int64_t((rgb >> 16) & 0xFF) * ir[2]) >> 8};
  put_mac_ir(c, v);
  colour_push(c, rgb);
}

PSX_GTE_BODY void depth_cue_from_ir(Ctx& c) {
  const GTEState* s = c.s;
  int64_t ir[3], fc[3], v[3];
  get_ir(s, ir);
  get_fc(s, fc);
  const int64_t ir0 = s->IR0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    int64_t t = clamp_t(c, ((fc[i] << 12) - (ir[i] << 12)) >> c.sh, i);
    v[i] = ((ir[i] << 12) + t * ir0) >> c.sh;
  }
  put_mac_ir(c, v);
}

// Colour depth cue on one colour word (DPCS, DPCT).
PSX_GTE_BODY void colour_depth_cue(Ctx& c, uint32_t colour) {
  const GTEState* s = c.s;
  int64_t fc[3], v[3];
  get_fc(s, fc);
  const int64_t ir0 = s->IR0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    int64_t base = int64_t((colour >> (8 * i)) & 0xFF) << 16;
    int64_t t = clamp_t(c, ((fc[i] << 12) - base) >> c.sh, i);
    v[i] = (base + t * ir0) >> c.sh;
  }
  put_mac_ir(c, v);
  colour_push(c, c.s->RGBC);
}

PSX_GTE_BODY void vertex(const GTEState* s, int n, int64_t* x, int64_t* y, int64_t* z) {
  if (n == 0) { *x = s->VX0; *y = s->VY0; *z = s->VZ0; }
  else if (n == 1) { *x = s->VX1; *y = s->VY1; *z = s->VZ1; }
  else { *x = s->VX2; *y = s->VY2; *z = s->VZ2; }
}

PSX_GTE_BODY void ncs_one(Ctx& c, int n) {
  int64_t x, y, z;
  vertex(c.s, n, &x, &y, &z);
  light_transform(c, x, y, z);
  light_color(c);
  colour_push(c, c.s->RGBC);
}
PSX_GTE_BODY void nccs_one(Ctx& c, int n) {
  int64_t x, y, z;
  vertex(c.s, n, &x, &y, &z);
  light_transform(c, x, y, z);
  light_color(c);
  color_output(c);
}
PSX_GTE_BODY void ncds_one(Ctx& c, int n) {
  int64_t x, y, z;
  vertex(c.s, n, &x, &y, &z);
  light_transform(c, x, y, z);
  light_color(c);
  depth_cue_from_ir(c);
  color_output(c);
}

}  // namespace

const uint8_t kRecipTable[257] = {
#define R(i) kRecip[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192), R(256)
#undef R64
#undef R8
#undef R
};

// ---- per-command entry points ----------------------------------------------

PSX_GTE_BODY void rtps_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  const Projected p = project(c, s->VX0, s->VY0, s->VZ0, true);
  project_hooks(&p, 1);
  finish(c);
}

PSX_GTE_BODY void rtpt_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  const Projected p[3] = {project(c, s->VX0, s->VY0, s->VZ0, false), project(c, s->VX1, s->VY1, s->VZ1, false),
                          project(c, s->VX2, s->VY2, s->VZ2, true)};
  project_hooks(p, 3);
  finish(c);
}

// NCLIP's MAC0 from the three screen words; the working copy (nclip_cmd)
// and the record's own entry (exec_nclip) both come here.
PSX_GTE_BODY int32_t nclip_rule(Ctx& c, uint32_t sxy0, uint32_t sxy1, uint32_t sxy2) {
  int64_t x0 = lo16s(sxy0), y0 = hi16s(sxy0);
  int64_t x1 = lo16s(sxy1), y1 = hi16s(sxy1);
  int64_t x2 = lo16s(sxy2), y2 = hi16s(sxy2);
  int64_t sum = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  c.flag |= mac0_overflow(sum);
  const int32_t mac0 = low32(sum);
  s_nclip_last_native = mac0;
  s_nclip_last_precise_valid = 0;
  return mac0;
}

PSX_GTE_BODY void nclip_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  s->MAC0 = nclip_rule(c, s->SXY0, s->SXY1, s->SXY2);
  finish(c);
}

PSX_GTE_BODY void avsz3_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  avsz(c, s->ZSF3, int64_t(s->SZ1) + s->SZ2 + s->SZ3);
  finish(c);
}

PSX_GTE_BODY void avsz4_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  avsz(c, s->ZSF4, int64_t(s->SZ0) + s->SZ1 + s->SZ2 + s->SZ3);
  finish(c);
}

// A gathered matrix, as the working copy's MVMVA passes it (the record's
// entry passes an accessor that reads each element where it is used).
struct GatheredMatrix {
  const int64_t (&m)[3][3];
  int64_t at(int i, int j) const { return m[i][j]; }
};
// MVMVA's arithmetic on a matrix (at(i, j)), vector and translation: MAC_i
// from the 64-bit sums, their overflow flags (sf clear only), IR_i
// saturated from the MACs as stored. The record path (exec_mvmva) and the
// working-copy entry both come here.
template <class M>
PSX_GTE_BODY void mvmva_rows(Ctx& c, const M& m, const int64_t v[3], const int64_t t[3], int32_t mac[3],
                             int16_t ir[3]) {
  const bool sf = c.sh != 0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    const int64_t sum = t[i] * 4096 + m.at(i, 0) * v[0] + m.at(i, 1) * v[1] + m.at(i, 2) * v[2];
    mac[i] = low32(sum >> c.sh);
    if (!sf) {
      c.flag |= sum > (int64_t(1) << 35) - 1 ? kMacPosFlag[i] : 0;
      c.flag |= sum < -(int64_t(1) << 35) ? kMacNegFlag[i] : 0;
    }
    ir[i] = sat_ir(c, mac[i], i);
  }
}

PSX_GTE_BODY void mvmva_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  int64_t m[3][3] = {};
  switch ((cmd >> 17) & 3) {
    case 0:
      m[0][0] = s->RT11; m[0][1] = s->RT12; m[0][2] = s->RT13;
      m[1][0] = s->RT21; m[1][1] = s->RT22; m[1][2] = s->RT23;
      m[2][0] = s->RT31; m[2][1] = s->RT32; m[2][2] = s->RT33;
      break;
    case 1:
      m[0][0] = s->L11; m[0][1] = s->L12; m[0][2] = s->L13;
      m[1][0] = s->L21; m[1][1] = s->L22; m[1][2] = s->L23;
      m[2][0] = s->L31; m[2][1] = s->L32; m[2][2] = s->L33;
      break;
    case 2:
      m[0][0] = s->LR1; m[0][1] = s->LR2; m[0][2] = s->LR3;
      m[1][0] = s->LG1; m[1][1] = s->LG2; m[1][2] = s->LG3;
      m[2][0] = s->LB1; m[2][1] = s->LB2; m[2][2] = s->LB3;
      break;
    default:
      break;  // a matrix of zeros
  }
  int64_t v[3];
  switch ((cmd >> 15) & 3) {
    case 0: vertex(s, 0, &v[0], &v[1], &v[2]); break;
    case 1: vertex(s, 1, &v[0], &v[1], &v[2]); break;
    case 2: vertex(s, 2, &v[0], &v[1], &v[2]); break;
    default: get_ir(s, v); break;
  }
  int64_t t[3] = {0, 0, 0};
  switch ((cmd >> 13) & 3) {
    case 0: t[0] = s->TRX; t[1] = s->TRY; t[2] = s->TRZ; break;
    case 1: t[0] = s->RBK; t[1] = s->GBK; t[2] = s->BBK; break;
    case 2: get_fc(s, t); break;
    default: break;
  }
  int32_t mac[3];
  int16_t ir[3];
  mvmva_rows(c, GatheredMatrix{m}, v, t, mac, ir);
  s->MAC1 = mac[0]; s->MAC2 = mac[1]; s->MAC3 = mac[2];
  s->IR1 = ir[0]; s->IR2 = ir[1]; s->IR3 = ir[2];
  finish(c);
}

PSX_GTE_BODY void sqr_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  int64_t ir[3];
  get_ir(s, ir);
  int64_t v[3] = {(ir[0] * ir[0]) >> c.sh, (ir[1] * ir[1]) >> c.sh, (ir[2] * ir[2]) >> c.sh};
  put_mac_ir(c, v);
  finish(c);
}

PSX_GTE_BODY void op_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  int64_t d1 = s->RT11, d2 = s->RT22, d3 = s->RT33;
  int64_t ir[3];
  get_ir(s, ir);
  int64_t v[3] = {(ir[2] * d2 - ir[1] * d3) >> c.sh, (ir[0] * d3 - ir[2] * d1) >> c.sh,
                  (ir[1] * d1 - ir[0] * d2) >> c.sh};
  put_mac_ir(c, v);
  finish(c);
}

PSX_GTE_BODY void gpf_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  int64_t ir[3];
  get_ir(s, ir);
  const int64_t ir0 = s->IR0;
  int64_t v[3] = {(ir0 * ir[0]) >> c.sh, (ir0 * ir[1]) >> c.sh, (ir0 * ir[2]) >> c.sh};
  put_mac_ir(c, v);
  colour_push(c, s->RGBC);
  finish(c);
}

PSX_GTE_BODY void gpl_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  int64_t ir[3];
  get_ir(s, ir);
  const int64_t ir0 = s->IR0;
  // The sum is formed in 32 bits.
  int64_t v[3] = {low32(int64_t(s->MAC1) + ((ir0 * ir[0]) >> c.sh)),
                  low32(int64_t(s->MAC2) + ((ir0 * ir[1]) >> c.sh)),
                  low32(int64_t(s->MAC3) + ((ir0 * ir[2]) >> c.sh))};
  put_mac_ir(c, v);
  colour_push(c, s->RGBC);
  finish(c);
}

PSX_GTE_BODY void intpl_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  depth_cue_from_ir(c);
  colour_push(c, s->RGBC);
  finish(c);
}

PSX_GTE_BODY void ncs_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  ncs_one(c, 0);
  finish(c);
}
PSX_GTE_BODY void nct_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  for (int n = 0; n < 3; ++n) ncs_one(c, n);
  finish(c);
}
PSX_GTE_BODY void nccs_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  nccs_one(c, 0);
  finish(c);
}
PSX_GTE_BODY void ncct_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  for (int n = 0; n < 3; ++n) nccs_one(c, n);
  finish(c);
}
PSX_GTE_BODY void ncds_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  ncds_one(c, 0);
  finish(c);
}
PSX_GTE_BODY void ncdt_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  for (int n = 0; n < 3; ++n) ncds_one(c, n);
  finish(c);
}
PSX_GTE_BODY void cc_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  light_color(c);
  color_output(c);
  finish(c);
}
PSX_GTE_BODY void cdp_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  light_color(c);
  depth_cue_from_ir(c);
  color_output(c);
  finish(c);
}
PSX_GTE_BODY void dpcs_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  colour_depth_cue(c, s->RGBC);
  finish(c);
}
PSX_GTE_BODY void dpct_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  for (int n = 0; n < 3; ++n) colour_depth_cue(c, s->RGB0);
  finish(c);
}
PSX_GTE_BODY void dpcl_cmd(GTEState* s, uint32_t cmd) {
  Ctx c = ctx(s, cmd);
  const bool lm = (cmd >> 10) & 1;
  int64_t ir[3], fc[3], v[3];
  get_ir(s, ir);
  get_fc(s, fc);
  const int64_t ir0 = s->IR0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    int32_t col = int32_t((s->RGBC >> (8 * i)) & 0xFF);
    int32_t p = col * int32_t(ir[i]);
    int64_t q = int64_t(p >> 8) * 4096;  // low 8 bits of the product dropped
    if (lm && p < 0) {
      q = 0;
      c.flag |= kIrFlag[i];
    }
    int64_t t = clamp_t(c, ((fc[i] << 12) - q) >> c.sh, i);
    v[i] = (q + t * ir0) >> c.sh;
  }
  put_mac_ir(c, v);
  colour_push(c, s->RGBC);
  finish(c);
}

// ---- register access on a working copy --------------------------------------

uint32_t gte_divide(uint32_t h, uint32_t sz3) { return divide(h, sz3); }

void gte_rtps(GTEState* s, uint32_t cmd) { rtps_cmd(s, cmd); }
void gte_rtpt(GTEState* s, uint32_t cmd) { rtpt_cmd(s, cmd); }
void gte_nclip(GTEState* s, uint32_t cmd) { nclip_cmd(s, cmd); }
void gte_avsz3(GTEState* s, uint32_t cmd) { avsz3_cmd(s, cmd); }
void gte_avsz4(GTEState* s, uint32_t cmd) { avsz4_cmd(s, cmd); }
void gte_nccs(GTEState* s, uint32_t cmd) { nccs_cmd(s, cmd); }
void gte_ncct(GTEState* s, uint32_t cmd) { ncct_cmd(s, cmd); }
void gte_ncds(GTEState* s, uint32_t cmd) { ncds_cmd(s, cmd); }
void gte_ncdt(GTEState* s, uint32_t cmd) { ncdt_cmd(s, cmd); }
void gte_ncs(GTEState* s, uint32_t cmd) { ncs_cmd(s, cmd); }
void gte_nct(GTEState* s, uint32_t cmd) { nct_cmd(s, cmd); }
void gte_cdp(GTEState* s, uint32_t cmd) { cdp_cmd(s, cmd); }
void gte_cc(GTEState* s, uint32_t cmd) { cc_cmd(s, cmd); }
void gte_dpcs(GTEState* s, uint32_t cmd) { dpcs_cmd(s, cmd); }
void gte_dpct(GTEState* s, uint32_t cmd) { dpct_cmd(s, cmd); }
void gte_dpcl(GTEState* s, uint32_t cmd) { dpcl_cmd(s, cmd); }
void gte_intpl(GTEState* s, uint32_t cmd) { intpl_cmd(s, cmd); }
void gte_mvmva(GTEState* s, uint32_t cmd) { mvmva_cmd(s, cmd); }
void gte_op(GTEState* s, uint32_t cmd) { op_cmd(s, cmd); }
void gte_sqr(GTEState* s, uint32_t cmd) { sqr_cmd(s, cmd); }
void gte_gpf(GTEState* s, uint32_t cmd) { gpf_cmd(s, cmd); }
void gte_gpl(GTEState* s, uint32_t cmd) { gpl_cmd(s, cmd); }

uint32_t gte_mfc2(const GTEState* s, uint32_t reg) {
  switch (reg & 0xFF) {
    case 0: return pack16(s->VX0, s->VY0);
    case 1: return uint16_t(s->VZ0);
    case 2: return pack16(s->VX1, s->VY1);
    case 3: return uint16_t(s->VZ1);
    case 4: return pack16(s->VX2, s->VY2);
    case 5: return uint16_t(s->VZ2);
    case 6: return s->RGBC;
    case 7: return s->OTZ;
    case 8: return uint32_t(int32_t(s->IR0));
    case 9: return uint32_t(int32_t(s->IR1));
    case 10: return uint32_t(int32_t(s->IR2));
    case 11: return uint32_t(int32_t(s->IR3));
    case 12: return s->SXY0;
    case 13: return s->SXY1;
    case 14: return s->SXY2;
    case 15: return s->SXYP;
    case 16: return s->SZ0;
    case 17: return s->SZ1;
    case 18: return s->SZ2;
    case 19: return s->SZ3;
    case 20: return s->RGB0;
    case 21: return s->RGB1;
    case 22: return s->RGB2;
    case 23: return 0;
    case 24: return uint32_t(s->MAC0);
    case 25: return uint32_t(s->MAC1);
    case 26: return uint32_t(s->MAC2);
    case 27: return uint32_t(s->MAC3);
    case 28:
    case 29: return packed_colour(s->IR1, s->IR2, s->IR3);
    case 30: return s->LZCS;
    case 31: return s->LZCR;
    default: return 0;
  }
}

void gte_mtc2(GTEState* s, uint32_t reg, uint32_t v) {
  switch (reg & 0xFF) {
    case 0: s->VX0 = lo16s(v); s->VY0 = hi16s(v); break;
    case 1: s->VZ0 = lo16s(v); break;
    case 2: s->VX1 = lo16s(v); s->VY1 = hi16s(v); break;
    case 3: s->VZ1 = lo16s(v); break;
    case 4: s->VX2 = lo16s(v); s->VY2 = hi16s(v); break;
    case 5: s->VZ2 = lo16s(v); break;
    case 6: s->RGBC = v; break;
    case 7: s->OTZ = uint16_t(v); break;
    case 8: s->IR0 = lo16s(v); break;
    case 9: s->IR1 = lo16s(v); break;
    case 10: s->IR2 = lo16s(v); break;
    case 11: s->IR3 = lo16s(v); break;
    case 12: s->SXY0 = v; break;
    case 13: s->SXY1 = v; break;
    case 14: s->SXY2 = s->SXYP = v; break;
    case 15:
      s->SXY0 = s->SXY1;
      s->SXY1 = s->SXY2;
      s->SXY2 = s->SXYP = v;
      break;
    case 16: s->SZ0 = uint16_t(v); break;
    case 17: s->SZ1 = uint16_t(v); break;
    case 18: s->SZ2 = uint16_t(v); break;
    case 19: s->SZ3 = uint16_t(v); break;
    case 20: s->RGB0 = v; break;
    case 21: s->RGB1 = v; break;
    case 22: s->RGB2 = v; break;
    case 24: s->MAC0 = int32_t(v); break;
    case 25: s->MAC1 = int32_t(v); break;
    case 26: s->MAC2 = int32_t(v); break;
    case 27: s->MAC3 = int32_t(v); break;
    case 28:
      s->IR1 = int16_t((v & 0x1F) << 7);
      s->IR2 = int16_t(((v >> 5) & 0x1F) << 7);
      s->IR3 = int16_t(((v >> 10) & 0x1F) << 7);
      break;
    case 30: s->LZCS = v; s->LZCR = leading_bits(v); break;
    default: break;  // 23, 29, 31 and out of range
  }
}

uint32_t gte_cfc2(const GTEState* s, uint32_t reg) {
  switch (reg & 0xFF) {
    case 0: return pack16(s->RT11, s->RT12);
    case 1: return pack16(s->RT13, s->RT21);
    case 2: return pack16(s->RT22, s->RT23);
    case 3: return pack16(s->RT31, s->RT32);
    case 4: return uint16_t(s->RT33);
    case 5: return uint32_t(s->TRX);
    case 6: return uint32_t(s->TRY);
    case 7: return uint32_t(s->TRZ);
    case 8: return pack16(s->L11, s->L12);
    case 9: return pack16(s->L13, s->L21);
    case 10: return pack16(s->L22, s->L23);
    case 11: return pack16(s->L31, s->L32);
    case 12: return uint16_t(s->L33);
    case 13: return uint32_t(s->RBK);
    case 14: return uint32_t(s->GBK);
    case 15: return uint32_t(s->BBK);
    case 16: return pack16(s->LR1, s->LR2);
    case 17: return pack16(s->LR3, s->LG1);
    case 18: return pack16(s->LG2, s->LG3);
    case 19: return pack16(s->LB1, s->LB2);
    case 20: return uint16_t(s->LB3);
    case 21: return uint32_t(s->RFC);
    case 22: return uint32_t(s->GFC);
    case 23: return uint32_t(s->BFC);
    case 24: return uint32_t(s->OFX);
    case 25: return uint32_t(s->OFY);
    case 26: return s->H;
    case 27: return uint32_t(int32_t(s->DQA));
    case 28: return uint32_t(s->DQB);
    case 29: return uint32_t(int32_t(s->ZSF3));
    case 30: return uint32_t(int32_t(s->ZSF4));
    case 31: return s->FLAG;
    default: return 0;
  }
}

void gte_ctc2(GTEState* s, uint32_t reg, uint32_t v) {
  switch (reg & 0xFF) {
    case 0: s->RT11 = lo16s(v); s->RT12 = hi16s(v); break;
    case 1: s->RT13 = lo16s(v); s->RT21 = hi16s(v); break;
    case 2: s->RT22 = lo16s(v); s->RT23 = hi16s(v); break;
    case 3: s->RT31 = lo16s(v); s->RT32 = hi16s(v); break;
    case 4: s->RT33 = lo16s(v); break;
    case 5: s->TRX = int32_t(v); break;
    case 6: s->TRY = int32_t(v); break;
    case 7: s->TRZ = int32_t(v); break;
    case 8: s->L11 = lo16s(v); s->L12 = hi16s(v); break;
    case 9: s->L13 = lo16s(v); s->L21 = hi16s(v); break;
    case 10: s->L22 = lo16s(v); s->L23 = hi16s(v); break;
    case 11: s->L31 = lo16s(v); s->L32 = hi16s(v); break;
    case 12: s->L33 = lo16s(v); break;
    case 13: s->RBK = int32_t(v); break;
    case 14: s->GBK = int32_t(v); break;
    case 15: s->BBK = int32_t(v); break;
    case 16: s->LR1 = lo16s(v); s->LR2 = hi16s(v); break;
    case 17: s->LR3 = lo16s(v); s->LG1 = hi16s(v); break;
    case 18: s->LG2 = lo16s(v); s->LG3 = hi16s(v); break;
    case 19: s->LB1 = lo16s(v); s->LB2 = hi16s(v); break;
    case 20: s->LB3 = lo16s(v); break;
    case 21: s->RFC = int32_t(v); break;
    case 22: s->GFC = int32_t(v); break;
    case 23: s->BFC = int32_t(v); break;
    case 24: s->OFX = int32_t(v); break;
    case 25: s->OFY = int32_t(v); break;
    case 26: s->H = uint16_t(v); break;
    case 27: s->DQA = lo16s(v); break;
    case 28: s->DQB = int32_t(v); break;
    case 29: s->ZSF3 = lo16s(v); break;
    case 30: s->ZSF4 = lo16s(v); break;
    case 31: s->FLAG = v & 0x7FFFF000u; break;
    default: break;
  }
}

// ---- CPU record <-> working copy --------------------------------------------

namespace {

// Register groups moved between the record and a working copy. A command
// loads the groups it reads or writes and stores the groups it writes; FLAG
// is always written.
enum : uint32_t {
  G_V = 1u << 0,     // VXY0..VZ2
  G_RGB = 1u << 1,   // RGBC, RGB0..RGB2
  G_OTZ = 1u << 2,
  G_IR = 1u << 3,    // IR0..IR3 (and the packed IRGB/ORGB on store)
  G_SXY = 1u << 4,   // SXY0..SXYP
  G_SZ = 1u << 5,
  G_MAC = 1u << 6,
  G_LZC = 1u << 7,
  G_RTTR = 1u << 8,  // rotation and translation
  G_L = 1u << 9,
  G_BK = 1u << 10,
  G_LCM = 1u << 11,
  G_FC = 1u << 12,
  G_PROJ = 1u << 13,  // OFX, OFY, H, DQA, DQB
  G_ZSF = 1u << 14,
  G_RES1 = 1u << 15,  // always 0: never loaded, cleared on store
  G_ALL = 0xFFFF,
};

template <uint32_t g>
inline void load_groups(const CPUState* cpu, GTEState* s) {
  const uint32_t* d = cpu->gte_data;
  const uint32_t* c = cpu->gte_ctrl;
  if constexpr ((g & G_V) != 0) {
    s->VX0 = lo16s(d[0]); s->VY0 = hi16s(d[0]); s->VZ0 = lo16s(d[1]);
    s->VX1 = lo16s(d[2]); s->VY1 = hi16s(d[2]); s->VZ1 = lo16s(d[3]);
    s->VX2 = lo16s(d[4]); s->VY2 = hi16s(d[4]); s->VZ2 = lo16s(d[5]);
  }
  if constexpr ((g & G_RGB) != 0) {
    s->RGBC = d[6];
    s->RGB0 = d[20]; s->RGB1 = d[21]; s->RGB2 = d[22];
  }
  if constexpr ((g & G_OTZ) != 0) s->OTZ = uint16_t(d[7]);
  if constexpr ((g & G_IR) != 0) {
    s->IR0 = lo16s(d[8]); s->IR1 = lo16s(d[9]); s->IR2 = lo16s(d[10]); s->IR3 = lo16s(d[11]);
  }
  if constexpr ((g & G_SXY) != 0) {
    s->SXY0 = d[12]; s->SXY1 = d[13]; s->SXY2 = s->SXYP = d[14];
  }
  if constexpr ((g & G_SZ) != 0) {
    s->SZ0 = uint16_t(d[16]); s->SZ1 = uint16_t(d[17]); s->SZ2 = uint16_t(d[18]); s->SZ3 = uint16_t(d[19]);
  }
  if constexpr ((g & G_MAC) != 0) {
    s->MAC0 = int32_t(d[24]); s->MAC1 = int32_t(d[25]); s->MAC2 = int32_t(d[26]); s->MAC3 = int32_t(d[27]);
  }
  if constexpr ((g & G_LZC) != 0) {
    s->LZCS = d[30];
    s->LZCR = leading_bits(d[30]);
  }
  if constexpr ((g & G_RTTR) != 0) {
    s->RT11 = lo16s(c[0]); s->RT12 = hi16s(c[0]); s->RT13 = lo16s(c[1]); s->RT21 = hi16s(c[1]);
    s->RT22 = lo16s(c[2]); s->RT23 = hi16s(c[2]); s->RT31 = lo16s(c[3]); s->RT32 = hi16s(c[3]);
    s->RT33 = lo16s(c[4]);
    s->TRX = int32_t(c[5]); s->TRY = int32_t(c[6]); s->TRZ = int32_t(c[7]);
  }
  if constexpr ((g & G_L) != 0) {
    s->L11 = lo16s(c[8]); s->L12 = hi16s(c[8]); s->L13 = lo16s(c[9]); s->L21 = hi16s(c[9]);
    s->L22 = lo16s(c[10]); s->L23 = hi16s(c[10]); s->L31 = lo16s(c[11]); s->L32 = hi16s(c[11]);
    s->L33 = lo16s(c[12]);
  }
  if constexpr ((g & G_BK) != 0) {
    s->RBK = int32_t(c[13]); s->GBK = int32_t(c[14]); s->BBK = int32_t(c[15]);
  }
  if constexpr ((g & G_LCM) != 0) {
    s->LR1 = lo16s(c[16]); s->LR2 = hi16s(c[16]); s->LR3 = lo16s(c[17]); s->LG1 = hi16s(c[17]);
    s->LG2 = lo16s(c[18]); s->LG3 = hi16s(c[18]); s->LB1 = lo16s(c[19]); s->LB2 = hi16s(c[19]);
    s->LB3 = lo16s(c[20]);
  }
  if constexpr ((g & G_FC) != 0) {
    s->RFC = int32_t(c[21]); s->GFC = int32_t(c[22]); s->BFC = int32_t(c[23]);
  }
  if constexpr ((g & G_PROJ) != 0) {
    s->OFX = int32_t(c[24]); s->OFY = int32_t(c[25]);
    s->H = uint16_t(c[26]);
    s->DQA = lo16s(c[27]);
    s->DQB = int32_t(c[28]);
  }
  if constexpr ((g & G_ZSF) != 0) {
    s->ZSF3 = lo16s(c[29]); s->ZSF4 = lo16s(c[30]);
  }
  s->FLAG = c[31] & 0x7FFFF000u;
}

// IR0-IR3 of a command's results into the record, sign-extended, with IRGB
// and ORGB: one vector store and the vector colour rule instead of four
// stores and three table lookups.
inline void store_ir_words(uint32_t* d, int16_t ir0, int16_t ir1, int16_t ir2, int16_t ir3) {
  const __m128i ir = _mm_setr_epi32(ir0, ir1, ir2, ir3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), ir);
  store_packed_colour_x4(d + 28, ir);
}

template <uint32_t g>
inline void store_groups(const GTEState* s, CPUState* cpu) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  if constexpr ((g & G_V) != 0) {
    d[0] = pack16(s->VX0, s->VY0); d[1] = uint16_t(s->VZ0);
    d[2] = pack16(s->VX1, s->VY1); d[3] = uint16_t(s->VZ1);
    d[4] = pack16(s->VX2, s->VY2); d[5] = uint16_t(s->VZ2);
  }
  if constexpr ((g & G_RGB) != 0) {
    d[6] = s->RGBC;
    d[20] = s->RGB0; d[21] = s->RGB1; d[22] = s->RGB2;
  }
  if constexpr ((g & G_OTZ) != 0) d[7] = s->OTZ;
  if constexpr ((g & G_IR) != 0) {
    store_ir_words(d, s->IR0, s->IR1, s->IR2, s->IR3);
  }
  if constexpr ((g & G_SXY) != 0) {
    d[12] = s->SXY0; d[13] = s->SXY1; d[14] = s->SXY2; d[15] = s->SXYP;
  }
  if constexpr ((g & G_SZ) != 0) {
    d[16] = s->SZ0; d[17] = s->SZ1; d[18] = s->SZ2; d[19] = s->SZ3;
  }
  if constexpr ((g & G_MAC) != 0) {
    d[24] = uint32_t(s->MAC0); d[25] = uint32_t(s->MAC1); d[26] = uint32_t(s->MAC2); d[27] = uint32_t(s->MAC3);
  }
  if constexpr ((g & G_LZC) != 0) {
    d[30] = s->LZCS;
    d[31] = s->LZCR;
  }
  if constexpr ((g & G_RES1) != 0) d[23] = 0;
  if constexpr ((g & G_RTTR) != 0) {
    c[0] = pack16(s->RT11, s->RT12); c[1] = pack16(s->RT13, s->RT21);
    c[2] = pack16(s->RT22, s->RT23); c[3] = pack16(s->RT31, s->RT32);
    c[4] = uint16_t(s->RT33);
    c[5] = uint32_t(s->TRX); c[6] = uint32_t(s->TRY); c[7] = uint32_t(s->TRZ);
  }
  if constexpr ((g & G_L) != 0) {
    c[8] = pack16(s->L11, s->L12); c[9] = pack16(s->L13, s->L21);
    c[10] = pack16(s->L22, s->L23); c[11] = pack16(s->L31, s->L32);
    c[12] = uint16_t(s->L33);
  }
  if constexpr ((g & G_BK) != 0) {
    c[13] = uint32_t(s->RBK); c[14] = uint32_t(s->GBK); c[15] = uint32_t(s->BBK);
  }
  if constexpr ((g & G_LCM) != 0) {
    c[16] = pack16(s->LR1, s->LR2); c[17] = pack16(s->LR3, s->LG1);
    c[18] = pack16(s->LG2, s->LG3); c[19] = pack16(s->LB1, s->LB2);
    c[20] = uint16_t(s->LB3);
  }
  if constexpr ((g & G_FC) != 0) {
    c[21] = uint32_t(s->RFC); c[22] = uint32_t(s->GFC); c[23] = uint32_t(s->BFC);
  }
  if constexpr ((g & G_PROJ) != 0) {
    c[24] = uint32_t(s->OFX); c[25] = uint32_t(s->OFY);
    c[26] = s->H;
    c[27] = uint32_t(int32_t(s->DQA));
    c[28] = uint32_t(s->DQB);
  }
  if constexpr ((g & G_ZSF) != 0) {
    c[29] = uint32_t(int32_t(s->ZSF3)); c[30] = uint32_t(int32_t(s->ZSF4));
  }
  c[31] = s->FLAG;
}

// The zero-extended single words of the given groups (VZ0-VZ2, OTZ, RT33,
// L33, LB3, H), each passed to f: the one list of them.
template <uint32_t g, class F>
inline void zext_words(CPUState* cpu, F f) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  if constexpr ((g & G_V) != 0) {
    f(d[1]);
    f(d[3]);
    f(d[5]);
  }
  if constexpr ((g & G_OTZ) != 0) f(d[7]);
  if constexpr ((g & G_RTTR) != 0) f(c[4]);
  if constexpr ((g & G_L) != 0) f(c[12]);
  if constexpr ((g & G_LCM) != 0) f(c[20]);
  if constexpr ((g & G_PROJ) != 0) f(c[26]);
}

// Those words, each with its high half cleared.
template <uint32_t g>
[[gnu::noinline, gnu::cold]] void clear_high_halves(CPUState* cpu) {
  zext_words<g>(cpu, [](uint32_t& w) { w = zext16(w); });
}

// The words of the given groups brought to canonical form in place, as a
// load and store of those groups would leave them; FLAG is left alone
// (every command writes it).
template <uint32_t g>
inline void canonicalize_groups(CPUState* cpu) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  // The zero-extended single words are tested together and written only
  // when one has a high half set: one load each (which also brings its
  // cache line in early) instead of a read-modify-write each, and no store
  // in the usual case, since every entry here leaves them canonical.
  uint32_t high = 0;
  zext_words<g>(cpu, [&high](const uint32_t& w) { high |= w; });
  if (__builtin_expect(high >> 16, 0)) clear_high_halves<g>(cpu);
  if constexpr ((g & G_IR) != 0) {
    store_packed_colour_x4(d + 28, sext16_x4(d + 8));
  }
  if constexpr ((g & G_RES1) != 0) d[23] = 0;
  if constexpr ((g & G_SXY) != 0) d[15] = d[14];
  if constexpr ((g & G_SZ) != 0) {
    // One vector AND: the compiler otherwise merges the four word stores
    // into a vector it builds lane by lane.
    __m128i* sz = reinterpret_cast<__m128i*>(d + 16);
    _mm_storeu_si128(sz, _mm_and_si128(_mm_loadu_si128(sz), _mm_set1_epi32(0xFFFF)));
  }
  if constexpr ((g & G_LZC) != 0) d[31] = leading_bits(d[30]);
  if constexpr ((g & G_PROJ) != 0) c[27] = sext16(c[27]);
  if constexpr ((g & G_ZSF) != 0) {
    c[29] = sext16(c[29]); c[30] = sext16(c[30]);
  }
}

}  // namespace

void gte_load_state(const CPUState* cpu, GTEState* s) { load_groups<G_ALL>(cpu, s); }
void gte_store_state(const GTEState* s, CPUState* cpu) { store_groups<G_ALL>(s, cpu); }

using Exec = void (*)(CPUState*, uint32_t);

// One command on the record: load what it reads or writes, run, store what it
// writes. Translated code may have left any word in a raw form, so the groups
// the command does not write are brought to canonical form in place: after a
// command the whole block is canonical, as if every register had been stored.
// Groups the command does not touch are fixed first, off its critical path;
// groups it only reads are fixed after it has read them.
template <void (*Fn)(GTEState*, uint32_t), uint32_t R, uint32_t W>
__attribute__((always_inline)) inline void exec_body(CPUState* cpu, uint32_t command) {
  canonicalize_groups<G_ALL & ~(R | W)>(cpu);
  GTEState s;
  load_groups<R | W>(cpu, &s);
  Fn(&s, command);
  store_groups<W>(&s, cpu);
  canonicalize_groups<R & ~W>(cpu);
}

// The machine's GTE timing table, read once at start-up (the table behind
// psx_gte_cmd_latency is a constant), so a command's charge is a byte load
// instead of a call into another module.
const std::array<uint8_t, 64> kLatency = [] {
  std::array<uint8_t, 64> t{};
  for (uint32_t code = 0; code < 64; ++code) t[code] = uint8_t(psx_gte_cmd_latency(code));
  return t;
}();

// The command's time (psx_gte_set): waits out the previous command, then
// marks the GTE busy for this one. The wait stays out of line, so a command
// body keeps no registers saved for it. Each entry below ends with it, so
// gte_execute hands over to the entry with a jump. Each entry serves one
// function code and passes it as a constant, so the latency is one load.
inline void charge(CPUState* cpu, uint32_t code) {
  const uint32_t latency = kLatency[code & 0x3F];
  if (__builtin_expect(psx_cycle_count < cpu->gte_ready, 0)) psx_gte_set(cpu, latency);
  else cpu->gte_ready = psx_cycle_count + latency;
}

template <uint32_t kCode, void (*Fn)(GTEState*, uint32_t), uint32_t R, uint32_t W>
void exec(CPUState* cpu, uint32_t command) {
  exec_body<Fn, R, W>(cpu, command);
  charge(cpu, kCode);
}

constexpr uint32_t PROJECT_R = G_V | G_RTTR | G_PROJ | G_SXY | G_SZ;
constexpr uint32_t PROJECT_W = G_MAC | G_IR | G_SXY | G_SZ;

// RTPS and RTPT straight on the record's words, as MVMVA below: the rotation,
// translation and projection constants are read from the words where used
// (ProjWords) and each vertex runs project_vertex, the working copy's own arithmetic (a test
// runs both on the same records). Only the final FIFOs, MAC, IR and FLAG are
// stored; every other word is brought to canonical form as exec would leave
// it. They first tell the widescreen layer that this frame projects (outside
// the replay sandbox); the other commands skip the test.
template <uint32_t kVertices, bool kSf>
void exec_rtp_sf(CPUState* cpu, uint32_t command) {
  if (!s_replay_sandbox) {
    psx_ws_note_gte_project(kVertices);
    nclip_wish_note_projection();
  }
  constexpr uint32_t R = PROJECT_R, W = PROJECT_W;
  canonicalize_groups<G_ALL & ~(R | W)>(cpu);
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  const ProjWords in{c};
  Ctx x = ctx_sf<kSf>(command);
  // The FIFOs move first, and each vertex's screen words go in as soon as
  // it is projected (what it reads lies elsewhere in the block).
  if constexpr (kVertices == 1) {
    d[16] = zext16(d[17]);
    d[17] = zext16(d[18]);
    d[18] = zext16(d[19]);
    d[12] = d[13];
    d[13] = d[14];
  } else {
    d[16] = zext16(d[19]);
  }
  ProjOut last;
  Projected p[kVertices];
#pragma GCC unroll 3
  for (uint32_t v = 0; v < kVertices; ++v) {
    last = project_vertex(x, in, half_at(d, 4 * v), half_at(d, 4 * v + 1), half_at(d, 4 * v + 2));
    p[v] = last.p;
    d[20 - kVertices + v] = last.p.sz3;
    if (v + 1 < kVertices) d[12 + v] = last.p.word;
    else d[14] = d[15] = last.p.word;
    // The next vertex reads its constants from the record again rather
    // than from registers saved across this one (which would spill).
    asm("" ::: "memory");
  }
  int32_t mac0;
  int16_t ir0;
  project_depth_cue(x, in, last.n, &mac0, &ir0);
  project_hooks(p, int(kVertices));
  canonicalize_groups<R & ~W>(cpu);
  store_ir_words(d, ir0, last.ir[0], last.ir[1], last.ir[2]);
  d[24] = uint32_t(mac0);
  d[25] = uint32_t(last.mac[0]);
  d[26] = uint32_t(last.mac[1]);
  d[27] = uint32_t(last.mac[2]);
  c[31] = with_summary(x.flag);
  charge(cpu, kVertices == 1 ? 0x01 : 0x30);
}

// One body per setting of the shift bit; the bit picks it per call.
template <uint32_t kVertices>
void exec_rtp(CPUState* cpu, uint32_t command) {
  if (command & (1u << 19)) exec_rtp_sf<kVertices, true>(cpu, command);
  else exec_rtp_sf<kVertices, false>(cpu, command);
}

// NCLIP straight on the record's words: it reads the three screen words and
// writes MAC0 and FLAG, so nothing else moves; every other word is brought to
// canonical form as exec would leave it. Then its precise facing sign when
// asked for.
void exec_nclip(CPUState* cpu, uint32_t command) {
  canonicalize_groups<G_ALL & ~(G_SXY | G_MAC)>(cpu);
  uint32_t* d = cpu->gte_data;
  Ctx x = ctx(nullptr, command);
  const uint32_t sxy0 = d[12], sxy1 = d[13], sxy2 = d[14];
  d[15] = sxy2;
  d[24] = uint32_t(nclip_rule(x, sxy0, sxy1, sxy2));
  cpu->gte_ctrl[31] = with_summary(x.flag);
  if (__builtin_expect(g_gte_precision_hooks & kHookNclip, 0)) nclip_precise(sxy0, sxy1, sxy2);
  charge(cpu, 0x06);
}

// MVMVA straight on the record's words. The three matrices share one word
// layout (five words from control register 0, 8 or 16) and so do the three
// translations (three words from 5, 13 or 21), so the selectors become two
// pointers (a block of zero words for selector 3) and nothing else is
// gathered into a working copy. Every word but the outputs is brought to
// canonical form as exec would leave it; the arithmetic is mvmva_rows, as
// for the working copy (a test runs both on the same records and words).
constexpr uint32_t kZeroWords[5] = {};
template <bool kSf>
void exec_mvmva_sf(CPUState* cpu, uint32_t command) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  const uint32_t mx = (command >> 17) & 3, vx = (command >> 15) & 3, tx = (command >> 13) & 3;
  const uint32_t* mw = mx == 3 ? kZeroWords : c + 8 * mx;
  const uint32_t* tw = tx == 3 ? kZeroWords : c + 5 + 8 * tx;
  // Each element is loaded where its row uses it: gathered ahead, the nine
  // would not fit the registers beside the rest and some would be spilled.
  struct RecordMatrix {
    const uint32_t* w;
    int64_t at(int i, int j) const {
      if (j == 0 && i > 0) asm("" ::: "memory");  // keeps the row's loads in the row
      return half_at(w, 3 * i + j);
    }
  };
  const int64_t t[3] = {int32_t(tw[0]), int32_t(tw[1]), int32_t(tw[2])};
  int64_t v[3];
  if (vx == 3) {
    v[0] = lo16s(d[9]); v[1] = lo16s(d[10]); v[2] = lo16s(d[11]);
  } else {
    v[0] = half_at(d, 4 * vx); v[1] = half_at(d, 4 * vx + 1); v[2] = half_at(d, 4 * vx + 2);
  }
  Ctx x = ctx_sf<kSf>(command);
  int32_t mac[3];
  int16_t ir[3];
  mvmva_rows(x, RecordMatrix{mw}, v, t, mac, ir);
  canonicalize_groups<G_ALL & ~(G_MAC | G_IR)>(cpu);
  store_ir_words(d, int16_t(d[8]), ir[0], ir[1], ir[2]);
  d[25] = uint32_t(mac[0]); d[26] = uint32_t(mac[1]); d[27] = uint32_t(mac[2]);
  c[31] = with_summary(x.flag);
  charge(cpu, 0x12);
}

void exec_mvmva(CPUState* cpu, uint32_t command) {
  if (command & (1u << 19)) exec_mvmva_sf<true>(cpu, command);
  else exec_mvmva_sf<false>(cpu, command);
}

constexpr uint32_t LIGHT = G_V | G_L | G_BK | G_LCM | G_RGB;
constexpr uint32_t COLOUR_OUT = G_MAC | G_IR | G_RGB;

// The entry of the codes the GTE lacks: the run ends with a report. Out of
// line and cold, and in the table like any command, so gte_execute tests
// nothing before its jump.
[[noreturn, gnu::noinline, gnu::cold]] void unknown_command(CPUState* cpu, uint32_t command) {
  char reason[96];
  std::snprintf(reason, sizeof reason, "GTE: unknown command 0x%08X at pc 0x%08X", command, cpu ? cpu->pc : 0u);
  if (FILE* f = std::fopen("psx_crash.txt", "w")) {
    std::fprintf(f, "%s\n", reason);
    std::fclose(f);
  }
  psx_fatal_halt(reason);
}

// What each command reads and writes.
constexpr Exec command_exec(uint32_t code) {
  switch (code) {
    case 0x01: return exec_rtp<1>;
    case 0x06: return exec_nclip;
    case 0x0C: return exec<0x0C, op_cmd, G_IR | G_RTTR, G_MAC | G_IR>;
    case 0x10: return exec<0x10, dpcs_cmd, G_RGB | G_FC | G_IR, COLOUR_OUT>;
    case 0x11: return exec<0x11, intpl_cmd, G_IR | G_FC | G_RGB, COLOUR_OUT>;
    case 0x12: return exec_mvmva;
    case 0x13: return exec<0x13, ncds_cmd, LIGHT | G_FC | G_IR, COLOUR_OUT>;
    case 0x14: return exec<0x14, cdp_cmd, G_IR | G_BK | G_LCM | G_FC | G_RGB, COLOUR_OUT>;
    case 0x16: return exec<0x16, ncdt_cmd, LIGHT | G_FC | G_IR, COLOUR_OUT>;
    case 0x1B: return exec<0x1B, nccs_cmd, LIGHT, COLOUR_OUT>;
    case 0x1C: return exec<0x1C, cc_cmd, G_IR | G_BK | G_LCM | G_RGB, COLOUR_OUT>;
    case 0x1E: return exec<0x1E, ncs_cmd, LIGHT, COLOUR_OUT>;
    case 0x20: return exec<0x20, nct_cmd, LIGHT, COLOUR_OUT>;
    case 0x28: return exec<0x28, sqr_cmd, G_IR, G_MAC | G_IR>;
    case 0x29: return exec<0x29, dpcl_cmd, G_RGB | G_IR | G_FC, COLOUR_OUT>;
    case 0x2A: return exec<0x2A, dpct_cmd, G_RGB | G_FC | G_IR, COLOUR_OUT>;
    case 0x2D: return exec<0x2D, avsz3_cmd, G_SZ | G_ZSF, G_MAC | G_OTZ>;
    case 0x2E: return exec<0x2E, avsz4_cmd, G_SZ | G_ZSF, G_MAC | G_OTZ>;
    case 0x30: return exec_rtp<3>;
    case 0x3D: return exec<0x3D, gpf_cmd, G_IR | G_RGB, COLOUR_OUT>;
    case 0x3E: return exec<0x3E, gpl_cmd, G_IR | G_MAC | G_RGB, COLOUR_OUT>;
    case 0x3F: return exec<0x3F, ncct_cmd, LIGHT, COLOUR_OUT>;
    default: return unknown_command;
  }
}

// The same, as a table: one load instead of a jump through the switch.
constexpr std::array<Exec, 64> kCommandExec = [] {
  std::array<Exec, 64> t{};
  for (uint32_t code = 0; code < 64; ++code) t[code] = command_exec(code);
  return t;
}();

}  // namespace GTE
}  // namespace Tarnwheel

using namespace Tarnwheel::GTE;

extern "C" {

// Only the register groups a command reads or writes move between the record
// and a working copy (RTPS, RTPT, NCLIP and MVMVA work on the record's words
// and need none); the others are canonicalized where they lie.
void gte_execute(CPUState* cpu, uint32_t command) {
  // The routine issuing a projection is named by where it returns to: r31
  // holds the address after the call into it (a leaf routine's, as the
  // projection routines of games are), which the dome sites and the dome
  // probe key on. One store costs less than asking whether anyone listens.
  s_gte_caller_ra = cpu->gpr[31];
  kCommandExec[command & 0x3F](cpu, command);  // runs the command and charges its time
}

uint32_t gte_read_data(CPUState* cpu, uint32_t reg) {
  const uint32_t* d = cpu->gte_data;
  reg &= 0xFF;
  if (reg > 31) return 0;
  switch (reg) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19: return zext16(d[reg]);
    case 8: case 9: case 10: case 11: return sext16(d[reg]);
    case 15: return d[14];
    case 23: return 0;
    case 28: case 29: return packed_colour_words(d[9], d[10], d[11]);
    case 31: return leading_bits(d[30]);
    default: return d[reg];
  }
}

static void canonicalize_words(CPUState* cpu) { canonicalize_groups<G_ALL>(cpu); }

void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) {
  reg &= 0xFF;
  if (reg > 31) return;
  canonicalize_words(cpu);
  uint32_t* d = cpu->gte_data;
  const bool tell = !Tarnwheel::GTE::s_replay_sandbox;
  switch (reg) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19:
      d[reg] = zext16(value);
      break;
    case 8:
      d[8] = sext16(value);
      break;
    case 9: case 10: case 11:
      d[reg] = sext16(value);
      d[28] = d[29] = packed_colour_words(d[9], d[10], d[11]);
      break;
    case 12: case 13:
      d[reg] = value;
      if (tell) pgxp_gte_reg_written(reg, value);
      break;
    case 14:
      d[14] = d[15] = value;
      if (tell) {
        pgxp_gte_reg_written(14, value);
        pgxp_gte_reg_written(15, value);
      }
      break;
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = d[15] = value;
      if (tell) {
        pgxp_gte_reg_written(14, value);
        pgxp_gte_reg_written(15, value);
      }
      break;
    case 23:
      d[23] = 0;
      break;
    case 28:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      d[28] = d[29] = value & 0x7FFF;
      break;
    case 29:
      d[28] = d[29] = packed_colour_words(d[9], d[10], d[11]);
      break;
    case 30:
      d[30] = value;
      d[31] = leading_bits(value);
      break;
    case 31:
      d[31] = leading_bits(d[30]);
      break;
    default:
      d[reg] = value;
      break;
  }
}

uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg) {
  reg &= 0xFF;
  if (reg > 31) return 0;
  const uint32_t w = cpu->gte_ctrl[reg];
  switch (reg) {
    case 4: case 12: case 20: case 26: return zext16(w);
    case 27: case 29: case 30: return sext16(w);
    default: return w;
  }
}

void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) {
  reg &= 0xFF;
  if (reg > 31) return;
  canonicalize_words(cpu);
  uint32_t* c = cpu->gte_ctrl;
  switch (reg) {
    case 4: case 12: case 20: case 26: c[reg] = zext16(value); break;
    case 27: case 29: case 30: c[reg] = sext16(value); break;
    case 31: c[31] = value & 0x7FFFF000u; break;
    default: c[reg] = value; break;
  }
}

void gte_canonicalize_cpu_state(CPUState* cpu) {
  canonicalize_words(cpu);
  gte_precision_timeline_invalidate();
}

uint64_t gte_get_exec_count(void) { return 0; }

int gte_replay_side_effects_begin(void) {
  using namespace Tarnwheel::GTE;
  if (s_replay_sandbox) return 0;
  s_gte_replay_saved_caller_ra = s_gte_caller_ra;
  s_replay_sandbox = 1;
  pgxp_suppress_begin();
  return 1;
}

void gte_replay_side_effects_end(void) {
  using namespace Tarnwheel::GTE;
  if (!s_replay_sandbox) return;
  pgxp_suppress_end();
  s_gte_caller_ra = s_gte_replay_saved_caller_ra;
  s_replay_sandbox = 0;
}

void gte_precision_timeline_invalidate(void) {
  using namespace Tarnwheel::GTE;
  pgxp_invalidate_all();
  if (s_speculative_depth > 0) s_speculative_timeline_invalidated = 1;
  else geom_generation_advance();
}

int gte_precision_speculative_begin(void) {
  using namespace Tarnwheel::GTE;
  if (s_speculative_depth == 0) s_speculative_timeline_invalidated = 0;
  ++s_speculative_depth;
  return pgxp_suppress_begin();
}

void gte_precision_speculative_end(void) {
  using namespace Tarnwheel::GTE;
  if (s_speculative_depth == 0) return;
  pgxp_suppress_end();
  if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
    geom_generation_advance();
    s_speculative_timeline_invalidated = 0;
  }
}

uint32_t gte_precision_generation(void) { return Tarnwheel::GTE::s_geom_generation; }

}  // extern "C"
