// The country-flag sheet. See the header. State: the sheet's RGBA pixels
// (allocated on load), its width, the cell size and the 26 x 26 presence
// table. Invariant: with a sheet, width and height are 26 times the cell
// size and the presence table describes these pixels.
#include "launcher/theme/vantle_emoji_flags.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <stb_image.h>

#include "host/platform/image_file.h"

namespace {

// Picks a flag out of a picture by two letters and scales it to a requested height. Loading judges
// the size from the picture's header, decodes it, and only then swaps the pixels in and notes
// which cells have a visible pixel. Drawing asks that table first, so a pair with an empty cell
// yields no picture. Decoding a sequence into letters needs no sheet; the letters then choose row
// and column.
constexpr int kCells = 26;
// A sheet this large is no flag sheet; refused before decoding.
constexpr int kMaxSide = 16384;

std::vector<uint8_t>* s_sheet = nullptr;
int s_width = 0;
int s_cell_w = 0, s_cell_h = 0;
bool s_present[kCells][kCells];

int letter(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

}  // namespace

extern "C" {

int vantle_emoji_flags_load(const char* path) {
  if (!path || !*path) return 0;
  std::vector<uint8_t> bytes;
  if (!psx_read_image_file(path, &bytes)) return 0;
  int w = 0, h = 0, comp = 0;
  // The decoder takes its length as an int, so a larger count must be refused before the cast.
  if (bytes.size() > 0x7FFFFFFF ||
      !stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp))
    return 0;
  // 2600 x 1300 passes and gives cells of 100 x 50; a width of 2601 leaves a remainder of 1 and is
  // refused.
  if (w < kCells || h < kCells || w % kCells || h % kCells || w > kMaxSide || h > kMaxSide) return 0;
  PsxRgbaImage img;
  if (!psx_decode_rgba(bytes, &img) || img.width != w || img.height != h) return 0;
  if (!s_sheet) s_sheet = new std::vector<uint8_t>();
  // No earlier step touches the old sheet, which is why a failed load keeps it. After the swap img
  // holds the old pixels and frees them on return.
  s_sheet->swap(img.rgba);
  s_width = w;
  s_cell_w = w / kCells;
  s_cell_h = h / kCells;
  memset(s_present, 0, sizeof s_present);
  const uint8_t* px = s_sheet->data();
  for (int r = 0; r < kCells; ++r) {
    for (int c = 0; c < kCells; ++c) {
      bool any = false;
      for (int y = 0; y < s_cell_h && !any; ++y) {
        // Whole sheet rows first, then whole cells. With 100 x 50 cells, r = 1, c = 2 and y = 3
        // give (53 * 2600 + 200) * 4 = 552000.
        const uint8_t* row = px + (static_cast<size_t>(r * s_cell_h + y) * w + static_cast<size_t>(c * s_cell_w)) * 4;
        for (int x = 0; x < s_cell_w; ++x) {
          if (row[x * 4 + 3]) {
            any = true;
            break;
          }
        }
      }
      s_present[r][c] = any;
    }
  }
  return 1;
}

int vantle_emoji_flags_available(void) { return s_sheet && !s_sheet->empty() ? 1 : 0; }

int vantle_emoji_flags_has(int a, int b) {
  const int r = letter(a), c = letter(b);
  // letter() gives -1 for a non-letter, which must not reach the table as an index.
  if (!vantle_emoji_flags_available() || r < 0 || c < 0) return 0;
  return s_present[r][c] ? 1 : 0;
}

int vantle_emoji_flags_code(const char* utf8, size_t len, char* a, char* b) {
  if (!utf8 || len != 8) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  char letters[2];
  for (int i = 0; i < 2; ++i) {
    const unsigned char* q = s + i * 4;
    // U+1F1E6..U+1F1FF: F0 9F 87 A6..BF.
    if (q[0] != 0xF0 || q[1] != 0x9F || q[2] != 0x87 || q[3] < 0xA6 || q[3] > 0xBF) return 0;
    // A last byte of 0xA9 is 3 past 0xA6 and gives 'D'.
    letters[i] = static_cast<char>('A' + (q[3] - 0xA6));
  }
  if (a) *a = letters[0];
  if (b) *b = letters[1];
  return 1;
}

int vantle_emoji_flags_render(int a, int b, int px, VantleEmojiImage* out) {
  if (!out) return 0;
  out->width = out->height = 0;
  out->pixels = nullptr;
  if (!vantle_emoji_flags_has(a, b) || px <= 0) return 0;
  const int r = letter(a), c = letter(b);
  const int cw = s_cell_w, ch = s_cell_h;
  // Keeps the cell's proportions, rounded to nearest: a 30 x 20 cell at px 15 is 22.5, so 23 wide.
  const int width = static_cast<int>(static_cast<double>(cw) * px / ch + 0.5);
  if (width <= 0 || px > 4096 || width > 4096) return 0;
  uint8_t* dst = static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * px * 4));
  if (!dst) return 0;
  const uint8_t* sheet = s_sheet->data();
  for (int i = 0; i < px; ++i) {
    // The source rows this output row covers. Shrinking 50 rows to 20, row 1 averages rows 2 to 4;
    // when enlarging the span can be empty, so it is widened to one row.
    int y0 = static_cast<int>(static_cast<double>(i) * ch / px);
    int y1 = static_cast<int>(static_cast<double>(i + 1) * ch / px);
    if (y1 <= y0) y1 = y0 + 1;
    if (y1 > ch) y1 = ch;
    for (int j = 0; j < width; ++j) {
      int x0 = static_cast<int>(static_cast<double>(j) * cw / width);
      int x1 = static_cast<int>(static_cast<double>(j + 1) * cw / width);
      if (x1 <= x0) x1 = x0 + 1;
      if (x1 > cw) x1 = cw;
      double sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
      int count = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = sheet + (static_cast<size_t>(r * ch + y) * s_width + static_cast<size_t>(c * cw)) * 4;
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = row + x * 4;
          // Colours are weighted by alpha so that transparent pixels do not tint the edges. One
          // opaque red and one clear pixel average to full red with alpha 128.
          const double w = p[3] / 255.0;
          sum_r += p[0] * w;
          sum_g += p[1] * w;
          sum_b += p[2] * w;
          sum_a += w;
          ++count;
        }
      }
      uint8_t* o = dst + (static_cast<size_t>(i) * width + j) * 4;
      if (count == 0 || sum_a <= 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      o[0] = static_cast<uint8_t>(sum_r / sum_a + 0.5);
      o[1] = static_cast<uint8_t>(sum_g / sum_a + 0.5);
      o[2] = static_cast<uint8_t>(sum_b / sum_a + 0.5);
      o[3] = static_cast<uint8_t>(sum_a / count * 255.0 + 0.5);
    }
  }
  out->width = width;
  out->height = px;
  out->pixels = dst;
  return 1;
}

}  // extern "C"
