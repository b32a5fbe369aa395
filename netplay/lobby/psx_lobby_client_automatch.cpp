// Automatch: the rulesets the server offers for this game, the queue
// ticket, the match offer and its answer, the errors the server gives, and
// the datagram probe that measures the round trip to the server's probe
// endpoint.
//
// State: g_am (declared in psx_lobby_client_state.h, since the dispatcher
// and the test reset touch it), including the probe's socket.
//
// Invariants:
// - state is 0 idle, 1 queued, 2 found, 3 accepted, 4 failed; failing always
//   records an error text and clears queue_pending.
// - probe_fd is -1 or a socket connected to the named probe endpoint, and
//   probe_sent_ms is nonzero only while its answer is awaited; the answer
//   counts only with the nonce of the request.
// - rtt_ms is -1 until measured and never above 2000.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/platform/vnet_platform.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

// ------------------------------------------------------------ automatch ----

PsxLobbyAutomatch g_am = [] {
  PsxLobbyAutomatch a{};
  // -1 marks "not measured" because 0 is a possible round trip, and "no socket" because 0 is a
  // valid descriptor. With a zeroed probe_fd, am_probe_close would close descriptor 0.
  a.rtt_ms = -1;
  a.probe_fd = -1;
  return a;
}();

// Ends the attempt in state 4 with a text for the caller to show. The ticket, match and found
// records are left as they are; callers that want them gone run am_reset_match first. Clearing
// queue_pending lets psx_lobby_automatch_queue accept a new try, since it refuses only states 1 to
// 3 or a pending request.
static void am_fail(const char* text) {
  g_am.state = 4;
  g_am.queue_pending = 0;
  copy_str(g_am.error, text);
  fprintf(stderr, "psx_lobby: automatch failed: %s\n", g_am.error);
  fflush(stderr);
}

// Reset A: the match is forgotten; rulesets, round trip and probe stay.
void am_reset_match() {
  // The measured value itself survives, but the next ticket has not been told of it, so the flag
  // drops and the value is sent again. The state is not touched here: each caller sets it
  // afterwards.
  g_am.rtt_reported = 0;
  g_am.queue_pending = 0;
  g_am.ticket_id[0] = 0;
  g_am.match_id[0] = 0;
  g_am.found = PsxAutomatchFound{};
  g_am.accept_deadline_ms = 0;
  g_am.queued_secs = 0;
  g_am.pool = 0;
}

// Safe to call with no socket open. Zeroing probe_sent_ms is what allows am_probe_send to start
// another probe, so the send time must be used before this call.
static void am_probe_close() {
  if (g_am.probe_fd >= 0) close(g_am.probe_fd);
  g_am.probe_fd = -1;
  g_am.probe_sent_ms = 0;
}

// Welcome and disconnect: everything but the probe endpoint starts over.
void am_reset_connection() {
  am_reset_match();
  g_am.state = 0;
  am_probe_close();
  g_am.rulesets_received = 0;
  // The request flag lasts for one connection. Without this, psx_lobby_automatch_request_rulesets
  // would report success on the next connection and send nothing.
  g_am.rulesets_requested = 0;
  g_am.ruleset_count = 0;
  g_am.rtt_ms = -1;
  g_am.room = 0;
}

// Reports the round trip separately from the queue request, for a measurement that was not part of
// it. The flag keeps the same ticket from getting a second report.
static void am_send_rtt() {
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", g_am.rtt_ms);
  queue_send(text);
  g_am.rtt_reported = 1;
}

