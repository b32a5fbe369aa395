// Launcher images and textures: image files decoded to 8-bit RGBA, and
// OpenGL textures made from them, optionally with a colour key that turns
// the background colour transparent. No state; texture calls need the
// launcher's OpenGL context current on the calling thread.
#pragma once

#include <stdint.h>

struct LauncherTexture {
  uint32_t id;     // OpenGL texture name; 0: none
  int32_t width;
  int32_t height;
};

// Images above this many pixels on a side are refused before decoding: box
// art and icons come from the player's folders.
enum { LAUNCHER_IMAGE_MAX_SIDE = 8192 };

// A new RGBA8 buffer (rows top to bottom, no padding) and its size; null for
// an empty path or a file that does not read or decode.
uint8_t* launcher_image_load_rgba(const char* path, int* out_width, int* out_height);
void launcher_image_free(uint8_t* pixels);
// The colour key: pixels within tolerance of the first pixel's colour get
// alpha 0 (tolerance < 0 counts as 0).
void launcher_image_apply_colorkey(uint8_t* rgba, int width, int height, int tolerance);
LauncherTexture launcher_texture_load(const char* path);
// Pixels within tolerance (largest RGB difference) of the first pixel get
// alpha 0; a negative tolerance counts as 0.
LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance);
void launcher_texture_free(LauncherTexture* texture);
