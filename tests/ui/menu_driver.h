// Driving the F10 menu bar in tests: default settings, a fresh start, the
// panels opened with keys, titles found with the pointer, and bodies run
// in a forked child (extension registrations last for the process).
#pragma once

#include <SDL_keycode.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "ui/psx_video_menu.h"

namespace menu_test {

inline PsxVideoMenuState defaults() {
  return PsxVideoMenuState{0, 1, 0, 0, 3, 0, 1, 1, 1, 0, 100, 100, 100, 0, 1, -1};
}

inline PsxVideoMenuDebugSnapshot snap() {
  PsxVideoMenuDebugSnapshot s{};
  psx_video_menu_debug_snapshot(&s);
  return s;
}

// A fresh session of the menu on a layout (640 x 480 unless told).
inline void start(const PsxVideoMenuState& st, int w = 640, int h = 480) {
  psx_video_menu_set_layout(w, h, 1);
  psx_video_menu_set_launcher_available(0);
  psx_video_menu_init(&st);
  psx_video_menu_tick(0);
  psx_video_menu_take_change(nullptr);
}

// Shows the bar with the Video panel open, then moves right `steps` menus.
inline void open_menu(int steps) {
  if (psx_video_menu_is_visible()) psx_video_menu_toggle();
  psx_video_menu_toggle();
  for (int i = 0; i < steps; ++i) psx_video_menu_handle_key(SDLK_RIGHT);
}

inline void keys(std::initializer_list<int> ks) {
  for (int k : ks) EXPECT_EQ(psx_video_menu_handle_key(k), 1);
}

inline void type(const std::string& digits) {
  for (char c : digits) psx_video_menu_handle_key(SDLK_0 + (c - '0'));
}

inline PsxVideoMenuState changed() {
  PsxVideoMenuState out{};
  EXPECT_EQ(psx_video_menu_take_change(&out), 1);
  return out;
}

// Runs a body in a forked child; its failures are reported by the child
// and fail the test here.
template <class F>
inline void isolated(F body) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The x span [first, last] of a title on the bar, found with the pointer.
inline std::pair<int, int> title_span(int menu) {
  int first = -1, last = -1;
  const int w = snap().logical_w * snap().ui_scale;
  const int s = snap().ui_scale;
  for (int x = 0; x < w; x += s) {
    psx_video_menu_mouse_move(x, 5 * s);
    if (snap().hover_menu == menu) {
      if (first < 0) first = x;
      last = x;
    }
  }
  psx_video_menu_mouse_leave();
  return {first, last};
}

}  // namespace menu_test
