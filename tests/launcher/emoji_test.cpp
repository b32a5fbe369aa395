// Emoji in player-written texts: what the scanner takes as one sequence, the
// flag sheet (made here by Python's zlib and struct) and its box filter, and
// the sprite registry behind the display form, its restore and the edit
// callback's cursor. The registry is process-wide: each test clears it.
#include <gtest/gtest.h>

#include <imgui.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/theme/vantle_emoji.h"
#include "launcher/theme/vantle_emoji_flags.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/support/testsupport.h"

using tw_test::TempDir;

namespace {

// UTF-8 of a code point.
std::string u(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string flag(char a, char b) { return u(0x1F1E6 + (a - 'A')) + u(0x1F1E6 + (b - 'A')); }

// Every sequence of text as "start+length" pairs.
std::string scan_all(const std::string& text) {
  std::string out;
  size_t pos = 0, at = 0, n = 0;
  while (vantle_emoji_scan(text.data(), text.size(), pos, &at, &n)) {
    out += std::to_string(at) + "+" + std::to_string(n) + " ";
    pos = at + n;
  }
  return out;
}

std::string make_sheet(const TempDir& dir, const std::string& name, int w, int h, const char* mode) {
  const std::string path = (dir / name).string();
  const std::string script = (tw_test::source_dir() / "tests/launcher/fixtures/make_flag_sheet.py").string();
  std::string output;
  EXPECT_EQ(tw_test::run_program({"python3", script, path, std::to_string(w), std::to_string(h), mode}, &output), 0)
      << output;
  return path;
}

std::string display(const std::string& text, size_t size = 1024) {
  std::vector<char> out(size, '?');
  emoji_display(text.c_str(), out.data(), out.size());
  return out.data();
}

std::string restore(const std::string& text, size_t size = 1024) {
  std::vector<char> out(size, '?');
  emoji_restore(text.c_str(), out.data(), out.size());
  return out.data();
}

// The sprite character of sprite i.
std::string sprite_char(int i) { return u(emoji_codepoint(i)); }

}  // namespace

TEST(EmojiScan, SequenceForms) {
  const std::string tag = u(0x1F3F4) + u(0xE0067) + u(0xE0062) + u(0xE0065) + u(0xE006E) + u(0xE0067);
  const std::string man = u(0x1F468), woman = u(0x1F469), girl = u(0x1F467), zwj = u(0x200D);
  const struct {
    const char* what;
    std::string text;
    const char* found;
  } cases[] = {
      {"thumb with a tone", u(0x1F44D) + u(0x1F3FD), "0+8 "},
      {"a tone after a tone", u(0x1F3FB) + u(0x1F3FD), "0+4 4+4 "},
      {"text base alone", u(0x261D), ""},
      {"text base with FE0F", u(0x261D) + u(0xFE0F), "0+6 "},
      {"text base with FE0F and a tone", u(0x261D) + u(0xFE0F) + u(0x1F3FB), "0+10 "},
      {"text base with a tone only", u(0x261D) + u(0x1F3FB), "3+4 "},  // the tone stands alone
      {"keycap", "1" + u(0xFE0F) + u(0x20E3), "0+7 "},
      {"keycap without FE0F", "#" + u(0x20E3), "0+4 "},
      {"letter with keycap mark", "a" + u(0x20E3), ""},
      {"digit alone", "x1y", ""},
      {"three indicators", u(0x1F1E9) + u(0x1F1EA) + u(0x1F1EB), "0+8 8+4 "},
      {"England", tag + u(0xE007F), "0+28 "},
      {"England without its end", tag, "0+4 "},
      {"family", man + zwj + woman + zwj + girl, "0+18 "},
      {"joiner at the end", man + zwj, "0+4 "},
      {"joiner before text", man + zwj + "a", "0+4 "},
      {"text around", "hi " + u(0x1F600) + " there " + flag('F', 'R'), "3+4 14+8 "},
      {"stray continuation bytes", "\x80\xBF" + u(0x1F600), "2+4 "},
      {"cut 4-byte form then emoji", "\xF0\x9F" + u(0x1F600), "2+4 "},
      {"cut at the end", u(0x1F600) + "\xF0\x9F\x98", "0+4 "},
      {"invalid lead bytes", "\xF8\xFF\xC0" + u(0x2705), "3+3 "},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_all(c.text), c.found) << c.what;

  size_t a = 0, n = 0;
  EXPECT_EQ(vantle_emoji_scan(nullptr, 4, 0, &a, &n), 0);
  const std::string one = u(0x1F600);
  EXPECT_EQ(vantle_emoji_scan(one.data(), one.size(), 0, nullptr, &n), 0);
  EXPECT_EQ(vantle_emoji_scan(one.data(), one.size(), 0, &a, nullptr), 0);
  EXPECT_EQ(vantle_emoji_scan(one.data(), one.size(), 9, &a, &n), 0);
}

TEST(EmojiFlags, SheetLoadsAndRefusals) {
  TempDir dir;
  const std::string good = make_sheet(dir, "grid.png", 520, 390, "grid");
  const std::string wrong = make_sheet(dir, "wrong.png", 525, 390, "grid");
  tw_test::write_text(dir / "junk.png", "not a picture");
  ASSERT_EQ(vantle_emoji_flags_load(good.c_str()), 1);
  EXPECT_EQ(vantle_emoji_flags_available(), 1);
  // A refused sheet keeps the one before it.
  for (const std::string& bad : {wrong, (dir / "junk.png").string(), (dir / "none.png").string(), std::string()})
    EXPECT_EQ(vantle_emoji_flags_load(bad.c_str()), 0) << bad;
  EXPECT_EQ(vantle_emoji_flags_load(nullptr), 0);
  EXPECT_EQ(vantle_emoji_flags_available(), 1);

  // 20 x 15 cells: a 15-pixel render is the cell itself.
  VantleEmojiImage img{};
  ASSERT_EQ(vantle_emoji_flags_render('D', 'e', 15, &img), 1);
  EXPECT_EQ(img.width, 20);
  EXPECT_EQ(img.height, 15);
  // Cell D,E starts at row 3 * 15, column 4 * 20; its pixel (x 5, y 2) in
  // the script's colours.
  const uint8_t* p = img.pixels + (2 * 20 + 5) * 4;
  EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{(3 * 9 + 5 * 7) & 255, (4 * 9 + 2 * 5) & 255, 10, 255}));
  vantle_emoji_free(&img);
  EXPECT_EQ(img.pixels, nullptr);

  const struct {
    int a, b, px, ok;
  } cases[] = {{'z', 'z', 16, 0}, {'Z', 'Y', 16, 1}, {'a', '1', 16, 0}, {'@', 'A', 16, 0}, {'A', 'B', 0, 0},
               {'A', 'B', -3, 0}};
  for (const auto& c : cases) {
    img = VantleEmojiImage{7, 7, nullptr};
    EXPECT_EQ(vantle_emoji_flags_render(c.a, c.b, c.px, &img), c.ok) << c.a << c.b << c.px;
    if (!c.ok) {
      EXPECT_EQ(img.width, 0);
    }
    vantle_emoji_free(&img);
  }
  EXPECT_EQ(vantle_emoji_flags_has('z', 'Z'), 0);
  EXPECT_EQ(vantle_emoji_flags_has('d', 'E'), 1);

  // An RGB sheet has no transparent cell.
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "rgb.png", 52, 52, "rgb").c_str()), 1);
  EXPECT_EQ(vantle_emoji_flags_has('Z', 'Z'), 1);
}

