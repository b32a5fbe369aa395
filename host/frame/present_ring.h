// Small records the front end keeps for the debug server: how each frame was
// shown (present ring), when disc loading and load acceleration switched
// (load-transition ring), the screenshot hand-over between the debug server
// and the presenter of the next frame, the PNG writer, and the input-lag and
// stack-profile JSON writers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PresentRingEntry {
  uint32_t frame;          // low 32 bits of the host frame counter
  uint16_t width;          // display width
  uint16_t height;         // present height
  uint16_t present_width;  // display width, or the native-wide width
  uint16_t wide_extra;     // twice the native-wide offset, negatives as 0
  uint8_t path;            // 0 blank, 1 native43, 2 wide, 3 canonical
  uint8_t fallback;        // the CPU native-wide render failed
  uint8_t gate;            // widescreen gameplay gate
  uint8_t native43;        // the widescreen code asked for plain 4:3
  int32_t tag_age;         // frames since the last widescreen-tagged draw
  uint16_t prev_vertices;
  uint16_t overhang_prims;
} PresentRingEntry;

enum { PRESENT_RING_SIZE = 4096, LOAD_TRANSITION_RING_SIZE = 512 };

// Appends an entry; the caller may still mark it as a fallback.
PresentRingEntry* present_ring_commit(uint8_t path, uint16_t width, uint16_t height,
                                      uint16_t present_width);
uint64_t present_ring_total(void);
// 1 and a copy of entry seq while it is still in the ring.
int present_ring_get(uint64_t seq, PresentRingEntry* out);

typedef struct LoadTransitionEntry {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t load_run;
  uint8_t read;
  uint8_t load;
  uint8_t turbo;
} LoadTransitionEntry;

// Appends an entry when read, load or turbo changed since the last call.
void load_transition_note(int read, int load, int turbo, int run);
uint64_t load_transition_total(void);
int load_transition_get(uint64_t seq, LoadTransitionEntry* out);

// Screenshot hand-over. Request and take may run on different threads.
int present_shot_request(const char* path);
int present_shot_take(char* buf, int size);
void present_shot_done(int ok);
uint32_t present_shot_seq(void);
int present_shot_ok(void);

// Writes rgb (width x height, rows of width x 3 bytes, top row first) as an
// RGB PNG of stored deflate blocks. 1 when every byte reached the file; 0
// when memory runs out or a write fails. The caller closes the file.
int png_write_rgb(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
// Writes a PNG file at path and closes it; 1 only when the file was written
// and closed without error.
int png_write_rgb_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);

// Input-lag ring: the input probes append one sample per completed press.
typedef struct HostLagSample {
  uint64_t press_frame;
  uint64_t swap_frame;
  double press_us;
  double swap_us;
  uint16_t mask;
} HostLagSample;
enum { HOST_LAG_RING_SIZE = 64 };
extern HostLagSample s_lag_ring[HOST_LAG_RING_SIZE];
extern int s_lag_head;   // next entry to write
extern int s_lag_count;  // entries held, at most 64
extern int s_lag_pending;
extern uint16_t s_lag_prev_host;

int psx_host_lag_json(char* buf, int size);
void psx_host_lag_reset(void);

// Stack profile: one sample every 128 frames; depth is not measured.
typedef struct StackProfSample {
  uint32_t frame;
  uint32_t kb;
} StackProfSample;
enum { STACK_PROF_SIZE = 512, STACK_PROF_STRIDE = 128 };
extern StackProfSample g_stack_prof[STACK_PROF_SIZE];
extern uint32_t g_stack_prof_seq;
extern uint32_t g_stack_frame_now;
extern uint32_t g_stack_used_now_kb;
// The frame body's sample (after the frame counter moved).
void stack_profile_sample(uint64_t frame_count);
int stack_profile_json(char* buf, int size);

#ifdef __cplusplus
}
#endif
