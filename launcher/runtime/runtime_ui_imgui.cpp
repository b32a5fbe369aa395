// Draws an open runtime menu as one centred ImGui window in the launcher's
// look (the palette picked from the menu's system code), driven by mouse and
// touch as well as by the menu's own input. Keeps no state: the theme and the
// layout are computed afresh each call; the menu record holds the cursor.
#include "launcher/runtime/runtime_ui_imgui.h"

#include "launcher/runtime/runtime_ui_values.h"

#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Takes only red, green and blue from the theme colour; the caller supplies the alpha, so a
// colour's own alpha counts only where it is passed in, as draw_items does.
ImVec4 col(const LauncherColor& c, float alpha) { return ImVec4(c.r, c.g, c.b, alpha); }
ImU32 col32(const LauncherColor& c, float alpha) { return ImGui::GetColorU32(col(c, alpha)); }

// The value shown at the right of a row (at most 127 characters).
void format_value(const VantleRuntimeUi* ui, const VantleRuntimeUiItem& it, char* out, size_t cap) {
  // Actions and texts are settled first because they have no number to show. The other kinds share
  // one numeric read, and a failed read shows "Unavailable" instead of the initial 0.
  if (it.kind == VANTLE_RUNTIME_UI_ACTION) {
    snprintf(out, cap, "%s", "OPEN");
    return;
  }
  if (it.kind == VANTLE_RUNTIME_UI_TEXT) {
    char text[VANTLE_RUNTIME_UI_TEXT_CAP];
    vantle_runtime_ui_current_text(ui, &it, text, sizeof text);
    snprintf(out, cap, "%s", text[0] ? text : "(not set)");
    return;
  }
  int32_t v = 0;
  if (!vantle_runtime_ui_current_value(ui, &it, &v)) {
    snprintf(out, cap, "%s", "Unavailable");
    return;
  }
  if (it.kind == VANTLE_RUNTIME_UI_TOGGLE) {
    snprintf(out, cap, "%s", v ? "On" : "Off");
    return;
  }
  // A choice without a label table falls through to the plain number below; one with a table but
  // no label for this value shows "Unavailable".
  if (it.kind == VANTLE_RUNTIME_UI_CHOICE && it.choice_labels) {
    const char* label = runtime_ui_choice_label(it, v);
    snprintf(out, cap, "%s", label ? label : "Unavailable");
    return;
  }
  // This one setting is kept in hundredths, so a stored 150 is shown as "1.50x".
  if (it.key && strcmp(it.key, "input.gyro_sensitivity") == 0) {
    snprintf(out, cap, "%.2fx", static_cast<double>(v) / 100.0);
    return;
  }
  snprintf(out, cap, "%d", v);
}

// Draws the sections as clickable rows. With click_enters, as in the single-pane layout, a click
// opens the section; without it, a click only makes the section current because its items are
// already visible alongside.
void section_list(VantleRuntimeUi* ui, const LauncherTheme& t, bool click_enters) {
  for (size_t s = 0; s < ui->section_count; ++s) {
    ImGui::PushID(static_cast<int>(s));
    if (ImGui::Selectable(ui->section_names[s], s == ui->current_section, 0, ImVec2(0, t.row_height))) {
      if (click_enters) vantle_runtime_ui_enter_section(ui, s);
      else ui->current_section = s;
    }
    // Pointing is enough to make a section current, so in the two-pane layout the item pane, drawn
    // after this list, follows the pointer within the same frame.
    if (ImGui::IsItemHovered()) ui->current_section = s;
    ImGui::PopID();
  }
}

const char* current_section_name(const VantleRuntimeUi* ui) {
  // The index may lie past the end, for instance when there are no sections, and then an empty
  // name is drawn.
  return ui->current_section < ui->section_count ? ui->section_names[ui->current_section] : "";
}

}  // namespace

