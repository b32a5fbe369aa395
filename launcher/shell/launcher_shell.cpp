// The shell's own views: the dashboard's panel layout, the footer with PLAY
// and its pre-launch steps and the lobby browser's and room's actions, the
// mods, credits and sign-in pages with the ROM patch box, and the BIOS,
// optimisation, file-browser, skip, network, join, moderation and restore
// dialogs. State owned: the two fill-height hints the dashboard gives the
// game and save panels for the frame, the content heights its two columns
// had last frame (a column that follows its content is sized from them) and
// when the sign-in page started waiting for the browser. Each dialog opens
// while its model flag is set and closes in the frame the flag is cleared;
// nothing launches unless the BIOS, the ROM patch and the mod plan are all
// settled.
#include "launcher/shell/launcher_shell.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cfloat>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_panels.h"
#include "launcher/shell/launcher_views.h"
#include "launcher/theme/launcher_widgets.h"

namespace {

// Hints for the panel being drawn: draw_dashboard raises one just before the panel's draw call and
// drops it right after, so the accessors answer true only from inside that call.
bool s_game_fills = false;
bool s_save_fills = false;
float s_column_h[2] = {0.0f, 0.0f};  // dash_l, dash_r

const char* tr(const char* s) { return launcher_i18n_text(s); }


// alpha_scale multiplies the colour's own alpha, so a translucent theme colour becomes fainter
// still.
ImU32 u32(const LauncherColor& c, float alpha_scale = 1.0f) {
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// The label keeps its place and size while disabled. The result is masked with enabled, so callers
// can act on it without a second test.
bool disabled_button(const char* label, const ImVec2& size, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool hit = ImGui::Button(label, size);
  if (!enabled) ImGui::EndDisabled();
  return hit && enabled;
}

// Call it directly after the item it explains, since it asks about the last item. Without
// AllowWhenDisabled, ImGui reports a disabled item as not hovered and the text would never show.
void tooltip_when_disabled(bool enabled, const char* text) {
  if (!enabled && text && *text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", text);
}

// The modal `name` while `flag` is set: opened and centred when the flag
// rises, closed in the frame the flag falls. width > 0 fixes the width.
bool begin_flag_modal(const char* name, bool flag, float width = 0.0f) {
  // OpenPopup runs only while the popup is closed, so an open dialog is not reopened each frame. A
  // true result obliges the caller to call EndPopup; after false the popup has already been ended
  // or was never begun.
  if (flag && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (width > 0.0f) ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  // The popup has to be begun once more after the flag falls, because CloseCurrentPopup acts on
  // the popup being drawn. Clearing the flag inside a dialog therefore closes it on the next pass.
  if (!flag) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  return true;
}

const char* media_noun(const LauncherModel* m) {
  return m->profile && m->profile->media_noun && *m->profile->media_noun ? m->profile->media_noun : "ROM";
}

void draw_panel(const LauncherPanel* p, LauncherModel* m, const LauncherTheme& t) {
  if (p && p->draw) p->draw(m, t);
}

// The panel column children of the wide dashboard.
bool begin_column(const char* id, const ImVec2& size, ImGuiWindowFlags extra = 0) {
  return ImGui::BeginChild(id, size, false, ImGuiWindowFlags_NoBackground | extra);
}

// A column whose height follows its content: as high as its content was
// last frame (full height on the first).
void begin_fit_column(const char* id, int slot, float width) {
  // A height of 0 tells BeginChild to take the rest of the available space, which is what the
  // first frame gets.
  const float h = s_column_h[slot] > 0.0f ? s_column_h[slot] : 0.0f;
  begin_column(id, ImVec2(width, h), ImGuiWindowFlags_NoScrollbar);
}
void end_fit_column(int slot) {
  // The cursor after the last item gives the content height for the next frame. The minimum of 1
  // matters: a stored 0 would be read as full height. A change in content shows with one frame's
  // delay, which is also why the column has no scrollbar.
  s_column_h[slot] = std::max(1.0f, ImGui::GetCursorPosY());
  ImGui::EndChild();
}

// "Generate & rebuild…" of the two BIOS dialogs: enabled with a medium and a
// host that can generate or rebuild; the tooltip says what is missing.
bool generate_button(LauncherModel* m) {
  const bool has_medium = m->rom_set && m->rom_path[0];
  const bool has_host = m->prepare_generate || m->rebuild;
  const bool enabled = has_medium && has_host;
  const bool hit = disabled_button(tr("Generate & rebuild\xE2\x80\xA6"), ImVec2(200.0f, 32.0f), enabled);
  // The host is checked before the medium, since choosing a disc would not help without a host
  // that can build.
  const char* why = !has_host ? "Generate is unavailable (project/SDK not found).\nLaunch from Corvane Launcher, or run "
                                "the game from its source tree (src/current)."
                    : !has_medium ? "Select a disc image first"
                                  : "Generate is unavailable.";
  tooltip_when_disabled(enabled, tr(why));
  return hit;
}

void bios_error_line(const LauncherModel* m, const LauncherTheme& t) {
  if (!m->bios_message[0]) return;
  space(6.0f);
  launcher_wrapped_in(t.warn, m->bios_message);
}


// The single gate to the netplay callbacks: null means no netplay for every caller here. Entries
// of the table are optional too, so each pointer is tested before its call.
const VantleLauncherCNetplayCallbacks* offered_table(const LauncherModel* m) {
  return m->netplay_available ? m->netplay : nullptr;
}

void set_status(LauncherModel* m, const char* text) { snprintf(m->np_status, sizeof m->np_status, "%s", text); }

// The sign-in page's wait start (ImGui seconds), negative while not waiting.
double s_signin_wait_start = -1.0;

// "Host Lobby": a disc fit for netplay and a name first, then the host
// dialog with a lobby name.
void host_action(LauncherModel* m) {
  // The checks run in the order in which the player can settle them: the disc, then the name.
  // Either failure returns before any lobby field is touched, and the host dialog stays closed.
  if (!launcher_model_netplay_disc_ok(m)) {
    const char* why = m->disc_result.message[0] ? m->disc_result.message
                                                : tr("Mount the supported .cue dump before hosting.");
    // The precision limits the read to the size of the message buffer, even if the message fills
    // it without a terminator.
    snprintf(m->np_status, sizeof m->np_status, "%.*s", static_cast<int>(sizeof m->disc_result.message), why);
    return;
  }
  const char* name = np_effective_name(m);
  if (!name || !*name) {
    np_open_name_modal(m);
    return;
  }
  // Mode 1 is LAN and direct play, so hosting there skips connecting to the lobby server.
  m->np_host_lan_only = m->np_mode == 1 ? 1 : 0;
  if (!m->np_host_lan_only) np_connect_and_list(m);
  np_refresh_host_ip(m);
  // A lobby name already present is kept. Otherwise the name "Player" gives "Player's Lobby".
  if (!m->np_lobby_name[0]) snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "%s's Lobby", name);
  m->np_host_modal_open = 1;
}

// The text field is loaded afresh from the callback table on each opening, so an edit abandoned
// earlier does not come back. Without a URL the field is empty, which disables Save in the dialog.
void network_settings_action(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  const char* url = cb && cb->default_url ? cb->default_url(cb->ctx) : nullptr;
  snprintf(m->np_lobby_url, sizeof m->np_lobby_url, "%s", url ? url : "");
  m->np_network_settings_open = 1;
}

void refresh_action(LauncherModel* m) {
  np_connect_and_list(m);
  // The selection is an index into the list, and after a reload the same index may name another
  // lobby.
  m->np_selected_lobby = -1;
}

void automatch_action(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  // -2 stands for a table that cannot tell its automatch state. State 1 means queued, so the same
  // button then leaves the queue. Otherwise more than one ruleset opens the chooser, and one or
  // none queues at once with the default.
  const int state = cb && cb->automatch_state ? cb->automatch_state(cb->ctx) : -2;
  if (state == 1) {
    if (cb->automatch_cancel) cb->automatch_cancel(cb->ctx);
  } else if (cb && cb->automatch_ruleset_count && cb->automatch_ruleset_count(cb->ctx) > 1) {
    m->np_automatch_modal_open = 1;
  } else {
    np_automatch_queue(m, "");
  }
}

const char* kRefreshTip = "Reload server lobbies and rescan LAN/Direct IP";

// The lobby browser's actions: four buttons when wide, an "Actions" menu when
// narrow.
void draw_browser_actions(LauncherModel* m, const LauncherTheme& t, float left, float R, float row_top) {
  char am_label[80];
  const char* am_tip = nullptr;
  const bool am_enabled = launcher_automatch_button(m, am_label, sizeof am_label, &am_tip);
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  const int am_state = cb && cb->automatch_state ? cb->automatch_state(cb->ctx) : -2;
  const bool direct = m->np_mode == 1;
  // The left group ends at left + 380 + 120 = 500 and the right button starts 190 before R. At the
  // limit of 708 it starts at 518, leaving a gap of 18; anything much narrower would make them
  // overlap.
  if (R - left >= 708.0f) {
    ImGui::SetCursorScreenPos(ImVec2(left, row_top));
    if (neon_cta("##np_host", tr("Host Lobby"), ImVec2(190.0f, 46.0f), true, false)) host_action(m);
    ImGui::SetCursorScreenPos(ImVec2(left + 200.0f, row_top));
    if (ImGui::Button(tr("Network Settings"), ImVec2(170.0f, 46.0f))) network_settings_action(m);
    ImGui::SetCursorScreenPos(ImVec2(left + 380.0f, row_top));
    if (ImGui::Button(tr("Refresh"), ImVec2(120.0f, 46.0f))) refresh_action(m);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr(kRefreshTip));
    ImGui::SetCursorScreenPos(ImVec2(R - 190.0f, row_top));
    if (direct) {
      if (ImGui::Button(tr("Join Direct"), ImVec2(190.0f, 46.0f))) m->np_direct_modal_open = 1;
    } else {
      // The button is drawn through the same state that launcher_automatch_button reported, so its
      // label, tooltip and enabled look agree within the frame.
      if (neon_cta("##np_automatch", am_label, ImVec2(190.0f, 46.0f), am_enabled, false) && am_enabled)
        automatch_action(m);
      if (am_tip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", am_tip);
      if (am_state == 1) {
        char waiting[48];
        // The translated text is the format string, so every translation must keep exactly one %d.
        snprintf(waiting, sizeof waiting, tr("%d waiting"), cb && cb->automatch_pool ? cb->automatch_pool(cb->ctx) : 0);
        const float w = ImGui::CalcTextSize(waiting).x;
        // R - 95 is the middle of the 190 wide button, so the count is centred 2 units below it.
        ImGui::SetCursorScreenPos(ImVec2(R - 95.0f - w * 0.5f, row_top + 46.0f + 2.0f));
        launcher_text_in(t.text_muted, waiting);
      }
    }
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(left, row_top));
  // The part after ## only makes the id distinct and is not displayed. The menu offers the same
  // actions as the wide row, through the same functions and flags, so a new action has to be added
  // in both places.
  if (ImGui::Button(tr("Actions##np_footer"), ImVec2(160.0f, 46.0f))) ImGui::OpenPopup("##netplay_footer_menu");
  if (!ImGui::BeginPopup("##netplay_footer_menu")) return;
  // The child has a fixed size, so long translations or more entries scroll instead of growing the
  // menu. EndChild has to run before EndPopup.
  ImGui::BeginChild("##np_footer_scroll", ImVec2(220.0f, 168.0f));
  if (ImGui::Selectable(tr("Host Lobby"))) host_action(m);
  if (ImGui::Selectable(tr("Network Settings"))) network_settings_action(m);
  if (ImGui::Selectable(tr("Refresh"))) refresh_action(m);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr(kRefreshTip));
  if (direct) {
    if (ImGui::Selectable(tr("Join Direct"))) m->np_direct_modal_open = 1;
  } else {
    if (ImGui::Selectable(am_label, false, am_enabled ? 0 : ImGuiSelectableFlags_Disabled) && am_enabled)
      automatch_action(m);
    if (am_tip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", am_tip);
  }
  ImGui::EndChild();
  ImGui::EndPopup();
}

// The lobby room's actions: leave, room settings or information, mods, and
// the host's PLAY.
void draw_room_actions(LauncherModel* m, const LauncherTheme& t, float left, float R, float row_top) {
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  if (!cb) return;
  LobbySnapshot snap;
  // Cleared first so that fields the snapshot leaves alone read as zero or false, which here means
  // a guest in an empty room.
  memset(&snap, 0, sizeof snap);
  np_lobby_snapshot(m, cb, &snap);
  const bool host = snap.is_host;

  ImGui::SetCursorScreenPos(ImVec2(left, row_top));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 1.0f, 1.0f));
  const bool leave = ImGui::Button(tr("Leave Lobby"), ImVec2(150.0f, 46.0f));
  // Four colours were pushed and four are popped, before the leave branch can return.
  ImGui::PopStyleColor(4);
  // The local session state goes first, then the server is told, then the view changes. Clearing
  // the listed flag makes the browser forget its earlier listing. The return matters because the
  // snapshot describes a room that has just been left.
  if (leave) {
    m->np_lan_session = 0;
    m->np_lobby_settings_open = 0;
    m->np_lobby_mods_open = 0;
    m->np_seat_count = 0;
    if (cb->leave) cb->leave(cb->ctx);
    launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY);
    np_clear_listed();
    return;
  }

