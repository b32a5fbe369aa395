// Sound processor: the mixer and the state it owns. Registers, sound RAM
// and the record of its pages written (every write goes through wr16), the
// 24 ADPCM voices, the main volumes, noise, the reverb position and
// hold values, the CD audio ring and the capture position are defined here
// (declared for the other parts in devices/audio/spu_internal.h), along with the
// event ring. Rendering - block fetch and ADPCM decoding, interpolation,
// envelopes, sweeps, reverb, capture and output - is one translation unit
// so its per-frame steps inline (the reverb step and the lane decoder are
// headers only this file includes). Register I/O and start-up live in
// spu_registers.cpp, savestate and debug records in spu_savestate.cpp.
// Invariants: everything runs on the emulation thread and nothing is
// locked; a render call reads the registers once per chunk and never
// allocates.
#include "devices/audio/spu.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "core/util/big_table.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/audio/audio_trace.h"
#include "devices/audio/spu_shadow.h"
// Also brings the vector intrinsics and SPU_HAVE_AVX2_PATH.
#include "devices/audio/spu_adpcm_lanes.h"
#include "devices/audio/spu_internal.h"
#include "devices/audio/spu_reverb_step.h"

namespace spu_internal {

uint8_t spu_ram[kRamBytes];
PageWrites<kRamPageWords, 4> ram_writes = page_writes_initial<kRamPageWords, 4>();
uint16_t spu_regs[256];
Voice voices[kVoices];
Sweep sweep_main_env[2];
Sweep sweep_voice_env[kVoices][2];

uint32_t kon_latch, koff_latch, endx_latch, kon_this_block, key_on_count;
uint16_t noise_lfsr;
int32_t noise_timer;
uint8_t irq_flag;
uint32_t transfer_addr;

int32_t s_gain_master = 256, s_gain_music = 256, s_gain_sfx = 256;
uint32_t s_sfx_voice_mask = 0;

uint64_t render_frames, nonzero_frames;
int32_t peak, last_peak;

// Reverb.
uint32_t rev_cur;
uint8_t rev_phase;
int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;

// CD audio ring.
BigTable<int16_t, kCdRingFrames * 2> cd_ring("the CD audio ring");
uint32_t cd_write_pos, cd_read_pos, cd_frame_count;
uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;

// Capture areas.
uint32_t capture_pos;

// Sound-RAM interrupt: any access touching the 8-byte unit named by the
// interrupt address register raises line 9 once until acknowledged.
void spu_irq_check(uint32_t a, uint32_t len) {
  if (!(spu_regs[R_CNT] & CNT_IRQ_ENABLE) || irq_flag) return;
  const uint32_t p = a & kRamMask;
  const uint32_t first = p >> 3, last = (p + len - 1) >> 3;
  const uint32_t unit = spu_regs[R_IRQ_ADDR];
  if (unit < first || unit > last) return;
  irq_flag = 1;
  psx_irq_raise(9, (int32_t)(unit * 8));
  spu_event_record(5, 0xFF, unit * 8);
}

}  // namespace spu_internal

using namespace spu_internal;

