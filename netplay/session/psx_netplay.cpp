// Netplay driver (see psx_netplay.h), its top part (see
// psx_netplay_driver_state.h for the parts): the start block the front end
// fills (defaults, then environment, then command line), start and
// shutdown, the ICE signalling through the lobby, the per-tick staging of
// the local pad, the admission poll with its delay-mode starvation latch,
// the end-of-frame advance, the catch-up budget and the queries. It calls
// the rollback part and the lowest part; neither calls it.
//
// State owned here: the starvation latch and the peer host a LAN-lobby
// start expects; the match record g_np lives in the lowest part, and this
// part alone starts and ends it. It writes the match's seats and roles into
// psx_netplay_seats (the lower files read them there): the roles before the
// session exists, live with it, idle the moment it goes, cleared at
// shutdown. Invariants: those of psx_netplay_driver_state.h; the starvation
// latch is clear outside a running delay-mode match.
#include "netplay/session/psx_netplay.h"

#include <sched.h>
#include <memory>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/hooks/cpu_state.h"
#include "core/util/host_time.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/traps.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "host/frame/presentation_step.h"
#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_driver_state.h"
#include "netplay/match/psx_netplay_identity.h"
#include "netplay/session/psx_netplay_sched.h"
#include "netplay/match/psx_netplay_seats.h"
#include "netplay/session/psx_netplay_statesync.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

using namespace netplay_driver;

