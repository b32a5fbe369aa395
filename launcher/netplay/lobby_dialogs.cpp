// The lobby room's dialogs: "Lobby Settings" (how the room is reached and
// the host's match settings), "Swap seats?" (another player's seat-trade
// request) and "Lobby Mods" (the host's mod choice, a guest's view of the
// host's mod set with its downloads). State owned: none beyond the model's
// flags and lobby_room.cpp's decline window and synchronised flag.
// UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/netplay/lobby_room.h"
#include "launcher/mods/mod_option_editors.h"

// Draws three modal dialogs from one snapshot per frame and sends the user's choices back through
// the netplay callbacks or the mod provider. Settings travel from the getters through
// sync_settings into the model, then into the widgets, and after clamping back to the model and
// the setters. The swap dialog has no open flag and follows the pending request, while the
// settings and mods dialogs stay up as long as their model flag is set. The mods dialog shows the
// host an editable feature list and a guest the lobby's plan with downloads; both halves report
// through mod_status.
void lobby_dialogs_draw(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                        const LobbySnapshot& snap);

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
void tip(const char* text) { launcher_tooltip_delayed(text, 360.0f); }

// Plain source text; draw_settings passes it and the help strings below through tr() where the
// tooltip is drawn.
const char* const kPublicIpHelp =
    "Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward the Port "
    "shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote friends Join Direct with "
    "your Public IP and that Port.\n3. Players on your local network can keep using the LAN IP Address.\n\nRouter "
    "menus differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while they connect.";
const char* const kDelayTip =
    "Off (default): at match start the host sets input delay from the highest peer latency in the lobby.\n\nOn: use "
    "the frame value to the right for every player.";
// The literal is split where a digit follows a hex escape, because such an escape takes as many
// hex digits as it finds: unsplit, the 5 of 59 would join the A7. The formulas are display text
// and nothing in these dialogs computes them. For an RTT of 60 ms the delay-sync line gives
// ceil(1.8) + 3 = 5 frames.
const char* const kDelayHelp =
    "Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from max peer RTT "
    "(\xC2\xA7" "59/\xC2\xA7" "60 WAN-aware):\n  0\xE2\x80\x93" "50 ms -> 3, 50\xE2\x80\x93" "80 -> 4, "
    "80\xE2\x80\x93" "120 -> 6,\n  120\xE2\x80\x93" "160 -> 7, then steps up (floor 3).\nForced "
    "TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith delay-sync (Disable Rollback on), auto D "
    "covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D = ceil(RTT_ms / 33.3) + 3  (min 3, max 20)\n\nToo "
    "low stalls when packets arrive late. Too high adds input lag for everyone.";
const char* const kPredTip =
    "Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the frame value to "
    "the right.\n\nLocked when Disable Rollback is on (delay-sync).";
// By the stated rule a delay of 3 gives P = 7, a delay of 1 gives 5 and is raised to 6, and a
// delay of 14 gives 18 and is cut to 16.
const char* const kPredHelp =
    "How far ahead of the remote tip a peer may invent hold-last inputs before stalling (phase_lock).\n\nTip: "
    "prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped 6..16).\nManual: keep the same "
    "relationship unless you are deliberately tuning.\n\nOutside this window the fast peer freezes until the buffer "
    "refills; sustained freezes raise delay.";
const char* const kMultitapTip =
    "Host-enforced DualShock sticks on multitap tap seats for this match (match_caps.multitap_analog). Off = faithful "
    "digital taps. Peers apply the host setting at launch.";

// Copies the match settings from the callbacks into the model. A getter the table lacks leaves the
// model's value as it was.
void sync_settings(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb, bool host) {
  // The host reads once, until the flag is cleared elsewhere, so edits made in the dialog are not
  // overwritten by the next frame. A guest passes this test and reads again on each drawn frame,
  // which keeps the greyed-out values following the getters.
  if (host && g_lobby_settings_synced) return;
  void* c = cb->ctx;
  if (cb->input_delay_get) m->np_input_delay = lobby_room::clamp_delay(cb->input_delay_get(c));
  if (cb->input_prediction_get) m->np_prediction = lobby_room::clamp_prediction(cb->input_prediction_get(c));
  if (cb->rollback_get) m->np_rollback = cb->rollback_get(c) ? 1 : 0;
  // A LAN session has neither relay nor TURN forced, so both are zeroed without asking the
  // getters.
  if (m->np_lan_session) {
    m->np_force_relay = 0, m->np_force_turn = 0;
  } else {
    if (cb->force_input_relay_get) m->np_force_relay = cb->force_input_relay_get(c) ? 1 : 0;
    if (cb->force_turn_get) m->np_force_turn = cb->force_turn_get(c) ? 1 : 0;
  }
  g_lobby_settings_synced = true;
}

