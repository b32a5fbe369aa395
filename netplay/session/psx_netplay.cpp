// Netplay driver (see psx_netplay.h). Owns g_np, the match record (session
// handle first, cleared by every shutdown except the CPU record), the
// delay-mode starvation latch and divergence, and whether a rollback match's
// load barrier has parked the rollback side. It writes the match's seats and
// roles into psx_netplay_seats (the lower files read them there): the roles
// before the session exists, live with it, idle the moment it goes, cleared
// at shutdown.
// Invariants: active (the seats' live flag) implies a session exists, and
// while active the seats' local seat is g_np.local_seat (kept here too, as
// the scheduler and the rollback core read it by pointer); staged_for_tick
// implies the staged pad belongs to staged_tick; everything runs on the
// emulation thread.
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
#include "devices/media/mdec.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "core/hooks/session_hooks.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "host/frame/presentation_step.h"
#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"
#include "net/rollback/vnet_input_contract.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/match/psx_netplay_identity.h"
#include "netplay/session/psx_netplay_sched.h"
#include "netplay/match/psx_netplay_seats.h"
#include "netplay/session/psx_netplay_statesync.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

namespace {

struct NetplayState {
  VNetSession* session;
  PsxNetPad staged_pad;
  int32_t staged;
  PsxNetPad live_pad;
  int32_t live;
  int32_t seats;
  int32_t local_seat;
  int32_t spectator;
  int32_t input_player;
  int32_t admitted;
  int32_t staged_for_tick;
  uint32_t staged_tick;
  uint32_t bios_checksum;
  uint32_t entry_pc;
  int32_t ice;
  int32_t turn_available;
  int32_t force_input_relay;
  int32_t is_host;
  int32_t input_delay;
  int32_t prediction;
  uint32_t session_id;
  int32_t frame_count;
  int32_t match_count;
  char bind[64];
  char peer[64];
  char connection_mode[32];
  CPUState* cpu;
  int32_t rollback;
  int32_t mismatch_latch;
  int32_t mismatch_count;
  uint32_t last_mismatch_tick;
  int32_t last_mismatch_seat;
  uint32_t local_seat_u;  // the rollback core's view of local_seat
};

struct Starvation {
  int32_t latched;
  int32_t miss_streak;
  int32_t exit_streak;
  int32_t burst;
  int32_t logged;
  int32_t just_cleared;
};

NetplayState g_np;
Starvation g_starv;
// A divergence nothing will heal (delay mode): the match ends on it.
struct Divergence {
  bool found;
  uint32_t tick, local, peer;
};
Divergence g_diverged{};

constexpr PsxNetPad kQuietPad = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};

bool active() { return np_seats().live && g_np.session; }

// The rollback tables of a match (defined with the rollback functions).
bool rb_driver_start();
void rb_driver_stop();

void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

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
  if (*end || n < lo || n > hi) return fallback;
  return int(n);
}

void reassert_session_pads() {
  sio_set_multitap(0);
  for (int port = 0; port < 2; port++) {
    sio_connect_pad(port);
    sio_set_pad_config_capable(port, 1);
  }
}

void apply_pad_slot(int seat, const PsxNetPad& pad) {
  int port = netplay_port_of_seat(seat);
  if (port != 0 && port != 1) return;
  sio_set_pad_connected(port, 1);
  sio_set_pad_config_capable(port, 1);
  if (np_diag_pad_maybe() && g_np.session)
    np_pad_trace_sio(seat, vnet_session_sim_tick(g_np.session), sio_get_pad_buttons_slot(port), pad.buttons);
  sio_set_pad_state_slot(port, pad.buttons);
  sio_set_pad_sticks(port, pad.left_x, pad.left_y, pad.right_x, pad.right_y);
  sio_request_pad_type(port, pad.analog ? 1 : 0);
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
  return (psx_netplay_rb_active() || load) && (!psx_netplay_rb_tip_holding() || load) ? 1 : 0;
}

void pump_session() {
  if (g_np.ice || psx_lobby_connected()) psx_lobby_pump();
  drain_lobby_signals();
  vnet_session_pump(g_np.session);
  for (int i = 0; i < 12 && vnet_session_state_busy(g_np.session); i++) vnet_session_pump(g_np.session);
  const bool parked = np_rb_load_parked();
  np_drain_peer_frame_commits();
  if (g_np.rollback && !parked && vnet_session_is_running(g_np.session)) np_rollback_reconcile_wire();
  if (g_np.rollback) psx_netplay_rb_pump();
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

int try_admit_gameplay() {
  if (vnet_session_try_admit(g_np.session, vnet_session_sim_tick(g_np.session))) {
    g_np.admitted = 1;
    return 1;
  }
  reassert_session_pads();
  return 0;
}

VNetSessionStats stats() {
  VNetSessionStats st{};
  vnet_session_get_stats(g_np.session, &st);
  return st;
}

bool starvation_diag() { return np_delay_sync_diag_enabled() != 0; }

bool is_loopback(const char* peer) {
  return strncmp(peer, "127.", 4) == 0 || strncmp(peer, "localhost:", 10) == 0 || strncmp(peer, "::1:", 4) == 0 ||
         strcmp(peer, "::1") == 0;
}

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
  CPU_ZERO(out);
  if (cpus < 4) return false;
  const long half = cpus / 2;
  for (long c = seat == 0 ? 0 : half; c < (seat == 0 ? half : cpus) && c < CPU_SETSIZE; c++)
    if (CPU_ISSET(int(c), inherited)) CPU_SET(int(c), out);
  return CPU_COUNT(out) > 0;
}

VNetSession* netplay_session(void) { return g_np.session; }
uint32_t psx_netplay_frames_finished(void) { return uint32_t(g_np.frame_count); }
int psx_netplay_is_resimulating(void) { return g_np.rollback && psx_netplay_rb_is_resimulating() ? 1 : 0; }
CPUState* psx_netplay_cpu(void) { return g_np.cpu; }

void netplay_host_sample_local(uint32_t tick, VNetInputFrame* out, void*) {
  const PsxNetPad pad = g_np.staged ? g_np.staged_pad : PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};
  netplay_encode_pad(&pad, tick, out);
}

void netplay_host_publish(uint32_t, const VNetInputFrame* frames, int count, void*) {
  if (!frames || count <= 0) return;
  reassert_session_pads();
  int n = count < g_np.seats ? count : g_np.seats;
  if (n > 3) n = 3;
  for (int seat = 0; seat < n; seat++) apply_pad_slot(seat, netplay_decode_pad(&frames[seat]));
}

