// Pad sample <-> input history row, and a pad's wire frame (see
// netplay_input_hist.h). No state; every direction goes through the pad
// normalisation, so a row never carries a stick inside the dead zone or a
// digital pad's stick.
#include "netplay/netplay_input_hist.h"

#include <string.h>

extern "C" {

void netplay_ih_pad_to_frame(const PsxNetPad* pad, uint32_t tick, int invented, RbeInputFrame* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  out->tick = tick;
  out->present = 1;
  out->invented = invented ? 1 : 0;
  if (!pad) {
    out->buttons = 0xFFFF;
    return;
  }
  PsxNetPad p = *pad;
  psx_netplay_normalize_pad(&p);
  out->buttons = p.buttons;
  out->stick_x = int8_t(uint8_t(p.left_x - 0x80));
  out->stick_y = int8_t(uint8_t(p.left_y - 0x80));
  out->analog = p.analog ? 1 : 0;
}

void netplay_ih_frame_to_pad(const RbeInputFrame* row, PsxNetPad* out) {
  if (!out) return;
  *out = PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  if (!row || !row->present) return;
  out->buttons = row->buttons;
  out->left_x = uint8_t(uint8_t(row->stick_x) + 0x80);
  out->left_y = uint8_t(uint8_t(row->stick_y) + 0x80);
  out->analog = row->analog ? 1 : 0;
  psx_netplay_normalize_pad(out);
}

void netplay_encode_pad(const PsxNetPad* in, uint32_t tick, VNetInputFrame* out) {
  if (!in || !out) return;
  PsxNetPad pad = *in;
  psx_netplay_normalize_pad(&pad);
  memset(out->payload, 0, sizeof out->payload);
  out->tick = tick;
  out->length = 8;
  out->payload[0] = uint8_t(pad.buttons);
  out->payload[1] = uint8_t(pad.buttons >> 8);
  out->payload[2] = pad.left_x;
  out->payload[3] = pad.left_y;
  out->payload[4] = pad.right_x;
  out->payload[5] = pad.right_y;
  out->payload[6] = pad.analog ? 1 : 0;
  out->payload[7] = 1;
  out->valid = 1;
}

}  // extern "C"
