// The SPU's outside interface: start-up, register reads and writes (with
// key on and key off), DMA to and from sound RAM, the bus entry points, the
// bus gains and sound-effect mask, sound-RAM access for tools, and the CD
// audio ring's writer. Owns no state of its own: it works on what the mixer
// owns (devices/audio/spu_internal.h). Invariants: a write stores the register
// first and then applies its effect; transfers wrap inside sound RAM and
// check the sound-RAM interrupt before each access; the CD ring never holds
// more than its size (the oldest frames are dropped and counted).
#include "devices/audio/spu.h"

#include <string.h>

#include "core/machine/bus_devices.h"
#include "core/timing/psx_cycles.h"
#include "devices/audio/audio_trace.h"
#include "devices/audio/spu_internal.h"
#include "devices/audio/spu_shadow.h"

using namespace spu_internal;

namespace {

// Restarts each voice named in mask from its registers as they stand now, so start, repeat and
// envelope settings must be written before the key-on. A voice that is still playing is restarted
// too, and bits above 23 are ignored.
void key_on(uint32_t mask) {
  for (int v = 0; v < kVoices; v++) {
    if (!(mask & (1u << v))) continue;
    Voice& vc = voices[v];
    // This mark makes key_off skip the voice until the mark is cleared, so a key-off in the same
    // block cannot cut off a voice before it has sounded.
    kon_this_block |= 1u << v;
    // The wipe must come before the assignments below. It clears the envelope, the ADPCM history
    // and the old repeat address; the volume sweeps live outside Voice and keep their levels.
    memset(&vc, 0, sizeof vc);
    vc.active = 1;
    // 28 means no decoded samples are left, so the first block is decoded before anything is
    // played.
    vc.sample_idx = 28;
    // The register counts 8-byte units, and the mask drops the address to a 16-byte boundary:
    // 0x0201 gives 0x1008, which becomes 0x1000.
    vc.cur_addr = (uint32_t)voice_reg(v, V_START) * 8 & 0x7FFF0;
    vc.repeat_addr = (uint32_t)voice_reg(v, V_REPEAT) * 8 & 0x7FFF0;
    vc.phase = PH_ATTACK;
    // Decided at key-on and then kept: a voice goes to the effects bus if the mask names it or
    // both its ADSR registers are zero. The savestate commit repeats this rule, so the two must
    // stay alike.
    vc.sfx_bus = (s_sfx_voice_mask & (1u << v)) || (voice_reg(v, V_ADSR_LO) == 0 && voice_reg(v, V_ADSR_HI) == 0);
    endx_latch &= ~(1u << v);
    key_on_count++;
    spu_event_record(1, (uint8_t)v, vc.cur_addr);
  }
}

// Moves playing voices into release rather than stopping them. The envelope counter restarts so
// that release does not inherit a count begun in the earlier phase.
void key_off(uint32_t mask) {
  for (int v = 0; v < kVoices; v++) {
    if (!(mask & (1u << v)) || !voices[v].active || (kon_this_block & (1u << v))) continue;
    voices[v].phase = PH_RELEASE;
    voices[v].env_counter = 0;
    spu_event_record(2, (uint8_t)v, voices[v].cur_addr);
  }
}

}  // namespace

