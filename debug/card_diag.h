// Memory-card diagnostics: the card read summary (first 32 sector reads
// since a reset), the one-shot card data-write watch with its ring, the
// card-manager trace ring (no producer yet), and the debug commands over
// them and the serial port's card rings.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CARD_READ_SUMMARY_CAP 32u
#define CARD_DATA_WRITES_CAP 4096u
#define CARD_MGR_TRACE_CAP 65536u

typedef struct CardReadSummaryRecord {
  uint64_t seq;
  uint64_t cyc;
  uint32_t current_func;
  uint32_t last_store_pc;
  uint16_t sector;
  uint8_t slot, cmd, checksum, data_idx;
  uint32_t dest_ram;
  uint8_t data_peek[16];
} CardReadSummaryRecord;

typedef struct CardDataWriteRecord {
  uint64_t seq;
  uint64_t cyc;
  uint32_t addr, store_pc, func, value;
  uint16_t mc_state;
  uint8_t mc_idx, width, slot;
} CardDataWriteRecord;

typedef struct CardMgrTraceRecord {
  uint64_t seq;
  uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1;
  uint32_t frame;
  uint32_t words[24];
  uint32_t rep;
  uint8_t src;
} CardMgrTraceRecord;

int card_read_summary_get(CardReadSummaryRecord** out);
void card_read_summary_reset(void);
void card_read_summary_set_dest(uint32_t dest_ram);
int card_data_writes_get(CardDataWriteRecord** ring, uint64_t* seq, int32_t* head);
void card_data_writes_reset(void);
// Test seam: appends one card-manager record as a producer would.
void card_mgr_trace_push_for_test(const CardMgrTraceRecord* r);

void handle_mc_status(int id, const char* req);
void handle_card_buffer_dump(int id, const char* req);
void handle_card_read_summary(int id, const char* req);
void handle_card_read_summary_reset(int id, const char* req);
void handle_card_data_writes(int id, const char* req);
void handle_card_data_writes_reset(int id, const char* req);
void handle_card_txn_dump(int id, const char* req);
void handle_card_handoff(int id, const char* req);
void handle_card_trace_dump(int id, const char* req);
void handle_card_mgr_trace(int id, const char* req);
void handle_card_mgr_clear(int id, const char* req);

#ifdef __cplusplus
}
#endif
