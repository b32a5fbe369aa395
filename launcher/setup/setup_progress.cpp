// The setup progress modal that covers the launcher while a setup job runs,
// and the disc verdict block (headline, disc choice of a set, checklist).
// State owned: none; the verdict icons belong to the UI loop's texture set.
// Both only read the model, apart from the disc choice.
#include <stdio.h>
#include <string.h>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/model/lm_util.h"
#include "launcher/setup/setup_pages.h"
#include "launcher/theme/launcher_widgets.h"

namespace {

// Two drawing routines and the text rules they share. The progress modal picks a heading and a
// status from the model, has status_cut shorten the status through a measuring callback until it
// fits a fixed two-line box, then draws the bar and any error. The verdict block turns the disc
// verdict into a headline with a colour role and an icon, and lists the disc's details below it.
// verdict_headline, status_is_warning and status_cut make no ImGui calls themselves;
// measure_wrapped supplies the font measure. Both draw routines need a current ImGui frame and
// return at once on a null model.
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The one role colour that does not come from the theme. It has static storage, so role_color can
// return a reference to it just as it does for the theme's own members.
const LauncherColor kBad = {0.945f, 0.322f, 0.322f, 1.0f};

const LauncherColor& role_color(const LauncherTheme& t, setup_pages::Role r) {
  switch (r) {
    case setup_pages::ROLE_MUTED: return t.text_muted;
    case setup_pages::ROLE_OK: return t.ok;
    case setup_pages::ROLE_WARN: return t.warn;
    case setup_pages::ROLE_BAD: return kBad;
    default: return t.text;
  }
}

// The MeasureFn that status_cut gets from the modal. ctx points to the wrap width in pixels, and
// the result is the wrapped height. The false argument makes ImGui measure text after a "##" too,
// instead of hiding it as in a label.
float measure_wrapped(const char* text, void* ctx) {
  const float wrap = *static_cast<const float*>(ctx);
  return ImGui::CalcTextSize(text, nullptr, false, wrap).y;
}

const char* tr(const char* s) { return launcher_i18n_text(s); }

}  // namespace

namespace setup_pages {

// Missing media is tested first, so the verdict counts only once an image is set. Any value
// outside 1 to 3, 0 included, falls to "Disc not recognized", which has a warning colour but no
// icon of its own.
Headline verdict_headline(bool has_media, int verdict) {
  if (!has_media) return {"No disc selected", ROLE_MUTED, ICON_NONE};
  switch (verdict) {
    case 1: return {"Disc verified", ROLE_OK, ICON_OK};
    case 2: return {"Disc verified (warnings)", ROLE_WARN, ICON_WARN};
    case 3: return {"Disc verification failed", ROLE_BAD, ICON_BAD};
    default: return {"Disc not recognized", ROLE_WARN, ICON_NONE};
  }
}

// The match is case-sensitive: "WARNING" must open the text, while the other two phrases may stand
// anywhere in it. Null counts as no warning.
bool status_is_warning(const char* s) {
  if (!s) return false;
  return strncmp(s, "WARNING", 7) == 0 || strstr(s, "Do not close") || strstr(s, "DO NOT");
}

// Copies the status into out, or the longest prefix found that still fits box_height with an
// ellipsis after it. The height comes from the callback, so the search needs no knowledge of
// fonts.
void status_cut(const char* status, float box_height, MeasureFn measure, void* ctx, char* out, size_t out_size) {
  static const char kEllipsis[] = "\xE2\x80\xA6";
  // Four bytes are the least that hold the three-byte ellipsis and its terminator; with less, out
  // is left untouched.
  if (!out || out_size < 4) return;
  char text[260];
  safe_copy(text, status ? status : "");
  // Never end inside a character: a cut by the copy drops the partial one.
  size_t len = strlen(text);
  // Only a completely filled buffer can have been cut by the copy. If its last two bytes are the
  // start of a three-byte character, lead stops at 258, need is 3 but only 2 bytes are there, and
  // len drops from 259 to 257.
  if (len == sizeof text - 1) {
    size_t lead = len;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len - (lead - 1) < need) len = lead - 1;
    }
    text[len] = '\0';
  }
  if (measure(text, ctx) <= box_height) {
    safe_copy(out, out_size, text);
    return;
  }
  char candidate[260];
  // sizeof kEllipsis counts the terminator, so room is what remains for text: 260 - 4 = 256 for
  // the modal's buffer. With out_size 4 it is 0, the loop is skipped and the ellipsis stands
  // alone.
  const size_t room = (out_size < sizeof candidate ? out_size : sizeof candidate) - sizeof kEllipsis;
  size_t best = 0;
  // Binary search over byte lengths, which relies on the height not shrinking as the text grows.
  // Each probe is moved back to a character boundary, so best always names a cut between whole
  // characters.
  size_t lo = 1, hi = len < room ? len : room;
  while (lo <= hi) {
    const size_t mid = lo + (hi - lo) / 2;
    size_t cut = mid;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    snprintf(candidate, sizeof candidate, "%.*s%s", static_cast<int>(cut), text, kEllipsis);
    if (cut > 0 && measure(candidate, ctx) <= box_height) {
      if (cut > best) best = cut;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  snprintf(out, out_size, "%.*s%s", static_cast<int>(best), text, kEllipsis);
}

}  // namespace setup_pages

