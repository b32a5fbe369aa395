// CD-ROM controller state and its lowest layer: every register, FIFO,
// stream, audio and diagnostic variable of the controller (declared for the
// other parts in devices/cdrom/cdrom_internal.h), response and interrupt posting
// and presentation, the stops of reading and audio, the small timing
// helpers, and the controller's side of the diagnostic records (the rings
// live in cdrom_debug.cpp). Everything here only reads and writes this
// state; nothing calls up into the streams, commands or savestate. Of the
// DMA controller above it only asks, through devices/cdrom/dma_calls.h,
// whether channel 3 is moving a sector.
// Invariants: an interrupt is presented at most once per posting and only
// after its presentation delay; irq_flag keeps the posted type until the
// guest acknowledges it; the diagnostic records never write controller state.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/interrupts.h"
#include "core/machine/vblank_clock.h"
#include "core/hooks/diag_hooks.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/cdrom_link.h"
#include "devices/cdrom/cdrom_speed.h"
#include "devices/cdrom/dma_calls.h"
#include "devices/cdrom/netplay_calls.h"
#include "devices/audio/spu.h"
#include "disc/iso_reader_c.h"

namespace cdrom_internal {

// Ports and FIFOs.
uint8_t index_reg = 0;
uint8_t stat_reg = 0x10;
uint8_t mode_reg = 0;
uint8_t request_reg = 0;
uint8_t irq_enable = 0x1F;
uint8_t irq_flag = 0;
uint8_t param_fifo[16];
int32_t param_count = 0;
uint8_t response_fifo[16];
int32_t response_read = 0;
int32_t response_count = 0;
uint8_t cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};
uint8_t cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};
uint8_t disc_scex[4] = {'S', 'C', 'E', 'A'};

// Seek target.
uint8_t seek_min = 0, seek_sec = 0, seek_sect = 0;
int32_t s_setloc_lba = -1;
int32_t setloc_pending = 0;
int32_t setloc_seek_far = 0;

// Read stream.
int32_t reading = 0;
uint8_t read_cmd = 0;
int32_t read_min = 0, read_sec = 0, read_sect = 0;
int32_t read_delay = 0;
uint64_t s_cd_timing_next_due = 0;

CdromSectorSlot s_sector_ring[kRingSlots];
int32_t s_ring_write = 0;
int32_t s_ring_read = 0;
uint64_t s_ring_dropped = 0;
uint64_t s_ring_starved = 0;

uint8_t pending_dataready = 0;
uint8_t pending_dataready_stat = 0;
int32_t pending_dataready_slot = 0;
uint64_t pending_present_due = 0;
uint64_t s_int1_pended = 0, s_int1_lost = 0, s_dataready_fires = 0;
// Timing records: the one whose raise is stamped next, the deferred one.
int64_t s_cd_timing_irq_seq = -1;
int64_t s_cd_timing_pending_seq = -1;
// Word-by-word DMA trace: PSX_CD_DMA_TRACE, read once (at the first
// cdrom_init) so the word path tests a plain flag.
int32_t s_dma_word_trace_env = -1;
int32_t s_dma_word_trace = 0;

// Accelerated reads wait for the guest at most one drive period per sector.
int32_t s_accel_block_accum = 0;
uint64_t s_accel_consumer_waits = 0, s_accel_consumer_wait_cycles = 0;
int32_t s_savestate_cd_boost_vblanks = 0;

int32_t last_sector_lba = -1;
uint8_t last_sector_buffer[kSlotBytes];
int32_t last_sector_size = 0;
int32_t last_sector_frame = 0;
uint8_t last_sector_mode = 0;
uint8_t last_sector_have_raw = 0;
uint8_t last_sector_raw_mode = 0;
uint8_t last_sector_xa_file = 0, last_sector_xa_channel = 0, last_sector_xa_submode = 0,
        last_sector_xa_coding = 0;

// Second response and command queue.
CdromPendingResponse pending = {};
CdromQueuedCommand queued_cmd = {};

// Interrupt presentation.
uint64_t cdrom_irq_present_due = 0;
int32_t cdrom_intc_request_latched = 0;
int32_t cdrom_irq_generation = 0;
int32_t cdrom_intc_latched_generation = 0;
uint8_t s_irq_presented = 0;
uint64_t s_irq_raised[6], s_irq_presented_count[6], s_irq_clobbered[6], s_irq_lost_unseen[6],
    s_irq_ack_unpresented[6];
uint8_t s_last_lost_type = 0, s_last_lost_old = 0;
int32_t s_last_lost_generation = 0;

CdromLidState s_lid = {};
int32_t s_lid_irq_pending = 0;

void* iso_handle = nullptr;

