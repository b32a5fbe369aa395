// The debugging frame gate: at every vblank, adds a small value (0..15) to a
// guest word, so a game loop that waits on that word runs faster or slower.
//
// State: the word's guest address (0: off), the value added and the number of
// vblanks at which it was added. Invariant: the value stays within 0..15;
// the gate reads and writes guest memory only through the bus.
#include "core/machine/frame_gate.h"

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"

namespace {

uint32_t s_frame_gate_addr = 0;
int32_t s_frame_gate_extra = 0;
uint64_t s_frame_gate_ticks = 0;

}  // namespace

extern "C" {

void frame_gate_tick(void) {
  if (s_frame_gate_addr != 0 && s_frame_gate_extra > 0) {
    psx_write_word(s_frame_gate_addr,
                   psx_read_word(s_frame_gate_addr) + static_cast<uint32_t>(s_frame_gate_extra));
    ++s_frame_gate_ticks;
  }
}

void psx_frame_gate_set(uint32_t address, int32_t extra) {
  s_frame_gate_addr = address;
  s_frame_gate_ticks = 0;
  s_frame_gate_extra = extra < 0 ? 0 : (extra > 15 ? 15 : extra);
}

void psx_frame_gate_get(uint32_t* address, uint32_t* extra, uint64_t* ticks, uint32_t* word) {
  if (address) *address = s_frame_gate_addr;
  if (extra) *extra = static_cast<uint32_t>(s_frame_gate_extra);
  if (ticks) *ticks = s_frame_gate_ticks;
  if (word) *word = s_frame_gate_addr ? psx_read_word(s_frame_gate_addr) : 0;
}

}  // extern "C"