extern "C" {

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

void psx_netplay_apply_env(PsxNetplayConfig* c) {
  if (!c) return;
  auto text = [](const char* name) -> const char* {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
  };
  const char* v;
  if (env_flag("PSX_NETPLAY")) c->enabled = 1;
  if ((v = text("PSX_NET_SLOT"))) c->slot = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_SLOTS"))) c->slots = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_INPUT_PLAYER"))) c->input_player = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_DELAY"))) c->delay = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_PREDICTION"))) c->prediction = int32_t(strtol(v, nullptr, 10));
  if ((v = text("PSX_NET_SESSION_ID"))) c->session_id = uint32_t(strtoul(v, nullptr, 10));
  if ((v = text("PSX_NET_BIND"))) copy_text(c->bind, sizeof c->bind, v);
  if ((v = text("PSX_NET_PEER"))) copy_text(c->peer, sizeof c->peer, v);
  if ((v = getenv("PSX_NET_TRANSPORT"))) {
    if (!strcmp(v, "ice") || !strcmp(v, "ICE")) c->transport = 1;
    if (!strcmp(v, "lan") || !strcmp(v, "LAN")) c->transport = 2;
  }
  if (env_flag("PSX_NET_FORCE_TURN")) c->force_turn = 1;
  if ((v = getenv("PSX_NET_MODE"))) {
    if (!strcmp(v, "rollback") || !strcmp(v, "rb")) c->mode = 1;
    if (!strcmp(v, "delay") || !strcmp(v, "delay-sync")) c->mode = 0;
  }
  if ((v = text("PSX_NET_GUEST_MEMCARD"))) c->guest_memcard = *v == '0' ? 0 : 1;
  if ((v = text("PSX_NET_HOST_SPECTATES"))) c->host_spectates = *v == '0' ? 0 : 1;
}

void host_on_signal(const void* signal, void*) {
  const VNetSignal* sig = static_cast<const VNetSignal*>(signal);
  if (!sig) return;
  psx_lobby_send_signal(int(sig->type), sig->flag, sig->text);
}

void drain_lobby_signals(void) {
  if (!g_np.session) return;
  int type = 0, flag = 0;
  std::unique_ptr<char[]> text(new (std::nothrow) char[2048]);
  if (!text) return;
  while (psx_lobby_poll_signal(&type, &flag, text.get(), 2048)) {
    VNetSignal sig{};
    // The sender's own description and candidates are remote ones here.
    sig.type = type == 1 ? 2u : type == 3 ? 4u : uint32_t(type);
    sig.flag = uint8_t(flag);
    size_t n = strnlen(text.get(), 2048);
    if (n > sizeof sig.text - 1) n = sizeof sig.text - 1;
    memcpy(sig.text, text.get(), n);
    sig.text[n] = 0;
    vnet_session_push_signal(g_np.session, &sig);
  }
}

namespace {
char g_expected_peer_host[64];
}  // namespace

void psx_netplay_set_expected_peer_host(const char* host) {
  copy_text(g_expected_peer_host, sizeof g_expected_peer_host, host ? host : "");
}

const char* psx_netplay_expected_peer_host(void) { return g_expected_peer_host; }