// CD audio and XA: the state the commands and the stream consult.
int32_t cdda_playing = 0;
int32_t cdda_track = 0;
int32_t cdda_lba = 0;
int32_t cdda_delay = 0;
int32_t cdda_data_end_pending = 0;
uint64_t cdda_sectors_played = 0;
int32_t xa_stream_active = 0;
uint8_t xa_stream_file = 0xFF, xa_stream_channel = 0xFF, xa_stream_coding = 0xFF;
int32_t xa_hist_l[2], xa_hist_r[2];
uint8_t filter_file = 0, filter_channel = 0;
uint8_t cd_muted = 0;
int32_t xa_data_end_pending = 0;

// --- responses and interrupts ----------------------------------------------

void respond(std::initializer_list<uint8_t> bytes) {
  response_read = 0;
  response_count = 0;
  for (uint8_t b : bytes) response_fifo[response_count++] = b;
}

void set_irq(uint8_t type) {
  if (irq_flag >= 1 && irq_flag <= 5) {
    ++s_irq_clobbered[irq_flag];
    if (!s_irq_presented) {
      ++s_irq_lost_unseen[irq_flag];
      s_last_lost_type = type;
      s_last_lost_old = irq_flag;
      s_last_lost_generation = cdrom_irq_generation;
      cd_trace('L', 0, uint32_t(type) | uint32_t(irq_flag) << 8, 0);
    }
  }
  if (type <= 5) ++s_irq_raised[type];
  irq_flag = type;
  ++cdrom_irq_generation;
  s_irq_presented = 0;
  cdrom_intc_request_latched = 0;
  cdrom_irq_present_due = now() + kPresentDelay;
  cd_trace('I', 0, type, 0);
  event_ring_record_aux(10, 19, type);
}

void present_cdrom_irq() {
  if (cdrom_irq_present_due > now()) return;
  if ((irq_flag & irq_enable & 7) == 0) return;
  if (cdrom_intc_request_latched) return;
  psx_irq_raise(2, irq_flag);
  s_irq_presented = 1;
  cdrom_intc_request_latched = 1;
  cdrom_intc_latched_generation = cdrom_irq_generation;
  if (irq_flag <= 5) ++s_irq_presented_count[irq_flag];
  event_ring_record_aux(3, 2, irq_flag);
  cd_trace('F', 0, irq_flag, 0);
  if (irq_flag == kIrqDataReady && s_cd_timing_irq_seq >= 0) {
    cdrom_timing_raise(s_cd_timing_irq_seq, now());
    s_cd_timing_irq_seq = -1;
  }
}

void fire_cdrom_irq() {
  if (irq_flag == 0) return;
  if ((irq_flag & irq_enable & 7) == 0) cd_trace('f', 0, irq_flag, 0);
  present_cdrom_irq();
}

void post(uint8_t type) {
  set_irq(type);
  fire_cdrom_irq();
}

void post_lid_open() {
  stat_reg = 0x11;
  respond({0x11, 0x08});
  post(kIrqError);
}

// --- stream and audio stops --------------------------------------------------

void clear_deferred_dataready() {
  pending_dataready = 0;
  pending_dataready_stat = 0;
  pending_present_due = 0;
  s_cd_timing_pending_seq = -1;
}

void stop_reading() {
  reading = 0;
  read_cmd = 0;
  read_delay = 0;
  s_cd_timing_next_due = 0;
  clear_deferred_dataready();
}

void stop_cdda() {
  cdda_playing = 0;
  cdda_track = 0;
  cdda_delay = 0;
  cdda_data_end_pending = 0;
}

void reset_xa_stream() {
  xa_hist_l[0] = xa_hist_l[1] = 0;
  xa_hist_r[0] = xa_hist_r[1] = 0;
  xa_stream_file = xa_stream_channel = xa_stream_coding = 0xFF;
  xa_stream_active = 0;
}

// Reading, CD audio and the XA decoder all stop (Stop, Pause, Init, seeks).
void stop_everything() {
  stop_reading();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
}

void get_time(uint32_t t, uint8_t* m, uint8_t* s, uint8_t* f) {
  *m = bcd_encode(t / 4500);
  *s = bcd_encode((t % 4500) / 75);
  *f = bcd_encode(t % 75);
}

// After a restore: the expected-sector time from the read delay (kept as it
// was while reading with a delay already due), unset when not reading.
void rearm_read_timer() {
  if (reading && read_delay > 0)
    s_cd_timing_next_due = now() + uint64_t(read_delay);
  else if (!reading)
    s_cd_timing_next_due = 0;
}

void clear_lid() {
  s_lid = {};
  s_lid_irq_pending = 0;
}

}  // namespace cdrom_internal

using namespace cdrom_internal;

