// Steering a launcher window from inside its own frames, and reading the
// pictures it captured: a clicker that hovers an item by its label until
// ImGui answers and then clicks it, typed text, and the colour and width
// measures the setup tests apply to a frame. Used by the window tests'
// per-frame hooks and by the setup host's steered window (a program of its
// own, so nothing here needs the test framework).
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/clicker.h"

// Pictures keep the window driver's names.

namespace launcher_driver {

// The PNG file as RGB rows; empty on a decode failure.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

inline Picture load_png(const std::string& path) {
  Picture p;
  int n = 0;
  stbi_uc* px = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
  if (!px) return Picture{};
  p.rgb.assign(px, px + static_cast<size_t>(p.w) * p.h * 3);
  stbi_image_free(px);
  return p;
}

}  // namespace launcher_driver

namespace screen_steer {

using launcher_driver::Picture;

using launcher_driver::Clicker;

inline void type_text(const std::string& text) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  for (size_t at = 0; at < text.size(); at += 24) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    e.text.windowID = win ? SDL_GetWindowID(win) : 0;
    const std::string piece = text.substr(at, 24);
    memcpy(e.text.text, piece.data(), piece.size());
    SDL_PushEvent(&e);
  }
}

struct Rgb {
  int r, g, b;
};
inline Rgb rgb(uint32_t v) { return {int(v >> 16), int((v >> 8) & 255), int(v & 255)}; }
inline Rgb of(const LauncherColor& c) { return {int(c.r * 255 + 0.5f), int(c.g * 255 + 0.5f), int(c.b * 255 + 0.5f)}; }
inline bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// The distance between the outermost pixels of the border colour on the
// picture's middle row, plus one: the centred modal's width.
inline int modal_width(const Picture& p, Rgb border) {
  const int y = p.h / 2;
  int first = -1, last = -1;
  for (int x = 0; x < p.w; ++x)
    if (near(rgb(p.at(x, y)), border, 8)) {
      if (first < 0) first = x;
      last = x;
    }
  return first < 0 ? 0 : last - first + 1;
}

// Pixels of a colour inside a box.
inline int count_near(const Picture& p, Rgb c, int x0, int y0, int x1, int y1, int tol = 24) {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(p.h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(p.w, x1); ++x) n += near(rgb(p.at(x, y)), c, tol);
  return n;
}

}  // namespace screen_steer
