// The peer the network tests start as a second process. Each mode does one
// small job over the real library and reports on stdout, one line an event:
//
//   recv <bind> <ms>                  learning transport; prints "bound <port>",
//                                     then "got <seat> <tick> <value> <now>" for
//                                     each decoded datagram (the link simulator
//                                     engages from the environment); ends after
//                                     <ms>, or 1200 ms after SIGUSR1 (the sender
//                                     is done; the simulator may still hold some)
//   send <bind> <peer> <n> <gap_ms> <seat>
//                                     n RB_FRAME_COMMITs: tick = index, value =
//                                     send time (monotonic ms, low 32 bits)
//   hubpeer <hub> <seat> <session> <ms>
//                                     registers with a hub by READY (every 50 ms
//                                     for a second), sends one HELLO at 1.2 s, prints "from <seat> <kind> <len>"
//                                     for each datagram (or "raw <len>")
//   enumerate                         "addr <dotted> <name>" per IPv4 address
//   session <bind> <peer|hub|-> <seats> <local> <delay> <ticks> <mask> <change_at>
//                                     runs a peer session until `ticks` ticks
//                                     are admitted: "running delay=<d> primed=<n>"
//                                     once, "t <tick> <seat>:<hex> ..." for each
//                                     published tick, "delay <tick> <d>" when the
//                                     committed delay changes (a change to 25 is
//                                     requested after tick change_at unless -1),
//                                     then BYE and "done ..." once the peer is done
//   xfer <bind> <peer> <seat> <size> <seed>
//                                     a state transfer from seat 0 to seat 1;
//                                     "sha256 <hex>" of the blob sent or received
//   ice <inbox> <seat> <ticks> <xfer_size> <turn host:port|-> <force_relay>
//                                     a two-seat session over ICE on 127.0.0.1
//                                     (seat 0 offers): each signal goes out as
//                                     "sig <type> <flag> <hex text>", and the
//                                     lines the test appends to <inbox> in the
//                                     same form are pushed in; "running" once
//                                     the match runs, "lockstep <ticks> <hash>"
//                                     over every published tick, then with a
//                                     size a state transfer from seat 0 and
//                                     "sha256 <hex>", and "path <path>" last
//   icertt <inbox> <seat> <turn host:port|->
//                                     ICE RTT on 127.0.0.1 (seat 0 offers),
//                                     signals as in "ice"; prints "rtt <ms>
//                                     path <path>" once a round trip is
//                                     measured, answers PINGs 1.5 s longer
//   beacon publish <name> <endpoint> <ms> | beacon listen <port> <ms>
//                                     LAN beacon: announces a room, or prints
//                                     "heard <name> <endpoint>" per new room
//   rbsched <bind> <peer> <seat> <delay> <ticks> <pcap>
//                                     a two-seat session admitting ticks every
//                                     16 ms as a rollback host does: input
//                                     history and admission scheduler, remote
//                                     misses stalled or invented (hold-last),
//                                     inventions promoted when the input
//                                     arrives; at the end "in <tick> <seat0>
//                                     <seat1>" for every tick (the inputs as
//                                     received) and one "summary ..." line
//
// Every datagram uses the "VNET" magic and the session id 0x5E55 unless
// given.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <vector>

#include "net/rollback/rbe_input_hist.h"
#include "net/rollback/rbe_sched.h"
#include "net/platform/vnet_address.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/ice/vnet_ice_rtt.h"
#include "net/link/vnet_lan_beacon.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "disc/psx_sha256.h"
#include "net/session/vnet_session.h"
#include "net/link/vnet_transport.h"

