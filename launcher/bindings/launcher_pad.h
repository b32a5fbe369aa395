// One connected gamepad as the launcher's gamepad poll describes it each
// frame: what the binding pages and the binding facade know of a pad.
#pragma once

#include <stdint.h>

struct LauncherPad {
  int32_t id;
  char name[64];
  char guid[40];
  int32_t has_gyro;
  float gyro;
};