int psx_netplay_start(const PsxNetplayConfig* cfg) {
  if (!cfg || !cfg->enabled) return -1;
  if (g_np.session) psx_netplay_shutdown();
  int seats = 2;
  if (cfg->host_spectates) seats = cfg->slots < 2 ? 2 : cfg->slots > 3 ? 3 : cfg->slots;
  np_seats_set_ports(cfg->host_spectates, cfg->port_map_valid ? cfg->port_of_slot : nullptr);
  const NpSeats& roles = np_seats();
  if (roles.port_map_valid) {
    fprintf(stderr, "tarnwheel: netplay slot->port map:");
    for (int i = 0; i < 3 && i < seats; i++) fprintf(stderr, " %d->%d", i, roles.port_of_slot[i]);
    fprintf(stderr, "\n");
  }
  int local = cfg->slot < 0 ? 0 : cfg->slot >= seats ? seats - 1 : cfg->slot;
  uint8_t relay = 0;
  if (cfg->spectator) {
    if (cfg->relay_slot < 1 || cfg->relay_slot > 255 || cfg->relay_slot < seats) {
      fprintf(stderr, "tarnwheel: spectator without a usable relay slot (%d, seats=%d) — refusing to start\n",
              cfg->relay_slot, seats);
      np_seats_clear();
      return -1;
    }
    local = seats;
    relay = uint8_t(cfg->relay_slot);
  }
  int delay = cfg->delay < 0 ? 0 : cfg->delay > 20 ? 20 : cfg->delay;
  if (cfg->mode == 1 && delay >= 1 && delay <= 4) {
    fprintf(stderr, "tarnwheel: rb session delay floor %u → 5 (rollback min)\n", unsigned(delay));
    delay = 5;
  }
  uint32_t session_id = cfg->session_id ? cfg->session_id : 1;
  uint32_t full = (1u << seats) - 1;
  uint32_t mask = 0;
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
    if (!cfg->peer[0]) {
      fprintf(stderr, "psx_netplay: Kelb online / force_input_relay needs a peer or SFU endpoint (empty peer)\n");
      return -4;
    }
    fprintf(stderr, "psx_netplay: server input relay — LAN transport to %s\n", cfg->peer);
  } else if (cfg->transport == 1) {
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
    if (!cfg->peer[0] && g_expected_peer_host[0] &&
        vnet_session_expect_peer_host(s, g_expected_peer_host) == 0) {
      printf("psx_netplay: learning the peer only from %s\n", g_expected_peer_host);
      fflush(stdout);
    }
    g_expected_peer_host[0] = 0;
  } else {
    // STUN and TURN from the lobby, then the environment; the password is
    // never printed.
    const char* th = getenv("PSX_NET_TURN_HOST");
    const char* tu = getenv("PSX_NET_TURN_USER");
    const char* tp = getenv("PSX_NET_TURN_PASS");
    const char* sh = getenv("PSX_NET_STUN_HOST");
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
      if (!env_flag("PSX_NET_ALLOW_STUN_ONLY")) {
        vnet_session_destroy(s);
        return -4;
      }
    }
    fflush(stdout);
    const char* ft = getenv("PSX_NET_FORCE_TURN");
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
  g_np.session = s;
  psx_frontend_netplay_force_sw_gpu();
  g_np.rollback = cfg->mode == 1 ? 1 : 0;
  g_np.seats = seats;
  g_np.local_seat = vnet_session_local_slot(s);
  np_seats_go_live(g_np.local_seat);
  g_np.spectator = cfg->spectator ? 1 : 0;
  g_np.ice = use_ice ? 1 : 0;
  if (roles.host_spectates) {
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
  g_np.input_player = cfg->input_player == 0 || cfg->input_player == 1 ? cfg->input_player : 0;
  g_np.input_delay = delay;
  g_np.prediction = cfg->prediction < 2 ? 2 : cfg->prediction > 16 ? 16 : cfg->prediction;
  {
    const char* ft = getenv("PSX_NET_FORCE_TURN");
    int relay_flag = cfg->force_turn ? 1 : 0;
    if (ft && *ft == '1') relay_flag = 1;
    if (ft && *ft == '0') relay_flag = 0;
    RbeSchedBinding b{};
    b.session_ref = &g_np.session;
    b.delay_ref = &g_np.input_delay;
    b.prediction_ref = &g_np.prediction;
    b.local_seat_ref = &g_np.local_seat;
    b.relay = uintptr_t(relay_flag);
    np_sched_bind(&b);
  }
  savestate_get_integrity(&g_np.bios_checksum, &g_np.entry_pc);
  if (!rb_driver_start() && g_np.rollback) {
    fprintf(stderr, "tarnwheel: rb session create FAILED\n");
    g_np.rollback = 0;
  }
  if (g_np.rollback) {
    g_np.local_seat_u = uint32_t(g_np.local_seat);
    PsxNetplayRbBinding rb{};
    rb.session = &g_np.session;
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
    b.session = s;
    b.is_host = g_np.local_seat == 0 ? 1 : 0;
    b.local_seat = g_np.local_seat;
    b.admitted = &g_np.admitted;
    b.staged = &g_np.staged;
    b.live = &g_np.live;
    b.staged_for_tick = &g_np.staged_for_tick;
    b.staged_pad = &g_np.staged_pad;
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
    g_np.is_host = psx_lobby_is_host() ? 1 : 0;
  } else {
    copy_text(g_np.connection_mode, sizeof g_np.connection_mode, "direct_ip");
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

void psx_netplay_shutdown(void) {
  np_sync_bind(nullptr);
  np_identity_end();
  g_diverged = Divergence{};
  np_diag_close();
  np_cards_restore();
  if (g_np.session) {
    vnet_session_send_bye(g_np.session);
    vnet_session_destroy(g_np.session);
    g_np.session = nullptr;
    np_seats_go_idle();
  }
  if (g_np.rollback) {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
  }
  rb_driver_stop();
  np_sched_bind(nullptr);
  np_seats_clear();
  CPUState* cpu = g_np.cpu;
  g_np = NetplayState{};
  g_np.cpu = cpu;
  clear_starvation_latch();
  psx_netplay_cold_reset();
}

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

int psx_netplay_running_liveness_timeout_ms(void) {
  if (!active()) return 1500;
  return vnet_session_sim_tick(g_np.session) < 48 ? 0 : 1500;
}

void psx_netplay_stage_local(const PsxNetPad* in) {
  if (!in) {
    g_np.staged = 0;
    g_np.live = 0;
    return;
  }
  PsxNetPad pad = np_seats().host_spectates ? kQuietPad : *in;
  psx_netplay_normalize_pad(&pad);
  const uint16_t live_before = g_np.live ? g_np.live_pad.buttons : 0xFFFF;
  g_np.live_pad = pad;
  g_np.live = 1;
  if (!active() || !vnet_session_is_running(g_np.session)) {
    g_np.staged_pad = pad;
    g_np.staged = 1;
    return;
  }
  uint32_t tick = vnet_session_sim_tick(g_np.session);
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

int psx_netplay_poll_admit(void) {
  if (!active()) return 1;
  pump_session();
  if (!vnet_session_is_running(g_np.session)) {
    sio_netplay_canonicalize_session_pads(2);
    clear_starvation_latch();
    if (np_diag_log_maybe()) psx_netplay_diag_tick();
    return 0;
  }
  if (g_np.admitted) return 1;
  // Both peers play the same disc and build, and start with the same cards.
  if (!g_np.spectator && np_identity_state() != kNpIdentityAgreed) return 0;
  if (!g_np.spectator && !np_cards_synced()) return 0;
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
    np_rb_produce_local_tip_for_sim(vnet_session_sim_tick(g_np.session));
    g_np.admitted = 1;
    return 1;
  }
  if (g_np.rollback) return np_try_admit_rollback();
  const uint32_t sim = vnet_session_sim_tick(g_np.session);
  if (sim < 60) {
    g_starv.latched = g_starv.miss_streak = g_starv.exit_streak = g_starv.just_cleared = 0;
    return try_admit_gameplay();
  }
  const int enter = env_int("PSX_NET_STARVATION_ENTER_FRAMES", 0, 64, 4);
  const int exit_count = env_int("PSX_NET_STARVATION_EXIT_FRAMES", 0, 64, 3);
  const int exit_lead = env_int("PSX_NET_STARVATION_EXIT_HR_LEAD", 0, 64, 0);
  const int delay = psx_netplay_input_delay();
  const int lead = stats().remote_lead;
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
  np_emit_frame_commit(tick);
  if (g_np.rollback) {
    if (psx_netplay_rb_tip_holding() && vnet_session_is_running(g_np.session)) np_rollback_reconcile_wire();
    psx_netplay_rb_request_snap(tick);
    if (g_np.cpu) {
      uint32_t pc = psx_compiled_irq_resume_pc();
      if (!psx_is_dispatchable(pc)) pc = psx_last_irq_check_pc();
      if (!psx_is_dispatchable(pc)) pc = g_np.cpu->pc;
      psx_netplay_rb_poll(g_np.cpu, pc);
    }
  }
  if (np_cd_bisect_maybe()) np_cd_bisect_tick(tick);
  vnet_session_advance(g_np.session);
  np_sched_sync_delay_from_session();
  g_np.frame_count++;
  g_np.admitted = 0;
  g_np.staged_for_tick = 0;
}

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
  const int want = over > burst ? over : burst;
  if (cap) return want < cap ? want : cap;
  // No cap but a recovery burst pending: the same value, held to 64.
  if (burst > 0) return want < 64 ? want : 64;
  return 0;
}

int psx_netplay_catchup_consume_frame(void) {
  if (g_starv.burst > 0) g_starv.burst--;
  return g_starv.burst;
}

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
    np_sync_wait_text(text, size, name);
    if (text[0]) return;
    if (vnet_session_is_running(g_np.session) && !g_np.spectator && np_identity_state() == kNpIdentityWaiting) {
      snprintf(text, size, "identity");
      return;
    }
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

int psx_netplay_identity_mismatch(char* text, size_t size) {
  if (!active() || np_identity_state() != kNpIdentityMismatch) return 0;
  if (text && size) snprintf(text, size, "%s", np_identity_difference());
  return 1;
}

int psx_netplay_diverged(uint32_t* tick, uint32_t* local_digest, uint32_t* remote_digest) {
  if (!active() || !g_diverged.found) return 0;
  if (tick) *tick = g_diverged.tick;
  if (local_digest) *local_digest = g_diverged.local;
  if (remote_digest) *remote_digest = g_diverged.peer;
  return 1;
}

int psx_netplay_seat_name(int seat, char* buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (seat < 0) return 0;
  const int n = psx_lobby_member_count();
  for (int i = 0; i < n; i++) {
    PsxLobbyMember m{};
    if (!psx_lobby_member_get(i, &m) || m.spectator || m.slot != seat) continue;
    m.display_name[sizeof m.display_name - 1] = 0;
    if (!m.display_name[0]) continue;
    copy_text(buf, size, m.display_name);
    return 1;
  }
  return 0;
}

}  // extern "C"

