// Autocapture: once per presented frame, decides whether enough new guest
// code was interpreted to snapshot RAM for the code provider, writes the
// snapshot on a background thread and asks the provider to build from it.
#pragma once

#include <stdint.h>

#include "runcode/overlay_capture.h"

#ifdef __cplusplus
extern "C" {
#endif

void overlay_autocapture_set_enabled(int on);
void overlay_autocapture_tick(void);
void overlay_autocapture_shutdown(void);
// Joins a running writer and hands over the job (waiting or written); null
// when there is none. Used at shutdown.
CaptureSnapshot* overlay_autocapture_take_job(void);

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
const char* overlay_autocapture_gate_name(void);
const char* overlay_autocapture_gate_name_of(int gate);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int* active, int* write_state, int* job_pending, uint32_t* job_retries,
                                   int* request_pending, uint32_t* request_attempts);

#ifdef __cplusplus
}
#endif
