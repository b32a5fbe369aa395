// One seat's input for one tick in the rollback machinery's form: the cell
// of the input history and the row format of sealed input spans, and the
// form in which sealed rows cross the peer session's interface. Also the
// reduced form the input contract compares.
#pragma once

#include <stddef.h>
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
static_assert(offsetof(RbeInputFrame, buttons) == 4 && offsetof(RbeInputFrame, stick_x) == 6 &&
                  offsetof(RbeInputFrame, stick_y) == 7 && offsetof(RbeInputFrame, invented) == 8 &&
                  offsetof(RbeInputFrame, present) == 9 && offsetof(RbeInputFrame, analog) == 10,
              "RbeInputFrame member layout");

// What the stick-replacement decision compares: held or received input.
struct VNetContractFrame {
  uint32_t tick;
  uint16_t buttons;  // active-low
  int8_t stick_x;
  int8_t stick_y;
  bool invented;
};
static_assert(sizeof(bool) == 1, "one-byte bool");
static_assert(offsetof(VNetContractFrame, buttons) == 4 && offsetof(VNetContractFrame, stick_x) == 6 &&
                  offsetof(VNetContractFrame, stick_y) == 7 && offsetof(VNetContractFrame, invented) == 8 &&
                  sizeof(VNetContractFrame) == 12,
              "VNetContractFrame member layout");
