// Empty starvation hooks: the cycle service, the serial port and the debug
// server call them, and nothing is recorded in this build.
#include "core/util/starvation_ring.h"

extern "C" {

void starvation_ring_record(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_watchdog_check(void) {}
void starvation_ring_dump(void) {}
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
uint64_t starvation_ring_total(void) { return 0; }
int starvation_ring_get(uint64_t, StarvationRingRecord*) { return 0; }

}  // extern "C"
