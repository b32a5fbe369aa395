// The country-flag sheet: one picture of 26 x 26 equal cells, the cell of
// row r and column c holding the flag of the letters (r, c). State: the
// decoded sheet, its cell size and which cells hold any visible pixel; a
// failed load keeps the sheet before it. UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// An RGBA picture (R, G, B, A bytes, straight alpha), width x height pixels;
// the pixels (malloc'ed) belong to the image until vantle_emoji_free.
struct VantleEmojiImage {
  int width;
  int height;
  uint8_t* pixels;
};

// 1 when the PNG at path decodes and its sides are multiples of 26 (at least
// 26); 0 otherwise, the previous sheet kept.
int vantle_emoji_flags_load(const char* path);
int vantle_emoji_flags_available(void);
// 1 when a sheet is loaded, both are letters (either case) and the cell
// holds a flag.
int vantle_emoji_flags_has(int a, int b);
// 1 when utf8 is exactly two regional indicator symbols (8 bytes); a and b
// (each optional) get their uppercase letters.
int vantle_emoji_flags_code(const char* utf8, size_t len, char* a, char* b);
// 1 with a new picture of the flag, px pixels high, box-filtered from its
// cell; 0 otherwise (out cleared first).
int vantle_emoji_flags_render(int a, int b, int px, VantleEmojiImage* out);

}  // extern "C"
