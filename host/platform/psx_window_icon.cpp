// Window icon lookup and application. State: the process-wide cached icon
// path and its resolved flag; the search runs at most once per process, so
// an icon added later is picked up at the next start.
#include "host/platform/psx_window_icon.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "host/platform/image_file.h"
#include "host/platform/sdl_compat.h"

namespace fs = std::filesystem;

namespace {

std::string s_icon_path;
bool s_icon_resolved = false;

fs::path absolute_parent(const char* p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) abs = fs::path(p);
  return abs.parent_path();
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path find_icon_png(const char* argv0) {
  fs::path base;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    base = absolute_parent(appimage);
  } else if (argv0 && *argv0) {
    base = absolute_parent(argv0);
  } else if (char* sdl_base = SDL_GetBasePath()) {
    base = fs::path(sdl_base);
    SDL_free(sdl_base);
  } else {
    base = ".";
  }
  const fs::path candidates[] = {base / "assets" / "tarnwheel.png", base / "tarnwheel.png",
                                 base / ".." / "assets" / "tarnwheel.png"};
  for (const fs::path& c : candidates)
    if (is_regular(c)) return c;
  return {};
}

extern "C" const char* psx_window_icon_path(const char* argv0) {
  if (!s_icon_resolved) {
    s_icon_resolved = true;
    s_icon_path = find_icon_png(argv0).string();
  }
  return s_icon_path.c_str();
}

extern "C" void psx_apply_window_icon(SDL_Window* window, const char* argv0) {
  if (!window) return;
  const char* path = psx_window_icon_path(argv0);
  if (!*path) return;
  std::vector<uint8_t> bytes;
  PsxRgbaImage image;
  if (!psx_read_image_file(path, &bytes) || !psx_decode_rgba(bytes, &image)) return;
  psx_sdl_set_window_icon_rgba(window, image.rgba.data(), image.width, image.height);
}
