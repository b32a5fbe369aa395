// The Transfer Pak tiles' rules (picture, label, trainer line, save label)
// and the modal's handling of a port past the count, in headless frames.
#include <gtest/gtest.h>

#include <cstring>

#include <imgui.h>

#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_tpak_panel.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

using namespace tpak_panel;

namespace {
lm_test::Model n64_model() {
  lm_test::Model m;
  std::memset(m.get(), 0, sizeof *m);
  m->tpak_ports = 2;
  return m;
}
}  // namespace

TEST(TransferPak, PictureLabelAndTrainerLine) {
  lm_test::Model m = n64_model();
  EXPECT_EQ(cart_picture(m.get(), 0), 0);
  EXPECT_EQ(cart_label(m.get(), 0), "");
  std::strcpy(m->settings.tpak_rom[0], "/gb/Red %s##.gb");
  // Unreadable info: the file name, no save data, the empty cartridge.
  EXPECT_EQ(cart_picture(m.get(), 0), 0);
  EXPECT_EQ(cart_label(m.get(), 0), "Red %s##.gb");
  EXPECT_EQ(trainer_line(m.get(), 0), "No save data");

  m->tpak_info_valid[0] = 1;
  m->tpak_info[0].kind = 3;  // the yellow cartridge
  std::strcpy(m->tpak_info[0].title, "POKEMON YELLOW");
  std::strcpy(m->tpak_info[0].trainer_name, "ASH");
  EXPECT_EQ(cart_picture(m.get(), 0), 3);
  EXPECT_EQ(cart_label(m.get(), 0), "POKEMON YELLOW");
  EXPECT_EQ(trainer_line(m.get(), 0), "Trainer ASH");
  std::strcpy(m->tpak_info[0].trainer_id, "12345");
  EXPECT_EQ(trainer_line(m.get(), 0), "Trainer ASH  \xC2\xB7  ID 12345");
  m->tpak_info[0].kind = 9;  // out of range: the empty picture
  EXPECT_EQ(cart_picture(m.get(), 0), 0);
  // A full title field without a terminator stays inside the field.
  std::memset(m->tpak_info[0].title, 'A', sizeof m->tpak_info[0].title);
  EXPECT_EQ(cart_label(m.get(), 0).size(), sizeof m->tpak_info[0].title);

  EXPECT_EQ(save_label(m.get(), 0), "Default (runtime chooses)");
  std::strcpy(m->settings.tpak_save[0], "/s/red.sav");
  EXPECT_EQ(save_label(m.get(), 0), "red.sav");
  // A port past the count has nothing.
  std::strcpy(m->settings.tpak_rom[2], "/gb/x.gb");
  EXPECT_EQ(cart_label(m.get(), 2), "");
}

TEST(TransferPak, ModalClosesForAPortPastTheCount) {
  lm_test::Model m = n64_model();
  const LauncherTheme t = launcher_theme_for_system("n64");
  launcher_theme_set_current(&t);
  tw_test::HeadlessImGui ui(1000, 800);
  auto frame = [&] {
    ui.frame([&] {
      panel_tpak_draw(m.get(), t);
      draw_tpak_modal(m.get(), t);
    });
  };
  g_tpak_open_req = 1;
  frame();
  frame();
  EXPECT_EQ(g_tpak_modal_slot, 1);
  EXPECT_EQ(g_tpak_open_req, -1);
  g_tpak_open_req = 2;  // at the count
  frame();
  frame();
  EXPECT_EQ(g_tpak_modal_slot, -1);
  launcher_theme_set_current(nullptr);
}