TEST(EmojiFlags, BoxFilterWeighsByAlpha) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "tiny.png", 52, 52, "tiny").c_str()), 1);
  EXPECT_EQ(vantle_emoji_flags_has('D', 'E'), 1);
  EXPECT_EQ(vantle_emoji_flags_has('E', 'D'), 0);
  const struct {
    int px, width;
    std::vector<int> top_row;
  } cases[] = {
      // One pixel over red, blue, green at alpha 0.2 and nothing: weights
      // 1, 1, 0.2, 0 out of four pixels.
      {1, 1, {116, 23, 116, 140}},
      {2, 2, {255, 0, 0, 255, 0, 0, 255, 255}},
      {3, 3, {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    VantleEmojiImage img{};
    ASSERT_EQ(vantle_emoji_flags_render('d', 'e', c.px, &img), 1) << c.px;
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.px);
    EXPECT_EQ(std::vector<int>(img.pixels, img.pixels + c.width * 4), c.top_row) << c.px;
    vantle_emoji_free(&img);
  }
  // The bottom row at 2 px: green keeps its colour at its own alpha; a box
  // of nothing is all zero.
  VantleEmojiImage img{};
  ASSERT_EQ(vantle_emoji_flags_render('D', 'E', 2, &img), 1);
  EXPECT_EQ(std::vector<int>(img.pixels + 8, img.pixels + 16), (std::vector<int>{0, 255, 0, 51, 0, 0, 0, 0}));
  vantle_emoji_free(&img);

  // Only regional indicator pairs are flags.
  char a = 0, b = 0;
  EXPECT_EQ(vantle_emoji_flags_code(flag('D', 'E').data(), 8, &a, &b), 1);
  EXPECT_EQ(std::string({a, b}), "DE");
  EXPECT_EQ(vantle_emoji_flags_code(flag('D', 'E').data(), 8, nullptr, nullptr), 1);
  EXPECT_EQ(vantle_emoji_flags_code(flag('D', 'E').data(), 7, &a, &b), 0);
  const std::string smiles = u(0x1F600) + u(0x1F600);
  EXPECT_EQ(vantle_emoji_flags_code(smiles.data(), 8, &a, &b), 0);
  // Rendering goes to the sheet only for flags; nothing else renders here.
  VantleEmojiImage r{};
  EXPECT_EQ(vantle_emoji_render(flag('D', 'E').data(), 8, 2, &r), 1);
  vantle_emoji_free(&r);
  EXPECT_EQ(vantle_emoji_render(flag('E', 'D').data(), 8, 2, &r), 0);
  EXPECT_EQ(vantle_emoji_render(smiles.data(), 4, 2, &r), 0);
  EXPECT_EQ(vantle_emoji_render(smiles.data(), 0, 2, &r), 0);
  EXPECT_STREQ(vantle_emoji_backend_name(), "none");
  EXPECT_EQ(vantle_emoji_backend_available(), 0);
}

