// The Settings view's layout and its "video" panel with the DISPLAY rows.
// State owned: g_settings_two_col, set at the start of every Settings frame
// before any panel draws. Every control reads the model's edited settings
// or a capability flag and changes them only through the model's
// operations. UI thread only.
#include "launcher/pages/launcher_settings_view.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_panels.h"
#include "launcher/pages/launcher_settings_rows.h"

using namespace settings_rows;

// In these tables the number is what the settings hold and the label is what gets translated and
// shown.
const SettingsChoice kFullscreenChoices[3] = {{0, "Off"}, {1, "Borderless"}, {2, "Exclusive"}};
const SettingsChoice kScaleChoices[6] = {{1, "1x"}, {2, "2x"}, {3, "3x"}, {4, "4x"}, {5, "5x"}, {6, "6x"}};
const SettingsChoice kRunAheadChoices[5] = {
    {0, "Off"}, {1, "1 frame"}, {2, "2 frames"}, {3, "3 frames"}, {4, "4 frames"}};
// Listed in display order, not by value. No entry uses 0, which lets row_vsync_mode take 0 as
// "nothing chosen".
const SettingsChoice kVsync[3] = {{2, "Off"}, {1, "On"}, {3, "Adaptive"}};

namespace {

// While this is false, panel_video_draw takes the content-height path, so the panel also works
// before any Settings frame has run.
bool g_settings_two_col = false;

// Both the label of the affine row and the text draw_settings measures for the narrowest column,
// so changing it moves the point where the view falls back to one column.
constexpr char kWidestLabel[] = "Affine background smoothing";

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* text) { return launcher_i18n_text(text); }

template <size_t N>
const char* table_label(const SettingsChoice (&table)[N], int value) {
  for (const SettingsChoice& c : table)
    if (c.value == value) return c.label;
  // A value outside the table shows as empty text instead of failing.
  return "";
}

// A combo over a value table; returns the chosen value or `none`.
template <size_t N>
int table_combo(const char* id, const char* preview, const SettingsChoice (&table)[N], int selected, int none) {
  // The caller picks a `none` that is not in the table, such as -1 where 0 means "Off"; otherwise
  // that choice could not be told from no choice.
  int chosen = none;
  if (combo_begin(id, tr(preview), kComboWidth)) {
    for (const SettingsChoice& c : table) {
      // The items share one hidden label, so the value serves as their id and must be unique
      // within a table.
      ImGui::PushID(c.value);
      if (data_selectable(tr(c.label), c.value == selected)) chosen = c.value;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note(id);
  return chosen;
}

void muted_text(const char* text, const LauncherTheme& t) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::TextUnformatted(text ? text : "");
  ImGui::PopStyleColor();
}

// A column block: transparent, borderless, fixed or content height.
void block(const char* id, float w, float h, const LauncherPanel* row, LauncherModel* m, const LauncherTheme& t) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // Only a fixed height needs the scroll flags here; child_begin adds them itself for a measured
  // one.
  child_begin(id, w, h, false, h > 0 ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0);
  // Popped as soon as the child has begun, so that children the panel opens inside keep the
  // theme's background.
  ImGui::PopStyleColor();
  if (row && row->draw) row->draw(m, t);
  // After this the child is ImGui's last item, which both the note below and the GetItemRectMax
  // calls in draw_settings depend on.
  child_end();
  note(id);
}

}  // namespace

bool settings_two_columns() { return g_settings_two_col; }

// ---------------------------------------------------------------------------
// Pure rules.

SettingsLayout settings_layout(float avail, float gap, float label_w) {
  SettingsLayout l;
  // A column must hold the widest label, a 150 pixel combo and three gaps. With a label of 190 and
  // a gap of 16 that is 388: 800 available gives halves of 392 and two columns, 780 gives 382 and
  // a single column of 780.
  l.min_col = label_w + 150.0f + 3.0f * gap;
  const float half = (avail - gap) / 2.0f;
  l.two_col = half >= l.min_col;
  l.col_w = l.two_col ? half : avail;
  return l;
}

// One of these capabilities is enough to switch the section to the long row list. That also swaps
// some controls, such as the VSync check box for a three-way combo.
bool settings_extended_display(const LauncherModel* m) {
  return m && (m->window_size_available || m->renderer_choice_available || m->supersampling_available ||
               m->antialiasing_available || m->texture_filter_available || m->screen_kind_available ||
               m->fmv_filter_available || m->frame_interp_available || m->skip_fmv_available ||
               m->rewind_available || m->perspective_available);
}

