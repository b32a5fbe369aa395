// ---- Until the F10 menu lands: its settings record, in menu_settings.ini
// key order, as the menu (and the start-up's host/front_calls.h) declare it.
// At merge this header goes and its includers include the real one.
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
