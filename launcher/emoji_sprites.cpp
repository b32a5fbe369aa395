// The emoji sprite list and its private-use code points. See the header.
#include "launcher/emoji_sprites.h"

namespace {

// Built on first use: nothing is allocated at start-up.
std::vector<EmojiSprite>* s_sprites = nullptr;
bool s_dirty = false;

}  // namespace

uint32_t emoji_codepoint(int index) {
  if (index < 0 || index >= kEmojiMaxSprites) return 0;
  return kEmojiCodepointBase + static_cast<uint32_t>(index);
}

int emoji_index_of(uint32_t cp) {
  if (cp < kEmojiCodepointBase || cp >= kEmojiCodepointBase + kEmojiMaxSprites) return -1;
  return static_cast<int>(cp - kEmojiCodepointBase);
}

std::vector<EmojiSprite>& emoji_sprites() {
  // The vector object is never replaced once made, so this reference stays good. References to its
  // elements do not: a later push_back may move them.
  if (!s_sprites) s_sprites = new std::vector<EmojiSprite>();
  return *s_sprites;
}

int emoji_sprite_intern(const char* text, size_t len) {
  if (!text || len == 0) return -1;
  std::vector<EmojiSprite>& list = emoji_sprites();
  const std::string key(text, len);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].text == key) return static_cast<int>(i);
  }
  // Tested after the search, so a text already in a full list still gets its index; a new one gets
  // -1.
  if (list.size() >= static_cast<size_t>(kEmojiMaxSprites)) return -1;
  EmojiSprite s;
  s.text = key;
  list.push_back(std::move(s));
  // Set for a new entry alone, so meeting a known emoji again asks for no atlas work.
  s_dirty = true;
  return static_cast<int>(list.size() - 1);
}

bool emoji_atlas_dirty() { return s_dirty; }
void emoji_set_atlas_dirty(bool dirty) { s_dirty = dirty; }
