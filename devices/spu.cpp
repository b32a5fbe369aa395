// Sound processor. Registers, sound RAM, 24 ADPCM voices and the mixer live
// here; everything runs on the emulation thread and nothing is locked.
#include "devices/spu.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define SPU_HAVE_AVX2_PATH 1
#endif

#include "core/big_table.h"
#include "core/bus_devices.h"
#include "core/interrupts.h"
#include "core/crc32.h"
#include "core/psx_cycles.h"
#include "core/session_hooks.h"
#include "core/state_cursor.h"
#include "devices/audio_trace.h"
#include "devices/spu_shadow.h"

namespace {

constexpr uint32_t kRegBase = 0x1F801C00u;
constexpr uint32_t kRegEnd = 0x1F801E00u;     // registers end here
constexpr uint32_t kVolReadEnd = 0x1F801E60u;  // current voice volumes end here
constexpr uint32_t kRamBytes = 0x80000u;
constexpr uint32_t kRamMask = 0x7FFFFu;
constexpr int kVoices = 24;
constexpr int kCdRingFrames = 352800;  // 8 seconds at 44,100 Hz
constexpr int kTapFrames = 2048;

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

// Register indices (16-bit units from 0x1F801C00).
enum : int {
  R_MAIN_VOL_L = 0xC0,
  R_MAIN_VOL_R = 0xC1,
  R_REV_VOL_L = 0xC2,
  R_REV_VOL_R = 0xC3,
  R_KON_LO = 0xC4,
  R_KON_HI = 0xC5,
  R_KOFF_LO = 0xC6,
  R_KOFF_HI = 0xC7,
  R_NOISE_LO = 0xCA,
  R_NOISE_HI = 0xCB,
  R_REV_ON_LO = 0xCC,
  R_REV_ON_HI = 0xCD,
  R_ENDX_LO = 0xCE,
  R_ENDX_HI = 0xCF,
  R_REV_BASE = 0xD1,
  R_IRQ_ADDR = 0xD2,
  R_XFER_ADDR = 0xD3,
  R_XFER_DATA = 0xD4,
  R_CNT = 0xD5,
  R_STAT = 0xD7,
  R_CD_VOL_L = 0xD8,
  R_CD_VOL_R = 0xD9,
  R_CUR_MAIN_L = 0xDC,
  R_CUR_MAIN_R = 0xDD,
  // Reverb configuration.
  R_DAPF1 = 0xE0,
  R_DAPF2 = 0xE1,
  R_VIIR = 0xE2,
  R_VCOMB1 = 0xE3,
  R_VCOMB2 = 0xE4,
  R_VCOMB3 = 0xE5,
  R_VCOMB4 = 0xE6,
  R_VWALL = 0xE7,
  R_VAPF1 = 0xE8,
  R_VAPF2 = 0xE9,
  R_MSAME_L = 0xEA,
  R_MSAME_R = 0xEB,
  R_MCOMB1_L = 0xEC,
  R_MCOMB1_R = 0xED,
  R_MCOMB2_L = 0xEE,
  R_MCOMB2_R = 0xEF,
  R_DSAME_L = 0xF0,
  R_DSAME_R = 0xF1,
  R_MDIFF_L = 0xF2,
  R_MDIFF_R = 0xF3,
  R_MCOMB3_L = 0xF4,
  R_MCOMB3_R = 0xF5,
  R_MCOMB4_L = 0xF6,
  R_MCOMB4_R = 0xF7,
  R_DDIFF_L = 0xF8,
  R_DDIFF_R = 0xF9,
  R_MAPF1_L = 0xFA,
  R_MAPF1_R = 0xFB,
  R_MAPF2_L = 0xFC,
  R_MAPF2_R = 0xFD,
  R_VIN_L = 0xFE,
  R_VIN_R = 0xFF,
};

// Voice register offsets (16-bit units inside a voice's 16-byte group).
enum : int { V_VOL_L = 0, V_VOL_R = 1, V_PITCH = 2, V_START = 3, V_ADSR_LO = 4, V_ADSR_HI = 5, V_ENVX = 6, V_REPEAT = 7 };

enum : uint8_t { PH_ATTACK = 0, PH_DECAY = 1, PH_SUSTAIN = 2, PH_RELEASE = 3 };

enum : uint16_t {
  CNT_CD_ENABLE = 1u << 0,
  CNT_CD_REVERB = 1u << 2,
  CNT_IRQ_ENABLE = 1u << 6,
  CNT_REV_WRITE = 1u << 7,
  CNT_ENABLE = 1u << 15,
};

struct Voice {
  int32_t active;
  uint32_t cur_addr;     // byte address of the next block
  uint32_t repeat_addr;  // byte address
  // hist[0..2]: the previous block's samples 25..27; hist[3..30]: the
  // decoded block, so sample k of the block (k = -3..27) is hist[k + 3].
  int16_t hist[31];
  int32_t sample_idx;  // 0..28; 28: decode a new block first
  uint32_t pitch_counter;
  int16_t s1, s2;  // ADPCM history, s1 newest
  uint8_t flags;
  uint16_t env_level;
  int32_t env_counter;
  uint8_t phase;
  uint8_t sfx_bus;
};

struct Sweep {
  int16_t level;
  int32_t counter;
};

uint8_t spu_ram[kRamBytes];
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

// Dry voice sums of the current render call, for trace tap 3.
int16_t s_dry_tap[kTapFrames * 2];

const int16_t kFilterPos[16] = {0, 60, 115, 98, 122};
const int16_t kFilterNeg[16] = {0, 0, -52, -55, -60};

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

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// One product of the reverb: both factors signed, arithmetic shift.
inline int32_t m15(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 15); }

inline uint16_t& voice_reg(int v, int r) { return spu_regs[v * 8 + r]; }

// Sound RAM is little-endian, like the host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sound RAM access assumes a little-endian host");
inline uint16_t rd16(uint32_t a) {
  uint16_t v;
  memcpy(&v, spu_ram + a, 2);
  return v;
}
inline void wr16(uint32_t a, uint16_t v) { memcpy(spu_ram + a, &v, 2); }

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

