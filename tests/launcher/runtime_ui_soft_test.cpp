// The runtime menu drawn into a CPU frame: goldens of both lists at three
// unit sizes and two palettes, then the layout rules checked on pixels (the
// unit, the narrow panel, the text clipping and glyph choice, the visible
// window of rows, the footer, the status countdown) and frames of every small
// size written only inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher/runtime/vantle_runtime_ui.h"
#include "tests/launcher/runtime_ui_host.h"
#include "tests/support/golden_png.h"

using tw_test::RuntimeUiHost;

namespace {

constexpr uint32_t kGuard = 0xDEADBEEFu;
constexpr uint32_t kPsAccent = 0xFF2D7CFFu, kPsSelection = 0xFF202C45u;

VantleRuntimeUiItem item(const char* key, const char* section, int32_t kind, int32_t min = 0, int32_t max = 1) {
  VantleRuntimeUiItem it{};
  it.key = key;
  it.section = section;
  it.label = key;
  it.kind = kind;
  it.min = min;
  it.max = max;
  it.step = 1;
  return it;
}

// A game image under the menu: bands of colour, so that dimming shows.
std::vector<uint32_t> game_frame(int w, int h) {
  std::vector<uint32_t> f(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[static_cast<size_t>(y) * w + x] =
          0xFF000000u | uint32_t(x * 8 / w * 32) << 16 | uint32_t(y * 4 / h * 60) << 8 | uint32_t(160);
  return f;
}

struct Menu {
  RuntimeUiHost host;
  std::vector<VantleRuntimeUiItem> items;
  VantleRuntimeUi* ui = nullptr;
  Menu(std::vector<VantleRuntimeUiItem> its, const char* system = "PS", const char* title = "Settings",
       const char* subtitle = nullptr)
      : items(std::move(its)) {
    VantleRuntimeUiDesc d = host.desc(items.data(), items.size());
    d.system = system;
    d.title = title;
    d.subtitle = subtitle;
    ui = vantle_runtime_ui_create(&d);
    vantle_runtime_ui_open(ui);
  }
  ~Menu() { vantle_runtime_ui_destroy(ui); }
  std::vector<uint32_t> draw(int w, int h) {
    std::vector<uint32_t> f = game_frame(w, h);
    vantle_runtime_ui_render_argb8888(ui, f.data(), w, h, w * 4);
    return f;
  }
};

std::vector<VantleRuntimeUiItem> sample_items() {
  static const char* const modes[] = {"Native", "Fixed", "Adaptive"};
  VantleRuntimeUiItem view = item("View mode", "Display", VANTLE_RUNTIME_UI_CHOICE, 0, 2);
  view.choice_labels = modes;
  VantleRuntimeUiItem scale = item("Window scale", "Display", VANTLE_RUNTIME_UI_RANGE, 1, 8);
  scale.description = "Size of the window in multiples of the game";
  return {item("Fullscreen", "Display", VANTLE_RUNTIME_UI_TOGGLE), scale, view,
          item("Volume", "Audio", VANTLE_RUNTIME_UI_RANGE, 0, 100), item("Reset", "System", VANTLE_RUNTIME_UI_ACTION)};
}

// What a golden should show, worked out here from the menu's published
// layout, 5x7 glyph rows and palette values rather than from the renderer.
struct Palette {
  uint32_t panel, line, selection, accent, dim, bright;
};
constexpr Palette kPsPalette{0x121725, 0x283147, 0x202C45, 0x2D7CFF, 0x7D89A2, 0xE8EBF5};
constexpr Palette kOtherPalette{0x131A28, 0x2B3550, 0x242F46, 0x9A5CFF, 0x8690A8, 0xEBEDF6};

// The glyphs the sample menu uses, as row values top to bottom (16 the
// leftmost pixel).
const std::map<char, std::array<int, 7>>& glyph_rows() {
  static const std::map<char, std::array<int, 7>> g = {
      {' ', {0, 0, 0, 0, 0, 0, 0}},        {'/', {1, 2, 2, 4, 8, 8, 16}},       {'>', {8, 4, 2, 1, 2, 4, 8}},
      {'?', {14, 17, 1, 2, 4, 0, 4}},      {'0', {14, 17, 19, 21, 25, 17, 14}}, {'3', {30, 1, 1, 14, 1, 1, 30}},
      {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}}, {'C', {14, 17, 16, 16, 16, 17, 14}},
      {'D', {30, 17, 17, 17, 17, 17, 30}}, {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
      {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}}, {'I', {14, 4, 4, 4, 4, 4, 14}},
      {'J', {7, 2, 2, 2, 18, 18, 12}},     {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
      {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 25, 21, 19, 17, 17, 17}}, {'O', {14, 17, 17, 17, 17, 17, 14}},
      {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
      {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},       {'U', {17, 17, 17, 17, 17, 17, 14}},
      {'V', {17, 17, 17, 17, 17, 10, 4}},  {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
      {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
  };
  return g;
}

// Reads n characters drawn in colour rgb from (x, y) at glyph scale u: each
// glyph pixel is a u x u square, characters 6u apart. A cell that matches
// no glyph reads as '#'.
std::string read_text(const std::vector<uint32_t>& f, int w, int x, int y, int u, uint32_t rgb, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::array<int, 7> rows{};
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c) {
        const uint32_t px = f[static_cast<size_t>(y + r * u + u / 2) * w + x + 6 * u * i + c * u + u / 2];
        if (px == (0xFF000000u | rgb)) rows[r] |= 16 >> c;
      }
    char got = '#';
    for (const auto& [ch, want] : glyph_rows())
      if (want == rows) got = ch;
    out += got;
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The dim and panel blends over a game pixel: (a x src + (255 - a) x dst) / 255.
uint32_t blend(uint32_t src, int a, uint32_t dst) {
  uint32_t out = 0xFF000000u;
  for (int sh = 0; sh <= 16; sh += 8) {
    const int s = (src >> sh) & 255, d = (dst >> sh) & 255;
    out |= static_cast<uint32_t>((a * s + (255 - a) * d) / 255) << sh;
  }
  return out;
}

int count_colour(const std::vector<uint32_t>& f, int w, int x0, int y0, int x1, int y1, uint32_t c) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += f[static_cast<size_t>(y) * w + x] == c;
  return n;
}

}  // namespace

TEST(RuntimeUiSoft, Goldens) {
  struct Case {
    const char* png;
    int w, h;
    const char* system;
    bool items;
  } cases[] = {
      {"launcher/runtime_menu_sections_320.png", 320, 224, "PS", false},
      {"launcher/runtime_menu_items_320.png", 320, 224, nullptr, true},
      {"launcher/runtime_menu_sections_640.png", 640, 448, nullptr, false},
      {"launcher/runtime_menu_items_640.png", 640, 448, "ps1", true},
      {"launcher/runtime_menu_sections_1080.png", 1920, 1080, "PS", false},
      {"launcher/runtime_menu_items_1080.png", 1920, 1080, "other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png);
    Menu m(sample_items(), c.system, "Game settings", "A subtitle long enough to wrap");
    m.host.values["Window scale"] = 3;
    m.host.values["View mode"] = 1;
    m.host.values["Volume"] = 80;
    if (c.items) {
      vantle_runtime_ui_enter_section(m.ui, 0);
      m.ui->current_item = 1;
    } else {
      m.ui->current_section = 1;
    }
    const std::vector<uint32_t> f = m.draw(c.w, c.h);
    std::string why;
    EXPECT_TRUE(tw_test::matches_golden(c.png, f.data(), c.w, c.h, 0, &why)) << why;

    // What the golden shows, read back: the palette of the system code at
    // known places and every text from its glyph squares.
    const bool ps = c.system && (c.system[0] == 'P' || c.system[0] == 'p') && (c.system[1] == 'S' || c.system[1] == 's');
    const Palette pal = ps ? kPsPalette : kOtherPalette;
    const int u = c.h < 224 ? 1 : c.h / 224;
    const int pw = std::min(244 * u, c.w - 12 * u), px = (c.w - pw) / 2;
    const int cl = px + 8 * u, cr = px + pw - 8 * u, iw = pw - 16 * u;
    const std::vector<uint32_t> game = game_frame(c.w, c.h);
    auto at = [&](int x, int y) { return f[static_cast<size_t>(y) * c.w + x]; };
    auto under = [&](int x, int y) { return game[static_cast<size_t>(y) * c.w + x]; };
    const uint32_t opaque = 0xFF000000u;
    EXPECT_EQ(at(1, c.h / 2), blend(0, 130, under(1, c.h / 2))) << "dimmed outside the panel";
    EXPECT_EQ(at(px + 2 * u, c.h / 2), blend(pal.panel, 238, blend(0, 130, under(px + 2 * u, c.h / 2))));
    EXPECT_EQ(at(px, c.h / 2), opaque | pal.accent) << "left frame line";
    EXPECT_EQ(at(c.w / 2, 6 * u), opaque | pal.accent) << "top frame line";
    EXPECT_EQ(at(c.w / 2, c.h - 7 * u), opaque | pal.accent) << "bottom frame line";
    // The subtitle does not fit beside the title: it takes the next line
    // and the separator and the list move down 10u.
    EXPECT_EQ(at(cl, 40 * u), opaque | pal.line) << "separator";
    EXPECT_EQ(at(cl, c.h - 38 * u), opaque | pal.line) << "footer separator";
    EXPECT_EQ(read_text(f, c.w, cl, 14 * u, u, pal.accent, 13), "GAME SETTINGS");
    const std::string sub = "A SUBTITLE LONG ENOUGH TO WRAP";
    EXPECT_EQ(read_text(f, c.w, cr - 6 * u * static_cast<int>(sub.size()), 24 * u, u, pal.dim, 30), sub);
    const int top = 48 * u;
    auto row_y = [&](int k) { return top + 15 * u * k; };
    // The cursor is entry 1 in both lists: its bar, and no bar on entry 0.
    EXPECT_EQ(at(px + 4 * u, row_y(1) - 3 * u), opaque | pal.selection);
    EXPECT_EQ(at(px + pw - 4 * u - 1, row_y(1) + 12 * u - 1), opaque | pal.selection);
    EXPECT_NE(at(px + 4 * u, row_y(0) - 3 * u), opaque | pal.selection);
    // Whole characters up to the clip edge: the footer keeps what fits.
    const int fit = (iw - 5 * u) / (6 * u) + 1;
    if (c.items) {
      struct Row {
        std::string label, value;
      } rows[] = {{"FULLSCREEN", "OFF"}, {"WINDOW SCALE", "3"}, {"VIEW MODE", "FIXED"}};
      for (int k = 0; k < 3; ++k) {
        const uint32_t text = k == 1 ? pal.bright : pal.dim, value = k == 1 ? pal.accent : pal.dim;
        const int n = static_cast<int>(rows[k].value.size());
        EXPECT_EQ(read_text(f, c.w, cl, row_y(k), u, text, static_cast<int>(rows[k].label.size())), rows[k].label);
        EXPECT_EQ(read_text(f, c.w, cr - 6 * u * n, row_y(k), u, value, n), rows[k].value);
      }
      EXPECT_EQ(read_text(f, c.w, cl, c.h - 31 * u, u, pal.dim, fit),
                upper("Size of the window in multiples of the game").substr(0, fit));
    } else {
      const char* names[] = {"DISPLAY", "AUDIO", "SYSTEM"};
      for (int k = 0; k < 3; ++k) {
        const uint32_t text = k == 1 ? pal.bright : pal.dim, mark = k == 1 ? pal.accent : pal.dim;
        EXPECT_EQ(read_text(f, c.w, cl, row_y(k), u, text, static_cast<int>(strlen(names[k]))), names[k]);
        EXPECT_EQ(read_text(f, c.w, cr - 5 * u, row_y(k), u, mark, 1), ">");
      }
      EXPECT_EQ(read_text(f, c.w, cl, c.h - 31 * u, u, pal.dim, fit),
                std::string("UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT").substr(0, fit));
    }
  }
}

TEST(RuntimeUiSoft, UnitFollowsTheHeightAndNarrowFramesGetASmallerPanel) {
  struct Case {
    int w, h, u, px;
  } cases[] = {{320, 223, 1, 38}, {640, 447, 1, 198}, {640, 448, 2, 76}, {200, 150, 1, 6}, {250, 300, 1, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    Menu m(sample_items());
    const std::vector<uint32_t> f = m.draw(c.w, c.h);
    auto at = [&](int x, int y) { return f[static_cast<size_t>(y) * c.w + x]; };
    // The top frame line: u rows at 6u; the left one at the panel's edge.
    EXPECT_EQ(at(c.w / 2, 6 * c.u), kPsAccent);
    EXPECT_EQ(at(c.w / 2, 7 * c.u - 1), kPsAccent);
    EXPECT_NE(at(c.w / 2, 7 * c.u), kPsAccent);
    EXPECT_NE(at(c.w / 2, 6 * c.u - 1), kPsAccent);
    EXPECT_EQ(at(c.px, c.h / 2), kPsAccent);
    EXPECT_NE(at(c.px - 1, c.h / 2), kPsAccent);
    EXPECT_EQ(at(c.w - 1 - c.px, c.h / 2), kPsAccent);  // centred
  }
}

TEST(RuntimeUiSoft, TitleGlyphsAndClipping) {
  auto title_frame = [](const char* title) {
    Menu m(sample_items(), "PS", title);
    return m.draw(320, 224);
  };
  EXPECT_EQ(title_frame("abc xyz"), title_frame("ABC XYZ"));
  EXPECT_EQ(title_frame("A\xC3\xA9\xFF" "B"), title_frame("AB"));
  EXPECT_EQ(title_frame("`"), title_frame("\x7F"));  // both the fallback glyph
  EXPECT_NE(title_frame("`"), title_frame("?"));
  EXPECT_NE(title_frame("`"), title_frame(" "));
  // 'I' has 11 pixels; from CL 46 to CR 274, 38 whole glyphs fit (the
  // frame line is at 281).
  const std::vector<uint32_t> f = title_frame(std::string(100, 'I').c_str());
  EXPECT_EQ(count_colour(f, 320, 40, 14, 281, 21, kPsAccent), 38 * 11);
  EXPECT_EQ(count_colour(f, 320, 275, 14, 281, 21, kPsAccent), 0);
}

TEST(RuntimeUiSoft, TenVisibleRowsShowTheTenEndingAtTheCursor) {
  // Height 222 at u = 1: (222 - 34 - 38) / 15 = 10 rows.
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) names.push_back("Section " + std::to_string(i));
  std::vector<VantleRuntimeUiItem> all, tail;
  for (int i = 0; i < 13; ++i) {
    all.push_back(item("k", names[i].c_str(), VANTLE_RUNTIME_UI_TOGGLE));
    if (i >= 3) tail.push_back(all.back());
  }
  Menu a(all), b(tail);
  a.ui->current_section = 12;
  b.ui->current_section = 9;
  const std::vector<uint32_t> fa = a.draw(320, 222);
  EXPECT_EQ(fa, b.draw(320, 222));
  // The cursor's bar is the last row: y 35 + 15 x 9.
  EXPECT_EQ(fa[static_cast<size_t>(35 + 15 * 9) * 320 + 38 + 5], kPsSelection);
  EXPECT_NE(fa[static_cast<size_t>(35 + 15 * 8) * 320 + 38 + 5], kPsSelection);
}

TEST(RuntimeUiSoft, FooterAndValueTexts) {
  auto items_frame = [](VantleRuntimeUiItem it, bool readable) {
    Menu m({it});
    m.host.values["v"] = 42;
    m.host.get_ok = readable;
    vantle_runtime_ui_enter_section(m.ui, 0);
    return m.draw(320, 224);
  };
  VantleRuntimeUiItem empty = item("v", "S", VANTLE_RUNTIME_UI_TOGGLE);
  empty.description = "";
  VantleRuntimeUiItem plain = item("v", "S", VANTLE_RUNTIME_UI_TOGGLE);
  VantleRuntimeUiItem described = plain;
  described.description = "Something";
  EXPECT_EQ(items_frame(empty, true), items_frame(plain, true));
  EXPECT_NE(items_frame(described, true), items_frame(plain, true));
  // A text item shows its number like a range, or "?" like any unreadable value.
  EXPECT_EQ(items_frame(item("v", "S", VANTLE_RUNTIME_UI_TEXT), true),
            items_frame(item("v", "S", VANTLE_RUNTIME_UI_RANGE, 0, 99), true));
  EXPECT_EQ(items_frame(item("v", "S", VANTLE_RUNTIME_UI_TEXT), false),
            items_frame(item("v", "S", VANTLE_RUNTIME_UI_TOGGLE), false));
}

TEST(RuntimeUiSoft, StatusLastsNinetyDrawnFramesAndAClosedMenuDrawsNothing) {
  Menu m({item("t", "S", VANTLE_RUNTIME_UI_TOGGLE)});
  vantle_runtime_ui_enter_section(m.ui, 0);
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  ASSERT_STREQ(m.ui->status_text, "Saved");
  std::vector<uint32_t> f;
  for (int i = 0; i < 90; ++i) f = m.draw(320, 224);
  EXPECT_GT(count_colour(f, 320, 46, 224 - 18, 275, 224 - 11, kPsAccent), 0);
  f = m.draw(320, 224);
  EXPECT_EQ(count_colour(f, 320, 46, 224 - 18, 275, 224 - 11, kPsAccent), 0);

  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  vantle_runtime_ui_close(m.ui);
  f = game_frame(320, 224);
  vantle_runtime_ui_render_argb8888(m.ui, f.data(), 320, 224, 320 * 4);
  EXPECT_EQ(f, game_frame(320, 224));
  EXPECT_EQ(m.ui->status_frames, 90);
}

TEST(RuntimeUiSoft, SmallFramesAndWidePitchesAreWrittenOnlyInside) {
  Menu m(sample_items(), "PS", "A title", "and a subtitle");
  vantle_runtime_ui_enter_section(m.ui, 0);
  for (int h = 1; h <= 16; ++h) {
    for (int w = 1; w <= 16; ++w) {
      for (int extra : {0, 3}) {
        const int stride = w + extra;
        std::vector<uint32_t> buf(static_cast<size_t>(stride) * h + 32, kGuard);
        uint32_t* px = buf.data() + 16;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) px[y * stride + x] = 0xFF808080u;
        vantle_runtime_ui_render_argb8888(m.ui, px, w, h, stride * 4);
        bool inside_drawn = true, outside_intact = true;
        for (size_t i = 0; i < buf.size(); ++i) {
          const long j = static_cast<long>(i) - 16;
          const bool inside = j >= 0 && j < static_cast<long>(stride) * h && j % stride < w;
          if (inside) inside_drawn &= buf[i] != 0xFF808080u;  // dimmed at least
          else outside_intact &= buf[i] == kGuard;
        }
        EXPECT_TRUE(outside_intact) << w << "x" << h << " +" << extra;
        EXPECT_TRUE(inside_drawn) << w << "x" << h << " +" << extra;
      }
    }
  }
  // A pitch below the width draws nothing.
  std::vector<uint32_t> f(64, 0xFF808080u);
  vantle_runtime_ui_render_argb8888(m.ui, f.data(), 8, 8, 31);
  EXPECT_EQ(f, std::vector<uint32_t>(64, 0xFF808080u));
}
