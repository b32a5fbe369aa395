// Datagram transport (see vnet_transport.h). State lives in the caller's
// VNetTransport; the link simulator and the batch buffers are owned by it
// from first use until shutdown. Invariant: in_next <= in_count; the send
// queue holds at most kSendSlots datagrams.
#include "net/link/vnet_transport.h"

#include <arpa/inet.h>

#include <new>
#include <string.h>
#include <sys/socket.h>

#include "net/link/vnet_netsim.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"

namespace {

constexpr int kRecvBuffer = 262144;
// Also the measure of a full batch: a read that returns fewer datagrams marks the socket as
// drained.
constexpr int kRecvSlots = 16;
constexpr int kRecvSlotBytes = 2048;
constexpr int kSendSlots = 32;

}  // namespace

// Received datagrams wait in slots in_next to in_count - 1, queued sends in slots 0 to out_count -
// 1. The arrays hold copies, so callers may reuse their buffers at once.
struct VNetTransportBatch {
  uint8_t in[kRecvSlots][kRecvSlotBytes];
  sockaddr_in in_from[kRecvSlots];
  int in_length[kRecvSlots];
  int in_count;
  int in_next;
  // The last kernel read returned fewer than a batch: the socket was empty.
  bool drained;
  uint8_t out[kSendSlots][kVNetMaxDatagram];
  sockaddr_in out_to[kSendSlots];
  int out_length[kSendSlots];
  int out_count;
};

