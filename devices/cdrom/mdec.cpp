// MDEC: command decode, the quantisation and scale tables, run-length and
// IDCT decoding of macroblocks into 15- or 24-bit pixels, and the data and
// status ports fed and drained by DMA. State: the decoder record and its
// input and output FIFOs; the event trace (4096 records at slot seq mod
// 4096, its sequence and its switch). Invariant: the status word always
// reflects the FIFOs' fill levels and the command in progress. The trace
// records only once a debug client switched it on; until then each event
// site costs one predictable branch.
#include "devices/cdrom/mdec.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/bus_devices.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"

namespace {

// Turns guest command words and their parameters into tables or pixels. Words enter through intake
// or the bulk mdec_dma_write_words and collect in params until input_count reaches
// expected_halfwords; execute_command then runs at once, inside the call that delivered the last
// word. A decode fills output from the start, and reads advance output_pos until it meets
// output_size, when both return to zero. Bulk input stops while output is pending. This record
// owns both heap buffers: a guest reset keeps them, and mdec_init frees them.
struct MdecState {
  uint32_t command;
  uint32_t expected_halfwords;
  uint32_t input_count;
  int16_t* params;
  // Counted in halfwords, while output_capacity counts bytes.
  uint32_t params_capacity;
  uint8_t* output;
  uint32_t output_size;
  uint32_t output_pos;
  uint32_t output_capacity;
  uint8_t quant_luma[64];
  uint8_t quant_chroma[64];
  int16_t scale[64];
  uint8_t output_bit15;
  uint8_t output_signed;
  uint8_t output_depth;
  uint8_t current_block;
  uint8_t busy;
  uint8_t input_full;
  uint8_t enable_dma_in;
  uint8_t enable_dma_out;
  // Refreshed only when status_word runs, so the debug state shows the status as last computed,
  // not as it stands now.
  uint32_t last_status;
  uint32_t decode_macroblocks;
  uint32_t decode_blocks;
  // Zero while a decode runs, 1 when input ended on a macroblock boundary, and 3 to 7 when it
  // ended inside a colour macroblock: 2 plus the index of the first block that could not be
  // decoded.
  uint32_t decode_stop_reason;
  uint32_t decode_input_pos;
  uint32_t decode_input_end;
  uint32_t dma_in_words;
  uint32_t dma_out_words;
  uint32_t dma_read_underflows;
};

MdecState mdec;
uint32_t g_mdec_decode_count = 0;
// Kept outside the decoder record, so a guest reset does not erase it. The starting value is the
// kNoColourDecode sentinel, not a real cycle.
int64_t mdec_last_color_decode_cycle = -1000;
constexpr int64_t kNoColourDecode = -1000;
// The section's age for "no colour decode since initialisation". Any real age
// is far below it, and a reader that caps ages reads it as a decode long ago.
constexpr uint64_t kNoColourDecodeAge = ~0ull;

constexpr uint32_t kTraceSize = 4096;
MdecTraceRecord mdec_trace[kTraceSize];
// Number of events recorded since the last clear, and also the sequence number the next event will
// get.
uint64_t mdec_trace_seq = 0;
bool s_trace_on = false;

// Numbering starts at 1, so a slot zeroed by mdec_debug_clear matches no kind.
enum TraceKind : uint32_t {
  kTraceReset = 1,
  kTraceCtrlWrite,
  kTraceCmdBegin,
  kTraceCmdDone,
  kTraceDecodeDone,
  kTraceDmaInStart,
  kTraceDmaInEnd,
  kTraceDmaOutStart,
  kTraceDmaOutEnd,
  kTraceOutputDrained,
  kTraceReadUnderflow,
};

// One event with the decoder's state as it is now.
__attribute__((noinline, cold)) void trace_record(uint32_t kind, uint32_t value);

inline void trace(uint32_t kind, uint32_t value) {
  if (__builtin_expect(s_trace_on, 0)) trace_record(kind, value);
}

void trace_record(uint32_t kind, uint32_t value) {
  // The slot is bound before the initialiser below advances the sequence, so record s lies at s %
  // 4096, where mdec_debug_copy_events looks for it.
  MdecTraceRecord& r = mdec_trace[mdec_trace_seq % kTraceSize];
  r = MdecTraceRecord{mdec_trace_seq++,
                      uint32_t(s_frame_count),
                      kind,
                      value,
                      mdec.command,
                      mdec.input_count,
                      mdec.expected_halfwords,
                      mdec.output_size,
                      mdec.output_pos,
                      mdec.decode_macroblocks,
                      mdec.decode_blocks,
                      mdec.decode_stop_reason,
                      mdec.dma_read_underflows};
}

// Zig-zag position -> coefficient index, rows and columns exchanged (the
// inverse DCT below takes the block transposed).
constexpr uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// The scale matrix rearranged for the vector inverse DCT: for each column
// pair p and half h, (S[4h+i][2p], S[4h+i][2p+1]) for i = 0..3.
alignas(16) int16_t s_scale_pairs[4][2][8];

// Bulk input, the ready tests and the status word all rest on this. Draining resets both positions
// to zero, which makes it false again.
inline bool output_pending() { return mdec.output_pos < mdec.output_size; }

uint32_t status_word() {
  uint32_t st = 0;
  if (mdec.busy && mdec.input_count < mdec.expected_halfwords) {
    // Words still wanted minus one, with an odd halfword rounded up to a whole word. With 64
    // expected and none received this is (65 >> 1) - 1 = 31; with nothing awaited the field reads
    // 0xFFFF.
    st |= (((mdec.expected_halfwords + 1 - mdec.input_count) >> 1) - 1) & 0xFFFF;
  } else {
    st |= 0xFFFF;
  }
  const bool pending = output_pending();
  // execute_command clears busy as soon as the last halfword arrives, so between calls this can
  // hold only for a restored state.
  const bool all_in = mdec.busy && mdec.input_count >= mdec.expected_halfwords;
  st |= uint32_t(mdec.current_block & 7) << 16;
  st |= uint32_t(mdec.output_bit15 & 1) << 23;
  st |= uint32_t(mdec.output_signed & 1) << 24;
  st |= uint32_t(mdec.output_depth & 3) << 25;
  // The two request bits need their enable bit from the control port as well as the matching
  // state. They exclude each other, since one needs pending output and the other needs none.
  if (pending && mdec.enable_dma_out) st |= 1u << 27;
  if (!pending && mdec.enable_dma_in && !all_in) st |= 1u << 28;
  if (mdec.busy) st |= 1u << 29;
  if (pending || all_in) st |= 1u << 30;
  if (!pending) st |= 1u << 31;
  mdec.last_status = st;
  return st;
}

// Must run after mdec.scale changes and before idct_vector. decode calls it each time, so the
// scale command and the snapshot restore need not. For example, p = 1, h = 1, i = 2 stores S[6][2]
// and S[6][3] at places 4 and 5.
void rebuild_scale_pairs() {
  for (int p = 0; p < 4; ++p)
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 4; ++i) {
        s_scale_pairs[p][h][2 * i] = mdec.scale[(4 * h + i) * 8 + 2 * p];
        s_scale_pairs[p][h][2 * i + 1] = mdec.scale[(4 * h + i) * 8 + 2 * p + 1];
      }
}

