// The runtime menu's ImGui window drawn for real: the launcher's window and
// its SDL and OpenGL back ends on Xvfb with Mesa, the frame read back before
// it is shown. Checks the dimmed screen around the menu and the menu window's
// own background.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cstdlib>
#include <vector>

#include "launcher/shell/launcher_platform_sdl2.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/runtime/runtime_ui_imgui.h"
#include "tests/launcher/runtime_ui_host.h"
#include "tests/launcher/window/launcher_driver.h"

using tw_test::RuntimeUiHost;
using launcher_driver::Xvfb;

namespace {

struct Rgb {
  int r, g, b;
};

// The blend the GPU makes of src over dst at alpha a, in 8-bit channels.
Rgb over(Rgb src, float a, Rgb dst) {
  auto mix = [a](int s, int d) { return static_cast<int>(s * a + d * (1 - a) + 0.5f); };
  return {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b)};
}

Rgb to_rgb(const LauncherColor& c) {
  return {static_cast<int>(c.r * 255 + 0.5f), static_cast<int>(c.g * 255 + 0.5f), static_cast<int>(c.b * 255 + 0.5f)};
}

::testing::AssertionResult near(Rgb got, Rgb want) {
  const int tol = 2;
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << want.r << ","
                                       << want.g << "," << want.b;
}

}  // namespace

TEST(RuntimeUiWindow, OpenMenuDimsTheScreenAndDrawsItsWindowInTheThemeBackground) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty());
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  launcher_platform_set_quit_sdl(false);
  LauncherPlatform p;
  ASSERT_EQ(launcher_platform_open(&p, "Runtime menu", 1100, 880), 1);

  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ASSERT_TRUE(ImGui_ImplSDL2_InitForOpenGL(p.window, p.gl_context));
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));

  RuntimeUiHost host;
  VantleRuntimeUiItem items[2] = {};
  items[0].key = "video.fullscreen";
  items[0].section = "Display";
  items[0].label = "Fullscreen";
  items[0].kind = VANTLE_RUNTIME_UI_TOGGLE;
  items[0].max = 1;
  items[1].key = "audio.volume";
  items[1].section = "Audio";
  items[1].label = "Volume";
  items[1].kind = VANTLE_RUNTIME_UI_RANGE;
  items[1].max = 100;
  VantleRuntimeUiDesc d = host.desc(items, 2);
  d.title = "Settings";
  d.system = "PS";
  VantleRuntimeUi* ui = vantle_runtime_ui_create(&d);
  ASSERT_NE(ui, nullptr);
  vantle_runtime_ui_open(ui);

  const Rgb clear = {102, 153, 204};
  int fw = 0, fh = 0;
  std::vector<unsigned char> px;
  for (int frame = 0; frame < 3; ++frame) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
    SDL_GL_GetDrawableSize(p.window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(clear.r / 255.0f, clear.g / 255.0f, clear.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    vantle_runtime_ui_render_imgui(ui);
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (frame == 2) {
      px.assign(static_cast<size_t>(fw) * fh * 4, 0);
      glReadBuffer(GL_BACK);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    }
    SDL_GL_SwapWindow(p.window);
  }
  ASSERT_GT(fw, 0);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ASSERT_EQ(static_cast<int>(display.x), fw);  // no scaling under Xvfb
  // Top-left origin for the test; GL reads rows bottom-up.
  auto at = [&](int x, int y) {
    const unsigned char* q = &px[(static_cast<size_t>(fh - 1 - y) * fw + x) * 4];
    return Rgb{q[0], q[1], q[2]};
  };
  const Rgb dimmed = over({0, 0, 0}, 150.0f / 255.0f, clear);
  EXPECT_TRUE(near(at(4, 4), dimmed));
  EXPECT_TRUE(near(at(fw - 5, fh - 5), dimmed));

  const RuntimeUiImguiLayout l = runtime_ui_imgui_layout(display.x, display.y, false);
  const int wx = static_cast<int>((display.x - l.window_w) / 2);
  const int wy = static_cast<int>((display.y - l.window_h) / 2);
  // Inside the window's padding, clear of its border and its panes.
  const Rgb bg = to_rgb(launcher_theme_for_system("PS").bg);
  EXPECT_TRUE(near(at(wx + 10, wy + static_cast<int>(l.window_h / 2)), over(bg, 0.98f, dimmed)));
  EXPECT_TRUE(near(at(wx + static_cast<int>(l.window_w) - 10, wy + static_cast<int>(l.window_h / 2)),
                   over(bg, 0.98f, dimmed)));
  // Just outside the window: dimmed again.
  EXPECT_TRUE(near(at(wx - 3, wy + static_cast<int>(l.window_h / 2)), dimmed));

  vantle_runtime_ui_destroy(ui);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  // SDL stays loaded so that Mesa's lasting allocations keep their names
  // for the leak report's suppressions.
  launcher_platform_close(&p);
}
