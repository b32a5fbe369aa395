// DMA diagnostics: the register trace ring, the CD-ROM transfer history,
// the CD DMA log and the GPU linked-list statistics. State: those four
// stores and the open history entry. Invariants: record k of a ring sits at
// k mod its size and starts with its sequence number; the open entry is
// copied into the history only when it closes. None of it is saved or
// influences emulation. It reads the CD-ROM's snapshot below it for the
// transfer history; nothing below calls up into it.
#include "devices/dma/dma_debug.h"

#include <cstring>

#include "core/util/big_table.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/dma/dma.h"
#include "devices/dma/dma_link.h"

extern "C" {
// Gates the recording functions: while it is 0 they return at once, so sequence numbers and
// statistics stand still. The getters and the clear functions ignore it, and records already
// stored stay readable.
int32_t g_dma_debug_on = 1;
}

namespace {

BigTable<DmaTraceRecord, DMA_TRACE_RING> dma_trace("DMA trace ring");
// Sequence number the next record will take, which is also the number claimed since the last
// clear.
uint64_t dma_trace_seq = 0;

BigTable<CdromDmaHistoryEntry, DMA_CDROM_HISTORY_RING> cdrom_dma_history("cdrom DMA history");
uint64_t cdrom_dma_history_seq = 0;
CdromDmaHistoryEntry cdrom_dma_active_entry;
// 1 between start_cdrom_dma_capture and the finish that files the entry; words arriving while it
// is 0 are ignored.
uint8_t cdrom_dma_history_active = 0;

// Holds no sequence number of its own, so cd_dma_log_get_entry works out from cd_dma_log_total
// whether a slot still belongs to the requested one.
struct CdDmaLogEntry {
  int32_t lba;
  uint32_t addr;
  uint32_t length;
};
BigTable<CdDmaLogEntry, DMA_CD_LOG_RING> cd_dma_log("cd DMA log");
uint16_t cd_dma_log_head = 0;
uint32_t cd_dma_log_total = 0;

GpuOtStats gpu_ot_stats;
uint64_t gpu_ot_start_cycle = 0;
// CHCR reads seen since the current walk started; copied into the cancel record if the walk is cut
// short.
uint32_t gpu_ot_polls_this_walk = 0;

// Takes the next slot, overwriting the oldest record once the ring is full. The slot is zeroed
// first, so fields a caller leaves unset read as 0 rather than as leftovers. The mask equals a
// modulo only while DMA_TRACE_RING is a power of two.
DmaTraceRecord& trace_claim() {
  DmaTraceRecord& r = dma_trace[dma_trace_seq & (DMA_TRACE_RING - 1)];
  std::memset(&r, 0, sizeof r);
  r.seq = dma_trace_seq++;
  r.frame = uint32_t(s_frame_count);
  r.dpcr = dma_get_dpcr();
  r.func = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
  return r;
}

// Shared by completed and cancelled walks, so the maxima cover both. The duration is measured from
// the cycle stored by gpu_ot_stats_walk_started.
void walk_end_values(uint32_t nodes, uint32_t steps) {
  GpuOtStats& s = gpu_ot_stats;
  s.nodes_last = nodes;
  s.words_last = steps;
  s.cycles_last = psx_cycle_count - gpu_ot_start_cycle;
  if (s.nodes_last > s.nodes_max) s.nodes_max = s.nodes_last;
  if (s.words_last > s.words_max) s.words_max = s.words_last;
  if (s.cycles_last > s.cycles_max) s.cycles_max = s.cycles_last;
}

}  // namespace