namespace {

#if defined(SPU_HAVE_AVX2_PATH)
// Whether the side-by-side decoder and the voice mixer take their AVX2
// paths (set at the first use from the host's features; tests may turn
// them off).
int s_use_avx2 = -1;
inline bool use_avx2() {
  if (__builtin_expect(s_use_avx2 < 0, 0)) {
    __builtin_cpu_init();
    s_use_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
  }
  return s_use_avx2 == 1;
}
#endif

// Dry voice sums of the current render call, for trace tap 3.
int16_t s_dry_tap[kTapFrames * 2];

// The SPU's Gaussian interpolation table.
const int16_t spu_gauss_table[512] = {
    -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1,
    0, 0, 0, 0, 0, 0, 0, 1,
    1, 1, 1, 2, 2, 2, 3, 3,
    3, 4, 4, 5, 5, 6, 7, 7,
    8, 9, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 21, 22, 24,
    25, 27, 28, 30, 32, 33, 35, 37,
    39, 41, 44, 46, 48, 51, 53, 56,
    58, 61, 64, 67, 70, 73, 77, 80,
    84, 87, 91, 95, 99, 103, 107, 111,
    116, 120, 125, 130, 135, 140, 145, 150,
    156, 161, 167, 173, 179, 186, 192, 199,
    205, 212, 219, 227, 234, 242, 250, 257,
    266, 274, 283, 291, 300, 309, 319, 328,
    338, 348, 358, 369, 379, 390, 401, 412,
    424, 436, 448, 460, 473, 485, 498, 512,
    525, 539, 553, 567, 582, 597, 612, 627,
    643, 659, 675, 692, 708, 726, 743, 761,
    779, 797, 816, 835, 854, 874, 894, 914,
    935, 956, 977, 999, 1020, 1043, 1066, 1089,
    1112, 1136, 1160, 1184, 1209, 1234, 1260, 1286,
    1312, 1339, 1366, 1394, 1422, 1450, 1479, 1508,
    1537, 1567, 1598, 1628, 1660, 1691, 1723, 1756,
    1789, 1822, 1856, 1890, 1924, 1959, 1995, 2031,
    2067, 2104, 2141, 2179, 2217, 2256, 2295, 2334,
    2374, 2415, 2456, 2497, 2539, 2582, 2624, 2668,
    2712, 2756, 2801, 2846, 2892, 2938, 2985, 3032,
    3079, 3128, 3176, 3225, 3275, 3325, 3376, 3427,
    3479, 3531, 3584, 3637, 3691, 3745, 3799, 3855,
    3910, 3967, 4023, 4081, 4138, 4197, 4255, 4315,
    4374, 4435, 4495, 4557, 4619, 4681, 4744, 4807,
    4871, 4935, 5000, 5065, 5131, 5197, 5264, 5332,
    5399, 5468, 5536, 5606, 5676, 5746, 5817, 5888,
    5959, 6032, 6104, 6177, 6251, 6325, 6400, 6475,
    6550, 6626, 6702, 6779, 6856, 6934, 7012, 7091,
    7170, 7249, 7329, 7409, 7490, 7571, 7653, 7735,
    7817, 7900, 7983, 8066, 8150, 8234, 8319, 8404,
    8489, 8575, 8661, 8748, 8834, 8922, 9009, 9097,
    9185, 9273, 9362, 9451, 9541, 9630, 9720, 9811,
    9901, 9992, 10083, 10174, 10266, 10358, 10450, 10542,
    10635, 10727, 10820, 10913, 11007, 11100, 11194, 11288,
    11382, 11476, 11571, 11665, 11760, 11855, 11950, 12045,
    12140, 12236, 12331, 12427, 12522, 12618, 12714, 12809,
    12905, 13001, 13097, 13193, 13289, 13385, 13481, 13577,
    13673, 13769, 13865, 13961, 14056, 14152, 14248, 14343,
    14439, 14534, 14630, 14725, 14820, 14915, 15010, 15104,
    15199, 15293, 15387, 15481, 15575, 15668, 15762, 15855,
    15947, 16041, 16133, 16225, 16317, 16409, 16500, 16591,
    16682, 16772, 16862, 16952, 17041, 17130, 17219, 17307,
    17395, 17483, 17570, 17657, 17743, 17829, 17915, 18000,
    18085, 18169, 18253, 18336, 18419, 18501, 18583, 18664,
    18744, 18825, 18904, 18983, 19062, 19140, 19217, 19294,
    19370, 19446, 19521, 19596, 19669, 19743, 19815, 19887,
    19958, 20029, 20099, 20168, 20237, 20304, 20371, 20438,
    20503, 20568, 20632, 20696, 20759, 20821, 20882, 20942,
    21002, 21061, 21119, 21176, 21233, 21289, 21343, 21398,
    21451, 21503, 21555, 21605, 21655, 21704, 21753, 21800,
    21846, 21892, 21936, 21980, 22023, 22064, 22105, 22145,
    22184, 22223, 22260, 22297, 22332, 22367, 22400, 22433,
    22465, 22496, 22526, 22555, 22582, 22609, 22635, 22660,
    22684, 22707, 22729, 22750, 22770, 22789, 22807, 22824,
    22840, 22855, 22870, 22883, 22895, 22906, 22916, 22925,
    22935, 22942, 22948, 22953, 22957, 22960, 22962, 22963
};

// Envelope ticks (ADSR phases and volume sweeps share them). A rate, a
// direction and the exponential flag give a step and a counter increment;
// they are worked out once per rate and applied per tick.
struct EnvRate {
  int32_t step, inc;        // below level 0x6000 (or any level)
  int32_t step_hi, inc_hi;  // exponential increase from level 0x6000 up
  int32_t exp_dec;          // exponential decrease: step scales with the level
};

// min_inc_one: whether an increment shifted down to 0 is raised to 1.
inline EnvRate rate_of(int r, bool decrease, bool expo, bool min_inc_one) {
  int32_t step = decrease ? (-8 + (r & 3)) : (7 - (r & 3));
  int32_t inc = 0x8000;
  if (r < 44) {
    step *= 1 << (11 - r / 4);
  } else if (r >= 48) {
    inc = 0x8000 >> (r / 4 - 11);
  }
  EnvRate e{step, inc, step, inc, expo && decrease};
  if (expo && !decrease) {
    if (r < 40) {
      e.step_hi = step >> 2;
    } else if (r < 44) {
      e.step_hi = step >> 1;
      e.inc_hi = 0x4000;
    } else {
      e.inc_hi = inc >> 2;
    }
  }
  if (min_inc_one && r != 127) {
    if (e.inc == 0) e.inc = 1;
    if (e.inc_hi == 0) e.inc_hi = 1;
  }
  return e;
}

// One tick on magnitude L (0..0x7FFF); returns the new magnitude.
inline int32_t env_tick(const EnvRate& e, int32_t* counter, int32_t L) {
  // Selects rather than branches: the high pair equals the low one except
  // for an exponential increase, and exp_dec only for a decrease.
  const bool hi = L >= 0x6000;
  int32_t step = hi ? e.step_hi : e.step;
  const int32_t inc = hi ? e.inc_hi : e.inc;
  if (e.exp_dec) step = (e.step * L) >> 15;
  *counter += inc;
  if (*counter & 0x8000) {
    *counter = 0;
    L += step;
    if (L < 0) L = 0;
    if (L > 0x7FFF) L = 0x7FFF;
  }
  return L;
}

inline EnvRate sweep_rate(uint16_t reg) {
  return rate_of(reg & 0x7F, (reg >> 13) & 1, (reg >> 14) & 1, true);
}

// Volume register in sweep mode (bit 15 set): one tick of its level. Bit 12
// selects the negative phase, where the magnitude is minus the level.
inline void sweep_tick(const EnvRate& e, bool negative, int16_t* level, int32_t* counter) {
  int32_t mag;
  if (negative) {
    mag = *level > 0 ? 0 : (*level == -32768 ? 32767 : -*level);
  } else {
    mag = *level < 0 ? 0 : *level;
  }
  mag = env_tick(e, counter, mag);
  *level = (int16_t)(negative ? -mag : mag);
}

// The four ADSR phases' rates of one ADSR word.
struct AdsrRates {
  EnvRate ph[4];
  int32_t sustain_level;
};

inline void adsr_rates(uint32_t adsr, AdsrRates* a) {
  a->ph[PH_ATTACK] = rate_of((adsr >> 8) & 0x7F, false, (adsr >> 15) & 1, true);
  a->ph[PH_DECAY] = rate_of(4 * ((adsr >> 4) & 0xF), true, true, true);
  a->ph[PH_SUSTAIN] = rate_of((adsr >> 22) & 0x7F, (adsr >> 30) & 1, (adsr >> 31) & 1, true);
  // A release shift of 31 never moves; the others advance at least 1.
  const int shift = (adsr >> 16) & 0x1F;
  a->ph[PH_RELEASE] = rate_of(4 * shift, true, (adsr >> 21) & 1, shift != 31);
  a->sustain_level = (int32_t)(((adsr & 0xF) + 1) * 0x800);
}

// One ADSR tick on an envelope held in locals by the caller.
inline void adsr_step(const AdsrRates& a, int32_t& L, int32_t& counter, uint8_t& phase, int32_t& active) {
  if (phase == PH_ATTACK) {
    if (L < 0x7FFF) {
      L = env_tick(a.ph[PH_ATTACK], &counter, L);
      return;
    }
    // An attack that has reached the top decays from this very tick.
    phase = PH_DECAY;
  }
  if (phase == PH_DECAY) {
    L = env_tick(a.ph[PH_DECAY], &counter, L);
    if (L < a.sustain_level) phase = PH_SUSTAIN;
  } else if (phase == PH_SUSTAIN) {
    L = env_tick(a.ph[PH_SUSTAIN], &counter, L);
  } else {
    L = env_tick(a.ph[PH_RELEASE], &counter, L);
    if (L == 0) active = 0;
  }
}

// One voice's decoded samples for the current chunk, laid out as one run:
// s[28 * j .. 28 * j + 30] is block j in the layout of Voice::hist (the
// previous block's last three samples, then its own 28). Block 0 is the
// voice's block at the start of the chunk; blocks 1 .. n - 1 are those it
// will fetch next, decoded ahead for all voices at once (p[j]: address).
// A voice at the top pitch reads 4 samples a frame: a chunk's blocks fit.
constexpr int kMaxChunkBlocks = 160;
struct VoiceBlocks {
  int16_t s[3 + 28 * kMaxChunkBlocks + 16];  // padding: the voice loop reads up to 16 samples past the last block
  uint32_t p[kMaxChunkBlocks];
  int n;
  int walked;  // addresses known ahead: p[1 .. walked]
};
VoiceBlocks s_vblk[kVoices];

// The voice fetches its next block: block j + 1 of its run, taken from what
// was decoded ahead when that was the block at this address, else decoded
// now (the run starts over when full).
void fetch_block(Voice& vc, int v, VoiceBlocks& vb, int& j) {
  if (vc.flags & 1) {
    vc.cur_addr = vc.repeat_addr;
    if (vc.flags & 2) {
      spu_event_record(4, (uint8_t)v, vc.repeat_addr);
    } else {
      vc.phase = PH_RELEASE;
      vc.env_level = 0;
      vc.env_counter = 0;
      spu_event_record(3, (uint8_t)v, vc.repeat_addr & kRamMask);
    }
  }
  uint32_t p = vc.cur_addr & kRamMask;
  if (p > 0x7FFF0) p = 0;
  spu_irq_check(p, 16);
  if (__builtin_expect(j + 1 < vb.n && vb.p[j + 1] == p, 1)) {
    j++;
  } else {
    if (j + 1 >= kMaxChunkBlocks) {
      memmove(vb.s, vb.s + 28 * j, 31 * sizeof(int16_t));
      j = 0;
    }
    int16_t h1 = vc.s1, h2 = vc.s2;
    spu_adpcm_decode_block(&spu_ram[p], &h1, &h2, vb.s + 3 + 28 * (j + 1));
    j++;
    vb.p[j] = p;
    vb.n = j + 1;
  }
  // The history is the block's last two samples.
  vc.s1 = vb.s[28 * j + 30];
  vc.s2 = vb.s[28 * j + 29];
  const uint8_t flags = spu_ram[p + 1];
  if (flags & 4) {
    vc.repeat_addr = p;
    voice_reg(v, V_REPEAT) = (uint16_t)(p >> 3);
  }
  vc.flags = flags;
  vc.sample_idx = 0;
  vc.cur_addr = (p + 16) & kRamMask;
  if (flags & 1) endx_latch |= 1u << v;
}

inline void capture_write(uint32_t area, int32_t sample) {
  const uint32_t a = area + capture_pos;
  spu_irq_check(a, 2);
  wr16(a, (uint16_t)(int16_t)sample);
}

inline void noise_tick(uint16_t cnt) {
  noise_timer -= ((cnt >> 8) & 3) + 4;
  if (noise_timer < 0) {
    const uint16_t x = noise_lfsr;
    const uint16_t fb = ((x >> 15) ^ (x >> 12) ^ (x >> 11) ^ (x >> 10) ^ 1) & 1;
    noise_lfsr = (uint16_t)((x << 1) | fb);
    const int32_t add = 0x20000 >> ((cnt >> 10) & 0xF);
    noise_timer += add;
    if (noise_timer < 0) noise_timer += add;
  }
}

inline bool cd_pop(int32_t* l, int32_t* r) {
  if (cd_frame_count == 0) {
    *l = *r = 0;
    return false;
  }
  *l = cd_ring[cd_read_pos * 2];
  *r = cd_ring[cd_read_pos * 2 + 1];
  if (++cd_read_pos == (uint32_t)kCdRingFrames) cd_read_pos = 0;
  cd_frame_count--;
  return true;
}

inline int32_t apply_gain(int32_t x, int32_t gain) { return gain == 256 ? x : (x * gain) >> 8; }

// Frames are rendered in chunks, voice by voice across the chunk, then frame
// by frame for CD audio, capture, reverb and output. Within one frame the
// voices only depend on their own state, the noise register and sound RAM,
// so this order gives the same samples as running every stage frame by
// frame - unless a voice fetches blocks from sound RAM that the same chunk
// writes (the capture areas, or the reverb work area while reverb writes are
// on). A chunk where any voice might do that is one frame long.
// Each chunk pays for walking, scheduling and decoding the voices' coming
// blocks (and two blocks more per voice than it may need): chunks of 1024
// frames spread that over four times the frames of 256 for a few per cent
// of the whole render.
constexpr int kChunk = 1024;
static_assert((kChunk * 0x3FFF >> 12) / 28 + 4 < kMaxChunkBlocks, "a chunk's blocks fit a voice's run");

// Per-frame sums of the chunk (dry and reverb input, left and right), and
// one voice's enveloped samples and sweep volumes across the chunk.
alignas(32) int32_t s_dry_l[kChunk], s_dry_r[kChunk], s_rin_l[kChunk], s_rin_r[kChunk];
// s_env has a group of padding: the voice loop may write up to three
// frames past the chunk, never read.
alignas(32) int16_t s_env[kChunk + 8], s_vol_l[kChunk], s_vol_r[kChunk];
// The main volumes of each frame of the chunk (one more place: a sweep's
// levels are written one frame on).
alignas(16) int16_t s_main_l[kChunk + 1], s_main_r[kChunk + 1];
static_assert(kChunk % 8 == 0, "the mixer works in groups of eight frames");
int16_t s_cap_v1[kChunk], s_cap_v3[kChunk], s_noise_seq[kChunk];

// Gaussian taps regrouped so the four weights of one phase are adjacent.
struct GaussQuad {
  int16_t w[4];
};
GaussQuad s_gauss_quad[256];
bool s_gauss_quad_ready = false;

void build_gauss_quads() {
  for (int i = 0; i < 256; i++) {
    s_gauss_quad[i].w[0] = spu_gauss_table[255 - i];
    s_gauss_quad[i].w[1] = spu_gauss_table[511 - i];
    s_gauss_quad[i].w[2] = spu_gauss_table[256 + i];
    s_gauss_quad[i].w[3] = spu_gauss_table[i];
  }
  s_gauss_quad_ready = true;
}

// Four weights times four samples, summed (the sum always fits 32 bits),
// >> 15 and truncated to 16 bits.
inline int32_t gauss4(const int16_t* w, const int16_t* x) {
#if defined(__SSE2__)
  const __m128i p = _mm_madd_epi16(_mm_loadl_epi64((const __m128i*)w), _mm_loadl_epi64((const __m128i*)x));
  const int32_t acc = _mm_cvtsi128_si32(p) + _mm_cvtsi128_si32(_mm_srli_si128(p, 4));
#else
  const int32_t acc = w[0] * x[0] + w[1] * x[1] + w[2] * x[2] + w[3] * x[3];
#endif
  return (int16_t)(acc >> 15);
}

#if defined(__SSE2__)
// Four frames of gauss4 and the envelope product at once, at positions
// X[0..3] (index * 4096 + fraction) with levels lev[0..3] (0 .. 0x7FFF) as
// four 32-bit lanes.
inline void interp4_at(const int16_t* hist, const uint32_t* X, __m128i lev, int16_t* dst) {
  auto pair = [](const void* a, const void* b) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)a), _mm_loadl_epi64((const __m128i*)b));
  };
  const __m128i m01 = _mm_madd_epi16(pair(&hist[X[0] >> 12], &hist[X[1] >> 12]),
                                     pair(s_gauss_quad[(X[0] >> 4) & 0xFF].w, s_gauss_quad[(X[1] >> 4) & 0xFF].w));
  const __m128i m23 = _mm_madd_epi16(pair(&hist[X[2] >> 12], &hist[X[3] >> 12]),
                                     pair(s_gauss_quad[(X[2] >> 4) & 0xFF].w, s_gauss_quad[(X[3] >> 4) & 0xFF].w));
  const __m128 a = _mm_castsi128_ps(m01), b = _mm_castsi128_ps(m23);
  const __m128i acc = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  // >> 15, truncated to 16 bits, times the level, >> 15. With the high
  // halves cleared, one multiply-add takes each lane's low half as the
  // signed 16-bit sample and times it by the level (its high half is 0):
  // the truncation and the product in one step.
  const __m128i raw = _mm_and_si128(_mm_srai_epi32(acc, 15), _mm_set1_epi32(0xFFFF));
  const __m128i env = _mm_srai_epi32(_mm_madd_epi16(raw, lev), 15);
  _mm_storel_epi64((__m128i*)dst, _mm_packs_epi32(env, env));
}