namespace {

// Hysteresis for delay-mode admission, worked by psx_netplay_poll_admit: a run of refused
// admissions sets the latch, and a run of polls with enough remote lead lifts it. It is reset as a
// whole by value, so zero has to mean idle in each field.
struct Starvation {
  int32_t latched;
  // Refused admissions in a row while unlatched; a success, or the latch being set, starts it
  // again from zero.
  int32_t miss_streak;
  // Polls in a row, while latched, that saw enough lead. One poll below the threshold puts it back
  // to zero.
  int32_t exit_streak;
  // Extra frames still owed after a recovery: set by the admission that follows the release,
  // offered by psx_netplay_catchup_budget and counted down by psx_netplay_catchup_consume_frame.
  int32_t burst;
  // Keeps the "latched" message to one per starvation; lifting the latch rearms it.
  int32_t logged;
  // Lives within one poll: set when the latch lifts, then used up by the admission tried right
  // after. If that attempt is refused, no recovery burst is given.
  int32_t just_cleared;
};

Starvation g_starv;

// Truncates to cap - 1 bytes and terminates in each case, so cap must be at least 1. A null src
// gives an empty string, and strnlen keeps the read of src within the same bound.
void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// Unset, empty and anything that starts with '0' count as off; any other text, even "no", is on.
bool env_flag(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

// A whole decimal in lo..hi, or the fallback.
int env_int(const char* name, int lo, int hi, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  // "12x" stops at the x and an overflowing number saturates outside the range, so both give the
  // fallback. The fallback itself is not range-checked: PSX_NET_CATCHUP_CAP relies on that, with 0
  // outside its 1..64 meaning no cap.
  if (*end || n < lo || n > hi) return fallback;
  return int(n);
}

void clear_starvation_latch() { g_starv = Starvation{}; }
int starvation_latch_held() { return g_starv.latched ? 1 : 0; }

// Rollback mode: an episode under way (its load, replay and verify) admits
// the ticks itself, and the frames it runs re-simulate ticks already played.
// A live realign's loaded machine is not one: it waits for the live tick
// after its load, admitted as any live tick.
int rb_episode_admits() {
  if (!g_np.rollback || psx_netplay_rb_live_resume_pending()) return 0;
  const bool load = psx_netplay_rb_load_pending() != 0;
  // A tip hold takes the admission away from the episode unless a load is also pending: active and
  // holding gives 0, and the poll goes on to np_try_admit_rollback; active, holding and loading
  // gives 1.
  return (psx_netplay_rb_active() || load) && (!psx_netplay_rb_tip_holding() || load) ? 1 : 0;
}

// One round of network work. The lobby is pumped and drained before the session, so signals that
// just arrived are already in the session when it runs.
void pump_session() {
  if (g_np.ice || psx_lobby_connected()) psx_lobby_pump();
  drain_lobby_signals();
  vnet_session_pump(g_np.session);
  // A busy session gets up to 12 more rounds at once; the bound keeps a session that stays busy
  // from holding up the caller.
  for (int i = 0; i < 12 && vnet_session_state_busy(g_np.session); i++) vnet_session_pump(g_np.session);
  // Sampled before the peer's commits are drained: with a load parked at this point, the reconcile
  // below is skipped for this round.
  const bool parked = np_rb_load_parked();
  np_drain_peer_frame_commits();
  if (g_np.rollback && !parked && vnet_session_is_running(g_np.session)) np_rollback_reconcile_wire();
  if (g_np.rollback) psx_netplay_rb_pump();
  // A spectator takes no part in the identity, card and save exchanges. psx_netplay_poll_admit
  // skips the identity and card gates for it to match; waiting on them would never end, since
  // nothing here moves them.
  if (!g_np.spectator) {
    np_identity_pump(g_np.session, vnet_os_monotonic_ms());
    np_cards_pump(g_np.session, g_np.local_seat == 0 ? 1 : 0);
    np_sync_pump();
    np_sync_guard_transfer(vnet_os_monotonic_ms());
  }
  // The load may have been queued just now, and its safe point can come
  // before the next admission.
  np_rb_load_parked();
}

// On success g_np.admitted stays set until psx_netplay_finish_frame clears it, so one admission
// covers exactly one frame. On a refusal the session pads are asserted again before the caller
// waits.
int try_admit_gameplay() {
  if (vnet_session_try_admit(g_np.session, vnet_session_sim_tick(g_np.session))) {
    g_np.admitted = 1;
    return 1;
  }
  reassert_session_pads();
  return 0;
}


bool starvation_diag() { return np_delay_sync_diag_enabled() != 0; }

bool is_loopback(const char* peer) {
  return strncmp(peer, "127.", 4) == 0 || strncmp(peer, "localhost:", 10) == 0 || strncmp(peer, "::1:", 4) == 0 ||
         strcmp(peer, "::1") == 0;
}

// Best effort: if the inherited mask cannot be read, or no allowed processor lies in this seat's
// half, the affinity stays as it was. The mask is set on the calling thread and is inherited by
// threads it creates later.
void pin_loopback_peer(const char* peer, int seat) {
  if (!is_loopback(peer)) return;
  cpu_set_t inherited, set;
  if (sched_getaffinity(0, sizeof inherited, &inherited) != 0) return;
  if (netplay_loopback_cpus(&inherited, sysconf(_SC_NPROCESSORS_ONLN), seat, &set))
    (void)sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

// Two peers on one machine do not share cores: seat 0 takes the lower half,
// the others the upper half (machines with 4 processors or more), within the
// processors this process was allowed to run on.
bool netplay_loopback_cpus(const cpu_set_t* inherited, long cpus, int seat, cpu_set_t* out) {
  // The set is emptied first, so the caller gets a defined one even when the answer is false.
  CPU_ZERO(out);
  if (cpus < 4) return false;
  const long half = cpus / 2;
  // With 8 processors seat 0 gets 0-3 and the others 4-7; with 5, half is 2, giving 0-1 and 2-4.
  // If the process may only use 0 and 1 of 8, seat 1 ends up with an empty set and the result is
  // false.
  for (long c = seat == 0 ? 0 : half; c < (seat == 0 ? half : cpus) && c < CPU_SETSIZE; c++)
    if (CPU_ISSET(int(c), inherited)) CPU_SET(int(c), out);
  return CPU_COUNT(out) > 0;
}

VNetSession* netplay_session(void) { return g_np.session; }
// Counts replayed frames and frames thrown away by a parked load too, so it can run ahead of the
// simulation tick. A frame dropped for a live realign is not counted.
uint32_t psx_netplay_frames_finished(void) { return uint32_t(g_np.frame_count); }
CPUState* psx_netplay_cpu(void) { return g_np.cpu; }

// The session calls this for the local input of a tick. With nothing staged it sends a fixed idle
// pad, whose button word 0xFFFF is also what this part reports elsewhere when it has no sample.
void netplay_host_sample_local(uint32_t tick, VNetInputFrame* out, void*) {
  const PsxNetPad pad = g_np.staged ? g_np.staged_pad : PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};
  netplay_encode_pad(&pad, tick, out);
}

// The session hands over the inputs of an admitted tick here. The pads are reasserted first and
// then overwritten per seat, so a seat the frame does not cover keeps the reasserted state; in the
// other order the new inputs would be lost.
void netplay_host_publish(uint32_t, const VNetInputFrame* frames, int count, void*) {
  if (!frames || count <= 0) return;
  reassert_session_pads();
  // The smallest of count, the match's seats and 3: four frames in a two-seat match write slots 0
  // and 1 only.
  int n = count < g_np.seats ? count : g_np.seats;
  if (n > 3) n = 3;
  for (int seat = 0; seat < n; seat++) apply_pad_slot(seat, netplay_decode_pad(&frames[seat]));
}

extern "C" {

// Fields not named below are zero, which gives delay mode, no spectating and transport 0;
// psx_netplay_start then uses the LAN transport, with or without a lobby. An input_player of -1
// means not chosen, and start turns it into 0.
void psx_netplay_config_defaults(PsxNetplayConfig* c) {
  if (!c) return;
  memset(static_cast<void*>(c), 0, sizeof *c);
  c->slots = 2;
  c->input_player = -1;
  c->delay = 2;
  c->prediction = 4;
  c->session_id = 1;
  copy_text(c->bind, sizeof c->bind, "0.0.0.0:7777");
}

// Unset or empty variables leave their field alone, so the defaults survive. Numbers are stored
// unchecked and junk reads as 0; psx_netplay_start later clamps slot, delay and prediction and
// replaces a session id of 0 with 1.
void psx_netplay_apply_env(PsxNetplayConfig* c) {
  if (!c) return;
  auto text = [](const char* name) -> const char* {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
  };
  const char* v;
  // Can only switch netplay on: PSX_NETPLAY=0 leaves enabled as it was.
  if (env_flag("PSX_NETPLAY")) c->enabled = 1;
  if ((v = text("PSX_NET_SLOT"))) c->slot = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_SLOTS"))) c->slots = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_INPUT_PLAYER"))) c->input_player = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_DELAY"))) c->delay = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_PREDICTION"))) c->prediction = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_SESSION_ID"))) c->session_id = uint32_t(strtoul(v, nullptr, 10));
  if ((v = text("PSX_NET_BIND"))) copy_text(c->bind, sizeof c->bind, v);
  if ((v = text("PSX_NET_PEER"))) copy_text(c->peer, sizeof c->peer, v);
  // 1 is ICE and 2 is LAN by name, which also keeps start out of its server relay branch. Any
  // other word leaves the field unchanged.
  if ((v = getenv("PSX_NET_TRANSPORT"))) {
    if (!strcmp(v, "ice") || !strcmp(v, "ICE")) c->transport = 1;
    if (!strcmp(v, "lan") || !strcmp(v, "LAN")) c->transport = 2;
  }
  // Only sets the field. A "0" takes effect later, because psx_netplay_start reads the variable
  // again and lets it override the configuration.
  if (env_flag("PSX_NET_FORCE_TURN")) c->force_turn = 1;
  if ((v = getenv("PSX_NET_MODE"))) {
    if (!strcmp(v, "rollback") || !strcmp(v, "rb")) c->mode = 1;
    if (!strcmp(v, "delay") || !strcmp(v, "delay-sync")) c->mode = 0;
  }
  // Unlike the flags above, this one and the next work both ways: a leading '0' clears the field,
  // any other text sets it.
  if ((v = text("PSX_NET_GUEST_MEMCARD"))) c->guest_memcard = *v == '0' ? 0 : 1;
  if ((v = text("PSX_NET_HOST_SPECTATES"))) c->host_spectates = *v == '0' ? 0 : 1;
}

// The outgoing half of the ICE signalling, installed as signal_out for ICE sessions only;
// drain_lobby_signals is the incoming half.
void host_on_signal(const void* signal, void*) {
  const VNetSignal* sig = static_cast<const VNetSignal*>(signal);
  if (!sig) return;
  psx_lobby_send_signal(int(sig->type), sig->flag, sig->text);
}

void drain_lobby_signals(void) {
  if (!g_np.session) return;
  int type = 0, flag = 0;
  // Allocated without throwing. If there is no memory nothing is polled, so this call takes no
  // signal out of the lobby and a later pump can try again.
  std::unique_ptr<char[]> text(new (std::nothrow) char[2048]);
  if (!text) return;
  while (psx_lobby_poll_signal(&type, &flag, text.get(), 2048)) {
    VNetSignal sig{};
    // The sender's own description and candidates are remote ones here.
    sig.type = type == 1 ? 2u : type == 3 ? 4u : uint32_t(type);
    sig.flag = uint8_t(flag);
    size_t n = strnlen(text.get(), 2048);
    // Text longer than the signal's array is cut to leave room for the terminating zero.
    if (n > sizeof sig.text - 1) n = sizeof sig.text - 1;
    memcpy(sig.text, text.get(), n);
    sig.text[n] = 0;
    vnet_session_push_signal(g_np.session, &sig);
  }
}

