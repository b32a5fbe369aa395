// Recorders of the DMA diagnostics: the register trace, the CD-ROM transfer
// history, the CD DMA log and the GPU list statistics, and the getters the
// debug server reads them through. The controller calls the recorders at
// the moments they describe; they never change emulation state and are not
// part of any savestate.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMA_TRACE_START 0x53u     // 'S'
#define DMA_TRACE_COMPLETE 0x43u  // 'C'
#define DMA_TRACE_DICR_WRITE 0x57u  // 'W'
#define DMA_TRACE_RING 16384u
#define DMA_CDROM_HISTORY_RING 8192u
#define DMA_CD_LOG_RING 65536u

// Recording switch, on by default. Off, every recorder returns after one
// test of this flag; the getters keep working on what was recorded.
extern int32_t g_dma_debug_on;

typedef struct DmaTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;
  int32_t channel;  // -1 for 'W'
  uint32_t count;
  uint32_t reg_addr;
  uint32_t value;
  uint32_t lane_mask;
  uint32_t madr;
  uint32_t bcr;
  uint32_t chcr;
  uint32_t dpcr;
  uint32_t dicr_before;
  uint32_t dicr_after;
  uint32_t istat_before;
  uint32_t istat_after;
  uint32_t func;
  uint32_t store_pc;
} DmaTraceRecord;

typedef struct CdromDmaHistoryEntry {
  uint64_t seq;
  uint32_t frame_start;
  uint32_t frame_end;
  uint32_t start_addr;
  uint32_t final_addr;
  uint32_t requested_words;
  uint32_t moved_words;
  uint32_t bcr;
  uint32_t chcr;
  uint32_t dpcr;
  uint32_t dicr_start;
  uint32_t dicr_end;
  uint32_t i_stat_start;
  uint32_t i_stat_end;
  uint32_t func;
  uint32_t pc;
  int32_t lba;
  int32_t sector_size;
  int32_t sector_read_pos_start;
  int32_t sector_read_pos_end;
  uint8_t mode;
  uint8_t sector_available_start;
  uint8_t sector_available_end;
  uint8_t completed;
  uint8_t first_count;
  uint8_t last_count;
  uint32_t first_words[16];
  uint32_t last_words[16];
} CdromDmaHistoryEntry;

typedef struct GpuOtCancelRecord {
  uint32_t pc;
  uint32_t chcr;
  uint32_t nodes;
  uint32_t words;
  uint32_t cycles;
  uint32_t polls;
} GpuOtCancelRecord;

typedef struct GpuOtStats {
  uint64_t starts;
  uint64_t starts_dropped;
  uint64_t completes;
  uint64_t cancels;
  uint32_t nodes_last;
  uint32_t nodes_max;
  uint32_t words_last;
  uint32_t words_max;
  uint64_t cycles_last;
  uint64_t cycles_max;
  uint8_t active;
  uint64_t reads_total;
  uint64_t reads_in_walk;
  uint32_t initiator_pc;
  uint32_t cancel_ring_count;
  GpuOtCancelRecord cancel_ring[8];
} GpuOtStats;

typedef struct DmaDebugChannel {
  uint32_t madr, bcr, chcr, active, remaining_words, cycles_accum;
} DmaDebugChannel;

typedef struct DmaDebugState {
  uint32_t dpcr;
  uint32_t dicr;
  DmaDebugChannel ch[7];
} DmaDebugState;

// 'S' or 'C' record of channel ch (count: words for 'S', else 0) with the
// DICR (read-back form) and I_STAT seen on entry.
void trace_dma(uint32_t kind, int32_t ch, uint32_t count, uint32_t dicr_before, uint32_t istat_before);
// 'W' record of a DICR store.
void trace_dma_dicr_write(uint32_t value, uint32_t lane_mask, uint32_t dicr_before, uint32_t istat_before);
uint64_t dma_debug_get_trace(const DmaTraceRecord** out);
void dma_debug_clear_trace(void);

// CD-ROM transfer history: open at a start, one note per word, close at the
// end (completed 1) or at a cancel (completed 0).
void start_cdrom_dma_capture(uint32_t requested_words);
void cdrom_dma_capture_word(uint32_t word);
void finish_cdrom_dma_capture(uint32_t final_addr, int completed);
uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryEntry** out);
void dma_debug_clear_cdrom_history(void);

// Which disc position landed where.
void cd_dma_log_append(int32_t lba, uint32_t addr, uint32_t length);
uint32_t cd_dma_log_get_total(void);
// Entries older than the last 65,536 set *lba_out to -1 and nothing else.
void cd_dma_log_get_entry(uint32_t seq, int32_t* lba_out, uint32_t* addr_out, uint32_t* len_out);

// GPU linked-list statistics.
void gpu_ot_stats_walk_started(void);
void gpu_ot_stats_walk_dropped(void);
void gpu_ot_stats_chcr_read(int walk_active);
void gpu_ot_stats_walk_completed(uint32_t nodes, uint32_t steps);
void gpu_ot_stats_walk_cancelled(uint32_t nodes, uint32_t steps, uint32_t chcr_written);
GpuOtStats* dma_debug_get_gpu_ot_stats(GpuOtStats* dst);

// The live controller as a flat record (defined by the controller).
void dma_debug_get_state(DmaDebugState* dst);

#ifdef __cplusplus
}

static_assert(sizeof(DmaTraceRecord) == 80, "trace record");
static_assert(sizeof(GpuOtCancelRecord) == 24, "cancel record");
static_assert(__builtin_offsetof(GpuOtStats, nodes_max) == 36, "nodes_max");
static_assert(__builtin_offsetof(GpuOtStats, words_max) == 44, "words_max");
static_assert(__builtin_offsetof(GpuOtStats, cycles_max) == 56, "cycles_max");
static_assert(sizeof(DmaDebugState) == 8 + 7 * 24, "state record");
#endif
