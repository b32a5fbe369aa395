// The ways from the lobby browser into a lobby: the "Host Lobby" dialog, the
// "Join Direct" dialog, the "Automatch" queue picker with its "Match found"
// offer, joining the selected browser row, connecting to the lobby server
// with a list request, and queueing for automatch.
// State owned: whether the browser has issued its connect and list request
// for the current mode (cleared by the shell and the mode page through
// np_clear_listed), and the host dialog's error line, which lives only
// while that dialog is open. UI thread only.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/online/launcher_udp_port.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/model/lm_util.h"
#include "launcher/netplay/netplay_pages.h"

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

bool s_connect_attempted = false;
// Receives the disc, port and create failures and is drawn at the bottom of the dialog. A rejected
// lobby name goes to np_host_error instead, which is drawn under the name field.
char s_host_create_status[160];

const VantleLauncherCNetplayCallbacks* table_of(const LauncherModel* m) {
  return m && m->netplay_available ? m->netplay : nullptr;
}

void set_status(LauncherModel* m, const char* text) { safe_copy(m->np_status, text); }

// The text formatted into a fixed buffer, cut to at most `limit` characters.
std::string cut(const std::string& s, size_t limit) { return s.size() > limit ? s.substr(0, limit) : s; }

// Kind 1 is the two-console lobby and 0 the standard one. Without the callback the answer is 0.
int link_kind(const VantleLauncherCNetplayCallbacks* cb) {
  return cb && cb->lobby_kind_get ? cb->lobby_kind_get(cb->ctx) : 0;
}

bool link_supported(const VantleLauncherCNetplayCallbacks* cb) {
  return cb && cb->link_lobby_available && cb->link_lobby_available(cb->ctx);
}

}  // namespace

namespace netplay_pages {

bool connect_attempted() { return s_connect_attempted; }
const char* host_create_status() { return s_host_create_status; }

// Accepts 1 to 65535 written in digits alone, so "", "0", "-1" and "70000" fail while "0080"
// passes as 80. The range test sits inside the loop so that a very long string is refused before v
// can overflow: v never exceeds 655359.
bool port_text_ok(const char* text) {
  if (!text || !text[0]) return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

// Gives the largest seat count the dialog offers, whether the choice is locked, and the reason
// shown beside it. A 2-player game is locked at 2, a 4-player game without link support may choose
// 2 to 4, and a 12-player one is capped at 8. With link support the choice is always locked,
// because the lobby type decides the seats.
SeatLimit seat_limit(int game_players, bool link, int kind) {
  SeatLimit s{2, true, ""};
  if (game_players > 2) {
    s.max = std::min(game_players, 8);
    s.locked = link;
  }
  if (s.locked) {
    if (link)
      s.note = kind == 1 ? "(set by lobby type)" : "(one console seats 2)";
    else
      s.note = "(this game is 2-player)";
  }
  return s;
}

// Five seconds is already inside the warning range. The match offer uses this to pick the
// countdown's colour.
bool countdown_warns(int secs_left) { return secs_left <= 5; }

// Keeps the count usable when the game reports nothing sensible: 0 becomes 2, 4 stays 4 and 12
// becomes 8.
int seats_for_game(int game_players) { return std::clamp(game_players, 2, 8); }

std::string direct_endpoint(const char* ip, const char* port) {
  std::string s = "lan:";
  s += ip && ip[0] ? ip : "127.0.0.1";
  s += ":";
  s += port && port[0] ? port : "7777";
  return cut(s, 95);
}

// The same fallbacks without the prefix. The limit of 95 leaves room for the terminator in
// host_create's 96-byte endpoint buffer.
std::string host_endpoint(const char* ip, const char* port) {
  std::string s = ip && ip[0] ? ip : "127.0.0.1";
  s += ":";
  s += port && port[0] ? port : "7777";
  return cut(s, 95);
}

// The address field can hold the words "Unavailable" or "Detecting..." in place of an address.
// They are not empty, so they have to be refused by name.
bool host_create_ready(const char* port, const char* ip) {
  return port_text_ok(port) && ip && ip[0] && strcmp(ip, "Unavailable") != 0 && strcmp(ip, "Detecting...") != 0;
}

// Joins by typed address. On success it marks a LAN session and closes the dialog; on failure it
// leaves the reason in np_status, which the still open dialog shows.
bool direct_join(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb || !cb->join) return false;
  const std::string endpoint = direct_endpoint(m->np_direct_ip, m->np_direct_port);
  char bind[64];
  // The local UDP port is settled first because join takes it as an argument.
  if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
    set_status(m, tr("No free UDP port near 7778. Try again."));
    return false;
  }
  const int rc = cb->join(cb->ctx, endpoint.c_str(), m->np_join_password, bind);
  if (rc == 0) {
    m->np_lan_session = 1;
    // Skips the four characters of "lan:", so the stored endpoint is plain address and port, the
    // same form host_create stores.
    safe_copy(m->np_lan_endpoint, endpoint.c_str() + 4);
    // A typed address comes with no lobby entry to read a slot count from, so the count is derived
    // from the game's own player number.
    m->np_seat_count = seats_for_game(m->player_count);
    m->np_status[0] = '\0';
    m->np_direct_modal_open = 0;
    return true;
  }
  if (rc == -2)
    set_status(m, tr("Incorrect password."));
  else if (rc == -3)
    set_status(m, tr("No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, "
                     "and the firewall allows the game port."));
  else
    set_status(m, tr("Could not join (lobby full, already started, or game/version mismatch)."));
  return false;
}