namespace {
// Kept outside g_np, so the shutdown that psx_netplay_start runs on an earlier match does not wipe
// a host set for the new one.
char g_expected_peer_host[64];
}  // namespace

void psx_netplay_set_expected_peer_host(const char* host) {
  copy_text(g_expected_peer_host, sizeof g_expected_peer_host, host ? host : "");
}

const char* psx_netplay_expected_peer_host(void) { return g_expected_peer_host; }

// Returns 0 when started, -1 for a disabled configuration or an unusable spectator relay slot, -2
// if the session cannot be created, -3 if LAN fails, and -4 for an empty relay endpoint or an ICE
// setup that is refused or fails.
int psx_netplay_start(const PsxNetplayConfig* cfg) {
  if (!cfg || !cfg->enabled) return -1;
  if (g_np.session) psx_netplay_shutdown();
  int seats = 2;
  // Only a match whose host spectates reads slots, held to 2..3: 1 becomes 2 and 5 becomes 3. Any
  // other match has two seats.
  if (cfg->host_spectates) seats = cfg->slots < 2 ? 2 : cfg->slots > 3 ? 3 : cfg->slots;
  np_seats_set_ports(cfg->host_spectates, cfg->port_map_valid ? cfg->port_of_slot : nullptr);
  const NpSeats& roles = np_seats();
  if (roles.port_map_valid) {
    fprintf(stderr, "tarnwheel: netplay slot->port map:");
    for (int i = 0; i < 3 && i < seats; i++) fprintf(stderr, " %d->%d", i, roles.port_of_slot[i]);
    fprintf(stderr, "\n");
  }
  // Out-of-range slots go to the nearest seat: -1 becomes 0, and 7 in a two-seat match becomes 1.
  int local = cfg->slot < 0 ? 0 : cfg->slot >= seats ? seats - 1 : cfg->slot;
  uint8_t relay = 0;
  if (cfg->spectator) {
    // The relay slot must fit a byte and lie beyond the players' seats: with 2 seats, 2..255 are
    // accepted. The spectator's own local index is then the seat count, so it never coincides with
    // a player.
    if (cfg->relay_slot < 1 || cfg->relay_slot > 255 || cfg->relay_slot < seats) {
      fprintf(stderr, "tarnwheel: spectator without a usable relay slot (%d, seats=%d) — refusing to start\n",
              cfg->relay_slot, seats);
      // The roles were written above; with no match to follow they must not linger.
      np_seats_clear();
      return -1;
    }
    local = seats;
    relay = uint8_t(cfg->relay_slot);
  }
  int delay = cfg->delay < 0 ? 0 : cfg->delay > 20 ? 20 : cfg->delay;
  // By now the delay is within 0..20. Rollback raises 1 to 4 up to 5 but passes 0 through
  // unchanged.
  if (cfg->mode == 1 && delay >= 1 && delay <= 4) {
    fprintf(stderr, "tarnwheel: rb session delay floor %u → 5 (rollback min)\n", unsigned(delay));
    delay = 5;
  }
  uint32_t session_id = cfg->session_id ? cfg->session_id : 1;
  uint32_t full = (1u << seats) - 1;
  uint32_t mask = 0;
  // Zero means no mask was given and is passed on as zero. Otherwise the local seat is added and
  // bits beyond the seats are dropped: 0x9 with two seats and local seat 1 becomes 0xB, then 0x3.
  // A spectator adds no bit, as it holds no seat.
  if (cfg->occupied_mask) {
    mask = cfg->occupied_mask;
    if (!cfg->spectator) mask |= 1u << local;
    mask &= full;
    if (mask != full) fprintf(stderr, "psx_netplay: occupied_mask=0x%x (sparse seats get local neutral inputs)\n", mask);
  }

  VNetSessionConfig sc{};
  sc.seats = uint8_t(seats);
  sc.local_seat = uint8_t(local);
  sc.relay_seat = relay;
  sc.delay = uint8_t(delay);
  sc.redundancy = 3;
  sc.session_id = session_id;
  sc.magic = kVNetMagic;
  sc.seat_mask = mask;
  VNetSessionCallbacks cb{};
  cb.sample_local = netplay_host_sample_local;
  cb.publish = netplay_host_publish;
  cb.user = &g_np;

  bool in_lobby = psx_lobby_connected() && psx_lobby_in_lobby();
  const char* diag_stun = "";
  const char* diag_turn = "";
  unsigned diag_stun_port = 0, diag_turn_port = 0;
  bool use_ice = false;
  // ICE asked for by name stays ICE inside a lobby: its descriptions and
  // candidates can only travel through the lobby's relay, which answers
  // members alone, so sending it to the server relay there would leave ICE
  // unreachable everywhere.
  if (cfg->transport != 2 && (cfg->force_input_relay || (in_lobby && cfg->transport != 1))) {
    // On this path the peer field names the relay, so an empty one ends the start before a session
    // exists.
    if (!cfg->peer[0]) {
      fprintf(stderr, "psx_netplay: Kelb online / force_input_relay needs a peer or SFU endpoint (empty peer)\n");
      return -4;
    }
    fprintf(stderr, "psx_netplay: server input relay — LAN transport to %s\n", cfg->peer);
  } else if (cfg->transport == 1) {
    // Without use_ice the LAN start below runs, and signal_out stays unset.
    use_ice = true;
    cb.signal_out = host_on_signal;
  }
  VNetSession* s = vnet_session_create(&sc, &cb);
  if (!s) return -2;
  if (!use_ice) {
    if (vnet_session_start_lan(s, cfg->bind, cfg->peer) != 0) {
      vnet_session_destroy(s);
      return -3;
    }
    // With no peer configured the LAN side learns its peer from the traffic; the expected host
    // narrows whom it will accept. A configured peer makes this unnecessary.
    if (!cfg->peer[0] && g_expected_peer_host[0] &&
        vnet_session_expect_peer_host(s, g_expected_peer_host) == 0) {
      printf("psx_netplay: learning the peer only from %s\n", g_expected_peer_host);
      fflush(stdout);
    }
    // Good for one LAN start: cleared even if it was not used, so a later match cannot inherit it.
    g_expected_peer_host[0] = 0;
  } else {
    // STUN and TURN from the lobby, then the environment; the password is
    // never printed.
    const char* th = getenv("PSX_NET_TURN_HOST");
    const char* tu = getenv("PSX_NET_TURN_USER");
    const char* tp = getenv("PSX_NET_TURN_PASS");
    const char* sh = getenv("PSX_NET_STUN_HOST");
    // Static because the text is still read after this block ends: the match record near the end
    // of this function gets stun_host and turn_host through diag_stun and diag_turn.
    static char stun_host[128], turn_host[128], turn_user[192], turn_pass[128], bind_addr[64];
    copy_text(stun_host, sizeof stun_host, "stun.l.google.com");
    unsigned stun_port = 19302, turn_port = 3478;
    turn_host[0] = turn_user[0] = turn_pass[0] = bind_addr[0] = 0;
    bool turn = false;
    VNetIpv4Entry entries[8];
    if (vnet_ipv4_enumerate(entries, 8) >= 1 && entries[0].address[0])
      copy_text(bind_addr, sizeof bind_addr, entries[0].address);
    // The lobby's credentials (asked for when it has none, about 2 s at
    // most); the environment's below override them.
    if (psx_lobby_connected()) {
      // The wait pumps the lobby itself, since the reply can only arrive that way, and stops as
      // soon as credentials are there. Running out of time is not an error yet: the environment
      // may still supply TURN.
      if (!psx_lobby_turn_credentials()->ok) {
        psx_lobby_request_turn_credentials();
        for (int i = 0; i < 200 && !psx_lobby_turn_credentials()->ok; i++) {
          psx_lobby_pump();
          psx_host_sleep_ms(10);
        }
      }
      const PsxLobbyTurnCredentials* lc = psx_lobby_turn_credentials();
      if (lc->ok) {
        if (lc->stun_host[0]) {
          copy_text(stun_host, sizeof stun_host, lc->stun_host);
          // 19302 belongs to the default STUN host. A lobby that names its own host without a port
          // gets 3478.
          stun_port = lc->stun_port > 0 ? unsigned(lc->stun_port) : 3478;
        }
        copy_text(turn_host, sizeof turn_host, lc->turn_host);
        copy_text(turn_user, sizeof turn_user, lc->username);
        copy_text(turn_pass, sizeof turn_pass, lc->password);
        turn_port = lc->turn_port > 0 ? unsigned(lc->turn_port) : 3478;
        turn = true;
      }
    }
    if (sh && *sh) {
      copy_text(stun_host, sizeof stun_host, sh);
      // A junk or out-of-range port keeps the default.
      stun_port = unsigned(env_int("PSX_NET_STUN_PORT", 1, 65535, int(stun_port)));
    }
    // Host, user and password must all be set; a partial set leaves the lobby's credentials in
    // place. The port then falls back to 3478, not to the lobby's port, which went with another
    // host.
    if (th && *th && tu && *tu && tp && *tp) {
      copy_text(turn_host, sizeof turn_host, th);
      copy_text(turn_user, sizeof turn_user, tu);
      copy_text(turn_pass, sizeof turn_pass, tp);
      turn_port = unsigned(env_int("PSX_NET_TURN_PORT", 1, 65535, 3478));
      turn = true;
    }
    if (turn) {
      printf("psx_netplay: ICE stun=%s:%u turn=%s:%u user=%s bind=%s\n", stun_host, stun_port, turn_host, turn_port,
             turn_user, bind_addr[0] ? bind_addr : "(any)");
    } else {
      printf("psx_netplay: ICE STUN-only (no TURN) stun=%s:%u bind=%s — online Kelb requires Coturn (lobby "
             "get_turn_credentials or PSX_NET_TURN_*); set PSX_NET_ALLOW_STUN_ONLY=1 to override\n",
             stun_host, stun_port, bind_addr[0] ? bind_addr : "(any)");
      // STUN alone is accepted only on explicit request; otherwise the start fails here instead of
      // trying a link without a relay.
      if (!env_flag("PSX_NET_ALLOW_STUN_ONLY")) {
        vnet_session_destroy(s);
        return -4;
      }
    }
    fflush(stdout);
    const char* ft = getenv("PSX_NET_FORCE_TURN");
    // A non-empty variable beats the configuration in both directions, so "0" turns off a
    // configured force_turn.
    bool force = ft && *ft ? *ft != '0' : cfg->force_turn != 0;
    if (force && !turn) {
      fprintf(stderr, "psx_netplay: FORCE_TURN requires Coturn credentials (lobby get_turn_credentials or PSX_NET_TURN_*)\n");
      vnet_session_destroy(s);
      return -4;
    }
    if (force)
      fprintf(stderr, "psx_netplay: FORCE_TURN — ICE will use relay-only candidates (host match_caps / all peers)\n");
    VNetIceConfig ice{};
    ice.stun_host = stun_host;
    ice.stun_port = uint16_t(stun_port);
    ice.turn_host = turn_host;
    ice.turn_port = uint16_t(turn_port);
    ice.turn_user = turn_user;
    ice.turn_password = turn_pass;
    ice.bind_address = bind_addr;
    // Only player seat 0 offers; the other player and the spectators answer, so two players never
    // both offer.
    ice.offerer = !cfg->spectator && local == 0;
    ice.force_relay = force ? 1 : 0;
    if (vnet_session_start_ice(s, &ice) != 0) {
      fprintf(stderr, "psx_netplay: start_ice failed; refusing unsafe LAN fallback for an online lobby\n");
      vnet_session_destroy(s);
      return -4;
    }
    g_np.turn_available = turn ? 1 : 0;
    diag_stun = stun_host;
    diag_stun_port = stun_port;
    diag_turn = turn_host;
    diag_turn_port = turn ? turn_port : 0;
  }
  // The session is published only once its transport is up, so the failures above leave
  // g_np.session null. From here on nothing fails the start; a rollback driver that cannot be
  // created only drops the match to delay mode.
  g_np.session = s;
  psx_frontend_netplay_force_sw_gpu();
  g_np.rollback = cfg->mode == 1 ? 1 : 0;
  g_np.seats = seats;
  g_np.local_seat = vnet_session_local_slot(s);
  np_seats_go_live(g_np.local_seat);
  g_np.spectator = cfg->spectator ? 1 : 0;
  g_np.ice = use_ice ? 1 : 0;
  if (roles.host_spectates) {
    // This count is only for the message. Without a map it is one less than the seats; with one it
    // is the highest mapped port plus 1, so a highest port of 1 prints 2.
    int ports = seats - 1;
    if (roles.port_map_valid) {
      int high = -1;
      for (int i = 0; i < (seats == 3 ? 3 : 2); i++)
        if (roles.port_of_slot[i] > high) high = roles.port_of_slot[i];
      ports = high + 1;
    }
    printf("tarnwheel: HOST SPECTATES - slot 0 runs the match with a muted pad; %d pad port(s) at session slot - 1\n",
           ports);
  }
  if (g_np.spectator)
    printf("tarnwheel: SPECTATING - simulating %d seat(s) from the wire, relay slot %u, contributing no input\n", seats,
           unsigned(relay));
  // Anything but 0 or 1, the default -1 included, becomes player 0.
  g_np.input_player = cfg->input_player == 0 || cfg->input_player == 1 ? cfg->input_player : 0;
  g_np.input_delay = delay;
  // Held to 2..16, so the default of 4 passes and 40 becomes 16.
  g_np.prediction = cfg->prediction < 2 ? 2 : cfg->prediction > 16 ? 16 : cfg->prediction;
  {
    // Here the variable counts only when it starts with '1' or '0'; otherwise the configured flag
    // stands.
    const char* ft = getenv("PSX_NET_FORCE_TURN");
    int relay_flag = cfg->force_turn ? 1 : 0;
    if (ft && *ft == '1') relay_flag = 1;
    if (ft && *ft == '0') relay_flag = 0;
    RbeSchedBinding b{};
    // The scheduler gets addresses inside g_np, not values, so later changes to the delay or the
    // seat are visible to it. psx_netplay_shutdown unbinds it before g_np is reset.
    b.session_ref = &g_np.session;
    b.delay_ref = &g_np.input_delay;
    b.prediction_ref = &g_np.prediction;
    b.local_seat_ref = &g_np.local_seat;
    b.relay = uintptr_t(relay_flag);
    np_sched_bind(&b);
  }
  savestate_get_integrity(&g_np.bios_checksum, &g_np.entry_pc);
  // The driver is started in both modes, and psx_netplay_shutdown stops it in both. A failure
  // matters only to rollback, which is then switched off so the blocks below set up a delay-mode
  // match.
  if (!rb_driver_start() && g_np.rollback) {
    fprintf(stderr, "tarnwheel: rb session create FAILED\n");
    g_np.rollback = 0;
  }
  if (g_np.rollback) {
    g_np.local_seat_u = uint32_t(g_np.local_seat);
    PsxNetplayRbBinding rb{};
    rb.session = &g_np.session;
    // The address of the pointer is passed, so a CPU bound later through psx_netplay_bind_cpu is
    // picked up without binding again.
    rb.cpu = &g_np.cpu;
    rb.history = psx_netplay_rb_history();
    rb.hash_confirm = psx_netplay_hash_confirm();
    rb.bios_checksum = &g_np.bios_checksum;
    rb.entry_pc = &g_np.entry_pc;
    rb.seats = &g_np.seats;
    rb.local_seat = &g_np.local_seat_u;
    rb.input_delay = &g_np.input_delay;
    rb.publish_history = np_publish_hist_sio;
    rb.apply_frame = np_rb_apply_frame_slot;
    // The binding has to be in place before the start, which works on the fields it points to.
    psx_netplay_rb_bind(&rb);
    psx_netplay_rb_start();
  }
  bool multitap = false;
  if (roles.port_map_valid) {
    for (int i = 0; i < 3 && i < seats; i++)
      if (roles.port_of_slot[i] >= 2) multitap = true;
  } else {
    multitap = !roles.host_spectates && seats >= 3;
  }
  sio_set_multitap(multitap ? 1 : 0);
  g_np.force_input_relay = cfg->force_input_relay ? 1 : 0;
  np_cards_start(cfg->guest_memcard);
  np_identity_begin();
  g_diverged = Divergence{};
  {
    NpSyncBinding b{};
    // This is the session handle itself, not the address of g_np.session, so the binding must be
    // dropped before the session is destroyed. The fields below that take addresses follow g_np as
    // it changes.
    b.session = s;
    b.is_host = g_np.local_seat == 0 ? 1 : 0;
    b.local_seat = g_np.local_seat;
    b.admitted = &g_np.admitted;
    b.staged = &g_np.staged;
    b.live = &g_np.live;
    b.staged_for_tick = &g_np.staged_for_tick;
    b.staged_pad = &g_np.staged_pad;
    // The starvation state is private to this file; these two callbacks let the save barrier clear
    // it and test it.
    b.clear_starvation = clear_starvation_latch;
    b.starvation_latched = starvation_latch_held;
    b.reassert_pads = reassert_session_pads;
    b.rollback = g_np.rollback;
    b.admit_load_rb = np_try_admit_load_barrier_rb;
    b.episode_admits = rb_episode_admits;
    b.load_sync_reset = np_rb_load_sync_reset;
    np_sync_bind(&b);
  }
  g_np.session_id = session_id;
  g_np.match_count++;
  g_np.is_host = g_np.local_seat == 0 ? 1 : 0;
  copy_text(g_np.bind, sizeof g_np.bind, cfg->bind);
  copy_text(g_np.peer, sizeof g_np.peer, cfg->peer);
  if (use_ice && in_lobby) {
    copy_text(g_np.connection_mode, sizeof g_np.connection_mode, "hosted_lobby");
    // Inside a lobby the lobby decides who hosts; elsewhere it is whoever holds seat 0.
    g_np.is_host = psx_lobby_is_host() ? 1 : 0;
  } else {
    copy_text(g_np.connection_mode, sizeof g_np.connection_mode, "direct_ip");
    // Only a LAN match with a configured peer can be recognised as two peers on one machine.
    if (!use_ice && cfg->peer[0]) pin_loopback_peer(cfg->peer, local);
  }
  {
    NpDiagMatch dm{};
    dm.architecture = g_np.force_input_relay ? "server_relay" : seats == 3 ? "host_relay" : "p2p";
    dm.seats = seats;
    dm.players = cfg->player_count >= 1 ? cfg->player_count : seats;
    dm.connection_mode = g_np.connection_mode;
    // An ICE match inside an online lobby names that lobby.
    const bool hosted = use_ice && in_lobby;
    const char* lobby_id = hosted ? psx_lobby_join_info()->lobby_id : "";
    dm.lobby_url = hosted ? psx_lobby_default_url() : "";
    dm.lobby_id = lobby_id[0] ? lobby_id : "";
    dm.is_host = g_np.is_host;
    dm.slot = g_np.local_seat;
    dm.session_id = session_id;
    dm.input_delay = delay;
    dm.force_input_relay = g_np.force_input_relay;
    dm.ice = use_ice ? 1 : 0;
    dm.bind = g_np.bind;
    dm.peer = g_np.peer;
    dm.turn_configured = g_np.turn_available;
    dm.stun_host = diag_stun;
    dm.stun_port = diag_stun_port;
    dm.turn_host = diag_turn;
    dm.turn_port = diag_turn_port;
    np_diag_match_started(&dm);
  }
  sio_netplay_canonicalize_session_pads(2);
  printf("psx_netplay: started transport=%s slot=%d input_player=%d session=%u delay=%u force_input_relay=%d "
         "force_turn=%d bind=%s peer=%s\n",
         use_ice ? "ice" : "lan", local, g_np.input_player, session_id, unsigned(delay), g_np.force_input_relay,
         cfg->force_turn ? 1 : 0, cfg->bind, use_ice ? "(ice)" : cfg->peer);
  fflush(stdout);
  return 0;
}