// ---- Rollback mode: admission with prediction, wire reconciliation, frame
// commits and divergence checks. The tables below live for one match (heap,
// made at start) and are cleared at start, at every load sync and shutdown.

namespace {

struct PartDigest {
  uint32_t tick;
  uint32_t part[6];  // cpu, system, timers, RAM, dirty map, core
  uint32_t av, cd, spu, mdec, aux;
  int32_t valid;
};

struct RbDriver {
  RbeInputHistory history;
  RbeHashConfirm hc;
  PartDigest parts[128];
};

struct RbDriverState {
  int64_t last_live_digest_tick = -1;
  int32_t divergence_logged = 0;
  int64_t fork_tick = -1;
  uint32_t fork_first_seen = 0;
  uint32_t fork_last_attempt = 0;
  int32_t deferred_valid = 0;
  uint32_t deferred_tick = 0;
  int32_t deferred_seat = 0;
  int32_t deferred_logged = 0;
  // Reconciliation report suppression.
  int64_t last_report_tick = -1;
  uint32_t suppressed_reports = 0;
  int64_t last_resolved_reported = -1;
};

RbDriver* g_rbd = nullptr;
RbDriverState g_rbs;

void rb_tables_clear();

bool rb_driver_start() {
  if (!g_rbd) g_rbd = new (std::nothrow) RbDriver;
  if (!g_rbd) return false;
  rb_tables_clear();
  return true;
}

void rb_driver_stop() {
  delete g_rbd;
  g_rbd = nullptr;
  g_rbs = RbDriverState{};
}

struct HcGateContext {
  const RbeHashConfirm* hc;
  uint32_t tick;
};

bool rb_mode() { return active() && g_np.rollback; }

RbeInputHistory* hist() { return g_rbd ? &g_rbd->history : nullptr; }
RbeHashConfirm* hconf() { return g_rbd ? &g_rbd->hc : nullptr; }

void rb_tables_clear() {
  if (g_rbd) {
    rbe_ih_reset(&g_rbd->history, g_np.seats > 0 ? g_np.seats : 2);
    rbe_hc_reset(&g_rbd->hc);
    memset(g_rbd->parts, 0, sizeof g_rbd->parts);
  }
  g_rbs = RbDriverState{};
}

}  // namespace

// The core forgets its snapshots, pending load and episode, and the driver
// its input history and digests: a snapshot, an input row or a digest of the
// old run under a tick number must never speak for the new one (a load made
// within the first 128 ticks would otherwise meet its own rows again). A
// delay-mode match has no core but compares the same digests.
void np_rb_load_sync_reset(void) {
  if (g_np.rollback) psx_netplay_rb_load_sync_reset();
  if (g_rbd) {
    rbe_ih_reset(&g_rbd->history, g_np.seats > 0 ? g_np.seats : 2);
    rbe_hc_reset(&g_rbd->hc);
    memset(g_rbd->parts, 0, sizeof g_rbd->parts);
  }
  g_rbs = RbDriverState{};
}

namespace {

bool g_load_parked = false;
// The first tick on a loaded state waits this long at most for the peer's row.
constexpr uint64_t kLoadRowWaitMs = 2000;
uint64_t g_load_row_wait_ms = 0;  // when that wait began (0: not yet)
bool g_load_row_waited_out = false;

void quiet_pads_for_load() {
  const int n = g_np.seats < 3 ? g_np.seats : 3;
  for (int seat = 0; seat < n; seat++) {
    const int port = netplay_port_of_seat(seat);
    if (port != 0 && port != 1) continue;
    sio_set_pad_state_slot(port, 0xFFFF);
    sio_set_pad_sticks(port, 0x80, 0x80, 0x80, 0x80);
  }
}

}  // namespace

// A load barrier abandons the run it interrupts. From the moment the load is
// queued until the peers resume on the loaded state the rollback side keeps
// still: its tables are cleared once (an episode, a snapshot load or a
// realign of the old run must never land on the loaded machine), and no
// frame is committed, snapshotted or reconciled. The peer's frame digests
// meanwhile belong to the old run, or to its first tick of the new one,
// which it repeats until answered: they are dropped. Every seat's pad goes
// quiet: pads are the player's, not part of a savestate, and the rest of the
// frame in which the load lands reads them on both machines alike.
bool np_rb_load_parked(void) {
  const int state = np_sync_state();
  if (!rb_mode() || (state != kNpBarrierLoadApplying && state != kNpBarrierLoadReady)) {
    g_load_parked = false;
    g_load_row_wait_ms = 0;
    g_load_row_waited_out = false;
    return false;
  }
  if (!g_load_parked) {
    g_load_parked = true;
    np_rb_load_sync_reset();
    quiet_pads_for_load();
  }
  return true;
}

namespace {

// A received wire input as a history row of the tick: false when it has not
// arrived, is shorter than 8 bytes or not valid.
bool wire_row(int seat, uint32_t tick, RbeInputFrame* out) {
  VNetInputFrame f{};
  if (!vnet_session_peek_remote_input(g_np.session, seat, np_sched_wire_for_sim(tick), &f)) return false;
  if (!f.valid || f.length < 8) return false;
  const PsxNetPad pad = netplay_decode_pad(&f);
  netplay_ih_pad_to_frame(&pad, tick, 0, out);
  return true;
}

VNetContractFrame contract_of(const RbeInputFrame& row) {
  VNetContractFrame c{};
  rbe_ih_frame_to_contract(&row, &c);
  return c;
}

// Every differing button was pressed in the prediction and is released on
// the wire, and the stick is the same.
bool is_release(const VNetContractFrame& pred, const VNetContractFrame& wire) {
  if (pred.stick_x != wire.stick_x || pred.stick_y != wire.stick_y) return false;
  const uint16_t diff = uint16_t(pred.buttons ^ wire.buttons);
  return diff && (diff & uint16_t(~pred.buttons) & wire.buttons) == diff;
}

// The wire presses a button the prediction had released.
bool presses(const VNetContractFrame& pred, const VNetContractFrame& wire) {
  return (pred.buttons & uint16_t(~wire.buttons)) != 0;
}

struct ReportLine {
  uint32_t n = 0;
  uint32_t first_t = 0;
  int seat = 0;
  uint16_t pub = 0, wire = 0;
  const char* reason = nullptr;
  void note(uint32_t t, int s, uint16_t p, uint16_t w, const char* why = nullptr) {
    if (!n++) {
      first_t = t;
      seat = s;
      pub = p;
      wire = w;
      reason = why;
    }
  }
};

int s_hc_silent = -1;

bool hc_silent_on() {
  int& cached = s_hc_silent;
  if (cached < 0) {
    const char* v = getenv("PSX_RB_HC_SILENT");
    cached = 1;
    if (v && *v) {
      char* end = nullptr;
      long n = strtol(v, &end, 10);
      if (end != v && n == 0) cached = 0;
    }
    fprintf(stderr,
            "tarnwheel: rb hc-silent promote %s (button mispredict + hash_confirm through tick → hist only; "
            "PSX_RB_HC_SILENT=0 disables)\n",
            cached ? "ON" : "OFF");
  }
  return cached == 1;
}

bool spu_parts_on() {
  static int cached = -1;
  if (cached < 0) {
    const char* v = getenv("PSX_RB_SPU_PARTS");
    cached = v && !strcmp(v, "1") ? 1 : 0;
  }
  return cached == 1;
}

uint32_t rb_sim_tick() { return g_np.session ? vnet_session_sim_tick(g_np.session) : 0; }

}  // namespace