// ---- inverse DCT -------------------------------------------------------------

inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
// Sign-extends the low nine bits, so large values wrap before clamp8s sees them: 300 becomes -212
// and is then clamped to -128, while 200 stays 200 and is clamped to 127.
inline int32_t low9(int32_t v) { return int32_t(uint32_t(v) << 23) >> 23; }
inline int16_t clamp8s(int32_t v) { return int16_t(v < -128 ? -128 : v > 127 ? 127 : v); }

// The definition: two passes of 8x8 products, 32-bit wrapping sums.
void idct_scalar(int16_t* x, const int16_t* s) {
  // Holds the first pass already transposed, T[k][r], so that the second pass can again walk along
  // rows.
  int16_t t[64];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      int32_t sum = 0;
      for (int c = 0; c < 8; ++c) sum = wrap_add(sum, int32_t(x[r * 8 + c]) * s[k * 8 + c]);
      // The cast keeps the low 16 bits and does not saturate. idct_vector has to reproduce exactly
      // this, because the self-test compares results bit for bit.
      t[k * 8 + r] = int16_t(wrap_add(sum, 0x4000) >> 15);
    }
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) {
      int32_t sum = 0;
      for (int r = 0; r < 8; ++r) sum = wrap_add(sum, int32_t(t[k * 8 + r]) * s[j * 8 + r]);
      x[k * 8 + j] = clamp8s(low9(wrap_add(sum, 0x4000) >> 15));
    }
}

// A block with only its DC coefficient: only the first column of the
// intermediate matrix is non-zero.
void idct_dc_only(int16_t* x, const int16_t* s) {
  // Read first because the loops below overwrite x in place. With dc = 800 and scale entries of
  // 2048, the first pass gives 800 * 2048 / 32768 = 50, and the second gives 3.125, rounded to 3.
  const int32_t dc = x[0];
  int16_t t0[8];
  for (int k = 0; k < 8; ++k) t0[k] = int16_t(wrap_add(dc * s[k * 8], 0x4000) >> 15);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) x[k * 8 + j] = clamp8s(low9(wrap_add(int32_t(t0[k]) * s[j * 8], 0x4000) >> 15));
}

// One row times the scale matrix: out[k] = sum_c row[c] * S[k][c], as two
// vectors of four 32-bit sums (k = 0..3 and 4..7).
inline void row_times_scale(const int16_t* row, __m128i* lo, __m128i* hi) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  for (int p = 0; p < 4; ++p) {
    int32_t pair;
    // Loads two neighbouring coefficients as one 32-bit unit without aliasing or alignment
    // trouble. Broadcast to all lanes, madd then yields row[2p] * S[k][2p] + row[2p+1] *
    // S[k][2p+1] for four values of k at once.
    std::memcpy(&pair, row + 2 * p, 4);
    __m128i xp = _mm_set1_epi32(pair);
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(xp, _mm_load_si128(reinterpret_cast<const __m128i*>(s_scale_pairs[p][0]))));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(xp, _mm_load_si128(reinterpret_cast<const __m128i*>(s_scale_pairs[p][1]))));
  }
  *lo = a0;
  *hi = a1;
}

inline bool row_is_zero(const int16_t* row) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  // The mask has one bit for each of the 16 bytes, so 0xFFFF means all eight coefficients compared
  // equal to zero.
  return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xFFFF;
}

// Must match idct_scalar exactly, wrapping included. It reads the scale matrix only through
// s_scale_pairs, so stale pairs give wrong pixels.
void idct_vector(int16_t* x) {
  const __m128i round = _mm_set1_epi32(0x4000);
  alignas(16) int16_t tr[8][8];  // tr[r][k] = T[k][r]
  for (int r = 0; r < 8; ++r) {
    // Skipping is exact, not an approximation: a zero sum plus the rounding term 0x4000, shifted
    // right by 15, is still zero.
    if (row_is_zero(x + r * 8)) {
      _mm_store_si128(reinterpret_cast<__m128i*>(tr[r]), _mm_setzero_si128());
      continue;
    }
    __m128i lo, hi;
    row_times_scale(x + r * 8, &lo, &hi);
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 15);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 15);
    // Keep the low 16 bits of each sum (a plain pack would saturate).
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    // Each lane already fits in 16 bits after the shifts above, so the saturation of this pack has
    // no effect.
    _mm_store_si128(reinterpret_cast<__m128i*>(tr[r]), _mm_packs_epi32(lo, hi));
  }
  alignas(16) int16_t t[8][8];
  // Transposes, so the second pass can use row_times_scale and the zero-row shortcut again.
  for (int k = 0; k < 8; ++k)
    for (int r = 0; r < 8; ++r) t[k][r] = tr[r][k];
  const __m128i lo8 = _mm_set1_epi16(-128), hi8 = _mm_set1_epi16(127);
  for (int k = 0; k < 8; ++k) {
    if (row_is_zero(t[k])) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + k * 8), _mm_setzero_si128());
      continue;
    }
    __m128i lo, hi;
    row_times_scale(t[k], &lo, &hi);
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 15);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 15);
    // Shifting by 23 both ways is the vector form of low9. It must come before the clamp below, as
    // in the scalar version.
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 23), 23);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23);
    __m128i v = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(lo, hi), hi8), lo8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + k * 8), v);
  }
}

bool ac_all_zero(const int16_t* x) {
  // The first row is tested apart from the others because x[0], the DC coefficient, may be
  // non-zero.
  if (x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) return false;
  for (int r = 1; r < 8; ++r)
    if (!row_is_zero(x + r * 8)) return false;
  return true;
}

