// The Settings view's "audio" panel: sample rate, volume, output device,
// the high-quality SPU switch, MSU-1 music and the game's language. Values
// change only through the model's operations. No state of its own beyond a
// frame; the column layout comes from the view. UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_settings_rows.h"
#include "launcher/pages/launcher_settings_view.h"

using namespace settings_rows;

namespace {

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* text) { return launcher_i18n_text(text); }

// Both the count and the pointer must be set. The row list and the item builder share this test,
// so neither walks a null array.
bool device_list_present(const LauncherModel* m) { return m->audio_device_count > 0 && m->audio_devices; }

// Draws minus, value and plus on one line and applies the click only at the end, so the number
// shown in the click's own frame is still the old one.
void row_volume(LauncherModel* m, const LauncherTheme& t) {
  label("Volume", t);
  place_right(kComboWidth, t.space_md);
  ImGui::PushID("vol");
  const bool minus = ImGui::Button("-", ImVec2(32.0f, kButtonHeight));
  note("vol-");
  ImGui::SameLine(0.0f, 6.0f);
  const float slot_x = ImGui::GetCursorPosX();
  char text[32];
  snprintf(text, sizeof text, "%d%s", m->settings.volume, "%");
  const float tw = ImGui::CalcTextSize(text).x;
  // Centres the number in a 74-pixel slot: text 30 wide starts 22 in. The clamp to 0 keeps wider
  // text from sliding left over the minus button.
  ImGui::SetCursorPosX(slot_x + std::max(0.0f, (74.0f - tw) * 0.5f));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  ImGui::SameLine(0.0f, 0.0f);
  // Placed from the slot's start, not from the text's end, so the plus button stays put when the
  // number gains or loses a digit.
  ImGui::SetCursorPosX(slot_x + 74.0f + 6.0f);
  const bool plus = ImGui::Button("+", ImVec2(32.0f, kButtonHeight));
  note("vol+");
  ImGui::PopID();
  // One step a frame; "+" wins when both register.
  if (plus) launcher_model_volume_delta(m, +5);
  else if (minus) launcher_model_volume_delta(m, -5);
}

void row_device(LauncherModel* m, const LauncherTheme& t) {
  label("Output device", t);
  ImGui::SameLine(0.0f, t.space_md);
  const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  if (combo_begin("##audiodev", tr(launcher_model_audio_device_label(m)), w)) {
    const std::vector<std::string> items = settings_audio_device_items(m);
    for (size_t i = 0; i < items.size(); ++i) {
      // Scoping by index keeps ImGui ids apart when two devices report the same name.
      ImGui::PushID(static_cast<int>(i));
      if (i == 0) {
        // Item 0 stands for an empty stored name: it is translated and stored as null, while
        // device names are shown and stored untranslated. A stored device that is no longer listed
        // leaves no entry highlighted.
        if (data_selectable(tr(items[0].c_str()), m->settings.audio_device[0] == '\0'))
          launcher_model_set_audio_device(m, nullptr);
      } else if (data_selectable(items[i].c_str(), items[i] == m->settings.audio_device)) {
        launcher_model_set_audio_device(m, items[i].c_str());
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note("##audiodev");
}

void row_msu1(LauncherModel* m, const LauncherTheme& t) {
  // The checkbox flips only this copy; the model's toggle makes the real change, and the next
  // frame reads it back.
  bool on = m->settings.msu1_enabled != 0;
  if (ImGui::Checkbox(tr("Enable MSU-1 music"), &on)) launcher_model_toggle_msu1(m);
  note("Enable MSU-1 music");
  if (settings_msu1_help_shown(m)) {
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.accent));
    ImGui::TextUnformatted("(?)");
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
      ImGui::TextUnformatted(m->msu1_help);
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }
  ImGui::SameLine(0.0f, 14.0f);
  const char* dir = m->settings.msu1_dir[0] ? m->settings.msu1_dir : "(not set)";
  char shown[192];
  // Leaves room for the 78-pixel Browse button and a gap: with 400 available and a gap of 8, the
  // path gets 314. The floor of 50 keeps the width positive in a narrow panel.
  elide_left(dir, std::max(50.0f, ImGui::GetContentRegionAvail().x - 78.0f - t.space_sm), shown, sizeof shown);
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::TextUnformatted(shown);
  ImGui::PopStyleColor();
  ImGui::SameLine(0.0f, 0.0f);
  place_right(78.0f, t.space_sm);
  ImGui::PushID("msu1");
  if (ImGui::Button(tr("Browse"), ImVec2(78.0f, kButtonHeight))) {
    char path[512] = "";
    // Only a result of 1 stores the path; any other result leaves the current folder unchanged.
    if (launcher_pick_folder("Select MSU-1 music folder", path, sizeof path) == 1)
      launcher_model_set_msu1_dir(m, path);
  }
  ImGui::PopID();
}

}  // namespace

