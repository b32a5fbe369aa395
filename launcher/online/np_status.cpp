// Netplay error ingestion and the host's address list. See the header.
#include "launcher/online/np_status.h"

#include <stdio.h>
#include <string.h>

#include "launcher/theme/launcher_i18n.h"

namespace {

// Carries two separate flows from the netplay callback table into the launcher model. An error
// code is fetched, turned by apply into a status line or a reopened dialog, and then acknowledged.
// The address refresh rebuilds its list through append_address and settles on one entry, which it
// stores both as the advertised address and as the host's choice, so the next refresh looks for
// the same one.
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Error codes whose only effect is a status line, in match order.
const struct {
  const char* code;
  const char* text;
} kStatusLines[] = {
    {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
    {"need_players", "Need two players before starting."},
    {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
    {"relay_unavailable",
     "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
    {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
    {"not_host", "Only the host can start the match."},
    {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy vantle-net-server main."},
    {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
    {"connect_timeout_lan",
     "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
    {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
    {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
    {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
    {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
    {"version_mismatch", "Game version does not match the lobby."},
    {"game_mismatch", "This lobby is for a different game."},
    {"peer_needs_mods",
     "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
    {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
    {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
};

// Cases run from special to general: the two rejected names reopen a dialog, then comes the table,
// then cooldown with a reason of its own, and an unlisted code is shown raw so that it is not
// lost.
void apply(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb, const char* code) {
  if (strcmp(code, "name_rejected") == 0) {
    m->settings.netplay_name[0] = '\0';
    snprintf(m->np_name_error, sizeof m->np_name_error, "%s",
             tr("That name can't be used. Please pick another one."));
    m->np_name_modal_open = 1;
    m->np_name_prompted = 1;
    return;
  }
  if (strcmp(code, "lobby_name_rejected") == 0) {
    m->np_host_modal_open = 1;
    snprintf(m->np_host_error, sizeof m->np_host_error, "%s",
             tr("That lobby name can't be used. Please rename the lobby."));
    return;
  }
  for (const auto& row : kStatusLines) {
    if (strcmp(code, row.code) == 0) {
      snprintf(m->np_status, sizeof m->np_status, "%s", tr(row.text));
      return;
    }
  }
  if (strcmp(code, "cooldown") == 0) {
    const char* why = cb->automatch_error ? cb->automatch_error(cb->ctx) : nullptr;
    if (!why || !*why) why = tr("Cooldown For Declining");
    // The line holds what fits.
    if (snprintf(m->np_status, sizeof m->np_status, tr("Matchmaking: %s"), why) < 0) m->np_status[0] = '\0';
    return;
  }
  // The translated text is the format itself, so a translation must keep exactly one %s. A
  // negative result is an output error, and the line is then blanked.
  if (snprintf(m->np_status, sizeof m->np_status, tr("Lobby error: %s"), code) < 0) m->np_status[0] = '\0';
}

void append_address(LauncherModel* m, const char* address, const char* interface_name) {
  // Eight is also the loop limit in np_refresh_host_ip. Repeats are judged by address alone, so an
  // address reported for two interfaces keeps the first one's name.
  if (!address[0] || m->np_local_address_count >= 8) return;
  for (int i = 0; i < m->np_local_address_count; ++i)
    if (strcmp(m->np_local_addresses[i].address, address) == 0) return;
  VantleLauncherCNetplayLocalAddress& e = m->np_local_addresses[m->np_local_address_count++];
  snprintf(e.address, sizeof e.address, "%s", address);
  snprintf(e.interface_name, sizeof e.interface_name, "%s", interface_name);
}

}  // namespace

extern "C" {

void np_ingest_last_error(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb) {
  if (!m || !cb || !cb->last_error) return;
  const char* code = cb->last_error(cb->ctx);
  if (!code || !*code) return;
  apply(m, cb, code);
  // Acknowledged after apply has finished, because code is a borrowed pointer and not a copy.
  if (cb->clear_last_error) cb->clear_last_error(cb->ctx);
}

void np_refresh_host_ip(LauncherModel* m) {
  if (!m || !m->netplay_available || !m->netplay) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  m->np_local_address_count = 0;
  if (cb->local_address_get) {
    for (int i = 0; i < 8; ++i) {
      VantleLauncherCNetplayLocalAddress rec;
      memset(&rec, 0, sizeof rec);
      if (!cb->local_address_get(cb->ctx, i, &rec)) break;
      // Terminators are forced because the callback fills fixed arrays, while append_address reads
      // them with strcmp and %s.
      rec.address[sizeof rec.address - 1] = '\0';
      rec.interface_name[sizeof rec.interface_name - 1] = '\0';
      append_address(m, rec.address, rec.interface_name);
    }
  }
  // A single-address fallback, asked only when the enumeration added nothing.
  if (m->np_local_address_count == 0 && cb->local_ip) {
    char ip[64] = {0};
    if (cb->local_ip(cb->ctx, ip, sizeof ip)) {
      ip[sizeof ip - 1] = '\0';
      append_address(m, ip, "Local network");
    }
  }
  if (m->np_local_address_count == 0) {
    // np_host_ip is left alone here, so a host's earlier choice can be matched again once its
    // address returns.
    snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "%s", "Unavailable");
    return;
  }
  // The host's choice is the text looked for; the last advertised address stands in only when that
  // choice is empty. With a list of A, B and B wanted, chosen becomes 1; with C wanted it stays 0.
  const char* want = m->np_host_ip[0] ? m->np_host_ip : m->np_advertised_ip;
  int chosen = 0;
  for (int i = 0; i < m->np_local_address_count; ++i) {
    if (strcmp(m->np_local_addresses[i].address, want) == 0) {
      chosen = i;
      break;
    }
  }
  // The text goes through one local copy so that both model fields end up with the same address;
  // want may point into either field and is no longer read by now.
  char pick[64];
  snprintf(pick, sizeof pick, "%s", m->np_local_addresses[chosen].address);
  snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "%s", pick);
  snprintf(m->np_host_ip, sizeof m->np_host_ip, "%s", pick);
}

}  // extern "C"