// Checks run in the order name, disc, callback, port, and only then is the lobby created. Each
// failure returns false with the dialog left open. The model's endpoint, port and session fields
// are changed only after create has succeeded.
bool host_create(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (cb && cb->name_rejected && m->np_lobby_name[0] && cb->name_rejected(cb->ctx, m->np_lobby_name) != 0) {
    safe_copy(m->np_host_error, tr("That lobby name can't be used. Please rename the lobby."));
    return false;
  }
  // The disc verdict is tested here as well as behind the Create button, so the function does not
  // depend on its caller for it. The specific message is preferred when there is one.
  if (!launcher_model_netplay_disc_ok(m)) {
    safe_copy(s_host_create_status,
              m->disc_result.message[0] ? m->disc_result.message : tr("Disc TOC not valid for netplay."));
    return false;
  }
  if (!cb || !cb->create) return false;
  const bool lan = m->np_host_lan_only != 0;
  // Starts the server connection, or refreshes the list on an existing one, before create is
  // called. Nothing here waits for it, which is why the connection is looked at again further
  // down.
  if (!lan) np_connect_and_list(m);
  char endpoint[96];
  safe_copy(endpoint, host_endpoint(m->np_advertised_ip, m->np_port).c_str());
  const int port = launcher_endpoint_port(endpoint);
  char line[200];
  if (lan) {
    // A LAN host gets exactly the port that was typed or an error. An online host may be moved to
    // another free port, since the endpoint is rewritten to match.
    if (!launcher_udp_port_available(static_cast<unsigned>(port))) {
      snprintf(line, sizeof line, ("Port %s is already in use. Choose a different port for this LAN lobby."),
               m->np_port);
      safe_copy(s_host_create_status, line);
      return false;
    }
  } else {
    const long free_port = launcher_udp_find_free_port(static_cast<unsigned>(port), 32);
    // The endpoint is rewritten only when the search returned a different port. If the new number
    // cannot be written into it, that counts as having no port at all.
    if (free_port < 0 || (free_port != port &&
                          launcher_endpoint_set_port(endpoint, sizeof endpoint, static_cast<unsigned>(free_port)) != 0)) {
      snprintf(line, sizeof line, ("No free UDP port near %s. Try again."), m->np_port);
      safe_copy(s_host_create_status, line);
      return false;
    }
  }
  const char* name = m->np_lobby_name[0] ? m->np_lobby_name : "Netplay Lobby";
  const SeatLimit limit = seat_limit(m->player_count, link_supported(cb), link_kind(cb));
  // The inner clamp keeps the upper bound at 2 or more, since std::clamp requires low not to
  // exceed high. With 6 chosen and a limit of 4 the result is 4, and it is stored back so the
  // dialog shows the real number.
  const int seats = std::clamp(m->np_max_players, 2, std::clamp(limit.max, 2, 8));
  m->np_max_players = seats;
  // Rollback, prediction and input delay are not among create's arguments, so they are handed over
  // through their own setters first.
  if (cb->rollback_set) cb->rollback_set(cb->ctx, m->np_rollback);
  if (cb->input_prediction_set) cb->input_prediction_set(cb->ctx, m->np_prediction);
  if (cb->input_delay_set) cb->input_delay_set(cb->ctx, m->np_input_delay);
  const int rc = cb->create(cb->ctx, name, endpoint, m->np_host_password, &m->settings, lan ? 1 : 0, seats);
  // The buffer is terminated again because it is searched and copied after the call.
  endpoint[sizeof endpoint - 1] = '\0';
  // Covers a port that passed the check above but could not be used by the time create ran, so the
  // wording is the same as for that check.
  if (rc == -4) {
    snprintf(line, sizeof line,
             lan ? "Port %s is already in use. Choose a different port for this LAN lobby."
                 : "No free UDP port near %s. Try again.",
             m->np_port);
    safe_copy(s_host_create_status, line);
    return false;
  }
  if (rc != 0) {
    safe_copy(s_host_create_status, tr("Could not create lobby."));
    return false;
  }
  const char* colon = strrchr(endpoint, ':');
  // Puts the port actually used back into the field. If 7777 was typed and 7780 was free, np_port
  // becomes 7780, and since the save comes afterwards that is the number remembered.
  if (colon) safe_copy(m->np_port, colon + 1);
  safe_copy(m->np_lan_endpoint, endpoint);
  // network_settings_text prefers np_host_ip, so it has to match the advertised address before the
  // file is written.
  safe_copy(m->np_host_ip, m->np_advertised_ip);
  np_save_network_settings(m);
  s_host_create_status[0] = '\0';
  m->np_seat_count = seats;
  // An online lobby also counts as a LAN session when the server is not connected at this moment.
  m->np_lan_session = lan ? 1 : ((!cb->connected || !cb->connected(cb->ctx)) ? 1 : 0);
  m->np_host_modal_open = 0;
  return true;
}

}  // namespace netplay_pages