// interp4_at at positions P, P + pitch, P + 2 pitch, P + 3 pitch (all
// inside the block).
inline void interp4(const int16_t* hist, uint32_t P, uint32_t pstep, __m128i lev, int16_t* dst) {
  const uint32_t X[4] = {P, P + pstep, P + 2 * pstep, P + 3 * pstep};
  interp4_at(hist, X, lev, dst);
}
#endif

// n copies of v from p on. The compiler leaves a plain fill of 16-bit
// values one store per value; eight at a time saves most of a sweep's cost.
inline void fill16(int16_t* p, int n, int16_t v) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i x = _mm_set1_epi16(v);
  for (; i + 8 <= n; i += 8) _mm_storeu_si128((__m128i*)(p + i), x);
#endif
  for (; i < n; i++) p[i] = v;
}

// A volume sweep across the chunk, its level per frame into out (when given).
// As with envelopes, a tick that does not overflow the counter only adds the
// increment, which stays fixed until the level next changes; being a power
// of two (or 0: never), the ticks until the next overflow are a shift away.
void sweep_run(const EnvRate& e, bool negative, int16_t* level, int32_t* counter, int m, int16_t* out) {
  auto inc_for = [&](int16_t lev) {
    const int32_t mag = negative ? (lev > 0 ? 0 : (lev == -32768 ? 32767 : -lev)) : (lev < 0 ? 0 : lev);
    return mag >= 0x6000 ? e.inc_hi : e.inc;
  };
  int16_t lev = *level;
  int32_t cnt = *counter;
  int32_t inc = inc_for(lev);
  for (int f = 0; f < m;) {
    if (cnt >= 0 && cnt <= 0x7FFF) {
      int run = m - f;
      if (inc > 0) {
        const int until = (0x7FFF - cnt) >> __builtin_ctz((uint32_t)inc);
        if (until < run) run = until;
      }
      if (out) fill16(out + f, run, lev);
      cnt += run * inc;
      f += run;
      if (f == m) break;
    }
    if ((cnt + inc) & 0x8000) {
      sweep_tick(e, negative, &lev, &cnt);
      inc = inc_for(lev);
    } else {
      cnt += inc;
    }
    if (out) out[f] = lev;
    f++;
  }
  *level = lev;
  *counter = cnt;
}

// The addresses of a voice's coming block fetches, the way the fetch takes
// them: a loop end goes to the repeat address, a loop start sets it, and an
// address past the last whole block reads from 0.
struct BlockWalk {
  uint32_t a, rep;
  uint8_t flags;
  explicit BlockWalk(const Voice& vc) : a(vc.cur_addr), rep(vc.repeat_addr), flags(vc.flags) {}
  uint32_t next() {
    // Loop ends are rare: a branch keeps the flags load off the chain from
    // one address to the next (the empty asm stops the compiler from making
    // it a conditional move, which would put the load back on it).
    if (__builtin_expect(flags & 1, 0)) {
      a = rep;
      __asm__("" : "+r"(a));
    }
    uint32_t p = a & kRamMask;
    if (p > 0x7FFF0) p = 0;
    flags = spu_ram[p + 1];
    if (flags & 4) rep = p;
    a = p + 16;
    return p;
  }
};

// Largest chunk (up to want frames) in which no voice can fetch a block that
// the chunk's capture or reverb writes may change. Each voice's coming
// fetches are walked for as many blocks as its pitch can consume in the
// chunk; the addresses are kept for decode_ahead.
int safe_chunk(const int* live, int n_live, const uint32_t* pitch, int want, bool rev_writes) {
  const uint32_t rev_lo = rev_writes ? s_rev_base : kRamBytes;
  bool safe = true;
  for (int k = 0; k < n_live; k++) {
    const Voice& vc = voices[live[k]];
    VoiceBlocks& vb = s_vblk[live[k]];
    vb.walked = 0;
    if (!vc.active) continue;
    const uint32_t samples = ((uint32_t)want * pitch[k] >> 12) + 2;
    const uint32_t blocks = samples / 28 + 2;
    BlockWalk walk(vc);
    const uint32_t kept = blocks < (uint32_t)kMaxChunkBlocks - 1 ? blocks : (uint32_t)kMaxChunkBlocks - 1;
    uint32_t hit = 0;
    for (uint32_t j = 0; j < blocks; j++) {
      const uint32_t p = walk.next();
      hit |= (uint32_t)(p < 0x1000) | (uint32_t)(p + 16 > rev_lo);
      if (j < kept) vb.p[j + 1] = p;
    }
    vb.walked = (int)kept;
    if (hit) safe = false;
  }
  return safe ? want : 1;
}

