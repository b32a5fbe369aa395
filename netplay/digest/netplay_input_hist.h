// A pad sample, its wire frame and a row of the input history, and the pad
// normalisation (psx_netplay_normalize_pad, declared by host/hooks/netplay_calls.h,
// defined here: a pad is valid, a digital pad's sticks sit centred and an
// analog stick near the centre snaps to it). The history keeps the left
// stick as offsets from centre and no right stick.
#pragma once

#include <stdint.h>

#include "host/hooks/netplay_calls.h"
#include "net/protocol/rbe_input_frame.h"
#include "net/protocol/vnet_protocol.h"

extern "C" {
// A null pad becomes the quiet row (buttons 0xFFFF, centred stick).
void netplay_ih_pad_to_frame(const PsxNetPad* pad, uint32_t tick, int invented, RbeInputFrame* out);
// A missing or absent row becomes the quiet digital pad.
void netplay_ih_frame_to_pad(const RbeInputFrame* row, PsxNetPad* out);
// The wire frame of a pad for a tick: 8 payload bytes (buttons low and high,
// the four axes, the analog flag, 1), the pad normalised first.
void netplay_encode_pad(const PsxNetPad* pad, uint32_t tick, VNetInputFrame* out);
}

// A seat's frame as a pad: the quiet pad (analog 1) unless it is valid and
// carries 8 bytes.
PsxNetPad netplay_decode_pad(const VNetInputFrame* frame);
