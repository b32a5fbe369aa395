// The lobby room page: the seat tables (players, the two consoles of a link
// lobby, spectators) with drag-and-drop seat moves, the memory-card and
// BIOS notes, the seat-swap state, the room chat, and the room's dialogs.
// It keeps no state of its own beyond what lobby_room.cpp owns; everything
// about the lobby comes through the model's netplay table every frame.
// UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/netplay/lobby_room.h"
#include "launcher/netplay/netplay_pages.h"
#include "launcher/online/np_status.h"

// Runs one frame of the lobby room: draw_lobby pumps the netplay callbacks, handles a pending
// launch, takes a snapshot and draws seats, notes, chat and dialogs from it. The players and
// spectators become seat views, which draw_table turns into rows. Each row is both a drag source
// carrying its seat id and a drop target, and resolve_drop turns a drop into a callback by the
// rule from lobby_room. Changes are not applied to the snapshot; they show up when a later frame
// reads the callbacks again. Failures are written to np_status.
void lobby_dialogs_draw(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                        const LobbySnapshot& snap);

namespace {

// U+00D7 from the Latin font. (A boot emoji lies above U+FFFF, which ImGui's
// 16-bit fonts draw as "?".)
constexpr char kKickIcon[] = "\xC3\x97##kick";

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 col32(const LauncherColor& c) { return ImGui::GetColorU32(col(c)); }


// False as well when there is no profile or no code. It gates the memory-card and BIOS parts of
// the page.
bool is_psx(const LauncherModel* m) { return m->profile && m->profile->code && strcmp(m->profile->code, "psx") == 0; }

// The row height shared by the drop area, the drag handle, the text centring and the Kick button.
// The button is 34 high, so it sits 4 below the row's top.
constexpr float kRowH = 42.0f;

// Text that does not fit is cut. draw_lobby prints the status above the tables, so a message set
// by a drop appears on the next frame.
void set_status(LauncherModel* m, const std::string& s) { snprintf(m->np_status, sizeof m->np_status, "%s", s.c_str()); }

// The seat a seat id names among the room's tables.
bool find_seat(const LobbySeatView* views, int n, int seat, lobby_room::DropSeat* out) {
  for (int v = 0; v < n; ++v) {
    const LobbySeatView& view = views[v];
    // Seat ids run on from the view's base. With base 8 and 2 rows, seat 9 is row 1 and is shown
    // as number 2, while seat 10 belongs to no row. The views' ranges must not overlap, because
    // the first match wins.
    const int row = seat - view.base;
    if (row < 0 || row >= view.rows) continue;
    out->seat = seat;
    // Points into the view's array, so the result may be used no longer than the snapshot behind
    // it lives.
    out->member = &view.members[row];
    out->taken = view.taken[row];
    out->spectator = view.spectator;
    out->prefix = view.prefix;
    out->number = row + 1;
    return true;
  }
  return false;
}

// Carries out a drop from one seat to another: looks up both seats, lets drop_rule decide, and
// calls the chosen callback.
void resolve_drop(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb, const LobbySeatView* views, int n,
                  int from_seat, int to_seat, bool is_host) {
  lobby_room::DropSeat from{}, to{};
  // The room may have changed during the drag; a seat id that no table holds any more makes the
  // drop do nothing.
  if (!find_seat(views, n, from_seat, &from) || !find_seat(views, n, to_seat, &to)) return;
  // Tells drop_rule which operations this table offers. The switch below calls them without a null
  // check, so the rule must not choose one whose flag is false.
  lobby_room::DropOps ops{cb->move_member != nullptr, cb->seat_move_self != nullptr, cb->seat_swap_request != nullptr,
                          cb->host_can_spectate ? cb->host_can_spectate(cb->ctx) : 0};
  const lobby_room::DropRule r = lobby_room::drop_rule(from, to, is_host, ops);
  bool ok = true;
  switch (r.action) {
    case lobby_room::DropAction::none: return;
    case lobby_room::DropAction::refuse: ok = false; break;
    case lobby_room::DropAction::move_member: ok = cb->move_member(cb->ctx, from_seat, r.arg) == 0; break;
    case lobby_room::DropAction::seat_move_self: ok = cb->seat_move_self(cb->ctx, r.arg) == 0; break;
    case lobby_room::DropAction::swap_request: ok = cb->seat_swap_request(cb->ctx, r.arg) == 0; break;
  }
  // A refusal by the rule and a non-zero result from a callback both show the rule's failure text.
  if (!ok) set_status(m, r.failure);
}

// Centres a text in the row by hand: with a line height of 18 it starts 12 below top. A null
// colour means the normal text colour.
void cell_text(const LauncherColor* c, const char* text, float top) {
  ImGui::SetCursorPosY(top + (kRowH - ImGui::GetTextLineHeight()) * 0.5f);
  if (c)
    launcher_text_in(*c, text);
  else
    ImGui::TextUnformatted(text);
}

// Draws the second player's memory card as a small clickable icon. The click means something
// different for the card's owner and for the host.
void draw_card_icon(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                    const VantleLauncherCNetplayMember& mem, bool taken, bool is_host) {
  // Without a getter the host's permission is taken as given whenever the seat is occupied.
  const bool allowed = cb->guest_memcard_get ? cb->guest_memcard_get(cb->ctx) != 0 : taken;
  ImGui::SameLine(0.0f, 8.0f);
  const float w = 26.0f, h = 18.0f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float y0 = p.y + (ImGui::GetTextLineHeight() - h) * 0.5f;
  ImGui::SetCursorScreenPos(ImVec2(p.x, y0));
  // The button comes before the painting, because the icon's colour and tooltip depend on whether
  // it is hovered.
  const bool click = ImGui::InvisibleButton("##p2_memcard", ImVec2(w, h));
  const bool hovered = ImGui::IsItemHovered();
  const lobby_room::CardIcon icon = lobby_room::memcard_icon(mem, allowed, is_host, hovered);
  if (hovered && icon.clickable) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImU32 c = col32(t.border);
  switch (icon.colour) {
    case lobby_room::CardColour::accent: c = col32(t.accent); break;
    case lobby_room::CardColour::text: c = col32(t.text); break;
    case lobby_room::CardColour::muted: c = col32(t.text_muted); break;
    case lobby_room::CardColour::border: break;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float x0 = p.x, x1 = p.x + w, y1 = y0 + h;
  if (icon.brought) {
    // The translucent fill marks a card that is brought into the match; hovering makes it
    // stronger.
    LauncherColor a = t.accent;
    a.a *= hovered ? 0.55f : 0.35f;
    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), col32(a), 0.18f * h);
  }
  dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), c, 0.18f * h, 0, 1.5f);
  dl->AddRectFilled(ImVec2(x0 + 0.16f * w, y0 + 0.24f * h), ImVec2(x1 - 0.16f * w, y0 + 0.5f * h), c, 0.09f * h);
  dl->AddRectFilled(ImVec2(x0 + 0.16f * w, y1 - 0.22f * h), ImVec2(x0 + 0.58f * w, y1 - 1.5f), c, 0.0f);
  if (hovered) launcher_tooltip_now(icon.tooltip.c_str());
  // The owner flips whether the card is shared; the host, on somebody else's card, flips the
  // permission. memcard_offer_set is not checked here because the seat row draws this icon just
  // when it exists.
  if (click && icon.clickable) {
    if (mem.is_local)
      cb->memcard_offer_set(cb->ctx, lobby_room::local_has_card(m) ? 1 : 0, mem.share ? 0 : 1);
    else if (is_host && cb->guest_memcard_set)
      cb->guest_memcard_set(cb->ctx, icon.brought ? 0 : 1);
  }
}

