// Pictures and polled pads of the running launcher. See the header.
#include "launcher/shell/launcher_ui_state.h"

namespace {

// Keeps a single texture set and pad array for the process, handed out by reference or pointer, so
// callers work on the storage itself.
LauncherTextures s_textures{};
LauncherPad s_pads[LAUNCHER_INPUT_MAX_PADS]{};
int s_pad_count = 0;

}  // namespace

LauncherTextures& launcher_ui_textures() { return s_textures; }

void launcher_ui_free_textures() {
  LauncherTextures& t = s_textures;
  // A picture left out of this list would be neither freed nor reset.
  LauncherTexture* all[] = {&t.boxart,   &t.pad,        &t.pad_analog,   &t.pad_digital, &t.brand_mark,
                            &t.wordmark, &t.carts[0],   &t.carts[1],     &t.carts[2],    &t.carts[3],
                            &t.carts[4], &t.verdict_ok, &t.verdict_warn, &t.verdict_bad, &t.verdict_none,
                            &t.memcard};
  for (LauncherTexture* x : all) {
    launcher_texture_free(x);
    *x = LauncherTexture{};
  }
}

LauncherPad* launcher_ui_pads() { return s_pads; }
int launcher_ui_pad_count() { return s_pad_count; }
void launcher_ui_set_pad_count(int count) {
  // Clamped so that loops up to the count stay inside s_pads: -1 becomes 0.
  s_pad_count = count < 0 ? 0 : count > LAUNCHER_INPUT_MAX_PADS ? LAUNCHER_INPUT_MAX_PADS : count;
}
