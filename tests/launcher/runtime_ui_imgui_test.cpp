// The runtime menu's ImGui window in a headless context: the layout figures,
// then synthetic mouse and keys over frames (rows found by sweeping the
// pointer and watching what it hovers).
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/runtime/runtime_ui_imgui.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/runtime_ui_host.h"

using tw_test::HeadlessImGui;
using tw_test::RuntimeUiHost;
using Log = std::vector<std::string>;

namespace {

// Drives the menu window by changing ImGui's input state and drawing a frame, then checks three
// things: the menu's own fields, the host's log of callbacks, and the text read back from the draw
// data. Positions are found by sweeping the pointer, so the tests rely on few fixed coordinates,
// but a sweep also moves the menu's selection as it goes. Input has to be set before the frame
// that should see it. These two numbers are slots in KeysDown, tied to ImGui's keys through KeyMap
// in the fixture.
constexpr int kEnter = 1, kEscape = 2;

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

// The text the last frame drew, read back from its glyph quads (each glyph
// is four vertices whose corners carry the glyph's atlas coordinates);
// blanks draw nothing and other shapes show as '|'.
std::string drawn_text() {
  std::map<std::pair<float, float>, char> by_uv;
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  // Covers the printable ASCII characters except the space, which is why "(not set)" reads back as
  // "(notset)".
  for (char c = 33; c < 127; ++c) {
    const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (g) by_uv[{g->U0, g->V0}] = c;
  }
  std::string out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
    for (int i = 0; i < v.Size; ++i) {
      const auto it = by_uv.find({v[i].uv.x, v[i].uv.y});
      // A glyph needs four vertices from here, so a match too near the end of the buffer is not
      // read as one.
      if (it != by_uv.end() && i + 3 < v.Size) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(it->second));
        // The third vertex of a glyph quad holds the corner opposite the first. Checking it as
        // well keeps a shape that merely shares the first coordinate from being read as a
        // character.
        if (v[i + 2].uv.x == g->U1 && v[i + 2].uv.y == g->V1) {
          out += it->second;
          i += 3;
          continue;
        }
      }
      // A run of other vertices collapses into a single '|', however many shapes it holds.
      if (out.empty() || out.back() != '|') out += '|';
    }
  }
  return out;
}

// Member order matters: gui is built first, so the ImGui context exists when the constructor body
// calls GetIO, and it goes last. The description points at host and items, which therefore live
// here and outlast the menu destroyed in the destructor body.
struct Fixture {
  HeadlessImGui gui;
  RuntimeUiHost host;
  std::vector<VantleRuntimeUiItem> items;
  VantleRuntimeUi* ui = nullptr;
  Fixture(float w, float h, std::vector<VantleRuntimeUiItem> its) : gui(w, h), items(std::move(its)) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    VantleRuntimeUiDesc d = host.desc(items.data(), items.size());
    ui = vantle_runtime_ui_create(&d);
    vantle_runtime_ui_open(ui);
    // Drops what creating and opening logged, so each test starts with an empty log.
    host.take();
  }
  ~Fixture() { vantle_runtime_ui_destroy(ui); }
  void frame() {
    ImGui::NewFrame();
    vantle_runtime_ui_render_imgui(ui);
    ImGui::Render();
  }
  void hover(float x, float y) {
    gui.mouse(x, y, false);
    frame();
  }
  // Takes three frames because ImGui sees a click as a change of the button between frames: the
  // first puts the pointer over the item, the second presses, the third releases.
  void click(float x, float y) {
    gui.mouse(x, y, false);
    frame();
    gui.mouse(x, y, true);
    frame();
    gui.mouse(x, y, false);
    frame();
  }
  // The second frame shows the key released, so a later press of the same key counts as new.
  void key(int k) {
    ImGui::GetIO().KeysDown[k] = true;
    frame();
    ImGui::GetIO().KeysDown[k] = false;
    frame();
  }
  // The first y (sweeping down the window's middle) where hovering makes
  // `pred` true; -1 when none.
  template <class P>
  float find_y(P pred) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    // The condition is tested after each hover, starting at y = 0, so it must be false until the
    // pointer reaches the wanted row; one that already holds returns 18 at once.
    for (float y = 0; y < d.y; y += 3) {
      hover(d.x / 2, y);
      if (pred()) return y + 18;  // mid-row: rows are 44 high
    }
    return -1;
  }
  // Ids hovered along a row from right to left, each run once.
  std::vector<ImGuiID> ids_along(float y) {
    std::vector<ImGuiID> ids;
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    for (float x = d.x - 1; x > d.x / 2; x -= 2) {
      hover(x, y);
      const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
      // Only neighbouring repeats are dropped, so a row seen again between two buttons is listed
      // again. Gaps where nothing is hovered are skipped.
      if (id != 0 && (ids.empty() || ids.back() != id)) ids.push_back(id);
    }
    return ids;
  }
  float x_of(float y, ImGuiID id) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    for (float x = d.x - 1; x > d.x / 2; x -= 2) {
      hover(x, y);
      // Coming from the right, the first hit is at the item's right edge; 4 further left lies
      // inside it.
      if (ImGui::GetCurrentContext()->HoveredId == id) return x - 4;
    }
    return -1;
  }
};

}  // namespace

