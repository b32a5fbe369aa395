// The parity trace (one guest thread's kernel transitions with six watched
// words and their last writers) and the device trace (every interrupt
// source event), with their readers. Both are opt-in: the front end arms
// them from the environment, or the debug commands do.
#pragma once

#include <stdint.h>

#include "core/hooks/diag_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARITY_TRACE_CAP 131072u
#define DEVICE_TRACE_CAP 1048576u

typedef struct ParityTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp, epc, state, target;
  uint32_t w[6];
  uint32_t wwpc[6];
  uint64_t wwcy[6];
  uint32_t wwf[6];
  uint32_t wwt[6];
} ParityTraceRecord;

typedef struct DeviceTraceRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t source;
  uint32_t detail;
} DeviceTraceRecord;


void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count);
void parity_trace_arm(int on);
int parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
uint64_t parity_trace_reads_total(void);
void parity_trace_reset(void);
const char* parity_kind_str(uint32_t kind);
void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc);
uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count);
uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count);

void device_trace_arm(int on);
int device_trace_is_armed(void);
uint64_t device_trace_total(void);
void device_trace_reset(void);
const char* device_source_str(uint32_t source);
uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count);

void handle_parity_ctl(int id, const char* req);
void handle_parity_dump(int id, const char* req);
void handle_devtrace_ctl(int id, const char* req);
void handle_devtrace_dump(int id, const char* req);

#ifdef __cplusplus
}
#endif