  ImGui::SetCursorScreenPos(ImVec2(left + 160.0f, row_top));
  if (ImGui::Button(host ? tr("Settings") : tr("Room Info"), ImVec2(130.0f, 46.0f))) {
    // The synchronised flag is cleared before the dialog opens, so a state left from an earlier
    // opening does not count as current.
    np_clear_lobby_synced();
    m->np_lobby_settings_open = 1;
  }
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", host ? tr("Room address, match settings, and the mod plan")
                                 : tr("Room address and the settings the host chose"));
  // The button starts at 300, which is 160 + 130 and a gap of 10, so leaving it out without a mod
  // provider opens no hole in the row.
  if (m->mod_provider) {
    ImGui::SetCursorScreenPos(ImVec2(left + 300.0f, row_top));
    if (ImGui::Button(host ? tr("Mods") : tr("View Mods"), ImVec2(130.0f, 46.0f))) m->np_lobby_mods_open = 1;
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", host ? tr("Pick the mods everyone in this lobby will run")
                                   : tr("See the mods the host has enabled for this lobby"));
  }

  if (!host) {
    const char* wait = tr("Waiting for the host to start\xE2\x80\xA6");
    // Centres the text line in the 46 high row: a line height of 18 puts it 14 units down.
    ImGui::SetCursorScreenPos(ImVec2(R - 210.0f, row_top + (46.0f - ImGui::GetTextLineHeight()) * 0.5f));
    launcher_text_in(t.text_muted, wait);
    return;
  }
  // A null reason means the match can start, so this one pointer drives the button's look, the
  // click and the tooltip. Too few members is reported before missing mods.
  const char* why = snap.member_count < 2    ? tr("Waiting for another player to join")
                    : snap.mods_missing > 0 ? tr("Waiting for every player to install this lobby's mods")
                                            : nullptr;
  ImGui::SetCursorScreenPos(ImVec2(R - 210.0f, row_top));
  if (neon_cta("##lobby_play", tr("PLAY"), ImVec2(210.0f, 46.0f), why == nullptr, true) && !why)
    launcher_lobby_start(m);
  if (why && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why);
}
}  // namespace