// The path the decoder uses; scale pairs must match mdec.scale.
void idct_fast(int16_t* x) {
  // A wholly zero block also takes the short path, with dc = 0. Both paths transform x in place.
  if (ac_all_zero(x)) idct_dc_only(x, mdec.scale);
  else idct_vector(x);
}

// ---- colour conversion -------------------------------------------------------

struct Rgb {
  int32_t r, g, b;
};

// The factors have 8 fraction bits, and the green terms are masked separately before they are
// added. For y = 10, cr = 100, cb = 0: red is 10 + 140 = 150, clamped to 127; green is 10 +
// ((-18304 + 128) >> 8) = -61; blue is 10. Sums above 255 wrap first: y = 127 with cr = 127 gives
// 305, then -207, then -128.
inline Rgb ycc_to_rgb(int32_t y, int32_t cr, int32_t cb) {
  int32_t r = y + ((cr * 359 + 128) >> 8);
  int32_t g = y + ((((cb * -88) & ~31) + ((cr * -183) & ~7) + 128) >> 8);
  int32_t b = y + ((cb * 454 + 128) >> 8);
  return Rgb{clamp8s(low9(r)), clamp8s(low9(g)), clamp8s(low9(b))};
}

void encode_row24_scalar(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, int output_signed,
                         uint8_t* out) {
  // Flipping the top bit of value + 128 gives the two's-complement byte: -1 becomes 0x7F, then
  // 0xFF.
  const uint8_t flip = output_signed ? 0x80 : 0;
  for (int i = 0; i < 8; ++i) {
    Rgb c = ycc_to_rgb(y8[i], cr4[i / 2], cb4[i / 2]);
    out[3 * i] = uint8_t((c.r + 128) ^ flip);
    out[3 * i + 1] = uint8_t((c.g + 128) ^ flip);
    out[3 * i + 2] = uint8_t((c.b + 128) ^ flip);
  }
}

void encode_row15_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out16);

uint16_t pixel15(const Rgb& c) {
  auto five = [](int32_t v) {
    // Adds 4 to round to the nearest step of 8. The top value rounds out of range, (127 + 132) >>
    // 3 = 32, and is held at 31; the bottom one gives 4 >> 3 = 0, so no lower limit is needed.
    int32_t f = (v + 128 + 4) >> 3;
    return uint32_t(f == 32 ? 31 : f);
  };
  uint32_t px = five(c.r) | five(c.g) << 5 | five(c.b) << 10;
  if (mdec.output_bit15) px ^= 0x8000;
  // 0x4210 has the top bit of each five-bit field set, which turns unsigned levels into signed
  // ones: mid level 16 becomes 0.
  if (mdec.output_signed) px ^= 0x4210;
  return uint16_t(px);
}

// ---- buffers -------------------------------------------------------------------

bool grow_params(uint32_t need) {
  if (mdec.params_capacity >= need) return true;
  // Capacity starts at 256 halfwords and doubles, so a need of 1000 yields 1024. The 64-bit type
  // keeps the doubling from overflowing before the limit is tested.
  uint64_t cap = mdec.params_capacity ? mdec.params_capacity : 256;
  while (cap < need) cap *= 2;
  if (cap > 0x40000000u) return false;
  void* p = std::realloc(mdec.params, size_t(cap) * sizeof(int16_t));
  // The old buffer and capacity are replaced only on success, so a failed realloc leaves the
  // earlier contents usable.
  if (!p) return false;
  mdec.params = static_cast<int16_t*>(p);
  mdec.params_capacity = uint32_t(cap);
  return true;
}

// The need is 64 bits wide because output_unit adds to a 32-bit size, and that sum could wrap.
bool grow_output(uint64_t need) {
  if (mdec.output_capacity >= need) return true;
  uint64_t cap = mdec.output_capacity ? mdec.output_capacity : 4096;
  while (cap < need) cap *= 2;
  if (cap > 0x80000000u) return false;
  void* p = std::realloc(mdec.output, size_t(cap));
  if (!p) return false;
  mdec.output = static_cast<uint8_t*>(p);
  mdec.output_capacity = uint32_t(cap);
  return true;
}

// Returns where to write a unit of n bytes, or null when it cannot be stored.
uint8_t* output_unit(uint32_t n) {
  // On failure output_size stays as it was, so the caller drops this unit and decoding goes on. A
  // returned pointer holds only until the next call, which may move the buffer.
  if (!grow_output(uint64_t(mdec.output_size) + n)) return nullptr;
  uint8_t* p = mdec.output + mdec.output_size;
  mdec.output_size += n;
  return p;
}

// ---- decode --------------------------------------------------------------------

inline int32_t level10(uint16_t h) { return int32_t(uint32_t(h) << 22) >> 22; }
// Limits coefficients to -16384..16383, so the cast to int16_t afterwards loses nothing.
inline int32_t clamp_coef(int32_t v) { return v < -16384 ? -16384 : v > 16383 ? 16383 : v; }

void decode_rle_block(int16_t* x, const uint8_t* q, uint32_t& pos) {
  std::memset(x, 0, 64 * sizeof(int16_t));
  ++mdec.decode_blocks;
  const uint16_t* in = reinterpret_cast<const uint16_t*>(mdec.params);
  const uint32_t end = mdec.input_count;
  // Read without a bounds check: callers must ensure pos < input_count, and decode tests this
  // before each block. The loop below skips 0xFE00 padding ahead of the block.
  uint16_t h = in[pos++];
  while (h == 0xFE00 && pos < end) h = in[pos++];
  // The top six bits of the first halfword set the scale for all AC coefficients of the block; the
  // low ten bits are the signed DC level, so 0x3FF means -1.
  const int32_t qscale = h >> 10;
  int32_t level = level10(h);
  int32_t dc;
  if (q[0] == 0) {
    dc = 32 * level;
  } else {
    // The correction by 8 pulls the result toward zero: a table entry of 2 and level 10 give 320 -
    // 8 = 312, and level -10 gives -312.
    dc = 16 * int32_t(q[0]) * level;
    if (level > 0) dc -= 8;
    else if (level < 0) dc += 8;
  }
  x[0] = int16_t(clamp_coef(dc));
  uint32_t k = 0;
  while (pos < end && k != 63) {
    h = in[pos++];
    if (h == 0xFE00) break;
    // The top six bits count the zeros skipped, so a run of 0 moves to the next position. A run
    // that passes 63 ends the block; its halfword is consumed but stores nothing.
    k += (h >> 10) + 1;
    if (k > 63) break;
    level = level10(h);
    const int32_t f = int32_t(q[k]) * qscale;
    int32_t v;
    if (f == 0) {
      v = 32 * level;
    } else {
      // With a table entry of 16, qscale 2 and level 3, f is 32 and v is 16 * (96 >> 3) - 8 = 184.
      // A zero f takes the unscaled branch above instead.
      v = 16 * ((level * f) >> 3);
      if (level > 0) v -= 8;
      else if (level < 0) v += 8;
    }
    x[zigzag_to_linear[k]] = int16_t(clamp_coef(v));
  }
  // On return x holds samples in -128..127, no longer coefficients.
  idct_fast(x);
}