// Also works with no match running: the bye and the destroy are skipped and the rest still returns
// to idle.
void psx_netplay_shutdown(void) {
  // First, because the sync part holds the raw session handle and addresses in g_np that the steps
  // below invalidate.
  np_sync_bind(nullptr);
  np_identity_end();
  g_diverged = Divergence{};
  np_diag_close();
  np_cards_restore();
  if (g_np.session) {
    // The bye needs a living session, so it goes out before the destroy.
    vnet_session_send_bye(g_np.session);
    vnet_session_destroy(g_np.session);
    g_np.session = nullptr;
    np_seats_go_idle();
  }
  // Read before g_np is reset below, which would lose the mode and leave the rollback part bound.
  if (g_np.rollback) {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
  }
  rb_driver_stop();
  np_sched_bind(nullptr);
  np_seats_clear();
  // The CPU belongs to the machine, not to the match, so its binding is carried across the reset
  // and the next start finds it.
  CPUState* cpu = g_np.cpu;
  g_np = NetplayState{};
  g_np.cpu = cpu;
  clear_starvation_latch();
  psx_netplay_cold_reset();
}

// Drops only the starvation latch and the diagnostics' own state; a running session is left alone.
void psx_netplay_cold_reset(void) {
  clear_starvation_latch();
  np_diag_cold_reset();
}

