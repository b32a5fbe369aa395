// A pad sample and a row of the input history, each way. The history keeps
// the left stick as offsets from centre and no right stick.
#pragma once

#include <stdint.h>

#include "host/netplay_calls.h"
#include "net/rbe_input_frame.h"

extern "C" {
// A null pad becomes the quiet row (buttons 0xFFFF, centred stick).
void netplay_ih_pad_to_frame(const PsxNetPad* pad, uint32_t tick, int invented, RbeInputFrame* out);
// A missing or absent row becomes the quiet digital pad.
void netplay_ih_frame_to_pad(const RbeInputFrame* row, PsxNetPad* out);
}