// Decodes ahead the blocks every active voice can fetch in the next m frames,
// all voices side by side (the decoder is bound by each block's serial
// recursion; running independent voices together hides it). The chunk is
// safe, so sound RAM holds still for these blocks until they are fetched.
// Decoding has no effects of its own: the fetch still does everything else
// in order, and a block that is never fetched is simply not used.
void decode_ahead(const int* live, int n_live, const uint32_t* pitch, int m) {
  for (int k = 0; k < n_live; k++) {
    const Voice& vc = voices[live[k]];
    VoiceBlocks& vb = s_vblk[live[k]];
    vb.n = 1;
    if (!vc.active) continue;
    memcpy(vb.s, vc.hist, sizeof vc.hist);
    // A fetch happens at the start of a frame whose sample index has reached
    // 28. Position (index * 4096 + counter) only grows by the pitch each
    // frame, less 28 * 4096 per fetch, so the fetches before the chunk's
    // last frame can be counted from the position that frame starts at.
    const uint64_t pos = (uint64_t)(uint32_t)vc.sample_idx * 4096 + vc.pitch_counter + (uint64_t)(m - 1) * pitch[k];
    const uint64_t fetches = pos / (28 * 4096);
    // The blocks safe_chunk walked cover them all (a fetch beyond would
    // decode on the spot).
    vb.n = 1 + (int)(fetches < (uint64_t)vb.walked ? fetches : (uint64_t)vb.walked);
  }
  // The voices are dealt to decoder lanes, longest runs first, each to the
  // lane with the fewest blocks so far; a lane decodes its voices' blocks
  // one after another. Each call of the side-by-side decoder then takes the
  // next block of every lane: as many calls as the longest lane, where
  // rounds of "block j of every voice" would leave most lanes idle once the
  // low-pitched voices run out (the decoder's cost is its serial recursion,
  // nearly the same for four lanes as for sixteen). A block's history is
  // the voice's block before, decoded in an earlier call of its lane.
  constexpr int kLanes = 16;
  int order[kVoices], n_order = 0;
  for (int k = 0; k < n_live; k++) {
    const int v = live[k];
    if (s_vblk[v].n <= 1) continue;
    int i = n_order++;
    for (; i > 0 && s_vblk[order[i - 1]].n < s_vblk[v].n; i--) order[i] = order[i - 1];
    order[i] = v;
  }
  if (n_order == 0) return;
  const int lanes = n_order < kLanes ? n_order : kLanes;
  int load[kLanes] = {}, first[kLanes], count[kLanes] = {};
  int next_in_lane[kVoices];
  int last[kLanes];
  for (int i = 0; i < n_order; i++) {
    const int v = order[i];
    int best = 0;
    for (int l = 1; l < lanes; l++) {
      if (load[l] < load[best]) best = l;
    }
    next_in_lane[v] = -1;
    if (count[best]++ == 0) {
      first[best] = v;
    } else {
      next_in_lane[last[best]] = v;
    }
    last[best] = v;
    load[best] += s_vblk[v].n - 1;
  }
  // Each call's arguments stay in place from one call to the next: a lane
  // that goes on with its voice moves its block and output on by one
  // block, and its history is what the decoder handed back from the call
  // before (the block's last two samples), so the history never goes
  // through the decoded samples in memory between calls. A lane whose
  // voices are done leaves the arrays; the lanes after it move down.
  int cur_v[kLanes], cur_j[kLanes];
  const uint8_t* blk[kLanes];
  int16_t* out[kLanes];
  int16_t h1[kLanes], h2[kLanes];
  // The lane's voice from its first block on: the history is its own.
  auto start = [&](int i, int v) {
    cur_v[i] = v;
    cur_j[i] = 1;
    blk[i] = &spu_ram[s_vblk[v].p[1]];
    out[i] = s_vblk[v].s + 3 + 28;
    h1[i] = voices[v].s1;
    h2[i] = voices[v].s2;
  };
  for (int l = 0; l < lanes; l++) start(l, first[l]);
  int n = lanes;
  for (;;) {
    spu_adpcm_decode_blocks(n, blk, h1, h2, out);
    int kept = 0;
    for (int i = 0; i < n; i++) {
      const int v = cur_v[i];
      const VoiceBlocks& vb = s_vblk[v];
      const int j = cur_j[i] + 1;
      if (j < vb.n) {
        cur_v[kept] = v;
        cur_j[kept] = j;
        blk[kept] = &spu_ram[vb.p[j]];
        out[kept] = out[i] + 28;
        h1[kept] = h1[i];
        h2[kept] = h2[i];
        kept++;
      } else if (next_in_lane[v] >= 0) {
        start(kept++, next_in_lane[v]);
      }
    }
    if (kept == 0) break;
    n = kept;
  }
}

// The sample index moves on by the whole samples of the pitch counter (pitch
// already added), never past the end of the block: the rest of the counter
// waits for the next frame.
inline void advance_samples(int32_t& idx, uint32_t& pc) {
  const int32_t whole = (int32_t)(pc >> 12);
  if (__builtin_expect(idx + whole <= 28, 1)) {
    idx += whole;
    pc &= 0xFFF;
  } else {
    pc -= (uint32_t)(28 - idx) << 12;
    idx = 28;
  }
}

// The shadow tap's record of one voice in one frame: samples i-1 .. i+2 of
// the block (clamped to it), the pitch fraction and the envelope level.
inline void shadow_tap_voice(SpuShadowVoice& e, const int16_t* hist, int32_t idx, uint32_t pc, int32_t level) {
  if (__builtin_expect(idx >= 1 && idx <= 25, 1)) {
    memcpy(e.s, &hist[idx + 2], sizeof e.s);
  } else {
    for (int k = 0; k < 4; k++) {
      const int32_t p = idx - 1 + k;
      e.s[k] = hist[(p < 0 ? 0 : p > 27 ? 27 : p) + 3];
    }
  }
  e.frac = (float)pc / 4096.0f;
  e.env = (int16_t)level;
}