inline int16_t vol_level(uint16_t reg, const Sweep& s) {
  return (reg & 0x8000) ? s.level : (int16_t)(uint16_t)(reg << 1);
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

void key_on(uint32_t mask) {
  for (int v = 0; v < kVoices; v++) {
    if (!(mask & (1u << v))) continue;
    Voice& vc = voices[v];
    kon_this_block |= 1u << v;
    memset(&vc, 0, sizeof vc);
    vc.active = 1;
    vc.sample_idx = 28;
    vc.cur_addr = (uint32_t)voice_reg(v, V_START) * 8 & 0x7FFF0;
    vc.repeat_addr = (uint32_t)voice_reg(v, V_REPEAT) * 8 & 0x7FFF0;
    vc.phase = PH_ATTACK;
    vc.sfx_bus = (s_sfx_voice_mask & (1u << v)) || (voice_reg(v, V_ADSR_LO) == 0 && voice_reg(v, V_ADSR_HI) == 0);
    endx_latch &= ~(1u << v);
    key_on_count++;
    spu_event_record(1, (uint8_t)v, vc.cur_addr);
  }
}

void key_off(uint32_t mask) {
  for (int v = 0; v < kVoices; v++) {
    if (!(mask & (1u << v)) || !voices[v].active || (kon_this_block & (1u << v))) continue;
    voices[v].phase = PH_RELEASE;
    voices[v].env_counter = 0;
    spu_event_record(2, (uint8_t)v, voices[v].cur_addr);
  }
}

// Reverb work area: offsets wrap inside [base * 8, end of sound RAM). The
// bounds are fixed for a whole render call (the base register cannot change
// meanwhile), so they are set up once per call.
uint32_t s_rev_base;     // base * 8
int32_t s_rev_size;      // 0x80000 - base * 8 (8 .. 0x80000)

// x mod the work-area size, as a true modulo. x stays within a few
// multiples of the size for large work areas; small ones take the division.
inline int32_t rev_mod(int32_t x) {
  if (x >= s_rev_size) {
    x -= s_rev_size;
    if (x >= s_rev_size) x %= s_rev_size;
  } else if (x < 0) {
    x += s_rev_size;
    if (x < 0) {
      x %= s_rev_size;
      if (x < 0) x += s_rev_size;
    }
  }
  return x;
}

// The work-area words a reverb step touches: a register and a byte offset k
// each (0, -2, -d1 * 8 or -d2 * 8). The address of one at the current
// position is base + (reg * 8 + k + (rev_cur - base)) mod size. The
// registers cannot change during a render call, so each tap's
// (reg * 8 + k) mod size is worked out at the call's first reverb step; each
// step then places all taps at its position at once.
enum : int { RK_0, RK_M2, RK_D1, RK_D2 };
enum : int {
  T_SL_2, T_ESL, T_SL, T_SR_2, T_ESR, T_SR, T_DL_2, T_EDR, T_DL, T_DR_2, T_EDL, T_DR,
  T_C1L, T_C2L, T_C3L, T_C4L, T_C1R, T_C2R, T_C3R, T_C4R,
  T_A1L_D1, T_A1L, T_A1R_D1, T_A1R, T_A2L_D2, T_A2L, T_A2R_D2, T_A2R, kRevTaps
};
struct RevTapDef {
  uint8_t reg, kind;
};
constexpr RevTapDef kRevTapDefs[kRevTaps] = {
    {R_MSAME_L, RK_M2},  {R_DSAME_L, RK_0},  {R_MSAME_L, RK_0},  {R_MSAME_R, RK_M2},  {R_DSAME_R, RK_0},
    {R_MSAME_R, RK_0},   {R_MDIFF_L, RK_M2}, {R_DDIFF_R, RK_0},  {R_MDIFF_L, RK_0},   {R_MDIFF_R, RK_M2},
    {R_DDIFF_L, RK_0},   {R_MDIFF_R, RK_0},  {R_MCOMB1_L, RK_0}, {R_MCOMB2_L, RK_0},  {R_MCOMB3_L, RK_0},
    {R_MCOMB4_L, RK_0},  {R_MCOMB1_R, RK_0}, {R_MCOMB2_R, RK_0}, {R_MCOMB3_R, RK_0},  {R_MCOMB4_R, RK_0},
    {R_MAPF1_L, RK_D1},  {R_MAPF1_L, RK_0},  {R_MAPF1_R, RK_D1}, {R_MAPF1_R, RK_0},   {R_MAPF2_L, RK_D2},
    {R_MAPF2_L, RK_0},   {R_MAPF2_R, RK_D2}, {R_MAPF2_R, RK_0},
};
static_assert(kRevTaps % 4 == 0, "taps are placed four at a time");
alignas(16) int32_t s_rev_tap[kRevTaps];   // (reg * 8 + k) mod size
bool s_rev_taps_ready;                     // s_rev_tap holds this call's values
// Steps after the last checked one whose taps are known to miss the
// interrupt's unit (worked out within this call: the address register
// cannot change meanwhile).
int32_t s_rev_clear_steps;

inline void rev_bounds() {
  s_rev_base = (uint32_t)spu_regs[R_REV_BASE] * 8;
  s_rev_size = (int32_t)(kRamBytes - s_rev_base);
  s_rev_taps_ready = false;
  s_rev_clear_steps = 0;
}

// The taps' addresses for the current step into at[].
void rev_place_taps(uint32_t* at) {
  if (!s_rev_taps_ready) {
    for (int t = 0; t < kRevTaps; t++) {
      const RevTapDef d = kRevTapDefs[t];
      int32_t k = 0;
      if (d.kind == RK_M2) k = -2;
      if (d.kind == RK_D1) k = -(int32_t)spu_regs[R_DAPF1] * 8;
      if (d.kind == RK_D2) k = -(int32_t)spu_regs[R_DAPF2] * 8;
      s_rev_tap[t] = rev_mod((int32_t)spu_regs[d.reg] * 8 + k);
    }
    s_rev_taps_ready = true;
  }
  // Both terms are below size: one conditional subtraction wraps the sum.
  const int32_t pos = rev_mod((int32_t)rev_cur - (int32_t)s_rev_base);
#if defined(__SSE2__)
  const __m128i P = _mm_set1_epi32(pos), S = _mm_set1_epi32(s_rev_size), last = _mm_set1_epi32(s_rev_size - 1);
  const __m128i B = _mm_set1_epi32((int32_t)s_rev_base), even = _mm_set1_epi32(~1);
  // Unrolled: the loop's own counting and branching was a third of the
  // placement's instructions, every step.
#pragma GCC unroll 7
  for (int t = 0; t < kRevTaps; t += 4) {
    __m128i x = _mm_add_epi32(P, _mm_load_si128((const __m128i*)&s_rev_tap[t]));
    x = _mm_sub_epi32(x, _mm_and_si128(_mm_cmpgt_epi32(x, last), S));
    _mm_store_si128((__m128i*)&at[t], _mm_and_si128(_mm_add_epi32(x, B), even));
  }
#else
  for (int t = 0; t < kRevTaps; t++) {
    int32_t off = pos + s_rev_tap[t];
    if (off >= s_rev_size) off -= s_rev_size;
    at[t] = (s_rev_base + (uint32_t)off) & ~1u;
  }
#endif
}

// How many steps from this one on (at[]: its taps) have every tap outside
// interrupt unit `unit`; 0 when one of this step's taps is in it. Each
// access is two bytes at an even address, inside one unit. A step moves
// every tap two bytes on, wrapping inside the work area, so the tap nearest
// below the unit's first byte (in wrap order) reaches it first; a unit below
// the work area is never reached. Where the next step does not simply move
// on by two bytes (the position is odd or below the base), only this step
// is vouched for.
int32_t rev_steps_clear(const uint32_t* at, uint32_t unit) {
  const int32_t lo = (int32_t)(unit * 8) - (int32_t)s_rev_base;
  int32_t nearest = s_rev_size;
  bool hit = false;
  for (int t = 0; t < kRevTaps; t++) {
    hit |= (at[t] >> 3) == unit;
    int32_t d = lo - (int32_t)(at[t] - s_rev_base);
    if (d < 0) d += s_rev_size;
    nearest = d < nearest ? d : nearest;
  }
  if (hit) return 0;
  if (lo < 0) return INT32_MAX;
  if (rev_cur < s_rev_base || (rev_cur & 1)) return 1;
  return nearest / 2;
}

// One reverb step's work-area accesses: the taps' addresses, held in locals
// so that the step's stores to sound RAM do not make the compiler load them
// again. Accesses with kArmed false skip the interrupt check.
struct RevStep {
  alignas(16) uint32_t at[kRevTaps];
  template <bool kArmed>
  int32_t read(int t) const {
    if (kArmed) spu_irq_check(at[t], 1);
    return (int16_t)rd16(at[t]);
  }
  template <bool kArmed>
  void write(int t, int32_t v) const {
    if (kArmed) spu_irq_check(at[t], 1);
    wr16(at[t], (uint16_t)(int16_t)clamp16(v));
  }
};

inline int32_t sreg(int r) { return (int16_t)spu_regs[r]; }

// The step's arithmetic and its work-area accesses in order.
template <bool kArmed>
inline void reverb_math(const RevStep& st, int32_t l, int32_t r, bool w) {
  const int32_t vI = sreg(R_VIIR), vW = sreg(R_VWALL);
  const int32_t vA1 = sreg(R_VAPF1), vA2 = sreg(R_VAPF2);
  const int32_t vC1 = sreg(R_VCOMB1), vC2 = sreg(R_VCOMB2), vC3 = sreg(R_VCOMB3), vC4 = sreg(R_VCOMB4);
  const int32_t vin_l = sreg(R_VIN_L), vin_r = sreg(R_VIN_R), vol_l = sreg(R_REV_VOL_L), vol_r = sreg(R_REV_VOL_R);
  auto rev_read = [&st](int t) { return st.read<kArmed>(t); };
  auto rev_write = [&st](int t, int32_t v) { st.write<kArmed>(t, v); };

  const int32_t p = rev_read(T_SL_2);
  const int32_t e = rev_read(T_ESL);
  if (w) {
    const int32_t Lin = m15(l, vin_l);
    rev_write(T_SL, p + m15(vI, m15(e, vW) + Lin - p));
    const int32_t q = rev_read(T_SR_2);
    const int32_t f = rev_read(T_ESR);
    const int32_t Rin = m15(vin_r, r);
    rev_write(T_SR, q + m15(vI, Rin + m15(vW, f) - q));
    const int32_t t = rev_read(T_DL_2);
    const int32_t u = rev_read(T_EDR);
    rev_write(T_DL, t + m15(vI, Lin + m15(vW, u) - t));
    const int32_t s = rev_read(T_DR_2);
    const int32_t g = rev_read(T_EDL);
    rev_write(T_DR, s + m15(vI, Rin + m15(vW, g) - s));
  } else {
    rev_read(T_SR_2);
    rev_read(T_ESR);
    rev_read(T_DL_2);
    rev_read(T_EDR);
    rev_read(T_DR_2);
    rev_read(T_EDL);
  }

  int32_t J = m15(vC1, rev_read(T_C1L));
  J += m15(vC2, rev_read(T_C2L));
  J += m15(vC3, rev_read(T_C3L));
  J += m15(vC4, rev_read(T_C4L));
  J -= m15(vA1, rev_read(T_A1L_D1));
  int32_t K = m15(vC1, rev_read(T_C1R));
  K += m15(vC2, rev_read(T_C2R));
  K += m15(vC3, rev_read(T_C3R));
  K += m15(vC4, rev_read(T_C4R));

  int32_t M = m15(vA1, clamp16(J));
  if (w) rev_write(T_A1L, J);
  M += rev_read(T_A1L_D1);
  K -= m15(vA1, rev_read(T_A1R_D1));
  if (w) rev_write(T_A1R, K);
  const int32_t N = rev_read(T_A1R_D1);

  M -= m15(vA2, rev_read(T_A2L_D2));
  int32_t P = N + m15(vA1, clamp16(K));
  int32_t Q = m15(vA2, clamp16(M));
  if (w) rev_write(T_A2L, M);
  Q += rev_read(T_A2L_D2);
  P -= m15(vA2, rev_read(T_A2R_D2));
  if (w) rev_write(T_A2R, P);

  rev_out_l = m15(clamp16(Q), vol_l);
  const int32_t V = rev_read(T_A2R_D2) + m15(vA2, clamp16(P));
  rev_out_r = m15(clamp16(V), vol_r);

  const uint32_t next = (rev_cur + 2) & 0x7FFFE;
  rev_cur = next < s_rev_base ? s_rev_base : next;
}

// One reverb step. A step whose taps all miss the interrupt's unit cannot
// raise it: its accesses skip the check, and once a step has been checked,
// the steps known to stay clear after it skip the check as well.
__attribute__((noinline)) void reverb_step(int32_t l, int32_t r, bool w) {
  bool armed = false;
  RevStep st;
  rev_place_taps(st.at);
  if ((spu_regs[R_CNT] & CNT_IRQ_ENABLE) && !irq_flag) {
    if (s_rev_clear_steps > 0) {
      s_rev_clear_steps--;
    } else {
      const int32_t clear = rev_steps_clear(st.at, spu_regs[R_IRQ_ADDR]);
      armed = clear == 0;
      s_rev_clear_steps = armed ? 0 : clear - 1;
    }
  }
  if (armed) {
    reverb_math<true>(st, l, r, w);
  } else {
    reverb_math<false>(st, l, r, w);
  }
}

// Half-rate reverb: inputs are held one frame and averaged with the next;
// outputs are averaged with the previous step's.
inline void reverb_frame(int32_t hl, int32_t hr, bool w, int32_t* ol, int32_t* orr) {
  if (!rev_phase) {
    rev_in_hold_l = hl;
    rev_in_hold_r = hr;
    *ol = rev_out_l;
    *orr = rev_out_r;
    rev_phase = 1;
    return;
  }
  auto half = [](int32_t a, int32_t b) {
    const int32_t sum = a + b;
    int32_t x = sum < -65536 ? -32768 : (sum >> 1);
    return x > 32767 ? 32767 : x;
  };
  const int32_t prev_l = rev_out_l, prev_r = rev_out_r;
  reverb_step(half(rev_in_hold_l, hl), half(rev_in_hold_r, hr), w);
  *ol = (prev_l + rev_out_l) >> 1;
  *orr = (prev_r + rev_out_r) >> 1;
  rev_phase = 0;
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

#if defined(__SSE2__)
// 4 x G blocks decoded in lockstep, one block per 16-bit lane pair. The
// scalar recursion s = scaled + ((fp * s1 + fn * s2 + 32) >> 6), clamped, is
// rewritten as (fp * s1 + fn * s2 + (64 * scaled + 32)) >> 6 - the same value,
// as adding a multiple of 64 commutes with the shift - so each step is one
// pmaddwd on the (s1, s2) pairs, one add of a precomputed term, a shift, and
// a saturating pack that is the clamp. The scaled nibble is nibble << (12 -
// shift), an exact product since shift <= 12.
// Rows k0 .. k0 + rows - 1 (8 or 4) of the decoded samples O[step][lane]
// (L lanes) back to one run of samples per block.
template <int L>
inline void adpcm_transpose(const int16_t (*O)[L], int k0, int rows, int16_t* const* out) {
  for (int g = 0; g < L / 4; g++) {
    auto row = [&](int k) { return _mm_loadl_epi64((const __m128i*)&O[k][4 * g]); };
    const __m128i a0 = _mm_unpacklo_epi16(row(k0), row(k0 + 1)), a1 = _mm_unpacklo_epi16(row(k0 + 2), row(k0 + 3));
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
    if (rows == 8) {
      const __m128i a2 = _mm_unpacklo_epi16(row(k0 + 4), row(k0 + 5));
      const __m128i a3 = _mm_unpacklo_epi16(row(k0 + 6), row(k0 + 7));
      const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
      _mm_storeu_si128((__m128i*)(out[4 * g] + k0), _mm_unpacklo_epi64(b0, b2));
      _mm_storeu_si128((__m128i*)(out[4 * g + 1] + k0), _mm_unpackhi_epi64(b0, b2));
      _mm_storeu_si128((__m128i*)(out[4 * g + 2] + k0), _mm_unpacklo_epi64(b1, b3));
      _mm_storeu_si128((__m128i*)(out[4 * g + 3] + k0), _mm_unpackhi_epi64(b1, b3));
    } else {
      _mm_storel_epi64((__m128i*)(out[4 * g] + k0), b0);
      _mm_storel_epi64((__m128i*)(out[4 * g + 1] + k0), _mm_unpackhi_epi64(b0, b0));
      _mm_storel_epi64((__m128i*)(out[4 * g + 2] + k0), b1);
      _mm_storel_epi64((__m128i*)(out[4 * g + 3] + k0), _mm_unpackhi_epi64(b1, b1));
    }
  }
}

// One group of four blocks' decoding constants: filter pairs, histories,
// the shift as a multiplier, and the block bytes as four lanes.
struct AdpcmGroup {
  __m128i coef, h1, h2, mul, u[4];
};
// The vectors are built from registers, not from small stores read back
// as one vector: such a load cannot take the stores' data on its way and
// waits for them to reach the cache, and the histories are on the decoder's
// critical path from one call to the next.
inline void adpcm_group(const uint8_t* const* blk, const int16_t* s1, const int16_t* s2, AdpcmGroup* gr) {
  int32_t cf[4];
  int16_t m[4];
  for (int i = 0; i < 4; i++) {
    const uint8_t* b = blk[i];
    const int shift = (b[0] & 0xF) > 12 ? 12 : (b[0] & 0xF);
    cf[i] = (int32_t)((uint32_t)(uint16_t)kFilterPos[b[0] >> 4] | (uint32_t)(uint16_t)kFilterNeg[b[0] >> 4] << 16);
    m[i] = (int16_t)(1 << (12 - shift));
  }
  gr->coef = _mm_setr_epi32(cf[0], cf[1], cf[2], cf[3]);
  gr->h1 = _mm_setr_epi16(s1[0], s1[1], s1[2], s1[3], 0, 0, 0, 0);
  gr->h2 = _mm_setr_epi16(s2[0], s2[1], s2[2], s2[3], 0, 0, 0, 0);
  gr->mul = _mm_setr_epi16(m[0], m[1], m[2], m[3], m[0], m[1], m[2], m[3]);
  auto row = [&](int i) { return _mm_loadu_si128((const __m128i*)blk[i]); };
  const __m128i A = row(0), B = row(1), C = row(2), D = row(3);
  const __m128i t0 = _mm_unpacklo_epi8(A, B), t1 = _mm_unpackhi_epi8(A, B);
  const __m128i t2 = _mm_unpacklo_epi8(C, D), t3 = _mm_unpackhi_epi8(C, D);
  gr->u[0] = _mm_unpacklo_epi16(t0, t2);
  gr->u[1] = _mm_unpackhi_epi16(t0, t2);
  gr->u[2] = _mm_unpacklo_epi16(t1, t3);
  gr->u[3] = _mm_unpackhi_epi16(t1, t3);
}

template <int G>
inline void adpcm_decode_lanes(const uint8_t* const* blk, int16_t* s1, int16_t* s2, int16_t* const* out) {
  constexpr int L = 4 * G;
  alignas(16) int32_t K[28][L];  // 64 * scaled + 32, per step and lane
  alignas(16) int16_t O[28][L];  // decoded samples, per step and lane
  alignas(16) __m128i u[G][4];   // block bytes 4q .. 4q + 3, as four lanes each
  __m128i coef[G], h1[G], h2[G], mul[G];
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  const __m128i k64_32 = _mm_set1_epi32(32 << 16 | 64);
  for (int g = 0; g < G; g++) {
    AdpcmGroup gr;
    adpcm_group(blk + 4 * g, s1 + 4 * g, s2 + 4 * g, &gr);
    coef[g] = gr.coef;
    h1[g] = gr.h1;
    h2[g] = gr.h2;
    mul[g] = gr.mul;
    for (int q = 0; q < 4; q++) u[g][q] = gr.u[q];
  }
  auto transpose = [&](int k0, int rows) { adpcm_transpose<L>(O, k0, rows, out); };
  // Four samples at a time: their terms, then their steps of the
  // recursion, so the independent work sits beside the serial chain. The
  // groups' states stay in registers: the inner loops are unrolled.
#pragma GCC unroll 7
  for (int p = 0; p < 7; p++) {
    // Data bytes 2p and 2p + 1 (block bytes 2p + 2, 2p + 3) give samples
    // 4p .. 4p + 3: low nibble first.
    const int q = (2 * p + 2) / 4;
#pragma GCC unroll 4
    for (int g = 0; g < G; g++) {
      const __m128i w = (p & 1) ? _mm_unpacklo_epi8(zero, u[g][q]) : _mm_unpackhi_epi8(zero, u[g][q]);  // byte << 8
      const __m128i lo = _mm_mullo_epi16(_mm_srai_epi16(_mm_slli_epi16(w, 4), 12), mul[g]);
      const __m128i hi = _mm_mullo_epi16(_mm_srai_epi16(w, 12), mul[g]);
      _mm_store_si128((__m128i*)&K[4 * p][4 * g], _mm_madd_epi16(_mm_unpacklo_epi16(lo, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 1][4 * g], _mm_madd_epi16(_mm_unpacklo_epi16(hi, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 2][4 * g], _mm_madd_epi16(_mm_unpackhi_epi16(lo, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 3][4 * g], _mm_madd_epi16(_mm_unpackhi_epi16(hi, ones), k64_32));
    }
#pragma GCC unroll 4
    for (int k = 4 * p; k < 4 * p + 4; k++) {
#pragma GCC unroll 4
      for (int g = 0; g < G; g++) {
        const __m128i pairs = _mm_unpacklo_epi16(h1[g], h2[g]);
        __m128i x = _mm_add_epi32(_mm_madd_epi16(pairs, coef[g]), _mm_load_si128((const __m128i*)&K[k][4 * g]));
        x = _mm_srai_epi32(x, 6);
        h2[g] = h1[g];
        h1[g] = _mm_packs_epi32(x, x);
        _mm_storel_epi64((__m128i*)&O[k][4 * g], h1[g]);
      }
    }
    if (p & 1) transpose(8 * (p / 2), 8);
  }
  transpose(24, 4);
  for (int g = 0; g < G; g++) {
    alignas(16) int16_t e1[8], e2[8];
    _mm_store_si128((__m128i*)e1, h1[g]);
    _mm_store_si128((__m128i*)e2, h2[g]);
    for (int i = 0; i < 4; i++) {
      s1[4 * g + i] = e1[i];
      s2[4 * g + i] = e2[i];
    }
  }
}
#endif

#if defined(SPU_HAVE_AVX2_PATH)
// adpcm_decode_lanes<2 * P> with two groups of four lanes in each 256-bit
// register (every instruction here works on the two 128-bit halves apart,
// so each half does exactly what the SSE2 code does for its group): half
// the instructions for the same blocks. Used when the host has AVX2; a test
// checks it against the SSE2 path.
template <int P>
__attribute__((target("avx2"))) void adpcm_decode_lanes_avx2(const uint8_t* const* blk, int16_t* s1, int16_t* s2,
                                                             int16_t* const* out) {
  constexpr int L = 8 * P;
  alignas(32) int32_t K[28][L];
  alignas(32) int16_t O[28][L];
  __m256i u[P][4], coef[P], h1[P], h2[P], mul[P];
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
  const __m256i k64_32 = _mm256_set1_epi32(32 << 16 | 64);
  for (int q = 0; q < P; q++) {
    AdpcmGroup a, b;
    adpcm_group(blk + 8 * q, s1 + 8 * q, s2 + 8 * q, &a);
    adpcm_group(blk + 8 * q + 4, s1 + 8 * q + 4, s2 + 8 * q + 4, &b);
    coef[q] = _mm256_set_m128i(b.coef, a.coef);
    h1[q] = _mm256_set_m128i(b.h1, a.h1);
    h2[q] = _mm256_set_m128i(b.h2, a.h2);
    mul[q] = _mm256_set_m128i(b.mul, a.mul);
    for (int r = 0; r < 4; r++) u[q][r] = _mm256_set_m128i(b.u[r], a.u[r]);
  }
#pragma GCC unroll 7
  for (int p = 0; p < 7; p++) {
    const int r = (2 * p + 2) / 4;
#pragma GCC unroll 2
    for (int q = 0; q < P; q++) {
      const __m256i w = (p & 1) ? _mm256_unpacklo_epi8(zero, u[q][r]) : _mm256_unpackhi_epi8(zero, u[q][r]);
      const __m256i lo = _mm256_mullo_epi16(_mm256_srai_epi16(_mm256_slli_epi16(w, 4), 12), mul[q]);
      const __m256i hi = _mm256_mullo_epi16(_mm256_srai_epi16(w, 12), mul[q]);
      _mm256_store_si256((__m256i*)&K[4 * p][8 * q], _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 1][8 * q], _mm256_madd_epi16(_mm256_unpacklo_epi16(hi, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 2][8 * q], _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 3][8 * q], _mm256_madd_epi16(_mm256_unpackhi_epi16(hi, ones), k64_32));
    }
#pragma GCC unroll 4
    for (int k = 4 * p; k < 4 * p + 4; k++) {
#pragma GCC unroll 2
      for (int q = 0; q < P; q++) {
        const __m256i pairs = _mm256_unpacklo_epi16(h1[q], h2[q]);
        __m256i x = _mm256_add_epi32(_mm256_madd_epi16(pairs, coef[q]), _mm256_load_si256((const __m256i*)&K[k][8 * q]));
        x = _mm256_srai_epi32(x, 6);
        h2[q] = h1[q];
        h1[q] = _mm256_packs_epi32(x, x);
        // The halves' low quarters: the two groups' four samples.
        _mm_store_si128((__m128i*)&O[k][8 * q], _mm256_castsi256_si128(_mm256_permute4x64_epi64(h1[q], 0x08)));
      }
    }
    if (p & 1) adpcm_transpose<L>(O, 8 * (p / 2), 8, out);
  }
  adpcm_transpose<L>(O, 24, 4, out);
  for (int q = 0; q < P; q++) {
    alignas(32) int16_t e1[16], e2[16];
    _mm256_store_si256((__m256i*)e1, h1[q]);
    _mm256_store_si256((__m256i*)e2, h2[q]);
    for (int i = 0; i < 4; i++) {
      s1[8 * q + i] = e1[i];
      s2[8 * q + i] = e2[i];
      s1[8 * q + 4 + i] = e1[8 + i];
      s2[8 * q + 4 + i] = e2[8 + i];
    }
  }
}
#endif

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

void spu_init(void) {
  memset(spu_ram, 0, sizeof spu_ram);
  memset(spu_regs, 0, sizeof spu_regs);
  memset(voices, 0, sizeof voices);
  memset(sweep_main_env, 0, sizeof sweep_main_env);
  memset(sweep_voice_env, 0, sizeof sweep_voice_env);
  kon_latch = koff_latch = endx_latch = kon_this_block = key_on_count = 0;
  noise_lfsr = 0;
  noise_timer = 0;
  irq_flag = 0;
  transfer_addr = 0;
  render_frames = nonzero_frames = 0;
  peak = last_peak = 0;
  rev_cur = 0;
  rev_phase = 0;
  rev_in_hold_l = rev_in_hold_r = rev_out_l = rev_out_r = 0;
  capture_pos = 0;
  spu_cd_audio_reset();
  spu_event_reset();
  spu_shadow_reset();
}

uint32_t spu_ctrl_read(void) { return spu_regs[R_CNT]; }

const uint16_t* const g_spu_ctrl_reg = &spu_regs[R_CNT];

uint32_t spu_read(uint32_t address) {
  const uint32_t a = address & 0x1FFFFFFFu;
  if (a >= kRegEnd && a < kVolReadEnd) {
    const uint32_t off = (a - kRegEnd) >> 1;
    const int v = (int)(off >> 1), side = (int)(off & 1);
    return (uint16_t)vol_level(voice_reg(v, side), sweep_voice_env[v][side]);
  }
  if (a < kRegBase || a >= kRegEnd) return 0;
  const int idx = (int)((a - kRegBase) >> 1);
  if (idx < kVoices * 8) {
    const int v = idx >> 3, r = idx & 7;
    if (r == V_VOL_L || r == V_VOL_R) {
      const uint16_t reg = voice_reg(v, r);
      return (reg & 0x8000) ? (uint16_t)sweep_voice_env[v][r].level : reg;
    }
    if (r == V_ENVX) return voices[v].env_level;
    return spu_regs[idx];
  }
  switch (idx) {
    case R_STAT: {
      const uint16_t cnt = spu_regs[R_CNT];
      return (uint32_t)(cnt & 0x3F) | (uint32_t)irq_flag << 6 | (uint32_t)((cnt >> 5) & 1) << 7 |
             ((capture_pos >> 9) & 1) << 11;
    }
    case R_CUR_MAIN_L:
    case R_CUR_MAIN_R: {
      const int side = idx - R_CUR_MAIN_L;
      return (uint16_t)vol_level(spu_regs[R_MAIN_VOL_L + side], sweep_main_env[side]);
    }
    case R_ENDX_LO:
      return endx_latch & 0xFFFF;
    case R_ENDX_HI:
      return (endx_latch >> 16) & 0xFF;
    case R_MAIN_VOL_L:
    case R_MAIN_VOL_R: {
      const uint16_t reg = spu_regs[idx];
      return (reg & 0x8000) ? (uint16_t)sweep_main_env[idx - R_MAIN_VOL_L].level : reg;
    }
    default:
      return spu_regs[idx];
  }
}

void spu_write(uint32_t address, uint32_t value) {
  const uint32_t a = address & 0x1FFFFFFFu;
  if (a < kRegBase || a >= kRegEnd) return;
  const uint16_t val = (uint16_t)value;
  audio_trace_event(1, a, val);
  const int idx = (int)((a - kRegBase) >> 1);
  spu_regs[idx] = val;
  if (idx < kVoices * 8) {
    const int v = idx >> 3, r = idx & 7;
    if (r == V_REPEAT) {
      voices[v].repeat_addr = (uint32_t)val * 8 & 0x7FFF0;
    } else if (r == V_VOL_L || r == V_VOL_R) {
      Sweep& s = sweep_voice_env[v][r];
      s.counter = 0;
      if (!(val & 0x8000)) s.level = (int16_t)(uint16_t)(val << 1);
    }
    return;
  }
  switch (idx) {
    case R_MAIN_VOL_L:
    case R_MAIN_VOL_R: {
      Sweep& s = sweep_main_env[idx - R_MAIN_VOL_L];
      s.counter = 0;
      if (!(val & 0x8000)) s.level = (int16_t)(uint16_t)(val << 1);
      break;
    }
    case R_KON_LO:
      kon_latch = (kon_latch & 0xFF0000u) | val;
      key_on(val);
      break;
    case R_KON_HI:
      kon_latch = (kon_latch & 0xFFFFu) | (uint32_t)(val & 0xFF) << 16;
      key_on((uint32_t)(val & 0xFF) << 16);
      break;
    case R_KOFF_LO:
      koff_latch = (koff_latch & 0xFF0000u) | val;
      key_off(val);
      break;
    case R_KOFF_HI:
      koff_latch = (koff_latch & 0xFFFFu) | (uint32_t)(val & 0xFF) << 16;
      key_off((uint32_t)(val & 0xFF) << 16);
      break;
    case R_REV_BASE:
      rev_cur = (uint32_t)val * 8;
      break;
    case R_XFER_ADDR:
      transfer_addr = (uint32_t)val * 8;
      spu_irq_check(transfer_addr, 2);
      break;
    case R_XFER_DATA:
      spu_irq_check(transfer_addr, 2);
      if (transfer_addr <= kRamBytes - 2) wr16(transfer_addr, val);
      transfer_addr = (transfer_addr + 2) & kRamMask;
      break;
    case R_CNT:
      if (!(val & CNT_IRQ_ENABLE)) {
        irq_flag = 0;
      } else {
        spu_irq_check(transfer_addr, 2);
      }
      break;
    case R_IRQ_ADDR:
      spu_irq_check(transfer_addr, 2);
      break;
    default:
      break;
  }
}

void spu_dma_write(uint32_t word) {
  spu_irq_check(transfer_addr, 4);
  if (transfer_addr <= kRamBytes - 4) {
    wr16(transfer_addr, (uint16_t)word);
    wr16(transfer_addr + 2, (uint16_t)(word >> 16));
  }
  transfer_addr = (transfer_addr + 4) & kRamMask;
}

uint32_t spu_dma_read(void) {
  spu_irq_check(transfer_addr, 4);
  uint32_t w = 0;
  if (transfer_addr <= kRamBytes - 4) w = rd16(transfer_addr) | (uint32_t)rd16(transfer_addr + 2) << 16;
  transfer_addr = (transfer_addr + 4) & kRamMask;
  return w;
}

int spu_dma_ready(void) { return 1; }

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

void spu_set_bus_gains(int master, int music, int sfx) {
  auto gain = [](int pct) {
    if (pct < 0) pct = 0;
    if (pct > 100) pct = 100;
    return pct * 256 / 100;
  };
  s_gain_master = gain(master);
  s_gain_music = gain(music);
  s_gain_sfx = gain(sfx);
}

void spu_set_sfx_voice_mask(uint32_t mask) { s_sfx_voice_mask = mask & 0xFFFFFFu; }

uint32_t spu_get_sfx_bus_mask(void) {
  uint32_t m = 0;
  for (int v = 0; v < kVoices; v++)
    if (voices[v].active && voices[v].sfx_bus) m |= 1u << v;
  return m;
}

uint8_t* spu_get_ram(void) { return spu_ram; }
uint8_t* spu_get_ram_ptr(void) { return spu_ram; }
uint32_t spu_get_ram_bytes(void) { return kRamBytes; }

uint32_t spu_ram_peek(uint32_t address, void* dst, uint32_t len) {
  if (!dst || address > kRamMask) return 0;
  const uint32_t avail = kRamBytes - address;
  const uint32_t count = len < avail ? len : avail;
  memcpy(dst, spu_ram + address, count);
  return count;
}

void spu_cd_audio_push(const int16_t* frames, int n) {
  if (!frames || n <= 0) return;
  if (n > kCdRingFrames) {
    cd_overflow_frames += (uint64_t)(n - kCdRingFrames);
    frames += (size_t)(n - kCdRingFrames) * 2;
    n = kCdRingFrames;
  }
  const uint32_t count = (uint32_t)n;
  if (cd_frame_count + count > (uint32_t)kCdRingFrames) {
    const uint32_t drop = cd_frame_count + count - kCdRingFrames;
    cd_read_pos = (cd_read_pos + drop) % kCdRingFrames;
    cd_frame_count -= drop;
    cd_overflow_frames += drop;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint32_t room = kCdRingFrames - cd_write_pos;
    const uint32_t chunk = count - done < room ? count - done : room;
    memcpy(&cd_ring[cd_write_pos * 2], frames + (size_t)done * 2, (size_t)chunk * 4);
    cd_write_pos = (cd_write_pos + chunk) % kCdRingFrames;
    done += chunk;
  }
  cd_frame_count += count;
  cd_push_frames += count;
  audio_trace_pcm(1, frames, n);
  audio_trace_event(7, (uint32_t)psx_get_cycle_count(), cd_frame_count);
}

void spu_cd_audio_reset(void) {
  memset(cd_ring.data(), 0, cd_ring.bytes());
  cd_write_pos = cd_read_pos = cd_frame_count = 0;
  cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

// The registers are halves: word and half accesses reach the register at
// their address, bytes are open bus.
uint32_t spu_bus_read(uint32_t address, uint32_t width) {
  if (width == 1) return psx_bus_open_read();
  return spu_read(address);
}

void spu_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width == 1) {
    psx_bus_open_write();
    return;
  }
  spu_write(address, value);
}

}  // extern "C"

// ---- Savestate sections, digests and diagnostics ------------------------------
// Section 9 is the SPU's registers, voices and global state (3,120 bytes);
// section 10 is sound RAM itself (spu_get_ram_ptr / spu_get_ram_bytes).
// Loading decodes into a scratch copy and commits only a whole accepted
// section, so a refused one changes nothing. Outside every section: the CD
// audio ring and its counters (rewound on each load, so audio from before it
// never reaches sound RAM or reverb after it), the bus gains and sound-effect
// mask, kon_this_block, the statistics and the event ring.

namespace {

constexpr uint32_t kSpuSnapshotBytes = 3120;
constexpr uint32_t kSpuRegsEnd = 512;
constexpr uint32_t kSpuVoicesEnd = 3056;
constexpr uint32_t kEventRing = SPU_EVENT_RING;

struct SpuVoiceSnap {
  int32_t active;
  uint32_t cur_addr, repeat_addr;
  int16_t block[28];
  int16_t prev[3];
  int32_t sample_idx;
  uint32_t pitch_counter;
  int16_t s1, s2;
  uint8_t flags;
  uint16_t env_level;
  int32_t env_counter;
  uint8_t phase;
  Sweep sweep[2];
};

struct SpuSnap {
  uint16_t regs[256];
  SpuVoiceSnap voice[kVoices];
  uint32_t transfer_addr, key_on_count, endx_latch, kon_latch, koff_latch;
  uint8_t irq_flag;
  uint16_t noise_lfsr;
  int32_t noise_timer;
  uint32_t rev_cur;
  uint8_t rev_phase;
  int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;
  uint32_t capture_pos;
  Sweep main[2];
};

template <class V>
void spu_snap_walk(V& v, SpuSnap& s) {
  for (uint16_t& r : s.regs) v.u16(r);
  for (SpuVoiceSnap& x : s.voice) {
    v.u32(x.active);
    v.u32(x.cur_addr);
    v.u32(x.repeat_addr);
    for (int16_t& k : x.block) v.u16(k);
    for (int16_t& k : x.prev) v.u16(k);
    v.u32(x.sample_idx);
    v.u32(x.pitch_counter);
    v.u16(x.s1);
    v.u16(x.s2);
    v.u8(x.flags);
    v.u16(x.env_level);
    v.u32(x.env_counter);
    v.u8(x.phase);
    for (Sweep& w : x.sweep) {
      v.u16(w.level);
      v.u32(w.counter);
    }
  }
  v.u32(s.transfer_addr);
  v.u32(s.key_on_count);
  v.u32(s.endx_latch);
  v.u32(s.kon_latch);
  v.u32(s.koff_latch);
  v.u8(s.irq_flag);
  v.u16(s.noise_lfsr);
  v.u32(s.noise_timer);
  v.u32(s.rev_cur);
  v.u8(s.rev_phase);
  v.u32(s.rev_in_hold_l);
  v.u32(s.rev_in_hold_r);
  v.u32(s.rev_out_l);
  v.u32(s.rev_out_r);
  v.u32(s.capture_pos);
  for (Sweep& w : s.main) {
    v.u16(w.level);
    v.u32(w.counter);
  }
}

void spu_snap_capture(SpuSnap& s) {
  memcpy(s.regs, spu_regs, sizeof s.regs);
  for (int v = 0; v < kVoices; v++) {
    const Voice& vc = voices[v];
    SpuVoiceSnap& x = s.voice[v];
    x.active = vc.active;
    x.cur_addr = vc.cur_addr;
    x.repeat_addr = vc.repeat_addr;
    memcpy(x.block, &vc.hist[3], sizeof x.block);
    memcpy(x.prev, &vc.hist[0], sizeof x.prev);
    x.sample_idx = vc.sample_idx;
    x.pitch_counter = vc.pitch_counter;
    x.s1 = vc.s1;
    x.s2 = vc.s2;
    x.flags = vc.flags;
    x.env_level = vc.env_level;
    x.env_counter = vc.env_counter;
    x.phase = vc.phase;
    x.sweep[0] = sweep_voice_env[v][0];
    x.sweep[1] = sweep_voice_env[v][1];
  }
  s.transfer_addr = transfer_addr;
  s.key_on_count = key_on_count;
  s.endx_latch = endx_latch;
  s.kon_latch = kon_latch;
  s.koff_latch = koff_latch;
  s.irq_flag = irq_flag;
  s.noise_lfsr = noise_lfsr;
  s.noise_timer = noise_timer;
  s.rev_cur = rev_cur;
  s.rev_phase = rev_phase;
  s.rev_in_hold_l = rev_in_hold_l;
  s.rev_in_hold_r = rev_in_hold_r;
  s.rev_out_l = rev_out_l;
  s.rev_out_r = rev_out_r;
  s.capture_pos = capture_pos;
  s.main[0] = sweep_main_env[0];
  s.main[1] = sweep_main_env[1];
}

// Values the mixer uses as indexes: out of range refuses the section.
bool spu_snap_sound(const SpuSnap& s) {
  for (const SpuVoiceSnap& x : s.voice) {
    if (x.sample_idx < 0 || x.sample_idx > 28 || x.phase > PH_RELEASE) return false;
  }
  return s.capture_pos < 0x400 && s.rev_cur <= 0x7FFFE;
}

void spu_snap_commit(const SpuSnap& s) {
  memcpy(spu_regs, s.regs, sizeof spu_regs);
  for (int v = 0; v < kVoices; v++) {
    Voice& vc = voices[v];
    const SpuVoiceSnap& x = s.voice[v];
    vc.active = x.active;
    vc.cur_addr = x.cur_addr;
    vc.repeat_addr = x.repeat_addr;
    memcpy(&vc.hist[3], x.block, sizeof x.block);
    memcpy(&vc.hist[0], x.prev, sizeof x.prev);
    vc.sample_idx = x.sample_idx;
    vc.pitch_counter = x.pitch_counter;
    vc.s1 = x.s1;
    vc.s2 = x.s2;
    vc.flags = x.flags;
    vc.env_level = x.env_level;
    vc.env_counter = x.env_counter;
    vc.phase = x.phase;
    // The bus flag is the key-on rule over today's mask and registers.
    vc.sfx_bus = (s_sfx_voice_mask & (1u << v)) || (voice_reg(v, V_ADSR_LO) == 0 && voice_reg(v, V_ADSR_HI) == 0);
    sweep_voice_env[v][0] = x.sweep[0];
    sweep_voice_env[v][1] = x.sweep[1];
  }
  transfer_addr = s.transfer_addr;
  key_on_count = s.key_on_count;
  endx_latch = s.endx_latch;
  kon_latch = s.kon_latch;
  koff_latch = s.koff_latch;
  kon_this_block = 0;
  irq_flag = s.irq_flag;
  noise_lfsr = s.noise_lfsr;
  noise_timer = s.noise_timer;
  rev_cur = s.rev_cur;
  rev_phase = s.rev_phase;
  rev_in_hold_l = s.rev_in_hold_l;
  rev_in_hold_r = s.rev_in_hold_r;
  rev_out_l = s.rev_out_l;
  rev_out_r = s.rev_out_r;
  capture_pos = s.capture_pos;
  sweep_main_env[0] = s.main[0];
  sweep_main_env[1] = s.main[1];
  // A position reset: the frames themselves are never read again.
  cd_write_pos = cd_read_pos = cd_frame_count = 0;
  cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

SpuSnap s_snap;  // scratch of the section writer and reader
uint8_t s_digest_buf[kSpuSnapshotBytes];

BigTable<SpuEvent, kEventRing> s_events("the SPU event ring");
uint64_t s_event_seq;
uint32_t s_event_idx;

uint32_t active_mask() {
  uint32_t m = 0;
  for (int v = 0; v < kVoices; v++) m |= voices[v].active ? 1u << v : 0u;
  return m;
}

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// The main volume as the debug records show it: the sweep's level halved in
// sweep mode, else the register's 15-bit value.
int16_t debug_main_volume(int side) {
  const uint16_t reg = spu_regs[R_MAIN_VOL_L + side];
  if (reg & 0x8000) return (int16_t)(sweep_main_env[side].level >> 1);
  return (int16_t)(uint16_t)(reg << 1) >> 1;
}

}  // namespace

extern "C" {

uint32_t spu_snapshot_bytes(void) {
  PstOut out{pst_writer(nullptr, 0)};
  spu_snap_walk(out, s_snap);
  return out.c.total;
}

void spu_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  spu_snap_capture(s_snap);
  PstOut out{pst_writer(buf, kSpuSnapshotBytes)};
  spu_snap_walk(out, s_snap);
}

int spu_snapshot_read(const uint8_t* buf, uint32_t len) {
  if (!buf || len != kSpuSnapshotBytes) return 0;
  PstIn in{pst_reader(buf, len)};
  spu_snap_walk(in, s_snap);
  if (!in.ok() || in.c.total != kSpuSnapshotBytes || !spu_snap_sound(s_snap)) return 0;
  spu_snap_commit(s_snap);
  return 1;
}

void spu_snapshot_part_digests(uint32_t* out) {
  if (!out) return;
  spu_snapshot_write(s_digest_buf);
  out[0] = crc32_compute(s_digest_buf, kSpuRegsEnd);
  out[1] = crc32_compute(s_digest_buf + kSpuRegsEnd, kSpuVoicesEnd - kSpuRegsEnd);
  out[2] = crc32_compute(s_digest_buf + kSpuVoicesEnd, kSpuSnapshotBytes - kSpuVoicesEnd);
}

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

void spu_debug_info(uint8_t* out) {
  if (!out) return;
  memset(out, 0, SPU_DEBUG_INFO_BYTES);
  put32(out + 0, spu_regs[R_CNT]);
  put32(out + 4, active_mask());
  put16(out + 8, (uint16_t)debug_main_volume(0));
  put16(out + 10, (uint16_t)debug_main_volume(1));
  put16(out + 12, spu_regs[R_CD_VOL_L]);
  put16(out + 14, spu_regs[R_CD_VOL_R]);
  put32(out + 16, key_on_count);
  put64(out + 24, render_frames);
  put64(out + 32, nonzero_frames);
  put32(out + 40, (uint32_t)last_peak);
  put32(out + 44, (uint32_t)peak);
  put32(out + 48, cd_frame_count);
  put64(out + 56, cd_push_frames);
  put64(out + 64, cd_overflow_frames);
  put64(out + 72, cd_underflow_frames);
}

void spu_get_voice_state(int v, uint8_t* out) {
  if (!out) return;
  memset(out, 0, SPU_VOICE_STATE_BYTES);
  if (v < 0 || v >= kVoices) return;
  const Voice& vc = voices[v];
  put32(out + 0, (uint32_t)vc.active);
  for (int r = 0; r < 6; r++) put16(out + 4 + 2 * r, voice_reg(v, r));
  put16(out + 16, voice_reg(v, V_REPEAT));
  put32(out + 18, vc.cur_addr);
  put32(out + 22, vc.repeat_addr);
  put16(out + 26, (uint16_t)((uint32_t)vc.sample_idx << 8 | vc.flags));
  put32(out + 28, (uint32_t)vc.env_level << 16 | (vc.pitch_counter & 0xFFFF));
  out[32] = vc.phase;
  put16(out + 33, (uint16_t)vol_level(voice_reg(v, V_VOL_L), sweep_voice_env[v][0]));
  put16(out + 35, (uint16_t)vol_level(voice_reg(v, V_VOL_R), sweep_voice_env[v][1]));
}

void spu_get_global_state(uint8_t* out) {
  if (!out) return;
  memset(out, 0, SPU_GLOBAL_STATE_BYTES);
  auto pair = [](int lo) { return spu_regs[lo] | (uint32_t)(spu_regs[lo + 1] & 0xFF) << 16; };
  uint32_t sweep_l = 0, sweep_r = 0;
  for (int v = 0; v < kVoices; v++) {
    if (voice_reg(v, V_VOL_L) & 0x8000) sweep_l |= 1u << v;
    if (voice_reg(v, V_VOL_R) & 0x8000) sweep_r |= 1u << v;
  }
  put32(out + 0, spu_regs[R_CNT]);
  put16(out + 4, spu_regs[R_MAIN_VOL_L]);
  put16(out + 6, spu_regs[R_MAIN_VOL_R]);
  put32(out + 8, kon_latch & 0xFFFFFF);
  put32(out + 12, koff_latch & 0xFFFFFF);
  put32(out + 16, pair(0xC8));  // pitch modulation
  put32(out + 20, pair(R_NOISE_LO));
  put32(out + 24, pair(R_REV_ON_LO));
  put32(out + 28, endx_latch);
  put32(out + 32, active_mask());
  put32(out + 36, irq_flag);
  put32(out + 40, (spu_regs[R_CNT] >> 7) & 1);
  put32(out + 44, (uint32_t)spu_regs[R_IRQ_ADDR] * 8);
  put32(out + 48, (uint32_t)spu_regs[R_REV_BASE] * 8);
  put32(out + 52, rev_cur);
  put32(out + 56, capture_pos);
  put16(out + 60, noise_lfsr);
  put32(out + 62, sweep_l);
  put32(out + 66, sweep_r);
  put16(out + 70, (uint16_t)((spu_regs[R_MAIN_VOL_L] >> 15) | (spu_regs[R_MAIN_VOL_R] >> 15) << 1));
}

}  // extern "C"
