// A fixture for the session tests: SDL's dummy drivers, the scripted
// neighbours active, the front end's pacing and speed state at its defaults.
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "host/frame/frame_body.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/frame/game_speed.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "tests/host/session_fakes.h"

namespace host_test {

inline void reset_front_end() {
  g_guest_frame_period_ms = g_frame_period_base_ms = g_frame_period_ms = 1000.0 / 59.94;
  g_frame_speed_mult = 1;
  s_frame_pacer = 0;
  g_host_refresh_display_idx = -2;
  g_host_refresh_hz = 0;
  g_host_refresh_last_probe_ms = 0;
  s_fps_telemetry_enabled = -1;
  s_fps_last_time = s_fps_last_frame = 0;
  s_fps_base_title.clear();
  g_speed_governor_enabled = 0;
  g_headless = false;
  g_video_vsync = 0;
  g_frame_interpolation = 0;
  g_offline_pad_count = 2;
  g_turbo_loads_enabled = 0;
  g_auto_skip_fmv = 0;
  g_fmv_skip_total_table = g_fmv_skip_movie_id = g_fmv_skip_end_total = 0;
  g_fmv_skip_no_xa = g_fmv_skip_no_xa_hold = 0;
  g_turbo_load_release_frames = 0;
  g_turbo_load_wall_multiplier = 0;
  g_turbo_loads_frames = 0;
  g_ws_engaged = 0;
  g_native_rate_rendering = 0;
  s_frame_count = 0;
  frame_body_reset_state();
  psx_set_game_speed(1);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    session_fakes::reset();
    session_fakes::S().active = true;
    reset_front_end();
  }
  void TearDown() override {
    session_fakes::reset();
    close_game_window();  // also what the presenter created on demand
    reset_front_end();
  }
  // A window (and a software 2D renderer) on SDL's dummy video driver.
  void open_window() {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("Game", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
  }
};

}  // namespace host_test
