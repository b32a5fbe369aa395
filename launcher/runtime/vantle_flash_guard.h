/* Flash guard for hosts that present from a CPU pixel buffer: watches the
   mean colour of successive frames and blends a frame towards the one shown
   before when a channel mean jumps by more than the limit; after a swing
   one way and back (a flash) it keeps doing so for a while. Plain C
   interface; one thread uses a record at a time. */
#ifndef VANTLE_FLASH_GUARD_H
#define VANTLE_FLASH_GUARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTLE_FLASH_GUARD_DEFAULT_LIMIT 12
#define VANTLE_FLASH_GUARD_HOLD_FRAMES 44

typedef struct VantleFlashGuard {
  uint32_t* history; /* the last frame shown, rows packed; owned */
  size_t capacity;
  int32_t width, height;
  int32_t has_previous;
  int32_t limit; /* 0..255; 0 switches the guard off */
  int32_t shown_mean[3]; /* blue, green, red */
  int32_t input_mean[3];
  int32_t limited_run;
  int32_t last_direction;
  int32_t hold_frames;
  uint64_t frames;
  uint64_t limited_frames;
  uint64_t flash_events;
  int32_t peak_delta;
} VantleFlashGuard;

typedef struct VantleFlashGuardStats {
  uint64_t frames;
  uint64_t limited_frames;
  uint64_t flash_events;
  int32_t peak_delta;
  int32_t holding;
} VantleFlashGuardStats;

VantleFlashGuard* vantle_flash_guard_create(void);
void vantle_flash_guard_destroy(VantleFlashGuard* guard);
void vantle_flash_guard_set_limit(VantleFlashGuard* guard, int32_t limit);
int32_t vantle_flash_guard_get_limit(const VantleFlashGuard* guard);
void vantle_flash_guard_reset(VantleFlashGuard* guard);
void vantle_flash_guard_get_stats(const VantleFlashGuard* guard, VantleFlashGuardStats* out);
/* ARGB8888 pixels, rows pitch bytes apart, softened in place; 1 when the
   frame was changed. */
int vantle_flash_guard_apply(VantleFlashGuard* guard, uint32_t* pixels, int32_t width, int32_t height, int32_t pitch);

#ifdef __cplusplus
}
#endif

#endif
