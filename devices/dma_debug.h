// Recorders of the DMA diagnostics: the register trace, the CD-ROM transfer
// history, the CD DMA log and the GPU list statistics. The controller calls
// them at the moments they describe; they never change emulation state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMA_TRACE_START 0x53u     // 'S'
#define DMA_TRACE_COMPLETE 0x43u  // 'C'

// 'S' or 'C' record of channel ch (count: words for 'S', else 0) with the
// DICR (read-back form) and I_STAT seen on entry.
void trace_dma(uint32_t kind, int32_t ch, uint32_t count, uint32_t dicr_before, uint32_t istat_before);
// 'W' record of a DICR store.
void trace_dma_dicr_write(uint32_t value, uint32_t lane_mask, uint32_t dicr_before, uint32_t istat_before);
void dma_debug_clear_trace(void);

// CD-ROM transfer history: open at a start, one note per word, close at the
// end (completed 1) or at a cancel (completed 0).
void start_cdrom_dma_capture(uint32_t requested_words);
void cdrom_dma_capture_word(uint32_t word);
void finish_cdrom_dma_capture(uint32_t final_addr, int completed);
void dma_debug_clear_cdrom_history(void);
// Which disc position landed where.
void cd_dma_log_append(int32_t lba, uint32_t addr, uint32_t length);

// GPU linked-list statistics.
void gpu_ot_stats_walk_started(void);
void gpu_ot_stats_walk_dropped(void);
void gpu_ot_stats_chcr_read(int walk_active);
void gpu_ot_stats_walk_completed(uint32_t nodes, uint32_t steps);
void gpu_ot_stats_walk_cancelled(uint32_t nodes, uint32_t steps, uint32_t chcr_written);

#ifdef __cplusplus
}
#endif
