// CD-ROM controller: the four banked ports, parameter and response FIFOs,
// interrupt posting and presentation, the one-slot command queue, the lid,
// the command interpreter, the sector stream with drive timing (or faster
// when a speed divisor, instant mode or warm route asks, audio never), the
// post-savestate boost, CD-DA playback and XA routing into the SPU's CD
// input. The override table, warm routes and bursts live in cdrom_ext.cpp,
// the audio signal path in cdrom_audio.cpp.
// Time only passes through cdrom_advance, driven by the cycle service.
// Near the end the controller fills its diagnostic records (the rings live
// in cdrom_debug.cpp); the controller's savestate section closes the file.
#include "devices/cdrom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/bus_devices.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/session_hooks.h"
#include "core/vblank_clock.h"
#include "core/state_cursor.h"
#include "core/diag_hooks.h"
#include "devices/audio_trace.h"
#include "devices/cdrom_debug.h"
#include "devices/cdrom_ext.h"
#include "devices/cdrom_link.h"
#include "devices/cdrom_speed.h"
#include "devices/dma.h"
#include "devices/netplay_calls.h"
#include "devices/spu.h"
#include "disc/iso_reader_c.h"

namespace {

// Guest cycles at 33,868,800 Hz.
constexpr int32_t kPeriod1x = 451584;     // 75 sectors per second
constexpr int32_t kPeriod2x = 225792;     // 150 sectors per second
constexpr uint64_t kPresentDelay = 5000;  // posted interrupt to its raise
// Runs from the guest's acknowledge to the raise of a data-ready that had to wait.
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
// Applied by paced() and the divisor branch of sector_delay, so even extreme settings leave the
// guest some cycles between sectors.
constexpr int32_t kDelayFloor = 500;       // no accelerated sector comes sooner
constexpr int32_t kBoostCap = 4096;        // post-savestate delay cap
constexpr int32_t kBoostVblanks = 180;
constexpr int kSlotBytes = 2340;
constexpr int kRingSlots = 8;
// The answer of cdrom_cycles_to_irq when nothing is ahead. Being the largest value, it also serves
// as the start of a minimum search.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Bits of stat_reg, which most commands return as the first response byte.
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

// The interrupt type is a number in the low three bits of irq_flag, not one bit per cause, so a
// single interrupt can be outstanding at a time.
enum : uint8_t { kIrqDataReady = 1, kIrqComplete = 2, kIrqAck = 3, kIrqDataEnd = 4, kIrqError = 5 };

// The second response of a command, due at an absolute cycle. There is one slot, and starting
// another command empties it.
struct CdromPendingResponse {
  uint8_t cmd;
  uint32_t active;
  uint32_t stage;
  uint64_t due;
};

// A command written while an interrupt was still unacknowledged, with its own copy of the
// parameters. A further one overwrites it.
struct CdromQueuedCommand {
  uint8_t opcode;
  uint8_t params[16];
  int32_t count;
  int32_t valid;
};

// An open lid hides the disc until close_due. open_seen outlives the closing, so that Getstat
// reports the open shell once more before clearing the bit.
struct CdromLidState {
  uint64_t close_due;
  uint8_t open;
  uint8_t open_seen;
};

// Bytes from pos up to size are unread; both zero means empty.
struct CdromSectorSlot {
  uint8_t data[kSlotBytes];
  int32_t size;
  int32_t pos;
};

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
// The ports write into the pending set, and a separate apply write copies all four values at once,
// so playback does not use a half-changed set.
uint8_t cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};
uint8_t cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};
uint8_t disc_scex[4] = {'S', 'C', 'E', 'A'};

// Seek target.
uint8_t seek_min = 0, seek_sec = 0, seek_sect = 0;
// -1 until a first Setloc has named a target.
int32_t s_setloc_lba = -1;
// Set by Setloc and cleared once a read or seek takes up the target. ReadN and ReadS use it to
// tell a repeat from a new position.
int32_t setloc_pending = 0;
int32_t setloc_seek_far = 0;

// Read stream.
int32_t reading = 0;
uint8_t read_cmd = 0;
int32_t read_min = 0, read_sec = 0, read_sect = 0;
int32_t read_delay = 0;
// Used for the timing records; read_delay is what releases a sector. Zero means unset, and the
// record then takes the current cycle instead.
uint64_t s_cd_timing_next_due = 0;

CdromSectorSlot s_sector_ring[kRingSlots];
// Index of the newest sector written, not of the next free slot: the reader catches up by copying
// this value.
int32_t s_ring_write = 0;
int32_t s_ring_read = 0;
uint64_t s_ring_dropped = 0;
uint64_t s_ring_starved = 0;

// A data-ready that met an unacknowledged interrupt. The status byte and slot are kept from that
// moment; pending_present_due stays 0 until the guest acknowledges.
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
// Copy of the newest sector, whether queued or consumed. The debug reader uses it, and the
// savestate rebuilds a held data-ready from it.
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
// Set once the current interrupt has been raised, so repeated service calls do not raise it again.
// Cleared by a complete acknowledge or a new interrupt.
int32_t cdrom_intc_request_latched = 0;
int32_t cdrom_irq_generation = 0;
int32_t cdrom_intc_latched_generation = 0;
uint8_t s_irq_presented = 0;
uint64_t s_irq_raised[6], s_irq_presented_count[6], s_irq_clobbered[6], s_irq_lost_unseen[6],
    s_irq_ack_unpresented[6];
uint8_t s_last_lost_type = 0, s_last_lost_old = 0;
int32_t s_last_lost_generation = 0;

CdromLidState s_lid = {};
// The lid was opened while another interrupt stood; its error is posted once irq_flag is clear.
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
// The last two decoded samples per channel, from which ADPCM predicts the next. They must be
// zeroed whenever another stream begins.
int32_t xa_hist_l[2], xa_hist_r[2];
uint8_t filter_file = 0, filter_channel = 0;
uint8_t cd_muted = 0;
int32_t xa_data_end_pending = 0;

inline uint64_t now() { return psx_cycle_count; }