void psx_netplay_bind_cpu(CPUState* cpu) { g_np.cpu = cpu; }

int psx_netplay_is_running(void) { return active() && vnet_session_is_running(g_np.session) ? 1 : 0; }
const char* psx_netplay_transport_name(void) { return !active() ? "none" : g_np.ice ? "ice" : "lan"; }
int psx_netplay_is_spectator(void) { return g_np.session && g_np.spectator ? 1 : 0; }
int psx_netplay_host_spectates(void) { return g_np.session && np_seats().host_spectates ? 1 : 0; }
int psx_netplay_input_player(void) { return active() ? g_np.input_player : 0; }
uint32_t psx_netplay_sim_tick(void) { return active() ? vnet_session_sim_tick(g_np.session) : 0; }
int psx_netplay_rollback_mode(void) { return active() && g_np.rollback ? 1 : 0; }
int psx_netplay_remote_lead(void) { return active() ? stats().remote_lead : 0; }
// A delay of 0 in the statistics is reported as 2, the same as with no match, so callers get a
// non-zero value here.
int psx_netplay_input_delay(void) {
  if (!active()) return 2;
  int d = stats().delay;
  return d ? d : 2;
}
int psx_netplay_wait_recv(int timeout_ms) { return active() ? vnet_session_wait_recv(g_np.session, timeout_ms) : 0; }
void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(2); }

