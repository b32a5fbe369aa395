// Player identity, lobby address and the machine's addresses for the
// launcher's netplay table. State: the lobby URL the account client was last
// pointed at (so it is initialised once per URL) and the echo service's host
// setting. Invariants: settings.toml is only ever rewritten through the
// settings writer and never when it failed to parse; an address handed to
// the player is a valid dotted IPv4 text.
#include "netplay/adapters/zu_np_identity.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "config/user_settings.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/platform/psx_paths.h"
#include "net/lobby/vnet_account.h"
#include "netplay/lobby/psx_lobby_client.h"

// Keeps the player's name and lobby URL in step between the launcher, the lobby and account
// clients and the settings file, and finds the machine's local and external IPv4 addresses. A new
// lobby URL is stored in the shared global first, then saved, then passed to the account client,
// which reads it from that global. Local addresses are enumerated afresh on each request, while
// the external one comes from a short blocking HTTP exchange with the echo host.
std::string g_lnch_external_ip_host = "api.ipify.org";

// Loads the whole settings record, changes just the fields supplied and writes it back, so the
// other settings survive. A null or empty argument leaves its stored value alone, which lets
// callers save the name or the URL separately.
void zu_np_save_identity(const char* name, const char* url) {
  if (g_lnch_settings_path.empty()) return;
  const std::filesystem::path path = g_lnch_settings_path;
  TarnwheelV4::UserSettings s = TarnwheelV4::load_user_settings(path);
  if (s.parse_failed) return;  // a broken file is the player's to mend, not ours to replace
  if (name && name[0]) {
    s.player_name = name;
    s.player_name_set = true;
  }
  if (url && url[0]) {
    s.lobby_url = url;
    s.lobby_url_set = true;
  }
  (void)TarnwheelV4::save_user_settings(path, s);
}

void zu_np_account_sync(void) {
  static std::string s_auth_url;
  // Repeated calls with the same URL stop here, so this can be called freely without initialising
  // the account client again.
  if (g_lnch_lobby_url.empty() || g_lnch_lobby_url == s_auth_url) return;
  // The remembered URL is empty only before the first initialisation, so the secret's path is set
  // once, ahead of the first init, and is not set again when the URL changes.
  if (s_auth_url.empty()) {
    const std::string secret = (psx_user_data_dir(g_lnch_argv0 ? g_lnch_argv0 : "") / "netplay_secret").string();
    vnet_account_set_secret_path(secret.c_str());
  }
  s_auth_url = g_lnch_lobby_url;
  vnet_account_init(g_lnch_lobby_url.c_str());
}

// Appends to the caller's list without clearing it, and the duplicate check covers entries already
// there. If enumeration fails the list stays as it was.
void zu_np_collect_local_addresses(std::vector<VantleLauncherCNetplayLocalAddress>* out) {
  if (!out) return;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address have a null pointer here, so that test must come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[64] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if (!text[0] || strcmp(text, "0.0.0.0") == 0 || strcmp(text, "127.0.0.1") == 0) continue;
    // One address can appear on two interfaces; the first one met keeps its interface name.
    bool seen = false;
    for (const auto& e : *out) seen = seen || strcmp(e.address, text) == 0;
    if (seen) continue;
    VantleLauncherCNetplayLocalAddress e{};
    snprintf(e.address, sizeof e.address, "%s", text);
    snprintf(e.interface_name, sizeof e.interface_name, "%s", i->ifa_name ? i->ifa_name : "");
    out->push_back(e);
  }
  freeifaddrs(list);
}

void zu_np_set_lobby_url(void*, const char* url) {
  // A null or empty URL selects the lobby client's default, and that default is then saved like a
  // typed one. If there is no default either, the global becomes empty, and both the save and the
  // account sync leave things as they were.
  const char* chosen = url && url[0] ? url : psx_lobby_default_url();
  g_lnch_lobby_url = chosen ? chosen : "";
  zu_np_save_identity(nullptr, g_lnch_lobby_url.c_str());
  zu_np_account_sync();
}

void zu_np_set_player_name(void*, const char* name) {
  if (!name || !name[0]) {
    // The fallback name goes to the lobby client but not to the settings, so clearing the name
    // does not overwrite the saved one.
    psx_lobby_set_display_name("Player");
    return;
  }
  psx_lobby_set_display_name(name);
  zu_np_save_identity(name, nullptr);
}