namespace {

constexpr uint32_t kSession = 0x5E55;

uint32_t now32() { return uint32_t(vnet_os_monotonic_ms()); }

int print_bound(const VNetTransport& t) {
  sockaddr_in a{};
  if (vnet_transport_local_address(&t, &a) != 0) return -1;
  printf("bound %u\n", unsigned(ntohs(a.sin_port)));
  fflush(stdout);
  return 0;
}

volatile sig_atomic_t g_sender_done = 0;
void on_sender_done(int) { g_sender_done = 1; }

int mode_recv(const char* bind, int ms) {
  VNetTransport t;
  vnet_transport_init(&t);
  // Before "bound": the sender's signal may follow at once.
  signal(SIGUSR1, on_sender_done);
  if (vnet_transport_start_lan(&t, bind, nullptr) != 0 || print_bound(t) != 0) return 2;
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
  bool draining = false;
  static VNetMsg msg;
  while (vnet_os_monotonic_ms() < end) {
    if (g_sender_done && !draining) {
      draining = true;
      end = std::min(end, vnet_os_monotonic_ms() + 1200);
    }
    uint8_t buf[kVNetMaxDatagram];
    int n = vnet_transport_recv(&t, buf, sizeof buf);
    if (n < 0) return 3;
    if (n == 0) {
      vnet_os_sleep_micros(300);
      continue;
    }
    if (vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg) != 0) continue;
    vnet_transport_accept_pending_peer(&t);
    printf("got %u %u %u %u\n", unsigned(msg.sender_seat), msg.rb_tick, msg.rb_value, now32());
    fflush(stdout);
  }
  vnet_transport_shutdown(&t);
  return 0;
}

int mode_send(const char* bind, const char* peer, int count, int gap_ms, int seat) {
  VNetTransport t;
  vnet_transport_init(&t);
  if (vnet_transport_start_lan(&t, bind, peer) != 0) return 2;
  for (int i = 0; i < count; i++) {
    uint8_t buf[64];
    int n = vnet_proto_encode_rb_frame_commit(buf, sizeof buf, kVNetMagic, kSession, uint8_t(seat),
                                              uint32_t(i), now32());
    if (n < 0 || vnet_transport_send(&t, buf, size_t(n)) != n) return 3;
    if (gap_ms > 0) vnet_os_sleep_micros(uint32_t(gap_ms) * 1000u);
  }
  printf("sent %d\n", count);
  fflush(stdout);
  vnet_transport_shutdown(&t);
  return 0;
}

int mode_hubpeer(const char* hub, int seat, uint32_t session, int ms) {
  VNetTransport t;
  vnet_transport_init(&t);
  if (vnet_transport_start_lan(&t, "127.0.0.1:0", hub) != 0 || print_bound(t) != 0) return 2;
  uint64_t start = vnet_os_monotonic_ms(), last_ready = 0;
  bool hello_sent = false;
  static VNetMsg msg;
  while (vnet_os_monotonic_ms() < start + uint64_t(ms)) {
    uint64_t now = vnet_os_monotonic_ms();
    uint8_t out[64];
    if (now - start < 1000 && now - last_ready >= 50) {
      int n = vnet_proto_encode_ready(out, sizeof out, kVNetMagic, session, uint8_t(seat));
      vnet_transport_send(&t, out, size_t(n));
      last_ready = now;
    }
    if (!hello_sent && now - start >= 1200) {
      int n = vnet_proto_encode_hello(out, sizeof out, kVNetMagic, session, uint8_t(seat), 3, 2);
      vnet_transport_send(&t, out, size_t(n));
      hello_sent = true;
      printf("hello sent\n");
      fflush(stdout);
    }
    uint8_t buf[kVNetMaxDatagram];
    int n = vnet_transport_recv(&t, buf, sizeof buf);
    if (n < 0) return 3;
    if (n == 0) {
      vnet_os_sleep_micros(500);
      continue;
    }
    if (vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg) == 0)
      printf("from %u %u %d\n", unsigned(msg.sender_seat), unsigned(msg.kind), n);
    else
      printf("raw %d\n", n);
    fflush(stdout);
  }
  vnet_transport_shutdown(&t);
  return 0;
}

int mode_enumerate() {
  VNetIpv4Entry entries[32];
  int n = vnet_ipv4_enumerate(entries, 32);
  if (n < 0) return 2;
  for (int i = 0; i < n && i < 32; i++) printf("addr %s %s\n", entries[i].address, entries[i].name);
  fflush(stdout);
  return 0;
}

struct SessionRun {
  uint8_t seat;
  FILE* out;
};