int psx_netplay_peer_disconnected(uint32_t timeout_ms) {
  return active() ? vnet_session_peer_disconnected(g_np.session, timeout_ms) : 0;
}
void psx_netplay_touch_peer_liveness(void) {
  if (active()) vnet_session_touch_peer_liveness(g_np.session);
}
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_digest, uint32_t* remote_digest) {
  return active() ? vnet_session_input_desync(g_np.session, tick, local_digest, remote_digest) : 0;
}

// The first 48 ticks of a match give 0 in place of the timeout: tick 47 returns 0, tick 48 returns
// 1500.
int psx_netplay_running_liveness_timeout_ms(void) {
  if (!active()) return 1500;
  return vnet_session_sim_tick(g_np.session) < 48 ? 0 : 1500;
}

int psx_netplay_load_stall_timeout_ms(void) { return 90000; }

void psx_netplay_stage_local(const PsxNetPad* in) {
  if (!in) {
    g_np.staged = 0;
    g_np.live = 0;
    return;
  }
  // A host that only spectates contributes a quiet pad whatever is pressed. The substitution comes
  // before both stores, so neither the live nor the staged copy holds its real input.
  PsxNetPad pad = np_seats().host_spectates ? kQuietPad : *in;
  psx_netplay_normalize_pad(&pad);
  const uint16_t live_before = g_np.live ? g_np.live_pad.buttons : 0xFFFF;
  g_np.live_pad = pad;
  g_np.live = 1;
  // Before the link runs there is no tick to tie a sample to: each call replaces the staged pad,
  // and staged_for_tick is left alone so the first running tick can still take a fresh one.
  if (!active() || !vnet_session_is_running(g_np.session)) {
    g_np.staged_pad = pad;
    g_np.staged = 1;
    return;
  }
  uint32_t tick = vnet_session_sim_tick(g_np.session);
  // The live pad follows each call, the staged one only the first of a tick. Sampled twice during
  // tick 100, the session keeps the first sample while psx_netplay_live_pad_buttons shows the
  // second.
  if (g_np.staged_for_tick && g_np.staged_tick == tick) {  // the first sample of a tick wins
    if (np_diag_pad_maybe()) np_pad_trace_live_only(tick, live_before, pad.buttons);
    return;
  }
  const uint16_t staged_before = g_np.staged ? g_np.staged_pad.buttons : 0xFFFF;
  psx_start_bisect_log("stage", int(tick), -1, -1, -1, -1, 1, psx_netplay_rb_tip_holding(),
                       psx_netplay_is_resimulating());
  if (np_diag_pad_maybe()) {
    np_pad_log_edge("local", g_np.local_seat, tick, staged_before, pad.buttons);
    np_pad_trace_stage(tick, staged_before, pad.buttons);
  }
  g_np.staged_pad = pad;
  g_np.staged = 1;
  g_np.staged_for_tick = 1;
  g_np.staged_tick = tick;
}

// Tells the caller whether psx_netplay_stage_local would still take a sample: yes while linking,
// then once per tick until that tick is staged.
int psx_netplay_needs_local_sample(void) {
  if (!active()) return 0;
  if (!vnet_session_is_running(g_np.session)) return 1;
  return g_np.staged_for_tick && g_np.staged_tick == vnet_session_sim_tick(g_np.session) ? 0 : 1;
}

int psx_netplay_live_pad_buttons(uint16_t* out) {
  if (!out) return 0;
  *out = g_np.live ? g_np.live_pad.buttons : 0xFFFF;
  return g_np.live ? 1 : 0;
}