// Either labels supplied with a count or a non-zero mask is enough; labels with a count of zero do
// not show the row by themselves.
bool settings_aspect_row_shown(const LauncherModel* m) {
  return m && ((m->aspect_labels && m->aspect_label_count > 0) || m->aspect_mask != 0);
}

// Any optional display row makes the section count as tall, so its block follows the content
// instead of the fixed 240 pixels, where the scroll flags would leave overflowing rows out of
// reach.
bool settings_tall_display(const LauncherModel* m) {
  if (!m) return false;
  return settings_extended_display(m) || settings_aspect_row_shown(m) || m->shader_available ||
         m->sharp_fractional_available || m->affine_filter_available || m->frame_blend_available ||
         m->vsync_available || m->run_ahead_available || m->integer_scale_available || m->hdpack_available ||
         m->display_layout_count > 0;
}

// The audio counterpart of settings_tall_display, used for the right block.
bool settings_tall_audio(const LauncherModel* m) {
  return m && (m->spu_hq_available || m->language_count > 0 || m->audio_device_count > 0);
}

float settings_left_block_height(bool two_col, bool tall_display) {
  // The fixed height applies just to a short panel in two columns. The 0 returned otherwise tells
  // child_begin to use the measured content height.
  return two_col && !tall_display ? kFixedBlockHeight : 0.0f;
}

float settings_right_block_height(bool two_col, bool tall_audio) {
  return two_col && !tall_audio ? kFixedBlockHeight : 0.0f;
}

// Turns the profile's null-terminated panel list into drawing order. Video and audio come first
// wherever they are listed, and the rest keep their list order. For "hotkeys", "audio", "input",
// "video" with input in slot 1, PSX gets video, audio, hotkeys, input, with the last two stacked
// on the right; elsewhere input is stacked and hotkeys go below.
std::vector<SettingsPlacement> settings_plan(const LauncherModel* m) {
  std::vector<SettingsPlacement> plan;
  const char* const* list = m && m->profile ? m->profile->panels_settings : nullptr;
  if (!list) return plan;
  // A listed id alone is not enough: find_composed must also return a panel for this model.
  const bool video = find_composed(list, "video", m) != nullptr;
  const bool audio = find_composed(list, "audio", m) != nullptr;
  const bool hotkeys = find_composed(list, "hotkeys", m) != nullptr;
  const bool is_psx = m->profile->code && strcmp(m->profile->code, "psx") == 0;
  if (video) plan.push_back({"video", SETTINGS_LEFT});
  if (audio) plan.push_back({"audio", SETTINGS_RIGHT});
  // Without audio there is no right column to stack under, so further panels are drawn at the
  // cursor.
  const SettingsPlace further = audio ? SETTINGS_RIGHT_STACK : SETTINGS_INLINE;
  // Keeps a list that names hotkeys twice from drawing them twice, and tells the end of the
  // function whether they still need a place.
  bool hotkeys_drawn = false;
  for (const char* const* e = list; *e; ++e) {
    const char* id = *e;
    if (!*id || strcmp(id, "video") == 0 || strcmp(id, "audio") == 0) continue;
    const LauncherPanel* row = find_composed(list, id, m);
    if (strcmp(id, "hotkeys") == 0) {
      // On PSX the hotkeys close the right column; elsewhere they go below.
      if (is_psx && row && !hotkeys_drawn) {
        plan.push_back({id, further});
        hotkeys_drawn = true;
      }
      continue;
    }
    // Only slot 1 panels join this view; ids without a panel are skipped.
    if (row && row->slot == 1) plan.push_back({id, further});
  }
  if (hotkeys && !hotkeys_drawn) plan.push_back({"hotkeys", SETTINGS_BELOW});
  return plan;
}