// Draws rows first_row up to but not including end_row of one view. The full views array is handed
// on as well, so that a drop can come from another table.
void draw_table(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb, const char* id,
                const LobbySeatView& view, int first_row, int end_row, const LobbySeatView* views, int n, bool host) {
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg |
                                ImGuiTableFlags_BordersInnerH;
  // EndTable may be called just when BeginTable returned true.
  if (!ImGui::BeginTable(id, 6, flags)) return;
  // The six columns must keep this order, because draw_lobby_seat_row addresses them by index 0 to
  // 5.
  ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32.0f);
  ImGui::TableSetupColumn(tr("Slot"), ImGuiTableColumnFlags_WidthFixed, 40.0f);
  ImGui::TableSetupColumn(view.spectator ? tr("Spectator") : tr("Player"), ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(tr("Status"), ImGuiTableColumnFlags_WidthFixed, 100.0f);
  ImGui::TableSetupColumn(tr("Latency"), ImGuiTableColumnFlags_WidthFixed, 72.0f);
  ImGui::TableSetupColumn(tr("Kick"), ImGuiTableColumnFlags_WidthFixed, 56.0f);
  ImGui::TableHeadersRow();
  for (int r = first_row; r < end_row; ++r)
    draw_lobby_seat_row(m, t, cb, view, r, views, n, host, ImGui::GetTextLineHeight());
  ImGui::EndTable();
}

}  // namespace