void psx_netplay_pump(void) {
  if (!active()) return;
  pump_session();
  if (np_diag_log_maybe()) psx_netplay_diag_tick();
}

// Call until it returns 1, run one frame, then call psx_netplay_finish_frame. With no match it
// returns 1 at once, so offline play is not held. The gates run from general to specific: link,
// identity, cards, save barrier, rollback episode, then the mode's own admission.
int psx_netplay_poll_admit(void) {
  if (!active()) return 1;
  pump_session();
  if (!vnet_session_is_running(g_np.session)) {
    sio_netplay_canonicalize_session_pads(2);
    clear_starvation_latch();
    if (np_diag_log_maybe()) psx_netplay_diag_tick();
    return 0;
  }
  // Tested after the pump, so repeated polls of a tick already admitted keep the network served
  // without admitting it twice.
  if (g_np.admitted) return 1;
  // Both peers play the same disc and build, and start with the same cards.
  if (!g_np.spectator && np_identity_state() != kNpIdentityAgreed) return 0;
  if (!g_np.spectator && !np_cards_synced()) return 0;
  // Set by np_sync_admit when it takes the decision: negative asks for an ordinary lockstep
  // admission, 0 holds the frame, a positive value lets it run. Only the negative answer gives way
  // to an episode.
  int barrier_admit = 0;
  const bool episode = rb_episode_admits() != 0;
  // While a save barrier runs the live ticks are admitted in lockstep or
  // held, but an episode under way admits its own (its load and replay): the
  // lockstep admission waits on the engine, which waits on that load, and
  // the peer's side of the episode waits on this one.
  if (np_sync_admit(&barrier_admit) && !(barrier_admit < 0 && episode))
    return barrier_admit < 0 ? try_admit_gameplay() : barrier_admit;
  if (episode) {
    // An episode runs: its replay admits the ticks.
    g_np.admitted = 0;
    if (!psx_netplay_rb_try_admit()) return 0;
    // The tick is read again here, after the replay's admission, which may have moved it.
    np_rb_produce_local_tip_for_sim(vnet_session_sim_tick(g_np.session));
    g_np.admitted = 1;
    return 1;
  }
  if (g_np.rollback) return np_try_admit_rollback();
  const uint32_t sim = vnet_session_sim_tick(g_np.session);
  // The first 60 ticks are admitted without the latch, and its streaks are kept at zero so that
  // start-up stalls do not count once tick 60 is reached.
  if (sim < 60) {
    g_starv.latched = g_starv.miss_streak = g_starv.exit_streak = g_starv.just_cleared = 0;
    return try_admit_gameplay();
  }
  // With the defaults, four refused polls in a row latch and three good ones release. An enter
  // count of 0 or 1 latches on the first refusal.
  const int enter = env_int("PSX_NET_STARVATION_ENTER_FRAMES", 0, 64, 4);
  const int exit_count = env_int("PSX_NET_STARVATION_EXIT_FRAMES", 0, 64, 3);
  const int exit_lead = env_int("PSX_NET_STARVATION_EXIT_HR_LEAD", 0, 64, 0);
  const int delay = psx_netplay_input_delay();
  const int lead = stats().remote_lead;
  // While latched, ticks are refused even if their input is there, so the buffer can refill. With
  // delay 2 and the defaults, leads of 2, 2, 2 release on the third poll, which goes straight on
  // to try an admission; 2, 1, 2 starts the count over.
  if (g_starv.latched) {
    if (lead < (delay > 0 ? delay : 0) + exit_lead) {
      g_starv.exit_streak = 0;
      return 0;
    }
    if (++g_starv.exit_streak < exit_count) return 0;
    g_starv.latched = g_starv.exit_streak = g_starv.logged = 0;
    g_starv.just_cleared = 1;
  }
  if (try_admit_gameplay()) {
    g_starv.miss_streak = 0;
    if (g_starv.just_cleared) {
      // The default of 0 gives no burst, so play resumes at normal pace.
      g_starv.burst = env_int("PSX_NET_STARVATION_RECOVERY_BURST", 0, 64, 0);
      g_starv.just_cleared = 0;
      if (starvation_diag()) {
        if (g_starv.burst)
          fprintf(stderr, "tarnwheel: delay_sync_starvation cleared sim=%u lead=%d D=%d — recovery burst %d\n", sim,
                  lead, delay, g_starv.burst);
        else
          fprintf(stderr,
                  "tarnwheel: delay_sync_starvation cleared sim=%u lead=%d D=%d — resume 1:1 (rebuild input buffer)\n",
                  sim, lead, delay);
      }
    }
    return 1;
  }
  g_starv.just_cleared = 0;
  if (++g_starv.miss_streak >= enter) {
    g_starv.latched = 1;
    g_starv.miss_streak = 0;
    if (!g_starv.logged && starvation_diag())
      fprintf(stderr, "tarnwheel: delay_sync_starvation latched sim=%u lead=%d D=%d (enter=%d)\n", sim, lead, delay,
              enter);
    g_starv.logged = 1;
  }
  return 0;
}

void psx_netplay_finish_frame(void) {
  if (!active()) return;
  // Taken before anything can pump or advance the session: the commits below must name the tick
  // this frame played.
  const uint32_t tick = vnet_session_sim_tick(g_np.session);
  if (g_np.rollback && psx_netplay_rb_is_resimulating()) {
    // A replayed frame: the episode steps finish it and move the tick.
    pump_session();
    np_rb_produce_local_tip_for_sim(tick);
    psx_netplay_rb_finish_frame();
    np_emit_frame_commit(tick);
    np_drain_peer_frame_commits();
    g_np.frame_count++;
    g_np.admitted = 0;
    g_np.staged_for_tick = 0;
    return;
  }
  // Without an admission there is no frame to finish; going on would advance the session past a
  // tick that was never played.
  if (!g_np.admitted) return;
  if (g_np.rollback && psx_netplay_rb_live_realign_pending()) {
    // A live realign was queued while this frame ran: the frame belongs to
    // the run the realign abandons, and the session tick already names the
    // tick after the realign's. Committing, snapshotting or advancing it
    // would skip that tick on this machine only (the peer runs it), so the
    // frame is dropped and the admission applies the load.
    g_np.admitted = 0;
    g_np.staged_for_tick = 0;
    return;
  }
  if (np_rb_load_parked()) {
    // A frame the load throws away: nothing of it is committed or kept.
    vnet_session_advance(g_np.session);
    g_np.frame_count++;
    g_np.admitted = 0;
    g_np.staged_for_tick = 0;
    return;
  }
  // Commit, snapshot request and rollback poll all come before the advance, while the session
  // still stands on the tick just played.
  np_emit_frame_commit(tick);
  if (g_np.rollback) {
    if (psx_netplay_rb_tip_holding() && vnet_session_is_running(g_np.session)) np_rollback_reconcile_wire();
    psx_netplay_rb_request_snap(tick);
    if (g_np.cpu) {
      // Looks for an address execution can resume from: the interrupt resume point, then the last
      // interrupt check, then the CPU's own pc, which is used untested as the last resort.
      uint32_t pc = psx_compiled_irq_resume_pc();
      if (!psx_is_dispatchable(pc)) pc = psx_last_irq_check_pc();
      if (!psx_is_dispatchable(pc)) pc = g_np.cpu->pc;
      psx_netplay_rb_poll(g_np.cpu, pc);
    }
  }
  if (np_cd_bisect_maybe()) np_cd_bisect_tick(tick);
  vnet_session_advance(g_np.session);
  // After the advance, so the scheduler works with the delay the session holds for the coming
  // tick.
  np_sched_sync_delay_from_session();
  g_np.frame_count++;
  g_np.admitted = 0;
  g_np.staged_for_tick = 0;
}