TEST(EmojiRegistry, DisplayAndRestore) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "grid.png", 520, 390, "grid").c_str()), 1);
  emoji_sprites_clear();
  const std::string de = flag('D', 'E'), fr = flag('F', 'R'), zz = flag('Z', 'Z'), smile = u(0x1F600);
  // Before the shell sets a size, text stays as it is.
  EXPECT_EQ(display("hi " + de), "hi " + de);
  EXPECT_TRUE(emoji_sprites().empty());

  emoji_set_px(15);
  emoji_set_atlas_dirty(false);
  const std::string chat = "gg " + de + " and " + fr + " " + smile + " " + de;
  const std::string shown = display(chat);
  EXPECT_EQ(shown, "gg " + sprite_char(0) + " and " + sprite_char(1) + " " + smile + " " + sprite_char(0));
  EXPECT_TRUE(emoji_atlas_dirty());
  ASSERT_EQ(emoji_sprites().size(), 3u);  // the smile has a sprite without pixels
  EXPECT_EQ(emoji_sprites()[0].codepoint, 0xE000);
  EXPECT_EQ(emoji_sprite_bytes(), 2u * 20 * 15 * 4);
  EXPECT_EQ(restore(shown), chat);

  // A failed sprite is not tried again until the sprites are rendered anew.
  EXPECT_EQ(display(zz), zz);
  ASSERT_EQ(emoji_sprites().size(), 4u);
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "rgb.png", 52, 52, "rgb").c_str()), 1);
  EXPECT_EQ(display(zz), zz);
  EXPECT_EQ(emoji_sprites().size(), 4u);
  emoji_set_px(16);
  EXPECT_EQ(display(zz), sprite_char(3));
  EXPECT_EQ(emoji_sprites()[3].height, 16);

  // Restore: an unknown private-use character and a cut lead byte stay.
  EXPECT_EQ(restore(sprite_char(500) + "\xF0\x9F"), sprite_char(500) + "\xF0\x9F");
  emoji_sprites_clear();
}

TEST(EmojiRegistry, BufferEndsOnWholeCharacters) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "grid.png", 520, 390, "grid").c_str()), 1);
  emoji_sprites_clear();
  emoji_set_px(15);
  const std::string de = flag('D', 'E'), e_acute = u(0xE9);
  ASSERT_EQ(display(de), sprite_char(0));
  const struct {
    std::string text;
    size_t size;
    std::string want;
  } cases[] = {
      {"ab" + de, 5, "ab"},            // the sprite character needs 3
      {"ab" + de, 6, "ab" + sprite_char(0)},
      {"a" + e_acute + "b", 3, "a"},   // never half an é
      {"a" + e_acute + "b", 4, "a" + e_acute},
      {"ab" + de + "cd", 6, "ab" + sprite_char(0)},
      {"x", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.text, c.size), c.want) << c.size;
  // Restore into a small buffer: a sequence that does not fit ends it.
  const std::string shown = "ab" + sprite_char(0) + "c";
  EXPECT_EQ(restore(shown, 10), "ab");
  EXPECT_EQ(restore(shown, 11), "ab" + de);
  EXPECT_EQ(restore(shown, 12), "ab" + de + "c");
  // Null and empty buffers are left alone.
  emoji_display(de.c_str(), nullptr, 8);
  char one = 'q';
  emoji_display(de.c_str(), &one, 0);
  emoji_restore(shown.c_str(), &one, 0);
  EXPECT_EQ(one, 'q');
  emoji_display(nullptr, &one, 1);
  EXPECT_EQ(one, '\0');
  emoji_sprites_clear();
}

