// A hidden 64 x 64 OpenGL 3.3 core window on the X server the test runner
// starts, for the OpenGL back end's window tests.
#pragma once

#include <SDL2/SDL.h>

#include <cstdlib>

// The window, or null (SDL_GetError says why).
inline SDL_Window* open_hidden_gl_window(const char* title) {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  return SDL_CreateWindow(title, 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}