extern "C" {

bool launcher_dashboard_game_fills(void) { return s_game_fills; }
bool launcher_dashboard_save_fills(void) { return s_save_fills; }

// Turns the round trip time into an input delay. Without rollback the time is rounded up to steps
// of 33 ms, at least one, plus 3, with a limit of 20: 0 ms gives 1 + 3 = 4 and 100 ms gives 4 + 3
// = 7. With rollback the steps below give 3 to 10, so 100 ms gives 6. A negative time counts as 0.
int launcher_lobby_input_delay(int rtt_ms, int rollback) {
  const int c = std::max(0, rtt_ms);
  if (!rollback) return std::min(std::max(1, (c + 32) / 33) + 3, 20);
  if (c < 50) return 3;
  if (c < 80) return 4;
  if (c < 120) return 6;
  if (c < 160) return 7;
  if (c < 200) return 8;
  // Unlike the steps above, this bound is inclusive: 259 ms still gives 9 and 260 ms gives 10.
  if (c <= 259) return 9;
  return 10;
}

// The window is the delay plus 4, up to 16: a delay of 6 gives 10, and from 12 on it stays at 16.
// Delays below 2 get 6, so the window is never smaller than that.
int launcher_lobby_prediction_window(int delay) { return delay < 2 ? 6 : std::min(delay + 4, 16); }

void launcher_play_disabled_tooltip(const LauncherModel* m, char* out, size_t out_size) {
  if (!out || !out_size) return;
  // Emptied first, so a null model leaves a valid empty text.
  out[0] = '\0';
  if (!m) return;
  const char* noun = media_noun(m);
  // For media kind 1 a selected file is not enough: verdicts 0 and 3 still ask for a verified one.
  // The tests run in order and only the first failing one is reported, so the player is told one
  // thing at a time.
  const bool verified = m->profile && m->profile->media_kind == 1;
  if (m->bios_required && !m->bios_ok)
    snprintf(out, out_size, "%s", tr("Select a valid BIOS first (or Use OpenBIOS when this build allows it)."));
  else if (!m->rom_set || strcmp(m->rom_size_text, "--") == 0)
    snprintf(out, out_size, "Select a valid %s first", noun);
  else if (verified && (m->disc_result.verdict == 0 || m->disc_result.verdict == 3))
    snprintf(out, out_size, "Select a verified %s first", noun);
  else if (m->job_running)
    snprintf(out, out_size, "%s", tr("Wait for the current setup job to finish"));
  else
    snprintf(out, out_size, "Select a valid %s first", noun);
}

// Gives the label, the tooltip and the enabled state from one reading of the queue, for both the
// wide button and the narrow menu. Label and tooltip are optional outputs. Without a callback
// table the label is still written, and the result is false.
bool launcher_automatch_button(const LauncherModel* m, char* label, size_t label_size, const char** tooltip) {
  const VantleLauncherCNetplayCallbacks* cb = m ? offered_table(m) : nullptr;
  const bool offered = cb && cb->automatch_available && cb->automatch_available(cb->ctx);
  const int state = cb && cb->automatch_state ? cb->automatch_state(cb->ctx) : -2;
  const int pool = cb && cb->automatch_pool ? cb->automatch_pool(cb->ctx) : 0;
  char raw[64];
  if (state == 1) {
    // A negative time counts as 0. 75 seconds are shown as 1:15.
    const int secs = std::max(0, cb->automatch_queued_secs ? cb->automatch_queued_secs(cb->ctx) : 0);
    snprintf(raw, sizeof raw, "\xE2\x9A\xA1 %s %d:%02d", tr("Queued"), secs / 60, secs % 60);
  } else {
    snprintf(raw, sizeof raw, "\xE2\x9A\xA1 %s", tr("Automatch"));
  }
  if (label && label_size) emoji_display(raw, label, label_size);
  const char* tip;
  if (!cb)
    tip = "This build has no automatch support yet";
  else if (!offered)
    tip = "This lobby server does not offer automatch";
  else if (state == 2 || state == 3)
    tip = "Answer the match offer to continue";
  else if (state == 1)
    tip = pool > 0 ? "Others are waiting in this queue - click to leave" : "Nobody else is waiting yet - click to leave";
  else
    tip = "Queue for a match against anyone else waiting";
  if (tooltip) *tooltip = tr(tip);
  // States 2 and 3 wait for an answer to a match offer, so the button is off. State 1 keeps it on,
  // because pressing it is how the player leaves the queue.
  return offered && state != 2 && state != 3;
}

// Sends the host's choices and asks for the start. The order matters: the rollback mode selects
// the delay table, the delay feeds the prediction window, and all of them are in the model before
// the settings are committed and sent. A failure leaves the room open with a status text.
void launcher_lobby_start(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m ? offered_table(m) : nullptr;
  if (!cb) return;
  const int rollback = m->np_rollback ? 1 : 0;
  if (cb->rollback_set) cb->rollback_set(cb->ctx, rollback);
  int rtt = 0;
  if (cb->member_count && cb->member_get) {
    const int n = cb->member_count(cb->ctx);
    for (int i = 0; i < n; ++i) {
      VantleLauncherCNetplayMember mem;
      memset(&mem, 0, sizeof mem);
      if (!cb->member_get(cb->ctx, i, &mem) || mem.is_local) continue;
      // The slowest remote member sets the delay for everyone. The local member and entries that
      // cannot be read are skipped, so with no usable entry the time stays 0.
      rtt = std::max(rtt, static_cast<int>(mem.latency_ms));
    }
  }
  // A delay set by hand is kept. It still feeds the prediction below, since both use
  // np_input_delay.
  if (!m->np_manual_delay && cb->input_delay_set) {
    m->np_input_delay = launcher_lobby_input_delay(rtt, rollback);
    cb->input_delay_set(cb->ctx, m->np_input_delay);
  }
  // Runs after the delay is settled: 100 ms with rollback gives a delay of 6 and so a window of
  // 10. Without rollback no window is sent.
  if (rollback && !m->np_manual_prediction && cb->input_prediction_set) {
    m->np_prediction = launcher_lobby_prediction_window(m->np_input_delay);
    cb->input_prediction_set(cb->ctx, m->np_prediction);
  }
  if (cb->set_ready) {
    // The readiness query, when the table has one, must answer 0.
    const int ready = cb->lobby_mods_missing ? (cb->lobby_mods_missing(cb->ctx) == 0 ? 1 : 0) : 1;
    cb->set_ready(cb->ctx, ready);
  }
  VantleLauncherCSettings settings;
  launcher_model_commit(m, &settings);
  // A table without this call gives -1 and takes the same path as a refusal.
  const int rc = cb->request_start ? cb->request_start(cb->ctx, &settings) : -1;
  if (rc != 0) {
    set_status(m, tr("Could not start lobby (need at least two players, or server rejected start)."));
    return;
  }
  m->np_status[0] = '\0';
  // The launch may already be pending when the request returns, in which case the match starts in
  // this frame. Otherwise only the status changes here.
  if (cb->launch_pending && cb->launch_pending(cb->ctx))
    np_try_launch(m);
  else
    set_status(m, tr("Starting match\xE2\x80\xA6"));
}

// Joins the selected lobby with the typed password. The model's session fields change only after
// the join has succeeded, so a failure keeps the dialog open with its reason in np_status and the
// player can try again.
void launcher_join_lobby(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = m ? offered_table(m) : nullptr;
  if (!cb || !cb->list_get || !cb->join) return;
  VantleLauncherCNetplayLobby lobby;
  memset(&lobby, 0, sizeof lobby);
  if (!cb->list_get(cb->ctx, m->np_selected_lobby, &lobby)) return;
  // The id comes from a callback and is used as a string below, so its last byte is forced to end
  // it.
  lobby.lobby_id[sizeof lobby.lobby_id - 1] = '\0';
  char bind[64];
  // The bind text is needed by the join call, so a port must be found first. Without one no join
  // is attempted.
  if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
    set_status(m, tr("No free UDP port near 7778. Try again."));
    return;
  }
  const int rc = cb->join(cb->ctx, lobby.lobby_id, m->np_join_password, bind);
  if (rc != 0) {
    set_status(m, rc == -2   ? tr("Incorrect password.")
                  : rc == -3 ? tr("No LAN/Direct IP lobby at that address.")
                             : tr("Could not join lobby."));
    return;
  }
  // The prefix marks a LAN or direct lobby, and what follows its 4 characters is the endpoint. For
  // other lobbies the endpoint is cleared, so none remains from an earlier session.
  if (strncmp(lobby.lobby_id, "lan:", 4) == 0) {
    m->np_lan_session = 1;
    const size_t n = strnlen(lobby.lobby_id + 4, sizeof lobby.lobby_id - 4);
    memcpy(m->np_lan_endpoint, lobby.lobby_id + 4, n);  // 35 bytes at most
    m->np_lan_endpoint[n] = '\0';
  } else {
    m->np_lan_session = 0;
    m->np_lan_endpoint[0] = '\0';
  }
  // The lobby's own seat count (a room has at most 8 seats), else the game's.
  m->np_seat_count = lobby.max_slots >= 2 ? std::min(8, static_cast<int>(lobby.max_slots))
                                          : std::clamp(static_cast<int>(m->player_count), 2, 8);
  // Closing is left to begin_flag_modal, which sees the cleared flag on its next pass.
  m->np_join_modal_open = 0;
  m->np_status[0] = '\0';
}