TEST(EmojiRegistry, LimitsLeaveText) {
  TempDir dir;
  // Cells of 4 x 4 rendered 1024 high take 4 MiB each: two pass the budget.
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "sq.png", 104, 104, "grid").c_str()), 1);
  emoji_sprites_clear();
  emoji_set_px(1024);
  EXPECT_EQ(display(flag('A', 'A')), sprite_char(0));
  EXPECT_EQ(display(flag('A', 'B')), sprite_char(1));
  EXPECT_GT(emoji_sprite_bytes(), kEmojiByteBudget);
  EXPECT_EQ(display(flag('A', 'C')), flag('A', 'C'));
  EXPECT_EQ(emoji_sprites().size(), 2u);

  // 1024 distinct emoji fill the registry (none of them renders); the 1025th
  // stays text even though a flag would render.
  emoji_sprites_clear();
  emoji_set_px(16);
  std::string many;
  for (uint32_t cp = 0x1F300; cp <= 0x1F64F; ++cp) {
    if (cp >= 0x1F3FB && cp <= 0x1F3FF) continue;  // a tone would join the one before
    many += u(cp);
  }
  for (uint32_t cp = 0x1F680; cp <= 0x1F6FF; ++cp) many += u(cp);
  for (uint32_t cp = 0x1F900; cp <= 0x1F9FF; ++cp) many += u(cp);
  std::vector<char> big(many.size() + 1);
  emoji_display(many.c_str(), big.data(), big.size());
  EXPECT_EQ(std::string(big.data()), many);
  ASSERT_EQ(emoji_sprites().size(), static_cast<size_t>(kEmojiMaxSprites));
  EXPECT_EQ(display(flag('A', 'A')), flag('A', 'A'));
  EXPECT_EQ(emoji_sprites().size(), static_cast<size_t>(kEmojiMaxSprites));
  emoji_sprites_clear();
}

TEST(EmojiRegistry, EditCallbackKeepsDisplayFormAndCursor) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "grid.png", 520, 390, "grid").c_str()), 1);
  emoji_sprites_clear();
  emoji_set_px(15);
  const std::string de = flag('D', 'E');
  const struct {
    const char* what;
    std::string text;
    int cursor;
    std::string want;
    int want_cursor;
  } cases[] = {
      {"pasted flag, cursor after it", "ab" + de + "cd", 10, "ab" + sprite_char(0) + "cd", 5},
      {"cursor before the flag", "ab" + de + "cd", 2, "ab" + sprite_char(0) + "cd", 2},
      {"cursor past the end", "x" + de, 99, "x" + sprite_char(0), 4},
      {"already display form", "x" + sprite_char(0), 4, "x" + sprite_char(0), 4},
      {"plain text", "hello", 3, "hello", 3},
  };
  for (const auto& c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.text.c_str());
    ImGuiInputTextCallbackData d;
    d.EventFlag = ImGuiInputTextFlags_CallbackEdit;
    d.Flags = ImGuiInputTextFlags_CallbackEdit;
    d.Buf = buf;
    d.BufSize = sizeof buf;
    d.BufTextLen = static_cast<int>(strlen(buf));
    d.CursorPos = d.SelectionStart = d.SelectionEnd = c.cursor;
    EXPECT_EQ(emoji_input_callback(&d), 0);
    EXPECT_EQ(std::string(buf), c.want) << c.what;
    EXPECT_EQ(d.CursorPos, c.want_cursor) << c.what;
    EXPECT_EQ(d.SelectionStart, d.CursorPos) << c.what;
  }
  // Other events leave the buffer alone.
  char buf[32];
  snprintf(buf, sizeof buf, "%s", de.c_str());
  ImGuiInputTextCallbackData d;
  d.EventFlag = ImGuiInputTextFlags_CallbackAlways;
  d.Buf = buf;
  d.BufSize = sizeof buf;
  d.BufTextLen = static_cast<int>(strlen(buf));
  EXPECT_EQ(emoji_input_callback(&d), 0);
  EXPECT_EQ(std::string(buf), de);
  emoji_sprites_clear();
}

