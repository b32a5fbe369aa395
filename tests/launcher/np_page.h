// A launcher model offering netplay through a test table, drawn in a
// headless ImGui frame whose texts are read back from ImGui's log: the
// common ground of the netplay page and lobby room tests. The model, the
// psx theme (current while the page lives) and the last frame's texts are
// owned here; the table belongs to the test and outlives the page's use.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

namespace np_test {

struct NetplayPage {
  lm_test::Model m;
  LauncherTheme theme = launcher_theme_for_system("psx");
  tw_test::HeadlessImGui ui;
  std::string log;  // the texts drawn by the last frame

  NetplayPage(float w, float h, const VantleLauncherCNetplayCallbacks* table) : ui(w, h) {
    launcher_theme_set_current(&theme);
    m->netplay_available = 1;
    m->netplay = table;
    m->player_count = 2;
  }
  ~NetplayPage() { launcher_theme_set_current(nullptr); }
  NetplayPage(const NetplayPage&) = delete;
  NetplayPage& operator=(const NetplayPage&) = delete;

  void frame(const std::function<void()>& body) {
    // A popup's end stops ImGui's log and hands it to the clipboard, so the
    // log goes through the clipboard hook: texts up to the last popup count.
    log.clear();
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &log;
    io.SetClipboardTextFn = [](void* ud, const char* text) { *static_cast<std::string*>(ud) += text; };
    ui.frame([&] {
      ImGui::LogToClipboard();
      body();
      ImGui::LogFinish();
    });
  }
  bool shows(const std::string& text) const { return log.find(text) != std::string::npos; }
  // The first window drawn this frame whose name holds `part` (child
  // windows carry their parent's name and their own).
  static ImGuiWindow* active_window(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows)
      if (std::strstr(w->Name, part) && w->Active) return w;
    return nullptr;
  }
};

}  // namespace np_test
