// CD-ROM controller: the sector stream with drive timing (or faster when a
// speed divisor, instant mode or warm route asks, audio never), CD-DA
// playback and XA routing into the SPU's CD input, the lid, the command
// interpreter with its second responses and one-slot queue, the four banked
// ports, DMA and the cycle service's entry points. The stream and the
// commands share this translation unit: cdrom_advance runs both on every
// service step, and the commands start and feed the stream, so they stay
// together for inlining. The state, interrupt posting and diagnostic
// records live in cdrom_state.cpp, the savestate section in
// cdrom_savestate.cpp; the override table, warm routes and bursts in
// cdrom_ext.cpp, the audio signal path in cdrom_audio.cpp. The DMA
// controller sits above and pulls sectors through the cdrom_dma_* entry
// points; the one thing asked of it in return (is channel 3 moving a
// sector) is declared here below in devices/cdrom/dma_calls.h.
// Invariants: time only passes through cdrom_advance, driven by the cycle
// service; whatever comes from outside it that may start or change work
// clears g_cdrom_idle and g_cdrom_quiet_until first (register reads change
// neither).
#include "devices/cdrom/cdrom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/machine/bus_devices.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/vblank_clock.h"
#include "core/hooks/diag_hooks.h"
#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/cdrom_link.h"
#include "devices/cdrom/cdrom_speed.h"
#include "devices/cdrom/dma_calls.h"
#include "devices/cdrom/netplay_calls.h"
#include "devices/audio/spu.h"
#include "disc/iso_reader_c.h"
#include "devices/cdrom/cdrom_internal.h"

using namespace cdrom_internal;