// One voice across the chunk: block fetches, interpolation (or noise),
// envelope and pitch, leaving its enveloped samples in s_env (0 once the
// voice has stopped). The running state lives in locals; the block fetch
// works on the record, so the two are synced around it.
// With kTap, the first tap_n frames also go to the shadow tap (what the
// float mix needs, taken before the envelope and pitch advance).
template <bool kNoise, bool kTap>
__attribute__((noinline)) void run_voice(Voice& vc, int v, int m, uint32_t pstep, const AdsrRates& rates,
                                         SpuShadowFrame* tap, int tap_n) {
  int32_t idx = vc.sample_idx, level = vc.env_level, counter = vc.env_counter, active = 1;
  uint32_t pc = vc.pitch_counter;
  uint8_t phase = vc.phase;
  bool quick = false;  // the first tick of a chunk always goes the full way
  int32_t quick_inc = 0;
  VoiceBlocks& vb = s_vblk[v];
  int j = 0;  // the current block in vb
  const int16_t* hist = vb.s;
  int f = 0;
  while (f < m) {
    if (idx >= 28) {
      vc.env_level = (uint16_t)level;
      vc.env_counter = counter;
      vc.phase = phase;
      fetch_block(vc, v, vb, j);
      hist = vb.s + 28 * j;
      idx = 0;
      level = vc.env_level;
      counter = vc.env_counter;
      phase = vc.phase;
      quick = false;  // the fetch may have released the voice
    }
    if constexpr (!kTap) {
      // Frames within one ADSR phase and one block, in tight loops: the
      // tick is that phase's own, so only the sample, the counter and the
      // level move. A frame that would change the phase or end the release
      // leaves uncommitted for the full step below.
      const EnvRate e = rates.ph[phase];
      // A plain frame whose advance reaches the block's end ends the loops;
      // the next frame fetches.
      bool crossed = false;
      auto block_end = [&](uint32_t npc) {
        pc = npc;
        advance_samples(idx, pc);
        crossed = true;
      };
      // The loops run while the phase holds: an attack at the top turns to
      // decay at its next tick, and a level below the floor changes the
      // phase (or ends the release) at its next tick, whatever the counter
      // does.
      const int32_t top = phase == PH_ATTACK ? 0x7FFF : 0x8000;
      const int32_t floor = phase == PH_DECAY ? rates.sustain_level : (phase == PH_RELEASE ? 1 : 0);
      if (e.inc == 0x8000 && e.inc_hi == 0x8000 && counter >= 0 && counter <= 0x7FFF) {
        // Every tick overflows (the fastest rates: attacks and decays), so
        // the counter is 0 after each and the level moves every frame.
        // The level is the loop's serial chain, so its common shapes skip
        // the clamps that cannot bite.
        const int f0 = f;
        // kDir: +1 when levels never fall, -1 when they never rise, 0 when
        // either may happen; a monotone chain needs only its last level
        // checked against the bound it moves towards.
        auto frames = [&](auto next_level, auto dir) {
          constexpr int kDir = decltype(dir)::value;
#if defined(__SSE2__)
          // Four frames at once when all four are plain: their levels
          // first (the serial part), then the samples side by side.
          if (!kNoise && pc < 4096 && level >= 0) {
            uint32_t P = (uint32_t)idx * 4096 + pc;
            const uint32_t lim = 28 * 4096 - 4 * pstep;
            while (f + 4 <= m && P < lim && level < top && level >= floor) {
              const int32_t L1 = next_level(level), L2 = next_level(L1), L3 = next_level(L2), L4 = next_level(L3);
              const bool stop = kDir < 0   ? L4 < floor
                                : kDir > 0 ? L3 >= top
                                           : (L1 >= top || L2 >= top || L3 >= top || L4 < floor || L1 < floor ||
                                              L2 < floor || L3 < floor);
              if (stop) break;
              interp4(hist, P, pstep, _mm_setr_epi32(level, L1, L2, L3),
                      &s_env[f]);
              P += 4 * pstep;
              f += 4;
              level = L4;
            }
            idx = (int32_t)(P >> 12);
            pc = P & 0xFFF;
          }
#endif
          while (f < m && level < top && level >= floor) {
            const uint32_t npc = pc + pstep;
            const int32_t nidx = idx + (int32_t)(npc >> 12);
            const int32_t nlevel = next_level(level);
            if (nlevel < floor) break;
            const int32_t raw = kNoise ? s_noise_seq[f] : gauss4(s_gauss_quad[(pc >> 4) & 0xFF].w, &hist[idx]);
            s_env[f++] = (int16_t)((raw * level) >> 15);
            level = nlevel;
            if (nidx > 27) {
              block_end(npc);
              break;
            }
            pc = npc & 0xFFF;
            idx = nidx;
          }
        };
        if (e.exp_dec && level >= 0 && level <= 0x7FFF) {
          // The step is at least -level / 2 rounded down (the scaled step
          // is -16384 at most), so the level stays within 0 .. level; and
          // L + ((step * L) >> 15) is (L * (32768 + step)) >> 15, one add
          // shorter on the chain.
          const int32_t keep = 32768 + e.step;
          frames([keep](int32_t L) { return (L * keep) >> 15; }, std::integral_constant<int, -1>());
        } else if (!e.exp_dec && e.step > 0 && e.step == e.step_hi && level >= 0) {
          // A linear rise: only the top can clamp.
          frames([&](int32_t L) { return L + e.step > 0x7FFF ? 0x7FFF : L + e.step; },
                 std::integral_constant<int, 1>());
        } else {
          frames([&](int32_t L) {
            const int32_t n = L + (e.exp_dec ? (e.step * L) >> 15 : (L >= 0x6000 ? e.step_hi : e.step));
            return n < 0 ? 0 : (n > 0x7FFF ? 0x7FFF : n);
          }, std::integral_constant<int, 0>());
        }
        if (f > f0) counter = 0;
      }
      while (!crossed && f < m && level < top && level >= floor) {
        const bool hi = level >= 0x6000;
        const int32_t inc = hi ? e.inc_hi : e.inc;
        // The ticks before the counter's next overflow only add the
        // increment (a power of two, or 0: never), so the level holds.
        int32_t run = m - f;
        if (counter < 0 || counter > 0x7FFF || inc == 0x8000) {
          run = 0;
        } else if (inc > 0) {
          const int32_t until = (0x7FFF - counter) >> __builtin_ctz((uint32_t)inc);
          if (until < run) run = until;
        }
        if (run > 0) {
          int32_t done = 0;
          // One plain frame; a frame whose advance reaches the block's end
          // ends the run.
          auto plain = [&] {
            const uint32_t npc = pc + pstep;
            const int32_t nidx = idx + (int32_t)(npc >> 12);
            const int32_t raw = kNoise ? s_noise_seq[f + done] : gauss4(s_gauss_quad[(pc >> 4) & 0xFF].w, &hist[idx]);
            s_env[f + done++] = (int16_t)((raw * level) >> 15);
            if (nidx > 27) {
              block_end(npc);
            } else {
              pc = npc & 0xFFF;
              idx = nidx;
            }
          };
#if defined(__SSE2__)
          if (!kNoise && level <= 0x7FFF) {
            // The frame right after a fetch may still hold whole samples in
            // its counter (it reads at the block's start): that one alone.
            if (pc >= 4096) plain();
            if (!crossed) {
              // Then four frames at once while all four read inside the
              // block: their positions are P, P + pitch, ... with no clip,
              // each frame the same interpolation and product as plain().
              // The fourth may be the one whose advance crosses the end.
              constexpr uint32_t kEnd = 28 * 4096;
              uint32_t P = (uint32_t)idx * 4096 + pc;
              const __m128i lev = _mm_set1_epi32(level);
              for (;;) {
                while (done + 4 <= run && P + 3 * pstep < kEnd) {
                  interp4(hist, P, pstep, lev, &s_env[f + done]);
                  P += 4 * pstep;
                  done += 4;
                  if (P >= kEnd) break;
                }
                // A group that crosses the block's end before its last
                // frame, from a block that is no loop end: the fetch then
                // only moves the voice's block state on, and puts the next
                // block right after this one in the run, so it is taken
                // first and the group reads on into the next block. This
                // saves the block's last frames going one by one or in a
                // group of their own. The frame after the crossing reads at
                // the next block's start, with the fraction its counter
                // holds; the frames after it move on by the pitch.
                if (done + 4 > run || P >= kEnd || (vc.flags & 1)) break;
                fetch_block(vc, v, vb, j);
                const int16_t* left = vb.s + 28 * j - 28;  // the block left, in its place before the next
                uint32_t X[4];
                bool after = false;
                for (int k = 0; k < 4; k++) {
                  uint32_t x = P + (uint32_t)k * pstep;
                  if (!after && x >= kEnd) {
                    x = kEnd + ((x - kEnd) & 0xFFF);
                    after = true;
                  }
                  X[k] = x;
                }
                interp4_at(left, X, lev, &s_env[f + done]);
                hist = vb.s + 28 * j;
                P = P + 4 * pstep - kEnd;
                done += 4;
              }
              // The last one to three frames of the block or the run as one
              // more group. Its unused frames read past the block into the
              // run's padding and land in frames written later (or in
              // s_env's padding).
              if (P < kEnd && done < run) {
                uint32_t Q = P;
                int32_t r = 0;
                while (r < run - done && Q < kEnd) {
                  Q += pstep;
                  r++;
                }
                interp4(hist, P, pstep, lev, &s_env[f + done]);
                P = Q;
                done += r;
              }
              if (P >= kEnd) {
                // As plain() leaves a crossing frame.
                idx = 28;
                pc = P - kEnd;
                crossed = true;
              } else {
                idx = (int32_t)(P >> 12);
                pc = P & 0xFFF;
              }
            }
          }
#endif
          while (!crossed && done < run) plain();
          counter += done * inc;
          f += done;
          if (crossed || f == m) break;
        }
        // The tick that overflows (or one with an odd counter), in full.
        const uint32_t npc = pc + pstep;
        const int32_t nidx = idx + (int32_t)(npc >> 12);
        int32_t ncounter = counter + inc;
        int32_t nlevel = level;
        if (ncounter & 0x8000) {
          const int32_t step = e.exp_dec ? (e.step * level) >> 15 : (hi ? e.step_hi : e.step);
          ncounter = 0;
          nlevel = level + step;
          nlevel = nlevel < 0 ? 0 : (nlevel > 0x7FFF ? 0x7FFF : nlevel);
        }
        if (nidx > 27 || nlevel < floor) break;
        const int32_t raw = kNoise ? s_noise_seq[f] : gauss4(s_gauss_quad[(pc >> 4) & 0xFF].w, &hist[idx]);
        s_env[f++] = (int16_t)((raw * level) >> 15);
        pc = npc & 0xFFF;
        idx = nidx;
        counter = ncounter;
        level = nlevel;
      }
      if (f == m) break;
      if (crossed) continue;
      quick = false;
    }
    if constexpr (kTap) {
      if (f < tap_n) shadow_tap_voice(tap[f].v[v], hist, idx, pc, level);
    }
    int32_t raw;
    if (kNoise) {
      raw = s_noise_seq[f];
    } else {
      raw = gauss4(s_gauss_quad[(pc >> 4) & 0xFF].w, &hist[idx]);
    }
    // Within -32767..32767: raw is 16-bit and the level at most 0x7FFF.
    const int32_t env = (raw * level) >> 15;
    // Between counter overflows an envelope tick only adds the increment,
    // and the increment stays what it was after the last full tick (it
    // depends on phase and level only). A tick that would overflow is undone
    // and taken in full.
    if (quick) {
      counter += quick_inc;
      if (counter & 0x8000) {
        counter -= quick_inc;
        quick = false;
      }
    }
    if (!quick) {
      adsr_step(rates, level, counter, phase, active);
      // An attack at the top turns into decay on its next tick: not a plain
      // tick, so that one goes the full way too.
      quick = !(phase == PH_ATTACK && level >= 0x7FFF);
      const EnvRate& e = rates.ph[phase];
      quick_inc = level >= 0x6000 ? e.inc_hi : e.inc;
    }
    pc += pstep;
    advance_samples(idx, pc);
    if (!active) {
      // The release ended in this tick: silent from this frame on.
      break;
    }
    if constexpr (kTap) {
      if (f < tap_n) tap[f].v[v].valid = 1;
    }
    s_env[f++] = (int16_t)env;
  }
  for (; f < m; f++) s_env[f] = 0;
  if (j > 0) memcpy(vc.hist, hist, sizeof vc.hist);
  vc.sample_idx = idx;
  vc.pitch_counter = pc;
  vc.env_level = (uint16_t)level;
  vc.env_counter = counter;
  vc.phase = phase;
  vc.active = active;
}

#if defined(SPU_HAVE_AVX2_PATH)
// mix_voice's steps for sixteen frames at a time, over the whole groups of
// sixteen in m frames; returns how many frames it did. The same products
// and shifts as the SSE2 steps, in twice the lanes: half the instructions
// per frame. The unpacks work within each 128-bit half, so a product's
// first register holds frames 0-3 and 8-11, its second 4-7 and 12-15; the
// pack before the gain puts them back in order, and the sums are taken
// in order by recombining the halves. A test checks it against the SSE2
// steps.
__attribute__((target("avx2"))) inline void mix_scale_avx2(__m256i a, __m256i b, int shift, __m256i* p0,
                                                           __m256i* p1) {
  const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
  *p0 = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), shift);
  *p1 = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), shift);
}
__attribute__((target("avx2"))) inline void mix_acc_avx2(int32_t* dst, __m256i a, __m256i b) {
  const __m256i first = _mm256_permute2x128_si256(a, b, 0x20), second = _mm256_permute2x128_si256(a, b, 0x31);
  _mm256_store_si256((__m256i*)dst, _mm256_add_epi32(_mm256_load_si256((const __m256i*)dst), first));
  _mm256_store_si256((__m256i*)(dst + 8), _mm256_add_epi32(_mm256_load_si256((const __m256i*)(dst + 8)), second));
}
__attribute__((target("avx2"))) int mix_voice_avx2(int m, const int16_t* vol_l, const int16_t* vol_r,
                                                   int16_t fixed_l, int16_t fixed_r, int32_t gain, int32_t* sum_l,
                                                   int32_t* sum_r) {
  const __m256i g = _mm256_set1_epi16((int16_t)gain);
  const __m256i fl = _mm256_set1_epi16(fixed_l), fr = _mm256_set1_epi16(fixed_r);
  int f = 0;
  for (; f + 16 <= m; f += 16) {
    const __m256i e = _mm256_load_si256((const __m256i*)(s_env + f));
    __m256i l0, l1, r0, r1;
    mix_scale_avx2(e, vol_l ? _mm256_load_si256((const __m256i*)(vol_l + f)) : fl, 15, &l0, &l1);
    mix_scale_avx2(e, vol_r ? _mm256_load_si256((const __m256i*)(vol_r + f)) : fr, 15, &r0, &r1);
    if (gain != 256) {
      mix_scale_avx2(_mm256_packs_epi32(l0, l1), g, 8, &l0, &l1);
      mix_scale_avx2(_mm256_packs_epi32(r0, r1), g, 8, &r0, &r1);
    }
    mix_acc_avx2(sum_l + f, l0, l1);
    mix_acc_avx2(sum_r + f, r0, r1);
  }
  return f;
}
#endif

