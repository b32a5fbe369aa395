// The event ring (timed machine events that decide when interrupts reach the
// guest) and the latency ring (four host stamps per presented frame), with
// their readers. The recorders the machine and host call are declared in
// core/hooks/diag_hooks.h, host/frame/frame_calls.h and host/frame/present_hooks.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_RING_CAP 65536u
#define LATENCY_RING_CAP 4096u

typedef struct EventRingEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t pc;
  uint32_t func;
  uint32_t ovl;
  uint32_t istat;
  uint32_t imask;
  uint32_t aux;
  uint16_t kind;
  uint8_t mode;
  uint8_t detail;
} EventRingEntry;

typedef struct LatencyRingFrame {
  uint64_t input, paced, swap_begin, swap_end, frame;
} LatencyRingFrame;

void event_ring_clear(void);
uint64_t event_ring_total(void);
// Null path writes "event_ring.json". Records written, or -1.
int event_ring_dump_file(const char* path);
// {"total":T,"events":[...]} of the last n records (n <= 0: 256).
int event_ring_dump_json(char* buf, int size, int n);

void latency_ring_frame_begin(void);
void latency_ring_mark(int which);
void latency_ring_restamp_input(void);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
int latency_ring_summary_json(char* buf, int size, int window);
int latency_ring_dump_json(char* buf, int size, int count);
// Test seam: the stamps of frame slot head-1 set as given (0 leaves a mark
// missing) after a frame begins.
void latency_ring_inject_for_test(uint64_t input, uint64_t paced, uint64_t swap_begin, uint64_t swap_end);

// Command handlers.
void handle_event_ring_clear(int id, const char* req);
void handle_event_ring_tail(int id, const char* req);
void handle_event_ring_dump(int id, const char* req);
void handle_latency(int id, const char* req);
void handle_frame_perf(int id, const char* req);
void handle_vk_perf(int id, const char* req);
void handle_starv_ring(int id, const char* req);

#ifdef __cplusplus
}
#endif