void session_sample(uint32_t tick, VNetInputFrame* f, void* user) {
  auto* run = static_cast<SessionRun*>(user);
  uint32_t x = tick * 2654435761u ^ (uint32_t(run->seat) << 24);
  x ^= x >> 13;
  f->length = 4;
  f->payload[0] = run->seat;
  f->payload[1] = uint8_t(x);
  f->payload[2] = uint8_t(x >> 8);
  f->payload[3] = uint8_t(x >> 16);
}

void session_publish(uint32_t tick, const VNetInputFrame* frames, int count, void* user) {
  auto* run = static_cast<SessionRun*>(user);
  fprintf(run->out, "t %u", tick);
  for (int i = 0; i < count; i++) {
    fprintf(run->out, " %d:", i);
    for (int b = 0; b < frames[i].length; b++) fprintf(run->out, "%02x", frames[i].payload[b]);
  }
  fputc('\n', run->out);
}

// session <bind> <peer|hub|-> <seats> <local> <delay> <ticks> <mask> <change_at>
int mode_session(char** a) {
  SessionRun run{uint8_t(atoi(a[3])), stdout};
  VNetSessionConfig c{};
  c.seats = uint8_t(atoi(a[2]));
  c.local_seat = uint8_t(atoi(a[3]));
  c.delay = uint8_t(atoi(a[4]));
  c.redundancy = 3;
  c.session_id = kSession;
  c.magic = kVNetMagic;
  c.seat_mask = uint32_t(strtoul(a[6], nullptr, 0));
  uint32_t ticks = uint32_t(strtoul(a[5], nullptr, 0));
  long change_at = strtol(a[7], nullptr, 0);
  VNetSessionCallbacks cb{};
  cb.sample_local = session_sample;
  cb.publish = session_publish;
  cb.user = &run;
  VNetSession* s = vnet_session_create(&c, &cb);
  if (!s) return 2;
  std::string peer = a[1];
  int rc = peer == "hub" ? vnet_session_start_lan_hub(s, a[0])
                         : vnet_session_start_lan(s, a[0], peer == "-" ? nullptr : peer.c_str());
  if (rc != 0) return 2;
  uint64_t deadline = vnet_os_monotonic_ms() + 300000;
  bool announced = false;
  uint8_t delay = vnet_session_committed_delay(s);
  uint32_t admitted = 0;
  while (admitted < ticks) {
    if (vnet_os_monotonic_ms() > deadline) return 3;
    vnet_session_pump(s);
    if (!vnet_session_is_running(s)) {
      vnet_session_wait_recv(s, 1);
      continue;
    }
    if (!announced) {
      announced = true;
      VNetInputFrame f{};
      int primed = 0;
      while (vnet_session_peek_input(s, c.local_seat, uint32_t(primed), &f)) primed++;
      printf("running delay=%u primed=%d\n", unsigned(vnet_session_committed_delay(s)), primed);
      delay = vnet_session_committed_delay(s);
    }
    uint32_t tick = vnet_session_sim_tick(s);
    // As the netplay host does every frame: fill the local inputs up to
    // tick + D (a delay change leaves a gap the admission does not sample).
    vnet_session_prepare_local_tip(s, tick);
    if (!vnet_session_try_admit(s, tick)) {
      vnet_session_wait_recv(s, 1);
      continue;
    }
    admitted++;
    if (change_at >= 0 && tick == uint32_t(change_at)) vnet_session_request_delay_change(s, 25);
    vnet_session_advance(s);
    if (vnet_session_committed_delay(s) != delay) {
      delay = vnet_session_committed_delay(s);
      printf("delay %u %u\n", vnet_session_sim_tick(s), unsigned(delay));
    }
  }
  fflush(stdout);
  // Stay until the peer is done too: it may still need this side's inputs
  // and confirmations of the last ticks.
  vnet_session_send_bye(s);
  uint64_t linger = vnet_os_monotonic_ms() + 5000;
  while (vnet_os_monotonic_ms() < linger && !vnet_session_peer_disconnected(s, 0)) {
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 1);
  }
  VNetSessionStats st;
  vnet_session_get_stats(s, &st);
  printf("done admitted=%u stall_max_ms=%u\n", st.admitted, st.stall_max_ms);
  fflush(stdout);
  vnet_session_destroy(s);
  return 0;
}

