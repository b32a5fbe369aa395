// The player cards and the input-source items. Pad names come from the
// devices and from input.ini: they are drawn as data, and an item's id is
// its pad's GUID, never its name, so two pads of the same name stay apart.
// State owned: none. UI thread only.
#include "launcher/pages/launcher_player_panels.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/theme/launcher_widgets.h"

namespace {

const char* tr(const char* text) { return launcher_i18n_text(text); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c) { return ImGui::ColorConvertFloat4ToU32(v4(c)); }

// Falls back to an empty string when the model, profile or code is null, so is_sys can hand the
// result to strcmp unchecked and match none of the named systems.
const char* system_id(const LauncherModel* m) { return m && m->profile && m->profile->code ? m->profile->code : ""; }
bool is_sys(const LauncherModel* m, const char* id) { return strcmp(system_id(m), id) == 0; }

// Null, empty and the exact word "Gamepad" all become "Controller"; other names pass through
// unchanged.
std::string shown_name(const char* name) {
  if (!name || !*name || strcmp(name, "Gamepad") == 0) return "Controller";
  return name;
}

// Unchecked read: callers have tested the model and kept the player in 0..7. The menu below stores
// 0 for none, 1 for the keyboard and 2 for a gamepad.
int source_of(const LauncherModel* m, int player) { return m->settings.player_source[player]; }

}  // namespace

