// The F10 menu bar as the presenters receive it, against golden pictures at
// three output sizes: the collapsed bar, Video with the choice arrows,
// Audio with sliders, ticks and a mark, digit entry, and a disabled added
// menu showing why. Each scene runs in a forked child so that its menus and
// rows stay its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/golden_png.h"
#include "tests/ui/menu_driver.h"
#include "ui/psx_video_menu.h"

namespace {

using namespace menu_test;

struct Output {
  int w, h;
};
const Output kOutputs[] = {{640, 480}, {1920, 1080}, {7680, 4320}};

// Lays the menu out for the output as a presenter does.
void lay_out(const Output& o) {
  const int k = psx_video_menu_ui_scale(o.w, o.h);
  psx_video_menu_set_layout(o.w / k, o.h / k, k);
}

void expect_golden(const std::string& scene, const Output& o) {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(psx_video_menu_overlay_image(&px, &w, &h), 1);
  const std::string name =
      "ui/menu_" + scene + "_" + std::to_string(o.w) + "x" + std::to_string(o.h) + ".png";
  std::string why;
  EXPECT_TRUE(tw_test::matches_golden(name, px, w, h, 0, &why)) << name << ": " << why;
}

template <class Scene>
void each_output(const std::string& name, Scene scene) {
  for (const Output& o : kOutputs) {
    isolated([&] {
      start(defaults());
      lay_out(o);
      scene(o);
      expect_golden(name, o);
    });
  }
}

TEST(MenuImage, CollapsedBar) {
  each_output("bar", [](const Output&) {});
}

TEST(MenuImage, VideoPanelWithChoiceArrows) {
  each_output("video", [](const Output&) {
    open_menu(0);
    psx_video_menu_handle_key(SDLK_DOWN);  // Present filter
  });
}

TEST(MenuImage, AudioPanelWithSlidersTicksAndMark) {
  each_output("audio", [](const Output&) {
    const int id = psx_video_menu_add_number(3, "Reverb", "Room size for the music bus", 0, 10,
                                             1, "reverb", 6, nullptr);
    psx_video_menu_set_row_mark(id, 4);
    PsxVideoMenuState st = defaults();
    st.vol_music = 35;
    st.vol_sound = 0;
    st.speed_governor = 1;
    psx_video_menu_init(&st);
    open_menu(1);
    psx_video_menu_handle_key(SDLK_DOWN);  // Music
  });
}

TEST(MenuImage, DigitEntry) {
  each_output("entry", [](const Output&) {
    open_menu(1);
    psx_video_menu_handle_key(SDLK_RETURN);
    psx_video_menu_handle_key(SDLK_4);
    psx_video_menu_handle_key(SDLK_2);
  });
}

TEST(MenuImage, DisabledAddedMenuShowsItsHint) {
  each_output("disabled", [](const Output& o) {
    const int m = psx_video_menu_add_menu("Tools");
    static const char* const kChoices[] = {"Off", "On"};
    psx_video_menu_add_option(m, "Overlay grid", "Shows a grid", kChoices, 2, nullptr, 0,
                              nullptr);
    psx_video_menu_add_action(m, "Reset tools", nullptr, nullptr);
    psx_video_menu_set_menu_enabled(m, 0, "Unavailable during netplay");
    const auto tools = title_span(m);
    ASSERT_GE(tools.first, 0) << o.w;
    open_menu(0);
    // Sliding along the bar with the panel open shows the disabled menu.
    psx_video_menu_mouse_move(tools.first, 5 * snap().ui_scale);
    EXPECT_EQ(snap().menu, m);
    EXPECT_EQ(psx_video_menu_is_open(), 1);
  });
}

}  // namespace
