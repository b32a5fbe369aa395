// Player-written text from arbitrary bytes: the emoji scanner reports
// sequences inside the text, in order, never empty, each one scanning
// alone to itself; the display form fits its buffer, and restoring it
// gives back the text (with a sprite size set, flags from no sheet stay
// text, so every sequence takes the text road and the sprite table).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/vantle_emoji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t pos = 0, at = 0, n = 0, last_end = 0;
  while (vantle_emoji_scan(text, size, pos, &at, &n)) {
    if (n == 0 || at < last_end || at + n > size || at < pos) abort();
    size_t a2 = 0, n2 = 0;
    if (!vantle_emoji_scan(text + at, n, 0, &a2, &n2) || a2 != 0 || n2 != n) abort();
    last_end = pos = at + n;
  }

  // The display form works on a terminated text.
  std::string s(text, size);
  s = s.c_str();
  emoji_set_px(16);
  std::vector<char> shown(s.size() + 1), back(s.size() + 1);
  emoji_display(s.c_str(), shown.data(), shown.size());
  if (strlen(shown.data()) >= shown.size()) abort();
  emoji_restore(shown.data(), back.data(), back.size());
  // Private-use characters of the sprites' block in the input would be
  // restored as sprites: the round trip holds for other texts.
  if (s.find('\xEE') == std::string::npos && s != back.data()) abort();
  // A small buffer is never overrun and ends on a whole character.
  char small[7];
  emoji_display(s.c_str(), small, sizeof small);
  if (strncmp(small, s.c_str(), strlen(small)) != 0) abort();
  if (emoji_sprites().size() > 512) emoji_sprites_clear();
  return 0;
}