// Decides which rows appear and in what order without drawing anything; draw_display_controls
// walks the result. The short and the long list order their rows differently, so a new capability
// needs a place in each list that should show it.
std::vector<DisplayRow> settings_display_rows(const LauncherModel* m) {
  std::vector<DisplayRow> r;
  if (!m) return r;
  const bool aspect = settings_aspect_row_shown(m);
  if (!settings_extended_display(m)) {
    r.push_back(ROW_WINDOW_SCALE);
    r.push_back(ROW_FULLSCREEN);
    if (m->display_layout_count > 0) r.push_back(ROW_SCREEN_LAYOUT);
    if (aspect) r.push_back(ROW_ASPECT);
    if (m->integer_scale_available) r.push_back(ROW_INTEGER_SCALE);
    // Exactly one of the two filter rows is listed, as both stand for the same choice of scaling.
    r.push_back(m->sharp_fractional_available ? ROW_SCALING_FILTER : ROW_LINEAR_FILTER);
    if (m->affine_filter_available) r.push_back(ROW_AFFINE);
    if (m->frame_blend_available) r.push_back(ROW_FRAME_BLEND);
    if (m->run_ahead_available) r.push_back(ROW_RUN_AHEAD);
    if (m->vsync_available) r.push_back(ROW_VSYNC_CHECK);
    if (m->shader_available) r.push_back(ROW_SHADER);
    if (m->hdpack_available) r.push_back(ROW_HDPACK_BROWSE);
    return r;
  }
  // Size and scale are alternatives: the window size row replaces the scale row when the host
  // offers it.
  r.push_back(m->window_size_available ? ROW_WINDOW_SIZE : ROW_WINDOW_SCALE);
  if (m->integer_scale_available) r.push_back(ROW_INTEGER_SCALE);
  if (m->renderer_choice_available) r.push_back(ROW_RENDERER);
  if (m->supersampling_available) r.push_back(ROW_SUPERSAMPLING);
  r.push_back(ROW_FULLSCREEN);
  if (m->display_layout_count > 0) r.push_back(ROW_SCREEN_LAYOUT);
  if (aspect) r.push_back(ROW_ASPECT);
  // One filter row again, by priority: the scaling filter wins over texture filtering, and the
  // plain linear check box is the fallback.
  if (m->sharp_fractional_available) r.push_back(ROW_SCALING_FILTER);
  else if (m->texture_filter_available) r.push_back(ROW_TEXTURE_FILTER);
  else r.push_back(ROW_LINEAR_FILTER);
  if (m->frame_blend_available) r.push_back(ROW_FRAME_BLEND);
  if (m->antialiasing_available) r.push_back(ROW_ANTIALIASING);
  if (m->fmv_filter_available) r.push_back(ROW_FMV_FILTER);
  if (m->affine_filter_available) r.push_back(ROW_AFFINE);
  if (m->shader_available) r.push_back(ROW_SHADER);
  if (m->perspective_available) r.push_back(ROW_PERSPECTIVE);
  if (m->screen_kind_available) r.push_back(ROW_SCREEN_MODEL);
  // The software renderer cannot interpolate frames.
  if (m->frame_interp_available && m->settings.renderer != 0) r.push_back(ROW_FRAME_INTERP);
  if (m->vsync_available) r.push_back(ROW_VSYNC_MODE);
  if (m->skip_fmv_available) r.push_back(ROW_SKIP_FMV);
  if (m->rewind_available) r.push_back(ROW_REWIND);
  if (m->run_ahead_available) r.push_back(ROW_RUN_AHEAD);
  if (m->hdpack_available) r.push_back(ROW_HDPACK_NAME);
  return r;
}

const char* settings_display_row_name(DisplayRow row) {
  // Indexed directly by DisplayRow, so the strings must follow the enum's order. The static_assert
  // catches a missing or extra name but not two swapped ones.
  static const char* const kNames[] = {
      "Window scale",    "Window size",   "Fullscreen",        "Screen layout",     "Aspect ratio",
      "Integer scaling", "Renderer",      "Supersampling",     "Scaling filter",    "Texture filtering",
      "Linear filtering", "Frame blending", "Antialiasing",     "FMV filtering",     "Affine background smoothing",
      "Shader",          "Perspective textures", "Screen model", "Frame interpolation", "VSync",
      "VSync mode",      "Skip FMVs",     "Rewind",            "Run-ahead",         "HD texture pack",
      "HD textures"};
  static_assert(sizeof kNames / sizeof kNames[0] == ROW_HDPACK_NAME + 1, "one name per row");
  // A value outside the enum gives "?" instead of reading past the table.
  return row >= 0 && row <= ROW_HDPACK_NAME ? kNames[row] : "?";
}

