// The peer the network tests start as a second process. Each mode does one
// small job over the real library and reports on stdout, one line an event:
//
//   recv <bind> <ms>                  learning transport; prints "bound <port>",
//                                     then "got <seat> <tick> <value> <now>" for
//                                     each decoded datagram (the link simulator
//                                     engages from the environment)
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
//
// Every datagram uses the "VNET" magic and the session id 0x5E55 unless
// given.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "net/vnet_address.h"
#include "net/vnet_platform.h"
#include "net/vnet_protocol.h"
#include "disc/psx_sha256.h"
#include "net/vnet_session.h"
#include "net/vnet_transport.h"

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

int mode_recv(const char* bind, int ms) {
  VNetTransport t;
  vnet_transport_init(&t);
  if (vnet_transport_start_lan(&t, bind, nullptr) != 0 || print_bound(t) != 0) return 2;
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
  static VNetMsg msg;
  while (vnet_os_monotonic_ms() < end) {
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

}  // namespace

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
  fprintf(stderr, "usage: vnet_test_peer recv|send|hubpeer|enumerate|session|xfer ...\n");
  return 64;
}