extern "C" {

// Draws one seat, taken or empty, with its drag, drop, card and kick controls. It must run between
// BeginTable and EndTable, and row must lie within the view.
void draw_lobby_seat_row(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCNetplayCallbacks* cb,
                         const LobbySeatView& view, int row, const LobbySeatView* views, int view_count, bool is_host,
                         float text_height) {
  (void)text_height;
  // The seat id is what callbacks and drags use, the number is what people see. Spectator row 0
  // with base 8 has id 8 and reads "S1".
  const int seat = row + view.base;
  const int number = row + 1;
  const VantleLauncherCNetplayMember& mem = view.members[row];
  const bool taken = view.taken[row];
  // Seat ids differ between the tables, so the repeated widget names below stay distinct.
  ImGui::PushID(seat);
  ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowH);
  ImGui::TableSetColumnIndex(0);
  // Kept before the Selectable moves the cursor; later cells are placed relative to this top.
  const float top = ImGui::GetCursorPosY();
  const float x0 = ImGui::GetCursorPosX();
  // An invisible row-wide item that serves as the drop target. Allowing overlap lets the handle,
  // the card icon and the Kick button on top of it still get the mouse.
  ImGui::Selectable("##member_row_drop", false,
                    ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap, ImVec2(0.0f, kRowH));
  if (ImGui::BeginDragDropTarget()) {
    if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload("NETPLAY_MEMBER_SLOT")) {
      // The size is checked before the bytes are copied into an int, since the payload arrives as
      // untyped memory.
      if (p->DataSize == static_cast<int>(sizeof(int))) {
        int from = 0;
        memcpy(&from, p->Data, sizeof from);
        resolve_drop(m, cb, views, view_count, from, seat, is_host);
      }
    }
    ImGui::EndDragDropTarget();
  }
  // Drag handle.
  const bool draggable = taken && ((is_host && cb->move_member) ||
                                   (mem.is_local && (cb->seat_move_self || cb->seat_swap_request)));
  // Back to the row's start, so that the handle lies over the Selectable and not below it.
  ImGui::SetCursorPos(ImVec2(x0, top));
  const ImVec2 hp = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##member_drag_handle", ImVec2(28.0f, kRowH));
  if (draggable && ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  {
    const ImU32 c = col32(draggable ? t.text_muted : t.border);
    const float cx = hp.x + 14.0f, cy = hp.y + kRowH * 0.5f;
    // Three bars, at 4 above the middle, on it and 4 below.
    for (int i = -1; i <= 1; ++i)
      ImGui::GetWindowDrawList()->AddLine(ImVec2(cx - 7.0f, cy + 4.0f * i), ImVec2(cx + 7.0f, cy + 4.0f * i), c, 1.5f);
  }
  // Attaches to the last submitted item, the invisible handle. The bars are mere drawing and do
  // not count, but a widget inserted between the two would become the drag source instead.
  if (draggable && ImGui::BeginDragDropSource()) {
    // ImGui copies the bytes, so the address of a local is fine. The type name must equal the one
    // the drop target accepts.
    ImGui::SetDragDropPayload("NETPLAY_MEMBER_SLOT", &seat, sizeof seat);
    char label[24];
    snprintf(label, sizeof label, "%s%d", view.prefix, number);
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    ImGui::TextUnformatted(mem.display_name);
    ImGui::SameLine();
    launcher_text_in(t.ok, mem.is_host ? tr("Host") : view.spectator ? tr("Watching") : tr("Connected"));
    ImGui::EndDragDropSource();
  }
  // Slot.
  ImGui::TableSetColumnIndex(1);
  char slot[24];
  snprintf(slot, sizeof slot, "%s%d", view.prefix, number);
  cell_text(nullptr, slot, top);
  // Player.
  ImGui::TableSetColumnIndex(2);
  ImGui::SetCursorPosY(top + (kRowH - ImGui::GetTextLineHeight()) * 0.5f);
  if (taken) {
    np_draw_country_flag(t, mem.country);
    char shown[192];
    // The converted name goes into a separate buffer; the menu below still gets the stored name.
    emoji_display(mem.display_name, shown, sizeof shown);
    ImGui::TextUnformatted(shown);
    if (!mem.is_local) np_player_menu(m, t, mem.account, mem.display_name, "");
    // Seat 1 of the player table is P2, the one seat whose card can be offered to the room.
    if (is_psx(m) && !view.spectator && seat == 1 && cb->memcard_offer_set) draw_card_icon(m, t, cb, mem, taken, is_host);
  } else {
    launcher_text_in(t.text_muted, view.spectator ? tr("Open seat") : tr("Open slot"));
  }
  // Status.
  ImGui::TableSetColumnIndex(3);
  if (!taken) {
    cell_text(&t.text_muted, tr("Waiting"), top);
  } else {
    if (mem.is_host)
      cell_text(&t.ok, tr("Host"), top);
    else if (view.spectator)
      cell_text(&t.text_muted, tr("Watching"), top);
    else
      cell_text(&t.ok, tr("Connected"), top);
    // The tooltip belongs to the status text just drawn. A member who prefers OpenBIOS and has no
    // dump reads "BIOS: OpenBIOS (no SCPH dump)".
    if (mem.bios_offer_known) {
      char tip[96];
      snprintf(tip, sizeof tip, tr("BIOS: %s%s"), mem.prefer_openbios ? "OpenBIOS" : "SCPH-1001",
               mem.can_scph1001 ? "" : tr(" (no SCPH dump)"));
      launcher_tooltip_delayed(tip);
    } else if (view.spectator && !mem.is_host) {
      launcher_tooltip_delayed(tr("Runs the match in sync. Its controllers do not reach the game."));
    }
  }
  // Latency.
  ImGui::TableSetColumnIndex(4);
  // A dash stands for an empty seat, for the local player and for a latency not known yet, which
  // is negative.
  if (!taken || mem.is_local || mem.latency_ms < 0) {
    cell_text(&t.text_muted, "\xE2\x80\x94", top);
  } else {
    char ms[32];
    snprintf(ms, sizeof ms, "%d ms", static_cast<int>(mem.latency_ms));
    cell_text(nullptr, ms, top);
  }
  // Kick.
  ImGui::TableSetColumnIndex(5);
  ImGui::SetCursorPosY(top + (kRowH - 34.0f) * 0.5f);
  // The host can remove others, but neither themselves nor the member marked as host, and needs
  // the callback for it.
  const bool can_kick = is_host && taken && !mem.is_local && !mem.is_host && cb->kick_member;
  if (can_kick) {
    if (ImGui::Button(kKickIcon, ImVec2(34.0f, 34.0f))) cb->kick_member(cb->ctx, seat);
    launcher_tooltip_delayed(tr("Kick player"));
  } else {
    // Without the right to kick, a box of the same size is painted over blank space, which keeps
    // the column even and gives the tooltip something to attach to.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(34.0f, 34.0f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRect(p, ImVec2(p.x + 34.0f, p.y + 34.0f), col32(t.border), t.rounding);
    // The last argument leaves out what follows the double hash, so the sign alone is measured.
    // AddText below knows no such rule and is given an end after the sign's two UTF-8 bytes.
    const ImVec2 ts = ImGui::CalcTextSize(kKickIcon, nullptr, true);
    dl->AddText(ImVec2(p.x + (34.0f - ts.x) * 0.5f, p.y + (34.0f - ts.y) * 0.5f),
                ImGui::GetColorU32(ImGuiCol_TextDisabled), kKickIcon, kKickIcon + 2);
    // The first reason that fits is shown, so a guest reads about the host's right even on an
    // empty seat.
    const char* why = !is_host                       ? tr("Only the host can kick")
                      : !taken                       ? (view.spectator ? tr("Open seat") : tr("Open slot"))
                      : mem.is_host || mem.is_local ? tr("Cannot kick the host")
                                                     : tr("Kick unavailable");
    launcher_tooltip_delayed(why);
  }
  ImGui::PopID();
}