extern "C" {

bool np_hash_confirm_promote_gate(void* context) {
  const HcGateContext* c = static_cast<const HcGateContext*>(context);
  return c && c->hc && rbe_hc_confirm_through(c->hc, c->tick);
}

void np_publish_hist_sio(uint32_t tick) {
  reassert_session_pads();
  RbeInputHistory* h = hist();
  if (!h) return;
  const int n = g_np.seats < 3 ? g_np.seats : 3;
  for (int seat = 0; seat < n; seat++) {
    RbeInputFrame row{};
    if (!rbe_ih_get(h, seat, tick, &row)) continue;
    PsxNetPad pad{};
    netplay_ih_frame_to_pad(&row, &pad);
    apply_pad_slot(seat, pad);
  }
}

void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int sx, int sy, uint8_t analog) {
  RbeInputFrame row{};
  row.tick = tick;
  row.buttons = buttons;
  row.stick_x = int8_t(sx);
  row.stick_y = int8_t(sy);
  row.invented = 0;
  row.present = 1;
  row.analog = analog ? 1 : 0;
  PsxNetPad pad{};
  netplay_ih_frame_to_pad(&row, &pad);
  reassert_session_pads();
  if (seat >= 0 && seat <= 2 && seat < g_np.seats) apply_pad_slot(seat, pad);
}

void np_rb_produce_local_tip_for_sim(uint32_t tick) {
  static int no_produce = -1;
  if (no_produce < 0) {
    const char* v = getenv("PSX_START_BISECT_NO_REPLAY_PRODUCE");
    no_produce = v && !strcmp(v, "1") ? 1 : 0;
    if (no_produce) fprintf(stderr, "tarnwheel: start-bisect NO Replay tip produce\n");
  }
  if (no_produce || !g_np.session || !vnet_session_is_running(g_np.session)) return;
  if (vnet_session_sim_tick(g_np.session) != tick) return;
  if (g_np.live) {
    g_np.staged_pad = g_np.live_pad;
    psx_netplay_normalize_pad(&g_np.staged_pad);
    g_np.staged = 1;
  }
  g_np.staged_for_tick = 0;
  vnet_session_prepare_local_tip(g_np.session, tick);
  g_np.staged_tick = tick;
  g_np.staged_for_tick = 1;
  psx_start_bisect_log("tip", int(tick), -1, -1, -1, -1, g_np.staged, psx_netplay_rb_tip_holding(),
                       psx_netplay_is_resimulating());
  if (np_diag_pad_maybe()) {
    const uint32_t d = vnet_session_committed_delay(g_np.session);  // the delay the session sends with
    const uint32_t wire = tick > UINT32_MAX - d ? UINT32_MAX : tick + d;
    np_pad_trace_tip_produce(tick, wire, g_np.staged ? g_np.staged_pad.buttons : uint16_t(0xFFFF));
  }
}

void np_scrub_ahead_predicted(int seat, uint32_t from, const RbeInputFrame* confirmed) {
  RbeInputHistory* h = hist();
  if (!h || !confirmed) return;
  const uint32_t T = rb_sim_tick();
  uint32_t end = T > UINT32_MAX - 9 ? T : T + 9;
  if (psx_netplay_rb_tip_holding()) {
    const uint32_t tip = psx_netplay_rb_episode_target() + psx_netplay_rb_tip_runway();
    end = tip > T ? tip : T;
  }
  const VNetContractFrame want = contract_of(*confirmed);
  uint32_t n = 0;
  for (uint32_t t = from + 1; t > from && t <= end; t++) {
    RbeInputFrame row{};
    if (!rbe_ih_get(h, seat, t, &row) || !row.invented) continue;
    const VNetContractFrame have = contract_of(row);
    if (have.buttons == want.buttons && have.stick_x == want.stick_x && have.stick_y == want.stick_y) continue;
    RbeInputFrame fix = *confirmed;
    fix.tick = t;
    fix.present = 1;
    fix.invented = 0;
    if (rbe_ih_promote(h, seat, &fix)) n++;
  }
  if (n)
    fprintf(stderr, "tarnwheel: rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x\n", seat, from, end,
            T, n, confirmed->buttons);
}

// The load barrier's admission in rollback mode. While the load is queued it
// never waits for the peer, so a peer whose load is queued reaches the safe
// point that applies it; those ticks are thrown away by the load and run on
// quiet pads (see np_rb_load_parked). The first tick on the loaded state
// waits (up to 2 s) for the peer's own row instead of guessing it: its digest
// is the two machines' common start, and no snapshot exists yet from which
// an episode could undo a wrong guess there.
int np_try_admit_load_barrier_rb(void) {
  if (!rb_mode() || !hist()) return 0;
  np_sched_set_admit_stall("load_barrier_rb");
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  if (!vnet_session_prepare_local_tip(g_np.session, T)) {
    np_sched_set_admit_stall("load_barrier_prepare_tip");
    reassert_session_pads();
    return 0;
  }
  if (np_sync_state() == kNpBarrierLoadApplying) {
    np_rb_load_parked();
    quiet_pads_for_load();
    g_np.admitted = 1;
    np_sched_set_admit_stall("");
    return 1;
  }
  const uint32_t W = np_sched_wire_for_sim(T);
  RbeInputHistory* h = hist();
  // The wait is bounded: a peer whose rows stop arriving is guessed as
  // before rather than holding the match.
  const uint64_t now = psx_host_mono_ms();
  if (!g_load_row_wait_ms) g_load_row_wait_ms = now ? now : 1;
  const bool waited_out = now - g_load_row_wait_ms >= kLoadRowWaitMs;
  if (waited_out && !g_load_row_waited_out) {
    g_load_row_waited_out = true;
    fprintf(stderr, "tarnwheel: rb load resume — no peer row for sim=%u within %llu ms; guessing it\n", T,
            static_cast<unsigned long long>(kLoadRowWaitMs));
  }
  for (int seat = 0; seat < g_np.seats && !waited_out; seat++) {
    VNetInputFrame f{};
    if (seat != g_np.local_seat && !vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      reassert_session_pads();
      return 0;
    }
  }
  for (int seat = 0; seat < g_np.seats; seat++) {
    VNetInputFrame f{};
    RbeInputFrame row{};
    if (seat == g_np.local_seat) {
      PsxNetPad pad = kQuietPad;
      if (vnet_session_peek_input(g_np.session, seat, W, &f) && f.valid && f.length >= 8) pad = netplay_decode_pad(&f);
      else if (g_np.staged) pad = g_np.staged_pad;
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
    } else if (vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      const PsxNetPad pad = netplay_decode_pad(&f);
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
    } else {
      rbe_ih_invent_hold_last(h, seat, T, &row);
    }
  }
  np_publish_hist_sio(T);
  g_np.admitted = 1;
  np_sched_set_admit_stall("");
  return 1;
}

