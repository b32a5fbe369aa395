// Helpers of the launcher model tests: a heap model (the record is large),
// game-information records for the PSX host and a cartridge system, and
// files of given sizes.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "launcher/model/launcher_model.h"
#include "tests/support/testsupport.h"

namespace lm_test {

struct Model {
  std::unique_ptr<LauncherModel> box = std::make_unique<LauncherModel>();
  LauncherModel* get() { return box.get(); }
  LauncherModel* operator->() { return box.get(); }
  LauncherModel& operator*() { return *box; }
};

inline VantleLauncherCGameInfo psx_info() {
  VantleLauncherCGameInfo g;
  std::memset(&g, 0, sizeof g);
  g.title = "Demo";
  g.region = "NTSC-J";
  g.system_name = "PLAYSTATION";
  g.system_code = "psx";
  g.media_noun = "Disc";
  g.player_count = 2;
  return g;
}

inline VantleLauncherCGameInfo snes_info() {
  VantleLauncherCGameInfo g;
  std::memset(&g, 0, sizeof g);
  g.title = "Cart";
  g.system_name = "SUPER NINTENDO";
  return g;
}

inline VantleLauncherCSettings zero_settings() {
  VantleLauncherCSettings s;
  std::memset(&s, 0, sizeof s);
  return s;
}

inline void write_sized(const std::filesystem::path& p, size_t size, uint8_t seed = 1) {
  tw_test::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 9));
  tw_test::write_file(p, b);
}

}  // namespace lm_test
