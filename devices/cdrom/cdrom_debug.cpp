// CD-ROM diagnostics: the trace ring, the command and sector histories and
// the read stream's timing records with their statistics. The controller
// (cdrom.cpp) fills the records; this module owns the rings and answers the
// readers. Invariants: record k of a ring lives at k mod its size and starts
// with its own sequence number, so a reader can tell an overwritten slot.
// Nothing here is saved or changes emulation.
#include "devices/cdrom/cdrom_debug.h"

#include <cstdio>
#include <cstring>

#include "core/util/big_table.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom_link.h"

extern "C" {
// With this at 0, cdrom_timing_open returns -1 and the probe and stream counters stand still,
// while cdrom_command_claim and cdrom_sector_claim still hand out slots whatever its value.
int32_t g_cdrom_diag_on = 1;
}

namespace {

BigTable<CdromTraceRecord, CDROM_TRACE_RING> cdrom_trace("cdrom trace ring");
BigTable<CdromCommandRecord, CDROM_COMMAND_RING> command_history("cdrom command history");
// Both the number the next claimed record gets and the count claimed since the last clear. Slot
// and stamp derive from it, so it has to go back to 0 together with the ring's contents.
uint64_t command_history_seq = 0;
BigTable<CdromSectorRecord, CDROM_SECTOR_RING> sector_history("cdrom sector history");
uint64_t sector_history_seq = 0;

CdromTimingRecord s_cd_timing[CDROM_TIMING_RING];
// Records ever opened. cdrom_timing_reset leaves it alone, so sequence numbers held by callers
// stay valid across a reset.
uint64_t s_cd_timing_total = 0;
uint64_t s_cd_timing_stream_starts = 0;
// First sequence number that belongs to the current statistics; older records stay readable but
// are not counted.
uint64_t s_cd_timing_reset_seq = 0;
uint64_t s_cd_timing_reset_cycle = 0;
uint64_t s_probe_count[kProbeCount], s_probe_cycles[kProbeCount];

// 33,868,800 CPU cycles per second / 75 sectors per second = 451,584.
constexpr uint64_t kOneSector = 451584;  // a sector period at single speed

// The record of seq while its slot still holds it.
CdromTimingRecord* timing_at(int64_t seq) {
  // Covers the -1 that cdrom_timing_open returns while recording is off, so callers can pass their
  // number on untested.
  if (seq < 0) return nullptr;
  CdromTimingRecord& r = s_cd_timing[uint64_t(seq) % CDROM_TIMING_RING];
  // The total is tested as well because an unused slot 0 is zeroed and would pass for record 0.
  // The stamp catches overwriting: with 5000 opened, number 100 maps to slot 100, which now holds
  // 4196, so the answer is null.
  return (uint64_t(seq) < s_cd_timing_total && r.seq == uint64_t(seq)) ? &r : nullptr;
}

}  // namespace

// Dynamic initialization runs in definition order within a file, so this has to stay below
// cdrom_trace, whose data() it calls.
CdromTraceRing g_cdrom_trace_ring = {cdrom_trace.data(), 0};

// Stamps the next slot and hands it out for filling. Apart from seq it still holds the record it
// replaces, so the caller has to write every field it wants meaningful.
CdromCommandRecord* cdrom_command_claim() {
  CdromCommandRecord* r = &command_history[command_history_seq % CDROM_COMMAND_RING];
  r->seq = command_history_seq++;
  return r;
}

CdromSectorRecord* cdrom_sector_claim() {
  CdromSectorRecord* r = &sector_history[sector_history_seq % CDROM_SECTOR_RING];
  r->seq = sector_history_seq++;
  return r;
}

// Starts a record and returns its number, the key for the later flag, arm and raise calls. Those
// calls do nothing once the ring has wrapped over the record.
int64_t cdrom_timing_open(uint64_t due, uint64_t actual, uint32_t frame, int32_t lba) {
  if (!g_cdrom_diag_on) return -1;
  const uint64_t seq = s_cd_timing_total++;
  CdromTimingRecord& r = s_cd_timing[seq % CDROM_TIMING_RING];
  // The previous occupant's flags must go, since later calls only OR bits in and the statistics
  // trust armed and raised by their flags.
  r = CdromTimingRecord{};
  r.seq = seq;
  r.due = due;
  r.actual = actual;
  r.frame = frame;
  r.lba = lba;
  return int64_t(seq);
}