// --- diagnostics -----------------------------------------------------------------
// The controller's side of the diagnostic records (cdrom_debug.cpp owns the
// rings): every record is filled from the state as it stands, and nothing
// here writes controller state.

namespace cdrom_internal {

bool bisect_arm_log_on() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_RB_CD_BISECT");
    return v && v[0] && v[0] != '0';
  }();
  return on;
}

void record_command_history(uint8_t kind, uint8_t opcode, const uint8_t* params, int32_t count) {
  if (!g_cdrom_diag_on) return;
  CdromCommandRecord* r = cdrom_command_claim();
  const uint8_t n = uint8_t(count < 0 ? 0 : count > 16 ? 16 : count);
  r->cycle = now();
  r->frame = frame_now();
  r->func = g_debug_current_func_addr;
  r->store_pc = g_debug_last_store_pc;
  r->i_stat = psx_i_stat;
  r->kind = kind;
  r->opcode = opcode;
  r->param_count = n;
  std::memset(r->params, 0, sizeof r->params);
  if (params && n) std::memcpy(r->params, params, n);
  r->stat_reg = stat_reg;
  r->request_reg = request_reg;
  r->irq_enable = irq_enable;
  r->irq_flag = irq_flag;
  r->mode_reg = mode_reg;
  r->seek[0] = seek_min;
  r->seek[1] = seek_sec;
  r->seek[2] = seek_sect;
  r->read_pos[0] = low8(read_min);
  r->read_pos[1] = low8(read_sec);
  r->read_pos[2] = low8(read_sect);
  r->read_cmd = read_cmd;
  r->reading = reading ? 1 : 0;
  r->pending_cmd = pending.cmd;
  r->pending_active = pending.active ? 1 : 0;
  r->queued_opcode = queued_cmd.opcode;
  r->queued_valid = queued_cmd.valid ? 1 : 0;
}

void record_sector_history(int32_t lba, uint32_t bytes, bool have_raw, const uint8_t* raw, bool queued, bool xa,
                           bool consumed, const uint8_t* head) {
  if (!g_cdrom_diag_on) return;
  CdromSectorRecord* r = cdrom_sector_claim();
  const bool mode2 = have_raw && raw[15] == 2;
  r->lba = lba;
  r->bytes = bytes;
  r->frame = frame_now();
  r->mode_reg = mode_reg;
  r->have_raw = have_raw ? 1 : 0;
  r->header_mode = have_raw ? raw[15] : 0;
  r->file = mode2 ? raw[16] : 0;
  r->channel = mode2 ? raw[17] : 0;
  r->submode = mode2 ? raw[18] : 0;
  r->coding = mode2 ? raw[19] : 0;
  r->queued = queued ? 1 : 0;
  r->xa_played = xa ? 1 : 0;
  r->consumed = consumed ? 1 : 0;
  r->captured = sizeof r->head;
  std::memcpy(r->head, head, sizeof r->head);
}

// "-" for none, else two-digit hex bytes joined by commas.
void hex_list(char* out, const uint8_t* bytes, int32_t count) {
  const int n = count < 0 ? 0 : count > 16 ? 16 : count;
  if (n == 0 || !bytes) {
    std::strcpy(out, "-");
    return;
  }
  char* o = out;
  for (int i = 0; i < n; ++i) o += std::sprintf(o, i ? ",%02x" : "%02x", bytes[i]);
}

void cd_bisect_cmd_log(const char* label, uint8_t opcode, const uint8_t* params, int32_t count) {
  if (!psx_netplay_cd_bisect_active()) return;
  const int n = count < 0 ? 0 : count > 16 ? 16 : count;
  const int rn = response_count < 0 ? 0 : response_count > 16 ? 16 : response_count;
  char plist[16 * 3 + 2], rlist[16 * 3 + 2];
  hex_list(plist, params, n);
  hex_list(rlist, response_fifo, rn);
  int tracks = 0, td_lba = -1;
  if (opcode == 0x13 && iso_handle) tracks = iso_track_count(iso_handle);
  if (opcode == 0x14 && n >= 1 && iso_handle) {
    td_lba = (params[0] == 0x00 || params[0] == 0xAA) ? int(iso_sector_count(iso_handle))
                                                      : int(iso_track_start_lba(iso_handle, bcd_decode(params[0])));
  }
  std::fprintf(stderr,
               "tarnwheel: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
               "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
               "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               label, psx_netplay_sim_tick(), (unsigned long long)now(), g_cycles_since_vblank, opcode, n, plist,
               stat_reg, rn, rlist, irq_flag, mode_reg, reading ? 1 : 0, pending.active ? 1 : 0, int(pending_left()),
               pending.active ? pending.cmd : 0, seek_min, seek_sec, seek_sect, int(seek_lba()), int(read_min),
               int(read_sec), int(read_sect), tracks, td_lba, psx_netplay_is_resimulating() ? 1 : 0);
  std::fflush(stderr);
}

}  // namespace cdrom_internal

