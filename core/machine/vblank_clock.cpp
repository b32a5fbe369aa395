// The vblank clock: counts guest cycles since the last vblank and, whenever a
// full frame period has passed, raises the vblank interrupt itself and hands
// the frame to the GPU.
//
// State: the region's frame length and the speed divisor, the period they
// give, the cycles since the last vblank, the interrupt checks completed
// since then and the count of vblanks raised. Invariants: the period is the
// frame length divided by a divisor of 1..4; the clock advances only through
// the device service; no vblank is raised while a guest exception is being
// delivered or while the memory-card hold keeps it; several due vblanks (a
// long advance at a high divisor) are raised one after the other.
#include "core/machine/vblank_clock.h"

#include "core/machine/card_vblank_hold.h"
#include "core/hooks/device_calls.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/frame_gate.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/spu_sample_event.h"

namespace {

uint32_t s_frame_base_cycles = PSX_FRAME_CYCLES_NTSC;
uint32_t s_vblank_divisor = 1;
int32_t s_dispatch_count = 0;

}  // namespace

extern "C" {

uint32_t g_vblank_cycles = PSX_FRAME_CYCLES_NTSC;
uint32_t g_cycles_since_vblank = 0;
uint64_t g_vblank_raise_count = 0;

void vblank_clock_run_due(void) {
  bool capped = false;
  while (g_cycles_since_vblank >= g_vblank_cycles) {
    const int hold = card_hold_holds_vblank(g_vblank_cycles);
    if (hold == CARD_HOLD_WAIT) return;
    capped |= hold == CARD_HOLD_CAPPED;
    g_cycles_since_vblank -= g_vblank_cycles;
    s_dispatch_count = 0;
    uint64_t now = psx_get_cycle_count_inline();
    event_ring_record_aux(10, 16, static_cast<uint32_t>(now));
    event_ring_record_aux(9, 16, static_cast<uint32_t>(now + g_vblank_cycles));
    psx_irq_raise(0, 0);
    ++g_vblank_raise_count;
    frame_gate_tick();
    event_ring_record(3, 0);
    gpu_vblank_tick();
    if (g_midframe_audio_pump) g_midframe_audio_pump();
  }
  // The cap released every held vblank: the next vblank a transfer meets
  // starts a hold of its own.
  if (capped) card_hold_end();
}

void vblank_clock_init(void) {
  s_dispatch_count = 0;
  g_cycles_since_vblank = 0;
  g_vblank_raise_count = 0;
}

void vblank_clock_restart_dispatch_count(void) { s_dispatch_count = 0; }

void interrupts_note_check_dispatch(void) { ++s_dispatch_count; }

int32_t interrupts_get_dispatch_count(void) { return s_dispatch_count; }

void interrupts_set_frame_base_cycles(uint32_t cycles) {
  s_frame_base_cycles = cycles ? cycles : PSX_FRAME_CYCLES_NTSC;
  g_vblank_cycles = s_frame_base_cycles / s_vblank_divisor;
}

uint32_t interrupts_get_frame_base_cycles(void) { return s_frame_base_cycles; }

void interrupts_set_vblank_divisor(uint32_t divisor) {
  if (divisor == 0) divisor = 1;
  if (divisor > 4) divisor = 4;
  s_vblank_divisor = divisor;
  g_vblank_cycles = s_frame_base_cycles / divisor;
}

uint32_t interrupts_get_vblank_cycles(void) { return g_vblank_cycles; }

uint32_t interrupts_cycles_to_vblank(void) { return vblank_clock_distance(); }

uint32_t interrupts_get_cycles_since_vblank(void) { return g_cycles_since_vblank; }

void interrupts_set_cycles_since_vblank(uint32_t cycles) { g_cycles_since_vblank = cycles; }

void interrupts_advance_cycles(uint32_t n) {
  g_cycles_since_vblank += n;
  card_hold_note_progress();
  if (vblank_clock_due_now()) vblank_clock_run_due();
}

void interrupts_service_scheduled_events(void) {
  card_hold_note_progress();
  if (vblank_clock_due_now()) vblank_clock_run_due();
}

uint64_t interrupts_cosim_hash(uint64_t seed) {
  uint8_t bytes[13];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(g_cycles_since_vblank >> (8 * i));
  for (int i = 0; i < 8; ++i) {
    bytes[4 + i] = static_cast<uint8_t>(g_card_hold_last_progress_cycle >> (8 * i));
  }
  bytes[12] = static_cast<uint8_t>(psx_get_in_exception());
  uint64_t h = seed;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception) {
  if (cycles_since_vblank) *cycles_since_vblank = g_cycles_since_vblank;
  if (in_exception) *in_exception = psx_get_in_exception();
}

}  // extern "C"
