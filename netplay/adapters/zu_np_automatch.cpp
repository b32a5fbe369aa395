// Automatch adapters of the launcher netplay table: records of the launcher
// filled from the lobby client's. No state of their own.
#include "netplay/adapters/zu_np_automatch.h"

#include <stdio.h>

#include "netplay/lobby/psx_lobby_client.h"

// Forwards the launcher's automatch calls to the lobby client and copies its answers into records
// the launcher owns. Availability and queueing first require a lobby connection, while the other
// calls go straight through. Asking for availability also drives the setup: when automatch is not
// ready it requests the rulesets, then reads the flag again, so a later call can succeed where
// this one returned 0.
int zu_np_automatch_available(void*) {
  if (!psx_lobby_connected()) return 0;
  if (!psx_lobby_automatch_available()) psx_lobby_automatch_request_rulesets();
  return psx_lobby_automatch_available();
}

int zu_np_automatch_ruleset_count(void*) { return psx_lobby_automatch_ruleset_count(); }

int zu_np_automatch_ruleset_get(void*, int index, VantleLauncherCNetplayRuleset* out) {
  PsxAutomatchRuleset r;
  // On failure the caller's record is left untouched, since it is cleared only after the fetch
  // succeeds.
  if (!out || !psx_lobby_automatch_ruleset_get(index, &r)) return 0;
  *out = VantleLauncherCNetplayRuleset{};
  snprintf(out->id, sizeof out->id, "%s", r.id);
  snprintf(out->label, sizeof out->label, "%s", r.label);
  snprintf(out->caps_summary, sizeof out->caps_summary, "%s", r.caps_summary);
  snprintf(out->game_version, sizeof out->game_version, "%s", r.game_version);
  // A zero or negative slot count becomes 2; a count of 4 stays 4.
  out->max_slots = r.max_slots > 0 ? r.max_slots : 2;
  return 1;
}

int zu_np_automatch_queue(void*, const char* ruleset_id) {
  if (!psx_lobby_connected()) return -1;
  // Any nonzero result from the client is folded into -1, so callers see just 0 or -1.
  return psx_lobby_automatch_queue(ruleset_id, 0, "") == 0 ? 0 : -1;
}

int zu_np_automatch_cancel(void*) { return psx_lobby_automatch_cancel(); }
int zu_np_automatch_state(void*) { return psx_lobby_automatch_state(); }
int zu_np_automatch_queued_secs(void*) { return psx_lobby_automatch_queued_secs(); }
int zu_np_automatch_pool(void*) { return psx_lobby_automatch_pool(); }

int zu_np_automatch_found_get(void*, VantleLauncherCNetplayFound* out) {
  PsxAutomatchFound f;
  if (!out || !psx_lobby_automatch_found_get(&f)) return 0;
  *out = VantleLauncherCNetplayFound{};
  snprintf(out->opponent, sizeof out->opponent, "%s", f.opponent);
  snprintf(out->opponent_account, sizeof out->opponent_account, "%s", f.opponent_account);
  snprintf(out->country, sizeof out->country, "%s", f.country);
  snprintf(out->ruleset_label, sizeof out->ruleset_label, "%s", f.ruleset_label);
  out->est_rtt_ms = f.est_rtt_ms;
  // The accept window is copied as it stands at this call; nothing here counts it down.
  out->secs_left = f.accept_secs;
  return 1;
}

int zu_np_automatch_accept(void*, int accept) { return psx_lobby_automatch_accept(accept); }
const char* zu_np_automatch_error(void*) { return psx_lobby_automatch_error(); }
