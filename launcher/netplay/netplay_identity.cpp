// Who the player is online and what the launcher remembers about the
// network: the effective name (guest name or signed-in handle), the "Player
// Name" and "Report Message" dialogs, the dashboard's identity panel and the
// network settings file (lobby URL, preferred hosting address and port).
// State owned: none beyond the model; the file is read by the browser once
// per process. The file is replaced whole through a temporary file, so a
// failed write leaves the old one in place.
#include <stdio.h>
#include <string.h>

#include <cfloat>
#include <string>

#include <imgui.h>

#include "config/atomic_file.h"
#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_panels.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/model/lm_util.h"
#include "launcher/netplay/netplay_pages.h"

// np_report_reason is an index into this table: the report dialog's combo stores it and reason_key
// turns it back into the key that goes out with the report. The limits 6 and 7 are written out in
// reason_key, report_send and draw_netplay_report_modal, so a new entry means changing those as
// well. Reordering entries changes what a stored index means.
const NpReason kReasons[7] = {
    {"harassment", "Harassment"},         {"hate_speech", "Hate speech"}, {"threats", "Threats"},
    {"sexual_content", "Sexual content"}, {"spam", "Spam"},               {"cheating_claim", "Cheating claim"},
    {"other", "Something else"},
};

// A relative path, so it resolves against the process's working directory. write_network_settings
// creates the parent folders when needed.
const char* const kNpNetworkSettingsPath = "saves/netplay/network settings";

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

// Folds three conditions into one pointer: a null model, netplay not available and no table all
// give null. A non-null table can still have empty slots, so callers test each callback before
// using it.
const VantleLauncherCNetplayCallbacks* table_of(const LauncherModel* m) {
  return m && m->netplay_available ? m->netplay : nullptr;
}

// The signed-in handle, or null when the player is a guest.
const char* signed_in_handle(const LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb || !cb->account_state || !cb->account_handle) return nullptr;
  // State 2 is signed in. draw_netplay_player_modal reads the same number, with 1 for a sign-in
  // still waiting on the browser and 3 for one that has an error to show.
  if (cb->account_state(cb->ctx) != 2) return nullptr;
  const char* h = cb->account_handle(cb->ctx);
  return h && h[0] ? h : nullptr;
}

// Longest line the reader takes; a longer one is skipped whole.
constexpr size_t kSettingsLineMax = 319;

// An empty value leaves the model's field as it was, so "preferred_port=" keeps whatever port was
// already there. Unknown keys are ignored, keys must match exactly, and when a key appears twice
// the later line wins.
void take_value(LauncherModel* m, const std::string& key, const std::string& value) {
  if (value.empty()) return;
  if (key == "lobby_url") {
    safe_copy(m->np_lobby_url, value.c_str());
  } else if (key == "preferred_ip") {
    // One saved address fills both fields, because network_settings_text writes a single
    // preferred_ip taken from np_host_ip or, when that is empty, from np_advertised_ip.
    safe_copy(m->np_advertised_ip, value.c_str());
    safe_copy(m->np_host_ip, value.c_str());
  } else if (key == "preferred_port") {
    safe_copy(m->np_port, value.c_str());
  }
}

}  // namespace

namespace netplay_pages {

const char* reason_key(int reason) {
  if (reason < 0 || reason > 6) reason = 0;
  return kReasons[reason].key;
}

// Stores a new guest name and carries the lobby name along only if the player never chose one.
// With the name "Ann", a lobby called "Ann's Lobby" or left empty becomes "Bob's Lobby" after a
// rename to "Bob", while "Friday Cup" stays.
void guest_rename(LauncherModel* m, const char* name, const char* new_effective) {
  char old_default[96];
  // This must be built before netplay_name is overwritten below, or the comparison would be
  // against the new name. The name is cut at 63 bytes here and in the rebuilt lobby name, so a
  // long default is still recognised as one.
  snprintf(old_default, sizeof old_default, "%.63s's Lobby", m->settings.netplay_name);
  const bool was_default = !m->np_lobby_name[0] || strcmp(m->np_lobby_name, old_default) == 0;
  safe_copy(m->settings.netplay_name, name);
  if (was_default) {
    // A null new_effective means the name just stored is also the one others see, which is what
    // name_modal_save relies on.
    const char* eff = new_effective ? new_effective : m->settings.netplay_name;
    snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "%.63s's Lobby", eff);
  }
}

