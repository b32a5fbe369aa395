// The emoji sprite registry, display and restore forms and the flag widget.
// See the header.
#include "launcher/theme/emoji_sprites.h"

#include <string.h>

#include <algorithm>

#include <unordered_map>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/theme/vantle_emoji.h"

namespace {

// Built on first use: nothing is allocated at start-up.
std::vector<EmojiSprite>* g_emoji_sprites = nullptr;
std::unordered_map<std::string, int>* g_emoji_lookup = nullptr;
int g_emoji_px = 0;
size_t g_emoji_sprite_bytes = 0;
bool g_emoji_atlas_dirty = false;
// Typed text waiting for the field's next callback. ImGui drops typed
// private-use characters (some platforms send them for special keys), so
// text that needs sprite characters is inserted by the callback instead,
// and what follows it waits too, to keep the typing order.
std::string* g_typed = nullptr;

std::unordered_map<std::string, int>& lookup() {
  if (!g_emoji_lookup) g_emoji_lookup = new std::unordered_map<std::string, int>();
  return *g_emoji_lookup;
}

// Renders a sprite at px; true with its pixels.
bool render_sprite(EmojiSprite& s, int px) {
  s.ready = false;
  s.pixels.clear();
  s.width = s.height = 0;
  VantleEmojiImage img{};
  if (!vantle_emoji_render(s.text.data(), s.text.size(), px, &img)) return false;
  const bool ok = img.pixels && img.width > 0 && img.height > 0 && img.width <= 1024 && img.height <= 1024;
  if (ok) {
    s.width = img.width;
    s.height = img.height;
    s.pixels.assign(img.pixels, img.pixels + static_cast<size_t>(img.width) * img.height * 4);
    s.ready = true;
  }
  vantle_emoji_free(&img);
  return ok;
}

// The byte length of the UTF-8 character at s[0] (at most avail), read
// leniently: anything but a complete form is one byte.
size_t char_len(const unsigned char* s, size_t avail) {
  const unsigned char b = s[0];
  size_t need = b < 0x80 ? 0 : (b >= 0xC0 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF7) ? 3 : 9;
  if (need == 0) return 1;
  if (need == 9 || avail - 1 < need) return 1;
  for (size_t i = 1; i <= need; ++i)
    if ((s[i] & 0xC0) != 0x80) return 1;
  return need + 1;
}

// Output into a fixed buffer that ends, whole characters only, at the first
// piece that does not fit.
struct Out {
  char* buf;
  size_t cap;  // bytes for text, the terminator excluded
  size_t used = 0;
  bool full = false;