extern "C" {

void trace_cdrom(uint8_t kind, uint32_t address, uint32_t value, uint32_t aux) {
  if (g_cdrom_diag_on) trace_record(kind, address, value, aux);
}

void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  if (!out) return;
  CdromDebugSnapshot& d = *out;
  d = CdromDebugSnapshot{};
  const CdromSectorSlot& cur = current_slot();
  d.trace_seq = cdrom_debug_get_trace(nullptr);
  d.index_reg = index_reg;
  d.stat_reg = stat_reg;
  d.request_reg = request_reg;
  d.irq_enable = irq_enable;
  d.irq_flag = irq_flag;
  d.mode_reg = mode_reg;
  d.seek_min = seek_min;
  d.seek_sec = seek_sec;
  d.seek_sect = seek_sect;
  d.pending_cmd = pending.cmd;
  d.queued_opcode = queued_cmd.opcode;
  d.queued_valid = uint8_t(queued_cmd.valid);
  d.queued_count = uint8_t(queued_cmd.count);
  d.has_disc = has_disc() ? 1 : 0;
  d.param_count = param_count;
  d.response_read = response_read;
  d.response_count = response_count;
  d.sector_pos = cur.pos;
  d.sector_available = (cur.pos >= 0 && cur.size > cur.pos) ? 1 : 0;
  d.sector_size = cur.size;
  d.reading = reading;
  d.read_min = read_min;
  d.read_sec = read_sec;
  d.read_sect = read_sect;
  d.read_cmd = read_cmd;
  d.filter_file = filter_file;
  d.filter_channel = filter_channel;
  d.cd_muted = cd_muted;
  d.read_delay = read_delay;
  d.present_left = int32_t(cdrom_irq_present_due > now() ? cap_left(cdrom_irq_present_due) : 0);
  d.pending_active = int32_t(pending.active);
  d.pending_left = int32_t(pending_left());
  d.pending_stage = int32_t(pending.stage);
  d.speed_divisor = g_disc_speed_divisor;
  d.i_stat = psx_i_stat;
  d.last_sector_lba = last_sector_lba;
  d.last_sector_size = last_sector_size;
  d.last_sector_frame = last_sector_frame;
  d.last_sector_mode = last_sector_mode;
  d.last_sector_have_raw = last_sector_have_raw;
  d.dataready_deferred = s_int1_pended;
  d.deferred_lost = s_int1_lost;
  d.ring_starved = s_ring_starved;
  d.ring_dropped = s_ring_dropped;
  d.consumer_waits = s_accel_consumer_waits;
  d.consumer_wait_cycles = s_accel_consumer_wait_cycles;
  d.pending_dataready = pending_dataready;
  std::memcpy(d.irq_raised, s_irq_raised, sizeof d.irq_raised);
  std::memcpy(d.irq_presented, s_irq_presented_count, sizeof d.irq_presented);
  std::memcpy(d.irq_clobbered, s_irq_clobbered, sizeof d.irq_clobbered);
  std::memcpy(d.irq_lost_unseen, s_irq_lost_unseen, sizeof d.irq_lost_unseen);
  std::memcpy(d.irq_ack_unpresented, s_irq_ack_unpresented, sizeof d.irq_ack_unpresented);
  d.last_lost_old = s_last_lost_old;
  d.last_lost_new = s_last_lost_type;
  d.last_lost_generation = s_last_lost_generation;
}

int cdrom_debug_copy_last_sector(int offset, int size, uint8_t* dst, CdromLastSectorInfo* info) {
  if (info) {
    const CdromSectorSlot& cur = current_slot();
    *info = CdromLastSectorInfo{};
    info->sector_available = (cur.pos >= 0 && cur.size > cur.pos) ? 1 : 0;
    info->sector_pos = cur.pos;
    info->sector_size = cur.size;
    info->last_sector_lba = last_sector_lba;
    info->last_sector_size = last_sector_size;
    info->last_sector_frame = last_sector_frame;
    info->last_sector_mode = last_sector_mode;
    info->last_sector_have_raw = last_sector_have_raw;
  }
  // Whatever size a restored state claims, the copy stays inside the buffer.
  const int32_t limit = last_sector_size < 0 ? 0 : last_sector_size > kSlotBytes ? kSlotBytes : last_sector_size;
  if (!dst || size <= 0 || offset < 0 || offset >= limit) return 0;
  const int n = size < limit - offset ? size : limit - offset;
  std::memcpy(dst, last_sector_buffer + offset, size_t(n));
  return n;
}

uint64_t cdrom_get_dataready_fires(void) { return s_dataready_fires; }

}  // extern "C"

