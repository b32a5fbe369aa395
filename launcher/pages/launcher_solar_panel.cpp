// The Settings view's "solar" panel: where a cartridge's light sensor gets
// its light (live sunlight from a postal code and country, or a fixed
// level) and the irradiance that reads as a full gauge.
// State owned: the two editors (postal code, country), each an open flag
// and a buffer kept across frames. Opening an editor copies the stored
// value afresh; Save or Enter stores it through the model, Cancel drops it.
// Switching to Fixed hides the editors but leaves them open. UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_settings_rows.h"
#include "launcher/pages/launcher_settings_view.h"

using namespace settings_rows;

namespace {

// Each editor is an open flag plus its own buffer, so both can be open at once. The flag alone
// decides whether text_row draws the field or the stored value; what the buffer holds matters only
// while the flag is set.
bool s_zip_editing = false;
char s_zip_buf[16];
bool s_cc_editing = false;
char s_cc_buf[8];

constexpr float kSolarButtonH = 28.0f;

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* text) { return launcher_i18n_text(text); }

// Ends with SameLine, so the cursor stays on the label's line and the caller must draw the row's
// value or control next.
void solar_label(const char* text, const LauncherTheme& t) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
  ImGui::TextUnformatted(tr(text));
  ImGui::PopStyleColor();
  ImGui::SameLine(0.0f, t.space_md);
}

void gap4() { ImGui::Dummy(ImVec2(0.0f, 4.0f)); }

// One editable text row: the stored value with "Edit", or the field with
// "Save" and "Cancel".
void text_row(LauncherModel* m, const LauncherTheme& t, bool country) {
  const bool editing = country ? s_cc_editing : s_zip_editing;
  const float small = t.space_sm;
  solar_label(country ? "Country" : "Postal code", t);
  if (editing) {
    size_t size = 0;
    char* buf = settings_solar_buffer(country, &size);
    // The 156 is the two 78-pixel buttons and 2 * small the gaps before them. With 400 pixels
    // available and a gap of 8 the field gets 400 - 156 - 16 = 228; in a narrow panel it stops
    // shrinking at 60 or 80.
    const float w = std::max(country ? 60.0f : 80.0f, ImGui::GetContentRegionAvail().x - 156.0f - 2.0f * small);
    ImGui::SetNextItemWidth(w);
    const bool enter =
        ImGui::InputText(country ? "##solarcc" : "##solarzip", buf, size, ImGuiInputTextFlags_EnterReturnsTrue);
    note(country ? "##solarcc" : "##solarzip");
    ImGui::SameLine(0.0f, small);
    // Both rows can show their buttons in one window, and ImGui derives a button's identity from
    // its label. The "##cc" suffix is not displayed but keeps the country buttons distinct from
    // the postal code ones.
    const bool save = ImGui::Button(tr(country ? "Save##cc" : "Save"), ImVec2(78.0f, kSolarButtonH));
    note(country ? "Save##cc" : "Save");
    ImGui::SameLine(0.0f, small);
    const bool cancel = ImGui::Button(tr(country ? "Cancel##cc" : "Cancel"), ImVec2(78.0f, kSolarButtonH));
    // Acting only after all three widgets are drawn keeps the row complete in the frame that
    // closes it. Enter or Save wins over Cancel.
    if (enter || save) settings_solar_save(m, country);
    else if (cancel) settings_solar_cancel(country);
    return;
  }
  const char* stored = country ? m->settings.solar_country : m->settings.solar_zip;
  if (stored[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text));
    ImGui::TextUnformatted(stored);
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
    ImGui::TextUnformatted(country ? "us" : "(not set \xE2\x80\x94 sensor stays dark)");
  }
  ImGui::PopStyleColor();
  ImGui::SameLine(0.0f, 0.0f);
  place_right(78.0f, small);
  if (ImGui::Button(tr(country ? "Edit##cc" : "Edit"), ImVec2(78.0f, kSolarButtonH))) settings_solar_edit(m, country);
  note(country ? "Edit##cc" : "Edit");
}

}  // namespace

// Zero or a negative number counts as unset and is shown as 900, while a stored 450 comes back as
// 450. Only the displayed number changes: the slider calls the model's setter when the user moves
// it, not for this substitution.
int settings_solar_full_sun_shown(int stored) { return stored <= 0 ? 900 : stored; }

char* settings_solar_buffer(bool country, size_t* size) {
  if (size) *size = country ? sizeof s_cc_buf : sizeof s_zip_buf;
  return country ? s_cc_buf : s_zip_buf;
}

bool settings_solar_editing(bool country) { return country ? s_cc_editing : s_zip_editing; }