// The order of the pushes is the order on screen. A null model gives no rows, while a missing
// profile still gets the sample rate row, since only a profile can fix the rate.
std::vector<AudioRow> settings_audio_rows(const LauncherModel* m) {
  std::vector<AudioRow> r;
  if (!m) return r;
  if (!(m->profile && m->profile->fixed_sample_rate)) r.push_back(AUDIO_SAMPLE_RATE);
  r.push_back(AUDIO_VOLUME);
  if (device_list_present(m)) r.push_back(AUDIO_DEVICE);
  if (m->spu_hq_available) r.push_back(AUDIO_SPU_HQ);
  if (m->msu1_available) r.push_back(AUDIO_MSU1);
  if (m->language_count > 0) r.push_back(AUDIO_LANGUAGE);
  return r;
}

// Null and empty names are skipped, so an item's position need not match its device index: "A",
// "", "B" gives the default, A, B, with B at 2 instead of 3. Callers must therefore select by
// name.
std::vector<std::string> settings_audio_device_items(const LauncherModel* m) {
  std::vector<std::string> items = {"(system default)"};
  if (!m || !device_list_present(m)) return items;
  for (int i = 0; i < m->audio_device_count; ++i) {
    const char* name = m->audio_devices[i];
    if (name && *name) items.emplace_back(name);
  }
  return items;
}

bool settings_msu1_help_shown(const LauncherModel* m) { return m && m->msu1_help && *m->msu1_help; }

// The heading is drawn before the null check, so a null model still shows the title, with nothing
// under it.
void draw_audio_controls(LauncherModel* m, const LauncherTheme& t) {
  eyebrow_tracked(tr("AUDIO"));
  if (!m) return;
  for (AudioRow row : settings_audio_rows(m)) {
    switch (row) {
      case AUDIO_SAMPLE_RATE:
        if (button_row("Sample rate", nullptr, tr(launcher_model_freq_label(m)), kComboWidth, t))
          launcher_model_cycle_freq(m);
        break;
      case AUDIO_VOLUME: row_volume(m, t); break;
      case AUDIO_DEVICE: row_device(m, t); break;
      case AUDIO_SPU_HQ:
        if (check_row("High-quality SPU", "##spuhq", m->settings.spu_hq != 0, t)) launcher_model_toggle_spu_hq(m);
        break;
      case AUDIO_MSU1: row_msu1(m, t); break;
      case AUDIO_LANGUAGE:
        // The second heading belongs to this row, so it disappears together with the language
        // button when there are no languages.
        ImGui::Dummy(ImVec2(0.0f, 6.0f));
        eyebrow_tracked(tr("LOCALIZATION"));
        if (button_row("Language", nullptr, tr(launcher_model_language_label(m)), kComboWidth, t))
          launcher_model_cycle_language(m);
        break;
    }
  }
}

extern "C" void panel_audio_draw(LauncherModel* m, const LauncherTheme& t) {
  if (settings_tall_audio(m) || !settings_two_columns()) {
    child_begin("audio", 0.0f, 0.0f, true);
    draw_audio_controls(m, t);
    child_end();
    return;
  }
  // In two columns, when the panel is not tall, it neither scrolls nor reacts to the wheel.
  // EndChild must follow whatever BeginChild returns, so the result is not tested.
  ImGui::BeginChild("audio", ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_audio_controls(m, t);
  ImGui::EndChild();
}