using namespace setup_pages;

void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  const char* name = "Setup progress";
  // OpenPopup is called only when the popup is not open yet, not on each frame.
  if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(480.0f, 0.0f), ImGuiCond_Always);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize;
  // EndPopup may only follow a BeginPopupModal that returned true, so this return must skip it.
  if (!ImGui::BeginPopupModal(name, nullptr, flags)) return;
  ImGui::PushTextWrapPos(0.0f);
  const char* heading = m->job_title[0]                                  ? m->job_title
                        : (m->setup_action_label && m->setup_action_label[0]) ? m->setup_action_label
                                                                              : "Setup";
  launcher_text_in(t.accent, heading);
  char line[384];
  snprintf(line, sizeof line, "Please wait — %s is working. Do not close this window.", title_or_default(m));
  launcher_wrapped_in(t.text_muted, line);
  ImGui::Dummy(ImVec2(0.0f, 14.0f));

  const char* status = m->job_status[0] ? m->job_status : "Working…";
  // Judged on the full status, so a warning phrase that falls behind the ellipsis still colours
  // the text.
  const bool warning = status_is_warning(status);
  // Two lines plus one pixel of slack for rounding. With 16 pixel lines the box is 33, so two
  // lines (32) fit and three (48) do not.
  const float box = 2.0f * ImGui::GetTextLineHeight() + 1.0f;
  float wrap = ImGui::GetContentRegionAvail().x;
  char shown[260];
  status_cut(status, box, measure_wrapped, &wrap, shown, sizeof shown);
  const ImVec2 start = ImGui::GetCursorPos();
  launcher_wrapped_in(warning ? t.warn : t.accent, shown);
  // The cursor moves by the whole box whether the status took one line or two, so the bar below
  // does not jump when the text changes.
  ImGui::SetCursorPos(ImVec2(start.x, start.y + box));

  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, v4(t.accent));
  // A negative job_progress means there is no known share, and job_pulse drives the bar instead.
  // The empty overlay string keeps ImGui from printing its percentage.
  ImGui::ProgressBar(m->job_progress >= 0.0f ? m->job_progress : m->job_pulse, ImVec2(-1.0f, 14.0f), "");
  ImGui::PopStyleColor();
  if (m->job_error[0]) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    launcher_wrapped_in(t.warn, m->job_error);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndPopup();
  if (m->job_running && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
}