// Reopening an editor that is already open copies the stored value again, so text typed but not
// saved is overwritten.
void settings_solar_edit(LauncherModel* m, bool country) {
  if (!m) return;
  // The stored fields and the buffers have the same sizes.
  static_assert(sizeof s_cc_buf == sizeof m->settings.solar_country, "country buffer");
  // These checks make the fixed-size memcpy below valid: if a settings field is resized without
  // its buffer, the build stops instead of the copy reading or writing past an end.
  static_assert(sizeof s_zip_buf == sizeof m->settings.solar_zip, "postal code buffer");
  if (country) {
    memcpy(s_cc_buf, m->settings.solar_country, sizeof s_cc_buf);
    // The whole field is copied whatever it holds, so the last byte is forced to zero to give
    // InputText a terminated string.
    s_cc_buf[sizeof s_cc_buf - 1] = '\0';
    s_cc_editing = true;
  } else {
    memcpy(s_zip_buf, m->settings.solar_zip, sizeof s_zip_buf);
    s_zip_buf[sizeof s_zip_buf - 1] = '\0';
    s_zip_editing = true;
  }
}

void settings_solar_save(LauncherModel* m, bool country) {
  if (country) launcher_model_set_solar_country(m, s_cc_buf);
  else launcher_model_set_solar_zip(m, s_zip_buf);
  // Closing comes after the setter has been handed the buffer. It only clears the flag, so the
  // text stays in the buffer until the next edit overwrites it.
  settings_solar_cancel(country);
}

void settings_solar_cancel(bool country) { (country ? s_cc_editing : s_zip_editing) = false; }

// Names the rows in the order draw_solar_controls draws them, using the same tests on source and
// editing flags; a row added or moved there needs the same change here. A fixed source gives
// "source" and "level"; a live one gives four rows, with "zip" turning into "zip_edit" while its
// editor is open.
std::vector<std::string> settings_solar_rows(const LauncherModel* m) {
  std::vector<std::string> r;
  if (!m) return r;
  r.push_back("source");
  if (m->settings.solar_source != 0) {
    r.push_back("level");
    return r;
  }
  r.push_back(s_zip_editing ? "zip_edit" : "zip");
  r.push_back(s_cc_editing ? "country_edit" : "country");
  r.push_back("full_sun");
  return r;
}

void draw_solar_controls(LauncherModel* m, const LauncherTheme& t) {
  eyebrow_tracked(tr("SOLAR SENSOR"));
  if (!m) return;
  const float small = t.space_sm;
  const bool fixed = m->settings.solar_source != 0;
  solar_label("Light source", t);
  // Leaves room for both 96-pixel buttons and the gap between them: 200 pixels when the gap is 8.
  place_right(96.0f * 2.0f + small, t.space_md);
  if (ImGui::Button(fixed ? "Live" : "Live \xE2\x9C\x93", ImVec2(96.0f, kSolarButtonH)))
    launcher_model_set_solar_source(m, 0);
  note("Live");
  tooltip_now("Read the current sunlight where you are.");
  ImGui::SameLine(0.0f, small);
  if (ImGui::Button(fixed ? "Fixed \xE2\x9C\x93" : "Fixed", ImVec2(96.0f, kSolarButtonH)))
    launcher_model_set_solar_source(m, 1);
  note("Fixed");
  tooltip_now("Hold a chosen level. Makes no network request.");
  gap4();
  // Reads the setting again instead of using fixed, which was taken before the buttons ran, so a
  // source changed by a click above can select the matching rows in this same frame.
  if (m->settings.solar_source != 0) {
    solar_label("Level", t);
    place_right(200.0f, t.space_md);
    // SliderInt writes into this local copy, and the model is changed only through its setter,
    // when the slider reports an edit.
    int level = m->settings.solar_manual_step;
    ImGui::SetNextItemWidth(200.0f);
    if (ImGui::SliderInt("##solarlevel", &level, 0, 8, "%d / 8")) launcher_model_set_solar_manual_step(m, level);
    note("##solarlevel");
    return;
  }
  text_row(m, t, false);
  gap4();
  text_row(m, t, true);
  gap4();
  solar_label("Full sun", t);
  place_right(200.0f, t.space_md);
  int full = settings_solar_full_sun_shown(m->settings.solar_full_sun);
  ImGui::SetNextItemWidth(200.0f);
  if (ImGui::SliderInt("##solarfullsun", &full, 300, 1200, "%d W/m\xC2\xB2")) launcher_model_set_solar_full_sun(m, full);
  note("##solarfullsun");
  tooltip_now("Irradiance that reads as a full gauge. Lower it in winter or at high latitude.");
}

extern "C" void panel_solar_draw(LauncherModel* m, const LauncherTheme& t) {
  child_begin("solar", 0.0f, 0.0f, true);
  draw_solar_controls(m, t);
  child_end();
}