// Adds one voice's contributions across the chunk into one pair of sums:
// ((sample x volume) >> 15, then x gain >> 8 unless the gain is 256. Every
// product fits 16 bits (the enveloped sample never reaches -32768), which
// lets SSE2 do eight frames at a time. The arrays are padded to a multiple
// of eight frames; the padding frames hold silence.
// A null volume array means that side's fixed volume applies. Voices that
// feed the reverb add into its input sums only, the others into the dry
// sums only; the frame loop adds the reverb input to the dry sums.
void mix_voice(int m, const int16_t* vol_l, const int16_t* vol_r, int16_t fixed_l, int16_t fixed_r, int32_t gain,
               bool to_reverb) {
  int32_t* sum_l = to_reverb ? s_rin_l : s_dry_l;
  int32_t* sum_r = to_reverb ? s_rin_r : s_dry_r;
  int f = 0;
#if defined(SPU_HAVE_AVX2_PATH)
  if (use_avx2()) f = mix_voice_avx2(m, vol_l, vol_r, fixed_l, fixed_r, gain, sum_l, sum_r);
#endif
#if defined(__SSE2__)
  const __m128i g = _mm_set1_epi16((int16_t)gain);
  const __m128i fl = _mm_set1_epi16(fixed_l), fr = _mm_set1_epi16(fixed_r);
  auto scale = [](__m128i a, __m128i b, int shift, __m128i* p0, __m128i* p1) {
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    *p0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), shift);
    *p1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), shift);
  };
  for (; f < m; f += 8) {
    const __m128i e = _mm_load_si128((const __m128i*)(s_env + f));
    __m128i l0, l1, r0, r1;
    scale(e, vol_l ? _mm_load_si128((const __m128i*)(vol_l + f)) : fl, 15, &l0, &l1);
    scale(e, vol_r ? _mm_load_si128((const __m128i*)(vol_r + f)) : fr, 15, &r0, &r1);
    if (gain != 256) {
      scale(_mm_packs_epi32(l0, l1), g, 8, &l0, &l1);
      scale(_mm_packs_epi32(r0, r1), g, 8, &r0, &r1);
    }
    auto acc = [](int32_t* dst, __m128i a, __m128i b) {
      _mm_store_si128((__m128i*)dst, _mm_add_epi32(_mm_load_si128((const __m128i*)dst), a));
      _mm_store_si128((__m128i*)(dst + 4), _mm_add_epi32(_mm_load_si128((const __m128i*)(dst + 4)), b));
    };
    acc(sum_l + f, l0, l1);
    acc(sum_r + f, r0, r1);
  }
#else
  for (; f < m; f++) {
    int32_t cl = (s_env[f] * (vol_l ? vol_l[f] : fixed_l)) >> 15;
    int32_t cr = (s_env[f] * (vol_r ? vol_r[f] : fixed_r)) >> 15;
    if (gain != 256) {
      cl = (cl * gain) >> 8;
      cr = (cr * gain) >> 8;
    }
    sum_l[f] += cl;
    sum_r[f] += cr;
  }
#endif
}

// The chunk's output frames from the final sums (s_dry_*: voices, CD audio
// and reverb) and the main volumes (s_main_*): clamp, times the main volume,
// the master gain, clamp. Counts the frames that are not silent and raises
// the peak. Nothing here touches the machine, so it runs after the chunk's
// frame loop.
void output_pass(int16_t* out, int m, int32_t* peak) {
  const int32_t gain = s_gain_master;
  int32_t pk = *peak;
  uint64_t loud = 0;
  auto one = [&](int f) {
    const int32_t xl = clamp16(s_dry_l[f]) * s_main_l[f];
    const int32_t xr = clamp16(s_dry_r[f]) * s_main_r[f];
    const int32_t ol = clamp16(gain == 256 ? (xl >> 15) : (((xl >> 15) * gain) >> 8));
    const int32_t orr = clamp16(gain == 256 ? (xr >> 15) : (((xr >> 15) * gain) >> 8));
    out[f * 2] = (int16_t)ol;
    out[f * 2 + 1] = (int16_t)orr;
    if (ol | orr) loud++;
    const int32_t mag = ol < 0 ? -ol : ol, magr = orr < 0 ? -orr : orr;
    if (mag > pk) pk = mag;
    if (magr > pk) pk = magr;
  };
  int f = 0;
#if defined(__SSE2__)
  // Four frames at a time with the same arithmetic, saving the scalar
  // form's per-sample clamps and branches: the saturating packs are the
  // clamps, the 16 x 16 products and the shift are exact in 32-bit lanes,
  // and the gain product (at most 32768 x 256) fits them too. The peak is
  // the larger of the highest output and minus the lowest.
  const __m128i zero = _mm_setzero_si128(), G = _mm_set1_epi32(gain);
  __m128i hi = zero, lo = zero;
  auto times_gain = [&](__m128i x) {
    // Lanes 0 and 2, then 1 and 3, as 64-bit products; their low halves
    // are the signed products.
    const __m128i even = _mm_mul_epu32(x, G), odd = _mm_mul_epu32(_mm_srli_epi64(x, 32), G);
    const __m128i r = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(3, 3, 2, 0)),
                                         _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 3, 2, 0)));
    return _mm_srai_epi32(r, 8);
  };
  for (; f + 4 <= m; f += 4) {
    // Left in the low four words, right in the high four.
    const __m128i c = _mm_packs_epi32(_mm_load_si128((const __m128i*)(s_dry_l + f)),
                                      _mm_load_si128((const __m128i*)(s_dry_r + f)));
    const __m128i mv = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(s_main_l + f)),
                                          _mm_loadl_epi64((const __m128i*)(s_main_r + f)));
    const __m128i pl = _mm_mullo_epi16(c, mv), ph = _mm_mulhi_epi16(c, mv);
    __m128i xl = _mm_srai_epi32(_mm_unpacklo_epi16(pl, ph), 15);
    __m128i xr = _mm_srai_epi32(_mm_unpackhi_epi16(pl, ph), 15);
    if (gain != 256) {
      xl = times_gain(xl);
      xr = times_gain(xr);
    }
    const __m128i o = _mm_packs_epi32(xl, xr);
    const __m128i frames = _mm_unpacklo_epi16(o, _mm_srli_si128(o, 8));
    _mm_storeu_si128((__m128i*)(out + 2 * f), frames);
    // The silent frames' count from a nibble table of four-bit counts (a
    // call into the runtime library otherwise: the build targets no
    // population-count instruction).
    const uint32_t silent = (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(frames, zero)));
    loud += 4 - ((0x4332322132212110ull >> (silent * 4)) & 0xF);
    hi = _mm_max_epi16(hi, o);
    lo = _mm_min_epi16(lo, o);
  }
  alignas(16) int16_t h[8], l[8];
  _mm_store_si128((__m128i*)h, hi);
  _mm_store_si128((__m128i*)l, lo);
  for (int i = 0; i < 8; i++) {
    if (h[i] > pk) pk = h[i];
    if (-l[i] > pk) pk = -l[i];
  }
#endif
  for (; f < m; f++) one(f);
  nonzero_frames += loud;
  *peak = pk;
}

// Adds the reverb input sums into the dry sums across m8 frames (a
// multiple of eight) and writes the first tap_n of them, clamped, to tap as
// left/right pairs.
void dry_with_reverb_input(int m8, int tap_n, int16_t* tap) {
  int f = 0;
#if defined(__SSE2__)
  for (; f < m8; f += 4) {
    const __m128i l = _mm_add_epi32(_mm_load_si128((const __m128i*)(s_dry_l + f)),
                                    _mm_load_si128((const __m128i*)(s_rin_l + f)));
    const __m128i r = _mm_add_epi32(_mm_load_si128((const __m128i*)(s_dry_r + f)),
                                    _mm_load_si128((const __m128i*)(s_rin_r + f)));
    _mm_store_si128((__m128i*)(s_dry_l + f), l);
    _mm_store_si128((__m128i*)(s_dry_r + f), r);
    if (f + 4 <= tap_n) {
      // The saturating pack is the clamp; left in the low four words.
      const __m128i o = _mm_packs_epi32(l, r);
      _mm_storeu_si128((__m128i*)(tap + 2 * f), _mm_unpacklo_epi16(o, _mm_srli_si128(o, 8)));
    }
  }
  f = tap_n & ~3;
#else
  for (; f < m8; f++) {
    s_dry_l[f] += s_rin_l[f];
    s_dry_r[f] += s_rin_r[f];
  }
  f = 0;
#endif
  for (; f < tap_n; f++) {
    tap[2 * f] = (int16_t)clamp16(s_dry_l[f]);
    tap[2 * f + 1] = (int16_t)clamp16(s_dry_r[f]);
  }
}