void cdrom_timing_flag(int64_t seq, uint8_t flags) {
  if (CdromTimingRecord* r = timing_at(seq)) r->flags |= flags;
}

void cdrom_timing_arm(int64_t seq, uint64_t cycle) {
  if (CdromTimingRecord* r = timing_at(seq)) {
    r->flags |= CDROM_TIMING_ARMED;
    r->armed = cycle;
  }
}

// The flag marks the cycle as valid, as a raised value of 0 alone could not tell an unset time
// from cycle 0. A repeated call overwrites the time.
void cdrom_timing_raise(int64_t seq, uint64_t cycle) {
  if (CdromTimingRecord* r = timing_at(seq)) {
    r->flags |= CDROM_TIMING_RAISED;
    r->raised = cycle;
  }
}

// The probe indexes both arrays unchecked, so it must be below kProbeCount.
void cdrom_timing_probe(CdromProbe probe, uint64_t cycles) {
  if (!g_cdrom_diag_on) return;
  ++s_probe_count[probe];
  s_probe_cycles[probe] += cycles;
}

void cdrom_timing_note_stream_start() {
  if (g_cdrom_diag_on) ++s_cd_timing_stream_starts;
}

extern "C" {

// The count can exceed the ring size; the newest record then sits at (count - 1) mod
// CDROM_TRACE_RING. A count of 0 means no slot is valid.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out) {
  if (out) *out = cdrom_trace.data();
  return g_cdrom_trace_ring.seq;
}
void cdrom_debug_clear_trace(void) {
  std::memset(cdrom_trace.data(), 0, cdrom_trace.bytes());
  g_cdrom_trace_ring.seq = 0;
}
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out) {
  if (out) *out = command_history.data();
  return command_history_seq;
}
void cdrom_debug_clear_command_history(void) {
  std::memset(command_history.data(), 0, command_history.bytes());
  command_history_seq = 0;
}
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out) {
  if (out) *out = sector_history.data();
  return sector_history_seq;
}
void cdrom_debug_clear_sector_history(void) {
  std::memset(sector_history.data(), 0, sector_history.bytes());
  sector_history_seq = 0;
}

// Starts a new statistics window by moving its start mark to the current total. The timing records
// themselves are kept, and cdrom_timing_record can still fetch them.
void cdrom_timing_reset(void) {
  s_cd_timing_stream_starts = 0;
  std::memset(s_probe_count, 0, sizeof s_probe_count);
  std::memset(s_probe_cycles, 0, sizeof s_probe_cycles);
  s_cd_timing_reset_seq = s_cd_timing_total;
  s_cd_timing_reset_cycle = psx_cycle_count;
}

uint64_t cdrom_timing_total(void) { return s_cd_timing_total; }

int cdrom_timing_record(int64_t seq, CdromTimingRecord* out) {
  if (!out || seq == -1 || seq < 0) return 0;
  // With 5000 opened and 4096 slots, numbers 0 to 903 are gone.
  if (s_cd_timing_total > CDROM_TIMING_RING && uint64_t(seq) < s_cd_timing_total - CDROM_TIMING_RING) return 0;
  const CdromTimingRecord* r = timing_at(seq);
  if (!r) return 0;
  *out = *r;
  return 1;
}