  bool put(const char* p, size_t n) {
    if (full) return false;
    if (n > cap - used) {
      full = true;
      return false;
    }
    memcpy(buf + used, p, n);
    used += n;
    return true;
  }
  // Plain text: as much as fits, never ending inside a character.
  void text(const char* p, size_t n) {
    if (full || !n) return;
    if (n <= cap - used) {
      put(p, n);
      return;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    size_t i = 0;
    while (i < n) {
      const size_t l = char_len(s + i, n - i);
      if (l > cap - used - i) break;
      i += l;
    }
    memcpy(buf + used, p, i);
    used += i;
    full = true;
  }
  void codepoint(uint32_t cp) {
    // Sprite characters lie in U+E000..U+E3FF: three bytes.
    const char u[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    put(u, 3);
  }
};

// The sprite for a sequence: its index, making (and rendering) it when new
// and within the limits; -1 beyond them.
int sprite_for(const char* seq, size_t len) {
  std::unordered_map<std::string, int>& map = lookup();
  std::string key(seq, len);
  const auto it = map.find(key);
  if (it != map.end()) return it->second;
  std::vector<EmojiSprite>& list = emoji_sprites();
  if (list.size() >= static_cast<size_t>(kEmojiMaxSprites) || g_emoji_sprite_bytes > kEmojiByteBudget) return -1;
  const int n = static_cast<int>(list.size());
  EmojiSprite s;
  s.text = key;
  s.codepoint = static_cast<int>(emoji_codepoint(n));
  // A failed sequence keeps its place, so it is not tried again until the
  // sprites are rendered anew.
  if (render_sprite(s, g_emoji_px)) {
    g_emoji_atlas_dirty = true;
    g_emoji_sprite_bytes += s.pixels.size();
  }
  list.push_back(std::move(s));
  map.emplace(std::move(key), n);
  return n;
}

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
  if (!g_emoji_sprites) g_emoji_sprites = new std::vector<EmojiSprite>();
  return *g_emoji_sprites;
}

int emoji_px(void) { return g_emoji_px; }

void emoji_set_px(int px) {
  if (px == g_emoji_px) return;
  g_emoji_px = px;
  g_emoji_sprite_bytes = 0;
  for (EmojiSprite& s : emoji_sprites()) {
    s.ready = false;
    s.pixels.clear();
    s.width = s.height = 0;
    if (px <= 0 || g_emoji_sprite_bytes > kEmojiByteBudget) continue;
    if (render_sprite(s, px)) g_emoji_sprite_bytes += s.pixels.size();
  }
  g_emoji_atlas_dirty = true;
}

size_t emoji_sprite_bytes(void) { return g_emoji_sprite_bytes; }
bool emoji_atlas_dirty(void) { return g_emoji_atlas_dirty; }
void emoji_set_atlas_dirty(bool dirty) { g_emoji_atlas_dirty = dirty; }

void emoji_sprites_clear(void) {
  delete g_emoji_sprites;
  g_emoji_sprites = nullptr;
  delete g_emoji_lookup;
  g_emoji_lookup = nullptr;
  g_emoji_sprite_bytes = 0;
  g_emoji_px = 0;
  g_emoji_atlas_dirty = false;
  delete g_typed;
  g_typed = nullptr;
}

namespace {

// Text between emoji sequences; in input form each character above U+FFFF
// takes a sprite character of its own (its picture may never render).
void plain_text(Out& o, const char* p, size_t n, bool input) {
  if (!input) return o.text(p, n);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  size_t run = 0, i = 0;
  while (i < n && !o.full) {
    const size_t l = char_len(s + i, n - i);
    const int k = l == 4 ? sprite_for(p + i, l) : -1;
    if (k >= 0) {
      o.text(p + run, i - run);
      if (!o.full) o.codepoint(emoji_codepoint(k));
      run = i + l;
    }
    i += l;
  }
  if (!o.full) o.text(p + run, n - run);
}

// The display form; the input form also holds every sequence and character
// above U+FFFF whose picture is missing, as a sprite character.
void display_form(const char* text, char* out, size_t out_size, bool input) {
  if (!out || !out_size) return;
  Out o{out, out_size - 1};
  const size_t len = text ? strlen(text) : 0;
  size_t pos = 0, at = 0, n = 0;
  while (!o.full && len && vantle_emoji_scan(text, len, pos, &at, &n)) {
    plain_text(o, text + pos, at - pos, input);
    pos = at + n;
    if (o.full) break;
    const int i = g_emoji_px > 0 || input ? sprite_for(text + at, n) : -1;
    if (i >= 0 && (input || emoji_sprites()[static_cast<size_t>(i)].ready)) o.codepoint(emoji_codepoint(i));
    else plain_text(o, text + at, n, input);
  }
  if (!o.full && pos < len) plain_text(o, text + pos, len - pos, input);
  out[o.used] = '\0';
}

ImGuiID g_input_field = 0;

std::string& typed() {
  if (!g_typed) g_typed = new std::string();
  return *g_typed;
}

bool needs_sprite_chars(const char* text) {
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s)
    if (*s >= 0xF0) return true;
  return false;
}

// Inserts the waiting text at the cursor over the selection, whole
// characters while they fit.
void insert_typed(ImGuiInputTextCallbackData* data) {
  if (!g_typed || g_typed->empty()) return;
  char form[kEmojiTextMax];
  emoji_input_form(g_typed->c_str(), form, sizeof form);
  g_typed->clear();
  if (data->SelectionStart != data->SelectionEnd) {
    const int a = std::min(data->SelectionStart, data->SelectionEnd), b = std::max(data->SelectionStart, data->SelectionEnd);
    data->DeleteChars(a, b - a);
    data->CursorPos = a;
  }
  const size_t len = strlen(form);
  for (size_t pos = 0; pos < len;) {
    const size_t l = char_len(reinterpret_cast<const unsigned char*>(form) + pos, len - pos);
    const int before = data->BufTextLen;
    data->InsertChars(data->CursorPos, form + pos, form + pos + l);
    if (data->BufTextLen == before) break;  // full
    pos += l;
  }
  data->SelectionStart = data->SelectionEnd = data->CursorPos;
}

}  // namespace

void emoji_input_field(unsigned int id) { g_input_field = id; }

extern "C" {

void emoji_display(const char* text, char* out, size_t out_size) { display_form(text, out, out_size, false); }

void emoji_input_form(const char* text, char* out, size_t out_size) { display_form(text, out, out_size, true); }

bool emoji_route_text_input(const char* text) {
  if (!text || !g_input_field || !GImGui || ImGui::GetActiveID() != g_input_field) {
    if (g_typed) g_typed->clear();
    return false;
  }
  std::string& t = typed();
  if (t.empty() && !needs_sprite_chars(text)) return false;
  if (t.size() + strlen(text) < kEmojiTextMax) t += text;
  return true;
}

void emoji_restore(const char* display, char* out, size_t out_size) {
  if (!out || !out_size) return;
  Out o{out, out_size - 1};
  const unsigned char* s = reinterpret_cast<const unsigned char*>(display ? display : "");
  const size_t len = strlen(reinterpret_cast<const char*>(s));
  const size_t count = g_emoji_sprites ? g_emoji_sprites->size() : 0;
  for (size_t pos = 0; pos < len && !o.full;) {
    const size_t l = char_len(s + pos, len - pos);
    if (l == 3) {
      const uint32_t cp = ((s[pos] & 0x0Fu) << 12) | ((s[pos + 1] & 0x3Fu) << 6) | (s[pos + 2] & 0x3Fu);
      const int i = emoji_index_of(cp);
      if (i >= 0 && static_cast<size_t>(i) < count) {
        const std::string& seq = (*g_emoji_sprites)[static_cast<size_t>(i)].text;
        o.put(seq.data(), seq.size());
        pos += l;
        continue;
      }
    }
    o.put(reinterpret_cast<const char*>(s + pos), l);
    pos += l;
  }
  out[o.used] = '\0';
}

int emoji_input_callback(ImGuiInputTextCallbackData* data) {
  if (data && data->EventFlag == ImGuiInputTextFlags_CallbackAlways && data->Buf) insert_typed(data);
  if (!data || data->EventFlag != ImGuiInputTextFlags_CallbackEdit || !data->Buf) return 0;
  char restored[kEmojiTextMax], display[kEmojiTextMax];
  emoji_restore(data->Buf, restored, sizeof restored);
  emoji_input_form(restored, display, sizeof display);
  const size_t shown = strlen(display);
  if (strcmp(display, data->Buf) == 0 || shown >= static_cast<size_t>(data->BufSize)) return 0;
  // The cursor keeps its place in the text: the display form of the text
  // before it gives its new position.
  size_t keep = data->CursorPos > 0 ? static_cast<size_t>(data->CursorPos) : 0;
  if (keep > static_cast<size_t>(data->BufTextLen)) keep = static_cast<size_t>(data->BufTextLen);
  if (keep > kEmojiTextMax - 1) keep = kEmojiTextMax - 1;
  char prefix[kEmojiTextMax];
  memcpy(prefix, data->Buf, keep);
  prefix[keep] = '\0';
  emoji_restore(prefix, restored, sizeof restored);
  char prefix_shown[kEmojiTextMax];
  emoji_input_form(restored, prefix_shown, sizeof prefix_shown);
  const int cursor = static_cast<int>(strlen(prefix_shown));
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, display);
  data->CursorPos = data->SelectionStart = data->SelectionEnd = cursor;
  return 0;
}

void np_draw_country_flag(const LauncherTheme& theme, const char* code) {
  if (!code || !code[0] || !code[1]) return;
  const auto up = [](char c) -> int {
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    return c >= 'A' && c <= 'Z' ? c : 0;
  };
  const int a = up(code[0]), b = up(code[1]);
  if (!a || !b) return;
  const bool backend = vantle_emoji_backend_available() && strcmp(vantle_emoji_backend_name(), "directwrite") != 0;
  if (!backend && !vantle_emoji_flags_has(a, b)) {
    const LauncherColor& c = theme.text_muted;
    ImGui::TextColored(ImVec4(c.r, c.g, c.b, c.a), "[%c%c]", a, b);
  } else {
    const char seq[9] = {'\xF0', '\x9F', '\x87', static_cast<char>(0xA6 + (a - 'A')),
                         '\xF0', '\x9F', '\x87', static_cast<char>(0xA6 + (b - 'A')), '\0'};
    char shown[32];
    emoji_display(seq, shown, sizeof shown);
    ImGui::TextUnformatted(shown);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%c%c", a, b);
  }
  ImGui::SameLine(0.0f, 6.0f);
}

}  // extern "C"