void render_enabled(int16_t* out, int n, uint16_t cnt, SpuShadowFrame* tap) {
  if (!s_gauss_quad_ready) build_gauss_quads();
  const int32_t cd_vol_l = (int16_t)spu_regs[R_CD_VOL_L], cd_vol_r = (int16_t)spu_regs[R_CD_VOL_R];
  const uint32_t rev_mask = spu_regs[R_REV_ON_LO] | (uint32_t)(spu_regs[R_REV_ON_HI] & 0xFF) << 16;
  const uint32_t noise_mask = spu_regs[R_NOISE_LO] | (uint32_t)(spu_regs[R_NOISE_HI] & 0xFF) << 16;
  const bool rev_write_on = (cnt & CNT_REV_WRITE) != 0;
  const uint16_t main_reg[2] = {spu_regs[R_MAIN_VOL_L], spu_regs[R_MAIN_VOL_R]};
  const EnvRate main_rate[2] = {sweep_rate(main_reg[0]), sweep_rate(main_reg[1])};
  rev_bounds();

  // Registers cannot change during a render call: take what the voice stage
  // needs once.
  int live[kVoices], n_live = 0, live_index[kVoices];
  uint32_t pitch[kVoices];
  AdsrRates rates[kVoices];
  EnvRate vol_rate[kVoices][2];
  for (int v = 0; v < kVoices; v++) {
    if (!voices[v].active) continue;
    const int k = n_live++;
    live[k] = v;
    live_index[v] = k;
    pitch[k] = voice_reg(v, V_PITCH) & 0x3FFF;
    adsr_rates((uint32_t)voice_reg(v, V_ADSR_HI) << 16 | voice_reg(v, V_ADSR_LO), &rates[k]);
  }
  // The voice stage (and with it every voice volume sweep) runs only when a
  // voice was active at the start of the call.
  const bool any_active = n_live > 0;
  if (any_active) {
    for (int v = 0; v < kVoices; v++) {
      vol_rate[v][0] = sweep_rate(voice_reg(v, V_VOL_L));
      vol_rate[v][1] = sweep_rate(voice_reg(v, V_VOL_R));
    }
  }
  int32_t call_peak = 0;

  for (int base = 0; base < n;) {
    int m = n - base < kChunk ? n - base : kChunk;
    if (any_active) {
      m = safe_chunk(live, n_live, pitch, m, rev_write_on);
      decode_ahead(live, n_live, pitch, m);
    }

    // Noise: the voices of frame f hear the register as it was before that
    // frame's tick.
    for (int f = 0; f < m; f++) {
      s_noise_seq[f] = (int16_t)noise_lfsr;
      noise_tick(cnt);
    }
    // The mixer works on whole groups of eight frames.
    const int m8 = (m + 7) & ~7;
    memset(s_dry_l, 0, sizeof(int32_t) * (size_t)m8);
    memset(s_dry_r, 0, sizeof(int32_t) * (size_t)m8);
    memset(s_rin_l, 0, sizeof(int32_t) * (size_t)m8);
    memset(s_rin_r, 0, sizeof(int32_t) * (size_t)m8);
    memset(s_cap_v1, 0, sizeof(int16_t) * (size_t)m);
    memset(s_cap_v3, 0, sizeof(int16_t) * (size_t)m);

    if (any_active) {
      for (int v = 0; v < kVoices; v++) {
        Voice& vc = voices[v];
        const uint16_t reg_l = voice_reg(v, V_VOL_L), reg_r = voice_reg(v, V_VOL_R);
        const bool sweep_l = reg_l & 0x8000, sweep_r = reg_r & 0x8000;
        const EnvRate& rate_l = vol_rate[v][0];
        const EnvRate& rate_r = vol_rate[v][1];
        const bool neg_l = (reg_l >> 12) & 1, neg_r = (reg_r >> 12) & 1;
        Sweep& sl = sweep_voice_env[v][0];
        Sweep& sr = sweep_voice_env[v][1];
        int16_t lev_l = sl.level, lev_r = sr.level;
        int32_t cnt_l = sl.counter, cnt_r = sr.counter;
        if (!vc.active) {
          // Idle voices still move their volume sweeps.
          if (sweep_l) sweep_run(rate_l, neg_l, &lev_l, &cnt_l, m, nullptr);
          if (sweep_r) sweep_run(rate_r, neg_r, &lev_r, &cnt_r, m, nullptr);
          sl.level = lev_l;
          sl.counter = cnt_l;
          sr.level = lev_r;
          sr.counter = cnt_r;
          continue;
        }
        const int k = live_index[v];
        const uint32_t pstep = pitch[k];
        const bool noisy = (noise_mask >> v) & 1, to_reverb = (rev_mask >> v) & 1;
        const int32_t fixed_l = (int16_t)(uint16_t)(reg_l << 1), fixed_r = (int16_t)(uint16_t)(reg_r << 1);
        const int32_t gain = vc.sfx_bus ? s_gain_sfx : s_gain_music;
        // Sweeps only depend on themselves: their levels for the chunk first.
        if (sweep_l) sweep_run(rate_l, neg_l, &lev_l, &cnt_l, m, s_vol_l);
        if (sweep_r) sweep_run(rate_r, neg_r, &lev_r, &cnt_r, m, s_vol_r);
        const int tap_n = tap && base < SPU_SHADOW_TAP_FRAMES
                              ? (SPU_SHADOW_TAP_FRAMES - base < m ? SPU_SHADOW_TAP_FRAMES - base : m)
                              : 0;
        if (tap_n > 0) {
          if (noisy) {
            run_voice<true, true>(vc, v, m, pstep, rates[k], tap + base, tap_n);
          } else {
            run_voice<false, true>(vc, v, m, pstep, rates[k], tap + base, tap_n);
          }
        } else if (noisy) {
          run_voice<true, false>(vc, v, m, pstep, rates[k], nullptr, 0);
        } else {
          run_voice<false, false>(vc, v, m, pstep, rates[k], nullptr, 0);
        }
        if (v == 1 || v == 3) memcpy(v == 1 ? s_cap_v1 : s_cap_v3, s_env, sizeof(int16_t) * (size_t)m);
        for (int f = m; f < m8; f++) s_env[f] = 0;
        mix_voice(m8, sweep_l ? s_vol_l : nullptr, sweep_r ? s_vol_r : nullptr, (int16_t)fixed_l, (int16_t)fixed_r, gain,
                  to_reverb);
        // The shadow tap's volumes: the level the mix used (bus gain
        // included), halved.
        for (int f = 0; f < tap_n; f++) {
          SpuShadowVoice& e = tap[base + f].v[v];
          e.vol_l = (int16_t)(((sweep_l ? s_vol_l[f] : fixed_l) * gain) >> 9);
          e.vol_r = (int16_t)(((sweep_r ? s_vol_r[f] : fixed_r) * gain) >> 9);
        }
        sl.level = lev_l;
        sl.counter = cnt_l;
        sr.level = lev_r;
        sr.counter = cnt_r;
      }
    }

    // Each frame's main volumes (the level before that frame's tick). A
    // sweep's run writes the level after each frame, so it lands one place
    // on, after the level the chunk starts with.
    for (int side = 0; side < 2; side++) {
      int16_t* mv = side ? s_main_r : s_main_l;
      Sweep& sw = sweep_main_env[side];
      if (main_reg[side] & 0x8000) {
        mv[0] = sw.level;
        sweep_run(main_rate[side], (main_reg[side] >> 12) & 1, &sw.level, &sw.counter, m, mv + 1);
      } else {
        fill16(mv, m, vol_level(main_reg[side], sw));
      }
    }

    // Whether a capture write can still raise the interrupt in this chunk:
    // the areas are units 0 .. 0x1FF, and a flag that is set stays set.
    const bool cap_irq = (cnt & CNT_IRQ_ENABLE) && !irq_flag && spu_regs[R_IRQ_ADDR] < 0x200;
    // The voices' dry sums with their reverb input added, and the trace
    // tap of them, for the whole chunk ahead of the frame loop: it keeps
    // the loop to the work that must go frame by frame.
    const int tap_frames = base < kTapFrames ? (kTapFrames - base < m ? kTapFrames - base : m) : 0;
    dry_with_reverb_input(m8, tap_frames, s_dry_tap + 2 * base);
    // Frame by frame, everything that touches sound RAM or the CD ring, in
    // the frame's order; each frame's dry sum ends up with its CD audio and
    // reverb output added, for the output pass.
    for (int f = 0; f < m; f++) {
      const int g = base + f;
      int32_t rin_l = s_rin_l[f], rin_r = s_rin_r[f];
      int32_t dry_l = s_dry_l[f], dry_r = s_dry_r[f];
      if (tap && g < SPU_SHADOW_TAP_FRAMES) {
        SpuShadowFrame& fr = tap[g];
        fr.main_l = (int16_t)(s_main_l[f] / 2);
        fr.main_r = (int16_t)(s_main_r[f] / 2);
        fr.enabled = 1;
        fr.dry_l = (int16_t)clamp16(dry_l);
        fr.dry_r = (int16_t)clamp16(dry_r);
        fr.master_gain = s_gain_master;
      }

      int32_t cdl, cdr;
      if (!cd_pop(&cdl, &cdr) && (cnt & CNT_CD_ENABLE) && cd_push_frames > 0) cd_underflow_frames++;
      if (cnt & CNT_CD_ENABLE) {
        const int32_t l = apply_gain((cdl * cd_vol_l) >> 15, s_gain_music);
        const int32_t r = apply_gain((cdr * cd_vol_r) >> 15, s_gain_music);
        dry_l += l;
        dry_r += r;
        if (cnt & CNT_CD_REVERB) {
          rin_l += l;
          rin_r += r;
        }
      }

      if (cap_irq) {
        capture_write(0x000, cdl);
        capture_write(0x400, cdr);
        capture_write(0x800, s_cap_v1[f]);
        capture_write(0xC00, s_cap_v3[f]);
      } else {
        wr16(capture_pos, (uint16_t)(int16_t)cdl);
        wr16(0x400 + capture_pos, (uint16_t)(int16_t)cdr);
        wr16(0x800 + capture_pos, (uint16_t)s_cap_v1[f]);
        wr16(0xC00 + capture_pos, (uint16_t)s_cap_v3[f]);
      }
      capture_pos = (capture_pos + 2) & 0x3FF;

      int32_t rev_l, rev_r;
      reverb_frame(rin_l, rin_r, rev_write_on, &rev_l, &rev_r);
      s_dry_l[f] = dry_l + rev_l;
      s_dry_r[f] = dry_r + rev_r;
    }
    output_pass(out + 2 * base, m, &call_peak);
    base += m;
  }
  last_peak = call_peak;
  if (call_peak > peak) peak = call_peak;

  // Trace tap 3: the dry sums of the first 2048 frames, silence beyond.
  const int tapped = n < kTapFrames ? n : kTapFrames;
  audio_trace_pcm(3, s_dry_tap, tapped);
  static const int16_t zeros[kTapFrames * 2] = {};
  for (int done = tapped; done < n;) {
    const int chunk = n - done < kTapFrames ? n - done : kTapFrames;
    audio_trace_pcm(3, zeros, chunk);
    done += chunk;
  }
}

}  // namespace