const char* settings_scale_preview(int v) {
  // Zero and negative scales read as "1x", matching row_window_scale, which raises them to 1. A
  // scale above 6 has no entry and shows as empty text.
  if (v <= 1) return "1x";
  return table_label(kScaleChoices, v);
}

const char* settings_fullscreen_preview(int v) { return table_label(kFullscreenChoices, v); }

const char* settings_run_ahead_preview(int v) { return table_label(kRunAheadChoices, v); }

std::string settings_hdpack_name(const char* dir) {
  const std::string d = dir ? dir : "";
  // Cuts at the last slash of either kind, so "packs/hires" and "packs\hires" both give "hires". A
  // name without a slash is kept whole, and null or empty input gives "(none selected)".
  const size_t cut = d.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? d : d.substr(cut + 1);
  return last.empty() ? "(none selected)" : last;
}

// The lock needs antialiasing to be offered as well as switched off; a host without the option
// leaves the FMV filter free.
bool settings_fmv_nearest_locked(const LauncherModel* m) {
  return m && m->antialiasing_available && m->settings.antialiasing == 0;
}

// ---------------------------------------------------------------------------
// Shared rows.

void row_window_scale(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  label("Window scale", t);
  place_right(kComboWidth, t.space_md);
  const int cur = m->settings.scale;
  // Scales start at 1, so 0 can mean that nothing was picked. The selection uses the raised value,
  // which marks "1x" when the setting is 0.
  const int chosen = table_combo("##window_scale", settings_scale_preview(cur), kScaleChoices, std::max(cur, 1), 0);
  // Called on every frame, not only after a choice: a stored 0 is handed back as 1 as soon as the
  // row is drawn.
  launcher_model_set_scale(m, chosen > 0 ? chosen : std::max(cur, 1));
}

void row_fullscreen(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  label("Fullscreen", t);
  place_right(kComboWidth, t.space_md);
  const int cur = m->settings.fullscreen;
  // Here 0 is a real choice ("Off"), so -1 stands for no choice; the setter then receives the
  // current value again.
  const int chosen = table_combo("##fullscreen", settings_fullscreen_preview(cur), kFullscreenChoices, cur, -1);
  launcher_model_set_fullscreen(m, chosen >= 0 ? chosen : cur);
}

void row_run_ahead(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  label("Run-ahead", t);
  place_right(kComboWidth, t.space_md);
  const int cur = m->settings.run_ahead;
  // Uses -1 for no choice for the same reason as the fullscreen row, since 0 switches run-ahead
  // off.
  const int chosen = table_combo("##run_ahead", settings_run_ahead_preview(cur), kRunAheadChoices, cur, -1);
  tooltip_delayed(
      "Emulate ahead and show a frame from the future, so\nthe game's own input lag is hidden. Each frame of "
      "depth\ncosts one extra emulated frame -- start at 1.\n\nLocal only: the runtime turns it off during "
      "netplay,\nwhere a peer's input cannot be predicted.");
  launcher_model_set_run_ahead(m, chosen >= 0 ? chosen : cur);
}

void draw_aspect_row(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !settings_aspect_row_shown(m)) return;
  const bool experimental = m->aspect_experimental != 0;
  // The tag and its 8 pixel gap count as part of the control, so the pair ends at the right edge
  // together. A tag 90 wide makes 180 + 98 = 278.
  const float w = 180.0f + (experimental ? ImGui::CalcTextSize("EXPERIMENTAL").x + 8.0f : 0.0f);
  label(m->aspect_row_label && *m->aspect_row_label ? m->aspect_row_label : "Aspect ratio", t);
  place_right(w, t.space_md);
  ImGui::PushID("aspect_ratio");
  if (data_button(launcher_model_aspect_label(m), ImVec2(180.0f, kButtonHeight))) launcher_model_cycle_aspect(m);
  ImGui::PopID();
  // Noted before the tag is drawn, so the recorded rectangle is the button's alone.
  note("aspect_ratio");
  if (experimental) {
    ImGui::SameLine(0.0f, 8.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.warn));
    ImGui::TextUnformatted("EXPERIMENTAL");
    ImGui::PopStyleColor();
  }
  if (m->aspect_tooltip && *m->aspect_tooltip) tooltip_delayed(m->aspect_tooltip);
}

// ---------------------------------------------------------------------------
// DISPLAY section.