std::string sha256_hex(const uint8_t* d, size_t n) {
  uint8_t out[32];
  psx_sha256_compute(d, n, out);
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return hex;
}

// xfer <bind> <peer> <seat> <size> <seed>: seat 0 sends a blob of `size`
// bytes (xorshift32 from `seed`), seat 1 receives it; each prints
// "sha256 <hex>" of what it sent or got.
int mode_xfer(char** a) {
  SessionRun run{uint8_t(atoi(a[2])), stdout};
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = run.seat;
  c.delay = 2;
  c.redundancy = 3;
  c.session_id = kSession;
  c.magic = kVNetMagic;
  uint32_t size = uint32_t(strtoul(a[3], nullptr, 0));
  uint32_t x = uint32_t(strtoul(a[4], nullptr, 0));
  VNetSessionCallbacks cb{};
  cb.sample_local = session_sample;
  cb.publish = [](uint32_t, const VNetInputFrame*, int, void*) {};
  cb.user = &run;
  VNetSession* s = vnet_session_create(&c, &cb);
  if (!s || vnet_session_start_lan(s, a[0], a[1]) != 0) return 2;
  std::string blob(size, '\0');
  for (auto& ch : blob) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = char(x);
  }
  uint64_t deadline = vnet_os_monotonic_ms() + 300000;
  bool begun = false;
  for (;;) {
    if (vnet_os_monotonic_ms() > deadline) return 3;
    vnet_session_pump(s);
    if (vnet_session_is_running(s) && run.seat == 0 && !begun) {
      if (vnet_session_state_begin(s, 2, 0, blob.data(), size) != 0) return 4;
      begun = true;
      printf("sha256 %s\n", sha256_hex(reinterpret_cast<const uint8_t*>(blob.data()), size).c_str());
    }
    const uint8_t* data = nullptr;
    uint32_t got = 0;
    if (vnet_session_state_take_ready(s, nullptr, nullptr, &data, &got)) {
      if (run.seat != 0) printf("sha256 %s\n", sha256_hex(data, got).c_str());
      vnet_session_state_finish(s, 0);
      break;
    }
    vnet_session_wait_recv(s, 1);
  }
  vnet_session_send_bye(s);
  uint64_t linger = vnet_os_monotonic_ms() + 5000;
  while (vnet_os_monotonic_ms() < linger && !vnet_session_peer_disconnected(s, 0)) {
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 1);
  }
  vnet_session_destroy(s);
  return 0;
}

// Pad input of a seat for a tick: buttons (active-low), then both sticks.
void rb_sample(uint32_t tick, VNetInputFrame* f, void* user) {
  auto* run = static_cast<SessionRun*>(user);
  const uint32_t x = (tick / 5) * 2654435761u ^ (uint32_t(run->seat) * 0x9E3779B9u);
  const uint16_t buttons = uint16_t(0xFFFF ^ (1u << (x % 16)));
  f->length = 4;
  f->payload[0] = uint8_t(buttons);
  f->payload[1] = uint8_t(buttons >> 8);
  f->payload[2] = uint8_t(x >> 8);
  f->payload[3] = uint8_t(x >> 16);
}

RbeInputFrame rb_frame(const VNetInputFrame& f) {
  RbeInputFrame r{};
  r.tick = f.tick;
  r.present = 1;
  r.buttons = 0xFFFF;  // the delay prefix carries no pad
  if (f.length >= 4) {
    r.buttons = uint16_t(f.payload[0] | f.payload[1] << 8);
    r.stick_x = int8_t(f.payload[2]);
    r.stick_y = int8_t(f.payload[3]);
    r.analog = 1;
  }
  return r;
}

uint32_t rb_now(void*) { return rbe_mono_ms(); }

