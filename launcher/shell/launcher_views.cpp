// The view router. See the header. Lays out the header with fixed pixel
// sizes (buttons 110 x 34, 6 apart) so that pages and tests can rely on
// where the top-bar controls are.
#include "launcher/shell/launcher_views.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_panels.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/launcher_ui_state.h"

namespace {

// Draws one launcher frame and moves between views through the model's view field. draw_ui paints
// the backdrop, opens a full-screen window, lets the lobby state correct the view, then draws
// header, body, footer and modals in that order. The header's two halves each return their bottom
// edge, and the lower one decides where the rule and body start. draw_body reads the view after
// the header has run, so a header button can change which page is drawn in the same frame. Apart
// from constants, the file keeps no state of its own.
constexpr float kButtonW = 110.0f;
constexpr float kButtonH = 34.0f;
constexpr float kButtonGap = 6.0f;

// alpha_scale multiplies the theme colour's own alpha: 0.1 on an opaque colour packs as 26 of 255.
ImU32 col(const LauncherColor& c, float alpha_scale = 1.0f) {
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

const char* tr(const char* s) { return launcher_i18n_text(s); }

void draw_backdrop(const LauncherTheme& t) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  const ImVec2 p0 = vp->Pos;
  const ImVec2 p1(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  // The two gradients meet at 42% of the height, both in the band colour, so no seam shows; in a
  // 720 px window that is y = 302.4.
  const float band = p0.y + vp->Size.y * 0.42f;
  const ImU32 c_bg = col(t.bg), c_band = col(t.bg_band);
  bg->AddRectFilledMultiColor(p0, ImVec2(p1.x, band), c_bg, c_bg, c_band, c_band);
  bg->AddRectFilledMultiColor(ImVec2(p0.x, band), p1, c_band, c_band, c_bg, c_bg);
  // Both ends share the accent's RGB and differ only in alpha, so the glow fades out over 90 px
  // without shifting in hue.
  const ImU32 glow = col(t.accent, 0.1f), clear = col(t.accent, 0.0f);
  bg->AddRectFilledMultiColor(p0, ImVec2(p1.x, p0.y + 90.0f), glow, glow, clear, clear);
  if (t.scanlines) {
    // Over everything, popups included.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImU32 line = col(t.scanline);
    // One 1 px line every 3 px: 240 rectangles for a 720 px window, added anew each frame.
    for (float y = p0.y; y < p1.y; y += 3.0f) fg->AddRectFilled(ImVec2(p0.x, y), ImVec2(p1.x, y + 1.0f), line);
  }
}

// In a lobby the router shows the room; out of it, the browser again.
void lobby_follow_up(LauncherModel* m) {
  if (!m->netplay_available || !m->netplay) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  // The in_lobby callback decides when there is one; the LAN session field counts only without it.
  const bool in_lobby = cb->in_lobby ? cb->in_lobby(cb->ctx) != 0 : m->np_lan_session != 0;
  // Acts only when view and lobby state disagree. Because it runs each frame, any other view
  // chosen while in a lobby is turned back to the room on the next frame.
  if (in_lobby && m->view != LAUNCHER_VIEW_LOBBY) {
    launcher_model_set_view(m, LAUNCHER_VIEW_LOBBY);
    np_clear_lobby_synced();
  } else if (!in_lobby && m->view == LAUNCHER_VIEW_LOBBY) {
    // Matters when the callback reported the exit, since the LAN session may still be set then;
    // without the callback it is already 0 here.
    m->np_lan_session = 0;
    m->np_lobby_settings_open = 0;
    m->np_lobby_mods_open = 0;
    np_clear_lobby_synced();
    launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY);
    np_clear_listed();
  }
}

// Scales by the smaller ratio, up or down, so the picture keeps its shape: 400 x 100 in a 240 x 16
// box is drawn 64 x 16. A texture without a size fills the box.
void image_in_box(const LauncherTexture& tex, float box_w, float box_h) {
  float w = box_w, h = box_h;
  if (tex.width > 0 && tex.height > 0) {
    const float s = std::min(box_w / static_cast<float>(tex.width), box_h / static_cast<float>(tex.height));
    w = static_cast<float>(tex.width) * s;
    h = static_cast<float>(tex.height) * s;
  }
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex.id)), ImVec2(w, h));
}

