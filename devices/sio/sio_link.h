// Private to the serial port's files: what the port (sio.cpp) asks of the
// pad protocol (sio_pad.cpp) and the memory-card protocol (sio_card.cpp) -
// a routed byte for the machine that owns it, selection and power-on.
#pragma once

#include <stdint.h>

namespace sio_internal {

// sio_card.cpp
// A byte for the busy card machine; closes the transaction when the machine
// falls back to idle.
void card_byte(uint8_t b);
void card_probe(bool selection_start);
// A pad selection while the card machine is mid-transfer parks the transfer
// in its slot.
void card_suspend_live();
// Any other first byte continues a parked transfer of the selected slot.
bool card_try_resume(uint8_t b);

// sio_pad.cpp
void pad_process_byte(uint8_t b);
void pads_power_on();

}  // namespace sio_internal
