// Stand-ins for the auto-height bordered child and the delayed tooltip of
// later ImGui versions (see launcher_widgets.h).
#include "launcher/theme/launcher_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace {

// The item the hover timer measures: its window, id and top-left corner
// (texts have no id, so the position tells them apart).
struct HoverKey {
  ImGuiID window = 0;
  ImGuiID item = 0;
  float x = 0.0f, y = 0.0f;
  bool operator==(const HoverKey& o) const { return window == o.window && item == o.item && x == o.x && y == o.y; }
};

HoverKey g_hover_key;
double g_hover_since = 0.0;
int g_hover_frame = -1;

// The storage key of a child's height: the child id hashed once more so it
// never meets the child window's own storage.
ImGuiID height_key(const char* id) {
  ImGui::PushID(id);
  const ImGuiID key = ImGui::GetID("##auto_height");
  ImGui::PopID();
  return key;
}

void show_tooltip(const char* text, float wrap) {
  ImGui::BeginTooltip();
  if (wrap > 0.0f) ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text ? text : "");
  if (wrap > 0.0f) ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

}  // namespace

bool launcher_begin_auto_child(const char* id, float width) {
  const ImGuiID key = height_key(id);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiStyle& style = ImGui::GetStyle();
  float height = storage->GetFloat(key, 0.0f);
  if (height <= 0.0f) height = ImGui::GetFrameHeight() + 2.0f * style.WindowPadding.y;
  // The key rides on the parent's id stack until the child ends, so nested
  // children each fill their own slot.
  ImGui::PushOverrideID(key);
  const bool visible = ImGui::BeginChild(id, ImVec2(width, height), true,
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  return visible;
}

void launcher_end_auto_child() {
  ImGuiWindow* child = ImGui::GetCurrentWindow();
  // Content bottom in the child's own frame, plus the bottom padding.
  const float content = child->DC.CursorMaxPos.y - child->Pos.y + child->Scroll.y + child->WindowPadding.y;
  ImGui::EndChild();
  ImGuiWindow* parent = ImGui::GetCurrentWindow();
  const ImGuiID key = parent->IDStack.back();
  ImGui::PopID();
  float h = content;
  if (h < 1.0f) h = 1.0f;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  if (storage->GetFloat(key, 0.0f) != h) storage->SetFloat(key, h);
}

bool launcher_tooltip_delayed(const char* text, float wrap, bool when_disabled) {
  if (!ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) return false;
  ImGuiContext& g = *GImGui;
  HoverKey key;
  key.window = g.CurrentWindow ? g.CurrentWindow->ID : 0;
  key.item = g.LastItemData.ID;
  key.x = g.LastItemData.Rect.Min.x;
  key.y = g.LastItemData.Rect.Min.y;
  const int frame = ImGui::GetFrameCount();
  const double now = ImGui::GetTime();
  // A new item, or the same one after the mouse left it, starts the wait.
  if (!(key == g_hover_key) || g_hover_frame < frame - 1) {
    g_hover_key = key;
    g_hover_since = now;
  }
  g_hover_frame = frame;
  if (now - g_hover_since < kLauncherHoverDelay) return false;
  show_tooltip(text, wrap);
  return true;
}

bool launcher_tooltip_now(const char* text, float wrap, bool when_disabled) {
  if (!ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) return false;
  show_tooltip(text, wrap);
  return true;
}

void launcher_text_in(const LauncherColor& c, const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r, c.g, c.b, c.a));
  ImGui::TextUnformatted(text ? text : "");
  ImGui::PopStyleColor();
}

void launcher_wrapped_in(const LauncherColor& c, const char* text, float wrap) {
  ImGui::PushTextWrapPos(wrap > 0.0f ? ImGui::GetCursorPosX() + wrap : 0.0f);
  launcher_text_in(c, text);
  ImGui::PopTextWrapPos();
}

bool launcher_begin_centred_modal(const char* name, bool flag, float width) {
  if (flag && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (width > 0.0f) ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Appearing);
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  if (!flag) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  return true;
}

bool launcher_begin_combo(const char* id, const char* preview) {
  const bool open = ImGui::BeginCombo(id, "");
  // BeginCombo would cut the preview at "##": draw it here, clipped to the
  // frame left of the arrow.
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  const float right = hi.x - ImGui::GetFrameHeight() - style.FramePadding.x;
  if (preview && *preview && right > lo.x) {
    const ImVec4 clip(lo.x, lo.y, right, hi.y);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                                        ImVec2(lo.x + style.FramePadding.x, lo.y + style.FramePadding.y),
                                        ImGui::GetColorU32(ImGuiCol_Text), preview, nullptr, 0.0f, &clip);
  }
  return open;
}