// Follows the account state: 1 waits for the browser, 2 is signed in and leaves the page, 3 shows
// an error with the sign-in button, and anything else shows the button alone. Without a callback
// table the state stays 0 and the button does nothing.
void draw_signin_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  int state = 0;
  if (cb) {
    // Pumped before the state is read, so a sign-in that completes now is seen in the same frame.
    if (cb->pump) cb->pump(cb->ctx);
    if (cb->account_state) state = cb->account_state(cb->ctx);
  }
  if (state == 2) {
    // Reset so that a later wait counts from its own start. The page then hands over to the lobby
    // browser in mode 2, with the listed flag cleared. This return comes before the wrap position
    // is pushed, so nothing is left to pop.
    s_signin_wait_start = -1.0;
    m->np_mode = 2;
    np_clear_listed();
    set_status(m, tr("Connecting to lobby server\xE2\x80\xA6"));
    launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY);
    return;
  }
  launcher_text_in(t.accent2, tr("SIGN IN"));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 640.0f);
  launcher_wrapped_in(t.text, tr("Signing in with Discord gives you a name that is yours across sessions and devices, on this "
                        "server and any other that uses it."));
  launcher_wrapped_in(t.text_muted, tr("Online play on this server needs an account. LAN and Direct IP do not \xE2\x80\x94 go "
                              "back and pick those to play without signing in."));
  space(16.0f);
  if (state == 1) {
    const double now = ImGui::GetTime();
    // Only the first waiting frame sets the start; later frames measure against it.
    if (s_signin_wait_start < 0.0) s_signin_wait_start = now;
    launcher_text_in(t.accent2, tr("Waiting for Discord\xE2\x80\xA6"));
    launcher_wrapped_in(t.text_muted, tr("Finish signing in on the page that opened in your browser. This screen will move on "
                                "by itself."));
    // The retry offer appears after 10 seconds. Pressing it moves the start to now, so the offer
    // disappears for another 10 seconds and cannot be pressed again at once.
    if (now - s_signin_wait_start > 10.0) {
      ImGui::TextWrapped("%s", tr("Still waiting. If the browser never opened, or you closed the page, start again:"));
      if (ImGui::Button(tr("Retry Discord Sign In"), ImVec2(240.0f, 36.0f))) {
        if (cb->account_login_begin) cb->account_login_begin(cb->ctx);
        s_signin_wait_start = now;
      }
    }
  } else {
    s_signin_wait_start = -1.0;
    if (ImGui::Button(tr("Sign in with Discord"), ImVec2(240.0f, 40.0f)) && cb && cb->account_login_begin)
      cb->account_login_begin(cb->ctx);
    // State 3 can only have come from the callback table, so cb is not null when it is used here.
    const char* err = state == 3 && cb->account_error ? cb->account_error(cb->ctx) : nullptr;
    if (err && *err) launcher_wrapped_in(t.warn, err);
  }
  ImGui::PopTextWrapPos();
  space(20.0f);
  if (ImGui::Button(tr("Back"), ImVec2(120.0f, 34.0f))) launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY_MODE);
}

