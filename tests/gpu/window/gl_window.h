// A hidden 64 x 64 OpenGL 3.3 core window on the X server the test runner
// starts, for the OpenGL back end's window tests; and the fixture of the
// suites whose tests share one such window.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"

// The window, or null (SDL_GetError says why).
inline SDL_Window* open_hidden_gl_window(const char* title) {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  return SDL_CreateWindow(title, 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

// The suite's window (window_) is opened by the suite's own
// SetUpTestSuite through open_window and destroyed after its last test (no
// SDL_Quit: it unloads the driver, and leak reports of an unloaded library
// can no longer be told apart from ours). Each test starts on the OpenGL
// table with the GPU reset.
class GlWindowSuite : public ::testing::Test {
 protected:
  static void open_window(const char* title) {
    window_ = open_hidden_gl_window(title);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    gr_set_backend_table(&GL_BACKEND);
    gpu_init();
  }

  inline static SDL_Window* window_ = nullptr;
};