namespace player_panels {

// n cards of 300 need n * 300 + (n - 1) * gap pixels, so one gap is added to the available width
// before dividing by card plus gap. With 940 wide, a gap of 16 and four cards, 956 / 316 gives 3
// columns, each (940 - 32) / 3 = 302.7 wide.
CardLayout card_layout(float avail_w, float gap, int count) {
  count = std::clamp(count, 1, 8);
  int cols = (int)((gap + avail_w) / (300.0f + gap));
  // The cards cap the columns, so two cards in a 940 wide area share it at 462 each instead of
  // leaving a third column empty. A width under 300 still gets one column.
  cols = std::clamp(cols, 1, count);
  float w = (avail_w - (float)(cols - 1) * gap) / (float)cols;
  if (w < 1.0f) w = avail_w;
  return {cols, w};
}

// Asks the host for the launch slot first, then looks the local name up in the member list, and
// answers 1 when neither gives a result.
int netplay_number(const LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* np = m ? m->netplay : nullptr;
  if (!np || !np->ctx) return 1;
  if (np->fill_launch) {
    VantleLauncherCNetplayLaunch launch;
    // Zeroed so that a host which reports success without filling the struct leaves valid at 0 and
    // the name lookup still runs.
    memset(&launch, 0, sizeof launch);
    if (np->fill_launch(np->ctx, &launch) && launch.valid && launch.local_slot >= 0) return launch.local_slot + 1;
  }
  std::string local;
  // The name typed in the settings wins over the host's player_name, which is asked only when the
  // setting is empty. At most 64 characters are read, terminated or not.
  if (m->settings.netplay_name[0]) local.assign(m->settings.netplay_name, strnlen(m->settings.netplay_name, 64));
  else if (np->player_name) {
    const char* n = np->player_name(np->ctx);
    if (n) local = n;
  }
  if (local.empty() || !np->member_count || !np->member_get) return 1;
  const int count = np->member_count(np->ctx);
  // The count comes from the host, so at most 64 members are visited; a negative count visits
  // none.
  for (int i = 0; i < count && i < 64; ++i) {
    VantleLauncherCNetplayMember mem;
    memset(&mem, 0, sizeof mem);
    if (!np->member_get(np->ctx, i, &mem)) continue;
    // The host filled this array; forcing the last byte to zero bounds the string comparison
    // below.
    mem.display_name[sizeof mem.display_name - 1] = '\0';
    // The first member with the local name decides. Seat 2 shows as 3; with a negative seat the
    // list position is used, so index 1 shows as 2.
    if (mem.display_name[0] && local == mem.display_name) return (mem.seat >= 0 ? mem.seat : i) + 1;
  }
  return 1;
}

// Gathers pads from up to three sources through the add lambda. The first entry for a GUID wins,
// so the order of the blocks decides which name and connection state are shown.
std::vector<Candidate> candidates(const LauncherModel* m, int player, const LauncherPad* pads, int pad_count) {
  std::vector<Candidate> out;
  if (!m || player < 0 || player > 7) return out;
  // With a null array the count drops to zero, so neither the lookup nor the last loop touches it.
  if (!pads) pad_count = 0;
  // Returns a pointer into the caller's array, or null when no open pad has this GUID.
  auto open_pad = [&](const std::string& guid) -> const LauncherPad* {
    for (int i = 0; i < pad_count; ++i)
      if (guid == std::string(pads[i].guid, strnlen(pads[i].guid, sizeof pads[i].guid))) return &pads[i];
    return nullptr;
  };
  // Drops a pad without a GUID, a GUID already listed and anything past 32 entries, then replaces
  // a missing or generic name before storing.
  auto add = [&](Candidate c) {
    if (c.guid.empty() || out.size() >= 32) return;
    for (const Candidate& e : out)
      if (e.guid == c.guid) return;
    c.name = shown_name(c.name.c_str());
    out.push_back(std::move(c));
  };
  const bool psx = is_sys(m, "psx");
  if (psx) {
    const int known = launcher_binds_psx_known_count();
    for (int k = 0; k < known && k < 256; ++k) {
      char guid[40] = {}, name[64] = {};
      if (!launcher_binds_psx_known_at(k, guid, sizeof guid, name, sizeof name)) continue;
      guid[sizeof guid - 1] = '\0';
      name[sizeof name - 1] = '\0';
      // Entered as disconnected first; the lookup in the open pads then supplies the connection
      // state and the instance.
      Candidate c{guid, name, 0, false};
      if (const LauncherPad* p = open_pad(c.guid)) {
        c.connected = true;
        c.instance = p->id;
        const std::string pn(p->name, strnlen(p->name, sizeof p->name));
        // A custom name is kept. Otherwise the device's own name replaces the remembered one,
        // unless it is empty or just "Gamepad".
        if (!launcher_binds_psx_name_is_custom(guid) && !pn.empty() && pn != "Gamepad") c.name = pn;
      }
      add(c);
    }
    const char* own = m->settings.pad_guid[player];
    // Keeps the player's current pad in the list even when it is unplugged and not among the
    // remembered ones. If it was already added, the duplicate check drops it.
    if (source_of(m, player) == 2 && own[0]) {
      Candidate c;
      c.guid.assign(own, strnlen(own, 40));
      c.name.assign(m->pad_name[player], strnlen(m->pad_name[player], 64));
      if (const LauncherPad* p = open_pad(c.guid)) {
        c.connected = true;
        c.instance = p->id;
      } else {
        c.instance = m->pad_instance_id[player];
      }
      add(c);
    }
  }
  // On PSX this appends just the open pads not listed yet; on other systems it builds the whole
  // list.
  for (int i = 0; i < pad_count; ++i) {
    Candidate c;
    c.guid.assign(pads[i].guid, strnlen(pads[i].guid, sizeof pads[i].guid));
    c.name.assign(pads[i].name, strnlen(pads[i].name, sizeof pads[i].name));
    c.instance = pads[i].id;
    c.connected = true;
    add(c);
  }
  return out;
}

// A GUID counts as taken only while its player is visible and set to a gamepad, so one left in the
// settings of a player now on the keyboard blocks nobody.
bool guid_taken(const LauncherModel* m, int player, const std::string& guid) {
  const int visible = std::clamp(launcher_model_visible_player_count(m), 0, 8);
  for (int q = 0; q < visible; ++q) {
    if (q == player || source_of(m, q) != 2) continue;
    if (guid == std::string(m->settings.pad_guid[q], strnlen(m->settings.pad_guid[q], 40))) return true;
  }
  return false;
}

}  // namespace player_panels

using namespace player_panels;