// Returns false only when the file cannot be opened. An empty file or one with no known key still
// returns true, with the model unchanged.
bool read_network_settings(LauncherModel* m, const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  std::string line;
  bool overlong = false;
  // Handles one collected line. It cuts at the first CR or LF, since the file is opened in binary
  // and CRLF endings arrive intact, then at a NUL, and splits at the first '=' only. So
  // "lobby_url=x?a=b" gives the value "x?a=b". A line without '=' is ignored.
  auto finish = [&]() {
    if (!overlong) {
      const size_t nl = line.find_first_of("\r\n");
      if (nl != std::string::npos) line.resize(nl);
      const size_t nul = line.find('\0');
      if (nul != std::string::npos) line.resize(nul);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) take_value(m, line.substr(0, eq), line.substr(eq + 1));
    }
    // Both are reset even for a dropped line, so an overlong line cannot take the next one with
    // it.
    line.clear();
    overlong = false;
  };
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c == '\n') {
      finish();
      continue;
    }
    // The test runs before the append, so a line of exactly 319 characters is kept and the 320th
    // marks it as too long. A trailing CR counts towards the length.
    if (line.size() >= kSettingsLineMax)
      overlong = true;  // the rest of this line is dropped with it
    else
      line.push_back(static_cast<char>(c));
  }
  // The last line may lack a newline, in which case the loop ends without having processed it.
  if (!line.empty() || overlong) finish();
  fclose(f);
  return true;
}

// Produces the three key=value lines that read_network_settings parses. An empty field is still
// written, as "preferred_port=" for example, and take_value skips it on the way back in.
std::string network_settings_text(const LauncherModel* m) {
  const char* ip = m->np_host_ip[0] ? m->np_host_ip : m->np_advertised_ip;
  std::string out;
  out += "lobby_url=";
  out += m->np_lobby_url;
  out += "\npreferred_ip=";
  out += ip;
  out += "\npreferred_port=";
  out += m->np_port;
  out += "\n";
  return out;
}

bool write_network_settings(const LauncherModel* m, const char* path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  // With ec passed in, a filesystem error here does not throw. ec is not examined, since the write
  // that follows reports its own error text.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::string error;
  if (!TarnwheelV4::write_file_atomically(p, network_settings_text(m), &error)) {
    fprintf(stderr, "Could not save the network settings to %s: %s\n", path, error.c_str());
    fflush(stderr);
    return false;
  }
  return true;
}

void name_modal_cancel(LauncherModel* m) {
  // Cancel puts the edit field back to the current effective name, so rejected or half-typed text
  // does not linger.
  const char* name = np_effective_name(m);
  safe_copy(m->np_name_edit, name);
  m->np_name_modal_open = 0;
  m->np_name_error[0] = '\0';
  // Without any effective name the player does not stay in the online pages: the prompted flag is
  // cleared and the launcher goes to view 0.
  if (!name[0]) {
    m->np_name_prompted = 0;
    launcher_model_set_view(m, 0);
  }
}

// Returns true only when the name was accepted and the dialog may close. The rejection check runs
// first, then a signed-in player changes the account handle and a guest changes the stored name.
// Without a callback table the guest path still works locally.
bool name_modal_save(LauncherModel* m) {
  if (!m->np_name_edit[0]) return false;
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  char text[64];
  // The check, the account and the stored name all use this one copy, so they cannot disagree
  // about a name that had to be shortened.
  safe_copy(text, m->np_name_edit);
  if (cb) {
    if (cb->name_rejected && cb->name_rejected(cb->ctx, text)) {
      safe_copy(m->np_name_error, tr("That name can't be used. Please pick another one."));
      return false;
    }
    if (signed_in_handle(m)) {
      // A nonzero result is a refusal. On this path settings.netplay_name is left alone, so the
      // guest name is still there after signing out.
      if (cb->account_set_handle && cb->account_set_handle(cb->ctx, text)) {
        safe_copy(m->np_name_error, tr("That name can't be used. Please pick another one."));
        return false;
      }
      if (cb->set_player_name) cb->set_player_name(cb->ctx, text);
      m->np_name_modal_open = 0;
      m->np_name_error[0] = '\0';
      return true;
    }
  }
  // This has to come before set_player_name, because np_effective_name reads the stored name that
  // guest_rename writes.
  guest_rename(m, text, nullptr);
  // The guest's effective name is the stored name.
  if (cb && cb->set_player_name) cb->set_player_name(cb->ctx, np_effective_name(m));
  m->np_name_modal_open = 0;
  m->np_name_error[0] = '\0';
  return true;
}

