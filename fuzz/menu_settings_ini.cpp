// menu_settings.ini from arbitrary bytes: the reader must never crash, every
// value it stores lies in its field's range (the defaults do), extension
// rows keep their ranges, and the file written back reads back to the same
// settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "ui/psx_video_menu.h"

namespace {

const char* const kChoices[] = {"a", "b", "c"};
// Row ids from registration; while g_number is negative, the next input registers both rows, and
// later inputs reuse them.
int g_number = -1, g_option = -1;

PsxVideoMenuState defaults() {
  return PsxVideoMenuState{0, 1, 0, 0, 3, 0, 1, 1, 1, 0, 100, 100, 100, 0, 1, -1};
}

// Both ends of each range are allowed; renderer also accepts -1, its value in defaults().
void check(const PsxVideoMenuState& s) {
  auto in = [](int v, int lo, int hi) {
    if (v < lo || v > hi) abort();
  };
  in(s.scaling, 0, 1), in(s.present_filter, 0, 1), in(s.texture_filter, 0, 1);
  in(s.screen, 0, 2), in(s.windowed_scale, 1, 8), in(s.vsync, 0, 2);
  in(s.supersampling, 1, 4), in(s.speed, 1, 4), in(s.native_rate_rendering, 0, 1);
  in(s.fast_loads, 0, 2), in(s.vol_master, 0, 100), in(s.vol_music, 0, 100);
  in(s.vol_sound, 0, 100), in(s.speed_governor, 0, 1), in(s.update_check, 0, 1);
  in(s.renderer, -1, 2);
  in(psx_video_menu_get_row(g_number), -5, 5);
  // Three choices give the indexes 0 to 2.
  in(psx_video_menu_get_row(g_option), 0, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_number < 0) {
    g_number = psx_video_menu_add_number(5, "Number", nullptr, -5, 5, 1, "num", 0, nullptr);
    g_option = psx_video_menu_add_option(5, "Option", nullptr, kChoices, 3, "opt", 0, nullptr);
  }
  const std::string path = (fuzz_scratch::folder() / "menu_settings.ini").string();
  {
    // The inner block closes the stream, so the bytes are flushed before the load opens the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PsxVideoMenuState first = defaults();
  if (!psx_video_menu_settings_load(path.c_str(), &first)) abort();
  check(first);
  // The extension rows are read by id, not from the struct, so the memcmp below cannot cover them;
  // keep their values for a separate comparison.
  const int num = psx_video_menu_get_row(g_number), opt = psx_video_menu_get_row(g_option);
  // Saving takes only a path, so the menu must first be given the loaded settings.
  psx_video_menu_init(&first);
  if (!psx_video_menu_settings_save(path.c_str())) abort();
  // Starting from defaults again, not from first, exposes a non-default setting that the save left
  // out.
  PsxVideoMenuState second = defaults();
  if (!psx_video_menu_settings_load(path.c_str(), &second)) abort();
  if (memcmp(&first, &second, sizeof first) != 0) abort();
  if (psx_video_menu_get_row(g_number) != num || psx_video_menu_get_row(g_option) != opt) abort();
  return 0;
}