void emit_colour_macroblock(const int16_t blocks[6][64]) {
  // The block order in the stream is Cr, Cb, then four luma blocks: top left, top right, bottom
  // left, bottom right.
  const int16_t* cr = blocks[0];
  const int16_t* cb = blocks[1];
  if (mdec.output_depth == 2) {
    // 16 x 16 pixels of 3 bytes. The whole macroblock is reserved at once, so it is either stored
    // complete or not at all.
    uint8_t* out = output_unit(768);
    if (!out) return;
    for (int y = 0; y < 16; ++y) {
      for (int half = 0; half < 2; ++half) {
        // Picks the luma block by quadrant: y = 9 with half = 1 selects block 2 + 2 + 1 = 5, row
        // 1. Chroma uses row y / 2 and four samples per half, so each sample covers 2 x 2 pixels.
        const int16_t* yb = blocks[2 + 2 * (y >= 8) + half] + (y & 7) * 8;
        const int16_t* crr = cr + (y / 2) * 8 + half * 4;
        const int16_t* cbr = cb + (y / 2) * 8 + half * 4;
        mdec_encode_row24_sse2(yb, crr, cbr, mdec.output_signed, out + y * 48 + half * 24);
      }
    }
  } else {
    // 16 x 16 pixels of 2 bytes, hence 32 bytes per line and 16 per half line.
    uint8_t* out = output_unit(512);
    if (!out) return;
    for (int y = 0; y < 16; ++y) {
      for (int half = 0; half < 2; ++half) {
        const int16_t* yb = blocks[2 + 2 * (y >= 8) + half] + (y & 7) * 8;
        encode_row15_sse2(yb, cr + (y / 2) * 8 + half * 4, cb + (y / 2) * 8 + half * 4, out + y * 32 + half * 16);
      }
    }
  }
}

void decode() {
  // Output not yet drained from an earlier decode is discarded here.
  mdec.output_size = mdec.output_pos = 0;
  ++g_mdec_decode_count;
  mdec.decode_input_end = mdec.input_count;
  mdec.decode_macroblocks = mdec.decode_blocks = mdec.decode_stop_reason = mdec.decode_input_pos = 0;
  mdec.dma_out_words = mdec.dma_read_underflows = 0;
  rebuild_scale_pairs();
  uint32_t pos = 0;
  alignas(16) int16_t blocks[6][64];
  // Below depth 2 each block stands alone, using the luma table and no chroma, and yields 64
  // one-byte samples.
  if (mdec.output_depth < 2) {
    while (pos < mdec.input_count) {
      decode_rle_block(blocks[0], mdec.quant_luma, pos);
      if (uint8_t* out = output_unit(64)) {
        for (int i = 0; i < 64; ++i)
          out[i] = mdec.output_signed ? uint8_t(blocks[0][i]) : uint8_t(blocks[0][i] + 128);
      }
      ++mdec.decode_macroblocks;
    }
    mdec.decode_stop_reason = 1;
    mdec.decode_input_pos = pos;
    trace(kTraceDecodeDone, pos);
    return;
  }
  while (pos < mdec.input_count) {
    decode_rle_block(blocks[0], mdec.quant_chroma, pos);
    bool stopped = false;
    for (int b = 1; b < 6; ++b) {
      if (pos >= mdec.input_count) {
        // Input that ends right after the Cr block gives b = 1 and reason 3. The incomplete
        // macroblock is neither emitted nor counted, though its blocks stay in decode_blocks.
        mdec.decode_stop_reason = uint32_t(2 + b);
        stopped = true;
        break;
      }
      decode_rle_block(blocks[b], b == 1 ? mdec.quant_chroma : mdec.quant_luma, pos);
    }
    if (stopped) break;
    emit_colour_macroblock(blocks);
    ++mdec.decode_macroblocks;
  }
  if (mdec.decode_stop_reason == 0) mdec.decode_stop_reason = 1;
  mdec.decode_input_pos = pos;
  // Only colour decodes reach this line, because the monochrome branch returns earlier. The age
  // functions below therefore ignore monochrome output.
  mdec_last_color_decode_cycle = int64_t(psx_cycle_count);
  trace(kTraceDecodeDone, pos);
}

void execute_command() {
  const uint32_t op = mdec.command >> 29;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(mdec.params);
  if (op == 2) {
    std::memcpy(mdec.quant_luma, bytes, 64);
    // intake asked for 128 bytes when bit 0 is set and 64 otherwise, so the second table is read
    // only if it was sent. Without it, chroma shares the luma table.
    if (mdec.command & 1) std::memcpy(mdec.quant_chroma, bytes + 64, 64);
    else std::memcpy(mdec.quant_chroma, mdec.quant_luma, 64);
  } else if (op == 3) {
    // Stores the matrix transposed and without its low three bits: params[1] goes to scale[8] and
    // params[8] to scale[1].
    for (int i = 0; i < 64; ++i) mdec.scale[(i & 7) * 8 + (i >> 3)] = int16_t(mdec.params[i] >> 3);
  } else if (op == 1) {
    decode();
  }
  // Traced before the counts are cleared, so the record still shows how much input the command
  // took.
  trace(kTraceCmdDone, op);
  mdec.expected_halfwords = mdec.input_count = 0;
  mdec.busy = 0;
  mdec.input_full = 0;
}

void go_idle() {
  mdec.expected_halfwords = mdec.input_count = 0;
  mdec.busy = 0;
}