extern "C" {

void np_clear_listed(void) { s_connect_attempted = false; }

// Safe to call repeatedly: it opens a connection only when there is none and none is under way,
// and otherwise just asks for the list again. The player name goes out first, ahead of the
// connection.
void np_connect_and_list(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb) return;
  if (cb->set_player_name && m->settings.netplay_name[0]) cb->set_player_name(cb->ctx, m->settings.netplay_name);
  const bool connected = cb->connected && cb->connected(cb->ctx);
  const bool connecting = cb->connecting && cb->connecting(cb->ctx);
  // While connecting, the list request is still made, but connect is not called a second time.
  if (connecting || !cb->connect || connected) {
    if (cb->request_list) cb->request_list(cb->ctx);
    s_connect_attempted = true;
    // With a live connection the status line is left as it was, so an earlier message stays
    // readable.
    if (!connected) set_status(m, tr("Connecting to lobby server\xE2\x80\xA6"));
    return;
  }
  cb->connect(cb->ctx);
  if (cb->request_list) cb->request_list(cb->ctx);
  s_connect_attempted = true;
  set_status(m, tr("Connecting to lobby server\xE2\x80\xA6"));
}

// A null ruleset is passed on as an empty string. A refusal shows the callback's own reason if it
// has one, and success clears the status line.
void np_automatch_queue(LauncherModel* m, const char* ruleset_id) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb || !cb->automatch_queue) return;
  if (cb->automatch_queue(cb->ctx, ruleset_id ? ruleset_id : "") != 0) {
    const char* e = cb->automatch_error ? cb->automatch_error(cb->ctx) : nullptr;
    set_status(m, e && e[0] ? e : tr("Could not join the automatch queue."));
    return;
  }
  m->np_status[0] = '\0';
}