TEST(RuntimeUiImgui, LayoutTable) {
  struct Case {
    float w, h;
    bool touch;
    float k, ww, wh;
    bool two;
  };
  // Without touch the margin is 48: 600 - 48 = 552, 480 - 48 = 432 and 720 - 48 = 672, while a
  // width of 1280 gives 780, not 1232. With touch, 1920x1080 leaves 54 each way: 1866 and 1026.
  const Case cases[] = {
      {1280, 720, false, 1, 780, 672, true},
      {600, 480, false, 1, 552, 432, false},
      {1920, 1080, true, 92.0f / 44.0f, 1866, 1026, true},
      {640, 480, true, 92.0f / 44.0f, 600, 440, false},  // small: a fixed 40 margin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const RuntimeUiImguiLayout l = runtime_ui_imgui_layout(c.w, c.h, c.touch);
    EXPECT_FLOAT_EQ(l.k, c.k);
    EXPECT_FLOAT_EQ(l.window_w, c.ww);
    EXPECT_FLOAT_EQ(l.window_h, c.wh);
    EXPECT_EQ(l.two_panes, c.two);
  }
}

TEST(RuntimeUiImgui, OnePaneHoverSelectsAndClickEnters) {
  Fixture f(600, 480, {item("a", "Alpha", 0), item("b", "Beta", 0)});
  const float y_beta = f.find_y([&] { return f.ui->current_section == 1; });
  ASSERT_GT(y_beta, 0);
  // Pointing at a section makes it current without entering it; that takes the click below.
  EXPECT_EQ(f.ui->in_section, 0);
  EXPECT_TRUE(f.host.take().empty());
  f.click(300, y_beta);
  EXPECT_EQ(f.ui->in_section, 1);
  EXPECT_EQ(f.ui->current_section, 1u);
  EXPECT_TRUE(f.host.take().empty());
}

