// MDEC: the macroblock decoder behind ports 0x1F801820 (data) and
// 0x1F801824 (status on reads, control on writes), fed and drained by DMA
// channels 0 and 1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t value);

int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count);

void mdec_debug_dma_in_start(uint32_t address);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
void mdec_debug_dma_out_start(uint32_t address);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);

uint32_t mdec_get_decode_count(void);
int mdec_recently_active(uint32_t n);
int64_t mdec_color_age_cycles(void);

typedef struct MdecDebugState {
  uint32_t command, expected_halfwords, input_count, output_size, output_pos, output_depth, output_signed,
      output_bit15, busy, input_full, enable_dma_in, enable_dma_out, last_status, decode_macroblocks,
      decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end, dma_in_words, dma_out_words,
      dma_read_underflows;
} MdecDebugState;

typedef struct MdecTraceRecord {
  uint64_t seq;
  uint32_t frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos,
      decode_macroblocks, decode_blocks, decode_stop_reason, dma_read_underflows;
} MdecTraceRecord;

void mdec_debug_get_state(MdecDebugState* out);
uint64_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(uint64_t seq_lo, uint64_t seq_hi, MdecTraceRecord* out, uint32_t count);
void mdec_debug_clear(void);
// Switches the event trace on or off (off at start: a debug client asks for
// it). Clearing the trace leaves the switch as it is.
void mdec_debug_set_trace(int on);

void mdec_init(void);
uint32_t mdec_snapshot_bytes(void);
void mdec_snapshot_write(uint8_t* buf);
int mdec_snapshot_read(const uint8_t* buf, uint32_t len);

// Conversion of 8 pixels of one macroblock row to 24-bit output: 8 Y
// samples, the 4 Cr and 4 Cb samples under them. Vectorised; the decoder
// checks it against the per-pixel definition at every initialisation.
void mdec_encode_row24_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, int output_signed,
                            uint8_t* out24);

#ifdef __cplusplus
}
#endif
