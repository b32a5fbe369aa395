// A netplay callback table over test records for the netplay page tests:
// lobby rows, players online, server chat lines, account state and the
// automatch offer live in the record; every call the pages make that
// changes something is written to `calls` ("name:arg").
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"

namespace np_test {

// N is taken from the destination array, so a text longer than N - 1 bytes is cut and still ends
// in a null. Going through "%s" keeps percent signs in test names as plain characters.
template <size_t N>
void put(char (&dst)[N], const std::string& s) {
  std::snprintf(dst, N, "%s", s.c_str());
}

// The record is zeroed first, so fields without a parameter, such as allow_spectators and
// max_spectators, start at 0 and a test sets them afterwards. An rtt of -1 means no measured
// latency; 0 is a real value.
inline VantleLauncherCNetplayLobby lobby(const char* id, const char* name, int players, int seats, int pw,
                                         int rtt, const char* country = "") {
  VantleLauncherCNetplayLobby l;
  std::memset(&l, 0, sizeof l);
  put(l.lobby_id, id), put(l.name, name), put(l.host_country, country);
  l.player_count = players, l.max_slots = seats, l.has_password = pw, l.rtt_ms = rtt;
  return l;
}

inline VantleLauncherCNetplayOnlinePlayer player(const char* name, const char* account, int self = 0) {
  VantleLauncherCNetplayOnlinePlayer p;
  std::memset(&p, 0, sizeof p);
  put(p.display_name, name), put(p.account, account);
  p.is_self = self;
  return p;
}

// own = 1 marks the local player's line, which the chat shows even when its account is ignored.
inline VantleLauncherCNetplayChatMessage line(const char* from, const char* account, const char* id, const char* text,
                                              int seq, int own = 0) {
  VantleLauncherCNetplayChatMessage c;
  std::memset(&c, 0, sizeof c);
  put(c.from_name, from), put(c.from_account, account), put(c.message_id, id), put(c.text, text);
  c.seq = seq, c.own = own;
  return c;
}

// The callbacks are lambdas without captures, so they reach the record only through table.ctx,
// which the constructor points at this object. A copied Fake would still log into the first one,
// so a Fake has to stay in place while a page uses its table.
struct Fake {
  std::vector<VantleLauncherCNetplayLobby> lobbies;
  std::vector<VantleLauncherCNetplayOnlinePlayer> online;
  std::vector<VantleLauncherCNetplayChatMessage> chat;
  std::vector<std::string> calls;
  bool connected = false, connecting = false;
  // Results that join, create, chat_report and server_chat_send hand back. A test sets a value
  // other than 0 to reach a page's failure path.
  int join_rc = 0, create_rc = 0, report_rc = 0, send_rc = 0;
  int account = 0;  // account state
  std::string handle;
  // 2 makes the match-found dialog open and 0 makes it close again.
  int am_state = 0;
  VantleLauncherCNetplayFound found{};
  // Value-initialised, so an entry the constructor does not fill, such as name_rejected, stays
  // null until a test sets it.
  VantleLauncherCNetplayCallbacks table{};

  static Fake& of(void* c) { return *static_cast<Fake*>(c); }
  void log(const std::string& s) { calls.push_back(s); }
  // Matches the whole entry, argument included; count() matches only the beginning.
  bool called(const std::string& s) const {
    for (const std::string& c : calls)
      if (c == s) return true;
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    // compare() gives 0 on a match, so each entry that begins with prefix adds 1. "blocks:" counts
    // the pushes whatever list they carried.
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  Fake() {
    table.ctx = this;
    // Only logs the call: connected and connecting stay as the test set them, so a page can be
    // shown after a connect that led nowhere.
    table.connect = [](void* c) { return of(c).log("connect"), 0; };
    table.connected = [](void* c) { return of(c).connected ? 1 : 0; };
    table.connecting = [](void* c) { return of(c).connecting ? 1 : 0; };
    table.request_list = [](void* c) { return of(c).log("request_list"), 0; };
    table.set_player_name = [](void* c, const char* n) { of(c).log(std::string("set_player_name:") + n); };
    table.set_lobby_url = [](void* c, const char* u) { of(c).log(std::string("set_lobby_url:") + u); };
    table.list_count = [](void* c) { return int(of(c).lobbies.size()); };
    table.list_get = [](void* c, int i, VantleLauncherCNetplayLobby* out) {
      Fake& f = of(c);
      // An id that begins with '!' makes this row fail although list_count still counts it, which
      // is how a test gets a row that vanishes between the two calls.
      if (i < 0 || i >= int(f.lobbies.size()) || f.lobbies[size_t(i)].lobby_id[0] == '!') return 0;
      *out = f.lobbies[size_t(i)];
      return 1;
    };
    table.list_scope_set = [](void* c, int s) { of(c).log("scope:" + std::to_string(s)); };
    table.join = [](void* c, const char* id, const char* pw, char* bind) {
      of(c).log(std::string("join:") + id + "|" + pw + "|" + bind);
      return of(c).join_rc;
    };
    table.create = [](void* c, const char* name, char* ep, const char* pw, const VantleLauncherCSettings*, int lan,
                      int seats) {
      of(c).log(std::string("create:") + name + "|" + ep + "|" + pw + "|" + std::to_string(lan) + "|" +
                std::to_string(seats));
      return of(c).create_rc;
    };
    table.online_count = [](void* c) { return int(of(c).online.size()); };
    table.online_get = [](void* c, int i, VantleLauncherCNetplayOnlinePlayer* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.online.size())) return 0;
      *out = f.online[size_t(i)];
      return 1;
    };
    table.server_chat_send = [](void* c, const char* t) {
      of(c).log(std::string("chat:") + t);
      return of(c).send_rc;
    };
    table.server_chat_count = [](void* c) { return int(of(c).chat.size()); };
    table.server_chat_get = [](void* c, int i, VantleLauncherCNetplayChatMessage* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.chat.size())) return 0;
      *out = f.chat[size_t(i)];
      return 1;
    };
    table.chat_report = [](void* c, const char* const* lines, int n, const char* reason, const char* note) {
      std::string s = "report:";
      // Each line id is followed by a comma, the last one too: one id "m-42" gives
      // "report:m-42,|harassment|rude".
      for (int i = 0; i < n; ++i) s += std::string(lines[i]) + ",";
      of(c).log(s + "|" + reason + "|" + note);
      return of(c).report_rc;
    };
    table.set_blocks = [](void* c, const char* list) { of(c).log(std::string("blocks:") + list); return 0; };
    table.automatch_state = [](void* c) { return of(c).am_state; };
    table.automatch_found_get = [](void* c, VantleLauncherCNetplayFound* out) {
      *out = of(c).found;
      return 1;
    };
  }

  // The account operations, for tests of sign-in.
  void with_accounts() {
    // Until this runs the account entries are null and the pages see a table without accounts.
    // account_handle returns a pointer into handle, so it goes stale once handle is changed.
    table.account_state = [](void* c) { return of(c).account; };
    table.account_available = [](void*) { return 1; };
    table.account_login_begin = [](void* c) { return of(c).log("login"), 0; };
    table.account_handle = [](void* c) { return of(c).handle.c_str(); };
  }
};

}  // namespace np_test