int zu_np_local_ip(void*, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::vector<VantleLauncherCNetplayLocalAddress> list;
  zu_np_collect_local_addresses(&list);
  // The buffer gets a displayable text even when the result is 0, so callers must use the return
  // value to tell an address from the placeholder.
  snprintf(buf, size, "%s", list.empty() ? "Unavailable" : list[0].address);
  return list.empty() ? 0 : 1;
}

int zu_np_local_address_get(void*, int index, VantleLauncherCNetplayLocalAddress* out) {
  if (!out || index < 0) return 0;
  *out = VantleLauncherCNetplayLocalAddress{};
  std::vector<VantleLauncherCNetplayLocalAddress> list;
  zu_np_collect_local_addresses(&list);
  // The list is rebuilt for each call, so an index may name a different address once interfaces
  // change. Walking upwards from 0 until 0 is returned visits them all; past the end the record is
  // left cleared.
  if (static_cast<size_t>(index) >= list.size()) return 0;
  *out = list[static_cast<size_t>(index)];
  return out->address[0] ? 1 : 0;
}

namespace {

// The echo service's answer: "HTTP/1.x 200", a body, and in it the first
// run of digits and dots, which must be a dotted IPv4 address.
bool parse_echo(const std::string& reply, char (&addr)[64]) {
  // The length test must precede the status comparison, because compare throws when its start lies
  // beyond the end of the string. In "HTTP/1.1 200" the status occupies positions 8 to 11, hence
  // the minimum of 12.
  if (reply.compare(0, 7, "HTTP/1.") != 0 || reply.size() < 12 || reply.compare(8, 4, " 200") != 0) return false;
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return false;
  size_t p = body + 4;
  while (p < reply.size() && !((reply[p] >= '0' && reply[p] <= '9') || reply[p] == '.')) ++p;
  // At most 63 characters are copied, leaving the last of the 64 bytes for the terminator.
  size_t n = 0;
  while (p < reply.size() && n < 63 && ((reply[p] >= '0' && reply[p] <= '9') || reply[p] == '.')) addr[n++] = reply[p++];
  addr[n] = 0;
  in_addr parsed;
  // The scan accepts any mix of digits and dots, so inet_pton makes the real decision: "1.2.3" or
  // a part above 255 is refused.
  return n > 0 && inet_pton(AF_INET, addr, &parsed) == 1;
}

}  // namespace

// Writes the buffer only on success and returns 1; on every failure it returns 0 with the buffer
// unchanged. It blocks the calling thread during the lookup and the exchange.
int zu_np_external_ip(void*, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const std::string host = g_lnch_external_ip_host;
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), "80", &hints, &res) != 0 || !res) return 0;
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return 0;
  }
  timeval tv{3, 0};
  // Bounds each single receive and send to three seconds; on Linux the send timeout also limits
  // connect, so both are set before it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int ok = 0;
  if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: tarnwheel-netplay/1.0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that could end the process. A partial send counts as failure.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      // Until the server closes: one receive may hold only the headers.
      const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      std::string reply;
      char chunk[1023];
      // The reply is capped at 1023 bytes: with 400 held, the next receive asks for at most 623.
      // The deadline is checked between receives, so one begun just before it can still run for
      // its own timeout.
      while (reply.size() < sizeof chunk && std::chrono::steady_clock::now() < give_up_at) {
        const ssize_t r = recv(fd, chunk, sizeof chunk - reply.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        // A close, a timeout or an error all end the reading, and whatever arrived by then is
        // still parsed.
        if (r <= 0) break;
        reply.append(chunk, static_cast<size_t>(r));
      }
      char addr[64];
      if (parse_echo(reply, addr)) {
        snprintf(buf, size, "%s", addr);
        ok = 1;
      }
    }
  }
  close(fd);
  freeaddrinfo(res);
  return ok;
}

int zu_np_account_available(void*) { return vnet_account_available(); }
int zu_np_account_login_begin(void*) { return vnet_account_login_begin(); }
int zu_np_account_state(void*) { return vnet_account_state(); }
const char* zu_np_account_handle(void*) { return vnet_account_handle(); }
const char* zu_np_account_username(void*) { return vnet_account_username(); }
const char* zu_np_account_error(void*) { return vnet_account_error(); }
int zu_np_account_sign_out(void*) { return vnet_account_sign_out(); }
int zu_np_account_set_handle(void*, const char* handle) { return vnet_account_set_handle(handle); }