int np_try_admit_rollback(void) {
  if (!rb_mode() || !hist()) return 0;
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  (void)psx_netplay_rb_lockstep_no_invent();  // its bookkeeping; the scheduler asks through its gate
  np_sched_sync_delay_from_session();
  if (!vnet_session_prepare_local_tip(g_np.session, T)) {
    np_sched_set_admit_stall("prepare_tip");
    return 0;
  }
  const uint32_t W = np_sched_wire_for_sim(T);
  const VNetSessionStats st = stats();
  if (np_sched_pre_admit(T, W, &st)) return 0;
  // Holding at the tip belongs to the tip-hold step; without it nothing holds.
  RbeInputHistory* h = hist();
  bool invented = false;
  for (int seat = 0; seat < g_np.seats; seat++) {
    VNetInputFrame f{};
    RbeInputFrame row{};
    if (seat == g_np.local_seat) {
      PsxNetPad pad = kQuietPad;
      pad.analog = 0;
      if (vnet_session_peek_input(g_np.session, seat, W, &f) && f.valid && f.length >= 8) pad = netplay_decode_pad(&f);
      else if (g_np.staged) pad = g_np.staged_pad;
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
      continue;
    }
    if (vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      const PsxNetPad pad = netplay_decode_pad(&f);
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
      np_sched_note_remote_hit();
      continue;
    }
    const char* why = nullptr;
    if (np_sched_on_remote_miss(seat, T, W, &st, g_np.prediction, &why)) return 0;
    rbe_ih_invent_hold_last(h, seat, T, &row);
    invented = true;
  }
  np_sched_post_admit(invented);
  np_publish_hist_sio(T);
  g_np.admitted = 1;
  return 1;
}

void np_rollback_reconcile_wire(void) {
  RbeInputHistory* h = hist();
  if (!rb_mode() || !h) return;
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  const uint32_t lo = (T > 64 ? T : 64) - 64;
  VNetInputContractParams params{};
  vnet_input_contract_params_init_defaults(&params);
  HcGateContext ctx{hconf(), 0};
  VNetInputContractOps ops{};
  ops.user = &ctx;
  ops.hash_confirm_gate = np_hash_confirm_promote_gate;
  const bool sweep = psx_netplay_rb_take_promote_sweep() != 0;
  const bool cooldown = psx_netplay_rb_rewind_suppressed() != 0;
  const bool lockstep = psx_netplay_rb_lockstep_no_invent() != 0;
  const bool fmv_defer = psx_netplay_rb_fmv_rewind_deferred() != 0;
  const char* reason = sweep ? "sweep" : cooldown ? "cooldown" : lockstep ? "fmv-lockstep" : nullptr;
  const bool silent = hc_silent_on();

  if (g_rbs.deferred_valid && !sweep && !cooldown && !lockstep && !fmv_defer && !g_np.mismatch_latch) {
    if (rbe_hc_confirm_through(hconf(), g_rbs.deferred_tick)) {
      g_rbs.deferred_valid = 0;
    } else if (!psx_netplay_rb_active() && !psx_netplay_rb_tip_holding() && !psx_netplay_rb_load_pending()) {
      if (!g_rbs.deferred_logged)
        fprintf(stderr, "tarnwheel: rb deferred rewind t=%u slot=%d (completed-tick correction was promote-only in cooldown)\n",
                g_rbs.deferred_tick, g_rbs.deferred_seat);
      g_rbs.deferred_logged = 1;
      if (psx_netplay_rb_begin_rewind(g_rbs.deferred_tick, g_rbs.deferred_seat)) {
        g_np.admitted = 0;
        g_rbs.deferred_valid = 0;
      }
    }
  }

  ReportLine silent_line, no_resim, soft, rewind;
  uint32_t opened = 0, refused = 0, contract_promotes = 0;
  const bool promote_only = sweep || cooldown || lockstep;
  for (int seat = 0; seat < g_np.seats; seat++) {
    if (seat == g_np.local_seat) continue;
    for (uint32_t t = lo; t <= T; t++) {
      RbeInputFrame pred{};
      if (!rbe_ih_get(h, seat, t, &pred) || !pred.invented) continue;
      RbeInputFrame conf{};
      if (!wire_row(seat, t, &conf)) continue;
      const VNetContractFrame p = contract_of(pred), w = contract_of(conf);
      const bool same_buttons = p.buttons == w.buttons;
      const bool same = same_buttons && p.stick_x == w.stick_x && p.stick_y == w.stick_y;
      const bool release = is_release(p, w);
      ctx.tick = t;
      if (promote_only) {
        if (same) {
          rbe_ih_promote(h, seat, &conf);
        } else if (t == T) {
          np_sched_note_mispredict(0);
          rbe_ih_promote(h, seat, &conf);
          no_resim.note(t, seat, p.buttons, w.buttons, reason);
        } else if (!same_buttons && silent && rbe_hc_confirm_through(hconf(), t)) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          silent_line.note(t, seat, p.buttons, w.buttons);
        } else {
          np_sched_note_mispredict(T - t);
          rbe_ih_promote(h, seat, &conf);
          if (!g_rbs.deferred_valid || t < g_rbs.deferred_tick) {
            g_rbs.deferred_valid = 1;
            g_rbs.deferred_tick = t;
            g_rbs.deferred_seat = seat;
            g_rbs.deferred_logged = 0;
          }
          no_resim.note(t, seat, p.buttons, w.buttons, reason);
        }
        continue;
      }
      bool mispredict = false;
      if (same) {
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          continue;
        }
      } else if (same_buttons) {
        np_sched_note_mispredict(T - t);
        mispredict = true;
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          contract_promotes++;
          continue;
        }
      } else {
        if (t < T && silent && rbe_hc_confirm_through(hconf(), t)) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          silent_line.note(t, seat, p.buttons, w.buttons);
          continue;
        }
        np_sched_note_mispredict(T - t);
        mispredict = true;
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          contract_promotes++;
          continue;
        }
      }
      // The contract refused.
      if (fmv_defer) {
        if (release) {
          rbe_ih_promote(h, seat, &conf);
          np_scrub_ahead_predicted(seat, t, &conf);
          soft.note(t, seat, p.buttons, w.buttons);
          continue;
        }
        if (!presses(p, w)) {
          rbe_ih_promote(h, seat, &conf);
          if (mispredict) no_resim.note(t, seat, p.buttons, w.buttons, "fmv-nopress");
          continue;
        }
      } else if (release && psx_netplay_rb_fmv_unlock_grace_active()) {
        rbe_ih_promote(h, seat, &conf);
        np_scrub_ahead_predicted(seat, t, &conf);
        soft.note(t, seat, p.buttons, w.buttons, "unlock-grace-release");
        continue;
      }
      if (g_np.mismatch_latch) continue;
      g_np.mismatch_count++;
      g_np.mismatch_latch = 1;
      g_np.last_mismatch_tick = t;
      g_np.last_mismatch_seat = seat;
      rbe_ih_promote(h, seat, &conf);
      if (release) np_scrub_ahead_predicted(seat, t, &conf);
      if (psx_netplay_rb_begin_rewind(t, seat)) {
        g_np.admitted = 0;
        opened++;
      } else {
        if (psx_netplay_rb_tip_holding()) psx_netplay_rb_tip_hold_block_quiet(1);
        refused++;
      }
      rewind.note(t, seat, p.buttons, w.buttons);
      g_np.mismatch_latch = 0;
    }
  }
  // Tip-hold coalescing belongs to the tip-hold step; nothing holds here.

  if (!silent_line.n && !no_resim.n && !soft.n && !rewind.n) return;
  if (int64_t(T) == g_rbs.last_report_tick && !silent_line.n && !opened) {
    g_rbs.suppressed_reports++;
    return;
  }
  if (g_rbs.suppressed_reports) {
    fprintf(stderr, "tarnwheel: rb wire diag (+%u similar pumps suppressed)\n", g_rbs.suppressed_reports);
    g_rbs.suppressed_reports = 0;
  }
  g_rbs.last_report_tick = T;
  if (silent_line.n)
    fprintf(stderr,
            "tarnwheel: rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests matched "
            "through t — hist only, no resim)\n",
            T, silent_line.n, silent_line.first_t, silent_line.seat, silent_line.pub, silent_line.wire);
  if (no_resim.n)
    fprintf(stderr,
            "tarnwheel: rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x (hist ok; "
            "sim NOT rolled back — remote feels rejected)\n",
            T, no_resim.n, no_resim.reason ? no_resim.reason : "?", no_resim.first_t, no_resim.seat, no_resim.pub,
            no_resim.wire);
  if (soft.n)
    fprintf(stderr, "tarnwheel: rb wire soft-promote release-only sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x%s%s\n",
            T, soft.n, soft.first_t, soft.seat, soft.pub, soft.wire, soft.reason ? " reason=" : "",
            soft.reason ? soft.reason : "");
  if (rewind.n)
    fprintf(stderr,
            "tarnwheel: rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x → episode_open=%u "
            "begin_refused=%u contract_promote=%u\n",
            T, rewind.first_t, rewind.seat, rewind.pub, rewind.wire, opened, refused, contract_promotes);
}