void draw_verdict_block(LauncherModel* m, const LauncherTheme& t, float width) {
  if (!m) return;
  const bool media = m->rom_set != 0;
  // A reference into the model, not a copy: if a disc picked below changes disc_result, the
  // checklist shows the new values in this frame while the headline was already chosen from the
  // old ones.
  const VantleLauncherCDiscVerify& v = m->disc_result;
  const Headline head = verdict_headline(media, v.verdict);
  const LauncherTextures& tex = launcher_ui_textures();
  const LauncherTexture& icon = head.icon == ICON_OK     ? tex.verdict_ok
                                : head.icon == ICON_WARN ? tex.verdict_warn
                                : head.icon == ICON_BAD  ? tex.verdict_bad
                                                         : tex.verdict_none;
  const float h = 1.35f * ImGui::GetTextLineHeight();
  // The height test also guards the division below. A 64 by 32 texture at h = 21.6 is drawn 43.2
  // wide; an icon that is not loaded gets a square of side h.
  const bool loaded = icon.id != 0 && icon.height > 0;
  const float w = loaded ? h * static_cast<float>(icon.width) / static_cast<float>(icon.height) : h;
  const char* text = tr(head.text);
  const float text_w = ImGui::CalcTextSize(text).x;
  // Centres icon, 6 pixel gap and text as one unit: 400 wide with a 22 pixel icon and 172 pixels
  // of text shifts by 100. A unit wider than the block stays at the left edge.
  const float shift = (width - (w + 6.0f + text_w)) * 0.5f;
  if (shift > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
  if (loaded) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon.id)), ImVec2(w, h));
  } else if (media) {
    // The mark stands in for the icon. Going back and reserving w by h keeps the headline at the
    // offset that shift was computed for, whatever size the mark has.
    const ImVec2 at = ImGui::GetCursorPos();
    state_mark(v.verdict == 1, t);
    ImGui::SetCursorPos(at);
    ImGui::Dummy(ImVec2(w, h));
  } else {
    ImGui::Dummy(ImVec2(w, h));
  }
  ImGui::SameLine(0.0f, 6.0f);
  launcher_text_in(role_color(t, head.role), text);
  ImGui::Dummy(ImVec2(0.0f, 8.0f));

  const int count = launcher_model_disc_count(m);
  if (count > 1) {
    launcher_text_in(t.text_muted, tr("Disc Selection"));
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    const int sel = launcher_model_disc_selected(m);
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo("##disc_selection", sel >= 0 ? launcher_model_disc_label(m, sel) : "")) {
      for (int i = 0; i < count; ++i) {
        // Ids come from the index, so two discs with the same label stay separate entries.
        ImGui::PushID(i);
        if (ImGui::Selectable(launcher_model_disc_label(m, i), i == sel)) launcher_model_select_disc(m, i);
        if (i == sel) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
  }

  const float key_w = ImGui::CalcTextSize(tr("ISO header")).x + 18.0f;
  if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp, ImVec2(width, 0.0f))) {
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, key_w > 96.0f ? key_w : 96.0f);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28.0f);
    // Draws one checklist line. The key is translated and the value is shown as it is; without
    // media the mark column stays empty, so a dash is not marked as a failure.
    auto row = [&](const char* key, const char* value, bool ok) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      launcher_text_in(t.text_muted, tr(key));
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(value);
      ImGui::TableSetColumnIndex(2);
      if (media) state_mark(ok, t);
    };
    const char* dash = "—";
    // Each copy has one byte more than its field, which leaves room for the whole field and a
    // terminator.
    char serial[sizeof v.serial + 1], region[sizeof v.region + 1];
    safe_copy(serial, v.serial);
    safe_copy(region, v.region);
    row("Serial", media && serial[0] ? serial : dash, serial[0] != 0);
    row("Region", media && region[0] ? region : dash, region[0] != 0);
    row("ISO header", media ? (v.identified ? "OK" : "Mismatch") : dash, v.identified != 0);
    char message[sizeof v.message + 1];
    safe_copy(message, v.message);
    // The track row appears only with netplay, and only when there is a track count or a message
    // to account for. A count below 1 shows as a dash.
    if (m->netplay_available && media && (v.track_count >= 1 || message[0])) {
      char tracks[16];
      snprintf(tracks, sizeof tracks, "%d", v.track_count);
      row("Tracks", v.track_count >= 1 ? tracks : dash, v.fingerprint_valid != 0);
    }
    ImGui::EndTable();
    if (m->netplay_available && media && message[0] && !v.fingerprint_valid) {
      ImGui::Dummy(ImVec2(0.0f, 4.0f));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
      ImGui::PushStyleColor(ImGuiCol_Text, v4(t.warn));
      ImGui::TextUnformatted(message);
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
    }
  }
}