// Draws items into the combo its caller has open. A click goes straight to the model, and the
// bindings are refreshed afterwards where the system needs it.
void draw_source_selectables(LauncherModel* m, int player) {
  if (!m || player < 0 || player > 7) return;
  const bool psx = is_sys(m, "psx"), snes = is_sys(m, "snes"), n64 = is_sys(m, "n64");
  const int src = source_of(m, player);
  if (ImGui::Selectable(tr("None"), src == 0)) {
    launcher_model_set_source(m, player, 0, LAUNCHER_PAD_NONE, nullptr, nullptr);
    if (psx) launcher_binds_refresh(m);
  }
  // Just the first player can get the mouse. Both entries stand for source 1 and differ in
  // mouse_enabled, so the highlight tests both values.
  if (player == 0 && m->mouse_available) {
    if (ImGui::Selectable(tr("Keyboard + Mouse"), src == 1 && m->settings.mouse_enabled))
      launcher_model_set_mouse_source(m, 1);
    if (ImGui::Selectable(tr("Keyboard"), src == 1 && !m->settings.mouse_enabled)) launcher_model_set_mouse_source(m, 0);
  } else if (ImGui::Selectable(tr("Keyboard"), src == 1)) {
    launcher_model_set_source(m, player, 1, LAUNCHER_PAD_NONE, nullptr, nullptr);
    if (psx) launcher_binds_refresh(m);
  }
  const std::vector<Candidate> list = candidates(m, player, launcher_ui_pads(), launcher_ui_pad_count());
  if (list.empty()) {
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
    ImGui::Selectable(tr("(no gamepad connected)"), false, ImGuiSelectableFlags_Disabled);
    ImGui::PopStyleVar();
    return;
  }
  const std::string own(m->settings.pad_guid[player], strnlen(m->settings.pad_guid[player], 40));
  for (const Candidate& c : list) {
    char label[96];
    if (c.connected) snprintf(label, sizeof label, "%s", c.name.c_str());
    else snprintf(label, sizeof label, "%s %s", c.name.c_str(), tr("(disconnected)"));
    const bool taken = guid_taken(m, player, c.guid);
    ImGui::PushID(c.guid.c_str());
    // The GUID pushed above is the id; the name is drawn over the item as
    // text, so "##" or "%" in a pad's name stays part of what is shown.
    const ImVec2 text = ImGui::CalcTextSize(label);
    // The hidden label has no text to size the item, so the measured text height is passed in;
    // width 0 spans the row. Testing the source as well as the GUID keeps an old GUID from being
    // highlighted while the keyboard is in use.
    const bool chosen = ImGui::Selectable("##pad", src == 2 && own == c.guid, taken ? ImGuiSelectableFlags_Disabled : 0,
                                          ImVec2(0.0f, text.y));
    // Must directly follow the Selectable, because ImGui reports the rectangle of the last item.
    const ImVec2 at = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(taken ? ImGuiCol_TextDisabled : ImGuiCol_Text), label);
    ImGui::PopID();
    if (chosen && !taken) {
      // The new pad is stored before the profile calls below, which receive the player but no
      // GUID.
      launcher_model_set_source(m, player, 2, c.instance, c.name.c_str(), c.guid.c_str());
      if (psx) {
        launcher_binds_apply_psx_pad_profile(m, player);
        launcher_binds_refresh(m);
      } else if (snes) {
        // This call takes the player counted from 1, while the PSX one takes the index from 0.
        launcher_binds_apply_snes_pad_profile(m, player + 1, 0);
        launcher_binds_refresh(m);
      } else if (n64) {
        launcher_binds_refresh(m);
      }
    }
  }
}