extern "C" {

// The caller samples DICR and I_STAT before its change and calls this afterwards, because the
// "after" values are read here.
void trace_dma(uint32_t kind, int32_t ch, uint32_t count, uint32_t dicr_before, uint32_t istat_before) {
  if (!g_dma_debug_on) return;
  DmaTraceRecord& r = trace_claim();
  r.kind = kind;
  r.channel = ch;
  r.count = kind == DMA_TRACE_START ? count : 0;
  // For a channel outside 0..6 the three registers keep the zeros from trace_claim.
  if (ch >= 0 && ch < 7) dma_debug_channel_regs(ch, &r.madr, &r.bcr, &r.chcr);
  r.dicr_before = dicr_before;
  r.dicr_after = dma_get_dicr();
  r.istat_before = istat_before;
  r.istat_after = psx_i_stat;
}

void trace_dma_dicr_write(uint32_t value, uint32_t lane_mask, uint32_t dicr_before, uint32_t istat_before) {
  if (!g_dma_debug_on) return;
  DmaTraceRecord& r = trace_claim();
  r.kind = DMA_TRACE_DICR_WRITE;
  r.channel = -1;
  r.reg_addr = 0x1F8010F4u;
  r.value = value;
  r.lane_mask = lane_mask;
  r.dicr_before = dicr_before;
  r.dicr_after = dma_get_dicr();
  r.istat_before = istat_before;
  r.istat_after = psx_i_stat;
}

// Hands out the live ring, not a copy. The return value counts records claimed, so it can exceed
// the ring size; the newest is at (result - 1) modulo that size.
uint64_t dma_debug_get_trace(const DmaTraceRecord** out) {
  if (out) *out = dma_trace.data();
  return dma_trace_seq;
}

void dma_debug_clear_trace(void) {
  std::memset(dma_trace.data(), 0, dma_trace.bytes());
  dma_trace_seq = 0;
}

void start_cdrom_dma_capture(uint32_t requested_words) {
  if (!g_dma_debug_on) return;
  CdromDebugSnapshot snap;
  cdrom_debug_snapshot(&snap);
  CdromDmaHistoryEntry& e = cdrom_dma_active_entry;
  std::memset(&e, 0, sizeof e);
  // The number is used up on opening, so the total from dma_debug_get_cdrom_history includes an
  // entry that is not in the ring yet.
  e.seq = cdrom_dma_history_seq++;
  e.frame_start = uint32_t(s_frame_count);
  uint32_t madr = 0;
  dma_debug_channel_regs(3, &madr, &e.bcr, &e.chcr);
  // Keeps a word-aligned offset within 2 MB: 0x80012346 becomes 0x00012344. The final address
  // starts out equal and is replaced on finish.
  e.start_addr = e.final_addr = madr & 0x1FFFFCu;
  e.requested_words = requested_words;
  e.dpcr = dma_get_dpcr();
  e.dicr_start = dma_get_dicr();
  e.i_stat_start = psx_i_stat;
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.lba = snap.last_sector_lba;
  // Falls back to the last sector's size when the snapshot reports no current one.
  e.sector_size = snap.sector_size > 0 ? snap.sector_size : snap.last_sector_size;
  e.sector_read_pos_start = snap.sector_pos;
  e.mode = snap.last_sector_mode ? snap.last_sector_mode : snap.mode_reg;
  e.sector_available_start = uint8_t(snap.sector_available);
  cdrom_dma_history_active = 1;
}

// Keeps both ends of the transfer. After 20 words, numbered 0 to 19, first_words holds 0..15 and
// last_words holds 4..19, while moved_words is 20.
void cdrom_dma_capture_word(uint32_t word) {
  if (!g_dma_debug_on || !cdrom_dma_history_active) return;
  CdromDmaHistoryEntry& e = cdrom_dma_active_entry;
  if (e.first_count < 16) e.first_words[e.first_count++] = word;
  if (e.last_count < 16) {
    e.last_words[e.last_count++] = word;
  } else {
    // Drops the oldest word by sliding the other 15 down; the ranges overlap, which memmove allows
    // and memcpy does not.
    std::memmove(e.last_words, e.last_words + 1, sizeof e.last_words - sizeof e.last_words[0]);
    e.last_words[15] = word;
  }
  ++e.moved_words;
}

void finish_cdrom_dma_capture(uint32_t final_addr, int completed) {
  if (!g_dma_debug_on || !cdrom_dma_history_active) return;
  CdromDebugSnapshot snap;
  cdrom_debug_snapshot(&snap);
  CdromDmaHistoryEntry& e = cdrom_dma_active_entry;
  e.frame_end = uint32_t(s_frame_count);
  e.final_addr = final_addr;
  e.dicr_end = dma_get_dicr();
  e.i_stat_end = psx_i_stat;
  e.completed = completed ? 1 : 0;
  e.sector_read_pos_end = snap.sector_pos;
  e.sector_available_end = uint8_t(snap.sector_available);
  // Filed under the number taken at the start, so the slot matches e.seq.
  cdrom_dma_history[e.seq & (DMA_CDROM_HISTORY_RING - 1)] = e;
  cdrom_dma_history_active = 0;
}

uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryEntry** out) {
  if (out) *out = cdrom_dma_history.data();
  return cdrom_dma_history_seq;
}

