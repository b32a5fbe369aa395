// Starvation ring and watchdog hooks. They are empty in this build: the ring
// always reads as empty and the watchdog never fires.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StarvationRingRecord {
  uint64_t seq;
  uint64_t cycle;
  uint64_t us;
  uint32_t func;
  uint32_t store_pc;
  uint32_t kind;
  uint32_t in_exc;
} StarvationRingRecord;

void starvation_ring_record(int32_t kind, uint32_t byte, uint32_t extra, uint32_t ctrl,
                            uint32_t stat, uint32_t shift);
void starvation_watchdog_heartbeat(void);
void starvation_watchdog_check(void);
void starvation_ring_dump(void);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(void);
uint64_t starvation_ring_total(void);
int starvation_ring_get(uint64_t seq, StarvationRingRecord* out);

#ifdef __cplusplus
}
#endif
