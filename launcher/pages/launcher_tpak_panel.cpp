// The Transfer Pak tiles and modal. Cartridge titles, trainer names and file
// names come from outside: they are drawn as data, never as formats or ids.
// State owned: g_tpak_open_req and g_tpak_modal_slot (see the header).
// UI thread only.
#include "launcher/pages/launcher_tpak_panel.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/pages/launcher_game_panels.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/theme/launcher_widgets.h"

// A tile only records a request here, because it runs inside its own ID scopes and child window.
// ImGui ties a popup to the ID stack where it is opened, so draw_tpak_modal makes both the
// OpenPopup and the BeginPopupModal call.
int g_tpak_open_req = -1;
int g_tpak_modal_slot = -1;

namespace {

// The calls to launcher_pick_file pass the length of these arrays as a literal 2, so adding a
// pattern means changing that number too.
const char* const kGbPatterns[] = {"*.gb", "*.gbc"};
const char* const kSavPatterns[] = {"*.sav", "*.srm"};
const char* const kCid[] = {"tpc0", "tpc1", "tpc2", "tpc3"};
const char* const kPid[] = {"tpp0", "tpp1", "tpp2", "tpp3"};

const char* tr(const char* text) { return launcher_i18n_text(text); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The gate for every per-port array access here: it rejects a null model, the -1 that means no
// port, anything past the four array slots, and ports beyond the model's own count. With
// tpak_ports at 2, port 2 fails.
bool valid_port(const LauncherModel* m, int port) {
  return m && port >= 0 && port < 4 && port < m->tpak_ports;
}

bool has_cart(const LauncherModel* m, int port) { return valid_port(m, port) && m->settings.tpak_rom[port][0]; }

// Copies at most size bytes, so a fixed-size field filled to its last byte without a terminator is
// still read within its bounds.
std::string field(const char* s, size_t size) { return std::string(s, strnlen(s, size)); }

void centred(const LauncherColor& c, const std::string& text) {
  const float w = ImGui::CalcTextSize(text.c_str()).x, avail = ImGui::GetContentRegionAvail().x;
  // Text at least as wide as the space keeps the cursor at the left edge. With 200 available, an
  // 80-pixel text moves right by 60.
  if (w < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) * 0.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// The model changes only when the picker reports a choice; otherwise the port keeps the cartridge
// it had.
void pick_rom(LauncherModel* m, int slot) {
  char path[512];
  if (launcher_pick_file("Select Game Boy cartridge", kGbPatterns, 2, "Game Boy cartridge (.gb .gbc)", path,
                         sizeof path))
    launcher_model_set_tpak_rom(m, slot, path);
}

// cart_picture yields 0 to 4 for any input, so the carts array must hold at least five textures.
const LauncherTexture& picture(const LauncherModel* m, int port) {
  return launcher_ui_textures().carts[tpak_panel::cart_picture(m, port)];
}

}  // namespace

namespace tpak_panel {

int cart_picture(const LauncherModel* m, int port) {
  if (!has_cart(m, port) || !m->tpak_info_valid[port]) return 0;
  // The kind comes from cartridge data and ends up as a texture index, so a value outside 1 to 4,
  // such as 7, falls back to 0.
  const int kind = m->tpak_info[port].kind;
  return kind >= 1 && kind <= 4 ? kind : 0;
}

std::string cart_label(const LauncherModel* m, int port) {
  if (!has_cart(m, port)) return "";
  if (m->tpak_info_valid[port]) {
    const std::string title = field(m->tpak_info[port].title, sizeof m->tpak_info[port].title);
    // A readable cartridge can still have an empty title; it then falls through to the file name,
    // so an inserted cartridge does not depend on its title for a label.
    if (!title.empty()) return title;
  }
  return game_panels::file_part(field(m->settings.tpak_rom[port], 512).c_str());
}

std::string trainer_line(const LauncherModel* m, int port) {
  if (!valid_port(m, port) || !m->tpak_info_valid[port]) return "No save data";
  const LauncherTpakInfo& info = m->tpak_info[port];
  const std::string name = field(info.trainer_name, sizeof info.trainer_name);
  const std::string id = field(info.trainer_id, sizeof info.trainer_id);
  // The name decides: an ID without a name still counts as no save data, while a name without an
  // ID gets the shorter line.
  if (name.empty()) return "No save data";
  char buf[80];
  if (id.empty()) snprintf(buf, sizeof buf, "Trainer %s", name.c_str());
  else snprintf(buf, sizeof buf, "Trainer %s  \xC2\xB7  ID %s", name.c_str(), id.c_str());
  return buf;
}

std::string save_label(const LauncherModel* m, int port) {
  if (!valid_port(m, port) || !m->settings.tpak_save[port][0]) return "Default (runtime chooses)";
  return game_panels::file_part(field(m->settings.tpak_save[port], 512).c_str());
}

}  // namespace tpak_panel

using namespace tpak_panel;

// Draws one port's tile. Clicking the picture or the button does the same thing: it leaves the
// port number in g_tpak_open_req for draw_tpak_modal to pick up.
void draw_tpak_tile(LauncherModel* m, const LauncherTheme& t, int port) {
  if (!valid_port(m, port)) return;
  char caption[32];
  // The translation is looked up whole; it is never used as a format.
  snprintf(caption, sizeof caption, "TRANSFER PAK %d", port + 1);
  // Keeps the identical widget names of the four tiles apart. The early return sits before this
  // push, so the PopID at the end always matches it.
  ImGui::PushID(port);
  eyebrow_tracked(tr(caption));
  const float w = ImGui::GetContentRegionAvail().x;
  // The picture is drawn first, then the cursor returns here so that an invisible button of the
  // same 66-pixel height lies over it and makes the whole strip clickable.
  const ImVec2 at = ImGui::GetCursorPos();
  image_fit_centered(picture(m, port), 60.0f, 66.0f, w);
  ImGui::SetCursorPos(at);
  // ImGui does not accept an invisible button of zero width, hence the minimum of 1 when the tile
  // has no room.
  if (ImGui::InvisibleButton("cart_hit", ImVec2(std::max(1.0f, w), 66.0f))) g_tpak_open_req = port;
  const bool cart = has_cart(m, port);
  centred(cart ? t.text : t.text_muted, cart ? cart_label(m, port) : std::string(tr("Empty")));
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  if (ImGui::Button(tr(cart ? "Configure" : "Insert..."), ImVec2(w, 28.0f))) g_tpak_open_req = port;
  ImGui::PopID();
}

void panel_tpak_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m || m->tpak_ports <= 0) return;
  const int n = std::min(4, (int)m->tpak_ports);
  const float gap = t.space_sm;
  // The gaps come off before dividing: with 824 pixels, four ports and a gap of 8, each tile gets
  // (824 - 24) / 4 = 200.
  const float w = (ImGui::GetContentRegionAvail().x - (float)(n - 1) * gap) / (float)n;
  for (int p = 0; p < n; ++p) {
    if (p) ImGui::SameLine(0.0f, gap);
    ImGui::PushID(kCid[p]);
    // The group makes the whole tile one item, so the SameLine of the next pass places its
    // neighbour beside it.
    ImGui::BeginGroup();
    launcher_begin_auto_child(kPid[p], w);
    draw_tpak_tile(m, t, p);
    launcher_end_auto_child();
    ImGui::EndGroup();
    ImGui::PopID();
  }
}

