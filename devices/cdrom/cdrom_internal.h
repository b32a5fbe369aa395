// Private to the CD-ROM controller's files: the controller's state, which
// cdrom_state.cpp defines, and what the parts share on top of it - the small
// accessors, response and interrupt posting, the stops, the small timing
// helpers and the diagnostic recorders. cdrom.cpp (streams, commands,
// ports) and cdrom_savestate.cpp include this; cdrom_state.cpp includes
// nothing of theirs.
// Invariants: emulation thread only; s_ring_read and s_ring_write stay
// below kRingSlots, a slot's pos never passes its size, and a response
// never holds more than 16 bytes.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_link.h"

namespace cdrom_internal {

// Guest cycles at 33,868,800 Hz.
constexpr int32_t kPeriod1x = 451584;     // 75 sectors per second
constexpr int32_t kPeriod2x = 225792;     // 150 sectors per second
constexpr uint64_t kPresentDelay = 5000;  // posted interrupt to its raise
constexpr uint64_t kDeferredPresent = 500;
constexpr uint64_t kLidClose = 67737600;  // two seconds
constexpr uint32_t kTick = 33868;         // one millisecond
constexpr uint64_t kMotorDelay = 30000;
constexpr uint64_t kInitDelay = 131072;
constexpr uint64_t kGetIdDelay = 33868;
constexpr uint64_t kReadTocDelay = 30000000;
constexpr uint64_t kSeekFar = 1806336;
constexpr uint64_t kSeekNear = 2048;
constexpr int32_t kCddaPeriod = 451584;
constexpr int32_t kFrameCycles = 564480;  // one 60 Hz frame
constexpr int32_t kDelayFloor = 500;       // no accelerated sector comes sooner
constexpr int32_t kBoostCap = 4096;        // post-savestate delay cap
constexpr int32_t kBoostVblanks = 180;
constexpr int kSlotBytes = 2340;
constexpr int kRingSlots = 8;
constexpr uint32_t kNone = 0xFFFFFFFFu;

enum : uint8_t {
  kStatError = 0x01,
  kStatMotor = 0x02,
  kStatShellOpen = 0x10,
  kStatRead = 0x20,
  kStatSeek = 0x40,
  kStatPlay = 0x80,
};

enum : uint8_t {
  kModeDouble = 0x80,
  kModeXa = 0x40,
  kModeWhole = 0x20,
  kModeFilter = 0x08,
  kModeReport = 0x04,
  kModeAutoPause = 0x02,
};

enum : uint8_t { kIrqDataReady = 1, kIrqComplete = 2, kIrqAck = 3, kIrqDataEnd = 4, kIrqError = 5 };

struct CdromPendingResponse {
  uint8_t cmd;
  uint32_t active;
  uint32_t stage;
  uint64_t due;
};

struct CdromQueuedCommand {
  uint8_t opcode;
  uint8_t params[16];
  int32_t count;
  int32_t valid;
};

struct CdromLidState {
  uint64_t close_due;
  uint8_t open;
  uint8_t open_seen;
};

struct CdromSectorSlot {
  uint8_t data[kSlotBytes];
  int32_t size;
  int32_t pos;
};

// Ports and FIFOs.
extern uint8_t index_reg;
extern uint8_t stat_reg;
extern uint8_t mode_reg;
extern uint8_t request_reg;
extern uint8_t irq_enable;
extern uint8_t irq_flag;
extern uint8_t param_fifo[16];
extern int32_t param_count;
extern uint8_t response_fifo[16];
extern int32_t response_read;
extern int32_t response_count;
extern uint8_t cd_pending_vol[4];
extern uint8_t cd_decode_vol[4];
extern uint8_t disc_scex[4];

// Seek target.
extern uint8_t seek_min, seek_sec, seek_sect;
extern int32_t s_setloc_lba;
extern int32_t setloc_pending;
extern int32_t setloc_seek_far;

// Read stream.
extern int32_t reading;
extern uint8_t read_cmd;
extern int32_t read_min, read_sec, read_sect;
extern int32_t read_delay;
extern uint64_t s_cd_timing_next_due;

extern CdromSectorSlot s_sector_ring[kRingSlots];
extern int32_t s_ring_write;
extern int32_t s_ring_read;
extern uint64_t s_ring_dropped;
extern uint64_t s_ring_starved;

extern uint8_t pending_dataready;
extern uint8_t pending_dataready_stat;
extern int32_t pending_dataready_slot;
extern uint64_t pending_present_due;
extern uint64_t s_int1_pended, s_int1_lost, s_dataready_fires;
// Timing records: the one whose raise is stamped next, the deferred one.
extern int64_t s_cd_timing_irq_seq;
extern int64_t s_cd_timing_pending_seq;
// Word-by-word DMA trace: PSX_CD_DMA_TRACE, read once (at the first
// cdrom_init) so the word path tests a plain flag.
extern int32_t s_dma_word_trace_env;
extern int32_t s_dma_word_trace;

// Accelerated reads wait for the guest at most one drive period per sector.
extern int32_t s_accel_block_accum;
extern uint64_t s_accel_consumer_waits, s_accel_consumer_wait_cycles;
extern int32_t s_savestate_cd_boost_vblanks;

extern int32_t last_sector_lba;
extern uint8_t last_sector_buffer[kSlotBytes];
extern int32_t last_sector_size;
extern int32_t last_sector_frame;
extern uint8_t last_sector_mode;
extern uint8_t last_sector_have_raw;
extern uint8_t last_sector_raw_mode;
extern uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;

// Second response and command queue.
extern CdromPendingResponse pending;
extern CdromQueuedCommand queued_cmd;

// Interrupt presentation.
extern uint64_t cdrom_irq_present_due;
extern int32_t cdrom_intc_request_latched;
extern int32_t cdrom_irq_generation;
extern int32_t cdrom_intc_latched_generation;
extern uint8_t s_irq_presented;
extern uint64_t s_irq_raised[6], s_irq_presented_count[6], s_irq_clobbered[6], s_irq_lost_unseen[6], s_irq_ack_unpresented[6];
extern uint8_t s_last_lost_type, s_last_lost_old;
extern int32_t s_last_lost_generation;

extern CdromLidState s_lid;
extern int32_t s_lid_irq_pending;

extern void* iso_handle;

// CD audio and XA: the state the commands and the stream consult.
extern int32_t cdda_playing;
extern int32_t cdda_track;
extern int32_t cdda_lba;
extern int32_t cdda_delay;
extern int32_t cdda_data_end_pending;
extern uint64_t cdda_sectors_played;
extern int32_t xa_stream_active;
extern uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
extern int32_t xa_hist_l[2], xa_hist_r[2];
extern uint8_t filter_file, filter_channel;
extern uint8_t cd_muted;
extern int32_t xa_data_end_pending;

inline uint64_t now() { return psx_cycle_count; }

inline uint8_t bcd_decode(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0x0F)); }
inline uint8_t bcd_encode(uint32_t v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

inline int32_t msf_to_lba(int32_t m, int32_t s, int32_t f) { return (m * 60 + s) * 75 + f - 150; }
inline int32_t seek_lba() { return msf_to_lba(seek_min, seek_sec, seek_sect); }
inline int32_t read_lba() { return msf_to_lba(read_min, read_sec, read_sect); }

inline int32_t period() { return (mode_reg & kModeDouble) ? kPeriod2x : kPeriod1x; }

inline uint32_t cap_left(uint64_t due) {
  const uint64_t left = due - now();
  return left > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(left);
}

inline bool has_disc() { return iso_handle != nullptr && !s_lid.open; }

inline uint8_t low8(int32_t v) { return uint8_t(v); }
// Cycles until the scheduled second response, 0 when none.
inline uint32_t pending_left() { return pending.active && pending.due > now() ? cap_left(pending.due) : 0; }

inline CdromSectorSlot& current_slot() { return s_sector_ring[s_ring_read]; }
inline bool current_has_bytes() {
  const CdromSectorSlot& s = current_slot();
  return s.pos < s.size;
}
inline void note_starved() {
  if (s_ring_write != s_ring_read) ++s_ring_starved;
}

// Diagnostics (cdrom_state.cpp): command history and the netplay bisect log.
void record_command_history(uint8_t kind, uint8_t opcode, const uint8_t* params, int32_t count);
void cd_bisect_cmd_log(const char* label, uint8_t opcode, const uint8_t* params, int32_t count);
void record_sector_history(int32_t lba, uint32_t bytes, bool have_raw, const uint8_t* raw, bool queued, bool xa,
                           bool consumed, const uint8_t* head);
bool bisect_arm_log_on();
inline uint32_t frame_now() { return uint32_t(s_frame_count); }

// Responses and interrupts.
void respond(std::initializer_list<uint8_t> bytes);
void set_irq(uint8_t type);
void present_cdrom_irq();
void fire_cdrom_irq();
void post(uint8_t type);
void post_lid_open();

// Stream and audio stops.
void clear_deferred_dataready();
void stop_reading();
void stop_cdda();
void reset_xa_stream();
// Reading, CD audio and the XA decoder all stop (Stop, Pause, Init, seeks).
void stop_everything();

void get_time(uint32_t t, uint8_t* m, uint8_t* s, uint8_t* f);
// After a restore: the expected-sector time from the read delay (kept as it
// was while reading with a delay already due), unset when not reading.
void rearm_read_timer();
void clear_lid();

// Whatever comes from outside the cycle service may start work.
inline void wake() {
  g_cdrom_idle = 0;
  g_cdrom_quiet_until = 0;
}

// The diagnostics trace with its switch tested here, inline: the data port
// and the sector stream call it per access, so a run without a trace pays one
// predictable branch there instead of a call into another file.
inline void cd_trace(uint8_t kind, uint32_t address, uint32_t value, uint32_t aux) {
  if (g_cdrom_diag_on) trace_cdrom(kind, address, value, aux);
}

// The trace record itself: the arguments and the controller as it stands.
// The switch is the caller's. trace_cdrom makes every record through it; the
// port reads, the commonest records by far (the guest's status polls), have
// it inline.
inline void trace_record(uint8_t kind, uint32_t address, uint32_t value, uint32_t aux) {
  CdromTraceRecord* r = cdrom_trace_claim();
  const CdromSectorSlot& cur = current_slot();
  r->address = address;
  r->value = value;
  r->func = g_debug_current_func_addr;
  r->store_pc = g_debug_last_store_pc;
  r->frame = frame_now();
  r->i_stat = psx_i_stat;
  r->kind = kind;
  r->aux = uint8_t(aux);
  r->index_reg = index_reg;
  r->stat_reg = stat_reg;
  r->irq_enable = irq_enable;
  r->irq_flag = irq_flag;
  r->param_count = low8(param_count);
  r->response_read = low8(response_read);
  r->response_count = low8(response_count);
  r->sector_available = cur.pos < cur.size ? 1 : 0;
  r->request_reg = request_reg;
  r->mode_reg = mode_reg;
  r->pending_cmd = pending.cmd;
  r->pending_active = uint8_t(pending.active);
  r->reading = low8(reading);
  r->read_cmd = read_cmd;
  r->sector_pos = cur.pos;
  r->sector_size = cur.size;
  r->pending_left = pending_left();
  r->read_delay = read_delay;
}

}  // namespace cdrom_internal
