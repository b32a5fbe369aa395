// The shared launcher widgets in a headless ImGui context: the bordered
// child settles at its content's height, and the delayed tooltip waits for
// the hover delay, restarts when the mouse leaves, and shows text as data.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "launcher/theme/launcher_widgets.h"
#include "tests/launcher/imgui_headless.h"

using namespace tw_test;

namespace {

// The child window named `id` inside the headless window, or null.
ImGuiWindow* find_child(const char* id) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->ParentWindow && strstr(w->Name, id)) return w;
  return nullptr;
}

TEST(AutoChild, TakesItsContentHeightWhateverTheLineCount) {
  struct Case {
    int lines;
  };
  for (Case c : {Case{1}, Case{3}, Case{12}}) {
    HeadlessImGui ui;
    float after = 0.0f, top = 0.0f;
    auto body = [&] {
      ImGui::Text("above");
      top = ImGui::GetCursorScreenPos().y;
      launcher_begin_auto_child("box", 300.0f);
      for (int i = 0; i < c.lines; ++i) ImGui::Text("line %d", i);
      launcher_end_auto_child();
      after = ImGui::GetCursorScreenPos().y;
    };
    ui.frame(body);
    ui.frame(body);
    ui.frame(body);
    ImGuiWindow* child = find_child("box");
    ASSERT_NE(child, nullptr);
    const ImGuiStyle& st = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    const float want = 2 * st.WindowPadding.y + c.lines * line + (c.lines - 1) * st.ItemSpacing.y;
    EXPECT_NEAR(child->Size.y, want, 1.0f) << c.lines;
    EXPECT_EQ(child->Size.x, 300.0f);
    // The parent goes on right below it.
    EXPECT_NEAR(after, top + want + st.ItemSpacing.y, 1.0f);
  }
}

TEST(AutoChild, NestedChildrenKeepTheirOwnHeights) {
  HeadlessImGui ui;
  auto body = [] {
    launcher_begin_auto_child("outer");
    ImGui::Text("a");
    launcher_begin_auto_child("inner");
    for (int i = 0; i < 5; ++i) ImGui::Text("b%d", i);
    launcher_end_auto_child();
    launcher_end_auto_child();
    ImGui::Text("after");
  };
  for (int i = 0; i < 4; ++i) ui.frame(body);
  ImGuiWindow* outer = find_child("outer");
  ImGuiWindow* inner = find_child("inner");
  ASSERT_TRUE(outer && inner);
  EXPECT_GT(outer->Size.y, inner->Size.y + ImGui::GetTextLineHeight());
  EXPECT_GT(inner->Size.y, 5 * ImGui::GetTextLineHeight());
}

TEST(DelayedTooltip, WaitsForTheDelayAndRestartsWhenLeft) {
  HeadlessImGui ui;
  bool shown = false;
  auto body = [&] {
    ImGui::Button("target", ImVec2(100, 30));
    shown = launcher_tooltip_delayed("100% ##done");
    ImGui::Button("other", ImVec2(100, 30));
  };
  ui.mouse(20, 15, false);
  int frames_to_show = 0;
  for (int i = 0; i < 60 && !shown; ++i, ++frames_to_show) ui.frame(body);
  ASSERT_TRUE(shown);
  const float waited = frames_to_show / 60.0f;
  EXPECT_GE(waited, kLauncherHoverDelay - 0.05f);
  EXPECT_LE(waited, kLauncherHoverDelay + 0.1f);
  // The tooltip window holds the text as written (sized a frame later).
  ui.frame(body);
  ASSERT_TRUE(shown);
  ImGuiWindow* tip = nullptr;
  for (ImGuiWindow* w : GImGui->Windows)
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
  ASSERT_NE(tip, nullptr);
  EXPECT_GT(tip->Size.x, ImGui::CalcTextSize("100% ##done", nullptr, false).x);
  // Away for a frame, back: the wait starts again.
  ui.mouse(20, 300, false);
  ui.frame(body);
  EXPECT_FALSE(shown);
  ui.mouse(20, 15, false);
  ui.frame(body);
  EXPECT_FALSE(shown);
}

TEST(DelayedTooltip, NoneOverADisabledItemImmediateOneAtOnce) {
  HeadlessImGui ui;
  bool delayed = false, now = false;
  ui.mouse(20, 15, false);
  for (int i = 0; i < 60; ++i)
    ui.frame([&] {
      ImGui::BeginDisabled(true);
      ImGui::Button("off", ImVec2(100, 30));
      ImGui::EndDisabled();
      delayed |= launcher_tooltip_delayed("never");
    });
  EXPECT_FALSE(delayed);
  ui.frame([&] {
    ImGui::Button("on", ImVec2(100, 30));
    now = launcher_tooltip_now("at once");
  });
  ui.frame([&] {
    ImGui::Button("on", ImVec2(100, 30));
    now = launcher_tooltip_now("at once");
  });
  EXPECT_TRUE(now);
}

}  // namespace
