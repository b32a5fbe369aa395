// The memory-card vblank hold. A memory-card transfer in progress holds the
// vblank event back while the serial port keeps moving bytes; the vblank then
// stays due and is raised at a later service.
//
// State: the port's last byte-trace sequence and the cycle it last moved
// (noted by the clocks at every step), and the start of the current hold.
// Invariants: a hold ends once the port has stalled for ten frames and,
// whatever the port does, ten frames after its first held vblank, so video
// never freezes; a progress or start cycle in the future counts as 0 ago.
#include "core/machine/card_vblank_hold.h"

namespace {

// A memory-card transfer may hold vblank back for at most this many frames.
constexpr uint64_t kHoldFrames = 10;

// Start of the current memory-card hold, so the hold stays bounded.
bool s_hold_active = false;
uint64_t s_hold_start_cycle = 0;

}  // namespace

extern "C" {

int32_t g_card_hold_last_seq = 0;
uint64_t g_card_hold_last_progress_cycle = 0;

void card_hold_reset(void) {
  s_hold_active = false;
  s_hold_start_cycle = 0;
  g_card_hold_last_seq = irq_input_sio_seq();
  g_card_hold_last_progress_cycle = psx_get_cycle_count_inline();
}

int card_hold_holds_vblank(uint32_t vblank_cycles) {
  if (!irq_input_card_active()) {
    s_hold_active = false;
    return CARD_HOLD_NONE;
  }
  uint64_t now = psx_get_cycle_count_inline();
  uint64_t window = kHoldFrames * vblank_cycles;
  uint64_t ago = g_card_hold_last_progress_cycle > now ? 0 : now - g_card_hold_last_progress_cycle;
  if (ago >= window) {
    s_hold_active = false;
    return CARD_HOLD_NONE;
  }
  if (!s_hold_active) {
    s_hold_active = true;
    s_hold_start_cycle = now;
    return CARD_HOLD_WAIT;
  }
  uint64_t held = s_hold_start_cycle > now ? 0 : now - s_hold_start_cycle;
  return held < window ? CARD_HOLD_WAIT : CARD_HOLD_CAPPED;
}

void card_hold_end(void) { s_hold_active = false; }

}  // extern "C"
