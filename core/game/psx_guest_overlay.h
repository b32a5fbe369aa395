// Guest overlays: images that game-specific code registers to be drawn over
// the game picture by the presenters. The registry holds up to 16 records,
// copied at registration; the presenters only read them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxGuestOverlay {
  // A 32-bit ARGB image, its width and height; 0 when there is nothing to draw.
  int (*get_pixels)(const uint32_t** pixels, int* w, int* h);
  // Top-left corner in guest display pixels.
  void (*get_position)(int* x, int* y);
  // Optional: vertical offset in guest half-lines.
  int (*get_y_offset)(void);
  // Optional: non-zero while the overlay animates and needs presents.
  int (*needs_present)(void);
  // Negative: none; otherwise hidden while that watched sprite is hidden.
  int32_t sprite_watch_id;
  // Optional: the placement record {frame x, y, w, h, native w, native h,
  // overlay x, y, w, h in window units} after each draw.
  void (*after_draw)(const int32_t placement[10]);
} PsxGuestOverlay;

// Copies the record: 1; 0 for a null record or one without its image or
// placement function (not counted), or a full registry (counted as dropped).
int psx_guest_overlay_register(const PsxGuestOverlay* record);
int psx_guest_overlay_count(void);
int psx_guest_overlay_max(void);  // 16
int psx_guest_overlay_dropped(void);
// Null when i is negative or not below the count.
const PsxGuestOverlay* psx_guest_overlay_at(int i);
int psx_guest_overlay_any_needs_present(void);

#ifdef __cplusplus
}
#endif