namespace {

// True as soon as the mode asks for XA or filtering, before any audio sector has been decoded, so
// a stream that may carry audio is paced at drive speed from its first sector.
inline bool slow_stream() { return xa_stream_active || (mode_reg & (kModeXa | kModeFilter)); }

// Spreads per_frame sectors evenly over one frame's cycles. per_frame is a divisor and must not be
// zero; a large value is held at kDelayFloor.
inline int32_t paced(int32_t per_frame) {
  const int32_t d = kFrameCycles / per_frame;
  return d < kDelayFloor ? kDelayFloor : d;
}

// Audio streams keep drive speed; data follows a warm route, the divisor or
// the instant budget.
int32_t sector_delay(int32_t drive_delay) {
  // The order of the tests is the priority: audio overrides everything, then a warm route, then
  // the divisor. Only a divisor of 0 reaches the instant budget at the end.
  if (slow_stream()) return drive_delay;
  if (const int32_t rate = cdrom_warm_route_rate()) return paced(rate);
  if (g_disc_speed_divisor != 0) {
    const int32_t d = drive_delay / g_disc_speed_divisor;
    return d < kDelayFloor ? kDelayFloor : d;
  }
  return paced(g_instant_max_per_frame);
}
// A new stream waits two drive periods for its first sector, scaled by the same rules as later
// ones. For data with divisor 4 that is half a period, unless the floor is larger.
inline int32_t first_sector_delay() { return sector_delay(2 * period()); }

// The guest has not taken the previous sector yet.
inline bool consumer_behind() { return pending_dataready || (irq_flag != 0 && !dma_cdrom_transfer_active()); }
// Applies only on a warm route. While it holds, run_read_timer leaves the countdown untouched and
// cdrom_cycles_to_irq leaves the read out of its horizon; the two must agree.
inline bool warm_backpressure() { return cdrom_warm_route_rate() != 0 && consumer_behind(); }

int maybe_deliver_xa_audio(const uint8_t* raw, int32_t lba, uint8_t raw_mode, uint8_t file, uint8_t channel,
                           uint8_t submode, uint8_t coding);

// Restarts the stream at the seek target. Old sectors, a parked data-ready report and CD-DA go
// first, then the position is copied and the countdown armed. read_delay is what run_read_timer
// counts down; s_cd_timing_next_due holds the same deadline as an absolute cycle for the timing
// records.
void start_read_stream(uint8_t opcode) {
  // With bit 7 clear, the data port and DMA hand out nothing until the guest requests data again.
  request_reg &= 0x7F;
  stat_reg &= 0x7F;
  stop_cdda();
  // Emptying each slot makes leftover bytes of the previous stream unreadable and keeps them from
  // being counted as dropped when the slot is reused.
  for (auto& s : s_sector_ring) s.size = s.pos = 0;
  s_ring_read = s_ring_write = 0;
  clear_deferred_dataready();
  if (mode_reg & kModeXa) {
    reset_xa_stream();
    spu_cd_audio_reset();
  }
  // The target is used up here, so a repeated read command without a new Setloc lets the running
  // stream continue.
  setloc_pending = 0;
  read_cmd = opcode;
  read_min = seek_min;
  read_sec = seek_sec;
  read_sect = seek_sect;
  const int32_t delay = first_sector_delay();
  read_delay = delay;
  s_cd_timing_next_due = now() + uint64_t(delay);
  cdrom_timing_probe(kProbeReadStart, uint64_t(delay));
  cdrom_timing_note_stream_start();
  reading = 1;
  stat_reg |= kStatRead;
  event_ring_record_aux(9, 18, uint32_t(delay));
  if (bisect_arm_log_on()) {
    const uint32_t present = cdrom_irq_present_due > now() ? cap_left(cdrom_irq_present_due) : 0;
    std::fprintf(stderr,
                 "tarnwheel: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 (unsigned long long)now(), g_cycles_since_vblank, int(delay), mode_reg, int(g_disc_speed_divisor),
                 opcode, int(read_lba()), int(read_min), int(read_sec), int(read_sect), irq_flag, int(present));
    std::fflush(stderr);
  }
}

// Reads one sector into the ring; false when it was consumed instead of
// queued as data (real-time audio the filter keeps away from the guest).
bool read_sector_at(int32_t m, int32_t s, int32_t f) {
  const int32_t lba = msf_to_lba(m, s, f);
  uint8_t raw[2352];
  uint8_t user[2048];
  bool have_raw = false;
  if (iso_handle) {
    if (iso_read_raw_sector(iso_handle, lba, raw, sizeof raw)) {
      have_raw = true;
      // In a Mode 2 sector 12 sync bytes, 4 header bytes and 8 subheader bytes come before the
      // user data.
      std::memcpy(user, raw + 24, 2048);
    } else if (!iso_read_sector(iso_handle, lba, user, sizeof user)) {
      // A sector that cannot be read is delivered as zeros, so the stream keeps its pace and
      // position instead of stalling.
      std::memset(user, 0, sizeof user);
    }
  } else {
    std::memset(user, 0, sizeof user);
  }
  // Overrides apply to data only: submode bit 2 marks audio and is left alone. Without a raw
  // sector there is no submode to check, so the override is applied.
  if (lba >= 0 && (!have_raw || !(raw[18] & 0x04))) {
    if (const uint8_t* ovr = cdrom_override_lookup(lba)) {
      std::memcpy(user, ovr, 2048);
      // The raw copy is patched as well, because whole-sector mode fills its slot from raw and not
      // from user.
      if (have_raw) std::memcpy(raw + 24, ovr, 2048);
    }
  }
  const uint8_t raw_mode = have_raw ? raw[15] : 0;
  const bool mode2 = have_raw && raw_mode == 2;
  const uint8_t file = mode2 ? raw[16] : 0, channel = mode2 ? raw[17] : 0;
  const uint8_t submode = mode2 ? raw[18] : 0, coding = mode2 ? raw[19] : 0;

  const bool xa_played = have_raw && maybe_deliver_xa_audio(raw, lba, raw_mode, file, channel, submode, coding);
  // Real-time audio needs submode bits 0x40 and 0x04 together, so 0x64 qualifies and 0x08 does
  // not. With the filter on, such a sector is swallowed even when it was not played, for instance
  // on another channel. With the filter off, an unplayed one is queued as ordinary data.
  const bool consumed = xa_played || ((mode_reg & kModeFilter) && mode2 && (submode & 0x44) == 0x44);
  if (consumed) {
    last_sector_lba = lba;
    // A consumed sector updates the last-sector record but not the ring, so whatever the guest is
    // still reading stays in place.
    std::memcpy(last_sector_buffer, user, 2048);
    std::memset(last_sector_buffer + 2048, 0, kSlotBytes - 2048);
    last_sector_size = 2048;
  } else {
    // The writer moves on one slot, wrapping at kRingSlots, whether or not the guest has finished
    // with that slot. Unread bytes there are overwritten and counted in s_ring_dropped.
    const int32_t k = (s_ring_write + 1) % kRingSlots;
    CdromSectorSlot& slot = s_sector_ring[k];
    if (slot.pos < slot.size) ++s_ring_dropped;
    std::memset(slot.data, 0, kSlotBytes);
    if (!(mode_reg & kModeWhole)) {
      std::memcpy(slot.data, user, 2048);
      slot.size = 2048;
    } else if (have_raw) {
      // Whole-sector mode leaves out the 12 sync bytes, so the slot starts with the sector header.
      std::memcpy(slot.data, raw + 12, kSlotBytes);
      slot.size = kSlotBytes;
    } else {
      // Without raw data a header is built from the address. For lba 1000, t is 1150, giving
      // minute 0, second 15, frame 25. Byte 3 is the mode, the eight subheader bytes stay zero
      // from the memset, and the size is 12 + 2048 = 2060.
      const uint32_t t = uint32_t(lba < -150 ? 0 : lba + 150);
      slot.data[0] = bcd_encode(t / 4500);
      slot.data[1] = bcd_encode((t % 4500) / 75);
      slot.data[2] = bcd_encode(t % 75);
      slot.data[3] = 2;
      std::memcpy(slot.data + 12, user, 2048);
      slot.size = 2060;
    }
    slot.pos = 0;
    s_ring_write = k;
    std::memcpy(last_sector_buffer, slot.data, kSlotBytes);
    cdrom_burst_note_sector();
    if (cdrom_warm_route_rate() != 0) cdrom_warm_route_note_sector();
    last_sector_lba = lba;
    last_sector_size = slot.size;
  }
  last_sector_frame = int32_t(frame_now());
  // For a consumed sector the history gets the user bytes, for a queued one the slot's content,
  // which may begin with the header.
  record_sector_history(lba, consumed ? 2048u : uint32_t(last_sector_size), have_raw, raw, !consumed,
                        consumed && xa_played, consumed, consumed ? user : last_sector_buffer);
  cd_trace('S', 0, uint32_t(lba), 0);
  if (consumed)
    cd_trace('s', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(submode) << 8 | coding, 0);
  // These fields describe the newest sector whether it was queued or consumed; GetlocL answers
  // from them.
  last_sector_mode = mode_reg;
  last_sector_have_raw = have_raw ? 1 : 0;
  last_sector_raw_mode = raw_mode;
  last_sector_xa_file = file;
  last_sector_xa_channel = channel;
  last_sector_xa_submode = submode;
  last_sector_xa_coding = coding;
  return !consumed;
}

// Carries frames into seconds at 75 and seconds into minutes at 60, so 00:59:74 is followed by
// 01:00:00. The minute has no upper limit here.
void advance_read_position() {
  if (++read_sect >= 75) {
    read_sect = 0;
    if (++read_sec >= 60) {
      read_sec = 0;
      ++read_min;
    }
  }
}

void post_dataready(int32_t slot) {
  // The status byte and the readable slot are set before the interrupt is posted, so a handler
  // finds both ready. The caller makes sure that irq_flag is clear.
  respond({stat_reg});
  s_ring_read = slot;
  post(kIrqDataReady);
  ++s_dataready_fires;
}

// Counts read_delay down and handles at most one sector per call. What happens to the sector
// depends on the interrupt flag: with it clear, data-ready is posted; with it raised, the sector
// joins a running DMA transfer or its report is parked until the guest acknowledges.
void run_read_timer(uint32_t n) {
  // On a warm route the countdown stops for as long as the guest is behind, with no time limit, so
  // faster delivery does not overrun the ring.
  if (warm_backpressure()) {
    cdrom_warm_route_note_wait(n);
    return;
  }
  // Other accelerated data waits too, but only until the waits for this sector add up to one
  // normal drive period. After that the countdown resumes even if the guest is still behind.
  // Divisor 1 does not wait at all, as a real drive would not.
  if (!slow_stream() && g_disc_speed_divisor != 1 && consumer_behind() && s_accel_block_accum < period()) {
    ++s_accel_consumer_waits;
    s_accel_consumer_wait_cycles += n;
    s_accel_block_accum += int32_t(n);
    return;
  }
  if (n > 0) read_delay -= int32_t(n);
  if (read_delay > 0) return;

  // The record is opened before the position advances, so read_lba() still names the sector being
  // delivered.
  const int64_t rec = cdrom_timing_open(s_cd_timing_next_due ? s_cd_timing_next_due : now(), now(), frame_now(),
                                        read_lba());
  if (irq_flag != 0 && dma_cdrom_transfer_active()) {
    // The guest's transfer carries on into the new sector.
    if (read_sector_at(read_min, read_sec, read_sect)) {
      // No interrupt is posted on this path; moving the read slot is all that lets the transfer
      // see the new data.
      s_ring_read = s_ring_write;
      cdrom_timing_flag(rec, CDROM_TIMING_DATA | CDROM_TIMING_DMA);
    }
  } else if (irq_flag != 0) {
    if (read_sector_at(read_min, read_sec, read_sect)) {
      // The new sector becomes readable at once, although its interrupt has to wait for the
      // acknowledge.
      s_ring_read = s_ring_write;
      cdrom_timing_flag(rec, CDROM_TIMING_DATA | CDROM_TIMING_DEFERRED);
      // Only one report can be parked. If an earlier one is still waiting, it is counted as lost
      // and the newer sector takes its place.
      if (pending_dataready) {
        ++s_int1_lost;
        cd_trace('P', 0, uint32_t(last_sector_lba), 0);
        cdrom_timing_flag(s_cd_timing_pending_seq, CDROM_TIMING_LOST);
      }
      pending_dataready = 1;
      // The status is saved as it was when the sector arrived, since stat_reg may change before
      // the report is presented.
      pending_dataready_stat = stat_reg;
      pending_dataready_slot = s_ring_write;
      // Zero means that no presentation time is set yet; acknowledge() starts that delay.
      pending_present_due = 0;
      s_cd_timing_pending_seq = rec;
      ++s_int1_pended;
    }
  } else {
    if (current_has_bytes()) cd_trace('O', 0, uint32_t(current_slot().pos), 0);
    const bool queued = read_sector_at(read_min, read_sec, read_sect);
    bool posted = false;
    // One sector raises at most one interrupt, and a waiting end-of-data report goes ahead of
    // data-ready.
    if (xa_data_end_pending) {
      xa_data_end_pending = 0;
      respond({stat_reg});
      post(kIrqDataEnd);
      posted = true;
    } else if (queued) {
      post_dataready(s_ring_write);
      posted = true;
    }
    if (posted) {
      cdrom_timing_flag(rec, CDROM_TIMING_DATA);
      cdrom_timing_arm(rec, now());
      // A negative rec means there is no timing record, in which case the previous sequence number
      // is kept.
      if (rec >= 0) s_cd_timing_irq_seq = rec;
    }
  }
  // The position moves on after each sector, whether it was queued, parked or consumed as audio.
  advance_read_position();

  s_accel_block_accum = 0;
  const int32_t next = sector_delay(period());
  // Adding instead of assigning carries the overshoot forward: with next at 1000 and read_delay at
  // -30, the new wait is 970. If the overshoot is a full period or more, the sum is not positive
  // and the next line starts a fresh period, so missed sectors are not made up in a burst.
  read_delay += next;
  if (read_delay <= 0) read_delay = next;
  s_cd_timing_next_due = now() + uint64_t(read_delay);
}

// One CD-DA position report: absolute time on even tens of the sector
// number, time within the track on odd ones, then the left channel's peak.
void post_cdda_report(const int16_t* frames) {
  const int32_t t = cdda_lba + 150 < 0 ? 0 : cdda_lba + 150;
  const int32_t f = t % 75;
  // Reports come on every tenth sector of a second. One that meets a raised interrupt flag is
  // skipped, not postponed.
  if (f % 10 != 0 || irq_flag != 0) return;
  const int32_t track_start = int32_t(iso_track_start_lba(iso_handle, cdda_track));
  uint32_t peak = 0;
  for (int k = 0; k < 588; ++k) {
    const int32_t l = frames[2 * k];
    const uint32_t a = uint32_t(l < 0 ? -l : l);
    // The left samples sit at even indexes. A sample of -32768 gives 32768, which the clamp below
    // brings to 0x7FFF.
    if (a > peak) peak = a;
  }
  if (peak > 0x7FFF) peak = 0x7FFF;
  uint8_t m, sec, fr;
  // Frame 20 reports absolute time because 20 / 10 is even; frame 30 reports track time, marked by
  // bit 7 in the seconds.
  if ((f / 10) % 2 == 0) {
    get_time(uint32_t(t), &m, &sec, &fr);
  } else {
    // Ahead of the track start the distance is counted down: 75 sectors before it, the time is one
    // second and the index in the response is 0.
    const int32_t rel = cdda_lba - track_start;
    get_time(uint32_t(rel < 0 ? -rel : rel), &m, &sec, &fr);
    sec |= 0x80;
  }
  respond({stat_reg, bcd_encode(uint32_t(cdda_track)), uint8_t(cdda_lba >= track_start ? 1 : 0), m, sec, fr,
           uint8_t(peak & 0xFF), uint8_t(peak >> 8)});
  post(kIrqDataReady);
}

// Plays CD-DA at exactly one sector (588 frames) per drive period into the
// SPU's CD input, with position reports and track ends.
void process_cdda_stream(uint32_t n) {
  if (cdda_playing) {
    // The countdown may cover several sectors in one long step, so the loop catches up with up to
    // 16 of them.
    cdda_delay -= int32_t(n);
    int produced = 0;
    while (cdda_playing && cdda_delay <= 0 && produced < 16) {
      ++produced;
      int16_t frames[588 * 2];
      uint8_t raw[2352];
      if (iso_read_raw_sector(iso_handle, cdda_lba, raw, sizeof raw)) {
        // Samples on the disc are 16-bit little-endian, left and right interleaved.
        for (int k = 0; k < 588 * 2; ++k) frames[k] = int16_t(uint16_t(raw[2 * k] | raw[2 * k + 1] << 8));
      } else {
        // An unreadable sector plays as silence, so the position and timing carry on.
        std::memset(frames, 0, sizeof frames);
      }
      // The report is made before muting, so its peak shows the level on the disc even when
      // nothing is heard.
      if (mode_reg & kModeReport) post_cdda_report(frames);
      if (cd_muted) std::memset(frames, 0, sizeof frames);
      cd_apply_volume(frames, 588, cd_decode_vol);
      spu_cd_audio_push(frames, 588);
      ++cdda_sectors_played;
      cd_trace('a', 0, uint32_t(cdda_lba), uint32_t(cdda_track));
      // Adding the period keeps the remainder of the step, so playback does not drift against the
      // cycle count.
      cdda_delay += kCddaPeriod;
      ++cdda_lba;
      const int tracks = iso_track_count(iso_handle);
      // A track ends where the pregap of the next one begins; the last track ends at the disc's
      // sector count.
      const uint32_t boundary = (cdda_track > 0 && cdda_track < tracks)
                                    ? iso_track_pregap_lba(iso_handle, cdda_track + 1)
                                    : iso_sector_count(iso_handle);
      if (boundary == 0 || uint32_t(cdda_lba) >= boundary) {
        const int next = cdda_track + 1;
        // Playback ends here on auto-pause, after the last track, or when the next track holds
        // data. Otherwise only the track number changes and the audio runs on without a gap.
        if ((mode_reg & kModeAutoPause) || next > tracks || !iso_track_is_audio(iso_handle, next)) {
          stat_reg &= 0x7F;
          cdda_playing = 0;
          cdda_track = 0;
          cdda_delay = 0;
          // The end report stays pending when the interrupt flag is raised; the check at the
          // bottom of this function posts it in a later step.
          cdda_data_end_pending = 1;
          if (irq_flag == 0) {
            cdda_data_end_pending = 0;
            respond({stat_reg});
            post(kIrqDataEnd);
          }
        } else {
          cdda_track = next;
        }
      }
    }
    // Reached when 16 sectors did not clear the debt. The rest is dropped, so one very long step
    // does not flood the SPU over the following ones.
    if (cdda_playing && cdda_delay <= 0) cdda_delay = kCddaPeriod;
  }
  if (cdda_data_end_pending && irq_flag == 0) {
    cdda_data_end_pending = 0;
    respond({stat_reg});
    post(kIrqDataEnd);
  }
}

// Decodes a real-time XA audio sector into the SPU's CD input; 1 when it was
// played (the stream then consumes it).
int maybe_deliver_xa_audio(const uint8_t* raw, int32_t lba, uint8_t raw_mode, uint8_t file, uint8_t channel,
                           uint8_t submode, uint8_t coding) {
  // Plays only Mode 2 sectors with both the real-time and audio submode bits, while XA is enabled
  // and the drive is not muted.
  if (!(mode_reg & kModeXa) || cd_muted || raw_mode != 2 || (submode & 0x44) != 0x44) return 0;
  const uint32_t who = uint32_t(file) << 16 | uint32_t(channel) << 8 | coding;
  if ((mode_reg & kModeFilter) && (file != filter_file || channel != filter_channel)) {
    cd_trace('a', 0, who, 0);
    return 0;
  }
  // Coding bits 2 and 3 give the sample rate and bits 4 and 5 the sample width. Only 37800 and
  // 18900 Hz with 4-bit samples are decoded; a sector with another coding returns 0.
  const int rate_code = (coding >> 2) & 3;
  if (rate_code > 1 || (coding & 0x30)) {
    cd_trace('X', 0, who, 0);
    return 0;
  }
  const int rate = rate_code == 0 ? 37800 : 18900;
  // ADPCM predicts each sample from earlier ones. When the file, channel or coding changes, the
  // old history belongs to different audio and has to be cleared; within one stream it must
  // survive from sector to sector.
  if (!(xa_stream_active && xa_stream_file == file && xa_stream_channel == channel && xa_stream_coding == coding)) {
    xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
    xa_stream_active = 1;
    xa_stream_file = file;
    xa_stream_channel = channel;
    xa_stream_coding = coding;
  }
  // An XA sector has 18 sound groups of 8 units with 28 samples each, 4032 in all at 4 bits; the
  // factor 2 leaves room for stereo pairs.
  int16_t decoded[4032 * 2];
  int16_t out[kCdMaxFrames * 2];
  const int n = cd_xa_decode(raw, (coding & 1) != 0, xa_hist_l, xa_hist_r, decoded);
  cd_report_silence(decoded, n, uint32_t(lba), 0);
  const int count = cd_xa_resample(decoded, n, rate, out);
  cd_apply_volume(out, count, cd_decode_vol);
  cd_report_silence(out, count, uint32_t(lba), 0x10000000u);
  spu_cd_audio_push(out, count);
  cd_trace('A', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | ((count >> 5) & 0xFF), 0);
  return 1;
}

void process_lid_state() {
  // An opening that met a raised interrupt is reported once the flag is clear.
  if (s_lid_irq_pending && irq_flag == 0) {
    post_lid_open();
    s_lid_irq_pending = 0;
  }
  if (s_lid.open && s_lid.close_due <= now()) {
    s_lid.open = 0;
    s_lid.close_due = 0;
    // The shell-open bit stays set although the lid has closed, so the next Getstat can still
    // report the opening before it clears the bit.
    stat_reg = uint8_t((stat_reg & 0x1E) | (iso_handle ? 0x12 : 0x10));
    cd_trace('w', 0, iso_handle ? 1u : 0u, 0);
  }
}

// --- commands ---------------------------------------------------------------

void schedule(uint8_t cmd, uint64_t delay) {
  // There is a single slot. The response becomes due after the delay, but is only delivered once
  // irq_flag is clear.
  pending.cmd = cmd;
  pending.active = 1;
  pending.stage = 1;
  pending.due = now() + delay;
}

// Runs one command to its first response: it cancels an outstanding second response, copies the
// parameters, fills the response fifo and raises either an acknowledge or an error. Commands that
// take time also schedule a second response, which process_pending delivers. Callers must have
// irq_flag clear.
void exec_command(uint8_t opcode) {
  cd_trace('C', 0, opcode, 0);
  event_ring_record_aux(9, 17, opcode);
  // A new command drops the second response of the one before it, which then is not delivered.
  if (pending.active) {
    cd_trace('X', 0, pending.cmd, 0);
    pending.active = 0;
    pending.due = 0;
  }
  const int32_t pc = param_count < 0 ? 0 : param_count > 16 ? 16 : param_count;
  uint8_t p[16];
  std::memcpy(p, param_fifo, sizeof p);
  response_read = 0;
  response_count = 0;
  uint8_t type = kIrqAck;

  switch (opcode) {
    case 0x01: {  // Getstat
      if (!iso_handle) {
        stat_reg |= kStatShellOpen;
        respond({stat_reg});
        if (!s_lid.open && s_lid.open_seen) {
          stat_reg &= uint8_t(~kStatShellOpen);
          s_lid.open_seen = 0;
        }
      } else if (s_lid.open) {
        stat_reg |= kStatShellOpen;
        respond({stat_reg});
      } else {
        stat_reg |= kStatMotor;
        respond({stat_reg});
        // The bit is cleared after the response was filled, so the guest sees a past opening
        // exactly once.
        if (s_lid.open_seen) {
          stat_reg &= uint8_t(~kStatShellOpen);
          s_lid.open_seen = 0;
        }
      }
      break;
    }
    case 0x02: {  // Setloc
      // With fewer than three parameters the old target stays, yet the command is still
      // acknowledged.
      if (pc >= 3) {
        const int32_t previous = last_sector_lba >= 0 ? last_sector_lba : seek_lba();
        seek_min = bcd_decode(p[0]);
        seek_sec = bcd_decode(p[1]);
        seek_sect = bcd_decode(p[2]);
        s_setloc_lba = seek_lba();
        setloc_pending = 1;
        const int32_t d = previous - s_setloc_lba;
        // The distance picks the later seek time. From sector 1000, a target of 1016 is near and
        // 1017 is far. The starting point is the last delivered sector, or the old target if there
        // was none.
        setloc_seek_far = (d > 16 || d < -16) ? 1 : 0;
        if (cdrom_warm_route_configured_enabled()) cdrom_warm_route_on_setloc(s_setloc_lba);
      }
      respond({stat_reg});
      break;
    }
    case 0x03: {  // Play
      if (!has_disc()) {
        // The error bit goes into the response only; stat_reg keeps its value, so later commands
        // do not report it again.
        respond({uint8_t(stat_reg | kStatError)});
        type = kIrqError;
        break;
      }
      const int tracks = iso_track_count(iso_handle);
      int track = 0;
      int32_t start = 0;
      if (pc >= 1 && p[0] != 0) {
        track = bcd_decode(p[0]);
        if (track > tracks || !iso_track_is_audio(iso_handle, track)) {
          respond({uint8_t(stat_reg | kStatError), 0x10});
          type = kIrqError;
          break;
        }
        start = int32_t(iso_track_start_lba(iso_handle, track));
      } else {
        start = s_setloc_lba >= 0 ? s_setloc_lba : seek_lba();
        if (start < 0) start = 0;
        // The last track whose pregap starts at or before the position wins, so a start within a
        // pregap belongs to the track that follows it.
        for (int t = 1; t <= tracks; ++t)
          if (iso_track_pregap_lba(iso_handle, t) <= uint32_t(start)) track = t;
        if (track == 0 || !iso_track_is_audio(iso_handle, track)) track = 0;
      }
      stop_reading();
      spu_cd_audio_reset();
      if (track != 0) {
        cdda_playing = 1;
        cdda_track = track;
        cdda_lba = start;
        cdda_delay = kCddaPeriod;
        cdda_data_end_pending = 0;
      }
      // Keeps the low bits, drops read and seek, and sets play and motor.
      stat_reg = uint8_t((stat_reg & 0x1D) | 0x82);
      respond({stat_reg});
      break;
    }
    case 0x06:
    case 0x1B: {  // ReadN, ReadS
      if (!has_disc()) {
        respond({uint8_t(stat_reg | kStatError)});
        type = kIrqError;
        break;
      }
      // A read command for the position the stream is already at must not restart it; that would
      // empty the ring and add the first-sector delay again.
      if (reading && (!setloc_pending || read_lba() == s_setloc_lba)) {
        setloc_pending = 0;
      } else {
        start_read_stream(opcode);
      }
      respond({stat_reg});
      break;
    }
    case 0x07:  // MotorOn
      if (stat_reg & kStatMotor) {
        respond({uint8_t(stat_reg | kStatError), 0x20});
        type = kIrqError;
      } else {
        respond({stat_reg});
        schedule(opcode, kMotorDelay);
        cdrom_timing_probe(kProbeMotor, kMotorDelay);
      }
      break;
    case 0x08:  // Stop
      stat_reg &= 0x7F;
      stop_everything();
      // The motor bit is still set in this first response; the second one, sent after the delay,
      // clears it.
      stat_reg &= 0x1F;
      respond({stat_reg});
      schedule(opcode, kMotorDelay);
      cdrom_timing_probe(kProbeStop, kMotorDelay);
      break;
    case 0x09: {  // Pause
      uint64_t delay = kInitDelay;
      if (reading || (stat_reg & (kStatRead | kStatPlay))) {
        // The position has to be taken before stop_everything() ends the read. The delay grows
        // with it: at sector 4500 it is 42596 + 1124584 = 1167180 cycles, and twice that at single
        // speed. A drive that is neither reading nor playing uses kInitDelay instead.
        int32_t pos = reading ? read_lba() : last_sector_lba;
        if (pos < 0) pos = 0;
        delay = uint64_t(pos) * 42596 / 4500 + 1124584;
        if (!(mode_reg & kModeDouble)) delay *= 2;
      }
      stop_everything();
      stat_reg &= 0x5F;
      respond({stat_reg});
      schedule(opcode, delay);
      cdrom_timing_probe(kProbePause, delay);
      break;
    }
    case 0x0A:  // Init
      stat_reg &= 0x7F;
      stop_everything();
      stat_reg = has_disc() ? kStatMotor : kStatShellOpen;
      respond({stat_reg});
      schedule(opcode, kInitDelay);
      break;
    case 0x0B:  // Mute
      cd_muted = 1;
      respond({stat_reg});
      break;
    case 0x0C:  // Demute
      cd_muted = 0;
      respond({stat_reg});
      break;
    case 0x0D:  // Setfilter
      if (pc >= 2) {
        filter_file = p[0];
        filter_channel = p[1];
        // A new selection starts with fresh decoder state, even if it names the same file and
        // channel.
        reset_xa_stream();
      }
      respond({stat_reg});
      break;
    case 0x0E:  // Setmode
      if (pc >= 1) {
        mode_reg = p[0];
        // Turning XA off also discards audio already handed to the SPU's CD input, so it does not
        // play on.
        if (!(mode_reg & kModeXa)) {
          reset_xa_stream();
          spu_cd_audio_reset();
        }
      }
      respond({stat_reg});
      break;
    case 0x0F:  // Getparam
      respond({stat_reg, mode_reg, 0x00, filter_file, filter_channel});
      break;
    case 0x10: {  // GetlocL
      // Sector numbers start after the two-second lead-in, hence the 150. The fallback read
      // position already is absolute time and needs no offset.
      const int32_t t = last_sector_lba >= 0 ? last_sector_lba + 150 : (read_min * 60 + read_sec) * 75 + read_sect;
      uint8_t m, s, f;
      get_time(uint32_t(t < 0 ? 0 : t), &m, &s, &f);
      respond({m, s, f, last_sector_have_raw ? last_sector_raw_mode : uint8_t(2), last_sector_xa_file,
               last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding});
      break;
    }
    case 0x11: {  // GetlocP
      int32_t pos, rel, track;
      if (cdda_playing) {
        pos = cdda_lba;
        track = cdda_track;
        rel = pos - int32_t(iso_track_start_lba(iso_handle, track));
      } else {
        // Outside CD-DA the answer uses the best known position: the running read, then the last
        // sector, then the seek target. It is given as track 1, so sector 0 reads 00:00:00 in the
        // track and 00:02:00 absolute.
        pos = reading ? read_lba() : last_sector_lba >= 0 ? last_sector_lba : seek_lba();
        track = 1;
        rel = pos;
      }
      uint8_t rm, rs, rf, am, as, af;
      get_time(uint32_t(rel < 0 ? 0 : rel), &rm, &rs, &rf);
      get_time(uint32_t(pos + 150 < 0 ? 0 : pos + 150), &am, &as, &af);
      respond({bcd_encode(uint32_t(track)), 0x01, rm, rs, rf, am, as, af});
      break;
    }
    case 0x13: {  // GetTN
      const int tracks = iso_handle ? iso_track_count(iso_handle) : 1;
      respond({stat_reg, 0x01, bcd_encode(uint32_t(tracks < 1 ? 1 : tracks))});
      break;
    }
    case 0x14: {  // GetTD
      if (!has_disc()) {
        respond({uint8_t(stat_reg | kStatError), 0x80});
        type = kIrqError;
        break;
      }
      uint32_t start;
      // No parameter, 0 or 0xAA asks for the end of the disc; other values are BCD track numbers.
      // The frame is left out of the response: a start of 16000 becomes 16150, which is 3 minutes
      // 35 seconds, and its 25 frames are dropped.
      if (pc < 1 || p[0] == 0x00 || p[0] == 0xAA)
        start = iso_sector_count(iso_handle);
      else
        start = iso_track_start_lba(iso_handle, bcd_decode(p[0]));
      uint8_t m, s, f;
      get_time(start + 150, &m, &s, &f);
      respond({stat_reg, m, s});
      break;
    }
    case 0x15:
    case 0x16:  // SeekL, SeekP
      if (!has_disc()) {
        respond({uint8_t(stat_reg | 0x05)});
        type = kIrqError;
        break;
      }
      stop_everything();
      // The read position jumps at once; only the seek bit and the delayed second response stand
      // for the time the head travels.
      read_min = seek_min;
      read_sec = seek_sec;
      read_sect = seek_sect;
      stat_reg = uint8_t((stat_reg & 0x7F) | kStatSeek);
      respond({stat_reg});
      schedule(opcode, setloc_seek_far ? kSeekFar : kSeekNear);
      cdrom_timing_probe(kProbeSeek, setloc_seek_far ? kSeekFar : kSeekNear);
      break;
    case 0x19:  // Test
      if (pc >= 1 && p[0] == 0x20)
        respond({0x94, 0x09, 0x19, 0xC0});
      else
        respond({stat_reg});
      break;
    case 0x1A:  // GetID
      respond({stat_reg});
      schedule(opcode, kGetIdDelay);
      break;
    case 0x1E:  // ReadTOC
      respond({stat_reg});
      schedule(opcode, kReadTocDelay);
      break;
    default:
      respond({uint8_t(stat_reg | kStatError)});
      type = kIrqError;
      break;
  }
  set_irq(type);
  // The parameters are used up even when the command failed, so they cannot be taken for those of
  // the next one.
  param_count = 0;
  fire_cdrom_irq();
  record_command_history('C', opcode, p, pc);
  cd_bisect_cmd_log("ISSUE", opcode, p, pc);
}

// The scheduled second response, due and with the interrupt flag clear.
void process_pending() {
  const uint8_t cmd = pending.cmd;
  // The slot is freed first, because some paths below return without posting an interrupt.
  pending.active = 0;
  pending.due = 0;
  response_read = 0;
  response_count = 0;
  uint8_t type = kIrqComplete;
  switch (cmd) {
    case 0x07:
      stat_reg |= kStatMotor;
      respond({stat_reg});
      break;
    case 0x08:
      stat_reg &= 0x1D;
      respond({stat_reg});
      break;
    case 0x09:
      stat_reg &= 0xDF;
      respond({stat_reg});
      break;
    case 0x15:
    case 0x16:
      // Once the seek has finished the target counts as reached, so a following near read is not
      // treated as a far move.
      setloc_seek_far = 0;
      setloc_pending = 0;
      stat_reg = uint8_t((stat_reg & ~kStatSeek) | kStatRead);
      respond({stat_reg});
      break;
    case 0x1A:
      // Without a disc GetID acknowledges first and fails only here, in its second response.
      if (!has_disc()) {
        respond({uint8_t(stat_reg | 0x08), 0x80});
        type = kIrqError;
      } else {
        respond({stat_reg, 0x00, 0x20, 0x00, disc_scex[0], disc_scex[1], disc_scex[2], disc_scex[3]});
      }
      break;
    case 0x06:
    case 0x1B: {
      const bool queued = read_sector_at(read_min, read_sec, read_sect);
      advance_read_position();
      // A sector consumed as audio has nothing for the guest to fetch, so no data-ready interrupt
      // follows.
      if (!queued) return;
      respond({stat_reg});
      s_ring_read = s_ring_write;
      type = kIrqDataReady;
      break;
    }
    default:  // Init, ReadTOC
      respond({stat_reg});
      break;
  }
  post(type);
  cd_bisect_cmd_log("DONE", cmd, nullptr, 0);
}

void run_queued() {
  // exec_command reads its parameters from the live fifo, so the saved ones must be copied back
  // before it runs.
  std::memcpy(param_fifo, queued_cmd.params, sizeof param_fifo);
  param_count = queued_cmd.count;
  queued_cmd.valid = 0;
  exec_command(queued_cmd.opcode);
}

void accept_command(uint8_t opcode) {
  if (irq_flag == 0) {
    exec_command(opcode);
    return;
  }
  // While an interrupt is unacknowledged the command waits in one slot; a second command written
  // in that time replaces the first.
  queued_cmd.opcode = opcode;
  std::memcpy(queued_cmd.params, param_fifo, sizeof param_fifo);
  queued_cmd.count = param_count < 0 ? 0 : param_count > 16 ? 16 : param_count;
  queued_cmd.valid = 1;
  // The fifo is free again after the copy, so the guest can write parameters for a further
  // command.
  param_count = 0;
  cd_trace('Q', 0, opcode, 0);
  record_command_history('Q', opcode, queued_cmd.params, queued_cmd.count);
  cd_bisect_cmd_log("QUEUE", opcode, queued_cmd.params, queued_cmd.count);
}

// Clears the flag bits the guest wrote as ones, then lets waiting work through in a fixed order:
// lid interrupt, second response, queued command. Each of them can raise the flag again, which
// holds back those after it.
void acknowledge(uint8_t value) {
  const uint8_t before = irq_flag;
  // Writing 0x07 clears a flag of 3 completely, while writing 0x01 leaves 2, which still counts as
  // raised.
  irq_flag &= uint8_t(~(value & 0x1F));
  if (before != 0 && irq_flag == 0) {
    if (!s_irq_presented && before <= 5) ++s_irq_ack_unpresented[before];
    s_irq_presented = 0;
    cdrom_intc_request_latched = 0;
    if (s_lid_irq_pending) {
      post_lid_open();
      s_lid_irq_pending = 0;
    }
  }
  if (value & 0x40) param_count = 0;
  // The parked data-ready report is timed from this write, so the guest's handler gets some cycles
  // before the next interrupt. A time already set is kept.
  if (pending_dataready && pending_present_due == 0) pending_present_due = now() + kDeferredPresent;
  if (pending.active && pending.due <= now()) {
    if (irq_flag != 0) return;
    // The second response must come before the queued command, since exec_command would cancel it.
    process_pending();
  }
  if (queued_cmd.valid && irq_flag == 0) run_queued();
}

uint8_t status_port() {
  uint8_t v = index_reg;
  // Bit 3 means the parameter fifo is empty, bit 4 that it has room, bit 5 that response bytes
  // remain, bit 6 that sector data can be read, and bit 7 that a command is queued.
  if (param_count == 0) v |= 0x08;
  if (param_count <= 15) v |= 0x10;
  if (response_read < response_count) v |= 0x20;
  if (request_reg & 0x80) {
    if (current_has_bytes())
      v |= 0x40;
    else
      note_starved();
  }
  if (queued_cmd.valid) v |= 0x80;
  return v;
}

uint8_t data_port() {
  if (request_reg & 0x80) {
    CdromSectorSlot& s = current_slot();
    // Each read takes one byte. Past the end of the slot, or without a data request, the port
    // returns 0 and the attempt is counted as starved.
    if (s.pos < s.size) return s.data[s.pos++];
  }
  note_starved();
  return 0;
}

// Nothing waits on time: no lid, interrupt, response, queued command, read,
// audio track or end-of-data report. The advance then changes nothing and the
// interrupt horizon is none, until an entry point runs.
bool nothing_due() {
  // Work that cdrom_advance does on its own has to appear in this list, or it would be skipped
  // while idle. A parked data-ready report without a time is not listed, because it waits for an
  // acknowledge, and that write wakes the controller.
  return !s_lid_irq_pending && !s_lid.open && !((irq_flag & irq_enable & 7) && !cdrom_intc_request_latched) &&
         !pending.active && !queued_cmd.valid && pending_present_due == 0 && !reading && !cdda_playing &&
         !cdda_data_end_pending && !xa_data_end_pending;
}

// Only the pending command waits, on a later cycle: everything nothing_due
// asks for holds but that command. Until its due cycle the advance runs
// nothing (the lid, interrupt, queue, deferred report, read and audio steps
// all find nothing to do, and the command is not due) and the horizon is
// that cycle. Returns the due cycle, or 0.
uint64_t quiet_due() {
  // A command that is already due gives no quiet span, since it may be waiting for an acknowledge.
  // The conditions below must change together with those in nothing_due().
  if (!pending.active || pending.due <= now()) return 0;
  const bool rest_idle = !s_lid_irq_pending && !s_lid.open &&
                         !((irq_flag & irq_enable & 7) && !cdrom_intc_request_latched) && !queued_cmd.valid &&
                         pending_present_due == 0 && !reading && !cdda_playing && !cdda_data_end_pending &&
                         !xa_data_end_pending;
  return rest_idle ? pending.due : 0;
}

}  // namespace

