// Datagram transport under a peer session: a LAN UDP socket talking to one
// peer (given, or learned: the session adopts the sender of the first
// message it accepts as a greeting, only from the expected host when one
// was named), a LAN relay hub
// that forwards each player's datagrams to the other players, or an external
// pipe whose operations the caller supplies. Received datagrams pass through
// the link simulator when the environment engages it (created on the first
// receive). Non-blocking; single-threaded.
//
// The hub admits only datagrams that decode under the session's magic and
// carry its session id (vnet_transport_set_session); it never registers the
// hub's own seat 0 from the network, and a registered seat keeps its
// address: a datagram claiming it from elsewhere is dropped and counted.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct VNetNetsim;
struct VNetTransportBatch;

constexpr int kVNetHubSeats = 8;

// External operations (kind 2). send: bytes sent or -1. recv: 0 with *length
// set (0 when nothing is there), non-zero on failure.
typedef int (*VNetTransportSendOp)(void* context, const uint8_t* data, size_t length);
typedef int (*VNetTransportRecvOp)(void* context, uint8_t* buffer, size_t capacity, size_t* length);

struct VNetTransport {
  int kind;  // 0 none, 1 LAN UDP, 2 external operations
  int socket;
  sockaddr_in peer;
  sockaddr_in pending_addr;
  uint8_t peer_known;
  uint8_t pending;
  uint8_t learn;
  uint8_t hub;
  uint8_t hub_seat_known[kVNetHubSeats];
  sockaddr_in hub_seat_addr[kVNetHubSeats];
  VNetTransportSendOp send_op;
  VNetTransportRecvOp recv_op;
  void* op_context;
  VNetNetsim* sim;
  uint8_t sim_tried;
  // The session's identity, kept across the starts (a start shuts down first).
  uint8_t identity_set;
  uint32_t magic;
  uint32_t session_id;
  // Hub datagrams dropped for claiming seat 0 or another seat's address.
  uint64_t hub_claims_dropped;
  // Datagrams of this session (magic and id) from other than the known peer.
  uint64_t foreign_dropped;
  // A learning transport adopts its peer only from this host (network
  // order) when one was named; kept across the starts like the identity.
  uint8_t expect_host_set;
  uint32_t expect_host;
  // Batched receive and held sends of a LAN socket (allocated on first use,
  // freed on shutdown).
  VNetTransportBatch* batch;
  int hold_sends;
};

void vnet_transport_init(VNetTransport* t);
void vnet_transport_shutdown(VNetTransport* t);
// Magic and session id the hub checks before it registers or forwards.
void vnet_transport_set_session(VNetTransport* t, uint32_t magic, uint32_t session_id);
int vnet_transport_start_lan(VNetTransport* t, const char* bind, const char* peer);
int vnet_transport_start_lan_hub(VNetTransport* t, const char* bind);
int vnet_transport_start_external(VNetTransport* t, VNetTransportSendOp send_op,
                                  VNetTransportRecvOp recv_op, void* context);
int vnet_transport_send(VNetTransport* t, const uint8_t* data, size_t length);
int vnet_transport_recv(VNetTransport* t, uint8_t* buffer, size_t capacity);
// The same, also giving the datagram's source (zero for external pipes).
int vnet_transport_recv_from(VNetTransport* t, uint8_t* buffer, size_t capacity, sockaddr_in* source);
// Held sends nest; the outermost release flushes. Only LAN sockets queue.
void vnet_transport_hold_sends(VNetTransport* t);
void vnet_transport_release_sends(VNetTransport* t);
void vnet_transport_flush(VNetTransport* t);
// 1 when received datagrams wait in the transport (a socket poll would not
// see them).
int vnet_transport_has_buffered(const VNetTransport* t);
void vnet_transport_accept_pending_peer(VNetTransport* t);
// Names the only host (an IPv4 text, any port) a learning transport may
// adopt as its peer; null or empty names none. 0 or -1.
int vnet_transport_expect_host(VNetTransport* t, const char* host);
// 1 while a LAN transport has no peer yet and learns it from the network.
int vnet_transport_learning(const VNetTransport* t);
// 1 when a datagram from `source` may make its sender the learned peer.
int vnet_transport_may_adopt(const VNetTransport* t, const sockaddr_in* source);
// The bound local address of a LAN transport; 0 or -1.
int vnet_transport_local_address(const VNetTransport* t, sockaddr_in* out);