int cdrom_timing_stats_json(char* buffer, int size) {
  if (!buffer) return 0;
  if (size <= 0) return 1;
  typedef unsigned long long ull;
  const uint64_t total = s_cd_timing_total;
  const uint64_t window_start = total > CDROM_TIMING_RING ? total - CDROM_TIMING_RING : 0;
  // Starts at the later of the reset mark and the oldest surviving record. With 5000 opened and a
  // reset at 300, the window starts at 904, so the scan does too.
  const uint64_t first = s_cd_timing_reset_seq > window_start ? s_cd_timing_reset_seq : window_start;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
  uint64_t pended = 0, lost = 0, refills = 0, earliest_due = 0, latest_actual = 0;
  for (uint64_t seq = first; seq < total; ++seq) {
    const CdromTimingRecord& r = s_cd_timing[seq % CDROM_TIMING_RING];
    // Records without the data flag add nothing below, yet still count in "records", which is
    // taken from sequence numbers.
    if (r.seq != seq || !(r.flags & CDROM_TIMING_DATA)) continue;
    if (data == 0 || r.due < earliest_due) earliest_due = r.due;
    if (data == 0 || r.actual > latest_actual) latest_actual = r.actual;
    ++data;
    // Early sectors are counted apart, which also keeps the unsigned subtraction below from
    // wrapping.
    if (r.actual < r.due) {
      ++early;
    } else {
      const uint64_t l = r.actual - r.due;
      if (l == 0) {
        ++exact;
        ++bins[0];
      } else {
        ++late;
        late_sum += l;
        // Bin 0 is exact; the others hold 1 to 64, 65 to 1024, 1025 to 5000 and more than 5000
        // cycles. A sector 70 cycles late lands in bin 2.
        ++bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4];
      }
      if (l > late_max) late_max = l;
    }
    if (r.flags & CDROM_TIMING_ARMED) {
      // A time before the sector's actual cycle counts as a delay of 0 instead of wrapping to a
      // huge value.
      const uint64_t d = r.armed >= r.actual ? r.armed - r.actual : 0;
      ++armed;
      arm_sum += d;
      if (d > arm_max) arm_max = d;
    }
    if (r.flags & CDROM_TIMING_RAISED) {
      const uint64_t d = r.raised >= r.actual ? r.raised - r.actual : 0;
      ++exposed;
      exp_sum += d;
      if (d > exp_max) exp_max = d;
      if (d > kOneSector) ++over;
    }
    if (r.flags & CDROM_TIMING_DEFERRED) ++pended;
    if (r.flags & CDROM_TIMING_LOST) ++lost;
    if (r.flags & CDROM_TIMING_DMA) ++refills;
  }
  const uint64_t records = total - s_cd_timing_reset_seq;
  // With 5000 opened and a reset at 300, 4700 records belong to the window and 604 of them are
  // overwritten.
  const uint64_t dropped = records > CDROM_TIMING_RING ? records - CDROM_TIMING_RING : 0;
  const uint64_t span = data ? (latest_actual > earliest_due ? latest_actual - earliest_due : 0) : 0;
  const uint64_t window = psx_cycle_count - s_cd_timing_reset_cycle;
  uint64_t upper = 0;
  for (int i = 0; i < kProbeCount; ++i) upper += s_probe_cycles[i];
  // Averages over nothing are 0.
  auto avg = [](uint64_t sum, uint64_t n) { return ull(n ? sum / n : 0); };
  // snprintf returns the full length even when it cuts the text, so a result of size or more means
  // truncated output.
  return std::snprintf(
      buffer, size_t(size),
      "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
      "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
      "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
      "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
      "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
      "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
      "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
      "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
      ull(s_cd_timing_stream_starts), ull(records), ull(dropped), ull(data), ull(exact), ull(early), ull(late),
      avg(late_sum, late), ull(late_max), ull(bins[0]), ull(bins[1]), ull(bins[2]), ull(bins[3]), ull(bins[4]),
      ull(armed), avg(arm_sum, armed), ull(arm_max), ull(exposed), avg(exp_sum, exposed), ull(exp_max), ull(over),
      ull(pended), ull(lost), ull(refills), ull(span), ull(window), ull(s_probe_count[kProbeReadStart]),
      ull(s_probe_cycles[kProbeReadStart]), ull(s_probe_count[kProbePause]), ull(s_probe_cycles[kProbePause]),
      ull(s_probe_count[kProbeSeek]), ull(s_probe_cycles[kProbeSeek]), ull(s_probe_count[kProbeMotor]),
      ull(s_probe_cycles[kProbeMotor]), ull(s_probe_count[kProbeStop]), ull(s_probe_cycles[kProbeStop]), ull(upper));
}

}  // extern "C"