namespace {

constexpr char kFrameBlendTip[] =
    "Average each frame with the previous one.\nSteadies alternate-frame flicker transparency\n(thrusters, "
    "explosions) as a CRT would; costs a\nlittle motion ghosting.";

void row_filter_button(LauncherModel* m, const LauncherTheme& t, float w) {
  // With a null scope the label itself becomes the ID and the note key.
  if (button_row("Scaling filter", nullptr, tr(launcher_model_scaling_filter_label(m)), w, t))
    launcher_model_cycle_scaling_filter(m);
}

void row_linear_filter(LauncherModel* m, const LauncherTheme& t) {
  if (check_row("Linear filtering", "##filter", m->settings.filter != 0, t)) launcher_model_toggle_filter(m);
}

void row_hdpack_browse(LauncherModel* m, const LauncherTheme& t) {
  // The check box gets a local copy, and the model's toggle makes the actual change.
  bool on = m->settings.hdpack_enabled != 0;
  if (ImGui::Checkbox(tr("HD texture pack"), &on)) launcher_model_toggle_hdpack(m);
  note("HD texture pack");
  ImGui::SameLine(0.0f, 14.0f);
  const char* dir = m->settings.hdpack_dir[0] ? m->settings.hdpack_dir : "(not set)";
  char shown[192];
  // Leaves room for the 78 pixel Browse button and its gap: 400 pixels with a small space of 8
  // give the path 314. The floor of 50 keeps the width positive in a very narrow column.
  elide_left(dir, std::max(50.0f, ImGui::GetContentRegionAvail().x - 78.0f - t.space_sm), shown, sizeof shown);
  ImGui::AlignTextToFramePadding();
  muted_text(shown, t);
  ImGui::SameLine(0.0f, 0.0f);
  place_right(78.0f, t.space_sm);
  ImGui::PushID("hdpack");
  if (ImGui::Button(tr("Browse"), ImVec2(78.0f, kButtonHeight))) {
    char path[512] = "";
    // Only a result of 1 stores the path; any other result leaves the current folder as it was.
    if (launcher_pick_folder("Select HD pack folder (contains hires.txt)", path, sizeof path) == 1)
      launcher_model_set_hdpack_dir(m, path);
  }
  ImGui::PopID();
}

void row_hdpack_name(LauncherModel* m, const LauncherTheme& t) {
  bool on = m->settings.hdpack_enabled != 0;
  if (ImGui::Checkbox(tr("HD textures"), &on)) launcher_model_toggle_hdpack(m);
  note("HD textures");
  ImGui::SameLine(0.0f, 14.0f);
  // Shows just the last folder, and the tooltip below gives the full path when one is set. There
  // is no Browse button in this variant.
  const std::string name = settings_hdpack_name(m->settings.hdpack_dir);
  char shown[192];
  elide_left(name.c_str(), ImGui::GetContentRegionAvail().x, shown, sizeof shown);
  ImGui::AlignTextToFramePadding();
  muted_text(shown, t);
  if (m->settings.hdpack_dir[0]) tooltip_now(m->settings.hdpack_dir);
}

void row_renderer(LauncherModel* m, const LauncherTheme& t) {
  label("Renderer", t);
  place_right(kComboWidth, t.space_md);
  if (combo_begin("##renderer", tr(launcher_model_renderer_label(m)), kComboWidth)) {
    const int n = launcher_model_renderer_count(m);
    for (int i = 0; i < n; ++i) {
      const char* name = launcher_model_renderer_label_at(m, i);
      // Renderers without a name are left out, but the index is not renumbered, so the value
      // stored still matches the model's own numbering.
      if (!name || !*name) continue;
      ImGui::PushID(i);
      if (data_selectable(tr(name), i == m->settings.renderer)) launcher_model_set_renderer(m, i);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note("##renderer");
}

void row_vsync_mode(LauncherModel* m, const LauncherTheme& t) {
  label("VSync", t);
  place_right(kComboWidth, t.space_md);
  // The choice is collected inside the popup and applied after it has closed. Picking the current
  // mode again also calls the setter.
  int chosen = 0;
  if (combo_begin("##vsync_mode", tr(launcher_model_vsync_label(m)), kComboWidth)) {
    for (const SettingsChoice& c : kVsync) {
      ImGui::PushID(c.value);
      if (data_selectable(tr(c.label), c.value == m->settings.vsync)) chosen = c.value;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note("##vsync_mode");
  tooltip_delayed(
      "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest display "
      "latency, may tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the refresh "
      "rate.\n\nThe runtime still paces frames to the console's own rate either way, so Off does not run the game "
      "fast.");
  if (chosen) launcher_model_set_vsync(m, chosen);
}

void row_fmv_filter(LauncherModel* m, const LauncherTheme& t) {
  label("FMV filtering", t);
  place_right(kComboWidth, t.space_md);
  ImGui::PushID("fmv_filter");
  // While locked, the row shows a disabled "Nearest" and leaves the stored filter alone, so the
  // earlier choice is back once antialiasing is turned on.
  if (settings_fmv_nearest_locked(m)) {
    ImGui::BeginDisabled(true);
    data_button(tr("Nearest"), ImVec2(kComboWidth, kButtonHeight));
    ImGui::EndDisabled();
    tooltip_now("Antialiasing is off, so video is presented with hard pixels.");
  } else if (data_button(tr(launcher_model_fmv_filter_label(m)), ImVec2(kComboWidth, kButtonHeight))) {
    launcher_model_cycle_fmv_filter(m);
  }
  ImGui::PopID();
  // Reached on both paths, so the control can be located whether it is locked or not.
  note("fmv_filter");
}

void row_rewind(LauncherModel* m, const LauncherTheme& t) {
  if (check_row("Rewind", "##rewind_enabled", m->settings.rewind_enabled != 0, t))
    launcher_model_toggle_rewind_enabled(m);
  tooltip_delayed(
      "Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps whole-machine snapshots "
      "in memory,\nwhich costs hundreds of MB and a capture every few frames.\nTurning it off frees that "
      "immediately.");
  // Read after this frame's click, so the rows grey out at once.
  const bool off = m->settings.rewind_enabled == 0;
  // The same local decides BeginDisabled and the EndDisabled below, which keeps the two paired
  // whatever the rows in between do.
  if (off) ImGui::BeginDisabled(true);
  if (button_row("Rewind buffer", nullptr, tr(launcher_model_rewind_depth_label(m)), kComboWidth, t))
    launcher_model_cycle_rewind_depth(m);
  tooltip_delayed(
      "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB of machine "
      "state.\nTakes effect on the next launch.");
  if (button_row("Rewind interval", nullptr, tr(launcher_model_rewind_interval_label(m)), kComboWidth, t))
    launcher_model_cycle_rewind_interval(m);
  tooltip_delayed(
      "Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 when this is "
      "sparser.\nTakes effect on the next launch.");
  if (off) ImGui::EndDisabled();
}

// Maps a row to its control. For most of them, a click reported by the row helper calls the
// matching model operation, which changes the setting. `extended` only affects the width of the
// scaling filter button.
void draw_row(DisplayRow row, bool extended, LauncherModel* m, const LauncherTheme& t) {
  switch (row) {
    case ROW_WINDOW_SCALE: row_window_scale(m, t); break;
    case ROW_WINDOW_SIZE:
      if (button_row("Window size", nullptr, tr(launcher_model_window_size_label(m)), kComboWidth, t))
        launcher_model_cycle_window_size(m);
      break;
    case ROW_FULLSCREEN: row_fullscreen(m, t); break;
    case ROW_SCREEN_LAYOUT:
      // An explicit scope gives the button a stable id that tests can look up without relying on
      // the label.
      if (button_row("Screen layout", "screen_layout", tr(launcher_model_display_layout_label(m)), 180.0f, t))
        launcher_model_cycle_display_layout(m);
      break;
    case ROW_ASPECT: draw_aspect_row(m, t); break;
    case ROW_INTEGER_SCALE:
      if (check_row("Integer scaling", "##intscale", m->settings.integer_scale != 0, t))
        launcher_model_toggle_integer_scale(m);
      break;
    case ROW_RENDERER: row_renderer(m, t); break;
    case ROW_SUPERSAMPLING:
      if (button_row("Supersampling", "supersampling", tr(launcher_model_supersampling_label(m)), kComboWidth, t))
        launcher_model_cycle_supersampling(m);
      tooltip_delayed(
          "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality "
          "via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
      break;
    // The short list uses the 180 pixel width of the layout and aspect buttons; the long list uses
    // the combo width of its neighbours.
    case ROW_SCALING_FILTER: row_filter_button(m, t, extended ? kComboWidth : 180.0f); break;
    case ROW_TEXTURE_FILTER:
      if (button_row("Texture filtering", nullptr, tr(launcher_model_texture_filter_label(m)), kComboWidth, t))
        launcher_model_toggle_texture_filter(m);
      break;
    case ROW_LINEAR_FILTER: row_linear_filter(m, t); break;
    case ROW_FRAME_BLEND:
      if (check_row("Frame blending", "##frame_blend", m->settings.frame_blend != 0, t))
        launcher_model_toggle_frame_blend(m);
      tooltip_delayed(kFrameBlendTip);
      break;
    case ROW_ANTIALIASING:
      if (button_row("Antialiasing", "antialiasing", tr(launcher_model_aa_label(m)), kComboWidth, t))
        launcher_model_cycle_aa(m);
      break;
    case ROW_FMV_FILTER: row_fmv_filter(m, t); break;
    case ROW_AFFINE:
      if (check_row(kWidestLabel, "##affine_filter", m->settings.affine_filter != 0, t))
        launcher_model_toggle_affine_filter(m);
      break;
    case ROW_SHADER: draw_shader_row(m, t); break;
    case ROW_PERSPECTIVE:
      if (check_row("Perspective textures", "##persptex", m->settings.perspective_texturing != 0, t))
        launcher_model_toggle_perspective_texturing(m);
      tooltip_now(
          "Interpolates textures with perspective, which stops large floors and walls from warping as the camera "
          "moves.\n\nApplied only to polygons the runtime can prove came from the 3D pipeline, so 2D art and menus "
          "are left alone.");
      break;
    case ROW_SCREEN_MODEL:
      if (button_row("Screen model", nullptr, tr(launcher_model_screen_kind_label(m)), 220.0f, t))
        launcher_model_cycle_screen_kind(m);
      break;
    case ROW_FRAME_INTERP:
      if (check_row("Frame interpolation", "##fi", m->settings.frame_interp != 0, t))
        launcher_model_toggle_frame_interp(m);
      // Read after the toggle above, so the target row follows the new state at once. With
      // interpolation off, the && stops before button_row and nothing is drawn.
      if (m->settings.frame_interp &&
          button_row("Presentation target", nullptr, tr(launcher_model_interp_fps_label(m)), kComboWidth, t))
        launcher_model_cycle_interp_fps(m);
      break;
    case ROW_VSYNC_CHECK:
      // Only 2 counts as off, so a stored 3 (adaptive) shows as ticked here.
      if (check_row("VSync", "##vsync", m->settings.vsync != 2, t)) launcher_model_toggle_vsync(m);
      tooltip_delayed(
          "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest "
          "display latency, may tear.\n\nThe runtime still paces frames to the console's own rate either way, so "
          "Off does not run the game fast.");
      break;
    case ROW_VSYNC_MODE: row_vsync_mode(m, t); break;
    case ROW_SKIP_FMV:
      if (check_row("Skip FMVs", "##skipfmv", m->settings.skip_fmv != 0, t)) launcher_model_toggle_skip_fmv(m);
      break;
    case ROW_REWIND: row_rewind(m, t); break;
    case ROW_RUN_AHEAD: row_run_ahead(m, t); break;
    case ROW_HDPACK_BROWSE: row_hdpack_browse(m, t); break;
    case ROW_HDPACK_NAME: row_hdpack_name(m, t); break;
  }
}

}  // namespace

void draw_display_controls(LauncherModel* m, const LauncherTheme& t) {
  eyebrow_tracked(tr("DISPLAY"));
  // The heading is drawn before this test, so a null model still leaves a titled, empty section.
  if (!m) return;
  // Computed once and passed to each row, so the whole section uses one variant even if a click
  // changes the model halfway.
  const bool extended = settings_extended_display(m);
  for (DisplayRow row : settings_display_rows(m)) draw_row(row, extended, m, t);
}

extern "C" void panel_video_draw(LauncherModel* m, const LauncherTheme& t) {
  // A tall section or a single column grows with its rows. Otherwise the outer block has a fixed
  // height, and the child below fills it with size 0, 0.
  if (settings_tall_display(m) || !g_settings_two_col) {
    // Opened inside the outer auto-height block, whose measured height follows this child's. After
    // the rows change, the outer one can therefore need a further frame to catch up.
    child_begin("disp", 0.0f, 0.0f, true);
    draw_display_controls(m, t);
    child_end();
    return;
  }
  ImGui::BeginChild("disp", ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_display_controls(m, t);
  ImGui::EndChild();
}

// ---------------------------------------------------------------------------
// The view.

extern "C" void draw_settings(LauncherModel* m, const LauncherTheme& t) {
  const float gap = t.space_md;
  // The label is measured in the current font, so a larger font makes the view fall back to one
  // column sooner.
  const SettingsLayout l =
      settings_layout(ImGui::GetContentRegionAvail().x, gap, ImGui::CalcTextSize(kWidestLabel).x);
  g_settings_two_col = l.two_col;
  const std::vector<SettingsPlacement> plan = settings_plan(m);
  // settings_plan puts video first whenever it is present, so looking at the front entry is
  // enough.
  const bool video = !plan.empty() && plan.front().place == SETTINGS_LEFT;
  // Starting point for the absolute positions below. Both bottoms begin here too, so a column that
  // is not drawn counts as having no height.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  float left_bottom = origin.y, right_bottom = origin.y, right_x = origin.x;
  bool right_drawn = false, moved = false;
  int further_blocks = 0;
  // Stacked blocks are placed by absolute position, which leaves the cursor under the right column
  // even when the left one is longer. This moves it below the taller of the two, once: bottoms at
  // 500 and 620 with a gap of 16 continue at 636.
  auto settle = [&] {
    if (right_drawn && further_blocks > 0 && !moved) {
      ImGui::SetCursorScreenPos(ImVec2(origin.x, std::max(left_bottom, right_bottom) + gap));
      moved = true;
    }
  };
  for (const SettingsPlacement& p : plan) {
    // The plan carries ids, not panels. If the lookup finds nothing, a block still takes its place
    // but stays empty.
    const LauncherPanel* row = launcher_panel_find(p.id.c_str());
    switch (p.place) {
      case SETTINGS_LEFT:
        block("set_l", l.col_w, settings_left_block_height(l.two_col, settings_tall_display(m)), row, m, t);
        left_bottom = ImGui::GetItemRectMax().y;
        break;
      case SETTINGS_RIGHT:
        // Beside the video block in two columns and one gap under it in a single column. Without
        // video the audio block simply starts at the origin.
        if (video && l.two_col) ImGui::SameLine(0.0f, gap);
        else if (video) ImGui::SetCursorScreenPos(ImVec2(origin.x, left_bottom + gap));
        // Taken after the placement above and before the block moves the cursor; stacked blocks
        // reuse it to line up with this column.
        right_x = ImGui::GetCursorScreenPos().x;
        block("set_r", l.col_w, settings_right_block_height(l.two_col, settings_tall_audio(m)), row, m, t);
        right_bottom = ImGui::GetItemRectMax().y;
        right_drawn = true;
        break;
      case SETTINGS_RIGHT_STACK: {
        char name[48];
        // The panel's id makes each stacked block's name distinct, for example "set_r_input", and
        // with it the slot where its measured height is kept.
        snprintf(name, sizeof name, "set_r_%s", p.id.c_str());
        ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
        block(name, l.col_w, 0.0f, row, m, t);
        // Moving the bottom down here is what puts the next stacked panel under this one instead
        // of on top of it.
        right_bottom = ImGui::GetItemRectMax().y;
        ++further_blocks;
        break;
      }
      case SETTINGS_INLINE:
        // Drawn at the cursor without a surrounding block, since this place is planned only when
        // there is no audio column.
        if (row && row->draw) row->draw(m, t);
        break;
      case SETTINGS_BELOW:
        // Needed before drawing, or a full-width panel would start beside or over the longer left
        // column.
        settle();
        if (row && row->draw) row->draw(m, t);
        break;
    }
  }
  // Covers plans without a panel below, so whatever is drawn next starts under both columns. If
  // the cursor was already moved, this does nothing.
  settle();
}

bool settings_control_center(const char* id, float* x, float* y) { return noted_center(id, x, y); }

// Fills four floats in the order left, top, right, bottom. On false, for a null array or a control
// not drawn lately, the array is left untouched.
bool settings_control_rect(const char* id, float* rect) {
  ImVec2 a, b;
  if (!rect || !noted_rect(id, &a, &b)) return false;
  rect[0] = a.x;
  rect[1] = a.y;
  rect[2] = b.x;
  rect[3] = b.y;
  return true;
}