TEST(RuntimeUiImgui, ClickFlipsAToggleAndRangeButtonsStep) {
  Fixture f(1280, 720, {item("tog", "S", VANTLE_RUNTIME_UI_TOGGLE), item("rng", "S", VANTLE_RUNTIME_UI_RANGE, 0, 9),
                        item("off", "S", VANTLE_RUNTIME_UI_RANGE, 0, 9)});
  // Starts away from both ends of 0 to 9, so no step below meets a limit.
  f.host.values["rng"] = 4;
  f.host.disabled = {"off"};
  // The sweep ends on the item list, so in_section is part of the condition; the item index alone
  // could match before any item is pointed at.
  const float y_tog = f.find_y([&] { return f.ui->in_section == 1 && f.ui->current_item == 0; });
  ASSERT_GT(y_tog, 0);
  f.click(800, y_tog);
  EXPECT_EQ(f.host.take(), (Log{"set tog=1", "changed"}));
  const float y_rng = f.find_y([&] { return f.ui->current_item == 1; });
  const std::vector<ImGuiID> ids = f.ids_along(y_rng);
  ASSERT_GE(ids.size(), 3u);  // row, "+", row, "-", row
  // The ids run from right to left, so index 1 is "+" and index 3 is "-".
  const float x_plus = f.x_of(y_rng, ids[1]);
  const float x_minus = f.x_of(y_rng, ids[3]);
  f.click(x_plus, y_rng);
  f.click(x_plus, y_rng);
  f.click(x_minus, y_rng);
  // From 4, two clicks on "+" give 5 and 6 and one on "-" gives 5, each stored before the change
  // is announced.
  EXPECT_EQ(f.host.take(), (Log{"set rng=5", "changed", "set rng=6", "changed", "set rng=5", "changed"}));
  // A disabled range: pointing selects it; no buttons along it.
  const float y_off = f.find_y([&] { return f.ui->current_item == 2; });
  ASSERT_GT(y_off, 0);
  EXPECT_LE(f.ids_along(y_off).size(), 1u);  // at most the row: no "-" or "+"
  f.click(800, y_off);
  EXPECT_TRUE(f.host.take().empty());
}

TEST(RuntimeUiImgui, TextFieldEnterCommitsEscapeCancels) {
  Fixture f(1280, 720, {item("name", "S", VANTLE_RUNTIME_UI_TEXT)});
  f.host.texts["name"] = "old";
  const float y = f.find_y([&] { return f.ui->in_section == 1; });
  f.click(700, y);
  ASSERT_EQ(f.ui->text_input, 1);
  // AddInputCharacter only queues a character for the next frame, so the field must be drawn and
  // active before it is typed.
  f.frame();
  f.frame();
  ImGui::GetIO().AddInputCharacter('Z');
  f.frame();
  f.key(kEnter);
  EXPECT_EQ(f.ui->text_input, 0);
  // The typed character replaces "old" instead of following it; otherwise the text would be
  // "oldZ".
  EXPECT_EQ(f.host.take(), (Log{"text name=Z", "changed"}));
  EXPECT_STREQ(f.ui->status_text, "Saved");

  f.click(700, y);
  ASSERT_EQ(f.ui->text_input, 1);
  f.frame();
  ImGui::GetIO().AddInputCharacter('Q');
  f.frame();
  f.key(kEscape);
  EXPECT_EQ(f.ui->text_input, 0);
  // Cancelling never calls set_text, so the Z saved before remains.
  EXPECT_TRUE(f.host.take().empty());
  EXPECT_EQ(f.host.texts["name"], "Z");
}