namespace {

// Creates the batch on first need. It may return null when memory is short, and callers then use
// the socket directly.
VNetTransportBatch* batch_of(VNetTransport* t) {
  if (!t->batch) {
    t->batch = new (std::nothrow) VNetTransportBatch;
    if (t->batch) {
      // The allocation leaves the members uninitialised, so the counts must be set here before
      // anyone reads them.
      t->batch->in_count = t->batch->in_next = t->batch->out_count = 0;
      t->batch->drained = false;
    }
  }
  return t->batch;
}

// Hands the whole queue to the platform in order, then empties it whatever the outcome. Needs an
// open socket, so callers check kind or run only in LAN mode.
void flush_queue(VNetTransport* t) {
  VNetTransportBatch* b = t->batch;
  if (!b || b->out_count == 0) return;
  const uint8_t* data[kSendSlots];
  for (int i = 0; i < b->out_count; i++) data[i] = b->out[i];
  vnet_os_send_batch(t->socket, data, b->out_length, b->out_to, b->out_count);
  b->out_count = 0;
}

// sendto, or a queued copy while sends are held.
int send_to(VNetTransport* t, const uint8_t* data, size_t length, const sockaddr_in* to) {
  // A datagram too large for a slot is sent directly even while sends are held, and so ahead of
  // those already queued.
  VNetTransportBatch* b = t->hold_sends > 0 && length <= kVNetMaxDatagram ? batch_of(t) : nullptr;
  if (!b) return vnet_os_sendto(t->socket, data, length, to);
  // The 33rd datagram pushes out the first 32, even though sends are still held.
  if (b->out_count == kSendSlots) flush_queue(t);
  memcpy(b->out[b->out_count], data, length);
  b->out_length[b->out_count] = int(length);
  b->out_to[b->out_count] = *to;
  b->out_count++;
  // For a queued datagram the length means accepted, not yet sent.
  return int(length);
}

// One datagram from the LAN socket through the batch: length, 0 when nothing
// is there, -1 on a hard error.
int socket_read(VNetTransport* t, uint8_t* buf, size_t cap, sockaddr_in* from) {
  VNetTransportBatch* b = batch_of(t);
  if (!b) {
    int would_block = 0;
    int n = vnet_os_recvfrom(t->socket, buf, cap, from, &would_block);
    return n < 0 ? (would_block ? 0 : -1) : n;
  }
  if (b->in_next == b->in_count) {
    // Reports empty once without asking the kernel. After a batch of 5, calls one to five return
    // datagrams, the sixth returns 0 and the seventh reads the socket again.
    if (b->drained) {
      b->drained = false;
      return 0;
    }
    uint8_t* slots[kRecvSlots];
    for (int i = 0; i < kRecvSlots; i++) slots[i] = b->in[i];
    int would_block = 0;
    int n = vnet_os_recv_batch(t->socket, slots, kRecvSlotBytes, kRecvSlots, b->in_length, b->in_from, &would_block);
    b->in_next = b->in_count = 0;
    if (n < 0) return would_block ? 0 : -1;
    b->in_count = n;
    b->drained = n < kRecvSlots;
    if (n == 0) return 0;
  }
  int i = b->in_next++;
  size_t n = size_t(b->in_length[i]);
  // A datagram longer than the caller's buffer is cut to fit.
  if (n > cap) n = cap;
  memcpy(buf, b->in[i], n);
  *from = b->in_from[i];
  return int(n);
}

// Both sides are in network byte order, so no conversion is needed. The port counts: two programs
// on one machine are different peers.
bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Shutdown zeroes the whole struct, so session identity and expected host are saved around it.
// That lets them be set before a start call. Hold count, counters and learned peers do not
// survive.
void reset_keeping_identity(VNetTransport* t) {
  uint8_t identity_set = t->identity_set, expect_set = t->expect_host_set;
  uint32_t magic = t->magic, session_id = t->session_id, expect = t->expect_host;
  vnet_transport_shutdown(t);
  t->identity_set = identity_set;
  t->magic = magic;
  t->session_id = session_id;
  t->expect_host_set = expect_set;
  t->expect_host = expect;
}

// Accepts port 0, which is useful for binding; a caller that needs a real port must check
// port_out.
int resolve_text(const char* text, sockaddr_in* out, uint16_t* port_out) {
  char host[256];
  uint16_t port = 0;
  if (vnet_os_parse_hostport(text, host, sizeof host, &port) != 0) return -1;
  if (vnet_os_resolve_sockaddr(host, port, out) != 0) return -1;
  if (port_out) *port_out = port;
  return 0;
}

int bind_socket(VNetTransport* t, const char* bind_text) {
  // Runs before the bind text is checked, so a failed start still ends the earlier session.
  reset_keeping_identity(t);
  sockaddr_in local{};
  if (!bind_text || resolve_text(bind_text, &local, nullptr) != 0) return -1;
  int fd = vnet_os_socket_create_dgram();
  if (fd < 0) return -1;
  vnet_os_setsockopt_reuseaddr(fd, 1);
  vnet_os_setsockopt_recvbuf(fd, kRecvBuffer);
  if (vnet_os_bind(fd, &local) != 0 || vnet_os_set_nonblocking(fd) != 0) {
    vnet_os_socket_destroy(&fd);
    return -1;
  }
  t->socket = fd;
  // Set only once the socket is bound and non-blocking. Until then kind is 0, and send and receive
  // return -1.
  t->kind = 1;
  return 0;
}

// True only for a datagram that decodes under this session's magic and carries its id. Without an
// identity nothing qualifies.
bool of_this_session(const VNetTransport* t, const uint8_t* d, size_t n) {
  VNetMsg msg;
  return t->identity_set && vnet_proto_decode(d, n, t->magic, &msg) == 0 && msg.session_id == t->session_id;
}

// The hub's admission of one received datagram: true to deliver and forward.
bool hub_admit(VNetTransport* t, const uint8_t* d, size_t n, const sockaddr_in& from) {
  // Also keeps the read of byte 10 below in range. A hub without an identity admits nothing.
  if (n < 14 || !t->identity_set) return false;
  VNetMsg msg;
  if (vnet_proto_decode(d, n, t->magic, &msg) != 0 || msg.session_id != t->session_id) return false;
  if (msg.kind == VNET_MSG_START || msg.kind == VNET_MSG_DELAY_SYNC) {
    // These carry no seat; only a registered player may send them.
    for (int s = 1; s < kVNetHubSeats; s++)
      if (t->hub_seat_known[s] && same_addr(t->hub_seat_addr[s], from)) return true;
    return false;
  }
  uint8_t seat = d[10];
  if (seat == 0) {
    t->hub_claims_dropped++;  // the hub's own seat
    return false;
  }
  if (seat < kVNetHubSeats) {
    // A seat belongs to the first address that uses it. If seat 2 was taken from one port, the
    // same seat from another port is dropped and counted.
    if (t->hub_seat_known[seat]) {
      if (!same_addr(t->hub_seat_addr[seat], from)) {
        t->hub_claims_dropped++;
        return false;
      }
    } else {
      t->hub_seat_known[seat] = 1;
      t->hub_seat_addr[seat] = from;
      t->peer_known = 1;
    }
  }
  return true;
}

// Sends to each known seat except those at the sender's address: with seats 1, 2 and 3 known, a
// datagram from seat 2 goes to 1 and 3. It passes through send_to, so held sends are queued.
void hub_forward(VNetTransport* t, const uint8_t* d, size_t n, const sockaddr_in& from) {
  for (int s = 1; s < kVNetHubSeats; s++) {
    if (!t->hub_seat_known[s] || same_addr(t->hub_seat_addr[s], from)) continue;
    (void)send_to(t, d, n, &t->hub_seat_addr[s]);
  }
}

// One datagram from the socket or the external pipe: its length, 0 when
// nothing is there, -1 on a hard error. Hub forwarding and the peer filter
// happen here.
int read_one(VNetTransport* t, uint8_t* buf, size_t cap, sockaddr_in* from) {
  memset(from, 0, sizeof *from);
  // The external pipe gives no address, so from stays zero. A failing recv_op counts as nothing
  // waiting, not as an error.
  if (t->kind == 2) {
    size_t len = 0;
    if (!t->recv_op || t->recv_op(t->op_context, buf, cap, &len) != 0) return 0;
    return len > cap ? 0 : int(len);
  }
  // Rejected datagrams are skipped here, because returning 0 for one would tell the caller the
  // socket is empty.
  for (;;) {
    int n = socket_read(t, buf, cap, from);
    if (n <= 0) return n;
    if (t->hub) {
      if (!hub_admit(t, buf, size_t(n), *from)) continue;
      // Happens before the link simulator sees the datagram, so simulated delay and loss touch
      // only the hub's own copy.
      hub_forward(t, buf, size_t(n), *from);
      return n;
    }
    // Without a known peer each sender passes, which learning depends on. Strangers are dropped,
    // but counted only when they speak for this session.
    if (t->peer_known && !same_addr(*from, t->peer)) {
      if (of_this_session(t, buf, size_t(n))) t->foreign_dropped++;
      continue;
    }
    return n;
  }
}

// Records a candidate only. Until vnet_transport_accept_pending_peer is called, a later suitable
// sender replaces it.
void learn_from(VNetTransport* t, const sockaddr_in& from) {
  if (vnet_transport_may_adopt(t, &from)) {
    t->pending_addr = from;
    t->pending = 1;
  }
}

}  // namespace

