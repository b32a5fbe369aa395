// The SPU's savestate sections, their digests and the debug records:
// encoding, checking and committing section 9 and the fixed-layout
// snapshots the debugger reads. State: the section scratch copy and the
// digest buffer. Invariants: a section is decoded into the scratch copy and
// committed only when whole and in range, so a refused load changes
// nothing; a load rewinds the CD audio ring.
#include "devices/audio/spu.h"

#include <string.h>

#include "core/util/crc32.h"
#include "core/util/state_cursor.h"
#include "devices/audio/spu_internal.h"

using namespace spu_internal;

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
