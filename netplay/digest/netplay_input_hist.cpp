// Pad sample <-> input history row, a pad's wire frame and back (see
// netplay_input_hist.h), and the pad normalisation they share with the
// driver, the save/load barrier and the front end. No state; every direction
// goes through the normalisation, so a row never carries a stick inside the
// dead zone or a digital pad's stick.
#include "netplay/digest/netplay_input_hist.h"

#include <string.h>

namespace {

uint8_t snap_axis(uint8_t a) { return a >= 105 && a <= 151 ? 128 : a; }

}  // namespace

extern "C" {

void psx_netplay_normalize_pad(PsxNetPad* pad) {
  if (!pad) return;
  pad->valid = 1;
  if (!pad->analog) {
    pad->left_x = pad->left_y = pad->right_x = pad->right_y = 128;
    return;
  }
  pad->left_x = snap_axis(pad->left_x);
  pad->left_y = snap_axis(pad->left_y);
  pad->right_x = snap_axis(pad->right_x);
  pad->right_y = snap_axis(pad->right_y);
}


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

PsxNetPad netplay_decode_pad(const VNetInputFrame* f) {
  PsxNetPad pad = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};
  if (!f || !f->valid || f->length < 8) return pad;
  pad.buttons = uint16_t(f->payload[0] | (f->payload[1] << 8));
  pad.analog = f->payload[6] ? 1 : 0;
  if (pad.analog) {
    pad.left_x = snap_axis(f->payload[2]);
    pad.left_y = snap_axis(f->payload[3]);
    pad.right_x = snap_axis(f->payload[4]);
    pad.right_y = snap_axis(f->payload[5]);
  }
  return pad;
}