// Releases nothing, so it is for fresh memory only. It must run before a start call, because that
// shuts down whatever the fields describe.
void vnet_transport_init(VNetTransport* t) {
  if (!t) return;
  memset(t, 0, sizeof *t);
  // Zero is a valid descriptor, so -1 marks a missing socket.
  t->socket = -1;
}

void vnet_transport_shutdown(VNetTransport* t) {
  if (!t) return;
  if (t->kind == 1) {
    // Queued sends need both the socket and the batch, so they go out before either is released.
    flush_queue(t);
    vnet_os_socket_destroy(&t->socket);
  }
  delete t->batch;
  vnet_netsim_destroy(t->sim);
  vnet_transport_init(t);
}

// Stays in force across start calls until vnet_transport_shutdown.
void vnet_transport_set_session(VNetTransport* t, uint32_t magic, uint32_t session_id) {
  if (!t) return;
  t->identity_set = 1;
  t->magic = magic;
  t->session_id = session_id;
}

// With a peer, only that address is heard from then on. With none, the transport goes into
// learning mode and cannot send until a peer is accepted.
int vnet_transport_start_lan(VNetTransport* t, const char* bind, const char* peer) {
  if (!t) return -1;
  if (bind_socket(t, bind) != 0) return -1;
  if (!peer || !*peer) {
    t->learn = 1;
    return 0;
  }
  uint16_t port = 0;
  if (resolve_text(peer, &t->peer, &port) != 0 || port == 0) {
    // Undoes the bind, so a bad peer text leaves no half-started transport.
    reset_keeping_identity(t);
    return -1;
  }
  t->peer_known = 1;
  return 0;
}

// Needs no peer: hub_admit registers players as their first datagrams arrive.
int vnet_transport_start_lan_hub(VNetTransport* t, const char* bind) {
  if (!t) return -1;
  if (bind_socket(t, bind) != 0) return -1;
  t->hub = 1;
  return 0;
}

int vnet_transport_start_external(VNetTransport* t, VNetTransportSendOp send_op,
                                  VNetTransportRecvOp recv_op, void* context) {
  // Checked before the reset, so bad arguments leave a running transport as it was.
  if (!t || !send_op || !recv_op) return -1;
  reset_keeping_identity(t);
  t->kind = 2;
  t->send_op = send_op;
  t->recv_op = recv_op;
  t->op_context = context;
  return 0;
}

int vnet_transport_send(VNetTransport* t, const uint8_t* data, size_t length) {
  if (!t || !data) return -1;
  if (t->kind == 2) return t->send_op ? t->send_op(t->op_context, data, length) : -1;
  if (t->kind != 1) return -1;
  if (t->hub) {
    // A hub returns the length of the last successful send, or 0 when no seat is known or no send
    // succeeds. One failing seat does not stop the others.
    int last = 0;
    for (int s = 1; s < kVNetHubSeats; s++) {
      if (!t->hub_seat_known[s]) continue;
      int n = send_to(t, data, length, &t->hub_seat_addr[s]);
      if (n >= 0) last = n;
    }
    return last;
  }
  if (!t->peer_known) return -1;
  return send_to(t, data, length, &t->peer);
}