// Password dialog for the selected lobby. The field edits the model's buffer directly, and
// launcher_join_lobby reads the password from there.
void draw_join_lobby_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Join Lobby", m->np_join_modal_open)) return;
  ImGui::SetNextItemWidth(320.0f);
  ImGui::InputText(tr("Password"), m->np_join_password, sizeof m->np_join_password, ImGuiInputTextFlags_Password);
  // Shows why the last attempt failed, because a refused join leaves the dialog open.
  if (m->np_status[0]) launcher_wrapped_in(t.warn, m->np_status);
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) m->np_join_modal_open = 0;
  ImGui::SameLine();
  const VantleLauncherCNetplayCallbacks* cb = offered_table(m);
  const bool can = cb && cb->list_get && cb->join;
  if (disabled_button(tr("Join"), ImVec2(120.0f, 0.0f), can)) launcher_join_lobby(m);
  ImGui::EndPopup();
}

// Lists the ignored and blocked players, with one removal at most per frame.
void draw_moderation_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Ignored & Blocked", m->np_moderation_open, 520.0f)) return;
  const int n = vantle_moderation_count();
  if (n <= 0) {
    launcher_text_in(t.text_muted, tr("Nobody is ignored or blocked."));
    launcher_text_in(t.text_muted, tr("Right-click a player's name to add one."));
  } else {
    ImGui::TextWrapped("%s", tr("Names are only labels -- the list follows the account, so renaming does not "
                                "escape it."));
    // EndTable belongs inside this branch: ImGui requires it only when BeginTable returned true.
    if (ImGui::BeginTable("##mod_list", 3, ImGuiTableFlags_SizingStretchProp)) {
      ImGui::TableSetupColumn(tr("Player"), ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn(tr("State"), ImGuiTableColumnFlags_WidthFixed, 90.0f);
      ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 90.0f);
      for (int i = 0; i < n; ++i) {
        char account[40], name[64];
        int level = 0;
        // An entry that cannot be read is skipped before its row begins, so it leaves no empty
        // line.
        if (!vantle_moderation_get(i, account, sizeof account, name, sizeof name, &level)) continue;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        char shown[128];
        emoji_display(name, shown, sizeof shown);
        ImGui::TextUnformatted(shown[0] ? shown : tr("(unknown)"));
        ImGui::TableNextColumn();
        // Level 2 is shown as blocked and any other level as ignored.
        if (level == 2)
          launcher_text_in(t.warn, tr("Blocked"));
        else
          launcher_text_in(t.text_muted, tr("Ignored"));
        ImGui::TableNextColumn();
        // Every row has a button with the same label. The row's index keeps their ids apart, so a
        // click reaches the right entry.
        ImGui::PushID(i);
        const bool remove = ImGui::Button(tr("Remove"), ImVec2(84.0f, 0.0f));
        ImGui::PopID();
        if (remove) {
          // The list changed under the loop: the rest shows next frame.
          vantle_moderation_set(account, name, 0);
          // Leaves only the loop, so the table and the popup are still ended below.
          break;
        }
      }
      ImGui::EndTable();
    }
  }
  if (ImGui::Button(tr("Close"), ImVec2(120.0f, 0.0f))) m->np_moderation_open = 0;
  ImGui::EndPopup();
}

// The steps from PLAY to a launch, each of which can stop it: the BIOS, the ROM patch, then the
// mod commit. Only when all three pass is exit_request set. A stop leaves the launcher open, with
// a prompt, a status text or the mods page where one applies.
void launcher_play_pressed(LauncherModel* m) {
  if (!m) return;
  if (launcher_model_bios_blocks_play(m)) {
    launcher_model_bios_play_prompt(m);
    return;
  }
  if (launcher_model_prepare_rom_patch(m)) {
    const VantleLauncherCModProvider* p = m->mod_provider;
    // The mods are committed against the effective ROM path, so the patch has to be prepared
    // first. A provider without a commit call has nothing to refuse.
    if (p && p->commit && !p->commit(p->ctx, launcher_model_effective_rom_path(m))) {
      const char* why = p->error ? p->error(p->ctx) : nullptr;
      snprintf(m->mod_status, sizeof m->mod_status, "%s", why && *why ? why : "The mod operation failed.");
      return;
    }
    // Removes the error of an earlier failed attempt before the launcher exits.
    m->mod_status[0] = '\0';
    m->exit_request = 1;
    return;
  }
  // The patch could not be prepared. When patching is on, the mods page is shown, since its patch
  // box holds the status and the controls to change or disable the patch.
  if (m->rom_patch_available && m->settings.rom_patch_enabled) launcher_model_set_view(m, LAUNCHER_VIEW_MODS);
}

