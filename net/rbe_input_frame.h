// One seat's input for one tick in the rollback machinery's form: the cell
// of the input history and the row format of sealed input spans, and the
// form in which sealed rows cross the peer session's interface.
#pragma once

#include <stdint.h>

struct RbeInputFrame {
  uint32_t tick;
  uint16_t buttons;  // active-low: 0xFFFF is nothing pressed
  int8_t stick_x;    // offset from the centre value 0x80
  int8_t stick_y;
  uint8_t invented;  // 1: a prediction, not a received input
  uint8_t present;   // 1: the cell holds data
  uint8_t analog;    // 1: the pad is in analog mode
};
static_assert(sizeof(RbeInputFrame) == 12, "RbeInputFrame is 12 bytes");