void np_join_selected(LauncherModel* m) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb) return;
  // A negative index means no row is selected.
  if (m->np_selected_lobby < 0) {
    set_status(m, tr("Select a lobby from the server list."));
    return;
  }
  VantleLauncherCNetplayLobby lobby;
  memset(&lobby, 0, sizeof lobby);
  // The row is fetched afresh by index at this point, so a lobby that has gone from the list is
  // reported instead of joined.
  if (!cb->list_get || !cb->list_get(cb->ctx, m->np_selected_lobby, &lobby)) {
    set_status(m, tr("Selected lobby is no longer available."));
    return;
  }
  // Guarantees a terminator before the id is compared and passed on as a C string.
  lobby.lobby_id[sizeof lobby.lobby_id - 1] = '\0';
  // A protected lobby is not joined here. The old password is wiped, the password dialog is opened
  // and the function returns before reserving a UDP port.
  if (lobby.has_password) {
    m->np_join_password[0] = '\0';
    m->np_join_modal_open = 1;
    return;
  }
  if (!cb->join) return;
  char bind[64];
  if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
    set_status(m, tr("No free UDP port near 7778. Try again."));
    return;
  }
  const int rc = cb->join(cb->ctx, lobby.lobby_id, "", bind);
  if (rc == 0) {
    // The list mixes LAN rows and server rows, and the prefix tells them apart. A server lobby
    // clears the LAN endpoint so that one from an earlier session does not remain.
    if (strncmp(lobby.lobby_id, "lan:", 4) == 0) {
      m->np_lan_session = 1;
      safe_copy(m->np_lan_endpoint, lobby.lobby_id + 4);
    } else {
      m->np_lan_session = 0;
      m->np_lan_endpoint[0] = '\0';
    }
    // The lobby's own slot count wins when it is plausible. With 0 or 1 slots given, a 4-player
    // game falls back to 4.
    m->np_seat_count = lobby.max_slots > 1 ? lobby.max_slots : netplay_pages::seats_for_game(m->player_count);
    return;
  }
  if (rc == -3)
    set_status(m, tr("No LAN/Direct IP lobby at that address. If the host is online, join from the server list."));
  else
    set_status(m, tr("Could not join lobby."));
}