// Holds nest: after two holds the first release only lowers the count, and the second flushes the
// queue.
void vnet_transport_hold_sends(VNetTransport* t) {
  if (t) t->hold_sends++;
}

void vnet_transport_release_sends(VNetTransport* t) {
  if (!t || t->hold_sends <= 0) return;
  if (--t->hold_sends == 0) vnet_transport_flush(t);
}

// Sends what is queued at once, even under a hold, and leaves the hold count alone.
void vnet_transport_flush(VNetTransport* t) {
  if (t && t->kind == 1) flush_queue(t);
}

// Tells of datagrams already taken from the kernel. Polling the socket would not show them, so a
// caller should ask here before it waits.
int vnet_transport_has_buffered(const VNetTransport* t) {
  return t && t->batch && t->batch->in_next < t->batch->in_count ? 1 : 0;
}

int vnet_transport_recv(VNetTransport* t, uint8_t* buffer, size_t capacity) {
  return vnet_transport_recv_from(t, buffer, capacity, nullptr);
}

int vnet_transport_recv_from(VNetTransport* t, uint8_t* buffer, size_t capacity, sockaddr_in* source) {
  if (source) memset(source, 0, sizeof *source);
  if (!t || !buffer || t->kind == 0) return -1;
  // The environment is consulted on the first receive after a start. The flag remembers a null
  // result too, so it is not read on each call.
  if (!t->sim_tried) {
    t->sim_tried = 1;
    t->sim = vnet_netsim_create();
  }
  sockaddr_in from{};
  // Learning happens on delivery, not arrival: a datagram the simulator drops cannot propose a
  // peer, and a held one does so when it comes due.
  auto delivered = [&](int n) {
    if (n > 0) {
      learn_from(t, from);
      if (source) *source = from;
    }
    return n;
  };
  if (!t->sim) return delivered(read_one(t, buffer, capacity, &from));
  vnet_netsim_heartbeat(t->sim);
  // Moves waiting datagrams into the simulator first, so each delay counts from the time of
  // reading, and looks for a due one when the source is empty.
  for (;;) {
    // Matches the largest size the simulator takes, so vnet_netsim_hold refuses only when its
    // queue is full.
    uint8_t scratch[kVNetMaxDatagram];
    int n = read_one(t, scratch, sizeof scratch, &from);
    if (n <= 0) {
      int r = delivered(vnet_netsim_due(t->sim, buffer, capacity, &from));
      // A due datagram is delivered before a hard socket error is reported.
      if (r > 0) return r;
      return n < 0 ? -1 : r;
    }
    if (vnet_netsim_hold(t->sim, scratch, size_t(n), &from)) continue;
    if (size_t(n) <= capacity) {
      memcpy(buffer, scratch, size_t(n));
      return delivered(n);
    }
    return delivered(vnet_netsim_due(t->sim, buffer, capacity, &from));
  }
}

void vnet_transport_accept_pending_peer(VNetTransport* t) {
  if (!t || !t->pending) return;
  t->peer = t->pending_addr;
  // Ends learning and turns on the peer filter in read_one.
  t->peer_known = 1;
  t->pending = 0;
}

int vnet_transport_expect_host(VNetTransport* t, const char* host) {
  if (!t) return -1;
  if (!host || !*host) {
    t->expect_host_set = 0;
    t->expect_host = 0;
    return 0;
  }
  in_addr a{};
  // Takes a numeric IPv4 address only; names are not resolved. A bad text leaves the earlier
  // expectation in place.
  if (inet_pton(AF_INET, host, &a) != 1) return -1;
  t->expect_host_set = 1;
  t->expect_host = a.s_addr;
  return 0;
}

int vnet_transport_learning(const VNetTransport* t) {
  return t && t->kind == 1 && !t->hub && t->learn && !t->peer_known ? 1 : 0;
}

int vnet_transport_may_adopt(const VNetTransport* t, const sockaddr_in* source) {
  if (!vnet_transport_learning(t) || !source) return 0;
  // Only the address is compared, so the expected host may send from any port.
  return !t->expect_host_set || source->sin_addr.s_addr == t->expect_host ? 1 : 0;
}

// Reports the address actually bound, including the port the system chose for a bind to port 0.
int vnet_transport_local_address(const VNetTransport* t, sockaddr_in* out) {
  if (!t || !out || t->kind != 1 || t->socket < 0) return -1;
  socklen_t len = sizeof *out;
  return getsockname(t->socket, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 0 : -1;
}