void intake(uint32_t word) {
  // The same port carries commands and parameters, and only this test tells them apart: a word is
  // a parameter while the current command still wants halfwords.
  if (mdec.busy && mdec.input_count < mdec.expected_halfwords) {
    mdec.params[mdec.input_count++] = int16_t(word & 0xFFFF);
    // Keeps an odd expected count from being exceeded; the upper half of the last word is then
    // dropped.
    if (mdec.input_count < mdec.expected_halfwords) mdec.params[mdec.input_count++] = int16_t(word >> 16);
    if (mdec.input_count >= mdec.expected_halfwords) execute_command();
    return;
  }
  mdec.command = word;
  mdec.input_full = 0;
  mdec.output_bit15 = (word >> 25) & 1;
  mdec.output_signed = (word >> 26) & 1;
  mdec.output_depth = (word >> 27) & 3;
  mdec.current_block = 4;
  mdec.busy = 1;
  mdec.input_count = 0;
  switch (word >> 29) {
    // The low 16 bits count words, so each contributes two halfwords. A count of zero makes the
    // command end at once.
    case 1: mdec.expected_halfwords = 2 * (word & 0xFFFF); break;
    // Sizes are in halfwords: 64 hold both 64-byte tables and 32 hold one.
    case 2: mdec.expected_halfwords = (word & 1) ? 64 : 32; break;
    case 3: mdec.expected_halfwords = 64; break;
    default: mdec.expected_halfwords = 0; break;
  }
  trace(kTraceCmdBegin, word);
  // A command without parameters (or without room for them) ends at once.
  if (mdec.expected_halfwords == 0 || !grow_params(mdec.expected_halfwords)) {
    go_idle();
    trace(kTraceCmdDone, word >> 29);
  }
}

void reset_decoder() {
  // Everything but the buffers and the tables goes back to zero.
  int16_t* params = mdec.params;
  // The pointers and capacities must survive the memset below, or the buffers would leak. Pending
  // output is still dropped, because its size and position are zeroed.
  uint32_t params_cap = mdec.params_capacity;
  uint8_t* output = mdec.output;
  uint32_t output_cap = mdec.output_capacity;
  uint8_t ql[64], qc[64];
  int16_t sc[64];
  std::memcpy(ql, mdec.quant_luma, 64);
  std::memcpy(qc, mdec.quant_chroma, 64);
  std::memcpy(sc, mdec.scale, sizeof sc);
  std::memset(&mdec, 0, sizeof mdec);
  mdec.params = params;
  mdec.params_capacity = params_cap;
  mdec.output = output;
  mdec.output_capacity = output_cap;
  std::memcpy(mdec.quant_luma, ql, 64);
  std::memcpy(mdec.quant_chroma, qc, 64);
  std::memcpy(mdec.scale, sc, sizeof sc);
  mdec.output_depth = 3;
  mdec.current_block = 4;
}

[[noreturn]] void self_test_failed(const char* what) {
  std::fprintf(stderr, "FATAL: MDEC self-test: %s differs from its definition\n", what);
  std::fflush(stderr);
  std::abort();
}

// Overwrites mdec.scale and the output flags, so it belongs in initialisation and must not run
// while a command is in progress. It resets them at the end, but s_scale_pairs keeps the test
// matrix until the next decode rebuilds it.
void self_test() {
  // Fills the matrix with multiples of 256 from -1024 to 1024. The second % 9 makes negative
  // differences positive: k = 1, c = 0 gives 8 - 4 = 4, hence 1024.
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 8; ++c) mdec.scale[k * 8 + c] = int16_t(256 * ((((c - k) % 9) + 9) % 9 - 4));
  rebuild_scale_pairs();
  uint32_t x = 0xC0FFEE;
  auto step = [&x]() { return x = x * 1664525u + 1013904223u; };
  for (int blk = 0; blk < 512; ++blk) {
    alignas(16) int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) {
      step();
      // The first eight blocks have only a DC value, 0 to 700, to exercise idct_dc_only; the
      // others spread over the full 16-bit range to exercise wrapping in the vector path.
      a[i] = blk < 8 ? int16_t(i == 0 ? 100 * blk : 0) : int16_t(int32_t(x >> 16) - 0x8000);
    }
    std::memcpy(b, a, sizeof a);
    idct_scalar(a, mdec.scale);
    idct_fast(b);
    if (std::memcmp(a, b, sizeof a) != 0) self_test_failed("inverse DCT");
  }
  x = 0xBADC0DEE;
  for (int row = 0; row < 320; ++row) {
    int16_t y8[8], cr4[4], cb4[4];
    for (auto& v : y8) v = int16_t(int32_t(step() % 255) - 128);
    for (auto& v : cr4) v = int16_t(int32_t(step() % 255) - 128);
    for (auto& v : cb4) v = int16_t(int32_t(step() % 255) - 128);
    // The last 64 rows test signed output.
    const int sgn = row >= 256;
    uint8_t ref[24], got[24];
    encode_row24_scalar(y8, cr4, cb4, sgn, ref);
    mdec_encode_row24_sse2(y8, cr4, cb4, sgn, got);
    if (std::memcmp(ref, got, 24) != 0) self_test_failed("24-bit colour conversion");
    mdec.output_signed = uint8_t(sgn);
    mdec.output_bit15 = uint8_t(row & 1);
    uint8_t ref15[16], got15[16];
    for (int i = 0; i < 8; ++i) {
      uint16_t px = pixel15(ycc_to_rgb(y8[i], cr4[i / 2], cb4[i / 2]));
      ref15[2 * i] = uint8_t(px);
      ref15[2 * i + 1] = uint8_t(px >> 8);
    }
    encode_row15_sse2(y8, cr4, cb4, got15);
    if (std::memcmp(ref15, got15, 16) != 0) self_test_failed("15-bit colour conversion");
  }
  // Returns to what mdec_init set up: a zero scale matrix until a command loads one, and depth 3.
  mdec.output_bit15 = 0;
  std::memset(mdec.scale, 0, sizeof mdec.scale);
  mdec.output_signed = 0;
  mdec.output_depth = 3;
}

// These four helpers copy through memcpy, so section offsets need no alignment. Values are in host
// byte order.
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

}  // namespace

