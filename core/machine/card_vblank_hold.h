// The memory-card vblank hold: while the serial port is in a memory-card
// transfer that keeps progressing, the vblank event waits, so a transfer is
// not cut by the guest's vblank handler. The vblank clock asks
// card_hold_holds_vblank before each vblank; the clocks note the port's
// progress at every step (card_hold_note_progress, inlined there).
#pragma once

#include <stdint.h>

#include "core/machine/irq_inputs.h"
#include "core/timing/psx_cycles.h"

#ifdef __cplusplus
extern "C" {
#endif

// The serial-port progress the hold measures from; read at every clock step.
extern int32_t g_card_hold_last_seq;             // last byte-trace sequence seen
extern uint64_t g_card_hold_last_progress_cycle;  // cycle at which it last moved

// Serial-port progress note: a moved sequence is remembered with the cycle.
static inline void card_hold_note_progress(void) {
  const int32_t seq = irq_input_sio_seq();
  if (seq != g_card_hold_last_seq) {
    g_card_hold_last_seq = seq;
    g_card_hold_last_progress_cycle = psx_get_cycle_count_inline();
  }
}

// No hold in progress, the port's sequence and cycle taken anew (device
// initialisation and state restore).
void card_hold_reset(void);

// What the hold says of the vblank due now (frame length vblank_cycles):
// no hold, wait, or go ahead because the hold ran into its cap. After the
// due vblanks a capped hold released, card_hold_end lets the next vblank a
// transfer meets start a hold of its own.
enum { CARD_HOLD_NONE = 0, CARD_HOLD_WAIT = 1, CARD_HOLD_CAPPED = 2 };
int card_hold_holds_vblank(uint32_t vblank_cycles);
void card_hold_end(void);

#ifdef __cplusplus
}
#endif
