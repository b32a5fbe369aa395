// The netplay mode page (LAN / Direct IP or online, as two large cards) and
// the lobby browser: the lobby list, the players online for this game and
// the server chat. Everything about lobbies comes through the model's
// netplay callback table; a missing operation leaves its feature out.
// State owned: whether the network settings file was read (once per
// process) and when the mode page first saw a saved sign-in still being
// checked (0: not timing). UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/model/lm_util.h"
#include "launcher/netplay/netplay_pages.h"
#include "launcher/online/np_status.h"
#include "launcher/online/vantle_moderation.h"

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

// Set before the read is tried, so a settings file that cannot be opened is not tried again on the
// next frame.
bool s_network_settings_loaded = false;
// Kept between frames because the page is redrawn from scratch; online_card starts and clears it
// through the pointer it is given.
double s_quiet_signin_since = 0.0;

// How long a saved sign-in may be checked before the online card opens.
constexpr double kQuietSigninSeconds = 5.0;

// Kept untranslated: online_card hands this text back as it is, and the mode page passes it
// through tr() when it draws the card.
constexpr const char* kSigninText =
    "Find players on the lobby server. Sign in with Discord so your name is yours across sessions.";

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A table cell's text, centred vertically in a row of height h.
void cell_text(const LauncherColor* c, const char* text, float row_top, float h) {
  // With a 32 high row and a 16 high text line the text starts 8 below row_top. row_top is in
  // window coordinates, like the cursor position it replaces.
  ImGui::SetCursorPosY(row_top + (h - ImGui::GetTextLineHeight()) * 0.5f);
  if (c)
    launcher_text_in(*c, text);
  else
    ImGui::TextUnformatted(text);
}

// The minimum row height given to the table and the height cell_text centres in; the two must
// agree or texts sit off centre.
constexpr float kRowH = 32.0f;