// rbsched <bind> <peer> <seat> <delay> <ticks> <pcap>
int mode_rbsched(char** a) {
  const uint8_t seat = uint8_t(atoi(a[2]));
  const int remote = 1 - seat;
  SessionRun run{seat, stdout};
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = seat;
  c.delay = uint8_t(atoi(a[3]));
  c.redundancy = 16;
  c.session_id = kSession;
  c.magic = kVNetMagic;
  const uint32_t ticks = uint32_t(strtoul(a[4], nullptr, 0));
  VNetSessionCallbacks cb{};
  cb.sample_local = rb_sample;
  cb.publish = [](uint32_t, const VNetInputFrame*, int, void*) {};
  cb.user = &run;
  VNetSession* s = vnet_session_create(&c, &cb);
  if (!s || vnet_session_start_lan(s, a[0], a[1]) != 0) return 2;
  int32_t delay = c.delay, pcap = atoi(a[5]), local = seat;
  RbeSchedBinding b{};
  b.session_ref = &s;
  b.delay_ref = &delay;
  b.prediction_ref = &pcap;
  b.local_seat_ref = &local;
  b.now_ms = rb_now;
  rbe_sched_bind(&b);
  auto* hist = new RbeInputHistory;
  rbe_ih_reset(hist, 2);
  std::vector<RbeInputFrame> mine(ticks), theirs(ticks);
  std::vector<uint8_t> have_mine(ticks), have_theirs(ticks), invented(ticks), promoted(ticks);
  uint32_t misses = 0, miss_stalls = 0, stalls = 0, inventions = 0, promotions = 0, hold_last_bad = 0, hits = 0, first_missing = 0;
  // Remote inputs the session holds, into the record and the history; a
  // prediction in the history is promoted by the real input.
  auto harvest = [&](uint32_t upto) {
    while (first_missing < ticks && have_theirs[first_missing]) first_missing++;
    for (uint32_t t = first_missing; t < ticks && t <= upto; t++) {
      VNetInputFrame f;
      if (have_theirs[t] || !vnet_session_peek_remote_input(s, remote, t, &f)) continue;
      theirs[t] = rb_frame(f);
      have_theirs[t] = 1;
      if (invented[t]) {
        rbe_ih_promote(hist, remote, &theirs[t]);
        promoted[t] = 1;
        promotions++;
      } else {
        rbe_ih_put(hist, remote, &theirs[t]);
      }
    }
  };
  uint64_t deadline = vnet_os_monotonic_ms() + 120000, next_ms = 0;
  uint32_t sim = 0;
  while (sim < ticks) {
    if (vnet_os_monotonic_ms() > deadline) return 3;
    vnet_session_pump(s);
    if (!vnet_session_is_running(s) || vnet_os_monotonic_ms() < next_ms) {
      vnet_session_wait_recv(s, 1);
      continue;
    }
    rbe_sched_sync_delay_from_session();
    vnet_session_set_sim_tick(s, sim);
    vnet_session_prepare_local_tip(s, sim);
    for (uint32_t t = sim; t < ticks && t <= sim + uint32_t(delay); t++) {
      VNetInputFrame f;
      if (!have_mine[t] && vnet_session_peek_input(s, seat, t, &f)) {
        mine[t] = rb_frame(f);
        have_mine[t] = 1;
      }
    }
    const uint32_t wire = rbe_sched_wire_for_sim(sim);
    VNetSessionStats st;
    vnet_session_get_stats(s, &st);
    if (rbe_sched_pre_admit(sim, wire, &st)) {
      stalls++;
      vnet_session_wait_recv(s, 1);
      continue;
    }
    harvest(sim + 64);
    bool invented_any = false;
    if (have_theirs[wire]) {
      hits++;
      rbe_sched_note_remote_hit();
    } else {
      misses++;
      const char* why = nullptr;
      if (rbe_sched_on_remote_miss(remote, sim, wire, &st, pcap, &why)) {
        stalls++;
        miss_stalls++;
        vnet_session_wait_recv(s, 1);
        continue;
      }
      RbeInputFrame before{}, made{};
      const bool had_before = wire > 0 && rbe_ih_get(hist, remote, wire - 1, &before);
      rbe_ih_invent_hold_last(hist, remote, wire, &made);
      if (had_before ? made.buttons != before.buttons || made.stick_x != before.stick_x
                     : made.buttons != 0xFFFF)
        hold_last_bad++;
      invented[wire] = 1;
      inventions++;
      invented_any = true;
    }
    rbe_sched_post_admit(invented_any);
    sim++;
    next_ms = vnet_os_monotonic_ms() + 16;
  }
  // Every remote input of the played ticks still arrives.
  uint64_t until = vnet_os_monotonic_ms() + 30000;
  while (first_missing < ticks && vnet_os_monotonic_ms() < until) {
    vnet_session_pump(s);
    harvest(ticks);
    vnet_session_wait_recv(s, 1);
  }
  for (uint32_t t = 0; t < ticks; t++) {
    const RbeInputFrame& s0 = seat == 0 ? mine[t] : theirs[t];
    const RbeInputFrame& s1 = seat == 0 ? theirs[t] : mine[t];
    const bool h0 = seat == 0 ? have_mine[t] : have_theirs[t], h1 = seat == 0 ? have_theirs[t] : have_mine[t];
    printf("in %u %s%04x:%d:%d %s%04x:%d:%d\n", t, h0 ? "" : "?", s0.buttons, s0.stick_x, s0.stick_y, h1 ? "" : "?",
           s1.buttons, s1.stick_x, s1.stick_y);
  }
  uint32_t unpromoted = 0;
  for (uint32_t t = 0; t < ticks; t++) unpromoted += invented[t] && !promoted[t];
  printf("summary misses=%u miss_stalls=%u hits=%u stalls=%u invented=%u promoted=%u unpromoted=%u hold_last_bad=%u "
         "history_promoted=%u\n",
         misses, miss_stalls, hits, stalls, inventions, promotions, unpromoted, hold_last_bad, hist->promoted_count);
  fflush(stdout);
  // Stay until the peer is done too: it may still need this side's inputs.
  vnet_session_send_bye(s);
  uint64_t linger = vnet_os_monotonic_ms() + 30000;
  while (vnet_os_monotonic_ms() < linger && !vnet_session_peer_disconnected(s, 0)) {
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 1);
  }
  rbe_sched_bind(nullptr);
  delete hist;
  vnet_session_destroy(s);
  return 0;
}

}  // namespace