// Ticks a mismatch must persist before it is reported as the divergence.
constexpr uint32_t kRbDivergeReportAge = 64;

namespace {

// The host asked for a load and the peers have not yet resumed on it.
bool load_under_way() {
  const int state = np_sync_state();
  return state >= kNpBarrierLoadProbe && state <= kNpBarrierLoadReady;
}

}  // namespace

void np_check_core_diverge(void) {
  RbeHashConfirm* hc = hconf();
  if (!hc) return;
  uint32_t M = 0, local = 0, peer = 0;
  if (!rbe_hc_peek_mismatch(hc, &M, &local, &peer)) {
    g_rbs.fork_tick = -1;
    return;
  }
  if (psx_netplay_rb_abort_resim_core_mismatch(M, local, peer)) return;
  const uint32_t T = rb_sim_tick();
  const bool media_ok = (!psx_netplay_rb_fmv_rewind_deferred() && !psx_netplay_rb_lockstep_no_invent()) ||
                        psx_netplay_rb_fmv_desync_hold() || psx_netplay_rb_fmv_heal_eligible();
  if (rb_mode() && g_np.local_seat == 0 && !psx_netplay_rb_platform_fork_accepted(M) && !psx_netplay_rb_active() &&
      !psx_netplay_rb_tip_holding() && !psx_netplay_rb_load_pending() && !psx_netplay_rb_rewind_suppressed() &&
      media_ok && !psx_netplay_rb_fmv_tick_unsafe_for_episode(M)) {
    if (g_rbs.fork_tick != int64_t(M)) {
      g_rbs.fork_tick = M;
      g_rbs.fork_first_seen = T;
    } else if (T - g_rbs.fork_first_seen > 15) {
      const uint32_t gap = psx_netplay_rb_baseline_fork_cap() ? 256 : 32;
      const uint32_t last = g_rbs.fork_last_attempt;
      if (!last || last > T || T - last >= gap) {
        g_rbs.fork_last_attempt = T;
        fprintf(stderr,
                "tarnwheel: rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict — state resync "
                "episode%s)\n",
                M, T - g_rbs.fork_first_seen, psx_netplay_rb_baseline_fork_cap() ? "; fork_cap backoff" : "");
        psx_netplay_rb_request_post_fmv_heal_kf();
        const int other = g_np.seats > 1 ? (g_np.local_seat == 0 ? 1 : 0) : g_np.local_seat;
        psx_netplay_rb_begin_rewind(M, other);
      }
    }
  }
  if (g_rbs.divergence_logged) return;
  // In rollback a mismatch this young may be a guess one of the peers is
  // about to undo (its episode's BEGIN can arrive after its digest): only
  // one that outlives the reach of an episode's sealed span is reported.
  if (rb_mode() && T < M + kRbDivergeReportAge) return;
  // In delay mode a load under way throws away what either peer ran since
  // it began (frames run to the safe point without lockstep, the frame the
  // load lands in): no verdict until its sync forgets those ticks.
  if (!g_np.rollback && load_under_way()) return;
  g_rbs.divergence_logged = 1;
  // Without rollback no episode resyncs the machines: playing on would only
  // drift further apart.
  if (!g_np.rollback) g_diverged = Divergence{true, M, local, peer};
  const PartDigest* e = g_rbd ? &g_rbd->parts[M % 128] : nullptr;
  if (e && e->valid && e->tick == M)
    fprintf(stderr,
            "tarnwheel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x tim=%08x "
            "ram=%08x dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live dig at same sim)\n",
            M, local, peer, e->part[0], e->part[1], e->part[2], e->part[3], e->part[4], e->av, e->cd, e->spu, e->mdec,
            e->aux);
  else
    fprintf(stderr,
            "tarnwheel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring — see prior rb "
            "live dig lines)\n",
            M, local, peer);
}