void draw_netplay_direct_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !launcher_begin_centred_modal("Join Direct", m->np_direct_modal_open, 0.0f)) return;
  launcher_wrapped_in(t.text,
             tr("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh \xE2\x80\x94 "
                "hosts announce via UDP broadcast). The host must create with LAN/Direct IP Only checked and keep "
                "the waiting room open. Use their LAN IP on the same network, or their Public IP with UDP "
                "port-forwarded to the host PC. Online (Kelb) lobbies: join from the server list instead."),
             560.0f);
  ImGui::Spacing();
  ImGui::SetNextItemWidth(280.0f);
  ImGui::InputText(tr("Host IP"), m->np_direct_ip, sizeof m->np_direct_ip);
  ImGui::SetNextItemWidth(160.0f);
  // ImGui's decimal filter also lets through characters such as '.', '+' and '-', so port_text_ok
  // still has to check the text.
  ImGui::InputText(tr("Port"), m->np_direct_port, sizeof m->np_direct_port, ImGuiInputTextFlags_CharsDecimal);
  ImGui::SetNextItemWidth(280.0f);
  ImGui::InputText(tr("Password (optional)"), m->np_join_password, sizeof m->np_join_password,
                   ImGuiInputTextFlags_Password);
  ImGui::Spacing();
  // Shows the shared status line, which is where direct_join puts its failures.
  if (m->np_status[0]) launcher_wrapped_in(t.warn, m->np_status, 560.0f);
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    m->np_direct_modal_open = 0;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::SameLine();
  // direct_endpoint would fill in defaults for empty fields, but the button asks for a typed
  // address and a valid port first.
  const bool ok = m->np_direct_ip[0] && netplay_pages::port_text_ok(m->np_direct_port);
  if (!ok) ImGui::BeginDisabled();
  const bool go = ImGui::Button(tr("Join Direct"), ImVec2(140.0f, 0.0f));
  if (!ok) ImGui::EndDisabled();
  if (go && ok && netplay_pages::direct_join(m)) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void draw_netplay_host_modal(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // Runs on each frame the dialog is closed, whichever way it was closed, so an old error does not
  // greet the player on reopening. It must stay ahead of the early return below.
  if (!m->np_host_modal_open) s_host_create_status[0] = '\0';
  if (!launcher_begin_centred_modal("Host Lobby", m->np_host_modal_open, 520.0f)) return;
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  launcher_text_in(t.text_muted, tr("Lobby name"));
  ImGui::SetNextItemWidth(430.0f);
  ImGui::InputText("##host_lobby_name", m->np_lobby_name, sizeof m->np_lobby_name);
  // Tests the input field just above, so nothing may be drawn between the two. The rejection
  // disappears as soon as the name is edited.
  if (ImGui::IsItemEdited())
    m->np_host_error[0] = '\0';
  else if (m->np_host_error[0])
    launcher_wrapped_in(t.warn, m->np_host_error, 430.0f);
  ImGui::Spacing();
  const bool link = link_supported(cb);
  int kind = link_kind(cb);
  if (link) {
    static const char* const kKinds[2] = {"Standard \xE2\x80\x94 1 console, 2 players",
                                          "RUZ-Avor \xE2\x80\x94 2 consoles, 4 players"};
    launcher_text_in(t.text_muted, tr("Lobby Type"));
    ImGui::SetNextItemWidth(220.0f);
    if (ImGui::BeginCombo("##host_lobby_kind", tr(kKinds[kind == 1 ? 1 : 0]))) {
      for (int i = 0; i < 2; ++i) {
        ImGui::PushID(i);
        if (ImGui::Selectable(tr(kKinds[i]), kind == i) && cb->lobby_kind_set) {
          cb->lobby_kind_set(cb->ctx, i);
          // The kind is read back instead of taking i as set, so the seat number and note below
          // follow what the callback reports.
          kind = link_kind(cb);
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    if (kind == 1) {
      ImGui::SameLine();
      launcher_text_in(t.text_muted, tr("P1/P2 on console A, P3/P4 on console B"));
      // With link support the seats are assigned on every frame from the lobby type, 4 for the
      // two-console kind and 2 otherwise, so a number picked earlier cannot survive a change of
      // type.
      m->np_max_players = 4;
    } else {
      m->np_max_players = 2;
    }
    ImGui::Spacing();
  }
  const netplay_pages::SeatLimit limit = netplay_pages::seat_limit(m->player_count, link, kind);
  // limit.max is never below 2, which keeps the clamp's bounds in order.
  m->np_max_players = std::clamp(m->np_max_players, 2, limit.max);
  launcher_text_in(t.text_muted, tr("Max Players"));
  if (limit.locked) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(140.0f);
  char preview[16];
  snprintf(preview, sizeof preview, "%d", static_cast<int>(m->np_max_players));
  if (ImGui::BeginCombo("##host_max_players", preview)) {
    for (int n = 2; n <= limit.max; ++n) {
      char item[16];
      snprintf(item, sizeof item, "%d", n);
      if (ImGui::Selectable(item, n == m->np_max_players)) m->np_max_players = n;
    }
    ImGui::EndCombo();
  }
  if (limit.locked) {
    ImGui::EndDisabled();
    ImGui::SameLine();
    launcher_text_in(t.text_muted, tr(limit.note));
  }
  // The spectator setting is kept behind the callbacks rather than in the model, so it is read
  // each frame and written only on a click. LAN-only lobbies do not show it.
  if (cb && cb->allow_spectators_get && cb->allow_spectators_set && !m->np_host_lan_only) {
    ImGui::Spacing();
    bool allow = cb->allow_spectators_get(cb->ctx) != 0;
    if (ImGui::Checkbox(tr("Allow Spectators"), &allow)) cb->allow_spectators_set(cb->ctx, allow ? 1 : 0);
    ImGui::SameLine();
    char up_to[64];
    snprintf(up_to, sizeof up_to, ("up to %d, on top of the players"), 4);
    launcher_text_in(t.text_muted, up_to);
  }
  ImGui::Spacing();
  if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 300.0f);
    ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120.0f);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    launcher_text_in(t.text_muted, tr("Advertised IP Address"));
    ImGui::TableSetColumnIndex(1);
    launcher_text_in(t.text_muted, tr("Port"));
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The count is limited before it is used as an index. With fewer than two addresses there is
    // nothing to choose, so the field is shown read-only.
    const int n = std::clamp(static_cast<int>(m->np_local_address_count), 0, 8);
    if (n < 2) {
      ImGui::InputText("##host_ip", m->np_advertised_ip, sizeof m->np_advertised_ip, ImGuiInputTextFlags_ReadOnly);
    } else {
      auto label = [&](int i) {
        const VantleLauncherCNetplayLocalAddress& a = m->np_local_addresses[i];
        // Both texts are measured with a bound, so a field filled to its last byte is still read
        // correctly. The result has the form "address (interface)", or the address alone when the
        // interface has no name.
        std::string s(a.address, strnlen(a.address, sizeof a.address));
        const size_t ifn = strnlen(a.interface_name, sizeof a.interface_name);
        if (ifn) s += " (" + std::string(a.interface_name, ifn) + ")";
        return s;
      };
      int chosen = 0;
      for (int i = 0; i < n; ++i)
        if (strncmp(m->np_local_addresses[i].address, m->np_advertised_ip, sizeof m->np_advertised_ip) == 0) chosen = i;
      if (ImGui::BeginCombo("##host_ip", label(chosen).c_str())) {
        for (int i = 0; i < n; ++i) {
          // Gives each row its own ImGui id, since two entries could carry the same label.
          ImGui::PushID(i);
          if (ImGui::Selectable(label(i).c_str(), i == chosen)) {
            char addr[64];
            // The precision of 63 bounds the read from the source and leaves room for the
            // terminator in addr.
            snprintf(addr, sizeof addr, "%.*s", static_cast<int>(sizeof addr - 1), m->np_local_addresses[i].address);
            safe_copy(m->np_advertised_ip, addr);
            // Both address fields change together because the save that follows prefers np_host_ip
            // and would otherwise write the previous choice.
            safe_copy(m->np_host_ip, addr);
            np_save_network_settings(m);
          }
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##host_port", m->np_port, sizeof m->np_port, ImGuiInputTextFlags_CharsDecimal);
    // Fires once when the player leaves the field after changing it, so the file is not rewritten
    // for each digit.
    if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
    ImGui::EndTable();
  }
  ImGui::Spacing();
  launcher_text_in(t.text_muted, tr("Password (optional)"));
  ImGui::SetNextItemWidth(430.0f);
  ImGui::InputText("##host_password", m->np_host_password, sizeof m->np_host_password, ImGuiInputTextFlags_Password);
  ImGui::Spacing();
  if (ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
    m->np_host_modal_open = 0;
    s_host_create_status[0] = '\0';
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::SameLine();
  const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
  // The disc result is kept apart from the other conditions because only that one gets a tooltip
  // explaining the disabled button.
  const bool ready = netplay_pages::host_create_ready(m->np_port, m->np_advertised_ip) && disc_ok;
  if (!ready) ImGui::BeginDisabled();
  const bool create = ImGui::Button(tr("Create Lobby"), ImVec2(150.0f, 0.0f));
  if (!ready) ImGui::EndDisabled();
  // ImGui normally reports a disabled item as not hovered, so the flag is needed for the tooltip.
  // The test applies to the Create button, so no other item may come between.
  if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(m->disc_result.message[0] ? m->disc_result.message
                                                     : tr("Mount the supported .cue dump for netplay."));
    ImGui::EndTooltip();
  }
  bool closed = false;
  if (create && ready && netplay_pages::host_create(m)) {
    ImGui::CloseCurrentPopup();
    closed = true;
  }
  // Drawn after the create attempt, so a failure appears in the same frame as the click.
  if (!closed && s_host_create_status[0]) launcher_text_in(t.warn, s_host_create_status);
  ImGui::EndPopup();
}

// Draws two separate popups: the queue picker and the "Match found" offer. The second half runs
// whether or not the picker is open, so this must be called every frame for an offer to appear. A
// null model is caught by the table check.
void draw_netplay_automatch_modal(LauncherModel* m, const LauncherTheme& t) {
  const VantleLauncherCNetplayCallbacks* cb = table_of(m);
  if (!cb) return;
  if (launcher_begin_centred_modal("Automatch", m->np_automatch_modal_open, 0.0f)) {
    launcher_wrapped_in(t.text,
               tr("Pick a queue. The server owns these settings for the whole match -- both players agreed to them "
                  "by queueing here, so neither side can change them once a pair is found."),
               420.0f);
    ImGui::Spacing();
    const int n = cb->automatch_ruleset_count ? cb->automatch_ruleset_count(cb->ctx) : 0;
    bool closed = false;
    for (int i = 0; i < n && !closed; ++i) {
      VantleLauncherCNetplayRuleset r;
      memset(&r, 0, sizeof r);
      // A ruleset that cannot be fetched is skipped, and the remaining queues are still listed.
      if (!cb->automatch_ruleset_get || !cb->automatch_ruleset_get(cb->ctx, i, &r)) continue;
      r.id[sizeof r.id - 1] = '\0';
      r.label[sizeof r.label - 1] = '\0';
      r.caps_summary[sizeof r.caps_summary - 1] = '\0';
      r.game_version[sizeof r.game_version - 1] = '\0';
      ImGui::PushID(i);
      std::string label = r.label[0] ? r.label : r.id;
      // ImGui hides everything from "##" on but still uses it in the button's id. Together with
      // PushID this keeps queues with equal labels apart.
      label += "##queue";
      if (ImGui::Button(label.c_str(), ImVec2(280.0f, 34.0f))) {
        // The picker closes whether or not queueing worked. A refusal is left in np_status.
        np_automatch_queue(m, r.id);
        m->np_automatch_modal_open = 0;
        ImGui::CloseCurrentPopup();
        // A flag ends the loop instead of a break, so the PopID at the end of this pass still
        // runs.
        closed = true;
      }
      if (r.caps_summary[0]) launcher_text_in(t.text_muted, r.caps_summary);
      if (r.game_version[0]) {
        std::string rel = tr("Release ");
        rel += r.game_version;
        launcher_text_in(t.text_muted, rel.c_str());
      }
      ImGui::Spacing();
      ImGui::PopID();
    }
    if (n <= 0) launcher_text_in(t.warn, tr("This server has no automatch queues."));
    if (!closed && ImGui::Button(tr("Cancel"), ImVec2(120.0f, 0.0f))) {
      m->np_automatch_modal_open = 0;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }

  const int state = cb->automatch_state ? cb->automatch_state(cb->ctx) : 0;
  // State 2 is an offer the player has yet to answer, and 3 is one already accepted here that
  // waits for the opponent.
  const bool offered = state == 2 || state == 3;
  // The flag makes OpenPopup run once per offer instead of on every frame. It is cleared when the
  // offer ends, which readies it for the next one.
  if (offered && !m->np_match_found_open) {
    ImGui::OpenPopup("Match found");
    m->np_match_found_open = 1;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Applies to the next window begun, so it has to come right before the popup. The pivot of 0.5
  // puts the popup's middle, not its corner, on the viewport's centre.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal("Match found", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The popup is not showing here, so EndPopup must not be called. Only the flag may need
    // resetting.
    if (!offered) m->np_match_found_open = 0;
    return;
  }
  // The offer ended while the popup was still up, whether through an answer or otherwise, so it
  // closes itself.
  if (!offered) {
    m->np_match_found_open = 0;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  VantleLauncherCNetplayFound f;
  memset(&f, 0, sizeof f);
  // Without details the popup still works, with a general line in place of the name, latency and
  // countdown.
  const bool have = cb->automatch_found_get && cb->automatch_found_get(cb->ctx, &f);
  f.opponent[sizeof f.opponent - 1] = '\0';
  f.opponent_account[sizeof f.opponent_account - 1] = '\0';
  f.country[sizeof f.country - 1] = '\0';
  f.ruleset_label[sizeof f.ruleset_label - 1] = '\0';
  if (have) {
    np_draw_country_flag(t, f.country);
    char who[128];
    emoji_display(f.opponent[0] ? f.opponent : tr("Opponent"), who, sizeof who);
    ImGui::TextUnformatted(who);
    if (f.opponent_account[0]) {
      std::string at = "@";
      at += f.opponent_account;
      launcher_text_in(t.text_muted, at.c_str());
    }
    ImGui::Spacing();
    if (f.ruleset_label[0]) {
      std::string q = tr("Queue: ");
      q += f.ruleset_label;
      launcher_text_in(t.text_muted, q.c_str());
    }
    char lat[64];
    // A negative estimate means the latency is not known.
    if (f.est_rtt_ms < 0)
      snprintf(lat, sizeof lat, "%s", tr("Estimated latency: unknown"));
    else
      snprintf(lat, sizeof lat, ("Estimated latency: ~%d ms"), static_cast<int>(f.est_rtt_ms));
    launcher_text_in(t.text_muted, lat);
    ImGui::Spacing();
  } else {
    ImGui::TextUnformatted(tr("An opponent is ready."));
    ImGui::Spacing();
  }
  if (state == 3) {
    std::string waiting = tr("Waiting for ");
    // The condition is the whole of "have and a non-empty name", since && binds tighter than the
    // conditional operator. Either one missing gives the general wording.
    waiting += have && f.opponent[0] ? f.opponent : tr("the other player");
    waiting += tr(" to accept...");
    launcher_text_in(t.accent2, waiting.c_str());
    ImGui::Spacing();
    launcher_text_in(t.text_muted, tr("If they decline you go back to the front of the queue, not the back."));
  } else {
    if (have) {
      char left[64];
      snprintf(left, sizeof left, ("Auto-declines in %ds"), static_cast<int>(f.secs_left));
      // The seconds come from the callback on each frame. Nothing is counted down here, and no
      // decline is sent from this code when they run out.
      launcher_text_in(netplay_pages::countdown_warns(f.secs_left) ? t.warn : t.text, left);
      ImGui::Spacing();
    }
    // Passes 1 to accept and 0 to decline. The click does not close the popup: it goes away, or
    // changes to the waiting text, once automatch_state reports a new state.
    if (ImGui::Button(tr("Accept"), ImVec2(140.0f, 34.0f)) && cb->automatch_accept) cb->automatch_accept(cb->ctx, 1);
    ImGui::SameLine();
    if (ImGui::Button(tr("Decline"), ImVec2(140.0f, 34.0f)) && cb->automatch_accept)
      cb->automatch_accept(cb->ctx, 0);
    launcher_text_in(t.text_muted, tr("Declining or letting this lapse puts you on a short queue cooldown."));
  }
  ImGui::EndPopup();
}

}  // extern "C"