// How many frames may be run ahead to catch up. The peer's lead beyond the delay is the surplus:
// lead 7 with delay 2 gives 5, which a cap of 3 cuts to 3. With neither a cap nor a burst the
// answer is 0, however large the surplus.
int psx_netplay_catchup_budget(void) {
  if (!active()) return 0;
  if (psx_start_bisect_no_catchup()) return 0;
  // Frames the rollback core holds for an FMV desync, or its heal after
  // one, are not run ahead.
  if (g_np.rollback && (psx_netplay_rb_fmv_desync_hold() || psx_netplay_rb_post_fmv_heal_sticky())) return 0;
  const int cap = env_int("PSX_NET_CATCHUP_CAP", 1, 64, 0);
  const int delay = psx_netplay_input_delay();
  const int over = stats().remote_lead - (delay > 0 ? delay : 0);
  const int burst = g_starv.burst > 0 ? g_starv.burst : 0;
  // The burst is at least 0, so a lead smaller than the delay gives 0 and not a negative budget.
  const int want = over > burst ? over : burst;
  if (cap) return want < cap ? want : cap;
  // No cap but a recovery burst pending: the same value, held to 64.
  if (burst > 0) return want < 64 ? want : 64;
  return 0;
}

// Call once per catch-up frame run; returns what is left of the burst and stays at 0 when there is
// none.
int psx_netplay_catchup_consume_frame(void) {
  if (g_starv.burst > 0) g_starv.burst--;
  return g_starv.burst;
}

// Describes why admission waits, most specific reason first: the save barrier's text, then
// identity, then cards, then the session's stall name. Each output is optional, and with no match
// the text is "inactive".
void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* tick, int* lead) {
  const bool on = active();
  if (tick) *tick = on ? vnet_session_sim_tick(g_np.session) : 0;
  if (lead) *lead = on ? stats().remote_lead : 0;
  if (!text || !size) return;
  const char* name = on ? vnet_admit_stall_name(stats().stall_code) : "inactive";
  if (!name || !*name) name = "unknown";
  // Nothing stalls admission before the link is up: it is still linking.
  if (on && !vnet_session_is_running(g_np.session)) name = "linking";
  if (on) {
    // Leaves the text empty when no save barrier is holding the match, and the search then goes
    // on.
    np_sync_wait_text(text, size, name);
    if (text[0]) return;
    if (vnet_session_is_running(g_np.session) && !g_np.spectator && np_identity_state() == kNpIdentityWaiting) {
      snprintf(text, size, "identity");
      return;
    }
    // One snapshot for the whole switch, so the done and total figures belong together. A total of
    // 0 means no size is known yet, and the text goes without numbers.
    const VNetSessionStats st = stats();
    switch (np_cards_barrier_state()) {
      case kNpBarrierCardUpload:
        if (st.xfer_size)
          snprintf(text, size, "mc_upload_%u/%u", st.xfer_done, st.xfer_size);
        else
          snprintf(text, size, "mc_upload");
        return;
      case kNpBarrierCardProbe:
        snprintf(text, size, "mc_probe");
        return;
      case kNpBarrierCardTransfer:
        if (st.xfer_size)
          snprintf(text, size, "mc_xfer_%u/%u", st.xfer_done, st.xfer_size);
        else
          snprintf(text, size, "mc_xfer");
        return;
      default:
        // No card barrier is up, yet seat 0 has not settled: it is still waiting for the guest's
        // card, or receiving it.
        if (g_np.local_seat == 0 && !np_cards_settled()) {
          if (st.xfer_size)
            snprintf(text, size, "mc_guest_recv_%u/%u", st.xfer_done, st.xfer_size);
          else
            snprintf(text, size, "mc_guest_wait");
          return;
        }
        break;
    }
  }
  snprintf(text, size, "%s", name);
}

// The text is written only when there is a mismatch; on 0 the caller's buffer is untouched.
int psx_netplay_identity_mismatch(char* text, size_t size) {
  if (!active() || np_identity_state() != kNpIdentityMismatch) return 0;
  if (text && size) snprintf(text, size, "%s", np_identity_difference());
  return 1;
}

// The outputs are written only when a divergence was recorded; start and shutdown both clear the
// record, so it belongs to the current match.
int psx_netplay_diverged(uint32_t* tick, uint32_t* local_digest, uint32_t* remote_digest) {
  if (!active() || !g_diverged.found) return 0;
  if (tick) *tick = g_diverged.tick;
  if (local_digest) *local_digest = g_diverged.local;
  if (remote_digest) *remote_digest = g_diverged.peer;
  return 1;
}

int psx_netplay_seat_name(int seat, char* buf, size_t size) {
  if (!buf || !size) return 0;
  // Emptied before the search, so a seat without a name leaves an empty string and not old text.
  buf[0] = 0;
  if (seat < 0) return 0;
  const int n = psx_lobby_member_count();
  for (int i = 0; i < n; i++) {
    PsxLobbyMember m{};
    if (!psx_lobby_member_get(i, &m) || m.spectator || m.slot != seat) continue;
    // Ends the name inside its array before it is read as a string. A member with an empty name is
    // passed over, and the search goes on.
    m.display_name[sizeof m.display_name - 1] = 0;
    if (!m.display_name[0]) continue;
    copy_text(buf, size, m.display_name);
    return 1;
  }
  return 0;
}

}  // extern "C"

extern "C" {

// A LAN match reports 0 without its ICE state being asked for.
int psx_netplay_ice_failed(void) {
  return active() && g_np.ice && vnet_session_ice_state(g_np.session) == 5 ? 1 : 0;
}


}  // extern "C"