// Draws the lobby list with one row per index the callback table answers for, or a single
// placeholder row when n is not positive. The selection is stored as a list index, so it means
// something only for the list it was made on.
void draw_lobby_table(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb, int n) {
  // Pushed as the cell padding and later subtracted from the cursor to find a row's top edge.
  // Changing one use without the other shifts the cell contents.
  constexpr float pad_y = 3.0f;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14.0f, pad_y));
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH;
  // When the table is not begun, EndTable must not be called, but the style variable pushed above
  // still has to be popped.
  if (!ImGui::BeginTable("netplay_lobby_table", 5, flags)) {
    ImGui::PopStyleVar();
    return;
  }
  ImGui::TableSetupColumn(tr("Lobby"), ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(tr("Players"), ImGuiTableColumnFlags_WidthFixed, 64.0f);
  ImGui::TableSetupColumn(tr("Spectators"), ImGuiTableColumnFlags_WidthFixed, 82.0f);
  ImGui::TableSetupColumn(tr("Latency"), ImGuiTableColumnFlags_WidthFixed, 64.0f);
  ImGui::TableSetupColumn(tr("Join"), ImGuiTableColumnFlags_WidthFixed, 80.0f);
  ImGui::TableHeadersRow();
  if (n <= 0) {
    ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowH);
    ImGui::TableSetColumnIndex(0);
    const float top = ImGui::GetCursorPosY() - pad_y;
    cell_text(nullptr, tr("No lobbies yet - host one."), top, kRowH);
    for (int c = 1; c < 5; ++c) {
      ImGui::TableSetColumnIndex(c);
      cell_text(nullptr, "", top, kRowH);
    }
  }
  // Read once so that the rows of one frame agree; the click handler below asks again before it
  // joins.
  const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
  for (int i = 0; i < n; ++i) {
    VantleLauncherCNetplayLobby lobby;
    // Zeroed first, so a field the callback leaves unset reads as zero or as empty text.
    memset(&lobby, 0, sizeof lobby);
    // A row that cannot be read is left out without renumbering the others: i stays the index in
    // the callback's list. This comes before PushID, so skipping leaves the id stack balanced.
    if (!cb->list_get || !cb->list_get(cb->ctx, i, &lobby)) continue;
    // The row record carries no lobby kind in this host: standard lobbies.
    const netplay_pages::LobbyCells cells = netplay_pages::lobby_cells(lobby, 0);
    // The selectable and the Join button have the same labels in each row; the index keeps their
    // ids apart.
    ImGui::PushID(i);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowH);
    ImGui::TableSetColumnIndex(0);
    const float top = ImGui::GetCursorPosY() - pad_y;  // the row's top
    // Saved because the selectable moves the cursor, and the flag and name are then drawn on top
    // of it from this position.
    const float x0 = ImGui::GetCursorPosX();
    // The selectable covers the whole row, and AllowItemOverlap lets the Join button drawn over it
    // later take its own clicks. Its height is 32 - 2 * 3 = 26, so with the cell padding the row
    // stays 32 high.
    if (ImGui::Selectable("##lobby_row", i == m->np_selected_lobby,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                              ImGuiSelectableFlags_AllowItemOverlap,
                          ImVec2(0.0f, kRowH - 2.0f * pad_y))) {
      // Stored before the join call below, which receives the model and no row index. Clearing the
      // status removes a message that belonged to an earlier action.
      m->np_selected_lobby = i;
      m->np_status[0] = '\0';
      if (ImGui::IsMouseDoubleClicked(0)) np_join_selected(m);
    }
    // Not on the selectable's line: that line is as tall as the row.
    ImGui::SetCursorPos(ImVec2(x0, top + (kRowH - ImGui::GetTextLineHeight()) * 0.5f));
    char cc[4];
    // Takes three bytes and adds the terminator itself, so the field need not be terminated within
    // them.
    memcpy(cc, lobby.host_country, 3);
    cc[3] = '\0';
    np_draw_country_flag(t, cc);
    char shown[192];
    emoji_display(cells.lobby.c_str(), shown, sizeof shown);
    ImGui::TextUnformatted(shown);
    ImGui::TableSetColumnIndex(1);
    cell_text(nullptr, cells.players.c_str(), top, kRowH);
    ImGui::TableSetColumnIndex(2);
    cell_text(cells.spectators_muted ? &t.text_muted : nullptr, cells.spectators.c_str(), top, kRowH);
    ImGui::TableSetColumnIndex(3);
    cell_text(cells.latency_muted ? &t.text_muted : nullptr, cells.latency.c_str(), top, kRowH);
    ImGui::TableSetColumnIndex(4);
    const float cw = ImGui::GetContentRegionAvail().x;
    // 4 is half of what a 24 high button leaves free in the 32 high row.
    ImGui::SetCursorPosY(top + 4.0f);
    // Centres the 64 wide button in the column; the lower bound of 0 keeps it from moving left out
    // of a cell narrower than that.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (cw - 64.0f) * 0.5f));
    // Derives the vertical padding from the text height so the label is centred: a 16 high line in
    // the 24 high button gets 4 above and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, (24.0f - ImGui::GetTextLineHeight()) * 0.5f));
    if (!disc_ok) ImGui::BeginDisabled();
    const bool join = ImGui::Button(tr("Join"), ImVec2(64.0f, 24.0f));
    if (!disc_ok) ImGui::EndDisabled();
    ImGui::PopStyleVar();
    if (join) {
      m->np_selected_lobby = i;
      m->np_status[0] = '\0';
      // If the disc check fails here, its own message is shown when there is one, otherwise the
      // general hint about mounting a dump.
      if (launcher_model_netplay_disc_ok(m))
        np_join_selected(m);
      else
        safe_copy(m->np_status, m->disc_result.message[0] ? m->disc_result.message
                                                          : tr("Mount the supported .cue dump before joining."));
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Goes through the players twice, because the heading shows the count before the table is drawn.
// Both passes use the same n and the same blocked test, so the number matches the rows.
// online_count and online_get are called unchecked: draw_netplay opens this panel only when both
// are present.
void draw_online_panel(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb) {
  launcher_text_in(t.accent2, tr("PLAYERS ONLINE"));
  const int n = cb->online_count(cb->ctx);
  // The count is of the rows below: a blocked player is neither listed nor
  // counted.
  int shown = 0;
  for (int i = 0; i < n; ++i) {
    VantleLauncherCNetplayOnlinePlayer p;
    memset(&p, 0, sizeof p);
    if (!cb->online_get(cb->ctx, i, &p)) continue;
    // Terminated here because the moderation lookup takes the account as a C string.
    p.account[sizeof p.account - 1] = '\0';
    // The player's own entry is kept even if its account is on the blocked list.
    if (p.is_self || !vantle_moderation_is_blocked(p.account)) ++shown;
  }
  ImGui::SameLine();
  char count[24];
  snprintf(count, sizeof count, "%d", shown);
  launcher_text_in(t.text_muted, count);
  launcher_tooltip_now(tr("Players on the lobby server for this game."));
  ImGui::Spacing();
  // Returns before the style variable is pushed, so there is nothing to undo.
  if (shown <= 0) {
    launcher_text_in(t.text_muted, tr("Nobody else is online for this game."));
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8.0f, 3.0f));
  if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn(tr("Player"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(tr("Where"), ImGuiTableColumnFlags_WidthFixed, 72.0f);
    for (int i = 0; i < n; ++i) {
      VantleLauncherCNetplayOnlinePlayer p;
      memset(&p, 0, sizeof p);
      if (!cb->online_get(cb->ctx, i, &p)) continue;
      p.display_name[sizeof p.display_name - 1] = '\0';
      p.account[sizeof p.account - 1] = '\0';
      p.country[sizeof p.country - 1] = '\0';
      p.lobby_name[sizeof p.lobby_name - 1] = '\0';
      // The counting test turned round; it also comes before PushID so that the id stack stays
      // balanced.
      if (!p.is_self && vantle_moderation_is_blocked(p.account)) continue;
      ImGui::PushID(i);
      ImGui::TableNextRow(ImGuiTableRowFlags_None, 26.0f);
      ImGui::TableSetColumnIndex(0);
      np_draw_country_flag(t, p.country);
      char name[96];
      emoji_display(p.display_name[0] ? p.display_name : tr("Player"), name, sizeof name);
      if (p.is_self) {
        launcher_text_in(t.accent2, name);
        ImGui::SameLine(0.0f, 4.0f);
        launcher_text_in(t.text_muted, tr("(you)"));
      } else {
        ImGui::TextUnformatted(name);
        // The player's own row gets no menu. The message id is null because this row does not
        // stand for a chat message.
        np_player_menu(m, t, p.account, p.display_name, nullptr);
        // Ignored players stay in the list with a tag, unlike blocked ones, which were skipped
        // above.
        if (vantle_moderation_is_ignored(p.account)) {
          ImGui::SameLine(0.0f, 4.0f);
          launcher_text_in(t.text_muted, tr("(ignored)"));
        }
      }
      ImGui::TableSetColumnIndex(1);
      if (p.in_lobby) {
        if (p.hosting)
          launcher_text_in(t.ok, tr("Hosting"));
        else
          launcher_text_in(t.text, tr("In lobby"));
        // The hover test refers to the last item drawn, so nothing may be drawn between the state
        // text and this line.
        if (p.lobby_name[0] && ImGui::IsItemHovered()) {
          char where[96];
          emoji_display(p.lobby_name, where, sizeof where);
          ImGui::BeginTooltip();
          ImGui::TextUnformatted(where);
          ImGui::EndTooltip();
        }
      } else {
        launcher_text_in(t.text_muted, tr("Browsing"));
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

namespace netplay_pages {

// Plain arithmetic without ImGui calls. LAN mode gets neither the side panel nor the chat,
// whatever the callbacks offer; the chat also waits for the connection.
BrowserLayout browser_layout(float w, float h, float spacing_y, bool lan, bool has_online, bool has_chat_ops,
                             bool connected) {
  BrowserLayout l{};
  l.side_panel = !lan && has_online && w >= 880.0f;
  // Takes off the 300 wide panel and the 20 gap that draw_netplay uses; at the smallest width of
  // 880 the list keeps 560.
  l.list_width = l.side_panel ? w - 300.0f - 20.0f : 0.0f;
  l.chat = !lan && has_chat_ops && connected;
  const float g = std::max(10.0f, 2.0f * spacing_y);
  // For h 600 and spacing 4, g is 10 and the list gets 600 - 230 - 10 - 2 = 358. With 430 or less,
  // or without chat, 0 lets the list fill the remaining height.
  l.list_height = l.chat && h > 430.0f ? h - 230.0f - g - 2.0f : 0.0f;
  // ImGui adds its item spacing before and after the spacer, so both are taken off the gap: 10 - 2
  // * 4 = 2. From a spacing of 5 upwards the spacer is 0.
  l.spacer = l.chat ? g - 2.0f * spacing_y : 0.0f;
  return l;
}

LobbyCells lobby_cells(const VantleLauncherCNetplayLobby& lobby, int kind) {
  LobbyCells c;
  // strnlen stops at the end of the field, so a name that fills it without a terminator is still
  // read correctly.
  const std::string name(lobby.name, strnlen(lobby.name, sizeof lobby.name));
  const char* suffix = kind == 1 ? (lobby.has_password ? "  [RUZ-Avor] [locked]" : "  [RUZ-Avor]")
                                 : (lobby.has_password ? "  [locked]" : "");
  c.lobby = (name.empty() ? std::string("Unnamed lobby") : name) + suffix;
  // The limit is in bytes and covers the name together with its suffix.
  if (c.lobby.size() > 95) {
    // Cut at a character start, so no half character is left at the end.
    size_t n = 95;
    while (n > 0 && (static_cast<unsigned char>(c.lobby[n]) & 0xC0) == 0x80) --n;
    // If a three-byte character occupies bytes 94 to 96, byte 95 is a continuation byte, so n
    // steps back to 94 and the whole character is dropped.
    c.lobby.resize(n);
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%d/%d", static_cast<int>(lobby.player_count), static_cast<int>(lobby.max_slots));
  c.players = buf;
  // Spectators must be allowed and have at least one seat; otherwise the cell shows a muted "No"
  // in place of a count such as 0/0.
  if (lobby.allow_spectators && lobby.max_spectators > 0) {
    snprintf(buf, sizeof buf, "%d/%d", static_cast<int>(lobby.spectator_count), static_cast<int>(lobby.max_spectators));
    c.spectators = buf;
  } else {
    c.spectators = "No";
    c.spectators_muted = true;
  }
  // A negative time shows as a muted dash, while 0 is a real value and shows as "0 ms".
  if (lobby.rtt_ms < 0) {
    c.latency = "\xE2\x80\x94";
    c.latency_muted = true;
  } else {
    snprintf(buf, sizeof buf, "%d ms", static_cast<int>(lobby.rtt_ms));
    c.latency = buf;
  }
  return c;
}

// Decides the card's texts and whether it is enabled, without drawing. Only state 1 keeps the
// timer in *since running; the other paths reset it to 0, so a later check gets its full waiting
// time again.
OnlineCard online_card(bool supported, bool available, int state, double now, double* since) {
  OnlineCard c{"", true, ""};
  if (!supported || !available) {
    *since = 0.0;
    c.description = "Find players on the lobby server. This server does not offer sign-in, so you will play as a guest.";
    return c;
  }
  c.description = kSigninText;
  if (state == 1) {
    // Keeps the first moment and ignores later frames, so the wait is measured from when the check
    // was first seen.
    if (*since <= 0.0) *since = now;
    // With *since at 10.0 the card is closed up to and including 15.0; after that it opens, and
    // the note says the check is still going on.
    if (now - *since <= kQuietSigninSeconds) {
      c.enabled = false;
      c.description = "Checking your saved sign-in\xE2\x80\xA6";
      c.note = "Checking your saved sign-in\xE2\x80\xA6";
    } else {
      c.note = "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest.";
    }
    return c;
  }
  *since = 0.0;
  return c;
}

}  // namespace netplay_pages

extern "C" {

// Lays an invisible button over the card's area for input, then paints the card in the same place
// through the draw list. The cursor is left below the card, so a caller wanting two cards side by
// side must place the second one itself. Returns true in the frame of the click.
bool np_mode_card(const LauncherTheme& t, const char* id, const char* title, const char* description, float width,
                  bool accented) {
  ImGui::PushID(id);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##card", ImVec2(width, 150.0f));
  // Focus counts like hovering, so a card reached by keyboard or gamepad is highlighted too.
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p1(p0.x + width, p0.y + 150.0f);
  dl->AddRectFilled(p0, p1, ImGui::GetColorU32(col(hot ? t.frame_hover : t.card)), 10.0f);
  if (hot)
    dl->AddRect(p0, p1, ImGui::GetColorU32(col(accented ? t.accent : t.accent2)), 10.0f, 0, 2.0f);
  else
    dl->AddRect(p0, p1, ImGui::GetColorU32(col(t.border)), 10.0f, 0, 1.0f);
  dl->AddText(ImVec2(p0.x + 20.0f, p0.y + 18.0f), ImGui::GetColorU32(col(accented ? t.accent2 : t.text)), title);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 20.0f, p0.y + 50.0f));
  // The wrap position is in window coordinates, and the cursor is already 20 inside the card, so
  // the text ends 20 + width - 48, which leaves 28 free on the right.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 48.0f);
  launcher_text_in(t.text_muted, description);
  ImGui::PopTextWrapPos();
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + 150.0f + 14.0f));
  // The empty item makes the window count the space below the card as content. It moves the
  // cursor, which is why the position is set again afterwards.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + 150.0f + 14.0f));
  ImGui::PopID();
  return clicked;
}

// Draws the two cards and, below them, a line on the sign-in. Without a callback table the page
// still works: both cards are drawn, and the online one offers guest play.
void draw_netplay_mode_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay_available ? m->netplay : nullptr;
  // Runs before the account state is read further down, so this frame shows what the pump brought
  // in.
  if (cb && cb->pump) cb->pump(cb->ctx);
  const float w = ImGui::GetContentRegionAvail().x;
  // Two cards and the 24 gap must fit: at a width of 800 each is 385 and together they take 794;
  // above 900 they stay at 420.
  const float card_w = w > 900.0f ? 420.0f : (w - 30.0f) / 2.0f;
  const float wrap = w > 900.0f ? 760.0f : std::min(w, 760.0f);
  launcher_text_in(t.accent2, tr("NETPLAY"));
  ImGui::Spacing();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  launcher_text_in(t.text_muted, tr("How do you want to play? You can change this any time by coming back here."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, 18.0f));
  const ImVec2 top = ImGui::GetCursorScreenPos();
  if (np_mode_card(t, "lan", tr("LAN / Direct IP"),
                   tr("Play with someone on your network, or connect straight to an address they give you. No "
                      "account, no lobby server."),
                   card_w, false)) {
    // Forgets that the browser has connected, so draw_netplay connects and lists again for the
    // mode chosen here.
    np_clear_listed();
    m->np_mode = 1;
    m->np_status[0] = '\0';
    launcher_model_set_view(m, 3);
  }
  const bool supported = cb && cb->account_state;
  // The checks run left to right, so account_available is called only once cb and the slots are
  // known to exist. Sign-in counts as available only if it can also be started.
  const bool available =
      supported && cb->account_login_begin && cb->account_available && cb->account_available(cb->ctx);
  const int state = supported ? cb->account_state(cb->ctx) : 0;
  const netplay_pages::OnlineCard card =
      netplay_pages::online_card(supported, available, state, ImGui::GetTime(), &s_quiet_signin_since);
  // The first card left the cursor below itself; this goes back to its top and one gap to the
  // right.
  ImGui::SetCursorScreenPos(ImVec2(top.x + card_w + 24.0f, top.y));
  if (!card.enabled) ImGui::BeginDisabled();
  const bool online = np_mode_card(t, "online", tr("Online Netplay"), tr(card.description), card_w, true);
  if (!card.enabled) ImGui::EndDisabled();
  if (online && card.enabled) {
    // State 2 is signed in. Where sign-in is offered and not yet done, the click goes to view 9
    // first; otherwise it enters online mode and opens the browser, view 3.
    if (available && cb->account_state(cb->ctx) != 2) {
      launcher_model_set_view(m, 9);
    } else {
      np_clear_listed();
      m->np_mode = 2;
      safe_copy(m->np_status, tr("Connecting to lobby server\xE2\x80\xA6"));
      launcher_model_set_view(m, 3);
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 190.0f));
  if (!available) return;
  // The line below the cards depends on the account state: 2 shows the handle, 1 the note on the
  // running check and 3 the error. Other states draw nothing.
  if (state == 2) {
    launcher_text_in(t.text_muted, tr("Signed in as"));
    ImGui::SameLine(0.0f, 6.0f);
    const char* h = cb->account_handle ? cb->account_handle(cb->ctx) : nullptr;
    char shown[128];
    emoji_display(h ? h : "", shown, sizeof shown);
    launcher_text_in(t.ok, shown);
  } else if (state == 1) {
    launcher_text_in(t.text_muted, tr(card.note));
  } else if (state == 3) {
    const char* e = cb->account_error ? cb->account_error(cb->ctx) : nullptr;
    std::string line = tr("Not signed in");
    if (e && e[0]) {
      line += " \xE2\x80\x94 ";
      line += e;
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 760.0f);
    launcher_text_in(t.warn, line.c_str());
    ImGui::PopTextWrapPos();
  }
}

// Prepares the session before it draws: settings, player name, connection, pump, errors, then a
// pending launch. The server address has to be handed over before the connect call, so the
// settings block must stay first.
void draw_netplay(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->netplay_available || !m->netplay) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  if (!s_network_settings_loaded) {
    s_network_settings_loaded = true;
    // An unreadable file or an empty address skips the call, leaving the callback table's server
    // address untouched.
    if (netplay_pages::read_network_settings(m, kNpNetworkSettingsPath) && m->np_lobby_url[0] && cb->set_lobby_url)
      cb->set_lobby_url(cb->ctx, m->np_lobby_url);
    np_refresh_host_ip(m);
  }
  // np_name_prompted lets the dialog open by itself once; without it, closing the dialog with no
  // name would bring it back on the next frame.
  if (!np_effective_name(m)[0] && !m->np_name_modal_open && !m->np_name_prompted) {
    m->np_name_prompted = 1;
    np_open_name_modal(m);
  }
  // True on the first visit and after the mode page cleared the flag. The selection is dropped
  // because its index belonged to the earlier list.
  if (!netplay_pages::connect_attempted()) {
    np_connect_and_list(m);
    m->np_selected_lobby = -1;
  }
  if (cb->pump) cb->pump(cb->ctx);
  np_ingest_last_error(m, cb);
  if (cb->launch_pending && cb->launch_pending(cb->ctx)) np_try_launch(m);

  const bool connected = cb->connected && cb->connected(cb->ctx);
  const bool connecting_prefix = strncmp(m->np_status, "Connecting", 10) == 0;
  if (connected) {
    if (connecting_prefix) m->np_status[0] = '\0';
  } else if ((!cb->connecting || !cb->connecting(cb->ctx)) && netplay_pages::connect_attempted() &&
             connecting_prefix) {
    safe_copy(m->np_status, tr("Could not reach lobby server."));
  }

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Each feature is offered only when its whole set of callbacks is present, which lets the
  // drawing code call them without checking again.
  const netplay_pages::BrowserLayout l = netplay_pages::browser_layout(
      avail.x, avail.y, style.ItemSpacing.y, m->np_mode == 1, cb->online_count && cb->online_get,
      cb->server_chat_send && cb->server_chat_count && cb->server_chat_get, connected);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("netplay_lobbies", ImVec2(l.list_width, l.list_height), false);
  launcher_text_in(t.accent2, tr("LOBBIES"));
  if (m->np_status[0]) launcher_text_in(t.warn, m->np_status);
  ImGui::Spacing();
  np_push_blocks(m);
  // Set before the rows are counted and read, so both follow the scope of the current mode: 1 for
  // LAN, 2 otherwise.
  if (cb->list_scope_set) cb->list_scope_set(cb->ctx, m->np_mode == 1 ? 1 : 2);
  const int n = cb->list_count ? cb->list_count(cb->ctx) : 0;
  draw_lobby_table(m, t, cb, n);
  // ImGui wants EndChild after BeginChild whatever BeginChild returned, so its result is not
  // tested.
  ImGui::EndChild();

  if (l.side_panel) {
    ImGui::SameLine(0.0f, 20.0f);
    // The width of 300 and the gap of 20 above must match what browser_layout subtracts from the
    // list width.
    ImGui::BeginChild("netplay_online", ImVec2(300.0f, l.list_height), false);
    draw_online_panel(m, t, cb);
    ImGui::EndChild();
  }
  if (l.chat) {
    ImGui::Dummy(ImVec2(0.0f, l.spacer));
    ImGui::BeginChild("netplay_server_chat", ImVec2(avail.x, 230.0f), false);
    const ChatPanelIo io{cb->ctx, cb->server_chat_send, cb->server_chat_count, cb->server_chat_get};
    // The model holds this flag as a number while the panel takes a bool, so it is copied in and
    // back out; a change the panel makes then lasts into the next frame.
    bool refocus = m->np_server_chat_refocus != 0;
    draw_chat_panel(m, t, io, "server_chat", tr("SERVER CHAT"),
                    tr("Everyone online for this game sees this \xE2\x80\x94 no history, only what is said while you "
                       "are here."),
                    tr("Message everyone playing this game\xE2\x80\xA6"), tr("Server chat is not available right now."),
                    m->np_server_chat_input, sizeof m->np_server_chat_input, &m->np_server_chat_seq, &refocus);
    m->np_server_chat_refocus = refocus ? 1 : 0;
    ImGui::EndChild();
  }
  ImGui::PopStyleColor();
}

}  // extern "C"
