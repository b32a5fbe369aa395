// The F10 menu bar's settings record, shared by the menu (which owns and
// edits it) and the front end (which fills it at start, applies it and
// saves it). Sixteen int32 in menu_settings.ini key order.
#pragma once

#include <stdint.h>

struct PsxVideoMenuState {
  int32_t scaling;
  int32_t present_filter;
  int32_t texture_filter;
  int32_t screen;
  int32_t windowed_scale;
  int32_t vsync;
  int32_t supersampling;
  int32_t speed;
  int32_t native_rate_rendering;
  int32_t fast_loads;
  int32_t vol_master;
  int32_t vol_music;
  int32_t vol_sound;
  int32_t speed_governor;
  int32_t update_check;
  int32_t renderer;
};
