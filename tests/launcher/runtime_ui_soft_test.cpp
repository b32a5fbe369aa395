// The runtime menu drawn into a CPU frame: goldens of both lists at three
// unit sizes and two palettes, then the layout rules checked on pixels (the
// unit, the narrow panel, the text clipping and glyph choice, the visible
// window of rows, the footer, the status countdown) and frames of every small
// size written only inside.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/vantle_runtime_ui.h"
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
