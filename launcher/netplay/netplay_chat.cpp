// The chat panel both netplay rooms share (server chat under the lobby
// browser, room chat beside the seats), the right-click player menu every
// player name carries, and the push of the blocked list to the lobby
// server. State owned: the last blocked list pushed and whether it went out
// during the current connection (so it goes once per connection and again
// after every change). UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/model/lm_util.h"
#include "launcher/netplay/netplay_pages.h"
#include "launcher/online/vantle_moderation.h"

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

// Kept across a disconnect; s_was_connected alone forces the next push, even if the list is
// unchanged.
std::string s_last;  // the list pushed during this connection
bool s_was_connected = false;

}  // namespace

namespace netplay_pages {

// Line ends are stripped only at the back, so "  hi \r\n" becomes "hi". The e > b test stops at
// the start, which makes blank input an empty string. Null is accepted too.
std::string chat_trim(const char* text) {
  if (!text) return std::string();
  const char* b = text;
  while (*b == ' ' || *b == '\t') ++b;
  const char* e = b + strlen(b);
  while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
  return std::string(b, e);
}

// Answering true also records the list as sent, so the caller must push it straight away: asking
// again with the same list gives false. The first connected call is due even for an empty list.
bool block_push_due(bool connected, const std::string& list) {
  if (!connected) {
    s_was_connected = false;
    return false;
  }
  if (s_was_connected && list == s_last) return false;
  s_last = list;
  s_was_connected = true;
  return true;
}

void block_push_reset() {
  s_last.clear();
  s_was_connected = false;
}

std::string blocked_list() {
  // Sized from the answer, so a long list is never cut short.
  const int n = vantle_moderation_blocked_list(nullptr, 0);
  if (n <= 0) return std::string();
  // The extra byte leaves room for the terminator, and the vector starts out zeroed.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  vantle_moderation_blocked_list(buf.data(), buf.size());
  return std::string(buf.data());
}

// Returns true only when the line went out, and only then clears the input. On failure the typed
// text stays for another try and np_status gets the given message; blank input does nothing.
bool chat_send(LauncherModel* m, const ChatPanelIo& io, char* input, size_t capacity, const char* unavailable_text) {
  const std::string text = chat_trim(input);
  if (text.empty()) return false;
  // Leaves room for the text to grow while emoji are restored: a 256-byte field gets 1025 bytes.
  std::vector<char> restored(capacity * 4 + 1);
  emoji_restore(text.c_str(), restored.data(), restored.size());
  // The send operation reports success as 0; a missing one is handled like a failure.
  if (io.send && io.send(io.ctx, restored.data()) == 0) {
    input[0] = '\0';
    return true;
  }
  safe_copy(m->np_status, unavailable_text);
  return false;
}

}  // namespace netplay_pages

