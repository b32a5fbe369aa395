// The colour emoji shown in launcher texts. ImGui 1.86 draws 16-bit code
// points only, so emoji above U+FFFF cannot come from a font: each emoji
// the pages meet becomes a sprite n of this list, drawn as the private-use
// character U+E000 + n through a custom glyph of the primary font.
// State owned: the sprite list (at most 1024 entries, each text unique) and
// the atlas-dirty flag. The pages add sprites and set the flag; the UI loop
// renders the sprites at its font size, gives them glyphs and clears the
// flag. UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The private-use block the sprites' characters take.
constexpr uint32_t kEmojiCodepointBase = 0xE000;
constexpr int kEmojiMaxSprites = 1024;

// U+E000 + n for a sprite index below 1024; 0 otherwise.
uint32_t emoji_codepoint(int index);
// The sprite index of a code point of the block; -1 for any other.
int emoji_index_of(uint32_t codepoint);

struct EmojiSprite {
  std::string text;      // the emoji's UTF-8 text
  int pixel_size = 0;    // size the pixels were rendered at
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool valid = false;    // pixels rendered
  int rect_id = -1;      // the glyph rectangle of the last font build
};

// The index of the sprite for text, added when new (atlas marked dirty);
// -1 for an empty text or a full list.
int emoji_sprite_intern(const char* text, size_t len);
std::vector<EmojiSprite>& emoji_sprites();
bool emoji_atlas_dirty();
void emoji_set_atlas_dirty(bool dirty);
