// The controller configuration view. See the header. Pad, key and button
// names are outside data: drawn as text, never as a format or widget id;
// cells and rows take their ids from button and row indexes.
#include "launcher/pages/controller_config_view.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/bindings/launcher_input.h"
#include "launcher/pages/launcher_input_panels.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_player_panels.h"
#include "launcher/pages/launcher_tpak_panel.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/theme/launcher_widgets.h"

using input_panels::capture_button;
using input_panels::shortcut_key_label;

namespace controller_view {

// Draws one player's controller page, rebuilt from the launcher model on each call. The helpers in
// controller_view work out grid shapes, gyro output and auto-map steps without touching ImGui; the
// section functions draw with them and hand edits to the launcher_model and launcher_binds calls.
// draw_controller_config_view decides which sections appear and sends the bindings to psx_tables
// or generic_grid. Capturing is shared model state: a click merely starts it, and later frames
// show the prompt. The file's statics hold what must outlive a frame, such as rename text and the
// auto-map position.
const char* const kMouseRows[3] = {"Left click", "Right click", "Middle click"};
const char* const kActionLabels[12] = {"Look up",  "Look down", "Look left",       "Look right",
                                       "Roll left", "Roll right", "Zoom in",       "Zoom out",
                                       "Sprites smaller", "Sprites larger", "Reset view", "Toggle Voxel 3D"};
const char* const kPadDefaults[12] = {"Right stick up", "Right stick down", "Right stick left", "Right stick right",
                                      "-", "-", "-", "-", "-", "-", "-", "-"};

namespace {

// The consoles whose grid has a fixed layout, listed column by column.
const int kSnesOrder[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Six entries per column: 4, 5, 6, 7, 0, 1 fill the first, 2, 3, 14, 15, 16, 17 the second and the
// rest the third. Auto Map follows this same order.
const int kN64Order[18] = {4, 5, 6, 7, 0, 1, 2, 3, 14, 15, 16, 17, 10, 11, 12, 13, 8, 9};

// order lists button indexes column by column and needs columns * rows entries. A null order means
// that the console has no fixed shape and the row matters for pad_column alone.
struct FixedGrid {
  const char* code;
  int columns, rows;
  const int* order;
  bool pad_column;
};
// The genesis row has no layout, so grid_layout falls through to the free one; it is listed so
// that grid_pad_column answers true for it.
const FixedGrid kFixedGrids[] = {
    {"snes", 3, 4, kSnesOrder, true},
    {"n64", 3, 6, kN64Order, true},
    {"genesis", 0, 0, nullptr, true},
};

const FixedGrid* fixed_for(const LauncherSystemProfile* p) {
  if (!p || !p->code) return nullptr;
  for (const FixedGrid& g : kFixedGrids)
    if (strcmp(g.code, p->code) == 0) return &g;
  return nullptr;
}

}  // namespace

// The stored value picks its own slider range: 50 gives a top of 50, while 60 gives 100 and so is
// not cut down when shown. Once a drag brings the value to 50 or less, the next frame offers the
// short range again.
int deadzone_limit(int value) { return value >= 51 ? 100 : 50; }

// Unbound is stored as -1 and reads "None", as does an index the current console does not have,
// for instance one kept from a console with more buttons.
const char* mouse_preview(const LauncherSystemProfile* p, int value) {
  if (!p || !p->buttons || value < 0 || value >= p->button_count) return "None";
  const char* name = p->buttons[value].name;
  return name && *name ? name : "None";
}

// The first pad in list order that meets either test wins. LAUNCHER_PAD_NONE is excluded from the
// instance test so that an unset instance matches nothing, and an empty GUID on either side is no
// match. The comparison is bounded by the pad's own array.
int gyro_pad_match(const LauncherPad* pads, int count, int instance, const char* guid) {
  if (!pads) return -1;
  const bool has_guid = guid && guid[0];
  for (int i = 0; i < count; ++i) {
    if (instance != LAUNCHER_PAD_NONE && pads[i].id == instance) return i;
    if (has_guid && pads[i].guid[0] && strncmp(pads[i].guid, guid, sizeof pads[i].guid) == 0) return i;
  }
  return -1;
}

// Turns the sensor rate into the output shown on the meter. The sign flips and the result is held
// to 1536 either way: a sensor value of 2 at sensitivity 1.5 gives 2 * -128 * 1.5 = -384, so norm
// is -0.25. Non-finite inputs become 0 first, because clamp would let a NaN through to the drawing
// coordinates.
GyroReading gyro_reading(const LauncherPad* pad, float sensitivity) {
  GyroReading r{0.0f, 0.0f, 0.0f};
  if (!pad || !pad->has_gyro) return r;
  r.sensor = std::isfinite(pad->gyro) ? pad->gyro : 0.0f;
  const float s = std::isfinite(sensitivity) ? sensitivity : 0.0f;
  r.output = std::clamp(r.sensor * -128.0f * s, -1536.0f, 1536.0f);
  r.norm = r.output / 1536.0f;
  return r;
}

// The camera section is for the first player and gives way to the motion section when gyro is
// available. One enabled feature with camera controls is enough; the features are asked again on
// each call, so enabling a mod shows up without any cached state.
bool camera_offered(const LauncherModel* m, int player) {
  if (!m || player != 0 || m->gyro_available) return false;
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (!p || !p->feature_count || !p->feature_get) return false;
  const int n = p->feature_count(p->ctx);
  for (int i = 0; i < n; ++i) {
    // Cleared for each feature, so fields that a provider leaves unset read as off and do not
    // carry over from the previous one.
    VantleLauncherCModFeature f;
    memset(&f, 0, sizeof f);
    if (p->feature_get(p->ctx, i, &f) && f.enabled && f.camera_controls) return true;
  }
  return false;
}

// Needs both source 2 and a stored GUID. With source 2 but no GUID, psx_tables shows the keyboard
// table. section_source uses the same test to enable the profile buttons, for snes as well as psx.
bool psx_pad_table(const LauncherModel* m, int player) {
  if (!m || player < 0 || player > 7) return false;
  return m->settings.player_source[player] == 2 && m->settings.pad_guid[player][0] != '\0';
}

bool grid_pad_column(const LauncherSystemProfile* p) {
  const FixedGrid* g = fixed_for(p);
  return g && g->pad_column;
}

// A fixed shape is used only when it holds exactly the active buttons: snes needs 12 and n64 needs
// 18. Any other count gets the free layout, whose rows stay 0 and whose order is null.
Grid grid_layout(const LauncherSystemProfile* p, int count, float avail_w, float cell_w) {
  const FixedGrid* g = fixed_for(p);
  if (g && g->order && g->columns > 0 && g->rows > 0 && g->columns * g->rows == count)
    return Grid{g->columns, g->rows, g->order};
  int cols = 1;
  // One to four columns: 700 available with cells of 240 gives 2.9, so 2. The test against 4 comes
  // before the cast, which keeps a huge ratio from being converted to int.
  if (cell_w > 0.0f && avail_w / cell_w >= 1.0f) cols = avail_w / cell_w >= 4.0f ? 4 : static_cast<int>(avail_w / cell_w);
  return Grid{cols, 0, nullptr};
}

// ImGui fills a table across its rows while order runs down the columns, so the cell index is
// turned over here. For n64, cell 4 is row 1, column 1: order[1 + 6 * 1] is button 3.
int grid_cell_button(const Grid& g, int i) {
  if (!g.order || g.columns <= 0 || g.rows <= 0) return i;
  if (i < 0 || i >= g.columns * g.rows) return 0;
  return g.order[i / g.columns + g.rows * (i % g.columns)];
}

int grid_cells(const Grid& g, int count) { return g.order ? g.rows * g.columns : count; }

// Auto Map takes order as it stands and therefore walks down the columns, unlike the drawing. For
// n64, position 1 is button 5, which is drawn in cell 3. Without an order, position and button are
// the same, up to 23.
int automap_button(const Grid& g, int pos) {
  if (pos < 0 || pos >= grid_cells(g, 24)) return 0;
  return g.order ? g.order[pos] : pos;
}

// Advances Auto Map by at most one cell per call. A result of 0 or more is the cell to capture
// now, -1 means wait, and -2 means ended, with *pos reset to -1. Escape is tested first so that it
// also works while a capture is pending.
int automap_step(int* pos, const AutomapFrame& f) {
  if (f.escape) {
    *pos = -1;
    return -2;
  }
  if (f.capturing) return -1;
  // Waiting for the pad to come to rest keeps a button still held from the previous cell from
  // being taken for the next one.
  if (f.pad_open && f.pad_mode && !f.at_rest) return -1;
  // *pos moves on as soon as a cell is handed out, so during its capture it is one ahead. With 12
  // cells the results run from 0 to 11, and the following call ends the run.
  if (*pos < f.cells) return (*pos)++;
  *pos = -1;
  return -2;
}

// The pad text ignores slot, and the release prompt names no button. The name falls back to "?"
// when the index is outside 0..23, beyond the profile's buttons or without a name.
std::string psx_capture_message(const LauncherSystemProfile* p, bool pad, bool await_release, int slot, int button,
                                bool map_all) {
  const char* name = "?";
  if (button >= 0 && button <= 23 && p && p->buttons && button < p->button_count && p->buttons[button].name)
    name = p->buttons[button].name;
  const std::string suffix = map_all ? " \xE2\x80\x94 Map All" : "";
  if (pad) {
    if (await_release) return std::string("Release Button (Esc cancels)") + suffix;
    return std::string("Map an input to ") + name + " (Esc cancels)" + suffix;
  }
  return std::string("Map ") + (slot == 1 ? "an alternate key / mouse button" : "a key") + " to " + name +
         " (Esc cancels)" + suffix;
}

}  // namespace controller_view

using namespace controller_view;

namespace {

// Edit buffers for the rename dialogs, filled from the pad's current name when a dialog is opened.
// The size must stay at least 64, the limit rename_modal gives InputText.
char s_rename_buf[64];
bool s_rename_open = false;
char s_snes_rename_buf[64];
bool s_snes_rename_open = false;
// Times on the ImGui::GetTime clock until which saved_line shows its notice; pad and keyboard
// saves are kept apart so that one table does not announce the other's save.
double s_profile_saved_until = 0.0;
double s_kb_profile_saved_until = 0.0;
// The next position Auto Map will hand out, or -1 when idle. It is paired with the player it was
// started for: while another player's page is drawn the run stands still, and starting Auto Map
// there replaces it.
int s_automap_i = -1;
int s_automap_player = -1;

const char* tr(const char* text) { return launcher_i18n_text(text); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// GetColorU32 multiplies in the style's alpha, so hand-drawn shapes fade together with ordinary
// widgets.
ImU32 u32(const LauncherColor& c) { return ImGui::GetColorU32(v4(c)); }

bool is_code(const LauncherModel* m, const char* code) {
  return m->profile && m->profile->code && strcmp(m->profile->code, code) == 0;
}

// Gives "?" in place of a null name, so callers can measure and print the result without a check
// of their own.
const char* button_name(const LauncherModel* m, int b) {
  const LauncherSystemProfile* p = m->profile;
  if (!p || !p->buttons || b < 0 || b >= p->button_count || !p->buttons[b].name) return "?";
  return p->buttons[b].name;
}

// Leaves the cursor on the same line, so the next widget drawn becomes the row's control. The
// alignment call lowers the text to the baseline of a framed widget.
void row_label(const char* text, const LauncherTheme& t) {
  ImGui::AlignTextToFramePadding();
  launcher_text_in(t.text_muted, text);
  ImGui::SameLine(0.0f, t.space_md);
}

// Host shortcuts share the capturing flag, so capture_assist has to be ruled out; otherwise a
// shortcut being listened for could light up a binding cell as well.
bool key_capture_on(const LauncherModel* m, int button) {
  return m->capturing && !m->capture_assist && !m->capture_pad && m->capture_button == button;
}
bool pad_capture_on(const LauncherModel* m, int button) {
  return m->capturing && !m->capture_assist && m->capture_pad && m->capture_button == button;
}

// The label of a key binding in host mode: SDL's name of the scancode.
const char* host_key_label(int scancode) { return shortcut_key_label(scancode); }

// Has to be called each frame in the window that called OpenPopup, with the same title, since
// ImGui finds the popup by that title within the window's ID scope. Until the popup opens it draws
// nothing.
void rename_modal(LauncherModel* m, int player, bool snes) {
  char* buf = snes ? s_snes_rename_buf : s_rename_buf;
  bool& open = snes ? s_snes_rename_open : s_rename_open;
  const char* title = snes ? "Rename Controller" : tr("Rename Gamepad");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(title, &open, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::TextUnformatted(snes ? "Display name for this controller:" : tr("Display name for this gamepad:"));
  ImGui::SetNextItemWidth(320.0f);
  const bool enter = ImGui::InputText(snes ? "##snes_rename_pad" : "##rename_pad", buf, 64,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::Spacing();
  if (ImGui::Button(snes ? "Cancel" : tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  // Read once after the text field, so the disabled pair stays balanced and the same answer also
  // stops Enter, which the disabled OK button would not block.
  const bool empty = buf[0] == '\0';
  if (empty) ImGui::BeginDisabled();
  const bool ok = ImGui::Button("OK", ImVec2(120.0f, 0.0f));
  if (empty) ImGui::EndDisabled();
  if ((ok || enter) && !empty) {
    if (snes)
      launcher_binds_rename_snes_gamepad(m, player + 1, buf);
    else
      launcher_binds_rename_psx_gamepad(m, player + 1, buf);
    open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void section_source(LauncherModel* m, const LauncherTheme& t, int player) {
  launcher_begin_auto_child("cfg_src");
  char head[64];
  snprintf(head, sizeof head, "%s %d", tr("CONTROLLER - PLAYER"), player + 1);
  launcher_text_in(t.accent2, head);
  ImGui::Spacing();
  row_label(tr("Input source"), t);
  ImGui::SetNextItemWidth(200.0f);
  if (launcher_begin_combo("##csrc", tr(launcher_model_player_src_label(m, player)))) {
    draw_source_selectables(m, player);
    ImGui::EndCombo();
  }
  // Held in a constant because the buttons below may change the model; BeginDisabled and
  // EndDisabled must see the same answer to stay paired.
  const bool pad_ok = psx_pad_table(m, player);
  // Pushes the next button to the right edge, but only when that lies ahead of the cursor. In a
  // narrow panel the button simply follows the others and does not cover them.
  auto right_edge = [](float w) {
    const float x = ImGui::GetWindowContentRegionMax().x - w;
    ImGui::SameLine();
    if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
  };
  if (is_code(m, "snes")) {
    if (!pad_ok) ImGui::BeginDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Save Profile")) launcher_binds_save_snes_gamepad(m, player + 1);
    launcher_tooltip_delayed("Store this controller's mapping, name and deadzone so it comes back next time it is "
                             "selected");
    ImGui::SameLine();
    if (ImGui::Button("Rename")) {
      snprintf(s_snes_rename_buf, sizeof s_snes_rename_buf, "%s", m->pad_name[player]);
      s_snes_rename_open = true;
      ImGui::OpenPopup("Rename Controller");
    }
    right_edge(130.0f);
    if (ImGui::Button("Delete Profile", ImVec2(130.0f, 0.0f))) launcher_binds_delete_snes_gamepad(m, player + 1);
    launcher_tooltip_delayed("Forget this controller's saved profile. The mapping in use is not changed.");
    if (!pad_ok) ImGui::EndDisabled();
    // Drawn after EndDisabled, so the dialog is not greyed out by the state of the profile
    // buttons.
    rename_modal(m, player, true);
  } else if (is_code(m, "psx")) {
    if (!pad_ok) ImGui::BeginDisabled();
    ImGui::SameLine();
    if (ImGui::Button(tr("Rename Gamepad"))) {
      snprintf(s_rename_buf, sizeof s_rename_buf, "%s", m->pad_name[player]);
      s_rename_open = true;
      ImGui::OpenPopup(tr("Rename Gamepad"));
    }
    right_edge(130.0f);
    if (ImGui::Button(tr("Delete Gamepad"), ImVec2(130.0f, 0.0f))) launcher_binds_delete_psx_gamepad(m, player + 1);
    if (!pad_ok) ImGui::EndDisabled();
    rename_modal(m, player, false);
  }
  row_label(tr("Deadzone"), t);
  int dz = m->settings.deadzone_pct[player];
  // The top comes from the stored value before clamping. A stored 120 shows as 100 and a negative
  // one as 0, yet the model is written only when the slider is moved.
  const int top = deadzone_limit(dz);
  dz = std::clamp(dz, 0, top);
  ImGui::SetNextItemWidth(240.0f);
  if (ImGui::SliderInt("##dz", &dz, 0, top, "%d%%", ImGuiSliderFlags_AlwaysClamp))
    launcher_model_set_deadzone(m, player, dz);
  launcher_end_auto_child();
}

void section_mouse(LauncherModel* m, const LauncherTheme& t) {
  launcher_begin_auto_child("cfg_mouse");
  eyebrow_tracked(tr("MOUSE"));
  row_label("Sensitivity", t);
  float sens = m->settings.mouse_sensitivity;
  ImGui::SetNextItemWidth(200.0f);
  if (ImGui::SliderFloat("##msens", &sens, 0.01f, 0.5f, "%.2f")) launcher_model_set_mouse_sensitivity(m, sens);
  // The checkbox edits a local copy, and the model is flipped through its toggle call on a click.
  // The same pattern serves the other checkboxes on this page.
  bool ix = m->settings.mouse_invert_x != 0;
  if (ImGui::Checkbox("Invert X", &ix)) launcher_model_toggle_mouse_invert_x(m);
  bool iy = m->settings.mouse_invert_y != 0;
  if (ImGui::Checkbox("Invert Y", &iy)) launcher_model_toggle_mouse_invert_y(m);
  for (int i = 0; i < 3; ++i) {
    // The three rows reuse the label "##mbtn", so the row index is what keeps their combos apart.
    ImGui::PushID(i);
    row_label(tr(kMouseRows[i]), t);
    const int cur = m->settings.mouse_bind[i];
    ImGui::SetNextItemWidth(200.0f);
    if (ImGui::BeginCombo("##mbtn", mouse_preview(m->profile, cur))) {
      if (ImGui::Selectable("None", cur < 0)) launcher_model_set_mouse_bind(m, i, -1);
      const int n = m->profile && m->profile->buttons ? m->profile->button_count : 0;
      for (int k = 0; k < n; ++k) {
        ImGui::PushID(k);
        const char* name = m->profile->buttons[k].name ? m->profile->buttons[k].name : "";
        // The label draws nothing and is the same for each entry; the pushed index gives it an
        // identity, so two buttons with equal names stay separate choices.
        if (ImGui::Selectable("##k", cur == k)) launcher_model_set_mouse_bind(m, i, k);
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(name);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  launcher_end_auto_child();
}

void section_motion(LauncherModel* m, const LauncherTheme& t) {
  launcher_begin_auto_child("cfg_motion");
  eyebrow_tracked(tr("MOTION"));
  row_label("Gyro sensitivity", t);
  float sens = m->settings.gyro_sensitivity;
  ImGui::SetNextItemWidth(200.0f);
  if (ImGui::SliderFloat("##gyrosens", &sens, 0.25f, 4.0f, "%.2fx")) launcher_model_set_gyro_sensitivity(m, sens);
  int match = -1;
  const LauncherPad* pads = launcher_ui_pads();
  const int count = launcher_ui_pad_count();
  // A pad is looked up only when the first player's source is 2; index 0 is fixed because the
  // caller shows this section for player 0 alone.
  if (m->settings.player_source[0] == 2 && count > 0)
    match = gyro_pad_match(pads, count, m->pad_instance_id[0], m->settings.pad_guid[0]);
  const LauncherPad* pad = match >= 0 ? &pads[match] : nullptr;
  const GyroReading r = gyro_reading(pad, m->settings.gyro_sensitivity);
  ImGui::Spacing();
  ImGui::TextUnformatted(!pad ? "No gyro controller detected"
                              : !pad->has_gyro ? "Selected controller has no gyro sensor" : pad->name);
  const float w = std::min(ImGui::GetContentRegionAvail().x, 360.0f), h = 26.0f;
  // Taken before the invisible button, which reserves the meter's space and moves the cursor on.
  // Its width is kept at 1 or more because ImGui does not accept a zero size.
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##gyro_meter", ImVec2(std::max(w, 1.0f), h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p1(p0.x + w, p0.y + h);
  dl->AddRectFilled(p0, p1, u32(t.frame), t.rounding);
  dl->AddRect(p0, p1, u32(t.border), t.rounding, 0, 1.0f);
  const float cx = p0.x + w * 0.5f;
  // Five marks, a fifth of the width apart. Half the width stands for 1536, so the marks sit at 0,
  // 0.4 and 0.8 of full output on either side.
  for (int j = -2; j <= 2; ++j) {
    const float x = cx + j * w * 0.2f;
    dl->AddLine(ImVec2(x, p0.y + 7.0f), ImVec2(x, p1.y - 7.0f), u32(j == 0 ? t.text_muted : t.border),
                j == 0 ? 2.0f : 1.0f);
  }
  // A norm of -0.25 on a meter 360 wide puts the needle 45 left of centre. The bar sorts its two
  // ends with min and max because it can grow either way; at 0 only the needle is drawn.
  const float x = cx + w * r.norm * 0.5f;
  if (r.norm != 0.0f)
    dl->AddRectFilled(ImVec2(std::min(cx, x), p0.y + 9.0f), ImVec2(std::max(cx, x), p1.y - 9.0f), u32(t.accent),
                      3.0f);
  dl->AddLine(ImVec2(x, p0.y + 3.0f), ImVec2(x, p1.y - 3.0f), u32(pad && pad->has_gyro ? t.ok : t.warn), 3.0f);
  char line[96];
  snprintf(line, sizeof line, "Output %+.0f / 1536   Sensor %+.2f rad/s", r.output, r.sensor);
  ImGui::TextUnformatted(line);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted("A compatible controller motion sensor is used automatically. Mouse drag remains available "
                         "as a fallback.");
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  launcher_end_auto_child();
}

void section_camera(LauncherModel* m, const LauncherTheme& t) {
  launcher_binds_refresh_camera(m);
  launcher_begin_auto_child("cfg_camera");
  eyebrow_tracked(tr("3D CAMERA"));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted("Active while the enabled Voxel mod is running. Right-stick look is the gamepad default; "
                         "keyboard actions use the numpad.");
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::Spacing();
  if (ImGui::BeginTable("camera_binds", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch, 1.2f);
    ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn("Gamepad default", ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    // The count matches the lengths of kActionLabels and kPadDefaults; a new action needs an entry
    // in both.
    for (int k = 0; k < 12; ++k) {
      ImGui::TableNextRow();
      ImGui::PushID(k);
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(kActionLabels[k]);
      ImGui::TableNextColumn();
      const bool on = m->camera_capture && m->camera_index == k;
      char label[32];
      snprintf(label, sizeof label, "%s", m->camera_labels[k]);
      if (capture_button(on ? "[ press a key... ]" : label, -1.0f, on, t)) launcher_model_begin_camera_capture(m, k);
      ImGui::TableNextColumn();
      launcher_text_in(t.text_muted, kPadDefaults[k]);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::Spacing();
  if (ImGui::Button("Reset Camera Bindings")) launcher_binds_reset_camera(m);
  if (m->camera_capture) launcher_text_in(t.warn, "Listening... (Esc cancels)");
  launcher_end_auto_child();
}

// The name cell of a table: the name in muted colour, then the gap to the
// button column.
void cell_name(const char* name, float label_w, const LauncherTheme& t) {
  ImGui::AlignTextToFramePadding();
  launcher_text_in(t.text_muted, name);
  // Pads the name out to label_w so that the buttons line up: a name 50 wide in a column of 90
  // gets a gap of 40. A name that is too wide still keeps 6.
  ImGui::SameLine(0.0f, std::max(label_w - ImGui::CalcTextSize(name).x, 6.0f));
}

void saved_line(double until, const LauncherTheme& t) {
  if (ImGui::GetTime() < until) launcher_text_in(t.accent2, "Input Profile Saved!");
}

void psx_tables(LauncherModel* m, const LauncherTheme& t, int player) {
  const bool pad = psx_pad_table(m, player);
  float label_w = 90.0f;
  // The widest of the 24 names plus 20 sets one width for the three columns, with 90 as the least.
  for (int b = 0; b < 24; ++b) label_w = std::max(label_w, ImGui::CalcTextSize(button_name(m, b)).x + 20.0f);
  char head[64];
  snprintf(head, sizeof head, pad ? "GAMEPAD BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d", player + 1);
  launcher_text_in(t.accent2, head);
  if (!pad) {
    ImGui::SameLine();
    launcher_text_in(t.text_muted, "  (right-click a bind for an alternate)");
  }
  ImGui::Spacing();
  const float col_w = label_w + 140.0f + 16.0f;
  const int32_t instance = m->pad_instance_id[player];
  if (ImGui::BeginTable(pad ? "psx_pad_binds" : "psx_key_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < 3; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, col_w);
    for (int r = 0; r < 8; ++r) {
      ImGui::TableNextRow();
      for (int c = 0; c < 3; ++c) {
        ImGui::TableNextColumn();
        // The order is stored column by column, eight to a column, while the table is filled by
        // rows: row 2 of column 1 is entry 10.
        const int b = kPsxGamepadBindOrder[r + 8 * c];
        ImGui::PushID(b);
        cell_name(button_name(m, b), label_w, t);
        if (pad) {
          const bool on = pad_capture_on(m, b);
          char label[32];
          snprintf(label, sizeof label, "%s", m->pad_labels[player][b]);
          const char* shown = on ? (m->map_all_pad ? "[ release button... ]" : "[ press a button... ]")
                                 : label[0] ? label : "(unbound)";
          if (capture_button(shown, 140.0f, on, t)) {
            // Choosing a single button ends a Map All run, so the capture does not go on to
            // further buttons by itself.
            m->map_all_active = 0;
            m->map_all_pad = 0;
            launcher_model_begin_pad_capture(m, b);
            // Here map_all_pad means that the pad must be let go first, even outside a Map All
            // run; it switches the prompt to the release text. It is set only if the capture
            // really began and the pad is not at rest.
            if (m->capturing && instance != LAUNCHER_PAD_NONE && !launcher_input_gamepad_at_rest(instance)) m->map_all_pad = 1;
          }
        } else {
          const bool on = key_capture_on(m, b);
          char label[32], alt[32];
          snprintf(label, sizeof label, "%s", m->key_labels[player][b]);
          snprintf(alt, sizeof alt, "%s", m->key_alt_labels[player][b]);
          const char* shown = on ? (m->capture_alt_slot == 1 ? "[ press an alt... ]" : "[ press a key... ]")
                                 : label[0] ? label : "(unbound)";
          if (capture_button(shown, 140.0f, on, t)) {
            m->map_all_active = 0;
            launcher_model_begin_capture_slot(m, b, 0);
          }
          // A left click rebinds slot 0 and a right click slot 1. The hover test refers to the
          // last item, so no other widget may be placed between the capture button and this line.
          if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
            m->map_all_active = 0;
            launcher_model_begin_capture_slot(m, b, 1);
          }
          // The alternate label can be empty or hold the unbound text itself; both count as having
          // none.
          const bool has_alt = alt[0] && strcmp(alt, "(unbound)") != 0;
          if (has_alt && !on) {
            const ImVec2 mx = ImGui::GetItemRectMax(), mn = ImGui::GetItemRectMin();
            // Drawn straight into the draw list, which adds no item, so the hover test below still
            // refers to the capture button.
            ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(mx.x - 6.0f, mn.y + 6.0f), 2.5f, u32(t.accent2));
          }
          if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            if (has_alt) {
              ImGui::TextUnformatted("Alternate: ");
              ImGui::SameLine(0.0f, 0.0f);
              ImGui::TextUnformatted(alt);
              ImGui::TextUnformatted("Right-click to rebind it (key or mouse button)");
            } else {
              ImGui::TextUnformatted("No alternate bound\nRight-click to set one (key or mouse button)");
            }
            ImGui::EndTooltip();
          }
        }
        ImGui::PopID();
      }
    }
    ImGui::EndTable();
  }
  ImGui::Spacing();
  if (ImGui::Button("Map All Bindings")) {
    launcher_model_begin_map_all(m);
    // Decided after begin_map_all so that its result is known: a pad already held down when the
    // run starts asks for a release first.
    if (pad && m->capturing && instance != LAUNCHER_PAD_NONE && !launcher_input_gamepad_at_rest(instance)) m->map_all_pad = 1;
  }
  ImGui::SameLine();
  if (ImGui::Button("Reset to Defaults")) launcher_binds_reset_player(m, player + 1);
  ImGui::SameLine();
  const float x = ImGui::GetWindowContentRegionMax().x - 120.0f;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
  if (ImGui::Button("Save Profile", ImVec2(120.0f, 0.0f))) {
    if (pad) {
      launcher_binds_save_psx_gamepad(m, player + 1);
      s_profile_saved_until = ImGui::GetTime() + 2.5;
    } else {
      launcher_binds_save_psx_keyboard(m, player + 1);
      s_kb_profile_saved_until = ImGui::GetTime() + 2.5;
    }
  }
  // The prompt appears only when the running capture is of the kind this table shows, so a key
  // capture does not put its text under the pad table.
  const bool active = m->capturing && !m->capture_assist && (pad ? m->capture_pad != 0 : m->capture_pad == 0);
  if (active)
    launcher_text_in(t.warn, psx_capture_message(m->profile, pad, m->map_all_pad != 0, m->capture_alt_slot, m->capture_button,
                                        m->map_all_active != 0)
                        .c_str());
  saved_line(pad ? s_profile_saved_until : s_kb_profile_saved_until, t);
}

// Serves consoles other than psx in two modes. In host mode, set by settings_bindings, there is
// one slot per button and labels come straight from the settings; otherwise they come from the
// model's label arrays, which is why the refresh runs first.
void generic_grid(LauncherModel* m, const LauncherTheme& t, int player) {
  const LauncherSystemProfile* p = m->profile;
  const bool host = m->settings_bindings != 0;
  const int slots = host ? 1 : std::max(1, p ? static_cast<int>(p->bind_slots) : 1);
  launcher_binds_refresh(m);
  const bool pad_column = host || grid_pad_column(p);
  const bool pad_mode = pad_column && m->settings.player_source[player] == 2;
  char head[64];
  snprintf(head, sizeof head, pad_column ? "INPUT BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d",
           player + 1);
  launcher_text_in(t.accent2, head);
  ImGui::Spacing();
  // Held to 24, the number of buttons that the rest of this page indexes; a count of 0 skips the
  // table altogether.
  const int count = std::clamp(launcher_model_active_button_count(m, player), 0, 24);
  float label_w = 70.0f;
  for (int b = 0; b < count; ++b) label_w = std::max(label_w, ImGui::CalcTextSize(button_name(m, b)).x + 20.0f);
  float bw = slots == 1 ? 160.0f : 118.0f;
  // Captures by reference, so the second call below sees the narrowed bw. With a label width of 70
  // a cell is 70 + 160 + 16 = 246 for one slot, or 328 for two slots of 118.
  const auto cell_width = [&] { return slots == 1 ? label_w + bw + 16.0f : label_w + bw + 6.0f + bw + 16.0f; };
  float cell_w = cell_width();
  const float avail = ImGui::GetContentRegionAvail().x;
  const Grid grid = grid_layout(p, count, avail, cell_w);
  // A console's fixed grid keeps its columns at any width (and one column
  // is the least the free layout takes): when they do not fit, the key
  // slots give up width, down to a size that still shows a short key name.
  const float pad = 2.0f * ImGui::GetStyle().CellPadding.x;
  const float over = grid.columns * (cell_w + pad) - avail;
  if (over > 0.0f) {
    // The excess is shared among the columns, and by the two slots within a cell. Three columns of
    // 246 with 8 of padding each need 762; with 600 available the excess is 162, so bw drops from
    // 160 to 106 and the table fits exactly.
    bw = std::max(slots == 1 ? 80.0f : 64.0f, bw - over / (grid.columns * (slots == 1 ? 1 : 2)));
    cell_w = cell_width();
  }
  const int cells = grid_cells(grid, count);
  if (count > 0 && ImGui::BeginTable("binds", grid.columns, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < grid.columns; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell_w);
    for (int i = 0; i < cells; ++i) {
      ImGui::TableNextColumn();
      // The result indexes the per-player label and binding arrays, so it is held to 0..23
      // whatever the layout says.
      const int b = std::clamp(grid_cell_button(grid, i), 0, 23);
      ImGui::PushID(b);
      cell_name(button_name(m, b), label_w, t);
      if (slots == 1 && pad_mode) {
        ImGui::PushID("pad");
        char text[48];
        settings_pad_label(m->settings.pad_binds[player][b], text);
        char label[32];
        snprintf(label, sizeof label, "%s", m->pad_labels[player][b]);
        const bool on = pad_capture_on(m, b);
        const char* shown = on ? "[ press a button... ]" : host ? text : label[0] ? label : "(unbound)";
        if (capture_button(shown, bw, on, t)) launcher_model_begin_pad_capture(m, b);
        ImGui::PopID();
      } else if (slots == 1) {
        const bool on = key_capture_on(m, b);
        char label[32];
        snprintf(label, sizeof label, "%s", m->key_labels[player][b]);
        const char* shown = on ? "[ press a key... ]" : host ? host_key_label(m->settings.key_binds[player][b]) : label;
        if (capture_button(shown, bw, on, t)) launcher_model_begin_capture(m, b);
      } else {
        for (int s = 0; s < slots; ++s) {
          if (s > 0) ImGui::SameLine(0.0f, 6.0f);
          ImGui::PushID(s);
          // The slot must match too, or both buttons of the cell would show the prompt.
          const bool on = key_capture_on(m, b) && m->capture_alt_slot == s;
          char label[32];
          snprintf(label, sizeof label, "%s", s == 0 ? m->key_labels[player][b] : m->key_alt_labels[player][b]);
          if (capture_button(on ? "[ press a key... ]" : label, bw, on, t)) launcher_model_begin_capture_slot(m, b, s);
          ImGui::PopID();
        }
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::Spacing();

  // Auto Map.
  const int32_t instance = m->pad_instance_id[player];
  const bool running = s_automap_i >= 0 && s_automap_player == player;
  // One automap step per frame. The capture it starts is finished elsewhere, and later frames see
  // capturing go back to zero before the next cell is handed out.
  if (running) {
    AutomapFrame f;
    f.escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true);
    f.capturing = m->capturing != 0;
    f.pad_open = instance != LAUNCHER_PAD_NONE;
    f.pad_mode = pad_mode;
    // Counts as at rest when no pad is open or keys are being mapped, so a keyboard run does not
    // wait for a controller.
    f.at_rest = !f.pad_open || !pad_mode || launcher_input_gamepad_at_rest(instance);
    f.cells = cells;
    const int cell = automap_step(&s_automap_i, f);
    if (cell >= 0 && cell < cells) {
      const int b = automap_button(grid, cell);
      if (pad_mode)
        launcher_model_begin_pad_capture(m, b);
      else
        launcher_model_begin_capture(m, b);
    }
    if (cell == -2) s_automap_player = -1;
  }
  // Asked again because the step above may have just ended the run; the button then already offers
  // a new start.
  const bool still = s_automap_i >= 0 && s_automap_player == player;
  if (still) {
    if (ImGui::Button("Cancel Auto Map")) s_automap_i = s_automap_player = -1;
  } else if (ImGui::Button("Auto Map All")) {
    // Only marks the start. The step for this frame has been passed, so the first capture begins
    // on the next one.
    s_automap_i = 0;
    s_automap_player = player;
  }
  ImGui::SameLine();
  if (ImGui::Button("Reset to Defaults")) {
    if (host)
      launcher_model_reset_player_bindings(m, player);
    else
      launcher_binds_reset_player(m, player + 1);
  }
  if (running && s_automap_i >= 0 && s_automap_player == player) {
    // The position is one ahead of the cell being captured: at 3 of 12 the line reads "Auto Map
    // 3/12" and names the button at position 2.
    const int at = s_automap_i - 1;
    const int b = at < cells ? automap_button(grid, at) : 0;
    if (instance != LAUNCHER_PAD_NONE && pad_mode && !m->capturing && !launcher_input_gamepad_at_rest(instance)) {
      launcher_text_in(t.warn, "Auto Map - release the controller to continue");
    } else {
      char line[160];
      snprintf(line, sizeof line, "Auto Map %d/%d - press ", s_automap_i, cells);
      std::string text = line;
      text += button_name(m, b);
      if (pad_mode) text += " on the controller";
      launcher_text_in(t.accent, text.c_str());
    }
  } else if (!still && m->capturing) {
    launcher_text_in(t.warn, "Listening... (Esc cancels)");
  }
}

void section_zapper(LauncherModel* m, const LauncherTheme& t) {
  launcher_begin_auto_child("cfg_zapper");
  launcher_text_in(t.accent, "ZAPPER (LIGHT GUN)");
  ImGui::Spacing();
  launcher_text_in(t.text_muted, "The mouse is the Zapper: move to aim, left-click to fire.");
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  bool mouse = m->zapper_mouse != 0;
  if (ImGui::Checkbox("Mouse acts as the Zapper", &mouse)) launcher_model_toggle_zapper_mouse(m);
  bool cross = m->zapper_crosshair != 0;
  if (ImGui::Checkbox("Show crosshair (hides the OS cursor)", &cross)) launcher_model_toggle_zapper_crosshair(m);
  launcher_end_auto_child();
}

void section_shortcuts(LauncherModel* m, const LauncherTheme& t) {
  launcher_begin_auto_child("cfg_assist_binds");
  launcher_text_in(t.accent2, "HOST SHORTCUTS");
  ImGui::SameLine();
  launcher_text_in(t.text_muted, "(keyboard and controller)");
  // At most eight rows are drawn, whatever count the model reports; a negative count gives none.
  const int rows = std::clamp(static_cast<int>(m->shortcut_count), 0, 8);
  if (ImGui::BeginTable("controller_assist_binds", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch, 1.1f);
    ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    for (int i = 0; i < rows; ++i) input_panels::shortcut_row(m, t, i, -1.0f, "[ key... ]", "[ button... ]");
    ImGui::EndTable();
  }
  if (m->capturing && m->capture_assist) launcher_text_in(t.warn, "Listening... (Esc cancels)");
  launcher_end_auto_child();
}

}  // namespace

void draw_controller_config_view(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // Clamped before use, since player indexes the model's per-player arrays in this function and in
  // the sections it calls.
  const int player = std::clamp(static_cast<int>(m->edited_player), 0, 7);
  const bool psx = is_code(m, "psx");
  // Asked for only while the name is missing, so the call stops repeating once pad_name has been
  // filled.
  if (psx && m->settings.player_source[player] == 2 && m->settings.pad_guid[player][0] && !m->pad_name[player][0])
    launcher_binds_hydrate_psx_pad_names(m);
  section_source(m, t, player);
  if (player < m->tpak_ports) {
    launcher_begin_auto_child("cfg_tpak");
    draw_tpak_tile(m, t, player);
    launcher_end_auto_child();
  }
  if (m->mouse_available && m->settings.player_source[player] == 1) section_mouse(m, t);
  if (m->gyro_available && player == 0) section_motion(m, t);
  if (camera_offered(m, player)) section_camera(m, t);
  // Leaves before the zapper and shortcut sections too, so hiding the bindings hides those as
  // well.
  if (m->hide_bindings) return;
  launcher_begin_auto_child("cfg_binds");
  // Without a profile there are no button names to bind.
  if (!m->profile) {
  } else if (psx) {
    psx_tables(m, t, player);
  } else {
    generic_grid(m, t, player);
  }
  launcher_end_auto_child();
  if (m->zapper_available) section_zapper(m, t);
  if (m->shortcut_count > 0 && m->shortcut_labels) section_shortcuts(m, t);
}

extern "C" void panel_controller_config_draw(LauncherModel* model, const LauncherTheme& theme) {
  draw_controller_config_view(model, theme);
}

// -1 when idle, otherwise the next position to hand out, not the one being captured.
extern "C" int settings_automap_step(void) { return s_automap_i; }
// Stops further cells from being started. A capture already under way is model state and is not
// ended here.
extern "C" void settings_automap_cancel(void) { s_automap_i = s_automap_player = -1; }