extern "C" {

// Has to be called while disconnected as well, since that call is what makes the list due again
// after reconnecting. A table without a connected operation counts as disconnected.
void np_push_blocks(LauncherModel* m) {
  if (!m || !m->netplay_available || !m->netplay || !m->netplay->set_blocks) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  const bool connected = cb->connected && cb->connected(cb->ctx);
  if (!connected) {
    netplay_pages::block_push_due(false, std::string());
    return;
  }
  const std::string list = netplay_pages::blocked_list();
  if (netplay_pages::block_push_due(true, list)) cb->set_blocks(cb->ctx, list.c_str());
}

// Attaches to the item drawn just before the call, so it must directly follow the player's name.
// The popup id is fixed, so callers listing several names need a different ImGui id scope for
// each.
void np_player_menu(LauncherModel* m, const LauncherTheme& t, const char* account_id, const char* name,
                    const char* message_id) {
  if (!m || m->np_mode != 2) return;
  if (!ImGui::BeginPopupContextItem("##player_menu")) return;
  const char* shown_name = name && name[0] ? name : tr("Player");
  char shown[96];
  emoji_display(shown_name, shown, sizeof shown);
  launcher_text_in(t.text_muted, shown);
  ImGui::Separator();
  // Moderation is stored per account, so without an id there is nothing to act on. This early
  // return still has to close the popup.
  if (!account_id || !account_id[0]) {
    launcher_text_in(t.text_muted, tr("Signed-out players cannot be ignored:"));
    launcher_text_in(t.text_muted, tr("there is no account to remember."));
    ImGui::EndPopup();
    return;
  }
  // Level 0 is none, 1 ignored and 2 blocked. Ignore toggles between 0 and 1 and is ticked but
  // disabled at 2, because blocking includes it. Block goes to 2 from either lower level, and
  // unblocking returns to 0, not to an earlier ignore.
  const int level = vantle_moderation_level(account_id);
  if (ImGui::MenuItem(tr("Ignore Player"), nullptr, level != 0, level != 2))
    vantle_moderation_set(account_id, name ? name : "", level == 0 ? 1 : 0);
  launcher_tooltip_now(level == 2 ? tr("Already blocked, which includes this")
                                  : tr("Hide their chat. They can still be in your lobby."),
                       0.0f, true);
  if (ImGui::MenuItem(tr("Block Player"), nullptr, level == 2))
    vantle_moderation_set(account_id, name ? name : "", level == 2 ? 0 : 2);
  launcher_tooltip_now(tr("Hide their chat, hide them from the lists, and ask the matchmaker not to pair you."));
  const VantleLauncherCNetplayCallbacks* cb = m->netplay_available ? m->netplay : nullptr;
  if (message_id && message_id[0] && cb && cb->chat_report) {
    ImGui::Separator();
    if (ImGui::MenuItem(tr("Report Message..."))) {
      // The report carries the message id rather than the text. Note, reason and error are reset
      // so nothing from an earlier report shows up in the new one.
      safe_copy(m->np_report_line, message_id);
      safe_copy(m->np_report_name, shown_name);
      m->np_report_note[0] = '\0';
      m->np_report_reason = 0;
      m->np_report_error[0] = '\0';
      m->np_report_open = 1;
    }
    launcher_tooltip_now(
        tr("Send this line to the server's moderation queue. The server records what IT relayed, not text from "
           "here."));
  }
  ImGui::Separator();
  if (ImGui::MenuItem(tr("Moderation list..."))) m->np_moderation_open = 1;
  ImGui::EndPopup();
}

// The caller owns the input buffer, last_seq and refocus, and must keep them between frames: they
// hold the draft, the newest line seen and a pending focus request.
void draw_chat_panel(LauncherModel* m, const LauncherTheme& t, const ChatPanelIo& io, const char* id,
                     const char* caption, const char* empty_text, const char* hint, const char* unavailable_text,
                     char* input, unsigned long input_capacity, unsigned int* last_seq, bool* refocus) {
  if (!m || !input || input_capacity == 0 || !last_seq || !refocus) return;
  // Separates the fixed widget ids below between panels. The argument check returns before this,
  // so the push is always matched.
  ImGui::PushID(id);
  launcher_text_in(t.accent2, caption);
  ImGui::Spacing();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Reserves the input row under the log, but never lets the log shrink below 80 pixels.
  const float log_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeight() + 10.0f));
  const int count = io.count ? io.count(io.ctx) : 0;
  ImGui::BeginChild("##chat_log", ImVec2(0.0f, log_h), true);
  ImGui::PushTextWrapPos(0.0f);
  unsigned int last = 0;
  if (count <= 0) {
    launcher_text_in(t.text_muted, empty_text);
  } else {
    for (int i = 0; i < count; ++i) {
      VantleLauncherCNetplayChatMessage line;
      memset(&line, 0, sizeof line);
      if (!io.get || !io.get(io.ctx, i, &line)) continue;
      line.from_name[sizeof line.from_name - 1] = '\0';
      line.from_account[sizeof line.from_account - 1] = '\0';
      line.message_id[sizeof line.message_id - 1] = '\0';
      line.text[sizeof line.text - 1] = '\0';
      // Taken before the ignore check, so a hidden line still counts as the newest one.
      last = static_cast<unsigned int>(line.seq);
      char text[640];
      emoji_display(line.text, text, sizeof text);
      if (line.system) {
        launcher_text_in(t.text_muted, text);
        continue;
      }
      // System lines were handled above and own lines are exempt, so only other players' chat can
      // be hidden.
      if (!line.own && vantle_moderation_is_ignored(line.from_account)) continue;
      // Gives each line's player menu its own id. It comes after the continue statements, which
      // would otherwise skip the PopID.
      ImGui::PushID(i);
      char who[128];
      emoji_display(line.from_name[0] ? line.from_name : "?", who, sizeof who);
      launcher_text_in(line.own ? t.ok : t.accent, who);
      if (!line.own) np_player_menu(m, t, line.from_account, line.from_name, line.message_id);
      ImGui::SameLine(0.0f, 4.0f);
      ImGui::TextUnformatted(text);
      ImGui::PopID();
    }
  }
  // Scrolls to the end only when the newest line changed, so a reader who scrolled up is left
  // alone in between. It must run before EndChild, as it acts on the current window.
  if (last != *last_seq) {
    ImGui::SetScrollHereY(1.0f);
    *last_seq = last;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  (void)style;
  // Leaves space for the 72-pixel Send button and the 8-pixel gap used below; the numbers have to
  // change together.
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 72.0f - 8.0f);
  if (*refocus) {
    // Focus goes to the next widget, so this has to come right before the input field.
    ImGui::SetKeyboardFocusHere();
    *refocus = false;
  }
  const size_t cap = std::min<size_t>(input_capacity, 256);
  const bool enter = ImGui::InputTextWithHint(
      "##chat_edit", hint, input, cap, ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit |
                                         ImGuiInputTextFlags_CallbackAlways,
      emoji_input_callback);
  // Typed characters above U+FFFF reach this field as sprite characters.
  emoji_input_field(ImGui::GetItemID());
  // Enter ends editing, so focus is requested again for the next frame and the user can keep
  // typing.
  if (enter) *refocus = true;
  ImGui::SameLine(0.0f, 8.0f);
  const bool send = ImGui::Button(tr("Send"), ImVec2(72.0f, 0.0f));
  if (enter || send) netplay_pages::chat_send(m, io, input, cap, unavailable_text);
  ImGui::PopID();
}

}  // extern "C"