void draw_tpak_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // The request is cleared as it is taken, so OpenPopup runs once per click and not on each frame
  // the modal stays up.
  if (g_tpak_open_req >= 0) {
    g_tpak_modal_slot = g_tpak_open_req;
    g_tpak_open_req = -1;
    ImGui::OpenPopup("Transfer Pak");
  }
  ImGui::SetNextWindowSize(ImVec2(440.0f, 0.0f), ImGuiCond_Appearing);
  if (!ImGui::BeginPopupModal("Transfer Pak", nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove))
    return;
  // A local copy, since Done resets g_tpak_modal_slot while the rest of the frame is still being
  // drawn.
  const int slot = g_tpak_modal_slot;
  // The model's port count can drop while the modal is open. Closing here protects the array
  // accesses below, and EndPopup is still due because BeginPopupModal returned true.
  if (!valid_port(m, slot)) {
    g_tpak_modal_slot = -1;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  char title[48];
  snprintf(title, sizeof title, "TRANSFER PAK  \xC2\xB7  PORT %d", slot + 1);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t.accent2));
  ImGui::TextUnformatted(title);
  ImGui::PopStyleColor();
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  image_fit_centered(picture(m, slot), 132.0f, 138.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  const float full = ImGui::GetContentRegionAvail().x;
  if (!has_cart(m, slot)) {
    centred(t.text_muted, "No cartridge inserted");
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    if (ImGui::Button(tr("Insert cartridge..."), ImVec2(full, 32.0f))) pick_rom(m, slot);
  } else {
    centred(t.text, cart_label(m, slot));
    centred(t.text_muted, trainer_line(m, slot));
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    if (ImGui::Button(tr("Change cartridge..."), ImVec2(full, 32.0f))) pick_rom(m, slot);
    if (ImGui::Button(tr("Remove cartridge"), ImVec2(full, 28.0f))) launcher_model_clear_tpak(m, slot);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
    ImGui::TextUnformatted("Battery save");
    ImGui::PopStyleColor();
    char cut[128];
    elide_left(save_label(m, slot).c_str(), ImGui::GetContentRegionAvail().x, cut, sizeof cut);
    ImGui::TextUnformatted(cut);
    const float bw = (ImGui::GetContentRegionAvail().x - t.space_sm) * 0.5f;
    char path[512];
    // The order of the && matters: the picker opens only on the frame the button is clicked, and
    // the save is set only if a file was chosen.
    if (ImGui::Button(tr("Browse save..."), ImVec2(bw, 26.0f)) &&
        launcher_pick_file("Select battery save", kSavPatterns, 2, "Battery save (.sav)", path, sizeof path))
      launcher_model_set_tpak_save(m, slot, path);
    ImGui::SameLine(0.0f, t.space_sm);
    // An empty path stands for no chosen save, which save_label words as the default.
    if (ImGui::Button(tr("Use default"), ImVec2(bw, 26.0f))) launcher_model_set_tpak_save(m, slot, "");
  }
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  if (ImGui::Button(tr("Done"), ImVec2(full, 30.0f))) {
    g_tpak_modal_slot = -1;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}