// ICE signals as lines: "sig <type> <flag> <hex>".
void ice_signal_out(const void* signal, void*) {
  auto* s = static_cast<const VNetSignal*>(signal);
  std::string hex;
  for (const char* p = s->text; *p; p++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", unsigned(uint8_t(*p)));
    hex += b;
  }
  printf("sig %u %u %s\n", s->type, unsigned(s->flag), hex.empty() ? "-" : hex.c_str());
}

// Reads the lines the test appended to the inbox since the last call as
// signals and hands each to `push`.
template <typename Push>
void read_signals(FILE* in, std::string* partial, Push push) {
  char buf[8192];
  while (fgets(buf, sizeof buf, in)) {
    *partial += buf;
    if (partial->back() != '\n') continue;
    unsigned type = 0, flag = 0;
    int used = 0;
    if (sscanf(partial->c_str(), "sig %u %u %n", &type, &flag, &used) == 2 && used > 0) {
      std::string hex = partial->substr(size_t(used));
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
      VNetSignal sig{};
      sig.type = type;
      sig.flag = uint8_t(flag);
      size_t n = hex == "-" ? 0 : hex.size() / 2;
      if (n >= sizeof sig.text) n = sizeof sig.text - 1;
      for (size_t i = 0; i < n; i++) {
        unsigned v = 0;
        sscanf(hex.c_str() + 2 * i, "%2x", &v);
        sig.text[i] = char(v);
      }
      push(&sig);
    }
    partial->clear();
  }
  clearerr(in);
}

struct IceRun {
  SessionRun run;
  uint32_t hash;
};