// Draws one card in an auto-height child. The child and the pushed id are closed at the end, so an
// early return added in between would unbalance ImGui's stacks.
void draw_player_panel(LauncherModel* m, const LauncherTheme& t, int player, float width) {
  if (!m || player < 0 || player > 7) return;
  char caption[40];
  // With netplay offered, the first card shows the netplay seat instead of its own position, for
  // example "PLAYER 3 / NETPLAY" for slot 2.
  if (player == 0 && m->netplay_available)
    snprintf(caption, sizeof caption, "%s %d / %s", tr("PLAYER"), netplay_number(m), tr("NETPLAY"));
  else
    snprintf(caption, sizeof caption, "%s %d", tr("PLAYER"), player + 1);
  char id[16];
  snprintf(id, sizeof id, "player%d", player);
  launcher_begin_auto_child(id, width);
  ImGui::PushID(player);
  eyebrow_tracked(caption);

  const LauncherTextures& tex = launcher_ui_textures();
  const LauncherSystemProfile* p = m->profile;
  const int src = m->settings.player_source[player];
  const int mode = m->settings.pad_mode[player];
  const bool variants = p && p->pad_modes && p->pad_mode_count > 0;
  const LauncherTexture* pic = &tex.pad;
  // The two specific pictures are used only when the profile has both. A keyboard player without
  // profile modes gets the digital one; otherwise mode 2 means digital and every other mode
  // analog.
  if (p && p->pad_picture_analog && p->pad_picture_digital) {
    if (src == 1 && !variants) pic = &tex.pad_digital;
    else pic = mode == 2 ? &tex.pad_digital : &tex.pad_analog;
  }
  image_fit_centered(*pic, 120.0f, 78.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));

  if (m->pad_modes_available && m->pad_mode_choice) {
    // Default pair of modes, replaced by the profile's own list when it has one. The lists hold 8
    // entries, hence the min below.
    int n = 2;
    int ids[8] = {1, 2};
    const char* labels[8] = {"Analog", "D-Pad"};
    if (variants) {
      n = std::min(8, (int)p->pad_mode_count);
      for (int i = 0; i < n; ++i) {
        ids[i] = p->pad_modes[i].id;
        labels[i] = p->pad_modes[i].name ? p->pad_modes[i].name : "";
      }
    }
    // Equal segments with 4 pixels between them: two modes in 268 pixels get (268 - 4) / 2 = 132
    // each.
    const float seg = (ImGui::GetContentRegionAvail().x - (float)(n - 1) * 4.0f) / (float)n;
    for (int i = 0; i < n; ++i) {
      if (i) ImGui::SameLine(0.0f, 4.0f);
      // Mode 1 of the default pair is greyed for a keyboard player. The button is still drawn, and
      // its click is ignored below.
      const bool off = ids[i] == 1 && src == 1 && !variants;
      const bool cur = ids[i] == mode;
      // Each of the three branches pushes exactly four colours, which the single PopStyleColor(4)
      // relies on.
      if (off) {
        for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
          ImGui::PushStyleColor(c, v4(t.frame));
        ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
      } else if (cur) {
        for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
          ImGui::PushStyleColor(c, v4(t.accent));
        ImGui::PushStyleColor(ImGuiCol_Text, v4(t.accent_text));
      } else {
        ImGui::PushStyleColor(ImGuiCol_Button, v4(t.frame));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(t.frame_hover));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(t.accent));
        ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text));
      }
      // The index scope keeps the buttons apart even if two modes carry the same label.
      ImGui::PushID(i);
      const bool click = ImGui::Button((std::string(tr(labels[i])) + "##mode").c_str(), ImVec2(seg, 28.0f));
      ImGui::PopID();
      ImGui::PopStyleColor(4);
      if (click && !off) launcher_model_set_pad_mode(m, player, ids[i]);
    }
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
  }

  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  if (launcher_begin_combo("##src", tr(launcher_model_player_src_label(m, player)))) {
    draw_source_selectables(m, player);
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, 4.0f));

  const float small = t.space_sm;
  if (ImGui::Button(tr("Configure"), ImVec2((ImGui::GetContentRegionAvail().x - small) * 0.5f, 32.0f)))
    launcher_model_open_config(m, player);
  ImGui::SameLine(0.0f, small);
  // True for any assigned source, the keyboard included; whether a gamepad is plugged in is not
  // looked at here.
  const bool connected = src != 0;
  const char* text = tr(connected ? "connected" : "not assigned");
  const float lh = ImGui::GetTextLineHeight();
  // The 18 extra pixels are the 10 wide dot and the 8 pixel gap after it. Text 60 wide makes a
  // block of 78, which in 130 remaining pixels is shifted by 26 to sit centred.
  const float block = ImGui::CalcTextSize(text).x + 18.0f;
  const float rest = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (rest - block) * 0.5f));
  // Centres the text line on the 32 pixel high button beside it: a 16 pixel line moves down by 8.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 0.5f * (32.0f - lh));
  const ImVec2 s = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(s.x + 5.0f, s.y + 0.5f * lh);
  if (connected) dl->AddCircleFilled(c, 5.0f, u32(t.ok));
  else dl->AddCircle(c, 5.0f, u32(t.text_muted), 0, 1.5f);
  // Draw-list shapes do not advance the cursor, so this reserves the dot's space.
  ImGui::Dummy(ImVec2(10.0f, lh));
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(connected ? t.ok : t.text_muted));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopID();
  launcher_end_auto_child();
}

void panel_controller_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m || m->hide_controller_panel) return;
  // At least one card is drawn, even when the model reports no visible player.
  const int count = std::clamp(launcher_model_visible_player_count(m), 1, 8);
  const float gap = t.space_md;
  const CardLayout lay = card_layout(ImGui::GetContentRegionAvail().x, gap, count);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  for (int i = 0; i < count; ++i) {
    char id[16];
    snprintf(id, sizeof id, "pc%d", i);
    // The card's own child is as tall as its content; the group keeps the
    // row layout.
    ImGui::PushID(id);
    ImGui::BeginGroup();
    draw_player_panel(m, t, i, lay.card_w);
    ImGui::EndGroup();
    ImGui::PopID();
    if (i + 1 < count) {
      // With three columns, cards 0 and 1 are followed by SameLine and card 2 by a vertical gap.
      // The last card adds neither.
      if ((i + 1) % lay.cols != 0) ImGui::SameLine(0.0f, gap);
      else ImGui::Dummy(ImVec2(0.0f, gap));
    }
  }
  ImGui::PopStyleColor();
}
