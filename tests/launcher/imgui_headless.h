// A Dear ImGui context without a window or renderer, for widget tests: the
// default font atlas is built, frames run one call each, and the mouse is
// moved and pressed by the test (ImGui 1.86 input fields).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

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

}  // namespace tw_test