// Draws the settings dialog while its model flag is set. The flag is the lasting state and the
// ImGui popup follows it, so each way of closing has to clear the flag too.
void draw_settings(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                   const LobbySnapshot& s) {
  if (!m->np_lobby_settings_open) return;
  // Opening is requested just when the popup is not up yet, since OpenPopup on an open popup would
  // start it afresh.
  if (!ImGui::IsPopupOpen("Lobby Settings")) ImGui::OpenPopup("Lobby Settings");
  ImGui::SetNextWindowSize(ImVec2(520.0f, 0.0f));
  bool open = true;
  if (!ImGui::BeginPopupModal("Lobby Settings", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The title bar's close button makes BeginPopupModal clear open and return false in the same
    // frame. Without clearing the flag here the dialog would come back on the next frame. EndPopup
    // must not be called on this path.
    if (!open) m->np_lobby_settings_open = 0;
    return;
  }
  void* c = cb->ctx;
  const float W = ImGui::GetContentRegionAvail().x;
  launcher_text_in(t.accent2, tr("ROOM"));
  if (m->np_lan_session) {
    char ip[96], port[16];
    snprintf(ip, sizeof ip, "%s", m->np_lan_endpoint);
    // The fallback when the endpoint carries no colon.
    snprintf(port, sizeof port, "7777");
    // Cuts the endpoint at its last colon: "myhost:9000" becomes ip "myhost" and port "9000".
    if (char* colon = strrchr(ip, ':')) {
      snprintf(port, sizeof port, "%s", colon + 1);
      *colon = '\0';
    }
    if (!m->np_public_ip_fetched) {
      // Marked as fetched before the call, so a failed lookup is not repeated each frame while the
      // dialog is open.
      m->np_public_ip_fetched = 1;
      m->np_public_ip[0] = '\0';
      // Zero means success. On failure the buffer is emptied again, because the callback may have
      // written part of a result, and an empty buffer is what selects the "Unavailable" text
      // below.
      if (!cb->external_ip || cb->external_ip(c, m->np_public_ip, sizeof m->np_public_ip) != 0)
        m->np_public_ip[0] = '\0';
      m->np_public_ip[sizeof m->np_public_ip - 1] = '\0';
      if (!m->np_public_ip[0]) snprintf(m->np_public_ip, sizeof m->np_public_ip, "%s", tr("Unavailable"));
    }
    const float x = ImGui::GetCursorPosX();
    launcher_text_in(t.text_muted, tr("LAN IP Address"));
    // Puts the Port label over its field. With W = 500 the address field is 396 wide, the gap is
    // 8, and the port field starts at 404, which is W - 96.
    ImGui::SameLine(x + W - 96.0f);
    launcher_text_in(t.text_muted, tr("Port"));
    ImGui::SetNextItemWidth(W - 104.0f);
    np_copyable_readonly_input("##lobby_ip", ip, sizeof ip, t);
    ImGui::SameLine(0.0f, 8.0f);
    ImGui::SetNextItemWidth(96.0f);
    np_copyable_readonly_input("##lobby_port", port, sizeof port, t);
    ImGui::Spacing();
    launcher_text_in(t.text_muted, tr("Public IP Address"));
    // Leaves room for the gap and for the square "?" button, whose side is the frame height.
    ImGui::SetNextItemWidth(W - ImGui::GetFrameHeight() - 8.0f);
    np_copyable_readonly_input("##lobby_public_ip", m->np_public_ip, sizeof m->np_public_ip, t);
    ImGui::SameLine(0.0f, 8.0f);
    // The click is ignored; the button is there as something to hover for the tooltip.
    ImGui::Button("?", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
    tip(tr(kPublicIpHelp));
  } else {
    launcher_text_in(t.text_muted, tr("Lobby Server"));
    char server[256];
    const char* d = cb->default_url ? cb->default_url(c) : nullptr;
    // The first non-empty one wins: the callback's default URL, then the model's lobby URL, then a
    // generic label.
    snprintf(server, sizeof server, "%s", d && d[0] ? d : m->np_lobby_url[0] ? m->np_lobby_url : tr("lobby server"));
    ImGui::SetNextItemWidth(-1.0f);
    np_copyable_readonly_input("##lobby_server", server, sizeof server, t);
  }
  ImGui::Dummy(ImVec2(0.0f, 14.0f));
  const bool host = s.is_host;
  launcher_text_in(t.accent2, tr("MATCH SETTINGS"));
  if (!host) {
    ImGui::SameLine(0.0f, 0.0f);
    launcher_text_in(t.text_muted, tr(" (set by the host)"));
  }
  // Must run before the widgets below, which take their values from the model.
  sync_settings(m, cb, host);
  // Greys the match settings for guests. The block ends before the Close button, so a guest can
  // still leave the dialog that way.
  ImGui::BeginDisabled(!host);
  launcher_text_in(t.text, tr("Manual Input Delay"));
  ImGui::SameLine();
  launcher_text_in(t.text_muted, tr("(frames)"));
  bool manual = m->np_manual_delay != 0;
  if (ImGui::Checkbox("##manual_input_delay", &manual)) m->np_manual_delay = manual ? 1 : 0;
  tip(tr(kDelayTip));
  ImGui::SameLine();
  // Nested disabling adds up: the field can be edited when the viewer is the host and the manual
  // box is ticked.
  ImGui::BeginDisabled(!m->np_manual_delay);
  ImGui::SetNextItemWidth(140.0f);
  int d = m->np_input_delay;
  const bool dchg = ImGui::InputInt("##lobby_input_delay", &d, 1, 1);
  // The first test catches a change while editing, the second the moment the field is left after
  // an edit, so the setter can receive the same value twice. The clamped value is stored and sent,
  // not the typed one, and the field shows it once it is filled from the model again.
  if (dchg || ImGui::IsItemDeactivatedAfterEdit()) {
    m->np_input_delay = lobby_room::clamp_delay(d);
    if (cb->input_delay_set) cb->input_delay_set(c, m->np_input_delay);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::Button("?##input_delay_help", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
  tip(tr(kDelayHelp));

  // Prediction applies to rollback, so with rollback off both the checkbox and the value are
  // locked, whatever the manual flag says.
  ImGui::BeginDisabled(!m->np_rollback);
  launcher_text_in(t.text, tr("Manual Input Prediction"));
  ImGui::SameLine();
  launcher_text_in(t.text_muted, tr("(frames)"));
  bool mp = m->np_manual_prediction != 0;
  if (ImGui::Checkbox("##manual_input_prediction", &mp)) m->np_manual_prediction = mp ? 1 : 0;
  tip(tr(kPredTip));
  ImGui::SameLine();
  ImGui::BeginDisabled(!m->np_manual_prediction);
  ImGui::SetNextItemWidth(140.0f);
  int p = m->np_prediction;
  const bool pchg = ImGui::InputInt("##lobby_input_prediction", &p, 1, 1);
  // Same commit rule as the delay field: clamp, store, then pass on the stored value.
  if (pchg || ImGui::IsItemDeactivatedAfterEdit()) {
    m->np_prediction = lobby_room::clamp_prediction(p);
    if (cb->input_prediction_set) cb->input_prediction_set(c, m->np_prediction);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::Button("?##input_prediction_help", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
  tip(tr(kPredHelp));
  ImGui::EndDisabled();

  if (launcher_model_multitap_analog_available(m)) {
    // The callback's answer takes precedence; the saved setting counts when there is no getter. A
    // click writes both, so they agree afterwards.
    bool on = cb->multitap_analog_get ? cb->multitap_analog_get(c) != 0 : m->settings.multitap_analog != 0;
    if (ImGui::Checkbox(tr("Multitap analog (hack)"), &on)) {
      m->settings.multitap_analog = on ? 1 : 0;
      if (cb->multitap_analog_set) cb->multitap_analog_set(c, on ? 1 : 0);
    }
    tip(tr(kMultitapTip));
  }
  ImGui::EndDisabled();
  ImGui::Spacing();
  if (ImGui::Button(tr("Close"), ImVec2(120.0f, 0.0f))) open = false;
  // Reached with open false through the Close button. The flag and the popup are dropped together,
  // otherwise the opening test at the top would raise the dialog again.
  if (!open) {
    m->np_lobby_settings_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// Polls for an incoming seat request each frame and shows it as a modal with two answers. There is
// no close button in the title bar, as the null open pointer asks for none.
void draw_swap(const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb, const LobbySnapshot& s) {
  if (!cb->seat_swap_incoming) return;
  void* c = cb->ctx;
  char name[64] = {0};
  int seat = -1;
  const bool pending = cb->seat_swap_incoming(c, name, sizeof name, &seat) != 0;
  // Guarantees a terminator whatever the callback wrote into the fixed buffer.
  name[sizeof name - 1] = '\0';
  // After "Keep my seat" further requests are refused without a dialog. If the click came at
  // second 100 the window ends at 130: a request at 129.9 is refused here, one at 130 is shown.
  if (pending && lobby_room::now() < lobby_room::swap_decline_until()) {
    if (cb->seat_swap_respond) cb->seat_swap_respond(c, 0);
    return;
  }
  if (pending && !ImGui::IsPopupOpen("Swap seats?")) ImGui::OpenPopup("Swap seats?");
  if (!ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // The request went away while the dialog was up, so the dialog closes without answering.
  // EndPopup is still needed, because BeginPopupModal returned true.
  if (!pending) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const std::string ask = lobby_room::swap_request_text(name);
  ImGui::TextUnformatted(ask.c_str());
  const std::string where = lobby_room::swap_seat_text(seat, s.spectator_limit, s.spectator_base);
  // An empty text means there is no seat description to show, and the line is left out.
  if (!where.empty()) launcher_text_in(t.text_muted, where.c_str());
  ImGui::Spacing();
  if (ImGui::Button(tr("Swap"), ImVec2(120.0f, 0.0f))) {
    if (cb->seat_swap_respond) cb->seat_swap_respond(c, 1);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(tr("Keep my seat"), ImVec2(140.0f, 0.0f))) {
    if (cb->seat_swap_respond) cb->seat_swap_respond(c, 0);
    // Starts the 30 second decline window tested above; draw_lobby shows its countdown.
    lobby_room::set_swap_decline_until(lobby_room::now() + 30.0);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// Puts the provider's own error into the status line, or a general text when it has none. The
// provider must not be null; draw_mods checks that before the host list is drawn.
void provider_failed(LauncherModel* m) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  const char* e = p->error ? p->error(p->ctx) : nullptr;
  snprintf(m->mod_status, sizeof m->mod_status, "%s", e && e[0] ? e : tr("The mod operation failed."));
}

// Lists the provider's features with a checkbox and, for enabled ones, their options. Rows are
// fetched afresh each frame, so nothing is cached between a change and the next drawing.
void draw_host_mods(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  launcher_text_in(t.text_muted, tr("Everyone in this lobby runs the mods you pick here."));
  ImGui::BeginChild("##lobby_mod_list", ImVec2(520.0f, 300.0f), true);
  const int n = p->feature_count ? p->feature_count(p->ctx) : 0;
  int shown = 0;
  // i stays the provider's index even when rows are skipped, which makes it usable both for
  // feature_get and as the widget ID.
  for (int i = 0; i < n && p->feature_get; ++i) {
    VantleLauncherCModFeature f;
    memset(&f, 0, sizeof f);
    if (!p->feature_get(p->ctx, i, &f)) continue;
    // The provider fills fixed-size arrays, so the last byte is set to zero before the texts are
    // used as C strings.
    f.id[sizeof f.id - 1] = f.package_id[sizeof f.package_id - 1] = '\0';
    f.name[sizeof f.name - 1] = f.package_name[sizeof f.package_name - 1] = '\0';
    f.package_version[sizeof f.package_version - 1] = f.diagnostic[sizeof f.diagnostic - 1] = '\0';
    // A hidden feature appears while it is enabled, so that the host can see it and switch it off.
    if (f.hidden && !f.enabled) continue;
    ++shown;
    ImGui::PushID(i);
    bool en = f.enabled != 0;
    if (ImGui::Checkbox("##en", &en)) {
      // A non-zero result means the change was accepted, and then the netplay side is told that
      // the mod set changed. On a refusal the tick is not kept, since en is a local copy and the
      // next frame reads the provider's state again.
      if (p->feature_enable && p->feature_enable(p->ctx, f.package_id, f.id, en ? 1 : 0)) {
        if (cb->mods_changed) cb->mods_changed(cb->ctx);
      } else {
        provider_failed(m);
      }
    }
    if (f.has_diagnostic && f.diagnostic[0]) {
      ImGui::SameLine();
      launcher_text_in(t.warn, "!");
      launcher_tooltip_now(f.diagnostic, 360.0f);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(f.name[0] ? f.name : f.id);
    // Either text is enough to show the suffix. With no package name, id "pack" and version "1.2"
    // it reads "(pack 1.2)".
    if (f.package_name[0] || f.package_version[0]) {
      ImGui::SameLine();
      char pk[200];
      snprintf(pk, sizeof pk, "(%s %s)", f.package_name[0] ? f.package_name : f.package_id, f.package_version);
      launcher_text_in(t.text_muted, pk);
    }
    // Uses the state fetched before the checkbox was handled, so after a click the options appear
    // or vanish on the next frame.
    if (f.enabled && f.option_count > 0 && p->feature_option_get) {
      ImGui::Indent(24.0f);
      for (int k = 0; k < f.option_count; ++k) {
        VantleLauncherCModOption o;
        memset(&o, 0, sizeof o);
        if (!p->feature_option_get(p->ctx, f.package_id, f.id, k, &o)) continue;
        // Nested inside the feature's ID, so option 0 of two features does not clash.
        ImGui::PushID(k);
        draw_mod_feature_option(m, f, o);
        ImGui::PopID();
      }
      ImGui::Unindent(24.0f);
    }
    ImGui::Separator();
    ImGui::PopID();
  }
  // Two different empty cases: the provider reports no features, or it reports some and each was
  // skipped as hidden and disabled or failed to load. Disabled features that are not hidden count
  // as shown.
  if (n <= 0)
    launcher_text_in(t.text_muted, tr("No mod features installed."));
  else if (shown == 0)
    launcher_text_in(t.text_muted, tr("No mods enabled \xE2\x80\x94 vanilla match."));
  // ImGui requires EndChild whatever BeginChild returned, so the result is not tested.
  ImGui::EndChild();
}

// Paints the download arrow in a square of side S at screen position p0. It submits no ImGui item;
// the caller provides the button or the blank space beneath it.
void draw_arrow(const LauncherTheme& t, ImVec2 p0, float S, bool hovered, bool supported) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The highlight goes first so that the arrow lies on top of it.
  if (hovered && supported) {
    LauncherColor a = t.accent;
    a.a = 0.14f;
    dl->AddRectFilled(p0, ImVec2(p0.x + S, p0.y + S), ImGui::GetColorU32(col(a)), 0.2f * S);
  }
  LauncherColor c = !supported ? t.text_muted : hovered ? t.accent : t.text;
  if (!supported) c.a *= 0.45f;
  const ImU32 u = ImGui::GetColorU32(col(c));
  const lobby_room::ArrowShape a = lobby_room::download_arrow(p0.x + S * 0.5f, p0.y + S * 0.5f, S);
  dl->AddLine(ImVec2(a.shaft[0], a.shaft[1]), ImVec2(a.shaft[2], a.shaft[3]), u, a.thickness);
  dl->AddTriangleFilled(ImVec2(a.head[0], a.head[1]), ImVec2(a.head[2], a.head[3]), ImVec2(a.head[4], a.head[5]), u);
  // The tray is three line segments of four floats each: k = 2 reads elements 8 to 11.
  for (int k = 0; k < 3; ++k)
    dl->AddLine(ImVec2(a.tray[4 * k], a.tray[4 * k + 1]), ImVec2(a.tray[4 * k + 2], a.tray[4 * k + 3]), u,
                a.thickness);
}

// Shows the mods the host has chosen, each with its state and a download control, and below them a
// summary and the download for the whole set.
void draw_guest_mods(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb) {
  void* c = cb->ctx;
  launcher_text_in(t.text_muted, tr("The host picks this lobby's mods. You will run this set when the match starts."));
  // Negative counts are treated as zero, so the loop and the messages below need no further check.
  const int n = cb->lobby_mod_count ? std::max(cb->lobby_mod_count(c), 0) : 0;
  const int missing = cb->lobby_mods_missing ? std::max(cb->lobby_mods_missing(c), 0) : 0;
  const int overall = cb->mod_transfer_progress ? cb->mod_transfer_progress(c) : -1;
  // Without this callback downloads are taken as supported.
  const bool supported = cb->mod_download_supported ? cb->mod_download_supported(c) != 0 : true;
  bool image_note = false;
  ImGui::BeginChild("##lobby_plan_list", ImVec2(520.0f, 260.0f), true);
  int listed = 0;
  for (int i = 0; i < n && cb->lobby_mod_get; ++i) {
    NpLobbyPlanEntry e;
    memset(&e, 0, sizeof e);
    if (!cb->lobby_mod_get(c, i, &e, 0)) continue;
    e.title[sizeof e.title - 1] = e.version[sizeof e.version - 1] = '\0';
    e.status[sizeof e.status - 1] = e.lines[sizeof e.lines - 1] = '\0';
    ++listed;
    // Noted while the rows are walked and used after the list, where it explains that a download
    // cannot cure a disc image mismatch.
    if (!e.installed && strstr(e.status, "image")) image_note = true;
    ImGui::PushID(i);
    const int prog = cb->mod_download_progress ? cb->mod_download_progress(c, i) : -1;
    launcher_text_in(e.installed ? t.ok : t.warn, e.installed ? "OK" : "--");
    ImGui::SameLine();
    ImGui::TextUnformatted(e.title);
    ImGui::SameLine();
    launcher_text_in(t.text_muted, lobby_room::plan_state_text(e, prog).c_str());
    const float S = ImGui::GetTextLineHeight() + 4.0f;
    // Moves the control to the right edge: with the content ending at 500 and S = 20 it starts at
    // 480.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - S));
    // Taken before the button or blank space is submitted, because that moves the cursor away from
    // the square to paint in.
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    char tipb[400];
    // 0 to 99 is a running download. 100 and negative values fall through to the button.
    if (prog >= 0 && prog <= 99) {
      ImGui::ProgressBar(prog / 100.0f, ImVec2(S, S), "");
      // The translated text is the format string, so a translation must keep the same conversions
      // in the same order. This holds for the other formatted texts here too.
      snprintf(tipb, sizeof tipb, tr("Downloading\xE2\x80\xA6 %d%%"), prog);
      launcher_tooltip_now(tipb);
    } else if (supported) {
      const bool click = ImGui::InvisibleButton("##get", ImVec2(S, S));
      const bool hov = ImGui::IsItemHovered();
      draw_arrow(t, p0, S, hov, true);
      snprintf(tipb, sizeof tipb,
               e.installed ? tr("Get %s %s from the host again (replaces your copy \xE2\x80\x94 use this if the mod is "
                                "not working)")
                           : tr("Download %s %s from the host"),
               e.title, e.version);
      launcher_tooltip_now(tipb);
      if (click && cb->mod_download) {
        // 0 means started and clears an old message; -2 means a download is already running; other
        // values are reported as a failed start.
        const int rc = cb->mod_download(c, i);
        if (rc == 0)
          m->mod_status[0] = '\0';
        else
          snprintf(m->mod_status, sizeof m->mod_status,
                   rc == -2 ? tr("Already downloading \xE2\x80\x94 let it finish, then get %s.")
                            : tr("Could not start the download for %s."),
                   e.title);
      }
    } else {
      // Takes the same space as the button would, so the rows stay aligned.
      ImGui::Dummy(ImVec2(S, S));
      draw_arrow(t, p0, S, false, false);
      snprintf(tipb, sizeof tipb, tr("%s %s cannot be downloaded from the host in this build"), e.title, e.version);
      launcher_tooltip_now(tipb);
    }
    ImGui::Indent(24.0f);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
    const char* line = e.lines;
    // Prints one "host runs" line per piece between newlines. "a\nb\n" gives two lines, as the
    // closing newline leaves nothing behind it, while an empty piece in the middle still gets its
    // own line.
    while (*line) {
      const char* end = strchr(line, '\n');
      const int len = static_cast<int>(end ? end - line : static_cast<long>(strlen(line)));
      char lb[1100];
      snprintf(lb, sizeof lb, tr("host runs: %.*s"), len, line);
      launcher_text_in(t.text_muted, lb);
      if (!end) break;
      line = end + 1;
    }
    ImGui::PopTextWrapPos();
    ImGui::Unindent(24.0f);
    ImGui::PopID();
  }
  if (listed == 0) launcher_text_in(t.text_muted, tr("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
  ImGui::EndChild();
  char b[400];
  // With n at 0 neither this text nor the warning for missing mods applies, unless the missing
  // count says otherwise.
  if (n > 0 && missing == 0) launcher_text_in(t.ok, tr("You have every mod this lobby needs."));
  if (missing > 0) {
    snprintf(b, sizeof b, tr("%d mod(s) unavailable. The match cannot start until they are."), missing);
    launcher_wrapped_in(t.warn, b);
    if (image_note)
      launcher_wrapped_in(t.warn, tr("One or more mods target a different dump of this game than yours. Downloading will not "
                            "help \xE2\x80\x94 the host and you need the same disc image."));
    if (supported) {
      snprintf(b, sizeof b,
               tr("Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches just "
                  "that one. Downloading runs the host's code on your machine \xE2\x80\x94 only accept mods from a "
                  "host you trust."),
               missing);
      launcher_wrapped_in(t.text_muted, b);
      // While a transfer runs, the progress bar and Cancel take the place of the download button,
      // so it cannot be started a second time from here.
      if (overall >= 0 && overall <= 99) {
        ImGui::ProgressBar(overall / 100.0f, ImVec2(320.0f, 0.0f));
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"), ImVec2(100.0f, 0.0f)) && cb->mod_transfer_cancel) cb->mod_transfer_cancel(c);
      } else if (ImGui::Button(missing == 1 ? tr("Download") : tr("Download All"), ImVec2(200.0f, 0.0f))) {
        // A missing callback and a non-zero result get the same message; success clears an earlier
        // one.
        if (!cb->mod_download_all || cb->mod_download_all(c) != 0)
          snprintf(m->mod_status, sizeof m->mod_status, "%s",
                   tr("The download did not start. Leave and re-join to be offered these mods, or install them "
                      "yourself."));
        else
          m->mod_status[0] = '\0';
      }
    } else {
      launcher_wrapped_in(t.text_muted, tr("This build cannot download mods from the host yet. Install them yourself to play. "
                                  "You can stay in the lobby \xE2\x80\x94 the match simply will not start until every "
                                  "player has them."));
    }
  }
  char err[256] = {0};
  // The order matters: the callback fills err, the comma expression then terminates it, and its
  // first character is tested last, so an empty error shows nothing.
  if (cb->mod_transfer_error && cb->mod_transfer_error(c, err, sizeof err) && (err[sizeof err - 1] = '\0', err[0])) {
    snprintf(b, sizeof b, tr("Transfer failed: %s"), err);
    launcher_wrapped_in(t.warn, b);
  }
}

void draw_mods(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
               const LobbySnapshot& s) {
  // Both a provider and the open flag are needed. The host half uses the provider without checking
  // it again.
  if (!m->mod_provider || !m->np_lobby_mods_open) return;
  if (!ImGui::IsPopupOpen("Lobby Mods")) ImGui::OpenPopup("Lobby Mods");
  bool open = true;
  if (!ImGui::BeginPopupModal("Lobby Mods", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    if (!open) m->np_lobby_mods_open = 0;
    return;
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520.0f);
  if (s.is_host)
    draw_host_mods(m, t, cb);
  else
    draw_guest_mods(m, t, cb);
  // Drawn after the list, so a failure from a click in this frame is already visible.
  if (m->mod_status[0]) launcher_text_in(t.warn, m->mod_status);
  ImGui::PopTextWrapPos();
  if (ImGui::Button(tr("Close"), ImVec2(120.0f, 0.0f))) open = false;
  if (!open) {
    m->np_lobby_mods_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace

// Draws a dimmed field that cannot be edited but can be selected; entering it selects the whole
// text, ready to copy. Hovered and active backgrounds equal the normal one, so it does not look
// editable.
bool np_copyable_readonly_input(const char* label, char* text, size_t capacity, const LauncherTheme& t) {
  LauncherColor f = t.frame;
  f.r *= 0.65f, f.g *= 0.65f, f.b *= 0.65f;
  ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, col(f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, col(f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, col(f));
  const bool r = ImGui::InputText(label, text, capacity, ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
  // Must match the four pushes above.
  ImGui::PopStyleColor(4);
  return r;
}

// The dialogs are independent of one another. Popup names are resolved against the current
// window's ID stack, so the call has to come from the same place each frame.
void lobby_dialogs_draw(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                        const LobbySnapshot& s) {
  draw_settings(m, t, cb, s);
  draw_swap(t, cb, s);
  draw_mods(m, t, cb, s);
}
