// The colour emoji shown in player-written launcher texts. ImGui 1.86 draws
// 16-bit code points only, so an emoji cannot come from a font: each
// distinct sequence the texts meet becomes sprite n of this registry, drawn
// as the private-use character U+E000 + n (n < 1024) through a custom glyph
// of the primary font. emoji_display turns text into that display form and
// emoji_restore turns it back before the text leaves the launcher. A text
// field holds the input form: every character above U+FFFF is a sprite
// character there, pictured or not, so the 16-bit field keeps it whole.
// State owned: the sprites (each text unique, looked up by a hash map), the
// sprite pixel size (0 until the shell sets it), the pixel bytes of all
// sprites, the atlas-dirty flag and the id of the text field that takes
// typed text in input form. Invariants: sprite i has code point
// U+E000 + i and keeps it for the run; a new sprite is made only while
// there are fewer than 1024 and the pixel bytes are at most 8,388,607.
// UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "launcher/theme/launcher_theme.h"

struct ImGuiInputTextCallbackData;

// The private-use block the sprites' characters take.
constexpr uint32_t kEmojiCodepointBase = 0xE000;
constexpr int kEmojiMaxSprites = 1024;
// No new sprite once the sprites' pixels pass this many bytes.
constexpr size_t kEmojiByteBudget = 0x7FFFFF;
// The callback's working texts.
constexpr size_t kEmojiTextMax = 1024;

// U+E000 + n for a sprite index below 1024; 0 otherwise.
uint32_t emoji_codepoint(int index);
// The sprite index of a code point of the block; -1 for any other.
int emoji_index_of(uint32_t codepoint);

struct EmojiSprite {
  std::string text;  // the sequence's UTF-8 text
  int codepoint = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // RGBA, width * height * 4 bytes
  bool ready = false;           // pixels rendered
  int glyph_id = -1;            // the custom glyph of the last font build
};

std::vector<EmojiSprite>& emoji_sprites();
int emoji_px(void);
// Sets the sprites' pixel height; a new size renders every sprite again
// (within the byte budget), so failed ones get another chance.
void emoji_set_px(int px);
size_t emoji_sprite_bytes(void);
bool emoji_atlas_dirty(void);
void emoji_set_atlas_dirty(bool dirty);
// Empties the registry (the launcher's end).
void emoji_sprites_clear(void);
// The field (an ImGui item id; 0 for none) whose typed text goes in input
// form while it is active; its owner restores the text before using it.
void emoji_input_field(unsigned int id);

extern "C" {

// The display form of text into out (always terminated; a character that
// does not fit ends the output).
void emoji_display(const char* text, char* out, size_t out_size);
// The input form of text: the display form where every emoji sequence and
// every other character above U+FFFF is a sprite character even when it has
// no picture (while the registry has room).
void emoji_input_form(const char* text, char* out, size_t out_size);
// Typed text (UTF-8) for the field named by emoji_input_field while it is
// active: true when it is held for the field's callback (text with a
// character above U+FFFF, or anything typed after such text that is still
// waiting); false when ImGui should take it as usual.
bool emoji_route_text_input(const char* text);
// The text of a display form: each sprite character replaced by its
// sequence, into out of out_size bytes (always terminated).
void emoji_restore(const char* display, char* out, size_t out_size);
// A callback that keeps a text field in input form (install it with the
// edit-callback flag) and, with the always-callback flag too, inserts the
// text emoji_route_text_input held for it; returns 0.
int emoji_input_callback(ImGuiInputTextCallbackData* data);
// The flag of a two-letter country code, or "[XY]" without a picture, then
// the cursor on the same line 6 px on.
void np_draw_country_flag(const LauncherTheme& theme, const char* code);

}  // extern "C"
