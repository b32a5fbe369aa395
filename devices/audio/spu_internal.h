// Private to the SPU's files: the sound processor's registers, sound RAM,
// voices and global state, which the mixer (spu.cpp) owns and defines, and
// the small helpers every part reaches them through. The register and
// savestate parts include this; the mixer includes nothing of theirs.
// Invariants: everything here is touched on the emulation thread only;
// sample_idx stays in 0..28, phase in PH_ATTACK..PH_RELEASE, capture_pos
// below 0x400 and rev_cur at most 0x7FFFE.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/util/big_table.h"
#include "core/util/page_writes.h"

namespace spu_internal {

constexpr uint32_t kRegBase = 0x1F801C00u;
constexpr uint32_t kRegEnd = 0x1F801E00u;     // registers end here
constexpr uint32_t kVolReadEnd = 0x1F801E60u;  // current voice volumes end here
constexpr uint32_t kRamBytes = 0x80000u;
constexpr uint32_t kRamMask = 0x7FFFFu;
constexpr int kVoices = 24;
constexpr int kCdRingFrames = 352800;  // 8 seconds at 44,100 Hz
constexpr int kTapFrames = 2048;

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

extern uint8_t spu_ram[kRamBytes];
// The sound RAM pages (4 KiB) written since its readers last took
// (spu_ram_writes_open): every write into sound RAM goes through wr16 or
// marks its range with spu_note_ram_written.
constexpr uint32_t kRamPageWords = kRamBytes / 4096 / 32;
extern PageWrites<kRamPageWords, 4> ram_writes;
extern uint16_t spu_regs[256];
extern Voice voices[kVoices];
extern Sweep sweep_main_env[2];
extern Sweep sweep_voice_env[kVoices][2];

extern uint32_t kon_latch, koff_latch, endx_latch, kon_this_block, key_on_count;
extern uint16_t noise_lfsr;
extern int32_t noise_timer;
extern uint8_t irq_flag;
extern uint32_t transfer_addr;

extern int32_t s_gain_master, s_gain_music, s_gain_sfx;
extern uint32_t s_sfx_voice_mask;

extern uint64_t render_frames, nonzero_frames;
extern int32_t peak, last_peak;

// Reverb.
extern uint32_t rev_cur;
extern uint8_t rev_phase;
extern int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;

// CD audio ring.
extern BigTable<int16_t, kCdRingFrames * 2> cd_ring;
extern uint32_t cd_write_pos, cd_read_pos, cd_frame_count;
extern uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;

// Capture areas.
extern uint32_t capture_pos;

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

inline uint16_t& voice_reg(int v, int r) { return spu_regs[v * 8 + r]; }

// Sound RAM is little-endian, like the host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sound RAM access assumes a little-endian host");
inline uint16_t rd16(uint32_t a) {
  uint16_t v;
  memcpy(&v, spu_ram + a, 2);
  return v;
}
inline void wr16(uint32_t a, uint16_t v) {
  memcpy(spu_ram + a, &v, 2);
  page_writes_set(ram_writes, a >> 12);
}

// Sound-RAM interrupt: any access touching the 8-byte unit named by the
// interrupt address register raises line 9 once until acknowledged.
void spu_irq_check(uint32_t a, uint32_t len);

inline int16_t vol_level(uint16_t reg, const Sweep& s) {
  return (reg & 0x8000) ? s.level : (int16_t)(uint16_t)(reg << 1);
}

}  // namespace spu_internal
