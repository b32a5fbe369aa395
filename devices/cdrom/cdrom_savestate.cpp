// The CD-ROM controller's savestate section and the boost after a load:
// encoding, checking and committing the 4,935-byte section, and pulling the
// disc waits in for a while after a savestate so loads do not stall. State:
// none beyond the controller's (devices/cdrom/cdrom_internal.h). Invariants: a
// section is committed only when whole and every index and divisor is in
// range, so a refused load changes nothing; a clamp only ever shortens a
// wait, never lengthens one.
#include "devices/cdrom/cdrom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/state_cursor.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/cdrom_link.h"
#include "devices/cdrom/cdrom_speed.h"
#include "disc/iso_reader_c.h"

using namespace cdrom_internal;

// ---- boost after a savestate --------------------------------------------------

namespace {

bool post_load_probe() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    return v && v[0] == '1';
  }();
  return on;
}

// Pulls every disc wait that lies further ahead than the cap in to the cap.
void clamp_disc_waits(bool verbose) {
  const uint64_t t = now();
  if (pending.active && pending.due > t + kBoostCap) {
    if (verbose)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", pending.cmd,
                   int(cap_left(pending.due)), kBoostCap);
    pending.due = t + kBoostCap;
  }
  if (reading && !xa_stream_active && read_delay > kBoostCap) {
    if (verbose) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", int(read_delay), kBoostCap);
    read_delay = kBoostCap;
    s_cd_timing_next_due = t + kBoostCap;
  }
  if (cdrom_irq_present_due > t + kBoostCap) cdrom_irq_present_due = t + kBoostCap;
  if (verbose) std::fflush(stderr);
}

}  // namespace

extern "C" {

void cdrom_accelerate_after_savestate(void) {
  wake();
  const bool verbose = post_load_probe();
  s_savestate_cd_boost_vblanks = kBoostVblanks;
  clamp_disc_waits(verbose);
  if (verbose) {
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kBoostCap);
    std::fflush(stderr);
  }
}

void cdrom_savestate_boost_vblank(void) {
  if (s_savestate_cd_boost_vblanks <= 0) return;
  wake();
  clamp_disc_waits(false);
  --s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_cd_wait_active(void) {
  return s_savestate_cd_boost_vblanks > 0 && ((pending.active && pending.due > now()) || (reading && !xa_stream_active));
}

int cdrom_savestate_boost_vblanks_remaining(void) { return s_savestate_cd_boost_vblanks; }

}  // extern "C"

// --- savestate section ---------------------------------------------------------
// The controller's run-time state as one packed record of 4935 bytes. Times
// travel as cycles remaining (capped at 0x7FFFFFFF), so equal states give
// equal bytes under any cycle counter. Loading decodes into a scratch copy,
// checks every value the controller uses as an index or divisor, and commits
// only a whole accepted section; a refused one changes nothing. Kept from
// before a load: the disc handle, the CD volumes, the region letters and the
// diagnostic counters.