// Left of the header: brand mark, then title and wordmark. Returns the
// bottom of what it drew (screen y).
float draw_header_left(LauncherModel* m, const LauncherTheme& t) {
  const LauncherTextures& tex = launcher_ui_textures();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const ImGuiStyle& style = ImGui::GetStyle();
  // The mark is drawn before the text, so the text block's height is worked out ahead from the
  // title line, the spacing and one normal line.
  const float block_h = t.font_size * 1.55f + style.ItemSpacing.y + ImGui::GetTextLineHeight();
  float bottom = top.y;
  float x = top.x;
  if (tex.brand_mark.id && tex.brand_mark.width > 0) {
    // The height test also guards the division below: a mark with no height takes the fixed 44 x
    // 33 box.
    const bool builtin = !m->profile || !m->profile->brand_mark || !*m->profile->brand_mark ||
                         tex.brand_mark.height <= 0;
    float box_w = 44.0f, box_h = 33.0f;
    if (!builtin) {
      box_h = 32.0f;
      // A 256 x 64 mark gets a 128 x 32 box. A 640 x 64 one would need 320, is capped at 130, and
      // image_in_box then shrinks it to 13 px high.
      box_w = std::min(130.0f, static_cast<float>(tex.brand_mark.width) * 32.0f /
                                   static_cast<float>(tex.brand_mark.height));
    }
    ImGui::SetCursorScreenPos(ImVec2(x, top.y + std::max(0.0f, (block_h - box_h) * 0.5f)));
    image_in_box(tex.brand_mark, box_w, box_h);
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    x += box_w + 12.0f;
  }
  ImGui::SetCursorScreenPos(ImVec2(x, top.y));
  // The group makes title and second line one item: both start at x, and GetItemRectMax after
  // EndGroup covers the two.
  ImGui::BeginGroup();
  ImGui::SetWindowFontScale(1.55f);
  ImGui::TextUnformatted(m->title ? tr(m->title) : "(null)");
  // The scale stays on the window until reset, and the line height used for the wordmark depends
  // on it.
  ImGui::SetWindowFontScale(1.0f);
  if (tex.wordmark.id) {
    // The wordmark takes the line the system name would: the header keeps
    // its height whichever is drawn.
    image_in_box(tex.wordmark, 240.0f, ImGui::GetTextLineHeight());
  } else if (m->system_name && *m->system_name) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(t.text_muted.r, t.text_muted.g, t.text_muted.b, t.text_muted.a));
    ImGui::TextUnformatted(tr(m->system_name));
    ImGui::PopStyleColor();
  }
  ImGui::EndGroup();
  return std::max(bottom, ImGui::GetItemRectMax().y);
}

bool top_button(const char* label, float w = kButtonW) { return ImGui::Button(tr(label), ImVec2(w, kButtonH)); }

