// The launcher's own list of opened SDL gamepads, polled once per frame:
// connected pads are opened and described, pads that went away are closed.
// State owned: the open-pad table of 8 entries (instance id, handle, whether
// this module switched the gyroscope on). Invariant: an entry with a handle
// holds a pad SDL still reported at the last poll. UI thread only.
#pragma once

#include <stdint.h>

#include "launcher/bindings/launcher_pad.h"

enum { LAUNCHER_INPUT_MAX_PADS = 8 };

// Writes up to min(capacity, 8) records; the count written.
int launcher_input_poll(LauncherPad* pads, int capacity, bool sensors);
// Pressed buttons 0..25 of the open pad with that instance id; 0 for none.
uint32_t launcher_input_gamepad_button_mask(int32_t id);
// 1 when no open pad has that id, or nothing is pressed and every axis is
// within -7999..7999.
int launcher_input_gamepad_at_rest(int32_t id);
void launcher_input_shutdown(void);