void np_emit_frame_commit(uint32_t tick) {
  CPUState* cpu = g_np.cpu;
  if (!cpu || !g_np.session || !g_rbd) return;
  const bool resim = psx_netplay_rb_is_resimulating() != 0;
  if (g_np.rollback && psx_netplay_rb_tip_holding() && !resim) return;
  if (gpu_display_is_depth24() && mdec_recently_active(8) && !(g_np.rollback && resim)) return;
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, cpu);
  PartDigest& e = g_rbd->parts[tick % 128];
  e = PartDigest{};
  e.tick = tick;
  netplay_core_digest_parts(&copy, e.part);
  e.valid = 1;
  const uint32_t core = e.part[5];
  if (tick % 32 == 0) {
    e.av = netplay_av_digest();
    e.cd = netplay_cdrom_digest();
    e.spu = netplay_spu_digest();
    e.mdec = netplay_mdec_digest();
    e.aux = netplay_aux_digest();
    if (tick == 0) psx_netplay_rb_boot_dig0_note_local(core);
    if (g_rbs.last_live_digest_tick != int64_t(tick)) {
      g_rbs.last_live_digest_tick = tick;
      fprintf(stderr,
              "tarnwheel: rb live dig %s sim=%u core=%08x cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x av=%08x "
              "cd=%08x spu=%08x mdec=%08x aux=%08x\n",
              "local", tick, core, e.part[0], e.part[1], e.part[2], e.part[3], e.part[4], e.av, e.cd, e.spu, e.mdec,
              e.aux);
      if (spu_parts_on()) {
        static bool once = false;
        if (!once) fprintf(stderr, "tarnwheel: rb SPU part digests on (PSX_RB_SPU_PARTS=1 — regs/voices/tail)\n");
        once = true;
        uint32_t d[3] = {0, 0, 0};
        spu_snapshot_part_digests(d);
        fprintf(stderr, "tarnwheel: rb spu parts sim=%u regs=%08x voices=%08x tail=%08x\n", tick, d[0], d[1], d[2]);
      }
    }
  }
  rbe_hc_note_local(hconf(), tick, core);
  vnet_session_send_rb_frame_commit(g_np.session, tick, core);
  rbe_hc_heal_stale_gap(hconf());
  np_check_core_diverge();
}

namespace {

// Ticks a delay-mode peer can run ahead of this machine: the inputs this
// side has sent reach at most the input delay ahead, plus some slack.
constexpr uint32_t kLockstepReachSlack = 16;

// A lockstep peer's commit for a tick beyond what this machine's inputs let
// it run: a digest of the run before a load (the ticks restart from 0 at its
// sync, and a datagram the link delayed can arrive after it).
bool beyond_lockstep_reach(uint32_t tick) {
  const uint32_t now = vnet_session_sim_tick(g_np.session);
  return tick > now + uint32_t(vnet_session_committed_delay(g_np.session)) + kLockstepReachSlack;
}

}  // namespace

void np_drain_peer_frame_commits(void) {
  RbeHashConfirm* hc = hconf();
  if (!g_np.session || !hc) return;
  uint32_t tick = 0, digest = 0;
  const bool parked = np_rb_load_parked();
  while (vnet_session_take_rb_frame_commit(g_np.session, &tick, &digest) == 1) {
    if (parked) continue;
    if (!g_np.rollback && !g_np.spectator && beyond_lockstep_reach(tick)) continue;
    if (g_np.rollback && psx_netplay_rb_ignore_peer_frame_commit(tick, digest)) continue;
    if (tick == 0) psx_netplay_rb_boot_dig0_note_peer(digest);
    rbe_hc_note_peer(hc, tick, digest);
  }
  if (rbe_hc_heal_stale_gap(hc)) {
    const uint32_t r = rbe_hc_resolved_through(hc);
    if (int64_t(r) != g_rbs.last_resolved_reported) {
      g_rbs.last_resolved_reported = r;
      fprintf(stderr, "tarnwheel: rb hash_confirm heal stale gap → resolved=%u\n", r);
    }
  }
  np_check_core_diverge();
}

// The loaded snapshot holds the pads as they were at its tick; the local
// player's current sample is merged in so a button held across the load is
// not seen released (and pressed again) by the game.
int psx_netplay_on_rb_snap_loaded(void) {
  const int seat = g_np.local_seat;
  const uint16_t sdl = g_np.live ? g_np.live_pad.buttons : uint16_t(0xFFFF);
  if (seat > 1) {
    np_pad_trace_reseed(g_np.staged ? g_np.staged_pad.buttons : sdl);
    return 0;
  }
  const uint16_t current = uint16_t(sio_get_pad_buttons_slot(seat));
  uint16_t sample = current;
  if (g_np.staged) sample = g_np.staged_pad.buttons;
  else if (g_np.live) sample = g_np.live_pad.buttons;
  const uint16_t merged = uint16_t(sample & current);
  if (merged != current) sio_set_pad_state_slot(seat, merged);
  np_pad_trace_snap_load(seat, sdl, sample, current, merged);
  return (sample & 0x0008u) == 0 ? 8 : 0;
}

void psx_netplay_hc_fork_recovery_restart(void) {
  if (!g_np.session) return;
  const uint32_t T = rb_sim_tick();
  g_rbs.fork_first_seen = T;
  g_rbs.fork_last_attempt = T;
  fprintf(stderr, "tarnwheel: rb hc-fork recovery restart (sim=%u — fresh persist)\n", T);
}

void psx_netplay_hc_fork_recovery_clear(void) {
  g_rbs.fork_tick = -1;
  g_rbs.fork_first_seen = 0;
  g_rbs.fork_last_attempt = 0;
}

void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc) {
  if (!rb_mode() || !g_rbd) return;
  psx_netplay_rb_poll(cpu, pc);
  // A live realign's machine resumes after the barrier has admitted the
  // tick after its load, never inside a frame (see psx_netplay_rb.h).
  if (!psx_netplay_rb_live_resume_pending()) psx_netplay_rb_flush_resume();
}

RbeInputHistory* psx_netplay_rb_history(void) { return hist(); }
void psx_netplay_rb_driver_env_reload(void) { s_hc_silent = -1; }
RbeHashConfirm* psx_netplay_hash_confirm(void) { return hconf(); }

}  // extern "C"

extern "C" {

int psx_netplay_ice_failed(void) {
  return active() && g_np.ice && vnet_session_ice_state(g_np.session) == 5 ? 1 : 0;
}

uint32_t psx_netplay_resolved_through(void) {
  const RbeHashConfirm* hc = hconf();
  return hc ? rbe_hc_resolved_through(hc) : 0;
}

int psx_netplay_hash_confirm_through(uint32_t tick) {
  const RbeHashConfirm* hc = hconf();
  return hc && rbe_hc_confirm_through(hc, tick) ? 1 : 0;
}

}  // extern "C"
