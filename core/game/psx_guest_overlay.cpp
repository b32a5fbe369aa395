// Guest overlay registry. State: up to 16 copied records and a counter of
// registrations dropped for a full registry. Invariants: every record has
// its image and placement functions; records are never removed.
#include "core/game/psx_guest_overlay.h"

namespace {

constexpr int kMax = 16;
PsxGuestOverlay s_overlays[kMax];
int s_count = 0;
int s_dropped = 0;

}  // namespace

extern "C" {

int psx_guest_overlay_register(const PsxGuestOverlay* record) {
  if (record == nullptr || record->get_pixels == nullptr || record->get_position == nullptr) return 0;
  if (s_count >= kMax) {
    ++s_dropped;
    return 0;
  }
  s_overlays[s_count++] = *record;
  return 1;
}

int psx_guest_overlay_count(void) { return s_count; }
int psx_guest_overlay_max(void) { return kMax; }
int psx_guest_overlay_dropped(void) { return s_dropped; }

const PsxGuestOverlay* psx_guest_overlay_at(int i) {
  if (i < 0 || i >= s_count) return nullptr;
  return &s_overlays[i];
}

int psx_guest_overlay_any_needs_present(void) {
  for (int i = 0; i < s_count; ++i)
    if (s_overlays[i].needs_present && s_overlays[i].needs_present() != 0) return 1;
  return 0;
}

}  // extern "C"