namespace {

// R, G, B of 8 pixels as clamped 16-bit lanes (-128..127).
inline void ycc_row_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, __m128i* rr, __m128i* gg,
                         __m128i* bb) {
  // Chroma doubled horizontally: one sample under two pixels.
  int64_t crq, cbq;
  std::memcpy(&crq, cr4, 8);
  std::memcpy(&cbq, cb4, 8);
  __m128i cr = _mm_unpacklo_epi16(_mm_cvtsi64_si128(crq), _mm_cvtsi64_si128(crq));
  __m128i cb = _mm_unpacklo_epi16(_mm_cvtsi64_si128(cbq), _mm_cvtsi64_si128(cbq));
  __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y8));
  const __m128i zero = _mm_setzero_si128();
  const __m128i r128 = _mm_set1_epi32(128);
  // 16 x 16 -> 32-bit products through madd with a zero partner.
  auto prod = [&](__m128i v16, int16_t k, __m128i* lo, __m128i* hi) {
    // Each lane pairs (k, 0) with (sample, 0), so madd returns just sample * k in 32 bits.
    const __m128i kk = _mm_set1_epi32(uint16_t(k));
    *lo = _mm_madd_epi16(_mm_unpacklo_epi16(v16, zero), kk);
    *hi = _mm_madd_epi16(_mm_unpackhi_epi16(v16, zero), kk);
  };
  // Doubling a 16-bit lane into both halves and shifting right by 16 sign-extends it.
  auto widen = [&](__m128i v16, __m128i* lo, __m128i* hi) {
    *lo = _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16);
    *hi = _mm_srai_epi32(_mm_unpackhi_epi16(v16, v16), 16);
  };
  auto finish = [&](__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 23), 23);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23);
    __m128i v = _mm_packs_epi32(lo, hi);
    return _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(127)), _mm_set1_epi16(-128));
  };
  __m128i ylo, yhi;
  widen(yv, &ylo, &yhi);
  __m128i a_lo, a_hi, b_lo, b_hi;
  prod(cr, 359, &a_lo, &a_hi);
  __m128i r = finish(_mm_add_epi32(ylo, _mm_srai_epi32(_mm_add_epi32(a_lo, r128), 8)),
                     _mm_add_epi32(yhi, _mm_srai_epi32(_mm_add_epi32(a_hi, r128), 8)));
  prod(cb, -88, &a_lo, &a_hi);
  prod(cr, -183, &b_lo, &b_hi);
  // The masks apply to each product before the sum, as in ycc_to_rgb; masking the sum instead
  // would change the low bits.
  const __m128i m31 = _mm_set1_epi32(~31), m7 = _mm_set1_epi32(~7);
  __m128i g_lo = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(a_lo, m31), _mm_and_si128(b_lo, m7)), r128);
  __m128i g_hi = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(a_hi, m31), _mm_and_si128(b_hi, m7)), r128);
  __m128i g = finish(_mm_add_epi32(ylo, _mm_srai_epi32(g_lo, 8)), _mm_add_epi32(yhi, _mm_srai_epi32(g_hi, 8)));
  prod(cb, 454, &a_lo, &a_hi);
  __m128i b = finish(_mm_add_epi32(ylo, _mm_srai_epi32(_mm_add_epi32(a_lo, r128), 8)),
                     _mm_add_epi32(yhi, _mm_srai_epi32(_mm_add_epi32(a_hi, r128), 8)));
  *rr = r;
  *gg = g;
  *bb = b;
}

// 8 pixels of 15-bit output.
void encode_row15_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out16) {
  __m128i r, g, b;
  ycc_row_sse2(y8, cr4, cb4, &r, &g, &b);
  // 132 is the bias of 128 plus 4 for rounding, and the minimum with 31 replaces the test for 32
  // in pixel15.
  const __m128i k132 = _mm_set1_epi16(132), k31 = _mm_set1_epi16(31);
  r = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(r, k132), 3), k31);
  g = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(g, k132), 3), k31);
  b = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(b, k132), 3), k31);
  __m128i px = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
  // Taken from the decoder record, whereas the 24-bit encoder is given its sign flag as an
  // argument. Callers must have mdec set for the wanted format.
  uint16_t flip = uint16_t((mdec.output_bit15 ? 0x8000 : 0) ^ (mdec.output_signed ? 0x4210 : 0));
  px = _mm_xor_si128(px, _mm_set1_epi16(int16_t(flip)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out16), px);
}

}  // namespace

extern "C" {

void mdec_encode_row24_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, int output_signed,
                            uint8_t* out24) {
  __m128i r, g, b;
  ycc_row_sse2(y8, cr4, cb4, &r, &g, &b);
  const __m128i zero = _mm_setzero_si128();
  // Bytes: value + 128, or the two's-complement byte when signed.
  const __m128i bias = output_signed ? zero : _mm_set1_epi16(128);
  alignas(16) int16_t rs[8], gs[8], bs[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(rs), _mm_add_epi16(r, bias));
  _mm_store_si128(reinterpret_cast<__m128i*>(gs), _mm_add_epi16(g, bias));
  _mm_store_si128(reinterpret_cast<__m128i*>(bs), _mm_add_epi16(b, bias));
  // The cast keeps the low byte, which is already the wanted form: 0..255 with the bias, two's
  // complement without it.
  for (int i = 0; i < 8; ++i) {
    out24[3 * i] = uint8_t(rs[i]);
    out24[3 * i + 1] = uint8_t(gs[i]);
    out24[3 * i + 2] = uint8_t(bs[i]);
  }
}

uint32_t mdec_read(uint32_t address) {
  // Reading the data port has a side effect: it consumes up to four bytes of output. The status
  // port only refreshes last_status.
  if ((address & 7) == 0) return mdec_dma_read_word();
  return status_word();
}

void mdec_write(uint32_t address, uint32_t value) {
  if ((address & 7) == 0) {
    intake(value);
    return;
  }
  // The reset comes first because it clears the DMA enables, which are then taken from this same
  // word.
  if (value & 0x80000000u) {
    reset_decoder();
    trace(kTraceReset, value);
  }
  mdec.enable_dma_in = (value >> 30) & 1;
  mdec.enable_dma_out = (value >> 29) & 1;
  trace(kTraceCtrlWrite, value);
}

int mdec_dma_write_ready(void) {
  // Refuses words while output waits, since a new decode would discard it.
  return !output_pending() && (!mdec.busy || mdec.input_count < mdec.expected_halfwords);
}