// Typed text with characters above U+FFFF reaches the chat field (16-bit
// characters) the way the window routes it, and the field's text restored
// is what was typed, whether or not the character has a picture.
TEST(EmojiRegistry, TypedCharactersAboveFFFFStayWholeInTheField) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "grid.png", 520, 390, "grid").c_str()), 1);
  emoji_sprites_clear();
  emoji_set_px(15);
  const struct {
    const char* what;
    std::string typed;
  } cases[] = {
      {"a pictured flag after text", "from " + flag('D', 'E')},
      {"a flag the sheet lacks", flag('Z', 'Z') + "!"},
      {"a symbol that is no emoji", "clef " + u(0x1D11E)},
      {"a lone regional letter", u(0x1F1E6) + "x"},
      {"a face between words", "a " + u(0x1F600) + " b"},
      {"plain text", "hi all"},
  };
  for (const auto& c : cases) {
    tw_test::HeadlessImGui ui;
    char buf[256] = "";
    ImGuiID id = 0;
    const auto field = [&](bool focus) {
      if (focus) ImGui::SetKeyboardFocusHere();
      ImGui::InputText("##chat", buf, sizeof buf,
                       ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways, emoji_input_callback);
      id = ImGui::GetItemID();
      emoji_input_field(id);
    };
    ui.frame([&] { field(true); });
    ui.frame([&] { field(false); });
    ASSERT_EQ(ImGui::GetActiveID(), id) << c.what;
    // As the window does: what the field does not hold back goes to ImGui.
    const bool held = emoji_route_text_input(c.typed.c_str());
    if (!held) ImGui::GetIO().AddInputCharactersUTF8(c.typed.c_str());
    EXPECT_EQ(held, c.typed != "hi all") << c.what;
    ui.frame([&] { field(false); });
    ui.frame([&] { field(false); });
    EXPECT_EQ(restore(buf), c.typed) << c.what;
    // Plain text goes to ImGui as usual; another field takes everything
    // the ordinary way.
    EXPECT_FALSE(emoji_route_text_input("x")) << c.what;
    emoji_input_field(id + 1);
    EXPECT_FALSE(emoji_route_text_input("x")) << c.what;
    emoji_input_field(0);
  }
  emoji_sprites_clear();
}

TEST(EmojiFlags, CountryFlagWidgetFallsBackToLetters) {
  TempDir dir;
  ASSERT_EQ(vantle_emoji_flags_load(make_sheet(dir, "grid.png", 520, 390, "grid").c_str()), 1);
  emoji_sprites_clear();
  emoji_set_px(15);
  tw_test::HeadlessImGui ui;
  const LauncherTheme theme = launcher_theme_for_system(nullptr);
  const ImU32 muted = ImGui::ColorConvertFloat4ToU32(
      ImVec4(theme.text_muted.r, theme.text_muted.g, theme.text_muted.b, theme.text_muted.a));
  const struct {
    const char* code;
    bool drawn, muted;
  } cases[] = {{"zz", true, true}, {"de", true, false}, {"D", false, false}, {"1E", false, false},
               {nullptr, false, false}};
  for (const auto& c : cases) {
    float x_before = 0, x_after = 0, item_end = 0;
    bool has_muted = false;
    int vertices = 0;
    ui.frame([&] {
      x_before = ImGui::GetCursorPosX();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int v0 = dl->VtxBuffer.Size;
      np_draw_country_flag(theme, c.code);
      item_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
      x_after = ImGui::GetCursorPosX();
      vertices = dl->VtxBuffer.Size - v0;
      for (int i = v0; i < dl->VtxBuffer.Size; ++i) has_muted |= dl->VtxBuffer[i].col == muted;
    });
    EXPECT_EQ(vertices > 0, c.drawn) << (c.code ? c.code : "null");
    EXPECT_EQ(has_muted, c.muted) << (c.code ? c.code : "null");
    if (c.drawn) {
      EXPECT_FLOAT_EQ(x_after, item_end + 6.0f) << c.code;
    } else {
      EXPECT_FLOAT_EQ(x_after, x_before);
    }
  }
  // The flag went through the registry as sprite 0.
  EXPECT_EQ(emoji_sprites().size(), 1u);
  emoji_sprites_clear();
}