// Draws the whole page. The order of the first steps matters: pump, error, card report, launch,
// and then the snapshot, so that the drawing reflects what the pump brought in.
void draw_lobby(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->netplay_available || !m->netplay) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  void* c = cb->ctx;
  if (cb->pump) cb->pump(c);
  np_ingest_last_error(m, cb);
  const bool psx = is_psx(m);
  // Reports on each frame whether a card is present, so one added or removed is noticed. It passes
  // -1 where a click on the icon passes 0 or 1 as the sharing choice.
  if (psx && cb->memcard_offer_set) cb->memcard_offer_set(c, lobby_room::local_has_card(m) ? 1 : 0, -1);
  if (cb->launch_pending && cb->launch_pending(c)) np_try_launch(m);
  // Tested after the launch attempt, so an exit requested there stops the page in the same frame.
  if (m->exit_request) return;
  // Without the callback the LAN session flag decides.
  const bool in_lobby = cb->in_lobby ? cb->in_lobby(c) != 0 : m->np_lan_session != 0;
  if (!in_lobby) {
    launcher_text_in(t.text_muted, tr("Leaving lobby\xE2\x80\xA6"));
    return;
  }
  LobbySnapshot s;
  np_lobby_snapshot(m, cb, &s);
  const float W = ImGui::GetContentRegionAvail().x;
  // Wide windows put the chat beside the seats: at W = 1000 the seats get 600, the gap 20 and the
  // chat 380. Below 920 the chat goes underneath with a fixed height.
  const bool wide = W >= 920.0f;
  // Popped after both children. A return added in between would leave the style stack unbalanced.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("lobby_seats", wide ? ImVec2(W - 380.0f - 20.0f, 0.0f) : ImVec2(W, 0.0f), false,
                    wide ? 0 : ImGuiWindowFlags_AlwaysAutoResize);
  launcher_text_in(t.accent2, tr("PLAYERS"));
  ImGui::SameLine(0.0f, 0.0f);
  char seated[64];
  snprintf(seated, sizeof seated, tr("  %d / %d seated"), s.seated, s.seat_count);
  launcher_text_in(t.text_muted, seated);
  if (m->np_status[0]) launcher_wrapped_in(t.warn, m->np_status);
  ImGui::Spacing();

  LobbySeatView views[2] = {
      {s.seats, s.seat_count, 0, false, "P", s.seat_taken},
      {s.spectators, s.spectator_limit, s.spectator_base, true, "S", s.spectator_taken},
  };
  // With no spectator seats the second view is left out, and a drop cannot resolve to it.
  const int nviews = s.spectator_limit > 0 ? 2 : 1;
  if (s.link_lobby) {
    launcher_text_in(t.accent, tr("RUZ-Avor lobby"));
    ImGui::SameLine(0.0f, 0.0f);
    launcher_text_in(t.text_muted, tr(" \xE2\x80\x94 two linked consoles, 2 players each"));
    launcher_text_in(t.text_muted, tr("Console A \xE2\x80\x94 Players 1 & 2"));
    draw_table(m, t, cb, "lobby_players_a", views[0], 0, 2, views, nviews, s.is_host);
    ImGui::Spacing();
    launcher_text_in(t.text_muted, tr("Console B \xE2\x80\x94 Players 3 & 4"));
    // Console B takes seats 2 and 3 as far as they exist; with three seats it has one row.
    draw_table(m, t, cb, "lobby_players_b", views[0], 2, std::min(s.seat_count, 4), views, nviews, s.is_host);
    // The tests run in this order to stay inside the seats in use: fewer than 3 seats ends before
    // index 2 is read, exactly 3 ends before index 3.
    if (s.seat_count < 3 || (!s.seat_taken[2] && (s.seat_count == 3 || !s.seat_taken[3])))
      launcher_text_in(t.text_muted, tr("Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race."));
  } else {
    if (s.spectator_limit > 0) launcher_text_in(t.text_muted, tr("Players"));
    draw_table(m, t, cb, "lobby_players", views[0], 0, s.seat_count, views, nviews, s.is_host);
  }
  if (s.seat_count > 1 && psx && s.seat_taken[1] && cb->memcard_offer_set) {
    const VantleLauncherCNetplayMember& p2 = s.seats[1];
    const bool allowed = cb->guest_memcard_get ? cb->guest_memcard_get(c) != 0 : true;
    // The note appears when the offer is known, there is a card, its owner shares it and the host
    // allows it; one missing condition hides it.
    if (p2.memcard_offer_known && p2.has_card && p2.share && allowed) {
      char note[256];
      snprintf(note, sizeof note, tr("P2 (%s) brings their memory card \xE2\x80\x94 it is slot 2 for everyone this match."),
               p2.display_name);
      launcher_wrapped_in(t.text_muted, note);
    }
  }
  if (s.spectator_limit > 0) {
    ImGui::Spacing();
    launcher_text_in(t.text_muted, tr("Spectators"));
    draw_table(m, t, cb, "lobby_spectators", views[1], 0, s.spectator_limit, views, nviews, s.is_host);
    // Looks for the host among the spectators and stops at the first one found. The wording
    // depends on whether that is the viewer.
    for (int i = 0; i < s.spectator_limit; ++i) {
      if (!s.spectator_taken[i] || !s.spectators[i].is_host) continue;
      launcher_wrapped_in(t.text_muted, s.is_host ? tr("You are hosting from the spectator table: you keep save states and "
                                              "the host controls; your controller is not in the game.")
                                         : tr("The host is spectating and still runs the match."));
      break;
    }
  }
  if (psx && s.seat_count >= 1) {
    const lobby_room::BiosLine b = lobby_room::bios_line(s);
    if (!b.text.empty()) {
      ImGui::Spacing();
      launcher_wrapped_in(b.ok ? t.ok : t.warn, b.text.c_str());
    }
  }
  // 1 is a request still waiting, -1 a refusal that stays until OK is pressed, and 2 is cleared at
  // once without a text. Other values show nothing.
  const int out = cb->seat_swap_outgoing ? cb->seat_swap_outgoing(c) : 0;
  if (out == 1) {
    launcher_text_in(t.text_muted, tr("Waiting for the other player to accept the seat swap\xE2\x80\xA6"));
  } else if (out == -1) {
    launcher_text_in(t.warn, tr("That player kept their seat."));
    ImGui::SameLine();
    if (ImGui::SmallButton(tr("OK##swapres")) && cb->seat_swap_clear) cb->seat_swap_clear(c);
  } else if (out == 2 && cb->seat_swap_clear) {
    cb->seat_swap_clear(c);
  }
  // Counts down the window that "Keep my seat" opened in the swap dialog.
  const int left = lobby_room::decline_seconds_left(lobby_room::now(), lobby_room::swap_decline_until());
  if (left > 0) {
    char d[96];
    snprintf(d, sizeof d, tr("Declining seat requests for another %d s."), left);
    launcher_text_in(t.text_muted, d);
  }
  if (s.is_host && (cb->move_member || cb->kick_member)) {
    ImGui::Spacing();
    launcher_text_in(t.text_muted, s.spectator_limit > 0
                              ? tr("Drag a row to move a player; drag between the tables to move somebody in or out "
                                   "of play.")
                              : tr("Drag a row to move a player to another seat."));
  }
  ImGui::EndChild();
  if (wide)
    ImGui::SameLine(0.0f, 20.0f);
  else
    ImGui::Dummy(ImVec2(0.0f, 12.0f));
  ImGui::BeginChild("lobby_side", ImVec2(wide ? 380.0f : W, wide ? 0.0f : 320.0f), false);
  // The panel needs all three chat callbacks; if one is missing, a note takes its place.
  if (cb->chat_send && cb->chat_count && cb->chat_get) {
    const ChatPanelIo io{c, cb->chat_send, cb->chat_count, cb->chat_get};
    // The model keeps an int while the panel changes a bool, so the value is copied in and written
    // back after the call.
    bool refocus = m->np_lobby_chat_refocus != 0;
    draw_chat_panel(m, t, io, "lobby_chat", tr("CHAT"), tr("Say hello \xE2\x80\x94 everyone in the room sees this."),
                    tr("Message the lobby\xE2\x80\xA6"), tr("Chat is not available in this room."),
                    m->np_lobby_chat_input, sizeof m->np_lobby_chat_input, &m->np_lobby_chat_seq, &refocus);
    m->np_lobby_chat_refocus = refocus ? 1 : 0;
  } else {
    launcher_text_in(t.accent2, tr("CHAT"));
    ImGui::Spacing();
    launcher_wrapped_in(t.text_muted, tr("This build does not have lobby chat."));
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // Comes after both children and the style pop, so the popups belong to the page's own window and
  // their lists do not inherit the transparent background. It uses the same snapshot as the
  // tables.
  lobby_dialogs_draw(m, t, cb, s);
}

}  // extern "C"