// One datagram to the endpoint the server named. The socket is connected to
// that endpoint, so a reply from anywhere else is never read, and the nonce
// is random, so a reply cannot be forged without seeing the request.
static void am_probe_send() {
  // A nonzero probe_sent_ms means an answer is still awaited, so callers may ask for a probe
  // freely without replacing the nonce of the one under way.
  if (!g_am.probe_host[0] || g_am.probe_port <= 0 || g_am.probe_sent_ms != 0) return;
  char port[16];
  snprintf(port, sizeof port, "%d", g_am.probe_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(g_am.probe_host, port, &hints, &res) != 0 || !res) return;
  // Non-blocking, because am_probe_pump reads until nothing is left and would otherwise stall the
  // caller's thread. Only the first resolved address is tried.
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  uint32_t nonce = 0;
  ok = ok && vnet_os_random_bytes(&nonce, sizeof nonce) == 0;
  // The request is 14 bytes, low byte first in each number: magic in 0 to 3, type in 4 and 5,
  // nonce in 6 to 9, and the last four stay zero. A type of 300, for instance, is written as 44, 1
  // (44 + 1 * 256). A type of 0 is replaced by 200.
  uint8_t pkt[14] = {};
  uint16_t type = static_cast<uint16_t>(g_am.probe_type == 0 ? 200 : g_am.probe_type);
  for (int i = 0; i < 4; ++i) pkt[i] = static_cast<uint8_t>(g_am.probe_magic >> (8 * i));
  pkt[4] = static_cast<uint8_t>(type);
  pkt[5] = static_cast<uint8_t>(type >> 8);
  for (int i = 0; i < 4; ++i) pkt[6 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  ok = ok && send(fd, pkt, sizeof pkt, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof pkt);
  // The new socket is kept in a local until everything has succeeded, so a failure leaves g_am
  // unchanged and a later call can try again.
  if (!ok) {
    if (fd >= 0) close(fd);
    return;
  }
  if (g_am.probe_fd >= 0) close(g_am.probe_fd);
  g_am.probe_fd = fd;
  g_am.probe_nonce = nonce;
  g_am.probe_sent_ms = now_ms();
  // 0 means "nothing awaited", so a clock reading of 0 is stored as 1.
  if (g_am.probe_sent_ms == 0) g_am.probe_sent_ms = 1;
}

// First step of every pump: the probe's answer, or its time-out.
void am_probe_pump() {
  if (g_am.probe_fd < 0 || g_am.probe_sent_ms == 0) return;
  uint8_t buf[64];
  // Drains every waiting datagram, so a short or stale one cannot hide the right answer behind it.
  // The loop ends when recv fails, which includes the ordinary case of an empty socket.
  for (;;) {
    ssize_t n = recv(g_am.probe_fd, buf, sizeof buf, 0);
    if (n < 0) break;
    // The nonce ends at byte 9, so a shorter datagram has none to compare.
    if (n < 10) continue;
    uint32_t nonce = static_cast<uint32_t>(buf[6]) | static_cast<uint32_t>(buf[7]) << 8 |
                     static_cast<uint32_t>(buf[8]) << 16 | static_cast<uint32_t>(buf[9]) << 24;
    if (nonce != g_am.probe_nonce) continue;
    uint64_t now = now_ms();
    // The time is taken when the pump reads the answer, so the wait for the next pump is included.
    // The comparison keeps the unsigned subtraction from wrapping if the clock reads earlier than
    // the send time. An answer found after 2500 ms still counts, as 2000, because the time-out is
    // tested only after the socket has been read.
    uint64_t rtt = now >= g_am.probe_sent_ms ? now - g_am.probe_sent_ms : 0;
    g_am.rtt_ms = static_cast<int32_t>(rtt > 2000 ? 2000 : rtt);
    printf("psx_lobby: automatch probe %s:%d rtt=%d ms\n", g_am.probe_host, g_am.probe_port, g_am.rtt_ms);
    fflush(stdout);
    am_probe_close();
    // A ticket that was queued before the measurement finished gets it now. In other states the
    // value just stays in rtt_ms for the next queue request.
    if (g_am.state == 1 && !g_am.rtt_reported) am_send_rtt();
    return;
  }
  if (now_ms() - g_am.probe_sent_ms > 2000) {
    fprintf(stderr, "psx_lobby: automatch probe timed out (%s:%d) -- queueing without a latency estimate\n",
            g_am.probe_host, g_am.probe_port);
    fflush(stderr);
    // rtt_ms stays -1, so the next queue request or queued answer starts a fresh probe.
    am_probe_close();
  }
}

// The "probe" object of rulesets_ok and queued.
static void am_take_probe(const char* json) {
  // A missing, non-object or oversized "probe" leaves the endpoint known so far in place, so a
  // queued message without one does not erase what the rulesets answer gave.
  const char* v = json_find_value(json, "probe");
  if (!v) return;
  v = skip_blanks(v);
  if (*v != '{') return;
  char obj[256];
  bool whole = false;
  if (!json_copy_balanced(v, obj, sizeof obj, &whole) || !whole) return;
  char endpoint[160];
  json_get_str(obj, "endpoint", endpoint, sizeof endpoint);
  // The last colon separates the port: "host:7000" gives host "host" and port 7000. Text without a
  // colon, or with nothing after it, is ignored.
  const char* colon = strrchr(endpoint, ':');
  if (!colon || !colon[1]) return;
  size_t host_len = static_cast<size_t>(colon - endpoint);
  if (host_len >= sizeof g_am.probe_host) host_len = sizeof g_am.probe_host - 1;
  memcpy(g_am.probe_host, endpoint, host_len);
  g_am.probe_host[host_len] = 0;
  // Text that is not a number becomes 0, which am_probe_send refuses as a port.
  g_am.probe_port = atoi(colon + 1);
  g_am.probe_magic = static_cast<uint32_t>(json_get_int(obj, "magic", 0));
  g_am.probe_type = json_get_int(obj, "type", 200);
}

// Reads the pool size from the first title, as the queue request names just one. Without a
// "titles" array or a first element the previous pool stays.
static void am_take_pool(const char* json) {
  JsonArrayIter it = json_array_begin(json, "titles");
  if (!json_find_value(json, "titles")) return;
  char elem[1024];
  if (json_array_next(&it, elem, sizeof elem)) g_am.pool = json_get_int(elem, "pool", 0);
}

static void am_rulesets_ok(const char* json) {
  g_am.rulesets_received = 1;
  g_am.ruleset_count = 0;
  // Taken before the list is read so that the endpoint is in place for the probe at the end of
  // this function.
  am_take_probe(json);
  JsonArrayIter it = json_array_begin(json, "rulesets");
  char elem[1024];
  while (g_am.ruleset_count < 8 && json_array_next(&it, elem, sizeof elem)) {
    // The entry is filled in place and counted only once it has an id. One without an id is
    // overwritten by the next, so the counted rulesets stay contiguous and all have ids.
    PsxAutomatchRuleset& r = g_am.rulesets[g_am.ruleset_count];
    r = PsxAutomatchRuleset{};
    json_get_str(elem, "id", r.id, sizeof r.id);
    if (!r.id[0]) continue;
    json_get_str(elem, "label", r.label, sizeof r.label);
    json_get_str(elem, "caps_summary", r.caps_summary, sizeof r.caps_summary);
    json_get_str(elem, "game_version", r.game_version, sizeof r.game_version);
    r.max_slots = json_get_int(elem, "max_slots", 2);
    g_am.ruleset_count++;
  }
  printf("psx_lobby: automatch %d ruleset(s) for \"%s\"\n", g_am.ruleset_count, g_lc.game_name);
  fflush(stdout);
  // Measuring already at this point gives the answer time to arrive before the player queues, so
  // that the queue request can carry it.
  if (g_am.ruleset_count > 0 && g_am.rtt_ms < 0) am_probe_send();
}

// Applies one server message to g_am and returns true if the op belongs to automatch, even when
// the current state makes it a no-op. The server's answers, not the local requests, move the state
// to queued or found.
bool automatch_handle_op(const char* op, const char* json) {
  if (strcmp(op, "automatch_rulesets_ok") == 0) {
    am_rulesets_ok(json);
  } else if (strcmp(op, "automatch_queued") == 0) {
    g_am.state = 1;
    g_am.error[0] = 0;
    g_am.queue_pending = 0;
    json_get_str(json, "ticket_id", g_am.ticket_id, sizeof g_am.ticket_id);
    g_am.queued_secs = 0;
    am_take_pool(json);
    am_take_probe(json);
    // Either the round trip is unknown and a probe is started, unless one is already under way, or
    // it is known but was missing from the queue request and is reported now.
    if (g_am.rtt_ms < 0)
      am_probe_send();
    else if (!g_am.rtt_reported)
      am_send_rtt();
    printf("psx_lobby: automatch queued (pool=%d)\n", g_am.pool);
    fflush(stdout);
  } else if (strcmp(op, "automatch_status") == 0) {
    // A status that arrives after the ticket has moved on, for example once a match was found, is
    // ignored. A missing queued_secs keeps the old figure.
    if (g_am.state == 1) {
      g_am.queued_secs = json_get_int(json, "queued_secs", g_am.queued_secs);
      am_take_pool(json);
    }
  } else if (strcmp(op, "automatch_found") == 0) {
    PsxAutomatchFound& f = g_am.found;
    f = PsxAutomatchFound{};
    json_get_str(json, "match_id", g_am.match_id, sizeof g_am.match_id);
    char obj[512];
    if (json_extract_object(json, "opponent", obj, sizeof obj)) {
      json_get_str(obj, "handle", f.opponent, sizeof f.opponent);
      json_get_str(obj, "discord_username", f.opponent_account, sizeof f.opponent_account);
      json_get_str(obj, "country", f.country, sizeof f.country);
    }
    json_get_str(json, "ruleset_id", f.ruleset_id, sizeof f.ruleset_id);
    json_get_str(json, "ruleset_label", f.ruleset_label, sizeof f.ruleset_label);
    f.est_rtt_ms = json_get_int(json, "est_rtt_ms", -1);
    f.accept_secs = json_get_int(json, "accept_secs", 15);
    g_am.state = 2;
    // Stored as a point on the local clock so that psx_lobby_automatch_found_get can count down
    // without further messages. A negative accept_secs counts as 0.
    g_am.accept_deadline_ms = now_ms() + static_cast<uint64_t>(f.accept_secs > 0 ? f.accept_secs : 0) * 1000;
    printf("psx_lobby: automatch found opponent=\"%s\" est_rtt=%d ms, %d s to answer\n", f.opponent, f.est_rtt_ms,
           f.accept_secs);
    fflush(stdout);
  } else if (strcmp(op, "automatch_accept_ok") == 0) {
    // A missing "accept" is read as yes. A yes takes effect only in state 2 or 3, so a late one
    // cannot bring back a match that was already dropped.
    if (!json_get_bool(json, "accept", 1)) {
      am_reset_match();
      g_am.state = 0;
    } else if (g_am.state == 2 || g_am.state == 3) {
      g_am.state = 3;
    }
  } else if (strcmp(op, "automatch_requeue") == 0) {
    if (json_get_bool(json, "queued", 1)) {
      g_am.state = 1;
      g_am.found = PsxAutomatchFound{};
      g_am.accept_deadline_ms = 0;
      am_take_pool(json);
      printf("psx_lobby: automatch re-queued (the offer lapsed)\n");
      fflush(stdout);
    } else {
      am_fail("The server is out of rooms -- try again shortly");
    }
  } else if (strcmp(op, "automatch_cancelled") == 0) {
    char reason[32];
    json_get_str(json, "reason", reason, sizeof reason);
    int cooldown = json_get_int(json, "cooldown_secs", 0);
    // The record is cleared first and am_fail may then raise the state from 0 to 4. For "declined"
    // with cooldown_secs 30 the text is "30 Second Cooldown For Declining"; with 0 the state stays
    // idle and no error is set. A "timeout" without a cooldown gets its own text.
    am_reset_match();
    g_am.state = 0;
    bool timeout = strcmp(reason, "timeout") == 0;
    if ((timeout || strcmp(reason, "declined") == 0) && cooldown >= 1) {
      char text[64];
      snprintf(text, sizeof text, "%d Second Cooldown For Declining", cooldown);
      am_fail(text);
    } else if (timeout) {
      am_fail("The offer lapsed before you answered");
    }
  } else if (strcmp(op, "automatch_rtt_ok") == 0) {
  } else {
    // Not an automatch op: nothing was changed and the caller may try other handlers.
    return false;
  }
  return true;
}

// An error op while an automatch request is outstanding: true when its code
// was an automatch failure.
bool automatch_handle_error(const char* json) {
  // With no request pending and no live ticket, the error cannot concern automatch, and claiming
  // it would put an idle client into state 4.
  if (!g_am.queue_pending && !(g_am.state >= 1 && g_am.state <= 3)) return false;
  char code[64];
  json_get_str(json, "code", code, sizeof code);
  static const char* const kTexts[][2] = {
      {"need_account", "Sign in to use automatch"},
      {"automatch_off", "This server has no automatch queues"},
      {"already_queued", "This account is already in a queue"},
      {"already_in_lobby", "Leave the room first"},
      {"unknown_ruleset", "That queue type is gone -- refresh"},
      {"need_disc_fp", "The server needs a disc fingerprint this build did not send"},
      {"version_not_pooled", "This release is not the one this queue pools"},
      {"mods_not_pooled", "Turn off sim-affecting mods to queue"},
      {"mod_not_approved", "A mod exemption is not on this queue's approved list"},
      {"slots_not_pooled", "Automatch is two-player only"},
      {"queue_full", "The queue is full -- try again shortly"},
  };
  for (const auto& t : kTexts) {
    if (strcmp(code, t[0]) == 0) {
      am_fail(t[1]);
      return true;
    }
  }
  // Kept out of the table because its text includes the remaining seconds when the server gives
  // them.
  if (strcmp(code, "cooldown") == 0) {
    int retry = json_get_int(json, "retry_secs", 0);
    char text[64];
    if (retry > 0)
      snprintf(text, sizeof text, "%d Second Cooldown For Declining", retry);
    else
      snprintf(text, sizeof text, "Cooldown For Declining");
    am_fail(text);
    return true;
  }
  // An unlisted code leaves the state and any ticket untouched for the caller to deal with.
  return false;
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

// ---- Automatch

int psx_lobby_automatch_request_rulesets(void) {
  if (!psx_lobby_connected() || !g_lc.game_name[0]) return -1;
  // The list was already asked for on this connection, so repeated calls succeed without sending
  // again.
  if (g_am.rulesets_requested) return 0;
  char game[136], text[200];
  json_escape(g_lc.game_name, game, sizeof game);
  format_op(text, sizeof text, "{\"op\":\"automatch_rulesets\",\"game_name\":\"%s\"}", game);
  queue_send(text);
  g_am.rulesets_requested = 1;
  return 0;
}

// An answer with an empty list counts as received but still means automatch is not available.
int psx_lobby_automatch_available(void) { return g_am.rulesets_received && g_am.ruleset_count > 0 ? 1 : 0; }
int psx_lobby_automatch_ruleset_count(void) { return g_am.ruleset_count; }

int psx_lobby_automatch_ruleset_get(int index, PsxAutomatchRuleset* out) {
  if (!out || index < 0 || index >= g_am.ruleset_count) return 0;
  *out = g_am.rulesets[index];
  return 1;
}

// Sends one queue request, with a null or empty ruleset_id meaning the first ruleset offered. A
// return of 0 means the request was handed over, not that the ticket exists: the state becomes 1
// when automatch_queued arrives, and queue_pending covers the time between.
int psx_lobby_automatch_queue(const char* ruleset_id, int mods_enabled, const char* mod_exempt) {
  if (!ruleset_id || !ruleset_id[0]) {
    if (g_am.ruleset_count <= 0 || !psx_lobby_connected() || !g_am.rulesets[0].id[0]) return -1;
    ruleset_id = g_am.rulesets[0].id;
  } else if (!psx_lobby_connected()) {
    return -1;
  }
  // This must come before the checks that call am_fail, or a second call during a live ticket
  // would push that ticket into state 4. State 4 itself is allowed, so a failed attempt can be
  // retried.
  if ((g_am.state >= 1 && g_am.state <= 3) || g_am.queue_pending) return -1;
  if (strlen(g_lc.disc_fp) != 64) {
    am_fail("this build cannot fingerprint its disc, so it cannot queue");
    return -1;
  }
  // Builds a JSON array from names separated by ';' or a newline: "a;;b" becomes ["a","b"], with
  // the empty piece skipped. A len above 1 means a name already follows the bracket, so a comma is
  // needed.
  char exempt[768];
  size_t len = 0;
  exempt[len++] = '[';
  exempt[len] = 0;
  for (const char* p = mod_exempt; p && *p;) {
    size_t n = strcspn(p, ";\n");
    if (n > 0 && n < 160) {
      char piece[160], esc[328];
      memcpy(piece, p, n);
      piece[n] = 0;
      json_escape(piece, esc, sizeof esc);
      // Counts the escaped name, two quotes, a comma if needed, and one byte for the closing
      // bracket. At the limit of 767 the bracket lands at index 766 and the terminator at 767, the
      // last byte of the buffer.
      size_t need = strlen(esc) + 2 + (len > 1 ? 1 : 0) + 1;
      if (len + need > 767) {
        am_fail("too many mod exemptions to declare");
        return -1;
      }
      len += static_cast<size_t>(snprintf(exempt + len, sizeof exempt - len, "%s\"%s\"", len > 1 ? "," : "", esc));
    }
    p += n;
    if (*p) ++p;
  }
  exempt[len++] = ']';
  exempt[len] = 0;
  // The answer is read by a later pump, so this request goes out without a round trip and the
  // value follows in its own message.
  if (g_am.rtt_ms < 0) am_probe_send();
  char rtt[32] = "";
  // The leading comma belongs to the optional field, so an empty string leaves valid JSON after
  // the exemption list.
  if (g_am.rtt_ms >= 0) snprintf(rtt, sizeof rtt, ",\"rtt_ms\":%d", g_am.rtt_ms);
  char game[136], version[72], id[104];
  json_escape(g_lc.game_name, game, sizeof game);
  json_escape(g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion, version, sizeof version);
  json_escape(ruleset_id, id, sizeof id);
  char text[1400];
  if (!format_op(text, sizeof text,
                 "{\"op\":\"automatch_queue\",\"titles\":[{\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\","
                 "\"ruleset_id\":\"%s\",\"max_slots\":2}],\"mods_enabled\":%s,\"mod_exempt\":%s%s}",
                 game, version, g_lc.disc_fp, id, mods_enabled ? "true" : "false", exempt, rtt))
    return -1;
  // State and flags change only after a successful hand-over, so a failed call leaves nothing
  // pending and can be repeated.
  if (queue_and_flush(text) != 0) return -1;
  g_am.error[0] = 0;
  g_am.queue_pending = 1;
  g_am.rtt_reported = rtt[0] ? 1 : 0;
  return 0;
}

int psx_lobby_automatch_cancel(void) {
  if (!psx_lobby_connected()) return -1;
  // The ticket stays as it is until the server confirms with automatch_cancelled, which does the
  // reset.
  queue_and_flush("{\"op\":\"automatch_cancel\"}");
  return 0;
}

int psx_lobby_automatch_accept(int accept) {
  if (!psx_lobby_connected() || g_am.state != 2) return -1;
  char id[88], text[160];
  json_escape(g_am.match_id, id, sizeof id);
  format_op(text, sizeof text, "{\"op\":\"automatch_accept\",\"match_id\":\"%s\",\"accept\":%s}", id,
            accept ? "true" : "false");
  // The match id is already copied into the message, so the reset below may clear it. Accepting
  // moves to state 3 at once, which also blocks a second answer; declining returns to idle without
  // waiting for the server.
  queue_and_flush(text);
  if (accept) {
    g_am.state = 3;
  } else {
    am_reset_match();
    g_am.state = 0;
  }
  return 0;
}

int psx_lobby_automatch_state(void) { return g_am.state; }
int psx_lobby_automatch_queued_secs(void) { return g_am.queued_secs; }
int psx_lobby_automatch_pool(void) { return g_am.pool; }

int psx_lobby_automatch_found_get(PsxAutomatchFound* out) {
  // The offer can be read only while it is unanswered; in state 3 this already returns 0.
  if (!out || g_am.state != 2) return 0;
  *out = g_am.found;
  // The copy gets the seconds still left, rounded up: 14001 ms gives (14001 + 999) / 1000 = 15,
  // and 1 ms still shows 1. It reads 0 once the deadline is reached, though the state changes only
  // through an answer or a server message.
  if (g_am.accept_deadline_ms) {
    uint64_t now = now_ms();
    out->accept_secs =
        now >= g_am.accept_deadline_ms ? 0 : static_cast<int32_t>((g_am.accept_deadline_ms - now + 999) / 1000);
  }
  return 1;
}

const char* psx_lobby_automatch_error(void) { return g_am.error; }
int psx_lobby_automatch_room(void) { return g_am.room; }
// Lets the caller show its own refusal through the same state and error text as a server failure.
// Nothing is sent, so a ticket the server holds is not cancelled by this.
void psx_lobby_automatch_refuse_local(const char* text) { am_fail(text ? text : "automatch failed"); }
int psx_lobby_automatch_rtt_ms(void) { return g_am.rtt_ms; }

}  // extern "C"