inline uint8_t bcd_decode(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0x0F)); }
// Keeps two digits: 59 gives 0x59, but 123 gives 0x23.
inline uint8_t bcd_encode(uint32_t v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Disc time starts 150 sectors before LBA 0, so 00:02:00 is LBA 0 and anything earlier is
// negative.
inline int32_t msf_to_lba(int32_t m, int32_t s, int32_t f) { return (m * 60 + s) * 75 + f - 150; }
inline int32_t seek_lba() { return msf_to_lba(seek_min, seek_sec, seek_sect); }
inline int32_t read_lba() { return msf_to_lba(read_min, read_sec, read_sect); }

inline int32_t period() { return (mode_reg & kModeDouble) ? kPeriod2x : kPeriod1x; }

// The deadline must not have passed: the unsigned difference would wrap and come back as the cap.
// Callers test for that first.
inline uint32_t cap_left(uint64_t due) {
  const uint64_t left = due - now();
  return left > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(left);
}

// While the lid is open the disc handle stays valid, yet commands must behave as if no disc were
// there.
inline bool has_disc() { return iso_handle != nullptr && !s_lid.open; }

inline CdromSectorSlot& current_slot() { return s_sector_ring[s_ring_read]; }
inline bool current_has_bytes() {
  const CdromSectorSlot& s = current_slot();
  return s.pos < s.size;
}
inline void note_starved() {
  // An empty read counts as starvation only when a newer sector than the guest's slot exists.
  if (s_ring_write != s_ring_read) ++s_ring_starved;
}

// Diagnostics (end of file): command history and the netplay bisect log.
void record_command_history(uint8_t kind, uint8_t opcode, const uint8_t* params, int32_t count);
void cd_bisect_cmd_log(const char* label, uint8_t opcode, const uint8_t* params, int32_t count);
void record_sector_history(int32_t lba, uint32_t bytes, bool have_raw, const uint8_t* raw, bool queued, bool xa,
                           bool consumed, const uint8_t* head);
bool bisect_arm_log_on();
inline uint32_t frame_now() { return uint32_t(s_frame_count); }

// --- responses and interrupts ----------------------------------------------

void respond(std::initializer_list<uint8_t> bytes) {
  response_read = 0;
  response_count = 0;
  for (uint8_t b : bytes) response_fifo[response_count++] = b;
}

// Installs an interrupt over whatever stood there. An overwritten one is counted as clobbered, and
// additionally as lost unseen when it had not been raised yet. Callers that must not lose one
// check irq_flag first.
void set_irq(uint8_t type) {
  if (irq_flag >= 1 && irq_flag <= 5) {
    ++s_irq_clobbered[irq_flag];
    if (!s_irq_presented) {
      ++s_irq_lost_unseen[irq_flag];
      s_last_lost_type = type;
      s_last_lost_old = irq_flag;
      s_last_lost_generation = cdrom_irq_generation;
      trace_cdrom('L', 0, uint32_t(type) | uint32_t(irq_flag) << 8, 0);
    }
  }
  if (type <= 5) ++s_irq_raised[type];
  irq_flag = type;
  ++cdrom_irq_generation;
  s_irq_presented = 0;
  cdrom_intc_request_latched = 0;
  // The raise comes 5000 cycles later. The attempt made straight after by fire_cdrom_irq therefore
  // finds the time still ahead, and a later cdrom_advance does the work.
  cdrom_irq_present_due = now() + kPresentDelay;
  trace_cdrom('I', 0, type, 0);
  event_ring_record_aux(10, 19, type);
}

// Raises the current interrupt once its delay is over, it is enabled and it has not been raised
// before. Calling it repeatedly is harmless for those reasons.
void present_cdrom_irq() {
  if (cdrom_irq_present_due > now()) return;
  // A masked interrupt is kept, not dropped: when the guest enables it later, the next service
  // raises it.
  if ((irq_flag & irq_enable & 7) == 0) return;
  if (cdrom_intc_request_latched) return;
  psx_irq_raise(2, irq_flag);
  s_irq_presented = 1;
  cdrom_intc_request_latched = 1;
  cdrom_intc_latched_generation = cdrom_irq_generation;
  if (irq_flag <= 5) ++s_irq_presented_count[irq_flag];
  event_ring_record_aux(3, 2, irq_flag);
  trace_cdrom('F', 0, irq_flag, 0);
  // The sector's timing record gets its raise stamp here, once, and is then released.
  if (irq_flag == kIrqDataReady && s_cd_timing_irq_seq >= 0) {
    cdrom_timing_raise(s_cd_timing_irq_seq, now());
    s_cd_timing_irq_seq = -1;
  }
}

void fire_cdrom_irq() {
  if (irq_flag == 0) return;
  if ((irq_flag & irq_enable & 7) == 0) trace_cdrom('f', 0, irq_flag, 0);
  present_cdrom_irq();
}

// Callers fill the response first, so the guest finds the bytes in place when the interrupt
// arrives.
void post(uint8_t type) {
  set_irq(type);
  fire_cdrom_irq();
}

void post_lid_open() {
  // Error and shell-open bits together. The savestate commit recognises a reinsert in progress by
  // this same pair.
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

// Leaves the ring and the status bits alone: the guest can still take the current sector, and
// callers clear the read bit themselves.
void stop_reading() {
  reading = 0;
  read_cmd = 0;
  read_delay = 0;
  s_cd_timing_next_due = 0;
  clear_deferred_dataready();
}

// Keeps cdda_lba, and leaves the play bit of the status to the caller.
void stop_cdda() {
  cdda_playing = 0;
  cdda_track = 0;
  cdda_delay = 0;
  cdda_data_end_pending = 0;
}

// 0xFF marks no stream, and the inactive flag makes the next accepted audio sector start with a
// clean history.
void reset_xa_stream() {
  xa_hist_l[0] = xa_hist_l[1] = 0;
  xa_hist_r[0] = xa_hist_r[1] = 0;
  xa_stream_file = xa_stream_channel = xa_stream_coding = 0xFF;
  xa_stream_active = 0;
}

// Reading, CD audio and the XA decoder all stop (Stop, Pause, Init, seeks).
void stop_everything() {
  // Status bits are not touched, since each command sets its own.
  stop_reading();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
}

// True for a playing XA stream and already for the mode bits that announce one, so the pace is
// right from the first sector.
inline bool slow_stream() { return xa_stream_active || (mode_reg & (kModeXa | kModeFilter)); }

inline int32_t paced(int32_t per_frame) {
  // A rate of 10 sectors per frame gives 56,448 cycles; 4096 would give 137 and is lifted to 500.
  // The rate must not be zero.
  const int32_t d = kFrameCycles / per_frame;
  return d < kDelayFloor ? kDelayFloor : d;
}

// Audio streams keep drive speed; data follows a warm route, the divisor or
// the instant budget.
int32_t sector_delay(int32_t drive_delay) {
  // Audio is tested first because hurrying it would overfill or distort the sound. After that a
  // warm route outranks the divisor, and divisor 0 selects the per-frame budget. Divisor 4 at
  // double speed gives 225,792 / 4 = 56,448 cycles.
  if (slow_stream()) return drive_delay;
  if (const int32_t rate = cdrom_warm_route_rate()) return paced(rate);
  if (g_disc_speed_divisor != 0) {
    const int32_t d = drive_delay / g_disc_speed_divisor;
    return d < kDelayFloor ? kDelayFloor : d;
  }
  return paced(g_instant_max_per_frame);
}
// A new stream waits two drive periods for its first sector, 903,168 cycles at single speed,
// before any acceleration is applied.
inline int32_t first_sector_delay() { return sector_delay(2 * period()); }

// The guest has not taken the previous sector yet.
inline bool consumer_behind() { return pending_dataready || (irq_flag != 0 && !dma_cdrom_transfer_active()); }
// Holds a warm route's next sector for as long as the guest is behind.
inline bool warm_backpressure() { return cdrom_warm_route_rate() != 0 && consumer_behind(); }

int maybe_deliver_xa_audio(const uint8_t* raw, int32_t lba, uint8_t raw_mode, uint8_t file, uint8_t channel,
                           uint8_t submode, uint8_t coding);
void get_time(uint32_t t, uint8_t* m, uint8_t* s, uint8_t* f);

// Begins a stream at the seek target. Everything left of an earlier stream goes first: CD audio,
// the ring, a held data-ready and, in XA mode, the decoder.
void start_read_stream(uint8_t opcode) {
  // Dropping the data request makes the ports deliver nothing until the guest asks again, so it
  // cannot take bytes across the restart.
  request_reg &= 0x7F;
  stat_reg &= 0x7F;
  stop_cdda();
  // Old sectors must not pass for data of the new stream.
  for (auto& s : s_sector_ring) s.size = s.pos = 0;
  s_ring_read = s_ring_write = 0;
  clear_deferred_dataready();
  if (mode_reg & kModeXa) {
    reset_xa_stream();
    spu_cd_audio_reset();
  }
  setloc_pending = 0;
  read_cmd = opcode;
  // The read position moves on by itself from here; the seek target stays as Setloc left it.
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
  // Fetches the sector, applies an override, offers it to the XA decoder and then either queues or
  // consumes it. It posts no interrupt; the callers decide that from the return value.
  const int32_t lba = msf_to_lba(m, s, f);
  uint8_t raw[2352];
  uint8_t user[2048];
  bool have_raw = false;
  if (iso_handle) {
    if (iso_read_raw_sector(iso_handle, lba, raw, sizeof raw)) {
      have_raw = true;
      // In a mode 2 sector the user data follows 12 sync, 4 header and 8 subheader bytes.
      std::memcpy(user, raw + 24, 2048);
    } else if (!iso_read_sector(iso_handle, lba, user, sizeof user)) {
      // An unreadable sector is delivered as zeros, so the stream keeps its timing instead of
      // stalling.
      std::memset(user, 0, sizeof user);
    }
  } else {
    std::memset(user, 0, sizeof user);
  }
  // Sectors with the audio submode bit are not overridden. For the others both copies are patched,
  // so whole-sector mode shows the replacement too.
  if (lba >= 0 && (!have_raw || !(raw[18] & 0x04))) {
    if (const uint8_t* ovr = cdrom_override_lookup(lba)) {
      std::memcpy(user, ovr, 2048);
      if (have_raw) std::memcpy(raw + 24, ovr, 2048);
    }
  }
  const uint8_t raw_mode = have_raw ? raw[15] : 0;
  const bool mode2 = have_raw && raw_mode == 2;
  // The subheader means something in mode 2 alone; other sectors report zeros.
  const uint8_t file = mode2 ? raw[16] : 0, channel = mode2 ? raw[17] : 0;
  const uint8_t submode = mode2 ? raw[18] : 0, coding = mode2 ? raw[19] : 0;

  const bool xa_played = have_raw && maybe_deliver_xa_audio(raw, lba, raw_mode, file, channel, submode, coding);
  // 0x44 is the real-time and the audio bit together. With the filter on, such a sector is kept
  // from the guest even if it was not played, for example because it belongs to another channel.
  const bool consumed = xa_played || ((mode_reg & kModeFilter) && mode2 && (submode & 0x44) == 0x44);
  if (consumed) {
    // The ring stays untouched, so the guest's current sector survives, but position queries must
    // still see that the drive has moved.
    last_sector_lba = lba;
    std::memcpy(last_sector_buffer, user, 2048);
    std::memset(last_sector_buffer + 2048, 0, kSlotBytes - 2048);
    last_sector_size = 2048;
  } else {
    // The index wraps after eight slots. A slot that still has unread bytes is overwritten and
    // counted as dropped.
    const int32_t k = (s_ring_write + 1) % kRingSlots;
    CdromSectorSlot& slot = s_sector_ring[k];
    if (slot.pos < slot.size) ++s_ring_dropped;
    std::memset(slot.data, 0, kSlotBytes);
    if (!(mode_reg & kModeWhole)) {
      std::memcpy(slot.data, user, 2048);
      slot.size = 2048;
    } else if (have_raw) {
      // Whole-sector mode delivers everything after the 12 sync bytes: 2352 - 12 = 2340.
      std::memcpy(slot.data, raw + 12, kSlotBytes);
      slot.size = kSlotBytes;
    } else {
      // Without raw data a header is made up. LBA 16 gives t = 166, written as 00:02:16 with mode
      // 2. The subheader stays zero and the user data begins at byte 12, so the slot holds 12 +
      // 2048 = 2060 bytes.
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
    // Consumed audio does not count toward bursts or warm routes, which follow queued data.
    cdrom_burst_note_sector();
    if (cdrom_warm_route_rate() != 0) cdrom_warm_route_note_sector();
    last_sector_lba = lba;
    last_sector_size = slot.size;
  }
  last_sector_frame = int32_t(frame_now());
  record_sector_history(lba, consumed ? 2048u : uint32_t(last_sector_size), have_raw, raw, !consumed,
                        consumed && xa_played, consumed, consumed ? user : last_sector_buffer);
  trace_cdrom('S', 0, uint32_t(lba), 0);
  if (consumed)
    trace_cdrom('s', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(submode) << 8 | coding, 0);
  // Mode and subheader are recorded for both outcomes, because GetlocL answers from them.
  last_sector_mode = mode_reg;
  last_sector_have_raw = have_raw ? 1 : 0;
  last_sector_raw_mode = raw_mode;
  last_sector_xa_file = file;
  last_sector_xa_channel = channel;
  last_sector_xa_submode = submode;
  last_sector_xa_coding = coding;
  return !consumed;
}

// Carries from 75 sectors into seconds and from 60 seconds into minutes; the minutes have no limit
// here.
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
  // The response and the read slot are set before the interrupt, so that the guest finds the
  // matching sector once it is told.
  respond({stat_reg});
  s_ring_read = slot;
  post(kIrqDataReady);
  ++s_dataready_fires;
}

// Counts down to the next sector, delivers at most one per call and sets the following delay.
// Consumer waits come first and leave read_delay unchanged.
void run_read_timer(uint32_t n) {
  // There is no time limit here, unlike the wait below: a warm route resumes when the guest has
  // caught up.
  if (warm_backpressure()) {
    cdrom_warm_route_note_wait(n);
    return;
  }
  // Accelerated data gives a slow guest up to one drive period, 225,792 cycles at double speed.
  // Once that is used up the countdown goes on regardless. At divisor 1 the drive does not wait at
  // all.
  if (!slow_stream() && g_disc_speed_divisor != 1 && consumer_behind() && s_accel_block_accum < period()) {
    ++s_accel_consumer_waits;
    s_accel_consumer_wait_cycles += n;
    s_accel_block_accum += int32_t(n);
    return;
  }
  if (n > 0) read_delay -= int32_t(n);
  if (read_delay > 0) return;

  const int64_t rec = cdrom_timing_open(s_cd_timing_next_due ? s_cd_timing_next_due : now(), now(), frame_now(),
                                        read_lba());
  // Three cases follow: a transfer running under an unacknowledged interrupt, an unacknowledged
  // interrupt without one, and a free interrupt flag. A data interrupt is posted at once in the
  // last case.
  if (irq_flag != 0 && dma_cdrom_transfer_active()) {
    // The guest's transfer carries on into the new sector.
    if (read_sector_at(read_min, read_sec, read_sect)) {
      // No new interrupt is posted here; the running transfer simply finds the next bytes in its
      // slot.
      s_ring_read = s_ring_write;
      cdrom_timing_flag(rec, CDROM_TIMING_DATA | CDROM_TIMING_DMA);
    }
  } else if (irq_flag != 0) {
    if (read_sector_at(read_min, read_sec, read_sect)) {
      s_ring_read = s_ring_write;
      cdrom_timing_flag(rec, CDROM_TIMING_DATA | CDROM_TIMING_DEFERRED);
      // There is room for one held data-ready. An older one still waiting is replaced by the newer
      // sector and counted as lost.
      if (pending_dataready) {
        ++s_int1_lost;
        trace_cdrom('P', 0, uint32_t(last_sector_lba), 0);
        cdrom_timing_flag(s_cd_timing_pending_seq, CDROM_TIMING_LOST);
      }
      pending_dataready = 1;
      // The status is kept as of this sector, since commands may change it before the interrupt is
      // finally presented.
      pending_dataready_stat = stat_reg;
      pending_dataready_slot = s_ring_write;
      // Zero means that the presentation clock has not started; acknowledge() starts it.
      pending_present_due = 0;
      s_cd_timing_pending_seq = rec;
      ++s_int1_pended;
    }
  } else {
    // The guest is about to lose unread bytes of its current sector, which is worth a trace entry.
    if (current_has_bytes()) trace_cdrom('O', 0, uint32_t(current_slot().pos), 0);
    const bool queued = read_sector_at(read_min, read_sec, read_sect);
    bool posted = false;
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
      // A sector consumed as audio posts nothing, so no raise is awaited for its record.
      cdrom_timing_flag(rec, CDROM_TIMING_DATA);
      cdrom_timing_arm(rec, now());
      if (rec >= 0) s_cd_timing_irq_seq = rec;
    }
  }
  // The disc moves on in each of the cases, also past a consumed sector.
  advance_read_position();

  s_accel_block_accum = 0;
  const int32_t next = sector_delay(period());
  // Adding keeps the overshoot: a delay of -100 plus 225,792 gives 225,692, so late service does
  // not make the stream drift.
  read_delay += next;
  // If the overshoot exceeds a whole delay the debt is forgiven, and the next sector waits a full
  // delay instead of following at once.
  if (read_delay <= 0) read_delay = next;
  s_cd_timing_next_due = now() + uint64_t(read_delay);
}

// One CD-DA position report: absolute time on even tens of the sector
// number, time within the track on odd ones, then the left channel's peak.
void post_cdda_report(const int16_t* frames) {
  const int32_t t = cdda_lba + 150 < 0 ? 0 : cdda_lba + 150;
  const int32_t f = t % 75;
  // Sector numbers 0, 10, up to 70 are reported, eight in each second of disc time. If an
  // interrupt is outstanding the report is skipped, not postponed.
  if (f % 10 != 0 || irq_flag != 0) return;
  const int32_t track_start = int32_t(iso_track_start_lba(iso_handle, cdda_track));
  uint32_t peak = 0;
  for (int k = 0; k < 588; ++k) {
    const int32_t l = frames[2 * k];
    const uint32_t a = uint32_t(l < 0 ? -l : l);
    if (a > peak) peak = a;
  }
  // The magnitude of -32768 is 32768, one more than the 15-bit field can hold.
  if (peak > 0x7FFF) peak = 0x7FFF;
  uint8_t m, sec, fr;
  if ((f / 10) % 2 == 0) {
    get_time(uint32_t(t), &m, &sec, &fr);
  } else {
    // Before the track's start the difference is negative. Its magnitude is used, so the time
    // counts down through the pregap.
    const int32_t rel = cdda_lba - track_start;
    get_time(uint32_t(rel < 0 ? -rel : rel), &m, &sec, &fr);
    // The top bit of the seconds marks the time as relative to the track.
    sec |= 0x80;
  }
  // The third byte is the index: 0 in the pregap, 1 from the track's start.
  respond({stat_reg, bcd_encode(uint32_t(cdda_track)), uint8_t(cdda_lba >= track_start ? 1 : 0), m, sec, fr,
           uint8_t(peak & 0xFF), uint8_t(peak >> 8)});
  post(kIrqDataReady);
}

// Plays CD-DA at exactly one sector (588 frames) per drive period into the
// SPU's CD input, with position reports and track ends.
void process_cdda_stream(uint32_t n) {
  if (cdda_playing) {
    cdda_delay -= int32_t(n);
    int produced = 0;
    // One long service interval can owe several sectors. At most 16 are produced per call; the
    // rest is given up after the loop.
    while (cdda_playing && cdda_delay <= 0 && produced < 16) {
      ++produced;
      int16_t frames[588 * 2];
      uint8_t raw[2352];
      if (iso_read_raw_sector(iso_handle, cdda_lba, raw, sizeof raw)) {
        // CD audio samples are stored low byte first; assembling them by hand keeps this
        // independent of the host.
        for (int k = 0; k < 588 * 2; ++k) frames[k] = int16_t(uint16_t(raw[2 * k] | raw[2 * k + 1] << 8));
      } else {
        std::memset(frames, 0, sizeof frames);
      }
      // The report comes before muting, so its peak is that of the disc even while the output is
      // silent.
      if (mode_reg & kModeReport) post_cdda_report(frames);
      if (cd_muted) std::memset(frames, 0, sizeof frames);
      cd_apply_volume(frames, 588, cd_decode_vol);
      spu_cd_audio_push(frames, 588);
      ++cdda_sectors_played;
      trace_cdrom('a', 0, uint32_t(cdda_lba), uint32_t(cdda_track));
      cdda_delay += kCddaPeriod;
      ++cdda_lba;
      const int tracks = iso_track_count(iso_handle);
      // A track ends where the pregap of the next one begins, the last track at the end of the
      // disc. A boundary of 0 also counts as an end.
      const uint32_t boundary = (cdda_track > 0 && cdda_track < tracks)
                                    ? iso_track_pregap_lba(iso_handle, cdda_track + 1)
                                    : iso_sector_count(iso_handle);
      if (boundary == 0 || uint32_t(cdda_lba) >= boundary) {
        // Playback stops with auto-pause on, after the last track or before a data track.
        // Otherwise only the track number changes and the sector position runs on without a gap.
        const int next = cdda_track + 1;
        if ((mode_reg & kModeAutoPause) || next > tracks || !iso_track_is_audio(iso_handle, next)) {
          stat_reg &= 0x7F;
          cdda_playing = 0;
          cdda_track = 0;
          cdda_delay = 0;
          // The end is remembered first and posted at once only if no interrupt stands. Otherwise
          // the check at the end of this function posts it in a later call.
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
    // More than 16 sectors were owed; playback restarts its count with a full period.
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
  // Needs XA mode, sound not muted, a mode 2 sector and both the real-time and audio bits. On a 0
  // the caller may still queue the sector as data.
  if (!(mode_reg & kModeXa) || cd_muted || raw_mode != 2 || (submode & 0x44) != 0x44) return 0;
  const uint32_t who = uint32_t(file) << 16 | uint32_t(channel) << 8 | coding;
  // With the filter on, only the file and channel chosen by Setfilter are played.
  if ((mode_reg & kModeFilter) && (file != filter_file || channel != filter_channel)) {
    trace_cdrom('a', 0, who, 0);
    return 0;
  }
  // Bits 2 and 3 of the coding byte give the rate, where 0 and 1 are accepted; bits 4 and 5 must
  // be clear. Anything else is traced and left undecoded.
  const int rate_code = (coding >> 2) & 3;
  if (rate_code > 1 || (coding & 0x30)) {
    trace_cdrom('X', 0, who, 0);
    return 0;
  }
  const int rate = rate_code == 0 ? 37800 : 18900;
  // A change of file, channel or coding is a different signal, and predicting it from the old
  // samples would be audible. Consecutive sectors of one stream must keep their history.
  if (!(xa_stream_active && xa_stream_file == file && xa_stream_channel == channel && xa_stream_coding == coding)) {
    xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
    xa_stream_active = 1;
    xa_stream_file = file;
    xa_stream_channel = channel;
    xa_stream_coding = coding;
  }
  // A sector carries 18 groups of 8 units of 28 samples, 4032 in all; the factor of two leaves
  // room for left and right.
  int16_t decoded[4032 * 2];
  int16_t out[kCdMaxFrames * 2];
  const int n = cd_xa_decode(raw, (coding & 1) != 0, xa_hist_l, xa_hist_r, decoded);
  cd_report_silence(decoded, n, uint32_t(lba), 0);
  const int count = cd_xa_resample(decoded, n, rate, out);
  // The volume in force is applied after resampling, on the samples that go to the SPU.
  cd_apply_volume(out, count, cd_decode_vol);
  cd_report_silence(out, count, uint32_t(lba), 0x10000000u);
  spu_cd_audio_push(out, count);
  // The frame count is divided by 32 to fit the low byte of the trace value.
  trace_cdrom('A', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | ((count >> 5) & 0xFF), 0);
  return 1;
}

void process_lid_state() {
  if (s_lid_irq_pending && irq_flag == 0) {
    // The lid error waits its turn here when it could not be posted at opening.
    post_lid_open();
    s_lid_irq_pending = 0;
  }
  if (s_lid.open && s_lid.close_due <= now()) {
    s_lid.open = 0;
    s_lid.close_due = 0;
    // Closing drops the error bit and anything from 0x20 up. With a disc, 0x11 becomes 0x12: the
    // motor turns, and the shell bit stays until a Getstat has reported it.
    stat_reg = uint8_t((stat_reg & 0x1E) | (iso_handle ? 0x12 : 0x10));
    trace_cdrom('w', 0, iso_handle ? 1u : 0u, 0);
  }
}

// --- commands ---------------------------------------------------------------

void schedule(uint8_t cmd, uint64_t delay) {
  // Overwrites the single slot; the delay counts from the moment the command ran, not from its
  // acknowledge.
  pending.cmd = cmd;
  pending.active = 1;
  pending.stage = 1;
  pending.due = now() + delay;
}

// Splits a sector count at 4500 per minute and 75 per second: 166 becomes 00:02:16. Callers add
// the 150 lead-in sectors themselves when they want disc time.
void get_time(uint32_t t, uint8_t* m, uint8_t* s, uint8_t* f) {
  *m = bcd_encode(t / 4500);
  *s = bcd_encode((t % 4500) / 75);
  *f = bcd_encode(t % 75);
}

// Runs one command: it picks the response and interrupt type, may schedule a second response, and
// posts the first. Callers make sure irq_flag is clear, since set_irq would overwrite an
// unacknowledged interrupt.
void exec_command(uint8_t opcode) {
  trace_cdrom('C', 0, opcode, 0);
  event_ring_record_aux(9, 17, opcode);
  // A new command cancels an outstanding second response, so the guest never receives the
  // completion of the earlier one.
  if (pending.active) {
    trace_cdrom('X', 0, pending.cmd, 0);
    pending.active = 0;
    pending.due = 0;
  }
  const int32_t pc = param_count < 0 ? 0 : param_count > 16 ? 16 : param_count;
  uint8_t p[16];
  // All 16 bytes are copied, including leftovers of earlier commands, so each case must test pc
  // before it uses a parameter.
  std::memcpy(p, param_fifo, sizeof p);
  response_read = 0;
  response_count = 0;
  uint8_t type = kIrqAck;

  switch (opcode) {
    case 0x01: {  // Getstat
      if (!iso_handle) {
        stat_reg |= kStatShellOpen;
        // The answer goes out before the bit is cleared: the first Getstat after the lid has
        // closed still shows it open, the next one does not.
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
        if (s_lid.open_seen) {
          stat_reg &= uint8_t(~kStatShellOpen);
          s_lid.open_seen = 0;
        }
      }
      break;
    }
    case 0x02: {  // Setloc
      if (pc >= 3) {
        // Must be read before the target is overwritten. The distance starts at the last sector
        // read or, before any read, at the previous target.
        const int32_t previous = last_sector_lba >= 0 ? last_sector_lba : seek_lba();
        seek_min = bcd_decode(p[0]);
        seek_sec = bcd_decode(p[1]);
        seek_sect = bcd_decode(p[2]);
        s_setloc_lba = seek_lba();
        setloc_pending = 1;
        const int32_t d = previous - s_setloc_lba;
        // A jump of more than 16 sectors either way is far: from 1000 to 1016 is near, to 1017
        // far. Seeks take 2048 or 1,806,336 cycles accordingly.
        setloc_seek_far = (d > 16 || d < -16) ? 1 : 0;
        if (cdrom_warm_route_configured_enabled()) cdrom_warm_route_on_setloc(s_setloc_lba);
      }
      respond({stat_reg});
      break;
    }
    case 0x03: {  // Play
      if (!has_disc()) {
        respond({uint8_t(stat_reg | kStatError)});
        type = kIrqError;
        break;
      }
      const int tracks = iso_track_count(iso_handle);
      int track = 0;
      int32_t start = 0;
      if (pc >= 1 && p[0] != 0) {
        // An explicit track number arrives in BCD and must name an audio track of this disc.
        track = bcd_decode(p[0]);
        if (track > tracks || !iso_track_is_audio(iso_handle, track)) {
          respond({uint8_t(stat_reg | kStatError), 0x10});
          type = kIrqError;
          break;
        }
        start = int32_t(iso_track_start_lba(iso_handle, track));
      } else {
        // Without a track number, playback starts at the Setloc target, and the loop finds the
        // last track whose pregap begins at or before it.
        start = s_setloc_lba >= 0 ? s_setloc_lba : seek_lba();
        if (start < 0) start = 0;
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
        // The first audio sector comes one full period after the command.
        cdda_delay = kCddaPeriod;
        cdda_data_end_pending = 0;
      }
      // Clears read and seek, then sets play and motor.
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
      // A repeated read without a new target, or with the target where the stream already is, lets
      // the stream run on. Restarting would empty the ring and cost the first-sector delay again.
      if (reading && (!setloc_pending || read_lba() == s_setloc_lba)) {
        setloc_pending = 0;
      } else {
        start_read_stream(opcode);
      }
      respond({stat_reg});
      break;
    }
    case 0x07:  // MotorOn
      // Turning on a running motor is an error and schedules no second response.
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
      // The motor bit survives the first response; the second one, in process_pending, clears it.
      stat_reg &= 0x1F;
      respond({stat_reg});
      schedule(opcode, kMotorDelay);
      cdrom_timing_probe(kProbeStop, kMotorDelay);
      break;
    case 0x09: {  // Pause
      uint64_t delay = kInitDelay;
      // Must look at the stream before stop_everything clears it. An idle drive answers after the
      // plain delay.
      if (reading || (stat_reg & (kStatRead | kStatPlay))) {
        int32_t pos = reading ? read_lba() : last_sector_lba;
        if (pos < 0) pos = 0;
        // The further out the position, the longer the pause: LBA 0 gives 1,124,584 cycles and LBA
        // 4500 gives 42,596 more, 1,167,180. Single speed doubles it.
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
      // Replaces the whole status, which also removes leftover error, read and seek bits.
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
        reset_xa_stream();
      }
      respond({stat_reg});
      break;
    case 0x0E:  // Setmode
      if (pc >= 1) {
        mode_reg = p[0];
        // Leaving XA mode ends the audio stream, so that sector_delay is no longer held at drive
        // speed by it.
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
      // Reports the last sector actually read. The fallback takes the read position, which is disc
      // time already and so gets no 150 added.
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
        // Outside CD audio the position is the stream's, else the last sector's, else the seek
        // target. Track 1 starts at LBA 0 in this model, so the relative time equals the position.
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
      // Track numbers start at 1, and at least one track is reported even without a disc.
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
      if (pc < 1 || p[0] == 0x00 || p[0] == 0xAA)
        start = iso_sector_count(iso_handle);
      else
        start = iso_track_start_lba(iso_handle, bcd_decode(p[0]));
      uint8_t m, s, f;
      // Track starts are LBAs; adding 150 turns them into disc time. The answer carries minutes
      // and seconds, without the sector.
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
      // The drive counts as standing at the target from now on, though the completion comes later.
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
  // Errors and successes both end here. The response is complete by now, and clearing the
  // parameter count afterwards gives the next command an empty FIFO.
  set_irq(type);
  param_count = 0;
  fire_cdrom_irq();
  record_command_history('C', opcode, p, pc);
  cd_bisect_cmd_log("ISSUE", opcode, p, pc);
}

// The scheduled second response, due and with the interrupt flag clear.
void process_pending() {
  // Sends the completion matching the scheduled opcode and finishes the status change its first
  // response began. The slot is released before anything is posted.
  const uint8_t cmd = pending.cmd;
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
      // Only now does the motor count as stopped.
      stat_reg &= 0x1D;
      respond({stat_reg});
      break;
    case 0x09:
      stat_reg &= 0xDF;
      respond({stat_reg});
      break;
    case 0x15:
    case 0x16:
      // The head has arrived: the target is used up, and the status changes from seeking to
      // reading.
      setloc_seek_far = 0;
      setloc_pending = 0;
      stat_reg = uint8_t((stat_reg & ~kStatSeek) | kStatRead);
      respond({stat_reg});
      break;
    case 0x1A:
      // The disc may have vanished since the command was accepted, so this is tested again here.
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
  // Puts the saved parameters back, because the guest may have filled the FIFO again since. The
  // slot is freed before the command runs, and irq_flag must be clear.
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
  // An interrupt still stands, so running the command now would overwrite its response. Opcode and
  // parameters move into the slot, and the FIFO is free for the guest again.
  queued_cmd.opcode = opcode;
  std::memcpy(queued_cmd.params, param_fifo, sizeof param_fifo);
  queued_cmd.count = param_count < 0 ? 0 : param_count > 16 ? 16 : param_count;
  queued_cmd.valid = 1;
  param_count = 0;
  trace_cdrom('Q', 0, opcode, 0);
  record_command_history('Q', opcode, queued_cmd.params, queued_cmd.count);
  cd_bisect_cmd_log("QUEUE", opcode, queued_cmd.params, queued_cmd.count);
}

void acknowledge(uint8_t value) {
  const uint8_t before = irq_flag;
  // Each written bit clears its flag bit. Only when none is left does the interrupt count as
  // acknowledged and another may follow.
  irq_flag &= uint8_t(~(value & 0x1F));
  if (before != 0 && irq_flag == 0) {
    if (!s_irq_presented && before <= 5) ++s_irq_ack_unpresented[before];
    s_irq_presented = 0;
    cdrom_intc_request_latched = 0;
    // A waiting lid error goes first. It sets irq_flag again, which holds back the second response
    // and the queued command below.
    if (s_lid_irq_pending) {
      post_lid_open();
      s_lid_irq_pending = 0;
    }
  }
  if (value & 0x40) param_count = 0;
  // Starts the clock for a held data-ready. It is not posted directly, so the guest's handler has
  // 500 cycles to finish.
  if (pending_dataready && pending_present_due == 0) pending_present_due = now() + kDeferredPresent;
  // A second response already due goes out immediately. As it posts an interrupt of its own, a
  // queued command then waits for the next acknowledge.
  if (pending.active && pending.due <= now()) {
    if (irq_flag != 0) return;
    process_pending();
  }
  if (queued_cmd.valid && irq_flag == 0) run_queued();
}

uint8_t status_port() {
  // Besides the bank index the bits say: parameter FIFO empty (0x08), room for more (0x10),
  // response bytes waiting (0x20), data available on request (0x40) and a command still queued
  // (0x80).
  uint8_t v = index_reg;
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
  // Without the request bit, or past the sector's end, the port gives 0 and no position moves.
  if (request_reg & 0x80) {
    CdromSectorSlot& s = current_slot();
    if (s.pos < s.size) return s.data[s.pos++];
  }
  note_starved();
  return 0;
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

// Whatever comes from outside the cycle service may start work.
inline void wake() { g_cdrom_idle = 0; }

// Nothing waits on time: no lid, interrupt, response, queued command, read,
// audio track or end-of-data report. The advance then changes nothing and the
// interrupt horizon is none, until an entry point runs.
bool nothing_due() {
  // A masked interrupt does not count as waiting, because the write that enables it wakes the
  // controller. A held data-ready without a due time also waits for the guest, not for time.
  return !s_lid_irq_pending && !s_lid.open && !((irq_flag & irq_enable & 7) && !cdrom_intc_request_latched) &&
         !pending.active && !queued_cmd.valid && pending_present_due == 0 && !reading && !cdda_playing &&
         !cdda_data_end_pending && !xa_data_end_pending;
}

}  // namespace

extern "C" {

// Set at the end of cdrom_advance when nothing is due, cleared by wake(). An entry point that can
// start work must call wake() first, or the flag would claim idleness while something is waiting.
int32_t g_cdrom_idle = 0;

// Power-on state for commands, streams and records. The CD volumes and region letters are left as
// they are.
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
  // A null path resets the controller with the current disc still inserted; a path replaces it,
  // closing the old handle first.
  if (path) {
    if (iso_handle) iso_close(iso_handle);
    iso_handle = iso_open(path);
  }
  // Depends on the disc opened above, so it has to come after it.
  stat_reg = has_disc() ? kStatMotor : kStatShellOpen;
  cdrom_debug_clear_sector_history();
  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  if (s_dma_word_trace_env < 0) {
    const char* e = std::getenv("PSX_CD_DMA_TRACE");
    s_dma_word_trace_env = (e && e[0] && e[0] != '0') ? 1 : 0;
  }
  s_dma_word_trace = s_dma_word_trace_env;
  trace_cdrom('N', 0, has_disc() ? 1u : 0u, 0);
}

int cdrom_has_disc(void) { return has_disc() ? 1 : 0; }

void cdrom_set_disc_scex(const char* letters) {
  wake();
  // Copies exactly four letters; no terminator is needed or stored.
  if (letters) std::memcpy(disc_scex, letters, 4);
}

uint32_t cdrom_read(uint32_t address) {
  wake();
  uint32_t v;
  switch (address) {
    case 0x1F801800u:
      v = status_port();
      break;
    case 0x1F801801u:
      // Reading takes a byte out; an exhausted FIFO gives 0.
      v = response_read < response_count ? response_fifo[response_read++] : 0;
      break;
    case 0x1F801802u:
      v = data_port();
      break;
    case 0x1F801803u:
      // Odd banks show the interrupt flag with the three upper bits set, even banks the enable
      // mask.
      v = (index_reg & 1) ? uint32_t(irq_flag | 0xE0) : irq_enable;
      break;
    default:
      return 0;
  }
  trace_cdrom('R', address, v, 1);
  return v;
}

void cdrom_write(uint32_t address, uint32_t value) {
  wake();
  const uint8_t v = uint8_t(value);
  // The unsigned subtraction wraps for lower addresses, so one comparison checks both ends of the
  // port range.
  if (address - 0x1F801800u < 4) trace_cdrom('W', address, v, 1);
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
          // A seventeenth parameter is dropped.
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
          // Withdrawing the request rewinds the current sector, so a new request reads it from its
          // first byte.
          if (!(v & 0x80)) current_slot().pos = 0;
          break;
        case 1:
          acknowledge(v);
          break;
        case 2:
          cd_pending_vol[1] = v;
          break;
        default:
          // The apply bit: until it is written, changed volumes have no effect on playback.
          if (v & 0x20) std::memcpy(cd_decode_vol, cd_pending_vol, 4);
          break;
      }
      break;
    default:
      break;
  }
}

// The order matters: raise what is due, answer old commands, start the queued one, present a held
// data-ready, and only then move the streams. The cycles argument runs the read and CD-DA
// countdowns, while the other deadlines compare with now(), so it must match the time that has
// passed.
void cdrom_advance(uint32_t cycles) {
  process_lid_state();
  present_cdrom_irq();
  bool blocked = false;
  if (pending.active && pending.due <= now()) {
    // An overdue second response waits for the acknowledge and also holds the queued command,
    // which would cancel it if it ran first.
    if (irq_flag != 0)
      blocked = true;
    else
      process_pending();
  }
  if (!blocked && queued_cmd.valid && irq_flag == 0) run_queued();
  if (pending_present_due != 0 && pending_present_due <= now()) {
    // The due time is used up even if another interrupt stands. The data-ready itself stays held
    // then, and the next acknowledge sets a new time.
    pending_present_due = 0;
    if (pending_dataready && irq_flag == 0) {
      respond({pending_dataready_stat});
      // The guest gets the slot that belongs to this interrupt, chosen when the sector was read.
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
  process_lid_state();
  present_cdrom_irq();
  // Judged last, after everything above had its chance to create new work.
  g_cdrom_idle = nothing_due() ? 1 : 0;
}

void cdrom_tick(void) { cdrom_advance(kTick); }

uint32_t cdrom_cycles_to_irq(uint32_t mask) {
  if (!(mask & 4)) return kNone;
  uint32_t best = kNone;
  const uint64_t t = now();
  // A raised interrupt needs nothing more until the guest acknowledges it.
  if ((irq_flag & irq_enable & 7) && !cdrom_intc_request_latched) {
    // Zero asks for service right now.
    if (cdrom_irq_present_due == 0 || cdrom_irq_present_due <= t) return 0;
    best = cap_left(cdrom_irq_present_due);
  }
  // An overdue response behind a standing interrupt adds nothing: it waits for the guest, and
  // counting it as due would return 0 again and again.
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
  // Under warm-route backpressure the countdown stands still, so its value says nothing about when
  // the next sector comes.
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
    // A transfer moves whole words, so one to three leftover bytes do not count as ready.
    if (s.size - s.pos >= 4) return 1;
  }
  note_starved();
  return 0;
}

uint32_t cdrom_dma_read(void) {
  wake();
  if (!(request_reg & 0x80)) return 0;
  CdromSectorSlot& s = current_slot();
  if (s.size - s.pos < 4) return 0;
  const uint8_t* d = s.data + s.pos;
  s.pos += 4;
  // Four bytes form one word, lowest first. With fewer than four left the call returned 0 above
  // and the position did not move.
  const uint32_t w = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
  if (s_dma_word_trace) trace_cdrom('D', 0, w, 4);
  return w;
}

int cdrom_dma_sector_word_count(void) {
  const CdromSectorSlot& s = current_slot();
  // Rounded up to words: 2048 bytes give 512, 2340 give 585 and 2060 give 515. An empty slot
  // answers with the size the mode would deliver.
  if (s.size > 0) return (s.size + 3) / 4;
  return (mode_reg & kModeWhole) ? 585 : 512;
}

int32_t cdrom_get_setloc_lba(void) { return s_setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return last_sector_lba; }

// Plays out a lid opening and closing with the same disc: streams stop, the error is posted now or
// after the standing interrupt, and the lid closes two seconds later. The handle is not closed, so
// the disc returns unchanged.
void debug_force_cd_reinsert(void) {
  wake();
  stop_reading();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
  stat_reg = 0x11;
  s_lid.open = 1;
  s_lid.close_due = now() + kLidClose;
  s_lid.open_seen = 1;
  if (irq_flag == 0)
    post_lid_open();
  else
    s_lid_irq_pending = 1;
  trace_cdrom('O', 0, uint32_t(kLidClose), 0);
}

void cdrom_resync_deadlines_after_restore(void) {
  wake();
  rearm_read_timer();
  clear_lid();
}

// --- extensions that read the controller's state --------------------------

int cdrom_read_stock_sector(int32_t lba, uint8_t* out) {
  // Reads straight from the image without the override lookup, so the caller sees the disc's own
  // data. The buffer must hold 2048 bytes.
  if (!out || !iso_handle) return 0;
  uint8_t raw[2352];
  if (iso_read_raw_sector(iso_handle, lba, raw, sizeof raw)) {
    std::memcpy(out, raw + 24, 2048);
    return 1;
  }
  return iso_read_sector(iso_handle, lba, out, 2048) ? 1 : 0;
}

}  // extern "C"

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
  // Waits are only shortened; one already below the cap stays as it is.
  if (pending.active && pending.due > t + kBoostCap) {
    if (verbose)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", pending.cmd,
                   int(cap_left(pending.due)), kBoostCap);
    pending.due = t + kBoostCap;
  }
  // An active XA stream is left out, as pulling its sectors forward would break the audio's pace.
  if (reading && !xa_stream_active && read_delay > kBoostCap) {
    if (verbose) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", int(read_delay), kBoostCap);
    read_delay = kBoostCap;
    s_cd_timing_next_due = t + kBoostCap;
  }
  // An unset time is 0 and never lies ahead, so it passes through unchanged.
  if (cdrom_irq_present_due > t + kBoostCap) cdrom_irq_present_due = t + kBoostCap;
  if (verbose) std::fflush(stderr);
}

}  // namespace

extern "C" {

void cdrom_accelerate_after_savestate(void) {
  wake();
  const bool verbose = post_load_probe();
  // 180 vblanks are three seconds at 60 Hz.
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
  // Repeated each vblank, because commands and sectors handled since the last one have set fresh,
  // longer delays.
  clamp_disc_waits(false);
  --s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_cd_wait_active(void) {
  // True while the boost still runs and a response or data sector is outstanding; XA playback does
  // not count as a wait.
  return s_savestate_cd_boost_vblanks > 0 && ((pending.active && pending.due > now()) || (reading && !xa_stream_active));
}

int cdrom_savestate_boost_vblanks_remaining(void) { return s_savestate_cd_boost_vblanks; }

int cdrom_xa_stream_active(void) { return xa_stream_active ? 1 : 0; }

int cdrom_fmv_stream_pending(void) {
  // Also true for a read whose mode suggests streaming, before any audio sector has been decoded.
  return xa_stream_active || (reading && (mode_reg & (kModeXa | kModeWhole | kModeFilter))) ? 1 : 0;
}

int cdrom_data_read_active(void) { return reading && !xa_stream_active ? 1 : 0; }

int cdrom_load_in_progress(void) {
  // Streaming audio is not loading, even though the drive reads.
  if (xa_stream_active) return 0;
  if (reading) return 1;
  CdromReadBurst newest;
  if (cdrom_get_bursts(&newest, 1) != 1) return 0;
  // Bridges short gaps between reads: a burst that ended at frame 100 counts through frame 130.
  // Signed 64-bit arithmetic lets the limit go negative in the first 30 frames instead of
  // wrapping.
  return int64_t(newest.end_frame) >= int64_t(int32_t(s_frame_count)) - 30 ? 1 : 0;
}

int cdrom_completion_possible(void) {
  // Each of these can lead to an interrupt: a standing or held one, a scheduled response, a queued
  // command or a running read.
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

// --- diagnostics -----------------------------------------------------------------
// The controller's side of the diagnostic records (cdrom_debug.cpp owns the
// rings): every record is filled from the state as it stands, and nothing
// here writes controller state.

namespace {

bool bisect_arm_log_on() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_RB_CD_BISECT");
    return v && v[0] && v[0] != '0';
  }();
  return on;
}

inline uint8_t low8(int32_t v) { return uint8_t(v); }
// Zero stands both for no response and for an overdue one; pending_active tells them apart.
inline uint32_t pending_left() { return pending.active && pending.due > now() ? cap_left(pending.due) : 0; }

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
  // The record is claimed for reuse, so unused parameter bytes are cleared rather than left from
  // an earlier command.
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
  // The raw buffer is filled only when have_raw is set, so nothing in it may be read otherwise.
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
  // The caller's buffer must be at least as long as the record's head field; both buffers passed
  // in hold a sector.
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
  // Sixteen bytes need 2 + 15 * 3 = 47 characters and a terminator. The buffers of the caller hold
  // 50.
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
  // Parameters may be null when the count is 0, as in the log entry for a second response; testing
  // n first keeps them from being read.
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

}  // namespace

extern "C" {

void trace_cdrom(uint8_t kind, uint32_t address, uint32_t value, uint32_t aux) {
  // Returns before claiming a record, so tracing costs one test while diagnostics are off.
  if (!g_cdrom_diag_on) return;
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

void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  if (!out) return;
  CdromDebugSnapshot& d = *out;
  // Fields not assigned below read as zero.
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
  // Shortened at the end of the sector: asking for 100 bytes at offset 2000 of a 2048-byte sector
  // copies 48.
  const int n = size < limit - offset ? size : limit - offset;
  std::memcpy(dst, last_sector_buffer + offset, size_t(n));
  return n;
}

uint64_t cdrom_get_dataready_fires(void) { return s_dataready_fires; }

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

// Must equal the bytes cdrom_snap_emit produces. A field added there changes this number, and
// sections of the old length are then refused.
constexpr uint32_t kCdSnapshotBytes = 4935;
constexpr int32_t kInstantMaxLimit = 4096;

// A working copy, not the stored layout: fields are stored one by one, so padding between them
// does not reach the section.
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
  // One function measures, writes and reads, depending on the visitor, so the three cannot
  // disagree. The order of these calls is the format itself; moving a line makes existing sections
  // decode wrongly.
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

// Copies the live state and turns absolute deadlines into remaining cycles. It changes nothing in
// the controller.
void cdrom_snap_capture(CdSnap& s) {
  s.index_reg = index_reg;
  s.stat_reg = stat_reg;
  s.request_reg = request_reg;
  s.irq_enable = irq_enable;
  s.irq_flag = irq_flag;
  s.intc_latched = cdrom_intc_request_latched;
  s.irq_generation = cdrom_irq_generation;
  s.intc_latched_generation = cdrom_intc_latched_generation;
  // A raise already due is saved as 0 and restored as an unset time. present_cdrom_irq treats that
  // as passed, so an interrupt not yet raised still comes.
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
  // An overdue response is saved as 0 cycles left and becomes due immediately after loading; the
  // active flag keeps it apart from none.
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
  // The current slot's position and size are not refused here, because the commit corrects them.
  // The instant budget must be at least 1, since paced() divides by it.
  return s.index_reg <= 3 && s.irq_flag <= 5 && in_range(s.param_count, 0, 16) && in_range(s.response_read, 0, 16) &&
         in_range(s.response_count, 0, 16) && in_range(s.last_size, 0, kSlotBytes) &&
         in_range(s.queued_count, 0, 16) && in_range(s.instant_max, 1, kInstantMaxLimit);
}

void cdrom_snap_commit(const CdSnap& s) {
  // One time base for all deadlines keeps their distances as they were saved.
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
  // The unsigned comparison rejects negative sizes together with those that are too large; such a
  // slot becomes empty.
  cur.size = uint32_t(s.cur_size) > uint32_t(kSlotBytes) ? 0 : s.cur_size;
  // The size must be settled first, as the position is checked against it.
  cur.pos = (s.cur_pos < 0 || s.cur_pos > cur.size) ? 0 : s.cur_pos;
  s_ring_read = s_ring_write = 0;
  pending_dataready_slot = 0;
  // Not stored in the section; it is set again below if a held data-ready can be presented.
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
  // Negative values count as no time left, so the response is due at once rather than far in the
  // future.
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
    // The newest sector now sits in slot 1, while the guest goes on reading slot 0. The next one
    // read from disc goes to slot 2.
    s_ring_write = 1;
    pending_dataready_slot = 1;
    // With an interrupt still standing the time stays 0, and acknowledge() starts the clock as
    // usual.
    if (irq_flag == 0) pending_present_due = t + kDeferredPresent;
  }

  // Read re-arm. A stream stopped on an audio sector that closed its file
  // resumes where it was, as the drive would keep playing the interleave.
  if (reading || !xa_stream_active || read_cmd != 0) {
    rearm_read_timer();
  } else if ((mode_reg & kModeXa) && last_sector_have_raw && last_sector_raw_mode == 2 &&
             (last_sector_xa_submode & 0x84) == 0x84) {
    // The tested submode bits are 0x80, end of file, and 0x04, audio. The stream resumes as a
    // ReadS one drive period from now.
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
  // The lid's own state is not stored, so it is derived from the status. Shell-open alone means
  // the lid has closed but Getstat has not reported it yet; with the error bit it is still open.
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
  // A writer without a buffer only counts, so the size comes from the same field list as the
  // section.
  PstOut out{pst_writer(nullptr, 0)};
  static CdSnap scratch;  // measuring reads no field
  cdrom_snap_emit(out, scratch);
  return out.c.total;
}

void cdrom_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  static CdSnap s;  // 5 KB: kept off the stack
  cdrom_snap_capture(s);
  // The buffer must offer the full section size, which is the limit handed to the writer here.
  PstOut out{pst_writer(buf, kCdSnapshotBytes)};
  cdrom_snap_emit(out, s);
}

int cdrom_snapshot_read(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0 || length != kCdSnapshotBytes) return 0;
  static CdSnap s;
  PstIn in{pst_reader(bytes, length)};
  cdrom_snap_emit(in, s);
  // Every check comes before wake() and the commit, so a refused section leaves the running
  // controller as it was. The static scratch copy allows one call at a time.
  if (!in.ok() || in.c.total != kCdSnapshotBytes || !cdrom_snap_sound(s)) return 0;
  wake();
  cdrom_snap_commit(s);
  return 1;
}

}  // extern "C"