// Right of the header: the current view's controls. Returns their bottom.
float draw_header_right(LauncherModel* m, const LauncherTheme& t, float header_top) {
  // GetWindowContentRegionMax is relative to the window, so the window position is added to get
  // screen coordinates.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float y = header_top + 6.0f;
  const int view = m->view;
  if (view == LAUNCHER_VIEW_DASHBOARD) {
    const bool mods = m->mod_provider != nullptr;
    const bool assist = m->assist_available != 0;
    const bool credits = m->credits_text && *m->credits_text;
    // n must match the buttons drawn below, or the row would not end at the right edge. Four
    // buttons take 4 * 110 + 3 * 6 = 458 px.
    const int n = 1 + mods + assist + credits;
    ImGui::SetCursorScreenPos(ImVec2(right - ((n - 1) * kButtonGap + n * kButtonW), y));
    // The choice is held until the whole row is drawn, so the view changes once, after the last
    // button.
    int go = -1;
    if (top_button("Settings")) go = LAUNCHER_VIEW_SETTINGS;
    const struct {
      bool shown;
      const char* label;
      int view;
    } more[] = {{mods, "Mods", LAUNCHER_VIEW_MODS},
                {assist, "Assist Tools", LAUNCHER_VIEW_ASSIST},
                {credits, "Credits", LAUNCHER_VIEW_CREDITS}};
    for (const auto& b : more) {
      if (!b.shown) continue;
      ImGui::SameLine(0.0f, kButtonGap);
      if (top_button(b.label)) go = b.view;
    }
    if (go >= 0) launcher_model_set_view(m, go);
    return y + kButtonH;
  }
  if (view == LAUNCHER_VIEW_LOBBY) {
    char line[192];
    // The lobby gets this status text and no Back button; lobby_follow_up would undo a plain view
    // change anyway.
    launcher_lobby_mods_status(m, line, sizeof line);
    const ImVec2 ts = ImGui::CalcTextSize(line);
    ImGui::SetCursorScreenPos(ImVec2(right - ts.x, y + (kButtonH - ts.y) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(t.accent2.r, t.accent2.g, t.accent2.b, t.accent2.a));
    ImGui::TextUnformatted(line);
    ImGui::PopStyleColor();
    return y + kButtonH;
  }
  // Adds the 170 px name button and falls through to Back. It starts 286 px from the right edge
  // and ends 6 px before Back.
  if ((view == LAUNCHER_VIEW_NETPLAY || view == LAUNCHER_VIEW_NETPLAY_MODE) && m->netplay_available) {
    ImGui::SetCursorScreenPos(ImVec2(right - kButtonW - 170.0f - kButtonGap, y));
    char name[96];
    emoji_display(np_effective_name(m), name, sizeof name);
    // The label is text the player wrote, and ImGui derives ids from labels; the extra id scope
    // keeps a name from clashing with another button.
    ImGui::PushID("np_name");
    if (ImGui::Button(name[0] ? name : tr("Set player name"), ImVec2(170.0f, kButtonH))) np_open_name_modal(m);
    ImGui::PopID();
  }
  ImGui::SetCursorScreenPos(ImVec2(right - kButtonW, y));
  if (top_button("< Back")) launcher_model_set_view(m, launcher_view_back_target(view));
  return y + kButtonH;
}

void draw_header_rule(const LauncherTheme& t) {
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Corners go clockwise from the top left, so a, b, b, a fades the rule from left to right.
  const ImU32 a = col(t.accent2, 0.9f), b = col(t.accent2, 0.15f);
  dl->AddRectFilledMultiColor(p0, ImVec2(p0.x + w, p0.y + 2.0f), a, b, b, a);
  // Widest and faintest first: i = 3 grows the box by 6 px at alpha 0.017, i = 1 by 2 px at 0.05.
  // The layers add up towards the rule, under its left half only.
  for (int i = 3; i >= 1; --i) {
    const float g = 2.0f * i;
    dl->AddRectFilled(ImVec2(p0.x - g, p0.y - g), ImVec2(p0.x + w * 0.5f + g, p0.y + 2.0f + g),
                      col(t.accent2, (4 - i) * 0.05f / 3.0f), g);
  }
  // Draw list calls do not move the layout cursor, so this reserves the rule's 2 px.
  ImGui::Dummy(ImVec2(w, 2.0f));
  ImGui::Dummy(ImVec2(0.0f, 12.0f));
}

void draw_body(LauncherModel* m, const LauncherTheme& t, float width) {
  switch (m->view) {
    case LAUNCHER_VIEW_DASHBOARD: draw_dashboard(m, t, width); break;
    case LAUNCHER_VIEW_SETTINGS: draw_settings(m, t); break;
    case LAUNCHER_VIEW_CONTROLLER:
      // Without a matching panel the body stays empty; a missing profile passes a null list to the
      // lookup.
      if (const LauncherPanel* p =
              find_composed(m->profile ? m->profile->panels_controller : nullptr, "controller_config", m))
        p->draw(m, t);
      break;
    case LAUNCHER_VIEW_NETPLAY:
      draw_netplay(m, t);
      // After the page's pump: this frame's lobby error becomes its line.
      np_ingest_last_error(m, m->netplay_available ? m->netplay : nullptr);
      break;
    case LAUNCHER_VIEW_MODS: draw_mods_page(m, t); break;
    case LAUNCHER_VIEW_ASSIST: draw_assist_tools(m, t); break;
    case LAUNCHER_VIEW_CREDITS: draw_credits_page(m, t); break;
    case LAUNCHER_VIEW_LOBBY:
      draw_lobby(m, t);
      // As on the netplay page, this follows the page's drawing, and null replaces the callbacks
      // while netplay is unavailable.
      np_ingest_last_error(m, m->netplay_available ? m->netplay : nullptr);
      break;
    case LAUNCHER_VIEW_NETPLAY_MODE: draw_netplay_mode_page(m, t); break;
    case LAUNCHER_VIEW_SIGNIN: draw_signin_page(m, t); break;
    default: break;
  }
}

// Runs for every view, after the body's child has ended, so popup ids are formed in the launcher
// window's scope and not the child's.
void draw_modals(LauncherModel* m, const LauncherTheme& t) {
  draw_setup_wizard_modal(m, t);
  draw_bios_switch_modal(m, t);
  draw_bios_play_modal(m, t);
  draw_pgo_modal(m, t);
  draw_fmv_timing_modal(m, t);
  draw_file_browser_modal(m, t);
  draw_skip_launcher_modal(m, t);
  draw_netplay_player_modal(m, t);
  draw_network_settings_modal(m, t);
  draw_netplay_host_modal(m, t);
  draw_join_lobby_modal(m, t);
  draw_netplay_direct_modal(m, t);
  draw_netplay_automatch_modal(m, t);
  draw_moderation_modal(m, t);
  draw_netplay_report_modal(m, t);
  draw_restore_defaults_modal(m, t);
  if (m->tpak_ports > 0) draw_tpak_modal(m, t);
}

}  // namespace