extern "C" {

// Puts the sound state back to zero but leaves the bus gains and the sound-effect mask as they
// were set.
void spu_init(void) {
  memset(spu_ram, 0, sizeof spu_ram);
  // The memset bypasses wr16, so the whole of sound RAM has to be marked as written here.
  spu_note_ram_written(0, kRamBytes);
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

// Points at the live register, so it stays valid across resets and savestate loads, which
// overwrite the array in place.
const uint16_t* const g_spu_ctrl_reg = &spu_regs[R_CNT];

uint32_t spu_read(uint32_t address) {
  // Drops the top three address bits so that mirrors meet at one address: 0xBF801DAA becomes
  // 0x1F801DAA.
  const uint32_t a = address & 0x1FFFFFFFu;
  if (a >= kRegEnd && a < kVolReadEnd) {
    // Four bytes per voice, left then right: 0x1F801E06 gives off 3, which is voice 1, right side.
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
      // A fixed volume reads back as written, while the current-volume area above returns it
      // doubled: 0x3FFF here is 0x7FFE there.
      return (reg & 0x8000) ? (uint16_t)sweep_voice_env[v][r].level : reg;
    }
    if (r == V_ENVX) return voices[v].env_level;
    return spu_regs[idx];
  }
  switch (idx) {
    case R_STAT: {
      const uint16_t cnt = spu_regs[R_CNT];
      // Bits 0..5 mirror the control register, bit 6 is the interrupt flag and bit 7 repeats
      // control bit 5. Bit 11 is set while capture_pos is in its upper half, 0x200..0x3FF.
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
  // Stored before any effect runs, because the effects below read the registers back.
  spu_regs[idx] = val;
  if (idx < kVoices * 8) {
    const int v = idx >> 3, r = idx & 7;
    if (r == V_REPEAT) {
      // Takes effect at once, even on a playing voice, whereas a new start address waits for the
      // next key-on.
      voices[v].repeat_addr = (uint32_t)val * 8 & 0x7FFF0;
    } else if (r == V_VOL_L || r == V_VOL_R) {
      Sweep& s = sweep_voice_env[v][r];
      s.counter = 0;
      // A fixed volume sets the level at once, doubled: 0x3FFF becomes 0x7FFE. In sweep mode the
      // level is left alone, so the sweep carries on from the volume in force.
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
      // Passes on just the bits of this write, not the merged latch; otherwise writing one half
      // would restart the voices last named in the other.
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
      // A savestate load does not range-check the transfer address, so the bound is tested here.
      // The address advances whether or not the write happens.
      if (transfer_addr <= kRamBytes - 2) wr16(transfer_addr, val);
      transfer_addr = (transfer_addr + 2) & kRamMask;
      break;
    case R_CNT:
      if (!(val & CNT_IRQ_ENABLE)) {
        // Clearing the enable bit is what acknowledges the interrupt.
        irq_flag = 0;
      } else {
        // The transfer address may already lie in the watched unit, so enabling the interrupt
        // checks it without waiting for a transfer.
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
  // Both halves must fit: at 0x7FFFE nothing is stored, and the address moves on to 2.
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

void spu_set_bus_gains(int master, int music, int sfx) {
  auto gain = [](int pct) {
    if (pct < 0) pct = 0;
    if (pct > 100) pct = 100;
    // Scales percent so that 256 is full volume: 50 gives 128, and 33 gives 84, rounded down.
    return pct * 256 / 100;
  };
  s_gain_master = gain(master);
  s_gain_music = gain(music);
  s_gain_sfx = gain(sfx);
}

// Voices already playing keep their bus; the new mask counts from their next key-on or a savestate
// load.
void spu_set_sfx_voice_mask(uint32_t mask) { s_sfx_voice_mask = mask & 0xFFFFFFu; }

uint32_t spu_get_sfx_bus_mask(void) {
  uint32_t m = 0;
  for (int v = 0; v < kVoices; v++)
    if (voices[v].active && voices[v].sfx_bus) m |= 1u << v;
  return m;
}

// Whoever writes through this pointer must report the range with spu_note_ram_written, or readers
// of the page marks miss the change.
uint8_t* spu_get_ram(void) { return spu_ram; }
uint8_t* spu_get_ram_ptr(void) { return spu_ram; }
uint32_t spu_get_ram_bytes(void) { return kRamBytes; }

static_assert(SPU_RAM_PAGE_WORDS == kRamPageWords, "one bit per 4 KiB page of sound RAM");

int spu_ram_writes_open(void) { return page_writes_open(ram_writes); }

void spu_ram_writes_take(int reader, uint32_t pages[SPU_RAM_PAGE_WORDS]) {
  page_writes_take(ram_writes, reader, pages, [](uint32_t) {});
}

void spu_note_ram_written(uint32_t offset, uint32_t length) {
  page_writes_mark_range(ram_writes, kRamBytes, offset, length, [](uint32_t) {});
}

// Copies without an interrupt check and without moving the transfer address. The length is cut at
// the end of sound RAM: 0x20 bytes from 0x7FFF0 return 16.
uint32_t spu_ram_peek(uint32_t address, void* dst, uint32_t len) {
  if (!dst || address > kRamMask) return 0;
  const uint32_t avail = kRamBytes - address;
  const uint32_t count = len < avail ? len : avail;
  memcpy(dst, spu_ram + address, count);
  return count;
}

void spu_cd_audio_push(const int16_t* frames, int n) {
  if (!frames || n <= 0) return;
  // A push longer than the ring keeps its newest frames; the skipped ones count as overflow.
  if (n > kCdRingFrames) {
    cd_overflow_frames += (uint64_t)(n - kCdRingFrames);
    frames += (size_t)(n - kCdRingFrames) * 2;
    n = kCdRingFrames;
  }
  const uint32_t count = (uint32_t)n;
  if (cd_frame_count + count > (uint32_t)kCdRingFrames) {
    // Makes room by moving the reader past the oldest frames: with 352,000 held and 1,000
    // arriving, 200 are dropped.
    const uint32_t drop = cd_frame_count + count - kCdRingFrames;
    cd_read_pos = (cd_read_pos + drop) % kCdRingFrames;
    cd_frame_count -= drop;
    cd_overflow_frames += drop;
  }
  uint32_t done = 0;
  while (done < count) {
    // Copies up to the ring's end, then continues at its start: 1,000 frames at position 352,000
    // go in as 800 and 200.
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
  // The ring's frames are read only after a push wrote them (the count
  // says how many), so emptying it is setting the counts: a rollback load
  // resets it every time and must not rewrite 1.4 MB.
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