int mode_ice(char** a) {
  IceRun ir{{uint8_t(atoi(a[1])), stdout}, 2166136261u};
  uint32_t ticks = uint32_t(strtoul(a[2], nullptr, 0));
  uint32_t size = uint32_t(strtoul(a[3], nullptr, 0));
  std::string turn = a[4];
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = ir.run.seat;
  c.delay = 2;
  c.redundancy = 3;
  c.session_id = kSession;
  c.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = session_sample;
  cb.publish = [](uint32_t tick, const VNetInputFrame* frames, int count, void* user) {
    auto* r = static_cast<IceRun*>(user);
    auto mix = [&](uint8_t b) { r->hash = (r->hash ^ b) * 16777619u; };
    for (int i = 0; i < 4; i++) mix(uint8_t(tick >> (8 * i)));
    for (int i = 0; i < count; i++)
      for (int b = 0; b < frames[i].length; b++) mix(frames[i].payload[b]);
  };
  cb.signal_out = ice_signal_out;
  cb.user = &ir;
  VNetSession* s = vnet_session_create(&c, &cb);
  if (!s) return 2;
  VNetIceConfig ic{};
  ic.bind_address = "127.0.0.1";
  ic.offerer = ir.run.seat == 0;
  ic.force_relay = uint8_t(atoi(a[5]));
  char turn_host[64] = {0};
  if (turn != "-") {
    uint16_t port = 0;
    if (vnet_os_parse_hostport(turn.c_str(), turn_host, sizeof turn_host, &port) != 0) return 2;
    ic.turn_host = turn_host;
    ic.turn_port = port;
    // The test coturn's account (tests/support/net_fixtures.h).
    ic.turn_user = "tarnwheel";
    ic.turn_password = "loopback-only";
  }
  FILE* in = fopen(a[0], "r");
  if (!in || vnet_session_start_ice(s, &ic) != 0) return 2;
  std::string partial;
  uint64_t deadline = vnet_os_monotonic_ms() + 120000;
  uint32_t admitted = 0;
  bool announced = false, begun = false, xfer_done = size == 0;
  std::string blob(size, '\0');
  uint32_t x = 0x1234567u;
  for (auto& ch : blob) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = char(x);
  }
  while (admitted < ticks || !xfer_done) {
    if (vnet_os_monotonic_ms() > deadline) return 3;
    read_signals(in, &partial, [&](const VNetSignal* g) { vnet_session_push_signal(s, g); });
    vnet_session_pump(s);
    if (!vnet_session_is_running(s)) {
      vnet_session_wait_recv(s, 1);
      continue;
    }
    if (!announced) {
      announced = true;
      printf("running\n");
    }
    if (admitted < ticks) {
      uint32_t tick = vnet_session_sim_tick(s);
      vnet_session_prepare_local_tip(s, tick);
      if (vnet_session_try_admit(s, tick)) {
        admitted++;
        vnet_session_advance(s);
        if (admitted == ticks) printf("lockstep %u %08x\n", admitted, ir.hash);
        continue;
      }
    } else {
      if (ir.run.seat == 0 && !begun) {
        if (vnet_session_state_begin(s, 2, 0, blob.data(), size) != 0) return 4;
        begun = true;
        printf("sha256 %s\n", sha256_hex(reinterpret_cast<const uint8_t*>(blob.data()), size).c_str());
      }
      const uint8_t* data = nullptr;
      uint32_t got = 0;
      if (vnet_session_state_take_ready(s, nullptr, nullptr, &data, &got)) {
        if (ir.run.seat != 0) printf("sha256 %s\n", sha256_hex(data, got).c_str());
        vnet_session_state_finish(s, 0);
        xfer_done = true;
      }
    }
    vnet_session_wait_recv(s, 1);
  }
  vnet_session_send_bye(s);
  uint64_t linger = vnet_os_monotonic_ms() + 5000;
  while (vnet_os_monotonic_ms() < linger && !vnet_session_peer_disconnected(s, 0)) {
    read_signals(in, &partial, [&](const VNetSignal* g) { vnet_session_push_signal(s, g); });
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 1);
  }
  VNetSessionStats st;
  vnet_session_get_stats(s, &st);
  printf("path %s\n", st.path);
  fclose(in);
  vnet_session_destroy(s);
  return 0;
}