// Also discards an open entry, so a later finish files nothing until another capture starts.
void dma_debug_clear_cdrom_history(void) {
  std::memset(cdrom_dma_history.data(), 0, cdrom_dma_history.bytes());
  std::memset(&cdrom_dma_active_entry, 0, sizeof cdrom_dma_active_entry);
  cdrom_dma_history_active = 0;
  cdrom_dma_history_seq = 0;
}

void cd_dma_log_append(int32_t lba, uint32_t addr, uint32_t length) {
  if (!g_dma_debug_on) return;
  cd_dma_log[cd_dma_log_head] = {lba, addr, length};
  ++cd_dma_log_head;  // wraps at the ring's size
  ++cd_dma_log_total;
}

uint32_t cd_dma_log_get_total(void) { return cd_dma_log_total; }

// Only the newest DMA_CD_LOG_RING entries can be read: with a total of ring size + 5, sequence
// numbers 0 to 4 are gone and 5 is the oldest. For an unavailable number only lba_out is written,
// as -1; the address and length outputs stay untouched, so callers must test the LBA first.
void cd_dma_log_get_entry(uint32_t seq, int32_t* lba_out, uint32_t* addr_out, uint32_t* len_out) {
  const uint32_t total = cd_dma_log_total;
  if (seq < total && (total <= DMA_CD_LOG_RING || seq >= total - DMA_CD_LOG_RING)) {
    const CdDmaLogEntry& e = cd_dma_log[seq & (DMA_CD_LOG_RING - 1)];
    if (lba_out) *lba_out = e.lba;
    if (addr_out) *addr_out = e.addr;
    if (len_out) *len_out = e.length;
  } else if (lba_out) {
    *lba_out = -1;
  }
}

void gpu_ot_stats_walk_started(void) {
  if (!g_dma_debug_on) return;
  ++gpu_ot_stats.starts;
  gpu_ot_polls_this_walk = 0;
  gpu_ot_start_cycle = psx_cycle_count;
}

// Leaves the start cycle and poll count alone, so the figures of a walk in progress are not
// disturbed.
void gpu_ot_stats_walk_dropped(void) {
  if (g_dma_debug_on) ++gpu_ot_stats.starts_dropped;
}

void gpu_ot_stats_chcr_read(int walk_active) {
  if (!g_dma_debug_on) return;
  ++gpu_ot_stats.reads_total;
  if (walk_active) {
    ++gpu_ot_stats.reads_in_walk;
    ++gpu_ot_polls_this_walk;
  }
}

void gpu_ot_stats_walk_completed(uint32_t nodes, uint32_t steps) {
  if (!g_dma_debug_on) return;
  ++gpu_ot_stats.completes;
  walk_end_values(nodes, steps);
}

void gpu_ot_stats_walk_cancelled(uint32_t nodes, uint32_t steps, uint32_t chcr_written) {
  if (!g_dma_debug_on) return;
  // Must run before the record is filled, since c.cycles is taken from the cycles_last it
  // computes.
  walk_end_values(nodes, steps);
  GpuOtStats& s = gpu_ot_stats;
  // Eight slots reused in turn: the ninth cancel, with the count at 8, lands in slot 0 again.
  GpuOtCancelRecord& c = s.cancel_ring[s.cancel_ring_count & 7];
  c.pc = g_debug_last_store_pc;
  c.chcr = chcr_written;
  c.nodes = nodes;
  c.words = steps;
  // The record's field is 32 bits wide, so a longer duration is clamped instead of wrapping:
  // 0x100000005 is stored as 0xFFFFFFFF, not 5.
  c.cycles = s.cycles_last > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(s.cycles_last);
  c.polls = gpu_ot_polls_this_walk;
  ++s.cancel_ring_count;
  ++s.cancels;
}

GpuOtStats* dma_debug_get_gpu_ot_stats(GpuOtStats* dst) {
  if (!dst) return nullptr;
  *dst = gpu_ot_stats;
  // Set after the structure copy, which would otherwise overwrite them. Both are sampled at the
  // time of the call and go only into the caller's copy.
  dst->initiator_pc = dma_debug_initiator_pc(2);
  dst->active = uint8_t(dma_debug_walk_active());
  return dst;
}

}  // extern "C"
