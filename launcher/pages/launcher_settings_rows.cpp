// Row building blocks of the Settings view. See the header.
#include "launcher/pages/launcher_settings_rows.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/theme/launcher_widgets.h"

namespace settings_rows {

namespace {

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Auto-height children open now: where to store the measured height.
struct OpenChild {
  ImGuiID key;
  bool measure;
};
// Used as a stack, so a child opened inside another one closes first and gets its own height back.
std::vector<OpenChild> s_children;

struct Noted {
  std::string id;
  ImRect rect;
  // Frame of the latest note; noted_rect uses it to ignore controls no longer drawn.
  int frame;
};
std::vector<Noted> s_noted;
constexpr size_t kMaxNoted = 64;

}  // namespace

void label(const char* text, const LauncherTheme& t) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::TextUnformatted(launcher_i18n_text(text));
  ImGui::PopStyleColor();
  // Zero spacing leaves the cursor right behind the text, where place_right starts measuring.
  ImGui::SameLine(0.0f, 0.0f);
}

void place_right(float control_w, float gap) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 400 pixels left and a control of 150 the cursor moves 250. With 140 left it moves by the
  // gap alone, and the control runs past the edge.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(gap, avail - control_w));
}

bool data_button(const char* text, const ImVec2& size) {
  if (!text) text = "";
  const bool pressed = ImGui::Button("##b", size);
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const char* end = text + strlen(text);
  const ImVec2 ts = ImGui::CalcTextSize(text, end);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(a, b, true);
  // Centred, but text wider than the button starts 2 pixels inside its left edge and is clipped on
  // the right.
  dl->AddText(ImVec2(std::max(a.x + 2.0f, (a.x + b.x - ts.x) * 0.5f), (a.y + b.y - ts.y) * 0.5f),
              ImGui::GetColorU32(ImGuiCol_Text), text, end);
  dl->PopClipRect();
  return pressed;
}

bool button_row(const char* text, const char* scope, const char* button_text, float w, const LauncherTheme& t) {
  label(text, t);
  place_right(w, t.space_md);
  // The same string is the ID scope and the key for note, so rows sharing a label need different
  // scopes.
  ImGui::PushID(scope ? scope : text);
  const bool pressed = data_button(button_text, ImVec2(w, kButtonHeight));
  ImGui::PopID();
  note(scope ? scope : text);
  return pressed;
}

bool check_row(const char* text, const char* id, bool ticked, const LauncherTheme& t) {
  label(text, t);
  place_right(ImGui::GetFrameHeight(), t.space_md);
  // The box edits a copy; the caller changes the model when this returns true.
  bool v = ticked;
  const bool clicked = ImGui::Checkbox(id, &v);
  note(id);
  return clicked;
}

bool child_begin(const char* id, float w, float height, bool border, ImGuiWindowFlags flags) {
  // Computed in the parent window, whose storage keeps the height between frames.
  const ImGuiID key = ImGui::GetID(id);
  const bool measure = height <= 0.0f;
  if (measure) {
    // The height its content took at the last end; a line until then (0
    // would make ImGui fill the rest of the window).
    height = ImGui::GetStateStorage()->GetFloat(key, 0.0f);
    if (height <= 0.0f) height = ImGui::GetFrameHeightWithSpacing();
    flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  }
  // Pushed whatever BeginChild returns, since child_end has to be called in either case.
  s_children.push_back({key, measure});
  return ImGui::BeginChild(id, ImVec2(w, height), border, flags);
}

void child_end() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Read before EndChild, while the child is still the current window. A lowest cursor of 180, a
  // window top of 100 and padding of 8 give 88.
  const float content = w->DC.CursorMaxPos.y - w->Pos.y + w->WindowPadding.y;
  ImGui::EndChild();
  if (s_children.empty()) return;
  const OpenChild c = s_children.back();
  s_children.pop_back();
  // The parent is current again, so this writes the slot child_begin reads next frame. The minimum
  // of 1 keeps an empty child from looking unmeasured.
  if (c.measure) ImGui::GetStateStorage()->SetFloat(c.key, std::max(1.0f, content));
}

// The launcher's shared tooltips, also over a greyed row.
void tooltip_now(const char* text) { launcher_tooltip_now(text, 0.0f, true); }
void tooltip_delayed(const char* text) { launcher_tooltip_delayed(text, 0.0f, true); }

bool combo_begin(const char* id, const char* preview, float width) {
  // Taken before BeginCombo, because an open combo makes its popup the current window and the
  // preview belongs to the parent.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::SetNextItemWidth(width);
  // Turns a negative width into pixels, which the clip rectangle below needs.
  const float w = ImGui::CalcItemWidth();
  ImGui::SetNextItemWidth(w);
  const bool open = ImGui::BeginCombo(id, nullptr);
  // ImGui would cut its own preview at "##": the preview is drawn here.
  const ImGuiStyle& s = ImGui::GetStyle();
  const float h = ImGui::GetFrameHeight();
  const ImVec2 clip_min(pos.x + s.FramePadding.x, pos.y);
  // Stops before the arrow button, a square one frame height wide.
  const ImVec2 clip_max(pos.x + w - h, pos.y + h);
  if (preview && *preview && clip_max.x > clip_min.x) {
    dl->PushClipRect(clip_min, clip_max, true);
    dl->AddText(ImVec2(pos.x + s.FramePadding.x, pos.y + s.FramePadding.y), ImGui::GetColorU32(ImGuiCol_Text),
                preview, preview + strlen(preview));
    dl->PopClipRect();
  }
  return open;
}

bool data_selectable(const char* text, bool selected, bool enabled) {
  if (!text) text = "";
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(text, text + strlen(text));
  if (!enabled) ImGui::BeginDisabled(true);
  // The hidden label is the same for every item, so the caller's pushed id is what tells them
  // apart.
  const bool chosen =
      ImGui::Selectable("##item", selected, ImGuiSelectableFlags_SpanAvailWidth, ImVec2(std::max(1.0f, size.x), 0));
  if (!enabled) ImGui::EndDisabled();
  ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled),
                                      text, text + strlen(text));
  return chosen && enabled;
}

void note(const char* id) {
  if (!id) return;
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const int frame = ImGui::GetFrameCount();
  for (Noted& n : s_noted) {
    if (n.id == id) {
      n.rect = r;
      n.frame = frame;
      return;
    }
  }
  // Past 64 different ids new ones are dropped, while those already stored keep updating.
  if (s_noted.size() < kMaxNoted) s_noted.push_back({id, r, frame});
}

bool noted_rect(const char* id, ImVec2* min, ImVec2* max) {
  if (!id || !ImGui::GetCurrentContext()) return false;
  const int frame = ImGui::GetFrameCount();
  for (const Noted& n : s_noted) {
    // The previous frame still counts, so a query made before the control is drawn again succeeds:
    // noted in frame 100, it is found in 101 but not in 102.
    if (n.id != id || n.frame < frame - 1) continue;
    if (min) *min = n.rect.Min;
    if (max) *max = n.rect.Max;
    return true;
  }
  return false;
}

bool noted_center(const char* id, float* x, float* y) {
  ImVec2 a, b;
  if (!noted_rect(id, &a, &b)) return false;
  if (x) *x = (a.x + b.x) * 0.5f;
  if (y) *y = (a.y + b.y) * 0.5f;
  return true;
}

}  // namespace settings_rows