bool report_send(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  // These cases fail without an error text. The dialog disables its Send button under the same
  // conditions.
  if (!cb || !cb->chat_report || !m->np_report_line[0]) return false;
  if (m->np_report_reason < 0 || m->np_report_reason > 6) m->np_report_reason = 0;
  const char* lines[1] = {m->np_report_line};
  // The callback takes an array with a count, and here the count is 1. Any nonzero result keeps
  // the dialog open with the error shown in it.
  if (cb->chat_report(cb->ctx, lines, 1, reason_key(m->np_report_reason), m->np_report_note) != 0) {
    safe_copy(m->np_report_error, tr("Could not send the report. Are you still connected?"));
    return false;
  }
  m->np_report_open = 0;
  safe_copy(m->np_status, tr("Report sent to the moderation queue."));
  return true;
}

}  // namespace netplay_pages

extern "C" {

// Returns a pointer into the account callback's text or the model's own buffer, not a copy, so
// copy it before changing the name. It is never null: without a model it is "".
const char* np_effective_name(LauncherModel* m) {
  if (!m) return "";
  const char* h = signed_in_handle(m);
  return h ? h : m->settings.netplay_name;
}

// Only prepares the text and raises the flag. The popup appears when draw_netplay_player_modal
// next runs.
void np_open_name_modal(LauncherModel* m) {
  if (!m) return;
  safe_copy(m->np_name_edit, np_effective_name(m));
  m->np_name_error[0] = '\0';
  m->np_name_modal_open = 1;
}

void np_save_network_settings(LauncherModel* m) {
  if (m) netplay_pages::write_network_settings(m, kNpNetworkSettingsPath);
}

void draw_netplay_player_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !launcher_begin_centred_modal("Player Name", m->np_name_modal_open, 0.0f)) return;
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  bool signed_in = false;
  // The account block is drawn only when sign-in is available. Otherwise the dialog is just the
  // guest name field and its buttons.
  if (cb && cb->account_state && cb->account_available && cb->account_available(cb->ctx)) {
    const int state = cb->account_state(cb->ctx);
    if (state == 2) {
      signed_in = true;
      launcher_text_in(t.text_muted, tr("Signed in as"));
      ImGui::SameLine(0.0f, 6.0f);
      const char* h = cb->account_handle ? cb->account_handle(cb->ctx) : nullptr;
      char shown[128];
      emoji_display(h && h[0] ? h : tr("Signed in"), shown, sizeof shown);
      launcher_text_in(t.ok, shown);
      const char* user = cb->account_username ? cb->account_username(cb->ctx) : nullptr;
      if (user && user[0]) {
        ImGui::SameLine(0.0f, 6.0f);
        std::string at = "@";
        at += user;
        launcher_text_in(t.text_muted, at.c_str());
      }
      // signed_in was read before this button, so the field's label below changes on the next
      // frame after signing out.
      if (ImGui::Button(tr("Sign out"), ImVec2(120.0f, 0.0f))) {
        if (cb->account_sign_out) cb->account_sign_out(cb->ctx);
        m->np_name_error[0] = '\0';
      }
    } else if (state == 1) {
      launcher_text_in(t.accent2, tr("Waiting for Discord\xE2\x80\xA6"));
      launcher_wrapped_in(t.text_muted, tr("Finish signing in on the page that opened in your browser, then come back here."),
                 360.0f);
    } else {
      launcher_wrapped_in(t.text_muted,
                 tr("Sign in with Discord so your name is yours across sessions. Optional \xE2\x80\x94 you can play "
                    "as a guest."),
                 360.0f);
      // The button stands first in the condition so that it is drawn even when there is no login
      // callback.
      if (ImGui::Button(tr("Sign in with Discord"), ImVec2(200.0f, 0.0f)) && cb->account_login_begin) {
        if (cb->account_login_begin(cb->ctx) != 0) {
          const char* e = cb->account_error ? cb->account_error(cb->ctx) : nullptr;
          safe_copy(m->np_name_error, e && e[0] ? e : tr("Could not start the sign-in."));
        } else {
          m->np_name_error[0] = '\0';
        }
      }
      if (state == 3) {
        const char* e = cb->account_error ? cb->account_error(cb->ctx) : nullptr;
        if (e && e[0]) launcher_wrapped_in(t.warn, e, 360.0f);
      }
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
  }
  launcher_text_in(t.text_muted, signed_in ? tr("Display name (other players see this)") : tr("Player name"));
  ImGui::SetNextItemWidth(320.0f);
  const bool enter = ImGui::InputText("##player_name", m->np_name_edit, sizeof m->np_name_edit,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  // Refers to the item drawn last, so it has to follow the input field directly. Editing the text
  // clears the old rejection.
  if (ImGui::IsItemEdited())
    m->np_name_error[0] = '\0';
  else if (m->np_name_error[0])
    launcher_wrapped_in(t.warn, m->np_name_error, 320.0f);
  ImGui::Spacing();
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    netplay_pages::name_modal_cancel(m);
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::SameLine();
  // Held in a variable so that BeginDisabled and EndDisabled stay paired whatever happens in
  // between.
  const bool can_save = m->np_name_edit[0] != '\0';
  if (!can_save) ImGui::BeginDisabled();
  const bool save = ImGui::Button(tr("Save"), ImVec2(120.0f, 0.0f));
  if (!can_save) ImGui::EndDisabled();
  // Enter works past the disabled button, hence the second can_save test. A refused name leaves
  // the popup open and its error is drawn on the next frame.
  if ((save || enter) && can_save && netplay_pages::name_modal_save(m)) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void draw_netplay_report_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !launcher_begin_centred_modal("Report Message", m->np_report_open, 520.0f)) return;
  launcher_text_in(t.text_muted, tr("Reporting a message from"));
  ImGui::SameLine(0.0f, 5.0f);
  char shown[96];
  emoji_display(m->np_report_name, shown, sizeof shown);
  ImGui::TextUnformatted(shown);
  ImGui::Spacing();
  // Must happen before the combo below indexes kReasons with it.
  if (m->np_report_reason < 0 || m->np_report_reason > 6) m->np_report_reason = 0;
  launcher_text_in(t.text_muted, tr("Reason"));
  ImGui::SetNextItemWidth(260.0f);
  if (ImGui::BeginCombo("##report_reason", tr(kReasons[m->np_report_reason].label))) {
    for (int i = 0; i < 7; ++i) {
      ImGui::PushID(i);
      if (ImGui::Selectable(tr(kReasons[i].label), i == m->np_report_reason)) m->np_report_reason = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Spacing();
  launcher_text_in(t.text_muted, tr("Anything to add (optional)"));
  ImGui::SetNextItemWidth(460.0f);
  ImGui::InputTextWithHint("##report_note", tr("What happened, in a sentence"), m->np_report_note,
                           sizeof m->np_report_note);
  ImGui::Spacing();
  launcher_wrapped_in(t.text_muted,
             tr("The server already has the message and records its own copy, along with a little of the "
                "conversation around it. Nothing is sent from here except the reason and your note."),
             460.0f);
  if (m->np_report_error[0]) {
    ImGui::Spacing();
    launcher_text_in(t.warn, m->np_report_error);
  }
  ImGui::Spacing();
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    m->np_report_open = 0;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::SameLine();
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  // Matches the conditions report_send checks for itself, so a click that gets through has
  // something to send.
  const bool can_send = cb && cb->chat_report && m->np_report_line[0];
  if (!can_send) ImGui::BeginDisabled();
  const bool send = ImGui::Button(tr("Send Report"), ImVec2(150.0f, 0.0f));
  if (!can_send) ImGui::EndDisabled();
  if (send && can_send && netplay_pages::report_send(m)) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// Edits settings.identity_name directly as the player types. That is a separate field from
// settings.netplay_name, which the name dialog changes and the lobby uses.
void panel_identity_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  launcher_begin_auto_child("identity");
  eyebrow_tracked(tr("ONLINE"));
  ImGui::TextUnformatted(tr("Player name"));
  // A tiny negative width tells ImGui to stretch the field to the right edge of the panel.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##identity_name", tr("console default"), m->settings.identity_name,
                           sizeof m->settings.identity_name);
  launcher_tooltip_delayed(
      tr("The name other players see online (the console nickname). Leave empty for the default."));
  if (m->identity_tooltip && m->identity_tooltip[0]) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    launcher_wrapped_in(t.text_muted, tr(m->identity_tooltip), ImGui::GetContentRegionAvail().x);
  }
  launcher_end_auto_child();
}

}  // extern "C"