// Turns the display size into window measurements. Without touch the scale stays 1 and the window
// is capped: 1280 by 720 gives 780 by 672 with two panes, while a width of 640 leaves 592, under
// the 640 limit, and so one pane.
RuntimeUiImguiLayout runtime_ui_imgui_layout(float w, float h, bool touch) {
  RuntimeUiImguiLayout l{};
  const float m = std::min(w, h);
  if (!touch) {
    l.k = 1;
    l.window_w = std::min(w - 48, 780.0f);
    l.window_h = std::min(h - 48, 680.0f);
    l.two_panes = l.window_w >= 640;
    l.section_pane_w = 190;
    return l;
  }
  // The scale is chosen so that a 44-unit row comes out 92 to 124 pixels tall. A shorter side of
  // 1080 gives 91.8, raised to 92, so k is about 2.09; every touch size multiplied by k follows
  // from that.
  l.k = std::clamp(0.085f * m, 92.0f, 124.0f) / 44.0f;
  // Equals the larger of 40 pixels and 5 percent of the shorter side; the switch comes at 800. For
  // 1920 by 1080 the margin is 54 and the window 1866 by 1026.
  const float margin = 0.025f * m > 20 ? 0.05f * m : 40;
  l.window_w = w - margin;
  l.window_h = h - margin;
  l.two_panes = l.window_w >= 900;
  // A fifth of the window within fixed limits: 1866 gives about 373 pixels. It is computed for one
  // pane too, where it goes unused.
  l.section_pane_w = std::clamp(0.2f * l.window_w, 280.0f, 520.0f);
  return l;
}