extern "C" {

int32_t g_cdrom_idle = 0;
// Before this cycle cdrom_advance returns at once. Zero turns the shortcut off, because no time
// lies below it.
uint64_t g_cdrom_quiet_until = 0;

// Resets the controller to its power-on state. A null path keeps the disc that is open; otherwise
// the old image is closed before the new one is opened.
void cdrom_init(const char* path) {
  wake();
  std::memset(param_fifo, 0, sizeof param_fifo);
  std::memset(response_fifo, 0, sizeof response_fifo);
  param_count = response_read = response_count = 0;
  index_reg = 0;
  request_reg = 0;
  irq_enable = 0x1F;
  irq_flag = 0;
  cdrom_irq_present_due = 0;
  cdrom_intc_request_latched = 0;
  cdrom_irq_generation = cdrom_intc_latched_generation = 0;
  s_irq_presented = 0;
  std::memset(s_irq_raised, 0, sizeof s_irq_raised);
  std::memset(s_irq_presented_count, 0, sizeof s_irq_presented_count);
  std::memset(s_irq_clobbered, 0, sizeof s_irq_clobbered);
  std::memset(s_irq_lost_unseen, 0, sizeof s_irq_lost_unseen);
  std::memset(s_irq_ack_unpresented, 0, sizeof s_irq_ack_unpresented);
  s_lid = {};
  s_lid_irq_pending = 0;
  for (auto& s : s_sector_ring) s.size = s.pos = 0;
  s_ring_read = s_ring_write = 0;
  s_ring_dropped = s_ring_starved = 0;
  s_int1_pended = s_int1_lost = s_dataready_fires = 0;
  // Minus one stands for no timing record, and below for no delivered sector and no Setloc yet; 0
  // would be a valid value for each.
  s_cd_timing_irq_seq = s_cd_timing_pending_seq = -1;
  last_sector_lba = -1;
  last_sector_size = 0;
  last_sector_frame = 0;
  std::memset(last_sector_buffer, 0, sizeof last_sector_buffer);
  last_sector_mode = last_sector_have_raw = last_sector_raw_mode = 0;
  last_sector_xa_file = last_sector_xa_channel = last_sector_xa_submode = last_sector_xa_coding = 0;
  stop_reading();
  read_min = read_sec = read_sect = 0;
  stat_reg &= 0x7F;
  stop_cdda();
  cdda_lba = 0;
  cdda_sectors_played = 0;
  mode_reg = 0;
  filter_file = filter_channel = 0;
  cd_muted = 0;
  reset_xa_stream();
  spu_cd_audio_reset();
  xa_data_end_pending = 0;
  pending = {};
  queued_cmd = {};
  seek_min = seek_sec = seek_sect = 0;
  s_setloc_lba = -1;
  setloc_pending = 0;
  setloc_seek_far = 0;
  g_disc_speed_divisor = 1;
  cdrom_warm_routes_drop();
  s_accel_block_accum = 0;
  if (path) {
    if (iso_handle) iso_close(iso_handle);
    iso_handle = iso_open(path);
  }
  // Set only after the image was opened, because the status depends on whether a disc is now
  // present.
  stat_reg = has_disc() ? kStatMotor : kStatShellOpen;
  cdrom_debug_clear_sector_history();
  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  // A negative value means the environment has not been read yet, so later calls reuse the first
  // answer. A value starting with 0 leaves the trace off.
  if (s_dma_word_trace_env < 0) {
    const char* e = std::getenv("PSX_CD_DMA_TRACE");
    s_dma_word_trace_env = (e && e[0] && e[0] != '0') ? 1 : 0;
  }
  s_dma_word_trace = s_dma_word_trace_env;
  cd_trace('N', 0, has_disc() ? 1u : 0u, 0);
}

int cdrom_has_disc(void) { return has_disc() ? 1 : 0; }

void cdrom_set_disc_scex(const char* letters) {
  wake();
  // Copies exactly four bytes, without needing a terminator; null keeps the old letters. GetID
  // returns them at the end of its response.
  if (letters) std::memcpy(disc_scex, letters, 4);
}

// No wake here: a register read changes nothing that nothing_due or
// quiet_due look at (the response and sector read positions, the starved
// count and the trace are not among them), so a status poll leaves the
// controller idle, or waiting for its command, as the last advance found it.
uint32_t cdrom_read(uint32_t address) {
  uint32_t v;
  switch (address) {
    case 0x1F801800u:
      v = status_port();
      break;
    case 0x1F801801u:
      // Each read takes the next response byte; once they are used up the port gives 0.
      v = response_read < response_count ? response_fifo[response_read++] : 0;
      break;
    case 0x1F801802u:
      v = data_port();
      break;
    case 0x1F801803u:
      // The low index bit chooses between flag and enable mask. The flag reads with its upper
      // three bits set, so a flag of 3 appears as 0xE3.
      v = (index_reg & 1) ? uint32_t(irq_flag | 0xE0) : irq_enable;
      break;
    default:
      return 0;
  }
  if (g_cdrom_diag_on) trace_record('R', address, v, 1);
  return v;
}

void cdrom_write(uint32_t address, uint32_t value) {
  wake();
  const uint8_t v = uint8_t(value);
  // The subtraction is unsigned, so an address below the ports wraps to a huge number and one
  // comparison covers both ends of the range.
  if (address - 0x1F801800u < 4) cd_trace('W', address, v, 1);
  switch (address) {
    case 0x1F801800u:
      index_reg = v & 3;
      break;
    case 0x1F801801u:
      if (index_reg == 0)
        accept_command(v);
      else if (index_reg == 3)
        cd_pending_vol[3] = v;
      break;
    case 0x1F801802u:
      switch (index_reg) {
        case 0:
          // A seventeenth parameter is ignored, which keeps the write inside the fifo.
          if (param_count < 16) param_fifo[param_count++] = v;
          break;
        case 1:
          irq_enable = v & 0x1F;
          break;
        case 2:
          cd_pending_vol[0] = v;
          break;
        default:
          cd_pending_vol[2] = v;
          break;
      }
      break;
    case 0x1F801803u:
      switch (index_reg) {
        case 0:
          request_reg = v;
          // Dropping the request rewinds the current slot, so the next request reads the same
          // sector from its first byte.
          if (!(v & 0x80)) current_slot().pos = 0;
          break;
        case 1:
          acknowledge(v);
          break;
        case 2:
          cd_pending_vol[1] = v;
          break;
        default:
          // Volume writes only collect in cd_pending_vol. Bit 5 puts all four into use together,
          // so no sector is mixed with a half-changed matrix.
          if (v & 0x20) std::memcpy(cd_decode_vol, cd_pending_vol, 4);
          break;
      }
      break;
    default:
      break;
  }
}

void cdrom_advance(uint32_t cycles) {
  // The skipped cycles need no catching up: a quiet span is only granted while neither reading nor
  // CD-DA runs, and the pending command is timed by an absolute cycle.
  if (now() < g_cdrom_quiet_until) return;
  process_lid_state();
  present_cdrom_irq();
  bool blocked = false;
  // Second responses go before the queued command, and both before the data stream, so the stream
  // sees any interrupt raised here and parks its report.
  if (pending.active && pending.due <= now()) {
    if (irq_flag != 0)
      blocked = true;
    else
      process_pending();
  }
  if (!blocked && queued_cmd.valid && irq_flag == 0) run_queued();
  if (pending_present_due != 0 && pending_present_due <= now()) {
    // The time is cleared even if an interrupt is raised by now; the report stays parked and the
    // next acknowledge sets a new time.
    pending_present_due = 0;
    if (pending_dataready && irq_flag == 0) {
      respond({pending_dataready_stat});
      s_ring_read = pending_dataready_slot;
      post(kIrqDataReady);
      pending_dataready = 0;
      cdrom_timing_arm(s_cd_timing_pending_seq, now());
      s_cd_timing_irq_seq = s_cd_timing_pending_seq;
      s_cd_timing_pending_seq = -1;
      ++s_dataready_fires;
    }
  }
  if (reading) run_read_timer(cycles);
  process_cdda_stream(cycles);
  if (xa_data_end_pending && irq_flag == 0) {
    xa_data_end_pending = 0;
    respond({stat_reg});
    post(kIrqDataEnd);
  }
  // Runs again because the steps above may have posted an interrupt or left the flag clear for a
  // waiting lid event.
  process_lid_state();
  present_cdrom_irq();
  // Must come last, so the shortcuts describe the state after all work of this step.
  g_cdrom_idle = nothing_due() ? 1 : 0;
  g_cdrom_quiet_until = g_cdrom_idle ? 0 : quiet_due();
}

void cdrom_tick(void) { cdrom_advance(kTick); }

uint32_t cdrom_cycles_to_irq(uint32_t mask) {
  // Bit 2 is the CD-ROM line in the interrupt mask; with it masked, no CD event counts. Otherwise
  // the result is the shortest of the waits below, and 0 means something is due now.
  if (!(mask & 4)) return kNone;
  if (now() < g_cdrom_quiet_until) return cap_left(g_cdrom_quiet_until);
  uint32_t best = kNone;
  const uint64_t t = now();
  // A raised interrupt needs nothing more until the guest acknowledges it.
  if ((irq_flag & irq_enable & 7) && !cdrom_intc_request_latched) {
    if (cdrom_irq_present_due == 0 || cdrom_irq_present_due <= t) return 0;
    best = cap_left(cdrom_irq_present_due);
  }
  // A due command that is held up by a raised flag adds nothing, as only an acknowledge can
  // release it.
  if (pending.active) {
    if (pending.due > t) {
      const uint32_t left = cap_left(pending.due);
      if (left < best) best = left;
    } else if (irq_flag == 0) {
      return 0;
    }
  }
  if (pending_present_due != 0) {
    if (pending_present_due <= t) return 0;
    const uint32_t left = cap_left(pending_present_due);
    if (left < best) best = left;
  }
  // The read countdown is left out while a warm route waits for the guest, because it stands still
  // then.
  if (reading && !warm_backpressure() && read_delay > 0 && uint32_t(read_delay) < best) best = uint32_t(read_delay);
  // The lid closes on its own cycle, not at whatever service comes next.
  if (s_lid.open) {
    if (s_lid.close_due <= t) return 0;
    const uint32_t left = cap_left(s_lid.close_due);
    if (left < best) best = left;
  }
  return best;
}

int cdrom_dma_ready(void) {
  wake();
  if (request_reg & 0x80) {
    const CdromSectorSlot& s = current_slot();
    // DMA moves whole words, so a rest of one to three bytes does not count as ready.
    if (s.size - s.pos >= 4) return 1;
  }
  note_starved();
  return 0;
}

uint32_t cdrom_dma_read(void) {
  wake();
  if (!(request_reg & 0x80)) return 0;
  CdromSectorSlot& s = current_slot();
  // Too few bytes give 0 and leave the position alone, so the data port can still read the rest.
  if (s.size - s.pos < 4) return 0;
  const uint8_t* d = s.data + s.pos;
  s.pos += 4;
  // Bytes are joined little-endian: 78 56 34 12 becomes 0x12345678.
  const uint32_t w = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
  if (s_dma_word_trace) cd_trace('D', 0, w, 4);
  return w;
}

int cdrom_dma_sector_word_count(void) {
  const CdromSectorSlot& s = current_slot();
  // Rounds up to whole words, so 2060 bytes give 515 and 2048 give 512. An empty slot falls back
  // to the size the mode implies.
  if (s.size > 0) return (s.size + 3) / 4;
  return (mode_reg & kModeWhole) ? 585 : 512;
}

int32_t cdrom_get_setloc_lba(void) { return s_setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return last_sector_lba; }

void debug_force_cd_reinsert(void) {
  wake();
  stop_reading();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
  // Reports shell open together with the error bit; process_lid_state masks the error bit out when
  // the lid closes.
  stat_reg = 0x11;
  s_lid.open = 1;
  s_lid.close_due = now() + kLidClose;
  s_lid.open_seen = 1;
  // The opening interrupt does not overwrite one the guest has yet to acknowledge; it waits in
  // s_lid_irq_pending.
  if (irq_flag == 0)
    post_lid_open();
  else
    s_lid_irq_pending = 1;
  cd_trace('O', 0, uint32_t(kLidClose), 0);
}

void cdrom_resync_deadlines_after_restore(void) {
  // Idle and quiet values from before the restore would otherwise hold up the next advance against
  // a clock that may have jumped.
  wake();
  rearm_read_timer();
  clear_lid();
}

// --- extensions that read the controller's state --------------------------

int cdrom_read_stock_sector(int32_t lba, uint8_t* out) {
  // Returns the disc's own 2048 bytes without consulting the override table. out must have room
  // for them.
  if (!out || !iso_handle) return 0;
  uint8_t raw[2352];
  if (iso_read_raw_sector(iso_handle, lba, raw, sizeof raw)) {
    std::memcpy(out, raw + 24, 2048);
    return 1;
  }
  return iso_read_sector(iso_handle, lba, out, 2048) ? 1 : 0;
}

int cdrom_xa_stream_active(void) { return xa_stream_active ? 1 : 0; }

int cdrom_fmv_stream_pending(void) {
  // The conditional binds more loosely than the logical operators, so it applies to the whole
  // test. A read with any of these modes counts before its first audio sector is played.
  return xa_stream_active || (reading && (mode_reg & (kModeXa | kModeWhole | kModeFilter))) ? 1 : 0;
}

int cdrom_data_read_active(void) { return reading && !xa_stream_active ? 1 : 0; }

int cdrom_load_in_progress(void) {
  if (xa_stream_active) return 0;
  if (reading) return 1;
  CdromReadBurst newest;
  if (cdrom_get_bursts(&newest, 1) != 1) return 0;
  // A finished burst still counts for 30 frames, which bridges short gaps between reads: at frame
  // 1000 an end at 970 counts and one at 969 does not. The 64-bit arithmetic keeps the subtraction
  // from overflowing.
  return int64_t(newest.end_frame) >= int64_t(int32_t(s_frame_count)) - 30 ? 1 : 0;
}

int cdrom_completion_possible(void) {
  // Anything that can still lead to an interrupt counts here, including one raised and not yet
  // acknowledged.
  if (irq_flag != 0 || pending_dataready || pending.active || queued_cmd.valid || reading) return 1;
  return cdrom_irq_present_due > now() ? 1 : 0;
}

// The ports are bytes: word and byte accesses reach the port at their
// address, halves are open bus.
uint32_t cdrom_bus_read(uint32_t address, uint32_t width) {
  if (width == 2) return psx_bus_open_read();
  return cdrom_read(address);
}

void cdrom_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width == 2) {
    psx_bus_open_write();
    return;
  }
  cdrom_write(address, value);
  // A command or an acknowledge may bring the controller's next event in.
  psx_devices_event_moved();
}

}  // extern "C"