namespace {

constexpr uint32_t kCdSnapshotBytes = 4935;
constexpr int32_t kInstantMaxLimit = 4096;

struct CdSnap {
  uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag;
  int32_t intc_latched, irq_generation, intc_latched_generation;
  uint32_t present_left;
  uint8_t param_fifo[16];
  int32_t param_count;
  uint8_t response_fifo[16];
  int32_t response_read, response_count;
  uint8_t cur_data[kSlotBytes];
  int32_t cur_pos, cur_has_bytes, cur_size;
  uint8_t last_buffer[kSlotBytes];
  int32_t last_lba, last_size;
  uint8_t reserved[16];
  uint32_t host_frame;
  uint8_t last_mode, last_have_raw, last_raw_mode, last_xa_file, last_xa_channel, last_xa_submode,
      last_xa_coding;
  uint8_t seek_min, seek_sec, seek_sect;
  int32_t setloc_lba, setloc_seek_far, reading, read_min, read_sec, read_sect;
  uint8_t mode_reg, read_cmd;
  int32_t read_delay;
  uint8_t filter_file, filter_channel, cd_muted;
  int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending, xa_data_end_pending;
  uint64_t cdda_sectors_played;
  int32_t xa_hist_l[2], xa_hist_r[2];
  uint8_t xa_file, xa_channel, xa_coding;
  int32_t xa_active;
  int32_t speed_divisor, game_divisor, instant_max;
  uint8_t pending_cmd;
  uint32_t pending_active;
  int32_t pending_left;
  uint32_t pending_stage;
  uint8_t queued_opcode;
  uint8_t queued_params[16];
  int32_t queued_count, queued_valid;
  uint8_t pending_dataready, pending_dataready_stat;
};

template <class V>
void cdrom_snap_emit(V& v, CdSnap& s) {
  v.u8(s.index_reg);
  v.u8(s.stat_reg);
  v.u8(s.request_reg);
  v.u8(s.irq_enable);
  v.u8(s.irq_flag);
  v.u32(s.intc_latched);
  v.u32(s.irq_generation);
  v.u32(s.intc_latched_generation);
  v.u32(s.present_left);
  v.bytes(s.param_fifo, 16);
  v.u32(s.param_count);
  v.bytes(s.response_fifo, 16);
  v.u32(s.response_read);
  v.u32(s.response_count);
  v.bytes(s.cur_data, kSlotBytes);
  v.u32(s.cur_pos);
  v.u32(s.cur_has_bytes);
  v.u32(s.cur_size);
  v.bytes(s.last_buffer, kSlotBytes);
  v.u32(s.last_lba);
  v.u32(s.last_size);
  v.bytes(s.reserved, 16);
  v.u32(s.host_frame);
  v.u8(s.last_mode);
  v.u8(s.last_have_raw);
  v.u8(s.last_raw_mode);
  v.u8(s.last_xa_file);
  v.u8(s.last_xa_channel);
  v.u8(s.last_xa_submode);
  v.u8(s.last_xa_coding);
  v.u8(s.seek_min);
  v.u8(s.seek_sec);
  v.u8(s.seek_sect);
  v.u32(s.setloc_lba);
  v.u32(s.setloc_seek_far);
  v.u32(s.reading);
  v.u32(s.read_min);
  v.u32(s.read_sec);
  v.u32(s.read_sect);
  v.u8(s.mode_reg);
  v.u8(s.read_cmd);
  v.u32(s.read_delay);
  v.u8(s.filter_file);
  v.u8(s.filter_channel);
  v.u8(s.cd_muted);
  v.u32(s.cdda_playing);
  v.u32(s.cdda_track);
  v.u32(s.cdda_lba);
  v.u32(s.cdda_delay);
  v.u32(s.cdda_data_end_pending);
  v.u32(s.xa_data_end_pending);
  v.u64(s.cdda_sectors_played);
  v.u32(s.xa_hist_l[0]);
  v.u32(s.xa_hist_l[1]);
  v.u32(s.xa_hist_r[0]);
  v.u32(s.xa_hist_r[1]);
  v.u8(s.xa_file);
  v.u8(s.xa_channel);
  v.u8(s.xa_coding);
  v.u32(s.xa_active);
  v.u32(s.speed_divisor);
  v.u32(s.game_divisor);
  v.u32(s.instant_max);
  v.u8(s.pending_cmd);
  v.u32(s.pending_active);
  v.u32(s.pending_left);
  v.u32(s.pending_stage);
  v.u8(s.queued_opcode);
  v.bytes(s.queued_params, 16);
  v.u32(s.queued_count);
  v.u32(s.queued_valid);
  v.u8(s.pending_dataready);
  v.u8(s.pending_dataready_stat);
}

// Cycles left to a deadline: 0 when unset or passed.
uint32_t remaining(uint64_t due) { return (due == 0 || due <= now()) ? 0u : cap_left(due); }

void cdrom_snap_capture(CdSnap& s) {
  s.index_reg = index_reg;
  s.stat_reg = stat_reg;
  s.request_reg = request_reg;
  s.irq_enable = irq_enable;
  s.irq_flag = irq_flag;
  s.intc_latched = cdrom_intc_request_latched;
  s.irq_generation = cdrom_irq_generation;
  s.intc_latched_generation = cdrom_intc_latched_generation;
  s.present_left = remaining(cdrom_irq_present_due);
  std::memcpy(s.param_fifo, param_fifo, 16);
  s.param_count = param_count;
  std::memcpy(s.response_fifo, response_fifo, 16);
  s.response_read = response_read;
  s.response_count = response_count;
  const CdromSectorSlot& cur = current_slot();
  // An empty slot's bytes are whatever an earlier sector left there, which
  // the guest cannot read: zeros, so equal controller states give equal
  // sections.
  if (cur.size > 0) std::memcpy(s.cur_data, cur.data, kSlotBytes);
  else std::memset(s.cur_data, 0, kSlotBytes);
  s.cur_pos = cur.pos;
  s.cur_has_bytes = (cur.size > 0 && cur.pos < cur.size) ? 1 : 0;
  s.cur_size = cur.size;
  std::memcpy(s.last_buffer, last_sector_buffer, kSlotBytes);
  s.last_lba = last_sector_lba;
  s.last_size = last_sector_size;
  std::memset(s.reserved, 0, sizeof s.reserved);
  s.host_frame = 0;  // host time would make two saves of one state differ
  s.last_mode = last_sector_mode;
  s.last_have_raw = last_sector_have_raw;
  s.last_raw_mode = last_sector_raw_mode;
  s.last_xa_file = last_sector_xa_file;
  s.last_xa_channel = last_sector_xa_channel;
  s.last_xa_submode = last_sector_xa_submode;
  s.last_xa_coding = last_sector_xa_coding;
  s.seek_min = seek_min;
  s.seek_sec = seek_sec;
  s.seek_sect = seek_sect;
  s.setloc_lba = s_setloc_lba;
  s.setloc_seek_far = setloc_seek_far;
  s.reading = reading;
  s.read_min = read_min;
  s.read_sec = read_sec;
  s.read_sect = read_sect;
  s.mode_reg = mode_reg;
  s.read_cmd = read_cmd;
  s.read_delay = read_delay;
  s.filter_file = filter_file;
  s.filter_channel = filter_channel;
  s.cd_muted = cd_muted;
  s.cdda_playing = cdda_playing;
  s.cdda_track = cdda_track;
  s.cdda_lba = cdda_lba;
  s.cdda_delay = cdda_delay;
  s.cdda_data_end_pending = cdda_data_end_pending;
  s.xa_data_end_pending = xa_data_end_pending;
  s.cdda_sectors_played = cdda_sectors_played;
  std::memcpy(s.xa_hist_l, xa_hist_l, sizeof s.xa_hist_l);
  std::memcpy(s.xa_hist_r, xa_hist_r, sizeof s.xa_hist_r);
  s.xa_file = xa_stream_file;
  s.xa_channel = xa_stream_channel;
  s.xa_coding = xa_stream_coding;
  s.xa_active = xa_stream_active;
  s.speed_divisor = g_disc_speed_divisor;
  s.game_divisor = g_game_divisor;
  s.instant_max = g_instant_max_per_frame;
  s.pending_cmd = pending.cmd;
  s.pending_active = pending.active;
  s.pending_left = pending.active ? int32_t(remaining(pending.due)) : 0;
  s.pending_stage = pending.stage;
  s.queued_opcode = queued_cmd.opcode;
  std::memcpy(s.queued_params, queued_cmd.params, 16);
  s.queued_count = queued_cmd.count;
  s.queued_valid = queued_cmd.valid;
  s.pending_dataready = pending_dataready;
  s.pending_dataready_stat = pending_dataready_stat;
}

inline bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Values used as indexes or divisors.
bool cdrom_snap_sound(const CdSnap& s) {
  return s.index_reg <= 3 && s.irq_flag <= 5 && in_range(s.param_count, 0, 16) && in_range(s.response_read, 0, 16) &&
         in_range(s.response_count, 0, 16) && in_range(s.last_size, 0, kSlotBytes) &&
         in_range(s.queued_count, 0, 16) && in_range(s.instant_max, 1, kInstantMaxLimit);
}

void cdrom_snap_commit(const CdSnap& s) {
  const uint64_t t = now();
  index_reg = s.index_reg;
  stat_reg = s.stat_reg;
  request_reg = s.request_reg;
  irq_enable = s.irq_enable;
  irq_flag = s.irq_flag;
  cdrom_intc_request_latched = s.intc_latched;
  cdrom_irq_generation = s.irq_generation;
  cdrom_intc_latched_generation = s.intc_latched_generation;
  cdrom_irq_present_due = s.present_left > 0 ? t + s.present_left : 0;
  std::memcpy(param_fifo, s.param_fifo, 16);
  param_count = s.param_count;
  std::memcpy(response_fifo, s.response_fifo, 16);
  response_read = s.response_read;
  response_count = s.response_count;

  // The current sector lands in slot 0; the rest of the ring is empty.
  for (auto& slot : s_sector_ring) slot.size = slot.pos = 0;
  CdromSectorSlot& cur = s_sector_ring[0];
  std::memcpy(cur.data, s.cur_data, kSlotBytes);
  cur.size = uint32_t(s.cur_size) > uint32_t(kSlotBytes) ? 0 : s.cur_size;
  cur.pos = (s.cur_pos < 0 || s.cur_pos > cur.size) ? 0 : s.cur_pos;
  s_ring_read = s_ring_write = 0;
  pending_dataready_slot = 0;
  pending_present_due = 0;

  std::memcpy(last_sector_buffer, s.last_buffer, kSlotBytes);
  last_sector_lba = s.last_lba;
  last_sector_size = s.last_size;
  last_sector_frame = int32_t(s.host_frame);
  last_sector_mode = s.last_mode;
  last_sector_have_raw = s.last_have_raw;
  last_sector_raw_mode = s.last_raw_mode;
  last_sector_xa_file = s.last_xa_file;
  last_sector_xa_channel = s.last_xa_channel;
  last_sector_xa_submode = s.last_xa_submode;
  last_sector_xa_coding = s.last_xa_coding;
  seek_min = s.seek_min;
  seek_sec = s.seek_sec;
  seek_sect = s.seek_sect;
  s_setloc_lba = s.setloc_lba;
  setloc_seek_far = s.setloc_seek_far;
  setloc_pending = 0;
  reading = s.reading;
  read_min = s.read_min;
  read_sec = s.read_sec;
  read_sect = s.read_sect;
  mode_reg = s.mode_reg;
  read_cmd = s.read_cmd;
  read_delay = s.read_delay;
  filter_file = s.filter_file;
  filter_channel = s.filter_channel;
  cd_muted = s.cd_muted;
  cdda_playing = s.cdda_playing;
  cdda_track = s.cdda_track;
  cdda_lba = s.cdda_lba;
  cdda_delay = s.cdda_delay;
  cdda_data_end_pending = s.cdda_data_end_pending;
  xa_data_end_pending = s.xa_data_end_pending;
  cdda_sectors_played = s.cdda_sectors_played;
  std::memcpy(xa_hist_l, s.xa_hist_l, sizeof xa_hist_l);
  std::memcpy(xa_hist_r, s.xa_hist_r, sizeof xa_hist_r);
  xa_stream_file = s.xa_file;
  xa_stream_channel = s.xa_channel;
  xa_stream_coding = s.xa_coding;
  xa_stream_active = s.xa_active;
  g_disc_speed_divisor = s.speed_divisor;
  g_game_divisor = s.game_divisor;
  g_instant_max_per_frame = s.instant_max;
  pending.cmd = s.pending_cmd;
  pending.active = s.pending_active;
  pending.stage = s.pending_stage;
  pending.due = s.pending_active ? t + uint64_t(s.pending_left > 0 ? s.pending_left : 0) : 0;
  queued_cmd.opcode = s.queued_opcode;
  std::memcpy(queued_cmd.params, s.queued_params, 16);
  queued_cmd.count = s.queued_count;
  queued_cmd.valid = s.queued_valid;
  pending_dataready = s.pending_dataready;
  pending_dataready_stat = s.pending_dataready_stat;
  // A data-ready interrupt still to come belongs to the newest sector read,
  // which the section keeps as the last sector: it goes into the next slot,
  // so that when it fires the guest reads that sector, not the current one
  // again. Already acknowledged, it is presented after the usual delay.
  if (pending_dataready && last_sector_size > 0 && uint32_t(last_sector_size) <= uint32_t(kSlotBytes)) {
    CdromSectorSlot& next = s_sector_ring[1];
    std::memcpy(next.data, last_sector_buffer, kSlotBytes);
    next.size = last_sector_size;
    next.pos = 0;
    s_ring_write = 1;
    pending_dataready_slot = 1;
    if (irq_flag == 0) pending_present_due = t + kDeferredPresent;
  }

  // Read re-arm. A stream stopped on an audio sector that closed its file
  // resumes where it was, as the drive would keep playing the interleave.
  if (reading || !xa_stream_active || read_cmd != 0) {
    rearm_read_timer();
  } else if ((mode_reg & kModeXa) && last_sector_have_raw && last_sector_raw_mode == 2 &&
             (last_sector_xa_submode & 0x84) == 0x84) {
    read_cmd = 0x1B;
    xa_data_end_pending = 0;
    stat_reg |= kStatRead;
    reading = 1;
    read_delay = period();
    s_cd_timing_next_due = t + uint64_t(read_delay);
  } else {
    s_cd_timing_next_due = 0;
  }

  // The lid: a reinsert in progress closes two seconds after the load.
  clear_lid();
  if (iso_handle && (stat_reg & kStatShellOpen)) {
    s_lid.open_seen = 1;
    if (stat_reg & kStatError) {
      s_lid.open = 1;
      s_lid.close_due = t + kLidClose;
    }
  }
}

}  // namespace

extern "C" {

uint32_t cdrom_snapshot_bytes(void) {
  PstOut out{pst_writer(nullptr, 0)};
  static CdSnap scratch;  // measuring reads no field
  cdrom_snap_emit(out, scratch);
  return out.c.total;
}

void cdrom_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  static CdSnap s;  // 5 KB: kept off the stack
  cdrom_snap_capture(s);
  PstOut out{pst_writer(buf, kCdSnapshotBytes)};
  cdrom_snap_emit(out, s);
}

int cdrom_snapshot_read(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0 || length != kCdSnapshotBytes) return 0;
  static CdSnap s;
  PstIn in{pst_reader(bytes, length)};
  cdrom_snap_emit(in, s);
  if (!in.ok() || in.c.total != kCdSnapshotBytes || !cdrom_snap_sound(s)) return 0;
  wake();
  cdrom_snap_commit(s);
  return 1;
}

}  // extern "C"