// Draws the current section's rows, each a full-width selectable with its texts painted over it
// and, where needed, an edit field or a minus and plus pair on top. Pointing or clicking moves the
// menu's own cursor, so mouse, touch and the menu's other input share one position.
void draw_items(VantleRuntimeUi* ui, const LauncherTheme& t, bool touch) {
  if (!ui) return;
  const size_t count = vantle_runtime_ui_section_item_count(ui, ui->current_section);
  const float bw_normal = 38, g_normal = 6;
  for (size_t i = 0; i < count; ++i) {
    const VantleRuntimeUiItem* item = vantle_runtime_ui_section_item(ui, ui->current_section, i);
    if (!item) continue;
    // Read once per row so that BeginDisabled and EndDisabled stay paired even if a click in
    // between changes what is enabled.
    const bool enabled = vantle_runtime_ui_item_enabled(ui, item) != 0;
    // Taken before this row handles the pointer, so a row that becomes current by hovering is
    // highlighted from the next frame on.
    const bool selected = ui->in_section == 1 && i == ui->current_item;
    char value[128];
    format_value(ui, *item, value, sizeof value);

    ImGui::PushID(static_cast<int>(i));
    if (!enabled) ImGui::BeginDisabled();
    const bool has_desc = item->description && item->description[0];
    const float r = t.row_height + (has_desc ? t.space_sm : 0);
    const float bw = touch ? std::max(0.9f * r, 76.0f) : bw_normal;
    const float g = touch ? 12.0f : g_normal;
    // Any kind other than these four gets the minus and plus buttons, so a newly added kind lands
    // here unless it is listed.
    const bool is_range = item->kind != VANTLE_RUNTIME_UI_TOGGLE && item->kind != VANTLE_RUNTIME_UI_CHOICE &&
                          item->kind != VANTLE_RUNTIME_UI_ACTION && item->kind != VANTLE_RUNTIME_UI_TEXT;
    // Room for both buttons, the gap between them and the edge space; without touch it is 2 * 38 +
    // 6 = 82 plus space_sm. The value text ends left of it. A disabled row reserves the same room
    // though its buttons are not drawn, which keeps the values aligned.
    const float reserved = is_range ? 2 * bw + g + t.space_sm : 0;
    // The selectable covers the entire row, so it must allow overlap or it would take the clicks
    // meant for the buttons or the field placed on it.
    const ImGuiSelectableFlags flags =
        (is_range || item->kind == VANTLE_RUNTIME_UI_TEXT) ? ImGuiSelectableFlags_AllowItemOverlap : 0;
    if (ImGui::Selectable("##setting", selected, flags, ImVec2(0, r))) {
      // The cursor moves first because vantle_runtime_ui_adjust_current is given no item and has
      // to work from the menu record. Range rows skip the call: a click on the row only selects,
      // and the buttons change the value.
      ui->current_item = i;
      ui->in_section = 1;
      if (!is_range) vantle_runtime_ui_adjust_current(ui, 1, 1, 0);
    }
    // A disabled row can still be pointed at: it becomes current, and only that.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ui->current_item = i;
      ui->in_section = 1;
    }
    const ImVec2 row_min = ImGui::GetItemRectMin();
    const ImVec2 row_max = ImGui::GetItemRectMax();
    // Where the next row begins. The field and the buttons move the cursor back up into this row,
    // so each restores this position afterwards.
    const ImVec2 row_end = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const char* label = item->label ? item->label : "";
    dl->AddText(ImVec2(row_min.x + t.space_md, row_min.y + t.space_sm),
                enabled ? col32(t.text, t.text.a) : col32(t.text_muted, t.text_muted.a * 0.65f), label);

    // While the row is being edited its value text is left out, since the input field occupies
    // that place.
    const bool editing = item->kind == VANTLE_RUNTIME_UI_TEXT && selected && ui->text_input;
    if (!editing) {
      const float vw = ImGui::CalcTextSize(value).x;
      dl->AddText(ImVec2(row_max.x - t.space_md - reserved - vw, row_min.y + t.space_sm),
                  selected && enabled ? col32(t.accent2, t.accent2.a) : col32(t.text_muted, t.text_muted.a), value);
    }
    if (has_desc) {
      dl->AddText(ImVec2(row_min.x + t.space_md, row_min.y + t.space_sm + ImGui::GetTextLineHeight() + 2),
                  col32(t.text_muted, t.text_muted.a), item->description);
    }
    if (editing && enabled) {
      const float row_w = row_max.x - row_min.x;
      const float fw = touch ? std::clamp(0.42f * row_w, 240.0f, 520.0f) : 200.0f;
      const float fh = touch ? std::max(0.72f * r, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
      ImGui::SetCursorScreenPos(ImVec2(row_max.x - t.space_md - fw, row_min.y + (r - fh) / 2));
      // Focus goes to the field only while no widget is active, so typing works as soon as it
      // appears without taking focus from something the user is holding.
      if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
      ImGui::PushItemWidth(fw);
      // InputText has no height parameter; its height is the font size plus twice the vertical
      // padding. For a 66-pixel field with a 34-pixel font the padding is 16.
      if (touch) {
        // A taller field: frame padding grows with the wanted height.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, std::max(0.0f, (fh - ImGui::GetFontSize()) / 2)));
      }
      const bool entered = ImGui::InputText("##edit", ui->text_buffer, sizeof ui->text_buffer,
                                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
      if (touch) ImGui::PopStyleVar();
      ImGui::PopItemWidth();
      ui->text_buffer[sizeof ui->text_buffer - 1] = '\0';
      // Three ways end the edit: Enter commits the buffer, while Escape or activating another
      // widget closes the field without committing. IsItemActive refers to the last widget drawn,
      // so nothing may be drawn between the field and these tests.
      if (entered) {
        vantle_runtime_ui_commit_text(ui, item, ui->text_buffer);
        ui->text_input = 0;
      } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
        ui->text_input = 0;
      } else if (!ImGui::IsItemActive() && ImGui::IsAnyItemActive()) {
        ui->text_input = 0;
      }
      ImGui::SetCursorScreenPos(row_end);
    }
    if (is_range && enabled) {
      const float bh = touch ? std::max(0.72f * r, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
      ImGui::SetCursorScreenPos(ImVec2(row_max.x - t.space_sm - 2 * bw - g, row_min.y + (r - bh) / 2));
      // The change is applied once, after both buttons are drawn, and the cursor is set to this
      // row first because the adjust call acts on the current item.
      int step = 0;
      if (ImGui::Button("-", ImVec2(bw, bh))) step = -1;
      ImGui::SameLine(0, g);
      if (ImGui::Button("+", ImVec2(bw, bh))) step = 1;
      if (step != 0) {
        ui->current_item = i;
        ui->in_section = 1;
        vantle_runtime_ui_adjust_current(ui, step, 1, 0);
      }
      ImGui::SetCursorScreenPos(row_end);
    }
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
  }
}

extern "C" void vantle_runtime_ui_render_imgui(VantleRuntimeUi* ui) {
  // The context test has to come before GetIO, which needs a current ImGui context. A closed menu
  // or an empty display draws nothing, and no style has been pushed yet, so returning here is
  // balanced.
  if (!ui || !ui->open || !ImGui::GetCurrentContext()) return;
  const ImGuiIO& io = ImGui::GetIO();
  const float w = io.DisplaySize.x, h = io.DisplaySize.y;
  if (w <= 0 || h <= 0) return;
  const bool touch = (ui->desc.flags & VANTLE_RUNTIME_UI_FLAG_TOUCH) != 0;
  const RuntimeUiImguiLayout l = runtime_ui_imgui_layout(w, h, touch);
  const float k = l.k;

  // The theme is a local copy, so the touch sizes written into it last for this call only.
  LauncherTheme t = launcher_theme_for_system(ui->desc.system);
  if (touch) {
    t.space_sm = 8 * k;
    t.space_md = 16 * k;
    t.space_lg = 24 * k;
    t.rounding = 6 * k;
    t.rounding_lg = 14 * k;
    t.row_height = 44 * k;
  }

  // The background list lies behind every ImGui window, so this dims what is on screen without
  // covering the menu.
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), IM_COL32(0, 0, 0, 150), 0.0f);

  // Set on every frame with the pivot at the window's middle, so the menu stays centred and fitted
  // when the display size changes.
  ImGui::SetNextWindowPos(ImVec2(w / 2, h / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(l.window_w, l.window_h), ImGuiCond_Always);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float bar = touch ? std::max(30.0f, 1.5f * 24 * k) : style.ScrollbarSize;
  const float grab = touch ? std::max(30.0f, 1.5f * 24 * k) : style.GrabMinSize;
  // Seven style variables and eleven colours are pushed from here on; the two pops at the end use
  // those counts, so adding or removing a push means changing them.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14 * k);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6 * k);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * k);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * k, 24 * k));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8 * k, 8 * k));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, bar);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, grab);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, col(t.bg, 0.98f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, col(t.panel, 0.96f));
  ImGui::PushStyleColor(ImGuiCol_Border, col(t.border, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, col(t.text, 1));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, col(t.text_muted, 1));
  ImGui::PushStyleColor(ImGuiCol_Header, col(t.frame_hover, 1));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, col(t.card, 1));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, col(t.accent_dim, 1));
  ImGui::PushStyleColor(ImGuiCol_Button, col(t.frame, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(t.frame_hover, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(t.accent_dim, 1));
  const ImGuiWindowFlags wflags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                  ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("##vantle-runtime-ui", nullptr, wflags)) {
    if (touch) {
      // Aims for text of 34 to 48 pixels: a shorter side of 1080 gives 38.9, and a 16-pixel font
      // is then scaled by about 2.43. The factor never shrinks the font. It must be set before any
      // text is measured, as the widths and heights below depend on it.
      const float target = std::clamp(0.036f * std::min(w, h), 34.0f, 48.0f);
      const float f = ImGui::GetFont()->FontSize * ImGui::GetFont()->Scale * io.FontGlobalScale;
      ImGui::SetWindowFontScale(f > 0 ? std::clamp(target / f, 1.0f, 4.0f) : 1.0f);
    }
    const float win_w = ImGui::GetWindowWidth();
    const float pad_x = ImGui::GetStyle().WindowPadding.x;
    ImGui::TextColored(col(t.accent2, 1), "%s", ui->desc.title ? ui->desc.title : "Settings");
    if (ui->desc.subtitle && ui->desc.subtitle[0]) {
      ImGui::SameLine(win_w - pad_x - ImGui::CalcTextSize(ui->desc.subtitle).x);
      ImGui::TextDisabled("%s", ui->desc.subtitle);
    }
    ImGui::Separator();

    const char* resume = "Resume";
    const float resume_text = ImGui::CalcTextSize(resume).x;
    const float resume_w = touch ? std::max(2 * 24 * k + resume_text, 320.0f) : 2 * 24 + resume_text;
    // A height of 0 lets ImGui choose the button's normal height.
    const float resume_h = touch ? std::max(0.82f * 44 * k, ImGui::GetFrameHeight()) : 0.0f;
    // Keeps the bottom strip for the separator, the hint and Resume. With touch at k of about 2.09
    // the button is 75.4 high and the strip 108.9.
    const float reserve = touch ? resume_h + 2 * 8 * k : ImGui::GetTextLineHeightWithSpacing() + 24 + 2;
    // The minimum of 1 matters because ImGui reads a child height of zero or less as a request to
    // fill the remaining space, which would push the footer out of view.
    const float pane_h = std::max(1.0f, ImGui::GetContentRegionAvail().y - reserve);

    if (l.two_panes) {
      // EndChild is called whether or not BeginChild returned true, as ImGui requires; the same
      // holds for the other panes and for Begin and End.
      if (ImGui::BeginChild("##sections", ImVec2(l.section_pane_w, pane_h), true)) section_list(ui, t, false);
      ImGui::EndChild();
      ImGui::SameLine();
      if (ImGui::BeginChild("##items", ImVec2(0, pane_h), true)) {
        ImGui::TextColored(col(t.accent2, 1), "%s", current_section_name(ui));
        ImGui::Separator();
        draw_items(ui, t, touch);
      }
      ImGui::EndChild();
    } else {
      if (ImGui::BeginChild("##content", ImVec2(0, pane_h), true)) {
        // With one pane, in_section chooses between the section list and its items; the two-pane
        // branch shows both and does not consult it.
        if (ui->in_section) {
          if (ImGui::SmallButton("< Back")) vantle_runtime_ui_leave_section(ui);
          ImGui::SameLine();
          ImGui::TextColored(col(t.accent2, 1), "%s", current_section_name(ui));
          ImGui::Separator();
          // Leaving above ends the list at once rather than a frame later.
          if (ui->in_section) draw_items(ui, t, touch);
        } else {
          section_list(ui, t, true);
        }
      }
      ImGui::EndChild();
    }

    ImGui::Separator();
    if (touch) {
      ImGui::TextDisabled("Tap a section or setting");
    } else {
      ImGui::TextDisabled("%s  Select    %s  Back    D-pad / Arrows  Navigate",
                          ui->desc.select_label ? ui->desc.select_label : "Select",
                          ui->desc.back_label ? ui->desc.back_label : "Back");
    }
    // The message lasts for a number of drawn frames, not a length of time: the count drops by one
    // each time it is shown.
    if (ui->status_frames > 0) {
      ImGui::SameLine();
      ImGui::TextColored(col(t.accent2, 1), "%s", ui->status_text);
      --ui->status_frames;
    }
    // Resume is placed by its own width from the right edge, which is why resume_w was measured
    // before the panes were laid out.
    ImGui::SameLine(win_w - pad_x - resume_w);
    if (ImGui::Button(resume, ImVec2(resume_w, resume_h))) vantle_runtime_ui_close(ui);
  }
  ImGui::End();
  ImGui::PopStyleColor(11);
  ImGui::PopStyleVar(7);
}