void mdec_dma_write_word(uint32_t word) { intake(word); }

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count) {
  uint32_t i = 0;
  // Stops when a decode has produced output, and the return value tells the caller how many words
  // were taken. After a table command the loop simply continues with the next command.
  while (i < count && !output_pending()) {
    if (!mdec.busy) {
      intake(words[i++]);
      continue;
    }
    // Words the command still needs, rounded up: 64 expected and 10 received gives 55 >> 1 = 27.
    // Limiting the run to this keeps the next command word out of the parameters.
    uint32_t want = (mdec.expected_halfwords + 1 - mdec.input_count) >> 1;
    uint32_t run = count - i < want ? count - i : want;
    for (uint32_t n = 0; n < run; ++n) {
      uint32_t w = words[i++];
      mdec.params[mdec.input_count++] = int16_t(w & 0xFFFF);
      if (mdec.input_count < mdec.expected_halfwords) mdec.params[mdec.input_count++] = int16_t(w >> 16);
    }
    if (mdec.input_count >= mdec.expected_halfwords) execute_command();
  }
  return i;
}

int mdec_dma_read_ready(void) { return output_pending() ? 1 : 0; }

uint32_t mdec_dma_read_word(void) {
  ++mdec.dma_out_words;
  // An empty read returns 0 and is counted, so a reader cannot tell it from black pixels by value
  // alone.
  if (!output_pending()) {
    ++mdec.dma_read_underflows;
    trace(kTraceReadUnderflow, mdec.dma_out_words);
    return 0;
  }
  uint32_t left = mdec.output_size - mdec.output_pos;
  // A last word with fewer than four bytes left is padded with zeros in its upper bytes.
  uint32_t n = left < 4 ? left : 4;
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) w |= uint32_t(mdec.output[mdec.output_pos + i]) << (8 * i);
  mdec.output_pos += n;
  if (mdec.output_pos >= mdec.output_size) {
    trace(kTraceOutputDrained, mdec.dma_out_words);
    // Rewinding both positions makes output_pending false, which lets input flow again.
    mdec.output_pos = mdec.output_size = 0;
  }
  return w;
}

uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count) {
  uint32_t i = 0;
  while (i < count && output_pending()) dst[i++] = mdec_dma_read_word();
  return i;
}

void mdec_debug_dma_in_start(uint32_t address) { trace(kTraceDmaInStart, address); }
void mdec_debug_dma_in_end(uint32_t, uint32_t words) {
  mdec.dma_in_words += words;
  trace(kTraceDmaInEnd, words);
}
void mdec_debug_dma_out_start(uint32_t address) { trace(kTraceDmaOutStart, address); }
void mdec_debug_dma_out_end(uint32_t, uint32_t words) { trace(kTraceDmaOutEnd, words); }

uint32_t mdec_get_decode_count(void) { return g_mdec_decode_count; }

int mdec_recently_active(uint32_t n) {
  const uint64_t now = psx_cycle_count;
  const uint64_t last = uint64_t(mdec_last_color_decode_cycle);
  // Also covers the sentinel: -1000 as an unsigned number exceeds any ordinary cycle count, so no
  // decode yet reads as not active.
  if (now < last) return 0;
  // The window grows with n, 508032 cycles for n = 1, and is computed in 64 bits so that a large n
  // cannot overflow.
  return now - last <= uint64_t(n) * 338688u + 169344u ? 1 : 0;
}

int64_t mdec_color_age_cycles(void) {
  const int64_t now = int64_t(psx_cycle_count);
  // A decode time ahead of the clock, possible if the counter was set back, is reported as none.
  if (mdec_last_color_decode_cycle == kNoColourDecode || mdec_last_color_decode_cycle > now) return -1;
  return now - mdec_last_color_decode_cycle;
}

void mdec_debug_get_state(MdecDebugState* o) {
  if (!o) return;
  *o = MdecDebugState{mdec.command,        mdec.expected_halfwords, mdec.input_count,        mdec.output_size,
                      mdec.output_pos,     mdec.output_depth,       mdec.output_signed,      mdec.output_bit15,
                      mdec.busy,           mdec.input_full,         mdec.enable_dma_in,      mdec.enable_dma_out,
                      mdec.last_status,    mdec.decode_macroblocks, mdec.decode_blocks,      mdec.decode_stop_reason,
                      mdec.decode_input_pos, mdec.decode_input_end, mdec.dma_in_words,       mdec.dma_out_words,
                      mdec.dma_read_underflows};
}

uint64_t mdec_debug_get_event_total(void) { return mdec_trace_seq; }

uint32_t mdec_debug_copy_events(uint64_t seq_lo, uint64_t seq_hi, MdecTraceRecord* out, uint32_t count) {
  if (!out) return 0;
  const uint64_t total = mdec_trace_seq;
  // Only the newest 4096 records survive: with 5000 recorded, the oldest is 904, and an earlier
  // seq_lo starts there. seq_hi is exclusive.
  uint64_t lo = total > kTraceSize ? total - kTraceSize : 0;
  if (seq_lo > lo) lo = seq_lo;
  const uint64_t hi = seq_hi < total ? seq_hi : total;
  uint32_t n = 0;
  for (uint64_t s = lo; s < hi && n < count; ++s) out[n++] = mdec_trace[s % kTraceSize];
  return n;
}

void mdec_debug_set_trace(int on) { s_trace_on = on != 0; }

void mdec_debug_clear(void) {
  std::memset(mdec_trace, 0, sizeof mdec_trace);
  mdec_trace_seq = 0;
}

void mdec_init(void) {
  // On the first call both pointers are null, which free accepts. The memset then clears them so
  // that they cannot be freed twice.
  std::free(mdec.params);
  std::free(mdec.output);
  std::memset(&mdec, 0, sizeof mdec);
  mdec_debug_clear();
  mdec_last_color_decode_cycle = kNoColourDecode;
  std::memset(mdec.quant_luma, 1, 64);
  std::memset(mdec.quant_chroma, 1, 64);
  mdec.output_depth = 3;
  mdec.current_block = 4;
  self_test();
}

uint32_t mdec_snapshot_bytes(void) {
  // 340 fixed bytes, two per received parameter and one per output byte, drained ones included: 10
  // parameters and 768 bytes of output make 1128. Zero reports a size that does not fit in 32
  // bits.
  uint64_t n = 340ull + 2ull * mdec.input_count + mdec.output_size;
  return n > 0xFFFFFFFFull ? 0 : uint32_t(n);
}