extern "C" {

int spu_adpcm_decode_block(const uint8_t* block, int16_t* s1, int16_t* s2, int16_t* out) {
  int shift = block[0] & 0xF;
  if (shift > 12) shift = 12;
  const int filter = block[0] >> 4;
  const int32_t fp = kFilterPos[filter], fn = kFilterNeg[filter];
  const uint8_t* data = block + 2;
  if (fp == 0 && fn == 0) {
    // No prediction: (0 + 32) >> 6 adds nothing and nothing can saturate.
    for (int j = 0; j < 14; j++) {
      out[2 * j] = (int16_t)((int32_t)(int16_t)(uint16_t)(data[j] << 12) >> shift);
      out[2 * j + 1] = (int16_t)((int32_t)(int16_t)(uint16_t)((data[j] & 0xF0) << 8) >> shift);
    }
    *s1 = out[27];
    *s2 = out[26];
    return block[1];
  }
  int32_t h1 = *s1, h2 = *s2;
  // Two samples per byte, low nibble first. Saturation is rare: a
  // predictable branch keeps it off the critical path of the recursion.
  auto step = [&](int32_t scaled) {
    int32_t s = scaled + ((fp * h1 + fn * h2 + 32) >> 6);
    if (__builtin_expect((uint32_t)(s + 32768) > 0xFFFFu, 0)) s = s < 0 ? -32768 : 32767;
    h2 = h1;
    h1 = s;
    return (int16_t)s;
  };
  for (int j = 0; j < 14; j++) {
    const uint8_t b = data[j];
    out[2 * j] = step((int32_t)(int16_t)(uint16_t)(b << 12) >> shift);
    out[2 * j + 1] = step((int32_t)(int16_t)(uint16_t)((b & 0xF0) << 8) >> shift);
  }
  *s1 = (int16_t)h1;
  *s2 = (int16_t)h2;
  return block[1];
}

void spu_adpcm_decode_blocks(int n, const uint8_t* const* blocks, int16_t* s1, int16_t* s2, int16_t* const* out) {
#if defined(__SSE2__)
  // Passes of up to sixteen blocks: four groups of four lanes keep enough
  // independent recursions in flight to hide each step's latency.
  while (n > 2) {
    const int take = n < 16 ? n : 16;
    const uint8_t* b[16];
    int16_t* o[16];
    int16_t h1[16], h2[16];
    int16_t scratch[28];  // the unused lanes' output
    static const uint8_t silent[16] = {};
#if defined(SPU_HAVE_AVX2_PATH)
    const bool wide = use_avx2();
#else
    const bool wide = false;
#endif
    // The AVX2 path works in eights of lanes: 9 .. 12 blocks take sixteen.
    const int lanes = wide && take > 8 ? 16 : (take + 3) & ~3;
    auto decode = [&](const uint8_t* const* bb, int16_t* hh1, int16_t* hh2, int16_t* const* oo) {
      if (lanes == 4) {
        adpcm_decode_lanes<1>(bb, hh1, hh2, oo);
#if defined(SPU_HAVE_AVX2_PATH)
      } else if (wide) {
        if (lanes == 8) {
          adpcm_decode_lanes_avx2<1>(bb, hh1, hh2, oo);
        } else {
          adpcm_decode_lanes_avx2<2>(bb, hh1, hh2, oo);
        }
#endif
      } else if (lanes == 8) {
        adpcm_decode_lanes<2>(bb, hh1, hh2, oo);
      } else if (lanes == 12) {
        adpcm_decode_lanes<3>(bb, hh1, hh2, oo);
      } else {
        adpcm_decode_lanes<4>(bb, hh1, hh2, oo);
      }
    };
    if (take == lanes) {
      // Every lane in use: the caller's arrays serve as they are, saving
      // the copies and the histories' round trip through them.
      decode(blocks, s1, s2, out);
    } else {
      for (int i = 0; i < lanes; i++) {
        b[i] = i < take ? blocks[i] : silent;
        o[i] = i < take ? out[i] : scratch;
        h1[i] = i < take ? s1[i] : 0;
        h2[i] = i < take ? s2[i] : 0;
      }
      decode(b, h1, h2, o);
      for (int i = 0; i < take; i++) {
        s1[i] = h1[i];
        s2[i] = h2[i];
      }
    }
    n -= take;
    blocks += take;
    s1 += take;
    s2 += take;
    out += take;
  }
#endif
  // The rest one by one: one or two blocks alone decode faster through the
  // plain decoder's shorter recursion.
  for (int i = 0; i < n; i++) spu_adpcm_decode_block(blocks[i], &s1[i], &s2[i], out[i]);
}

int spu_adpcm_select_avx2(int on) {
#if defined(SPU_HAVE_AVX2_PATH)
  s_use_avx2 = -1;
  if (on && use_avx2()) return 1;
  s_use_avx2 = 0;
#else
  (void)on;
#endif
  return 0;
}

void spu_render(int16_t* out, int n) {
  if (!out || n <= 0) return;
  kon_this_block = 0;
  const uint16_t cnt = spu_regs[R_CNT];
  const bool enabled = (cnt & CNT_ENABLE) != 0;
  // The shadow is decided once per call; off, the voices run untapped.
  const bool shadow = spu_shadow_enabled() != 0;
  SpuShadowFrame* tap = shadow ? spu_shadow_tap_begin(n) : nullptr;
  if (!enabled) {
    // Silent and frozen: no voices, no CD audio taken, no capture, no noise,
    // no reverb.
    memset(out, 0, sizeof(int16_t) * 2 * (size_t)n);
    last_peak = 0;
  } else {
    render_enabled(out, n, cnt, tap);
  }
  render_frames += (uint64_t)n;
  if (shadow) spu_shadow_process(out, n);
  audio_trace_pcm(0, out, n);
}

// ---- Event ring ------------------------------------------------------------
// The last SPU_EVENT_RING key, loop and interrupt events, kept here with the
// mixer that records them.

namespace {

constexpr uint32_t kEventRing = SPU_EVENT_RING;

BigTable<SpuEvent, kEventRing> s_events("the SPU event ring");
uint64_t s_event_seq;
uint32_t s_event_idx;

}  // namespace

void spu_event_record(uint8_t type, uint8_t voice, uint32_t value) {
  SpuEvent& e = s_events[s_event_idx];
  e = {};
  e.seq = s_event_seq++;
  e.frame = (uint32_t)s_frame_count;
  e.type = type;
  e.voice = voice;
  e.value = value;
  if (voice < kVoices) {
    e.pitch = voice_reg(voice, V_PITCH);
    e.adsr = voice_reg(voice, V_ADSR_LO) | (uint32_t)voice_reg(voice, V_ADSR_HI) << 16;
    e.vol_l = voice_reg(voice, V_VOL_L);
    e.vol_r = voice_reg(voice, V_VOL_R);
  }
  s_event_idx = (s_event_idx + 1) & (kEventRing - 1);
}

void spu_event_reset(void) {
  s_event_seq = 0;
  s_event_idx = 0;
}

uint64_t spu_event_total(void) { return s_event_seq; }

uint32_t spu_event_get(SpuEvent* out, uint32_t n) {
  if (!out || n == 0) return 0;
  uint64_t count = n;
  if (count > s_event_seq) count = s_event_seq;
  if (count > kEventRing) count = kEventRing;
  const uint64_t first = s_event_seq - count;
  for (uint64_t i = 0; i < count; i++) out[i] = s_events[(first + i) & (kEventRing - 1)];
  return (uint32_t)count;
}

}  // extern "C"