TEST(RuntimeUiImgui, StatusLastsNinetyFramesAndResumeCloses) {
  Fixture f(1280, 720, {item("tog", "S", VANTLE_RUNTIME_UI_TOGGLE)});
  // Enters the section directly, so the adjustment acts on the toggle and leaves a status message.
  f.ui->in_section = 1;
  vantle_runtime_ui_adjust_current(f.ui, 1, 1, 0);
  ASSERT_EQ(f.ui->status_frames, 90);
  // Keeps the pointer off the window, so no hover changes the menu while frames are counted.
  f.gui.mouse(-100, -100, false);
  // Each drawn frame takes one off the count: 90 - 89 leaves 1, and the next frame brings it to 0.
  for (int i = 0; i < 89; ++i) f.frame();
  EXPECT_EQ(f.ui->status_frames, 1);
  f.frame();
  EXPECT_EQ(f.ui->status_frames, 0);
  f.host.take();
  ImGuiWindow* w = ImGui::FindWindowByName("##vantle-runtime-ui");
  ASSERT_NE(w, nullptr);
  // GetID hashes the label with the window's own id, so this matches only a button placed directly
  // in that window, not in a child.
  const ImGuiID resume = w->GetID("Resume");
  float rx = -1, ry = -1;
  // Searches the bottom 80 pixels upwards, 34 in from the right edge. The first hit is the
  // button's lower edge, so ry goes one step further up.
  for (float y = w->Pos.y + w->Size.y - 1; y > w->Pos.y + w->Size.y - 80 && rx < 0; y -= 3) {
    f.hover(w->Pos.x + w->Size.x - 24 - 10, y);
    if (ImGui::GetCurrentContext()->HoveredId == resume) rx = w->Pos.x + w->Size.x - 24 - 10, ry = y - 3;
  }
  ASSERT_GT(rx, 0);
  EXPECT_EQ(f.ui->open, 1);
  f.click(rx, ry);
  EXPECT_EQ(f.ui->open, 0);
  EXPECT_EQ(f.host.take(), Log{"close"});
}

TEST(RuntimeUiImgui, UnreadableValuesShowUnavailableAndEmptyTextsNotSet) {
  // Static because the items hold only pointers to these arrays.
  static const char* const labels[] = {"Low", "High"};
  static const int32_t values[] = {10, 20};
  VantleRuntimeUiItem choice = item("pick", "S", VANTLE_RUNTIME_UI_CHOICE, 0, 1);
  choice.choice_labels = labels;
  choice.choice_values = values;
  choice.choice_count = 2;
  // Has no choice_values, so its value is taken as an index: 2 is past the two labels and -1 is
  // below min. The item above matches by value instead: 20 finds "High" and 15 finds nothing.
  VantleRuntimeUiItem by_index = item("idx", "S", VANTLE_RUNTIME_UI_CHOICE, 0, 1);
  by_index.choice_labels = labels;
  struct Case {
    const char* name;
    VantleRuntimeUiItem it;
    int32_t value;
    bool get_ok, text_ok;
    const char* shown;
  };
  const Case cases[] = {
      {"range read fails", item("r", "S", VANTLE_RUNTIME_UI_RANGE, 0, 9), 0, false, true, "Unavailable"},
      {"toggle read fails", item("t", "S", VANTLE_RUNTIME_UI_TOGGLE), 0, false, true, "Unavailable"},
      {"choice value without a label", choice, 15, true, true, "Unavailable"},
      {"choice value labelled", choice, 20, true, true, "High"},
      {"index beyond the labels", by_index, 2, true, true, "Unavailable"},
      {"index below min", by_index, -1, true, true, "Unavailable"},
      {"empty text", item("name", "S", VANTLE_RUNTIME_UI_TEXT), 0, true, true, "(notset)"},
      {"text read fails", item("name", "S", VANTLE_RUNTIME_UI_TEXT), 0, true, false, "(notset)"},
      {"range read", item("r", "S", VANTLE_RUNTIME_UI_RANGE, 0, 9), 7, true, true, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new menu and host per case keep one case's failure switches and values out of the next.
    Fixture f(1280, 720, {c.it});
    f.host.values[c.it.key] = c.value;
    f.host.get_ok = c.get_ok;
    f.host.get_text_ok = c.text_ok;
    f.gui.mouse(-100, -100, false);
    f.frame();
    const std::string text = drawn_text();
    // The row: its label, then its value at the right.
    const std::string key = c.it.key;
    // A shape drawn between label and value reads as '|', so both "r7" and "r|7" are accepted.
    EXPECT_TRUE(text.find(key + c.shown) != std::string::npos || text.find(key + "|" + c.shown) != std::string::npos)
        << text;
    if (std::string(c.shown) != "Unavailable") {
      EXPECT_EQ(text.find("Unavailable"), std::string::npos) << text;
    }
  }
}