void mdec_snapshot_write(uint8_t* buf) {
  // buf must have room for mdec_snapshot_bytes() bytes, taken with the state unchanged since.
  if (!buf || mdec_snapshot_bytes() == 0) return;
  put32(buf + 0, 1);
  put32(buf + 4, mdec.command);
  put32(buf + 8, mdec.expected_halfwords);
  const uint32_t stats[9] = {mdec.last_status,      mdec.decode_macroblocks, mdec.decode_blocks,
                             mdec.decode_stop_reason, mdec.decode_input_pos, mdec.decode_input_end,
                             mdec.dma_in_words,     mdec.dma_out_words,      mdec.dma_read_underflows};
  for (int i = 0; i < 9; ++i) put32(buf + 12 + 4 * i, stats[i]);
  put32(buf + 48, mdec.output_pos);
  put32(buf + 52, 0);
  put32(buf + 56, 0);
  const uint8_t flags[8] = {mdec.output_bit15, mdec.output_signed, mdec.output_depth, mdec.current_block,
                            mdec.busy,         mdec.input_full,    mdec.enable_dma_in, mdec.enable_dma_out};
  std::memcpy(buf + 60, flags, 8);
  std::memcpy(buf + 68, mdec.quant_luma, 64);
  std::memcpy(buf + 132, mdec.quant_chroma, 64);
  std::memcpy(buf + 196, mdec.scale, 128);
  put32(buf + 324, mdec.input_count);
  put32(buf + 328, mdec.output_size);
  // The last colour decode is saved as an age, not a cycle number, so it keeps its meaning when
  // restored under a different cycle count. A time ahead of the clock is saved as an age of 1000.
  const uint64_t now = psx_cycle_count;
  const uint64_t last = uint64_t(mdec_last_color_decode_cycle);
  if (mdec_last_color_decode_cycle == kNoColourDecode)
    put64(buf + 332, kNoColourDecodeAge);
  else
    put64(buf + 332, now < last ? 1000 : now - last);
  if (mdec.input_count) std::memcpy(buf + 340, mdec.params, 2ull * mdec.input_count);
  if (mdec.output_size) std::memcpy(buf + 340 + 2ull * mdec.input_count, mdec.output, mdec.output_size);
}

// The section is checked whole before anything changes: a rejected section
// must not leave a parameter count that the buffer cannot hold.
int mdec_snapshot_read(const uint8_t* buf, uint32_t len) {
  if (!buf || len < 340 || get32(buf) != 1) return 0;
  const uint32_t expected = get32(buf + 8);
  const uint32_t output_pos = get32(buf + 48);
  const uint32_t input_count = get32(buf + 324);
  const uint32_t output_size = get32(buf + 328);
  // output_pos beyond output_size is refused because mdec_dma_read_word subtracts the two as
  // unsigned numbers.
  if (input_count > 0x400000u || output_size > 0x800000u || output_size < output_pos) return 0;
  // Subtracting is sound here because len >= 340 was checked above; the 64-bit sum cannot wrap.
  if (uint64_t(len) - 340 < 2ull * input_count + output_size) return 0;
  if (expected > 0x400000u) return 0;
  // Room for the expected count is needed too, since the rest of a half-received command will be
  // stored without further checks.
  const uint32_t need_params = input_count > expected ? input_count : expected;
  // Both buffers grow before any field changes, so a failure here leaves the decoder's state as it
  // was.
  if (!grow_params(need_params ? need_params : 1) || !grow_output(output_size ? output_size : 1)) return 0;

  mdec.command = get32(buf + 4);
  mdec.expected_halfwords = expected;
  uint32_t* stats[9] = {&mdec.last_status,      &mdec.decode_macroblocks, &mdec.decode_blocks,
                        &mdec.decode_stop_reason, &mdec.decode_input_pos, &mdec.decode_input_end,
                        &mdec.dma_in_words,     &mdec.dma_out_words,      &mdec.dma_read_underflows};
  for (int i = 0; i < 9; ++i) *stats[i] = get32(buf + 12 + 4 * i);
  mdec.output_bit15 = buf[60];
  mdec.output_signed = buf[61];
  mdec.output_depth = buf[62] & 3;
  mdec.current_block = buf[63];
  mdec.busy = buf[64];
  mdec.input_full = buf[65];
  mdec.enable_dma_in = buf[66];
  mdec.enable_dma_out = buf[67];
  std::memcpy(mdec.quant_luma, buf + 68, 64);
  std::memcpy(mdec.quant_chroma, buf + 132, 64);
  std::memcpy(mdec.scale, buf + 196, 128);
  mdec.input_count = input_count;
  mdec.output_size = output_size;
  mdec.output_pos = output_pos;
  if (input_count) std::memcpy(mdec.params, buf + 340, 2ull * input_count);
  if (output_size) std::memcpy(mdec.output, buf + 340 + 2ull * input_count, output_size);
  const uint64_t age = get64(buf + 332);
  if (age == kNoColourDecodeAge) {
    mdec_last_color_decode_cycle = kNoColourDecode;
    return 1;
  }
  const uint64_t cap = 0x10000000000ull;
  const uint64_t a = age < cap ? age : cap;
  const uint64_t now = psx_cycle_count;
  // Rebuilds the cycle from the age: age 500 at cycle 10000 gives 9500. An age longer than the
  // clock has run falls back to the sentinel.
  mdec_last_color_decode_cycle = now >= a ? int64_t(now - a) : kNoColourDecode;
  return 1;
}

// Words reach the two ports at their own address only. Halves and bytes
// read their lane of the port word; a store merges into what the port
// reads back.
uint32_t mdec_bus_read(uint32_t address, uint32_t width) {
  uint32_t v;
  if (width != 4) {
    // A narrow read still reads the whole port word, so a single byte from the data port consumes
    // up to four bytes of output.
    v = psx_bus_lane(mdec_read(address & ~3u), address, width);
  } else if (address != 0x1F801820u && address != 0x1F801824u) {
    return psx_bus_open_read();
  } else {
    v = mdec_read(address);
  }
  // Output read by the CPU may leave room for DMA channel 0's next words.
  if ((address & ~3u) == 0x1F801820u) psx_devices_event_moved();
  return v;
}

void mdec_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width != 4) {
    const uint32_t aligned = address & ~3u;
    // The merge reads the port first, with the same effect on pending output as any other read.
    mdec_write(aligned, psx_bus_merge_lane(mdec_read(aligned), address, width, value));
  } else if (address != 0x1F801820u && address != 0x1F801824u) {
    psx_bus_open_write();
    return;
  } else {
    mdec_write(address, value);
  }
  // A command or parameter may make the decoder ready for DMA channel 0 or
  // 1, whose next word is then due within cycles.
  psx_devices_event_moved();
}

}  // extern "C"