// Lays out the panels that the profile lists and the model makes available; missing ones are null
// and take no room. Below a width of 820 they stack in one column. Otherwise the game panel is on
// the left, 400 wide, controller, identity and save are on the right, and tpak runs below both.
void draw_dashboard(LauncherModel* m, const LauncherTheme& t, float width) {
  if (!m || !m->profile) return;
  const char* const* list = m->profile->panels_dashboard;
  const LauncherPanel* game = find_composed(list, "game", m);
  const LauncherPanel* ctrl = find_composed(list, "controller", m);
  const LauncherPanel* save = find_composed(list, "save", m);
  const LauncherPanel* tpak = find_composed(list, "tpak", m);
  const LauncherPanel* ident = find_composed(list, "identity", m);
  const float S = t.space_md;
  s_game_fills = false;
  s_save_fills = false;

  if (width < 820.0f) {
    draw_panel(game, m, t);
    if (ctrl) {
      if (game) ImGui::Spacing();
      draw_panel(ctrl, m, t);
    }
    for (const LauncherPanel* p : {ident, save, tpak}) {
      if (!p) continue;
      ImGui::Spacing();
      draw_panel(p, m, t);
    }
    return;
  }

  // With neither a save nor a tpak panel the columns may use the full height. Otherwise they
  // follow their content, so that tpak can sit directly below instead of being pushed off the
  // page.
  const bool fill_columns = !save && !tpak;
  if (game) {
    s_game_fills = fill_columns;
    if (fill_columns) {
      begin_column("dash_l", ImVec2(400.0f, 0.0f));
      draw_panel(game, m, t);
      ImGui::EndChild();
    } else {
      begin_fit_column("dash_l", 0, 400.0f);
      draw_panel(game, m, t);
      end_fit_column(0);
    }
    s_game_fills = false;
    // Keeps the cursor on the game column's line, so the next child opens beside it.
    ImGui::SameLine(0.0f, S);
  }
  if (ctrl) {
    // Three or more visible players make the controller panel long. It then scrolls in a child of
    // its own, so that the save panel below stays in view.
    const bool tall = save && launcher_model_visible_player_count(m) >= 3;
    if (tall) {
      begin_column("dash_r", ImVec2(0.0f, std::max(80.0f, ImGui::GetContentRegionAvail().y)),
                   ImGuiWindowFlags_NoScrollbar);
      // Leaves 300 plus one gap for the panels below: with 700 available and a gap of 16 the
      // controller area is 384 high. It never falls below 100, however small the window.
      begin_column("dash_ctrl", ImVec2(0.0f, std::max(100.0f, ImGui::GetContentRegionAvail().y - 300.0f - S)));
      draw_panel(ctrl, m, t);
      ImGui::EndChild();
      if (ident) {
        space(S);
        draw_panel(ident, m, t);
      }
      space(S);
      // Raised only around this call, so the save panel fills the rest of the column here and
      // keeps its natural height elsewhere.
      s_save_fills = true;
      draw_panel(save, m, t);
      s_save_fills = false;
      ImGui::EndChild();
    } else {
      // The same condition picks the matching end below. A fitted column must end through
      // end_fit_column, or its height would not be measured for the next frame.
      if (fill_columns)
        begin_column("dash_r", ImVec2(0.0f, 0.0f));
      else
        begin_fit_column("dash_r", 1, 0.0f);
      draw_panel(ctrl, m, t);
      for (const LauncherPanel* p : {ident, save}) {
        if (!p) continue;
        space(S);
        draw_panel(p, m, t);
      }
      if (fill_columns)
        ImGui::EndChild();
      else
        end_fit_column(1);
    }
  } else if (game) {
    // Ends the line left open after the game column, so that what follows starts below it and not
    // beside it.
    ImGui::NewLine();
  }
  if (tpak) {
    space(S);
    draw_panel(tpak, m, t);
  }
}

// Draws the separator and the action row for the current view. Widgets are placed by absolute
// position from the left edge, the right edge R and row_top, so a change to one width means
// adjusting its neighbours' offsets. The browser, room and mode views return early, before PLAY is
// drawn.
void draw_footer(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImU32 a = u32(t.border, 0.2f), b = u32(t.accent2, 0.7f);
  // The corners are given clockwise from the top left, so the line fades from the faint border
  // colour on the left to the accent on the right.
  dl->AddRectFilledMultiColor(p0, ImVec2(p0.x + avail, p0.y + 1.5f), a, b, b, a);
  const float row_top = p0.y + 1.5f + 22.25f;
  const float left = p0.x;
  const float R = p0.x + avail;
  const int view = m->view;

  if (view == LAUNCHER_VIEW_DASHBOARD) {
    ImGui::SetCursorScreenPos(ImVec2(left, row_top + (46.0f - ImGui::GetFrameHeight()) * 0.5f));
    // The checkbox edits a copy. A click only asks the model for the change, and the box shows the
    // stored setting again on the next frame.
    bool skip = m->settings.skip_launcher != 0;
    if (ImGui::Checkbox(tr("Skip launcher on boot"), &skip)) launcher_model_request_skip_toggle(m);
  } else if (view == LAUNCHER_VIEW_SETTINGS && launcher_model_can_restore_defaults(m)) {
    ImGui::SetCursorScreenPos(ImVec2(left, row_top + 6.0f));
    if (ImGui::Button(tr("Restore Defaults"), ImVec2(150.0f, 34.0f))) launcher_model_request_restore_defaults(m);
  }
  // The lobby browser and room have their own actions.
  if (view == LAUNCHER_VIEW_NETPLAY || view == LAUNCHER_VIEW_LOBBY) {
    if (view == LAUNCHER_VIEW_NETPLAY)
      draw_browser_actions(m, t, left, R, row_top);
    else
      draw_room_actions(m, t, left, R, row_top);
    ImGui::SetCursorScreenPos(ImVec2(left, row_top + 46.0f));
    return;
  }

  const ImGuiIO& io = ImGui::GetIO();
  // Backspace or the pad's cancel button moves the focus to the footer. It is ignored while text
  // is typed, an item is in use or a popup is open, because the key then belongs to them.
  const bool focus_next = !io.WantTextInput && !ImGui::IsAnyItemActive() &&
                          !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) &&
                          (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false) ||
                           io.NavInputs[ImGuiNavInput_Cancel] > 0.0f);
  bool focus_taken = false;
  // Relies on the order of the view constants: a new view placed before LAUNCHER_VIEW_CONTROLLER
  // would also get this button.
  if (m->netplay_available && view <= LAUNCHER_VIEW_CONTROLLER) {
    ImGui::SetCursorScreenPos(ImVec2(R - 210.0f - 170.0f - 12.0f, row_top));
    if (focus_next) {
      // Applies to the next widget submitted, so it must come right before the button. focus_taken
      // then stops PLAY from claiming the focus as well.
      ImGui::SetKeyboardFocusHere();
      focus_taken = true;
    }
    if (ImGui::Button(tr("NETPLAY"), ImVec2(170.0f, 46.0f))) launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY_MODE);
  }
  if (view == LAUNCHER_VIEW_NETPLAY_MODE) {
    ImGui::SetCursorScreenPos(ImVec2(left, row_top + 46.0f));
    return;
  }

  ImGui::SetCursorScreenPos(ImVec2(R - 210.0f, row_top));
  if (focus_next && !focus_taken) ImGui::SetKeyboardFocusHere();
  // PLAY stays enabled when only the BIOS blocks it, so that a press reaches the prompt in
  // launcher_play_pressed instead of a dead button.
  const bool enabled = launcher_model_can_launch(m) || launcher_model_bios_blocks_play(m);
  const bool pressed = neon_cta("##play", tr("PLAY"), ImVec2(210.0f, 46.0f), enabled, true);
  // Refers to the button just drawn, so it has to follow neon_cta directly. It makes PLAY the
  // starting point for keyboard and pad navigation.
  ImGui::SetItemDefaultFocus();
  // Disabled items count here, because both the tooltip and the setup click below concern a
  // disabled PLAY.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  if (!enabled && hovered) {
    char why[160];
    launcher_play_disabled_tooltip(m, why, sizeof why);
    ImGui::SetTooltip("%s", why);
  }
  if (pressed && enabled) {
    launcher_play_pressed(m);
  } else if (!enabled && m->codegen_host && hovered && ImGui::IsMouseClicked(0)) {
    // The setup host sets the game up in its wizard.
    m->setup_open = 1;
  }
}

