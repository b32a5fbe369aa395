// Launcher images and textures. No state.
#include "launcher/theme/launcher_gl.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <GL/gl.h>
#include <stb_image.h>

#include "host/platform/image_file.h"

namespace {

// Decodes to RGBA8 after checking the stated size; null on any failure.
uint8_t* decode(const char* path, int* w, int* h) {
  std::vector<uint8_t> bytes;
  if (!psx_read_image_file(path, &bytes)) return nullptr;
  int iw = 0, ih = 0, comp = 0;
  const int len = static_cast<int>(bytes.size());
  // Reads the size from the header alone, so an image beyond LAUNCHER_IMAGE_MAX_SIDE is turned
  // away before stb allocates its pixels.
  if (!stbi_info_from_memory(bytes.data(), len, &iw, &ih, &comp)) return nullptr;
  if (iw <= 0 || ih <= 0 || iw > LAUNCHER_IMAGE_MAX_SIDE || ih > LAUNCHER_IMAGE_MAX_SIDE) return nullptr;
  // The 4 makes stb deliver four channels whatever the file holds; comp still reports the file's
  // own count, so it must not size the buffer.
  stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &iw, &ih, &comp, 4);
  if (!px) return nullptr;
  if (iw <= 0 || ih <= 0) {
    stbi_image_free(px);
    return nullptr;
  }
  // Handed out as a malloc'd buffer so launcher_image_free needs no stb.
  const size_t n = static_cast<size_t>(iw) * static_cast<size_t>(ih) * 4;
  // At the size limit this is 8192 * 8192 * 4 = 268435456 bytes. If malloc fails the sizes are
  // still written, so callers go by the returned pointer.
  uint8_t* out = static_cast<uint8_t*>(malloc(n));
  if (out) memcpy(out, px, n);
  stbi_image_free(px);
  *w = iw;
  *h = ih;
  return out;
}

LauncherTexture load(const char* path, int tolerance, bool key) {
  LauncherTexture t{0, 0, 0};
  int w = 0, h = 0;
  uint8_t* px = decode(path, &w, &h);
  if (!px) return t;
  // Keyed before the upload, since glTexImage2D copies the pixels and later changes to px would
  // not reach the texture.
  if (key) launcher_image_apply_colorkey(px, w, h, tolerance);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // No mipmaps are uploaded, while OpenGL's default minifying filter expects them; without this
  // line the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  free(px);
  t.id = id;
  t.width = w;
  t.height = h;
  return t;
}

}  // namespace

uint8_t* launcher_image_load_rgba(const char* path, int* out_width, int* out_height) {
  int w = 0, h = 0;
  uint8_t* px = decode(path, &w, &h);
  if (!px) return nullptr;
  // Sizes are written only on success; either pointer may be null.
  if (out_width) *out_width = w;
  if (out_height) *out_height = h;
  return px;
}

void launcher_image_free(uint8_t* pixels) { free(pixels); }

void launcher_image_apply_colorkey(uint8_t* px, int w, int h, int tolerance) {
  if (!px || w <= 0 || h <= 0) return;
  const int tol = tolerance < 0 ? 0 : tolerance;
  const int kr = px[0], kg = px[1], kb = px[2];
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = px + i * 4;
    // The largest channel difference counts: against a key of (10, 10, 10) a pixel (14, 10, 7)
    // gives 4, cleared at tolerance 4 and kept at 3.
    const int d = std::max({abs(p[0] - kr), abs(p[1] - kg), abs(p[2] - kb)});
    if (d <= tol) p[3] = 0;
  }
}

LauncherTexture launcher_texture_load(const char* path) { return load(path, 0, false); }

LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance) { return load(path, tolerance, true); }

void launcher_texture_free(LauncherTexture* texture) {
  if (!texture || texture->id == 0) return;
  const GLuint id = texture->id;
  glDeleteTextures(1, &id);
  // A zero id turns a second call into a no-op; width and height keep their old values.
  texture->id = 0;
}