// Repeated steps end at the dashboard: sign-in leads to the mode page, and the mode page to the
// dashboard, which maps to itself.
int launcher_view_back_target(int view) {
  return view == LAUNCHER_VIEW_NETPLAY || view == LAUNCHER_VIEW_SIGNIN ? LAUNCHER_VIEW_NETPLAY_MODE
                                                                       : LAUNCHER_VIEW_DASHBOARD;
}

// A null model counts as having no provider. snprintf cuts long text to out_size and terminates
// it.
void launcher_lobby_mods_status(const LauncherModel* m, char* out, size_t out_size) {
  if (!out || !out_size) return;
  const VantleLauncherCModProvider* p = m ? m->mod_provider : nullptr;
  if (!p) {
    snprintf(out, out_size, "%s", tr("LOBBY"));
    return;
  }
  int enabled = 0;
  char first[128] = "";
  // A provider lacking either callback leaves the count at 0 and so gets the vanilla line.
  if (p->feature_count && p->feature_get) {
    const int n = p->feature_count(p->ctx);
    for (int i = 0; i < n; ++i) {
      VantleLauncherCModFeature f;
      // Cleared for each feature, so a field the provider does not fill reads as zero and not as
      // the previous feature's value.
      memset(&f, 0, sizeof f);
      if (!p->feature_get(p->ctx, i, &f) || !f.enabled) continue;
      // The name is filled by the provider; ending it here bounds the %s below.
      f.name[sizeof f.name - 1] = '\0';
      if (enabled++ == 0) snprintf(first, sizeof first, "%s", f.name);
    }
  }
  // With three features enabled and "A" first, the line reads "Mods: A +2 more"; disabled ones are
  // not counted.
  if (enabled == 0) snprintf(out, out_size, "%s", tr("Mods: vanilla match"));
  else if (enabled == 1) snprintf(out, out_size, "Mods: %s", first);
  else snprintf(out, out_size, "Mods: %s +%d more", first, enabled - 1);
}

extern "C" void draw_ui(LauncherModel* m, const LauncherTheme& t, float width) {
  if (!m) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Position and size apply to the next Begin, so they must be set before it. Following the
  // viewport each frame keeps the window full-size after a resize.
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  draw_backdrop(t);
  // NoBackground lets the backdrop show through, and NoBringToFrontOnFocus keeps a click on this
  // full-screen window from raising it over others.
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoBackground);
  // Comes before the header, so header and body both see the corrected view.
  lobby_follow_up(m);

  // Read before the left half moves the cursor, so both halves measure from the same top.
  const float header_top = ImGui::GetCursorScreenPos().y;
  const float left_bottom = draw_header_left(m, t);
  const float right_bottom = draw_header_right(m, t, header_top);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x,
                                   std::max(left_bottom, right_bottom)));
  draw_header_rule(t);

  // Leaves 92 px below the body: 500 px available gives 408. With 150 the floor of 80 applies, and
  // what follows is pushed further down.
  const float body_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - 92.0f);
  ImGui::BeginChild("body", ImVec2(0.0f, body_h), false, ImGuiWindowFlags_NoBackground);
  draw_body(m, t, width);
  // ImGui requires EndChild and End whatever their Begin calls returned, so neither is
  // conditional.
  ImGui::EndChild();

  draw_footer(m, t);
  draw_modals(m, t);
  ImGui::End();
}
