/* The runtime menu's and the frame filters' headers compiled as C: a C host
   builds a menu, opens it with the menu input, enters the one section, steps
   a toggle and draws the menu into a small frame that both filters then see. */
#include "launcher/runtime/vantle_flash_guard.h"
#include "launcher/runtime/vantle_frame_blend.h"
#include "launcher/runtime/vantle_runtime_ui.h"

static int32_t c_value;
static int c_get(void* user, const VantleRuntimeUiItem* item, int32_t* out) {
  (void)user;
  (void)item;
  *out = c_value;
  return 1;
}
static int c_set(void* user, const VantleRuntimeUiItem* item, int32_t value) {
  (void)user;
  (void)item;
  c_value = value;
  return 1;
}

int runtime_ui_c_host_run(void);
int runtime_ui_c_host_run(void) {
  static const VantleRuntimeUiItem items[1] = {
      {"c.toggle", NULL, "Toggle", NULL, VANTLE_RUNTIME_UI_TOGGLE, 0, 1, 1, NULL, 0, NULL}};
  VantleRuntimeUiDesc desc = {0};
  VantleRuntimeUi* ui;
  int ok;
  desc.items = items;
  desc.item_count = 1;
  desc.get_value = c_get;
  desc.set_value = c_set;
  c_value = 0;
  ui = vantle_runtime_ui_create(&desc);
  if (!ui) return 0;
  ok = vantle_runtime_ui_handle_input(ui, VANTLE_RUNTIME_UI_INPUT_MENU, 1, 0) == 1 &&
       vantle_runtime_ui_handle_input(ui, VANTLE_RUNTIME_UI_INPUT_ACCEPT, 1, 0) == 1 &&
       vantle_runtime_ui_handle_input(ui, VANTLE_RUNTIME_UI_INPUT_ACCEPT, 1, 0) == 1 && c_value == 1 &&
       ui->section_count == 1;
  {
    static uint32_t frame[64 * 48];
    VantleFrameBlend* fb = vantle_frame_blend_create();
    VantleFlashGuard* guard = vantle_flash_guard_create();
    vantle_runtime_ui_render_argb8888(ui, frame, 64, 48, 64 * 4);
    ok = ok && frame[0] == 0xFF000000u && fb && guard;
    ok = ok && vantle_frame_blend_apply(fb, frame, 64, 48, 64 * 4) == 0;
    ok = ok && vantle_flash_guard_apply(guard, frame, 64, 48, 64 * 4) == 0;
    vantle_flash_guard_destroy(guard);
    vantle_frame_blend_destroy(fb);
  }
  vantle_runtime_ui_destroy(ui);
  return ok;
}