// The patch box at the top of the mods page. Its controls only call the model, and the path and
// status shown are read back from it.
void draw_rom_patch(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->rom_patch_available) return;
  ImGui::BeginChild("##rom_patch", ImVec2(0.0f, 170.0f), true);
  eyebrow_tracked(tr("ROM PATCH"));
  bool on = m->settings.rom_patch_enabled != 0;
  if (ImGui::Checkbox(tr("Enable ROM patch"), &on)) launcher_model_toggle_rom_patch(m);
  const float right = ImGui::GetWindowContentRegionMax().x;
  // 173 is the width of both buttons and their gap, 95 + 8 + 70, which puts the pair against the
  // right edge.
  ImGui::SameLine(right - 173.0f);
  if (ImGui::Button(tr("Browse..."), ImVec2(95.0f, 28.0f))) {
    static const char* const kPatterns[] = {"*.ips", "*.ips32", "*.bps"};
    char chosen[512];
    // Cancelling the file dialog leaves the current patch as it is. The number passed must match
    // the pattern list.
    if (launcher_pick_file(tr("Select ROM patch"), kPatterns, 3, tr("ROM patches"), chosen, sizeof chosen))
      launcher_model_set_rom_patch(m, chosen);
  }
  ImGui::SameLine(0.0f, 8.0f);
  if (disabled_button(tr("Clear"), ImVec2(70.0f, 28.0f), m->settings.rom_patch_path[0] != '\0'))
    launcher_model_clear_rom_patch(m);
  if (m->settings.rom_patch_path[0]) {
    char shown[384];
    // The path is fitted to the width that is left, and the tooltip gives it in full.
    elide_left(m->settings.rom_patch_path, ImGui::GetContentRegionAvail().x, shown, sizeof shown);
    launcher_text_in(t.text_muted, shown);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", m->settings.rom_patch_path);
  } else {
    launcher_text_in(t.text_muted, tr("No patch selected"));
  }
  if (m->rom_patch_note && *m->rom_patch_note) ImGui::TextWrapped("%s", m->rom_patch_note);
  if (m->patch_status[0]) launcher_wrapped_in(t.accent, m->patch_status);
  ImGui::EndChild();
}

// Shows the patch box, then the packages that failed to load, then the features or the installed
// packages. Without a mod provider only the patch box can appear.
void draw_mods_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  draw_rom_patch(m, t);
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (!p) return;
  if (m->rom_patch_available) space(8.0f);
  if (p->invalid_package_count && p->invalid_package_get) {
    const int n = p->invalid_package_count(p->ctx);
    if (n > 0) {
      char head[96];
      // The text is also the header's ImGui id, so a changed count makes a new header, which
      // starts open again.
      snprintf(head, sizeof head, n == 1 ? "%d mod package could not be loaded" : "%d mod packages could not be loaded",
               n);
      if (ImGui::CollapsingHeader(head, ImGuiTreeNodeFlags_DefaultOpen)) {
        launcher_text_in(t.text_muted,
                tr("These are not installed. Fix the manifest and restart, or run: plinth validate <path>"));
        for (int i = 0; i < n; ++i) {
          VantleLauncherCModDiagnostic d;
          memset(&d, 0, sizeof d);
          if (!p->invalid_package_get(p->ctx, i, &d)) continue;
          // Both texts were filled by the provider, so they are terminated here before they are
          // drawn as strings.
          d.related_package[sizeof d.related_package - 1] = '\0';
          d.message[sizeof d.message - 1] = '\0';
          launcher_text_in(t.warn, d.related_package);
          ImGui::TextWrapped("%s", d.message);
        }
      }
      ImGui::Separator();
      ImGui::Spacing();
    }
  }
  // The features view needs all five calls. If one is absent the page falls back to the packages
  // and stores that choice, so mod_show_packages matches what is drawn.
  const bool features = p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
                        p->feature_set_option;
  if (!features) {
    m->mod_show_packages = 1;
    draw_mod_packages(m, t);
    return;
  }
  if (ImGui::RadioButton(tr("Features"), m->mod_show_packages == 0)) m->mod_show_packages = 0;
  ImGui::SameLine();
  if (ImGui::RadioButton(tr("Installed packages"), m->mod_show_packages == 1)) m->mod_show_packages = 1;
  if (m->mod_show_packages == 0)
    draw_mod_features(m, t);
  else
    draw_mod_packages(m, t);
}

void draw_credits_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  ImGui::BeginChild("credits_page", ImVec2(0.0f, 1.0f), true, ImGuiWindowFlags_AlwaysAutoResize);
  eyebrow_tracked(tr("CREDITS"));
  // Null and empty credits are treated alike and replaced by a fixed sentence.
  const bool has = m->credits_text && *m->credits_text;
  launcher_wrapped_in(t.text, has ? m->credits_text : tr("Credits have not been supplied for this title."));
  ImGui::EndChild();
}

// Asks before switching to a BIOS that needs a rebuild. It shows the pending path, not the stored
// setting, because the switch has not happened yet.
void draw_bios_switch_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Switch BIOS?", m->bios_confirm_open)) return;
  ImGui::PushTextWrapPos(420.0f);
  ImGui::TextUnformatted(
      tr("This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C and "
         "rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need this \xE2\x80\x94 "
         "use Use OpenBIOS instead."));
  space(8.0f);
  if (m->bios_pending_path[0]) {
    launcher_text_in(t.text_muted, tr("Selected:"));
    launcher_text_in(t.text_muted, m->bios_pending_path);
  } else {
    launcher_text_in(t.text_muted, tr("Selected: OpenBIOS"));
  }
  bios_error_line(m, t);
  space(12.0f);
  // Popped before the buttons, on the one path that leads to EndPopup, so push and pop stay
  // paired.
  ImGui::PopTextWrapPos();
  if (generate_button(m)) launcher_model_bios_confirm_accept(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Use OpenBIOS"), ImVec2(130.0f, 32.0f))) {
    // The pending switch is cancelled before OpenBIOS is requested. In the other order the cancel
    // would come after the new request and could undo it.
    launcher_model_bios_confirm_cancel(m);
    launcher_model_request_bios_path(m, "");
  }
  ImGui::SameLine();
  if (ImGui::Button(tr("Cancel"), ImVec2(100.0f, 32.0f))) launcher_model_bios_confirm_cancel(m);
  ImGui::EndPopup();
}