int mode_icertt(char** a) {
  int seat = atoi(a[1]);
  std::string turn = a[2];
  VNetIceConfig ic{};
  ic.bind_address = "127.0.0.1";
  ic.offerer = seat == 0;
  char turn_host[64] = {0};
  if (turn != "-") {
    uint16_t port = 0;
    if (vnet_os_parse_hostport(turn.c_str(), turn_host, sizeof turn_host, &port) != 0) return 2;
    ic.turn_host = turn_host;
    ic.turn_port = port;
    ic.turn_user = "tarnwheel";
    ic.turn_password = "loopback-only";
  }
  FILE* in = fopen(a[0], "r");
  VNetIceRtt* r = nullptr;
  if (!in || vnet_ice_rtt_open(&r, &ic, [](const VNetSignal* s, void*) { ice_signal_out(s, nullptr); }, nullptr) != 0)
    return 2;
  std::string partial;
  uint64_t deadline = vnet_os_monotonic_ms() + 60000, linger = 0;
  while (vnet_os_monotonic_ms() < (linger ? linger : deadline)) {
    read_signals(in, &partial, [&](const VNetSignal* s) { vnet_ice_rtt_push_signal(r, s); });
    vnet_ice_rtt_pump(r);
    char path[16];
    vnet_ice_rtt_selected_path(r, path, sizeof path);
    if (!linger && vnet_ice_rtt_ms(r) >= 0) {
      printf("rtt %d path %s\n", vnet_ice_rtt_ms(r), path);
      linger = vnet_os_monotonic_ms() + 1500;
    }
    vnet_os_sleep_micros(2000);
  }
  vnet_ice_rtt_close(&r);
  fclose(in);
  return linger ? 0 : 3;
}

int mode_beacon(char** a, int n) {
  std::string role = a[0];
  VNetLanBeacon* b = nullptr;
  if (role == "publish" && n == 4) {
    if (vnet_lan_beacon_publish_open(&b, 0) != 0 || vnet_lan_beacon_publish_set(b, a[1], a[2], "peer") != 0) return 2;
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(atoi(a[3]));
    while (vnet_os_monotonic_ms() < end) {
      if (vnet_lan_beacon_publish_tick(b) != 0) printf("send failed\n");
      vnet_os_sleep_micros(20000);
    }
  } else if (role == "listen" && n == 3) {
    if (vnet_lan_beacon_listen_open(&b, uint16_t(atoi(a[1]))) != 0) return 2;
    printf("listening\n");
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(atoi(a[2]));
    int seen = 0;
    while (vnet_os_monotonic_ms() < end) {
      vnet_lan_beacon_listen_pump(b);
      VNetLanRoom room{};
      while (vnet_lan_beacon_get(b, seen, &room)) {
        printf("heard %s %s\n", room.room_name, room.endpoint);
        seen++;
      }
      vnet_os_sleep_micros(20000);
    }
  } else {
    return 64;
  }
  vnet_lan_beacon_close(&b);
  return 0;
}

int main(int argc, char** argv) {
  // Line by line, so a peer the test stops early has still said what it did.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recv" && argc == 4) return mode_recv(argv[2], atoi(argv[3]));
  if (mode == "send" && argc == 7)
    return mode_send(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  if (mode == "hubpeer" && argc == 6)
    return mode_hubpeer(argv[2], atoi(argv[3]), uint32_t(strtoul(argv[4], nullptr, 0)), atoi(argv[5]));
  if (mode == "enumerate" && argc == 2) return mode_enumerate();
  if (mode == "session" && argc == 10) return mode_session(argv + 2);
  if (mode == "xfer" && argc == 7) return mode_xfer(argv + 2);
  if (mode == "rbsched" && argc == 8) return mode_rbsched(argv + 2);
  if (mode == "ice" && argc == 8) return mode_ice(argv + 2);
  if (mode == "icertt" && argc == 5) return mode_icertt(argv + 2);
  if (mode == "beacon" && argc >= 3) return mode_beacon(argv + 2, argc - 2);
  fprintf(stderr, "usage: vnet_test_peer recv|send|hubpeer|enumerate|session|xfer|rbsched ...\n");
  return 64;
}
