// Steers the launcher window's pointer from inside its frames (the test
// driver's per-frame hook) onto an item and clicks it, as a player would:
// the pointer walks the item's window until ImGui reports the item hovered.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <string>

namespace launcher_driver {

// Moves the pointer to (x, y) in the launcher's window and, with click,
// presses and releases the left button there. The ImGui back end reads the
// pointer's state, not the event's place, so the pointer is warped too.
inline void pointer_to(float x, float y, bool click) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  const Uint32 wid = win ? SDL_GetWindowID(win) : 0;
  if (win) SDL_WarpMouseInWindow(win, static_cast<int>(x), static_cast<int>(y));
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = wid;
  e.motion.x = static_cast<Sint32>(x);
  e.motion.y = static_cast<Sint32>(y);
  SDL_PushEvent(&e);
  if (!click) return;
  for (const Uint32 type : {static_cast<Uint32>(SDL_MOUSEBUTTONDOWN), static_cast<Uint32>(SDL_MOUSEBUTTONUP)}) {
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.windowID = wid;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<Sint32>(x);
    e.button.y = static_cast<Sint32>(y);
    SDL_PushEvent(&e);
  }
}

// A left click at (x, y) in the launcher's window.
inline void click_at(float x, float y) { pointer_to(x, y, true); }

// Moves the pointer over a window's columns, row by row, until the item
// with `label` reports the hover, then clicks there. Pointer events pushed
// in frame f are hovered in f + 1 and seen here in f + 2.
class Clicker {
 public:
  // from_bottom: the button sits in the window's last row.
  void aim(const char* window, const char* label, bool from_bottom = false) {
    from_bottom_ = from_bottom;
    window_ = window;
    label_ = label;
    part_ = false;
    id_ = 0;
    probe_ = 0;
    done_ = false;
    pos_.clear();
  }
  // The item with a known id, in the last window whose name holds `part`
  // (child windows carry their parent's name and their own).
  void aim_id(const char* part, ImGuiID id) {
    aim(part, "");
    part_ = true;
    id_ = id;
  }
  // One step a frame; true once the click is pushed.
  bool step(int frame) {
    if (done_) return true;
    ImGuiWindow* w = nullptr;
    if (part_) {
      for (ImGuiWindow* c : GImGui->Windows)
        if (strstr(c->Name, window_.c_str()) && (c->Active || c->WasActive)) w = c;
    } else {
      w = ImGui::FindWindowByName(window_.c_str());
    }
    if (!w) return false;
    const ImGuiID id = part_ ? id_ : w->GetID(label_.c_str());
    if (GImGui->HoveredIdPreviousFrame == id && pos_.count(frame - 2)) {
      const ImVec2 at = pos_[frame - 2];
      push(at, true);
      done_ = true;
      return true;
    }
    const int cols = 6;
    const float x = w->Pos.x + 30.0f + (probe_ % cols) * (w->Size.x - 60.0f) / (cols - 1);
    const float down = 8.0f + (probe_ / cols) * 8.0f;
    const float y = from_bottom_ ? w->Pos.y + w->Size.y - down : w->Pos.y + down;
    if (down > w->Size.y) {
      probe_ = 0;
      return false;
    }
    ++probe_;
    pos_[frame] = ImVec2(x, y);
    push(ImVec2(x, y), false);
    return false;
  }

 private:
  static void push(ImVec2 at, bool click) { pointer_to(at.x, at.y, click); }
  std::string window_, label_;
  bool from_bottom_ = false, part_ = false;
  ImGuiID id_ = 0;
  int probe_ = 0;
  bool done_ = false;
  std::map<int, ImVec2> pos_;
};

}  // namespace launcher_driver
