// The input and hotkeys panels and the Assist Tools view. Host texts, key
// and pad names are outside data: they are drawn as data, never handed to
// ImGui as a format string or a widget id; rows and cells take their ids
// from their index.
// State owned: none. UI thread only.
#include "launcher/pages/launcher_input_panels.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <SDL.h>
#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_widgets.h"

using namespace input_panels;

namespace {

// Draws the input toggles, the hotkey grid and the Assist Tools view from the launcher model. A
// click on a binding cell asks the model to start capturing; on later frames the model's capture
// fields decide which cell is highlighted and shows the waiting text. capture_button is the shared
// cell for both hotkeys and host shortcuts, and its callers must push a distinct id first. Small
// rule functions decide what is offered, how many columns fit and which fallback text appears.
// Most changes go through launcher_model_ calls, while the assist switch and the fast-forward
// speed are written straight into the settings.
const char* tr(const char* text) { return launcher_i18n_text(text); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

}  // namespace

namespace input_panels {

// A button drawn in the accent colour while it listens for an input.
bool capture_button(const char* label, float width, bool listening, const LauncherTheme& t) {
  if (listening) {
    ImGui::PushStyleColor(ImGuiCol_Button, v4(t.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(t.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(t.accent));
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.accent_text));
  }
  // The caller pushes the cell's index as the id; the label, a key or pad
  // name, is drawn as text so "##" or "%" in it stays text.
  const bool pressed = ImGui::Button("##b", ImVec2(width, 0.0f));
  const ImVec2 p0 = ImGui::GetItemRectMin(), p1 = ImGui::GetItemRectMax();
  const ImVec2 size = ImGui::CalcTextSize(label);
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::GetWindowDrawList()->PushClipRect(p0, p1, true);
  ImGui::GetWindowDrawList()->AddText(
      ImVec2(std::max(p0.x + st.FramePadding.x, p0.x + (p1.x - p0.x - size.x) * 0.5f), p0.y + st.FramePadding.y),
      ImGui::GetColorU32(ImGuiCol_Text), label);
  ImGui::GetWindowDrawList()->PopClipRect();
  // Popped only after the label is drawn, because the text colour is looked up from the style
  // above. The count matches the four pushes.
  if (listening) ImGui::PopStyleColor(4);
  return pressed;
}

// Fills one row of an open three-column table. The caller must make sure that shortcut_labels is
// not null and that i is a valid shortcut index.
void shortcut_row(LauncherModel* m, const LauncherTheme& t, int i, float width, const char* key_wait,
                  const char* pad_wait) {
  ImGui::TableNextRow();
  ImGui::PushID(i);
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(m->shortcut_labels[i] ? m->shortcut_labels[i] : "");
  // Capture state is shared with other bindings, so capture_assist must be set too before this
  // index is taken to mean a host shortcut.
  const bool row = m->capturing && m->capture_assist && m->capture_button == i;
  ImGui::TableNextColumn();
  // Keyboard and controller cells use 0 and 1 under the row's id, which keeps the two buttons of a
  // row apart.
  ImGui::PushID(0);
  const bool key_listening = row && !m->capture_pad;
  if (capture_button(key_listening ? key_wait : shortcut_key_label(m->settings.shortcut_keys[i]), width,
                     key_listening, t))
    launcher_model_begin_assist_capture(m, i, 0);
  ImGui::PopID();
  ImGui::TableNextColumn();
  ImGui::PushID(1);
  // capture_pad divides the row's capture between its two cells, so at most one of them is
  // highlighted.
  const bool pad_listening = row && m->capture_pad;
  char pad[48];
  settings_pad_label(m->settings.shortcut_pad[i], pad);
  if (capture_button(pad_listening ? pad_wait : pad, width, pad_listening, t))
    launcher_model_begin_assist_capture(m, i, 1);
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace input_panels

namespace input_panels {

// Without a profile, 2047 offers hotkeys 0 to 10. Solar support adds 0x3800, which is bits 11 to
// 13, giving 0x3FFF or 14 entries in that case. The result is cut to 16 bits to match the loops in
// panel_hotkeys_draw.
uint32_t offered_hotkeys(const LauncherModel* m) {
  uint32_t mask = m && m->profile ? m->profile->hotkey_mask : 2047u;
  if (m && m->solar_available) mask |= 0x3800u;
  return mask & 0xFFFFu;
}

int hotkey_columns(float avail_w) {
  const float n = avail_w / 280.0f;
  // Written as a negated test so that a NaN width also ends up at one column instead of reaching
  // the integer cast. A width of 600 gives 2.14, so two columns; 840 and above gives three.
  if (!(n >= 1.0f)) return 1;
  return n >= 3.0f ? 3 : static_cast<int>(n);
}

const char* assist_explanation(const LauncherModel* m) {
  if (m && m->assist_description && m->assist_description[0]) return m->assist_description;
  return "This optional host mode enables game-specific convenience features. The game window should disclose "
         "when it is active.";
}

// Equal limits leave nothing to choose, so the slider is hidden. A true result also guarantees min
// < max, which the clamp in draw_assist_tools relies on.
bool speed_offered(const LauncherModel* m) { return m && m->fast_forward_max > m->fast_forward_min; }

const char* shortcut_key_label(int scancode) {
  // Zero is SDL's unknown scancode and counts as unbound, as do values outside SDL's table. The
  // check comes before the cast and the name lookup.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "(unbound)";
  const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  return name && *name ? name : "(unbound)";
}

}  // namespace input_panels

using namespace input_panels;

extern "C" void panel_input_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  launcher_begin_auto_child("input");
  eyebrow_tracked(tr("INPUT"));
  // Remembers whether an earlier toggle was drawn, so a spacer goes only between toggles and not
  // above the first one shown.
  bool above = false;
  if (launcher_model_multitap_available(m)) {
    bool on = launcher_model_multitap_enabled(m) != 0;
    // The model call flips the state rather than setting it, so it is made only when the box
    // really differs from what the model holds now.
    if (ImGui::Checkbox(tr("Multitap"), &on) && on != (launcher_model_multitap_enabled(m) != 0))
      launcher_model_toggle_multitap(m);
    launcher_tooltip_delayed(tr("Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two native "
                                "controller ports. Netplay lobbies with 3 or more players always use multitap."),
                             320.0f);
    above = true;
  }
  if (launcher_model_multitap_analog_available(m)) {
    if (above) ImGui::Dummy(ImVec2(0.0f, t.space_sm));
    bool on = launcher_model_multitap_analog_enabled(m) != 0;
    if (ImGui::Checkbox(tr("Multitap analog (hack)"), &on) && on != (launcher_model_multitap_analog_enabled(m) != 0))
      launcher_model_toggle_multitap_analog(m);
    launcher_tooltip_delayed(tr("Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles "
                                "expect digital taps). Saved to game.toml / settings. Netplay hosts can enforce this "
                                "for the lobby."),
                             320.0f);
    above = true;
  }
  if (launcher_model_virtual_stylus_available(m)) {
    if (above) ImGui::Dummy(ImVec2(0.0f, t.space_sm));
    bool on = launcher_model_virtual_stylus_enabled(m) != 0;
    if (ImGui::Checkbox(tr("Virtual Stylus"), &on) && on != (launcher_model_virtual_stylus_enabled(m) != 0))
      launcher_model_toggle_virtual_stylus(m);
  }
  launcher_end_auto_child();
}

extern "C" void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  launcher_begin_auto_child("hotkeys");
  eyebrow_tracked(tr("HOTKEYS"));
  const uint32_t mask = offered_hotkeys(m);
  float widest = 0.0f;
  // Measures the translated names of the offered hotkeys first, because the buttons can line up
  // only once the widest name is known.
  for (int i = 0; i < 16; ++i)
    if ((mask >> i) & 1u) widest = std::max(widest, ImGui::CalcTextSize(tr(launcher_hotkey_name(i))).x);
  const int cols = hotkey_columns(ImGui::GetContentRegionAvail().x);
  if (ImGui::BeginTable("hk", cols)) {
    for (int i = 0; i < 16; ++i) {
      if (!((mask >> i) & 1u)) continue;
      ImGui::TableNextColumn();
      ImGui::PushID(i);
      const char* name = tr(launcher_hotkey_name(i));
      ImGui::AlignTextToFramePadding();
      launcher_text_in(t.text_muted, name);
      // The gap shrinks as the name grows: with a widest name of 100, a name of 60 gets a gap of
      // 56, and both buttons start 116 after their names begin.
      ImGui::SameLine(0.0f, widest + 16.0f - ImGui::CalcTextSize(name).x);
      const bool listening = m->hotkey_capture && m->hotkey_index == i;
      char label[32];
      snprintf(label, sizeof label, "%s", m->hotkey_labels[i]);
      // Listening takes priority over a stored label, so a bound hotkey shows the prompt while it
      // waits for its new key.
      const char* shown = listening ? tr("[ press... ]") : label[0] ? label : tr("(unbound)");
      if (capture_button(shown, 130.0f, listening, t)) launcher_model_begin_hk_capture(m, i);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  launcher_end_auto_child();
}

extern "C" void draw_assist_tools(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  launcher_begin_auto_child("assist_tools_page");
  eyebrow_tracked(tr("ASSIST TOOLS / CHEATS"));
  bool on = m->settings.assist_tools != 0;
  if (ImGui::Checkbox(tr("Enable Assist Tools / Cheats"), &on)) m->settings.assist_tools = on ? 1 : 0;
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  launcher_wrapped_in(t.text_muted, assist_explanation(m));
  if (speed_offered(m)) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    launcher_text_in(t.accent2, tr("FAST-FORWARD SPEED"));
    launcher_text_in(t.text_muted, tr("Target emulation speed while Fast-forward is held or latched."));
    // Clamps a copy for display. With limits 2 to 8 a stored 12 shows as 8, and the setting itself
    // changes only once the slider is moved.
    int speed = std::clamp(static_cast<int>(m->settings.fast_forward_speed), static_cast<int>(m->fast_forward_min),
                           static_cast<int>(m->fast_forward_max));
    ImGui::SetNextItemWidth(360.0f);
    if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
      m->settings.fast_forward_speed = speed;
  }
  // Shows at most 8 shortcuts; a negative count becomes zero, which hides the whole block.
  const int rows = std::clamp(static_cast<int>(m->shortcut_count), 0, 8);
  if (m->settings_bindings) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    if (rows > 0 && m->shortcut_labels) {
      launcher_text_in(t.accent2, tr("HOST SHORTCUTS"));
      launcher_text_in(t.text_muted, tr("Press a controller button or chord."));
      if (ImGui::BeginTable("assist_binds", 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn(tr("Action"), ImGuiTableColumnFlags_WidthFixed, 150.0f);
        ImGui::TableSetupColumn(tr("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableSetupColumn(tr("Controller"), ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableHeadersRow();
        // The 170-wide buttons fit inside the 180-wide columns set up above.
        for (int i = 0; i < rows; ++i)
          shortcut_row(m, t, i, 170.0f, "[ press a key... ]", "[ press a button... ]");
        ImGui::EndTable();
      }
      if (ImGui::Button(tr("Reset Host Shortcuts"))) launcher_model_reset_assist_bindings(m);
    }
    // Outside the rows check and tied to the capture flags alone, so one message serves both
    // keyboard and controller capture.
    if (m->capturing && m->capture_assist) launcher_text_in(t.warn, tr("Listening... (Esc cancels)"));
  }
  launcher_end_auto_child();
}