// Shown when PLAY meets a BIOS the build does not contain. Unlike the switch dialog it names the
// stored selection, and each button has its own model call.
void draw_bios_play_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("BIOS not ready to Play", m->bios_play_prompt_open)) return;
  ImGui::PushTextWrapPos(440.0f);
  ImGui::TextUnformatted(
      tr("The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
         "toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current selection."));
  space(8.0f);
  if (m->settings.bios_path[0]) {
    launcher_text_in(t.text_muted, tr("Current selection:"));
    launcher_text_in(t.text_muted, m->settings.bios_path);
  } else {
    launcher_text_in(t.text_muted, tr("Current selection: OpenBIOS"));
  }
  bios_error_line(m, t);
  space(12.0f);
  ImGui::PopTextWrapPos();
  if (generate_button(m)) launcher_model_bios_play_generate(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Use OpenBIOS"), ImVec2(130.0f, 32.0f))) launcher_model_bios_play_use_openbios(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Cancel"), ImVec2(100.0f, 32.0f))) launcher_model_bios_play_cancel(m);
  ImGui::EndPopup();
}

// Confirms the training run before anything is started. The buttons only report to the model, and
// the dialog stays until pgo_confirm_open is cleared.
void draw_pgo_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Optimize FMV Playback?", m->pgo_confirm_open)) return;
  ImGui::PushTextWrapPos(460.0f);
  ImGui::TextUnformatted(
      tr("This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
         "\xE2\x80\x94 do not close or interact with it), then rebuild the game with those profiles. Existing "
         "generated C is reused; the setup wizard is not run."));
  space(8.0f);
  launcher_text_in(t.warn, tr("Expect several minutes. Keep this launcher open until training finishes, then the optimized "
                     "binary relaunches."));
  space(6.0f);
  launcher_text_in(t.text_muted, tr("Each peer may run this independently for rollback netplay. Digests must still match."));
  space(12.0f);
  ImGui::PopTextWrapPos();
  if (ImGui::Button(tr("Start training"), ImVec2(160.0f, 32.0f))) launcher_model_pgo_confirm_accept(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Cancel"), ImVec2(100.0f, 32.0f))) launcher_model_pgo_confirm_cancel(m);
  ImGui::EndPopup();
}

// Built like the training dialog but with its own flag and model calls, so the two confirmations
// do not affect each other.
void draw_fmv_timing_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Apply FMV Timing Opt?", m->fmv_timing_confirm_open)) return;
  ImGui::PushTextWrapPos(460.0f);
  ImGui::TextUnformatted(
      tr("This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. It "
         "does not disable load-delay and does not run PGO training."));
  space(8.0f);
  launcher_text_in(t.warn,
          tr("Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done."));
  space(6.0f);
  launcher_text_in(t.text_muted, tr("Both peers need the same load_charge_batch setting for matching rollback digests."));
  space(12.0f);
  ImGui::PopTextWrapPos();
  if (ImGui::Button(tr("Generate & rebuild"), ImVec2(180.0f, 32.0f))) launcher_model_fmv_timing_confirm_accept(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Cancel"), ImVec2(100.0f, 32.0f))) launcher_model_fmv_timing_confirm_cancel(m);
  ImGui::EndPopup();
}

// Hosts the built-in file browser when no other dialog shows it. It cannot use begin_flag_modal,
// because its title depends on the kind and it has a fixed width and stays centred.
void draw_file_browser_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // An embedded browser is drawn by the dialog that contains it, so this window must stay closed
  // then, or the contents would appear twice.
  const bool open = builtin_rom_picker_open() && !builtin_rom_picker_embedded();
  const int kind = builtin_rom_picker_kind();
  const char* name = kind == 1   ? "Select BIOS file##builtin"
                     : kind == 2 ? "Select toolchain zip##builtin"
                                 : "Select game file##builtin";
  if (open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Centred in every frame, since the height follows the contents: a height of 0 in the size below
  // leaves that axis to ImGui.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(720.0f, 0.0f));
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_NoMove)) return;
  // As in begin_flag_modal, the popup is begun once more so that it can be closed from within.
  if (!open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  draw_builtin_rom_picker_contents(m, t, true);
  ImGui::EndPopup();
}

// The footer's checkbox only asks for the change; the answer is given here, through the model's
// confirm or cancel call.
void draw_skip_launcher_modal(LauncherModel* m, const LauncherTheme&) {
  if (!m || !begin_flag_modal("Skip the launcher on boot?", m->skip_confirm_open)) return;
  ImGui::TextUnformatted(
      tr("The launcher will no longer appear - the game boots straight in. Run with \"--launcher\" or set "
         "\"SkipLauncher = 0\" in config.ini to bring it back."));
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) launcher_model_skip_cancel(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Skip on Boot"), ImVec2(140.0f, 0.0f))) launcher_model_skip_confirm(m);
  ImGui::EndPopup();
}

// Edits the lobby server URL in the model's buffer. Nothing reaches the callbacks or the settings
// file until Save or Enter, and Cancel loads the callback's URL back over the edit.
void draw_network_settings_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !begin_flag_modal("Network Settings", m->np_network_settings_open, 520.0f)) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay_available ? m->netplay : nullptr;
  launcher_text_in(t.text_muted, tr("Lobby server URL"));
  ImGui::SetNextItemWidth(440.0f);
  const bool enter = ImGui::InputText("##lobby_server_url", m->np_lobby_url, sizeof m->np_lobby_url,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  // Read after the input field, so it counts what was typed in this frame. An empty URL can be
  // saved neither by the button nor by Enter.
  const bool filled = m->np_lobby_url[0] != '\0';
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    const char* url = cb && cb->default_url ? cb->default_url(cb->ctx) : nullptr;
    snprintf(m->np_lobby_url, sizeof m->np_lobby_url, "%s", url ? url : "");
    m->np_network_settings_open = 0;
  }
  ImGui::SameLine();
  const bool save = disabled_button(tr("Save"), ImVec2(120.0f, 0.0f), filled);
  // The flag is tested again because Cancel may have cleared it a few lines above in the same
  // frame; a cancelled edit must not be saved.
  if ((save || enter) && filled && m->np_network_settings_open) {
    // The new URL is set before the connection is made, so that the listing is asked of the new
    // server and not the old one.
    if (cb && cb->set_lobby_url) cb->set_lobby_url(cb->ctx, m->np_lobby_url);
    np_save_network_settings(m);
    np_connect_and_list(m);
    m->np_network_settings_open = 0;
  }
  ImGui::EndPopup();
}

// Confirms the reset that the settings footer requested. The settings are left alone until the
// restore button calls the model.
void draw_restore_defaults_modal(LauncherModel* m, const LauncherTheme&) {
  if (!m || !begin_flag_modal("Restore default settings?", m->restore_confirm_open)) return;
  ImGui::TextUnformatted(tr("This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, "
                            "and save states are not changed."));
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) launcher_model_cancel_restore_defaults(m);
  ImGui::SameLine();
  if (ImGui::Button(tr("Restore Defaults"), ImVec2(150.0f, 0.0f))) launcher_model_restore_defaults(m);
  ImGui::EndPopup();
}

}  // extern "C"
