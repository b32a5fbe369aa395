// A Dear ImGui context without a window or renderer, for widget tests: the
// default font atlas is built, frames run one call each, and the mouse is
// moved and pressed by the test (ImGui 1.86 input fields).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace tw_test {

class HeadlessImGui {
 public:
  explicit HeadlessImGui(float width = 800, float height = 600) {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // One frame with body() drawn inside a borderless full-size window at the
  // origin.
  template <class F>
  void frame(F&& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("headless", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::Render();
  }

  void mouse(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
  }

  // Finds the item with the given label in the last window whose name holds
  // `window` (child windows carry their parent's name), by hovering over
  // the window in small steps with body() drawn each frame; true with *at
  // a point on it.
  template <class F>
  bool find_item(const char* window, const char* label, F&& body, ImVec2* at) {
    ImGuiWindow* w = nullptr;
    for (ImGuiWindow* c : GImGui->Windows)
      if (std::strstr(c->Name, window)) w = c;
    if (!w) return false;
    const ImGuiID id = w->GetID(label);
    const ImVec2 pos = w->Pos, size = w->Size;
    for (float y = pos.y; y < pos.y + size.y; y += 4.0f)
      for (float x = pos.x; x < pos.x + size.x; x += 8.0f) {
        mouse(x, y, false);
        frame(body);
        if (GImGui->HoveredId == id) {
          *at = ImVec2(x, y);
          return true;
        }
      }
    return false;
  }

  // Moves over (x, y), presses and releases, one frame each; true when
  // body() reported a click on any of those frames.
  template <class F>
  bool click(float x, float y, F&& body) {
    bool hit = false;
    auto run = [&] { frame([&] { hit |= body(); }); };
    mouse(x, y, false);
    run();
    mouse(x, y, true);
    run();
    mouse(x, y, false);
    run();
    return hit;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
};

// The text the last frame drew, glyph by glyph in drawing order, one line
// per draw list, decoded from the font atlas coordinates of each quad (the
// default font's printable ASCII; blanks draw no quad and are not read).
inline std::string drawn_text() {
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  std::map<std::pair<float, float>, char> by_uv;
  for (int c = 33; c < 127; ++c) {
    const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (g) by_uv[{g->U0, g->V0}] = static_cast<char>(c);
  }
  std::string out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImDrawList* dl = dd->CmdLists[l];
    // A glyph is a quad whose first corner holds (U0, V0) and third (U1, V1).
    for (int i = 0; i + 3 < dl->VtxBuffer.Size; ++i) {
      auto it = by_uv.find({dl->VtxBuffer[i].uv.x, dl->VtxBuffer[i].uv.y});
      if (it == by_uv.end()) continue;
      const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(it->second));
      if (dl->VtxBuffer[i + 2].uv.x != g->U1 || dl->VtxBuffer[i + 2].uv.y != g->V1) continue;
      out += it->second;
      i += 3;
    }
    out += '\n';
  }
  return out;
}

}  // namespace tw_test
