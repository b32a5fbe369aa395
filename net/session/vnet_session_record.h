// The peer session's record, shared by the session's modules (lifecycle and
// input exchange in vnet_session.cpp, state transfer, probes and side
// channels in vnet_session_side.cpp). Not part of the public interface.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "net/protocol/rbe_input_frame.h"
#include "net/protocol/vnet_protocol.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_rings.h"
#include "net/session/vnet_session.h"
#include "net/link/vnet_transport.h"

constexpr int kVNetSessionSeats = 8;
constexpr int kVNetWireSeats = 256;

struct VNetConfirmEntry {
  uint32_t tick;
  uint32_t hash;
  uint8_t valid;
};

// A fixed queue; entries leave oldest first.
template <typename T, int N>
struct VNetQueue {
  T items[N];
  int head;
  int count;
  // Full: the new entry is dropped (false).
  bool push(const T& v) {
    if (count == N) return false;
    items[(head + count) % N] = v;
    count++;
    return true;
  }
  // Full: the oldest entry is overwritten.
  void push_overwrite(const T& v) {
    if (count == N) {
      items[head] = v;
      head = (head + 1) % N;
      return;
    }
    push(v);
  }
  bool pop(T* out) {
    if (count == 0) return false;
    if (out) *out = items[head];
    head = (head + 1) % N;
    count--;
    return true;
  }
};

struct VNetRbSyncEntry {
  uint32_t epoch, v1, v2, v3;
  uint8_t seat, op, flags;
};
struct VNetSealRowsEntry {
  uint32_t epoch, base_tick, target_tick, first_row;
  uint8_t seat;
  uint16_t count;
  VNetSealRow rows[kVNetMaxSealRows];
};
struct VNetBaselineEntry {
  uint32_t epoch, load_tick, digest, ready, digest2, digest3;
};
struct VNetPostEntry {
  uint32_t epoch, target_tick, digest, digest2;
  uint8_t flag;
};
struct VNetFrameCommitEntry {
  uint32_t tick, value;
};
struct VNetSioEntry {
  uint8_t tag;
  uint32_t value;
  uint16_t half0, half1;
};

constexpr uint32_t kVNetMaxBlob = 8388608;
constexpr uint32_t kVNetChunkBits = 7490;

struct VNetTransfer {
  bool active, sending, ready;
  uint8_t kind, slot;
  uint32_t id, size, checksum;
  uint8_t* buf;
  uint32_t contiguous;  // receiver
  uint8_t bits[(kVNetChunkBits + 7) / 8];
  uint32_t acked, next;  // sender: acknowledged, next to send; receiver: last count acknowledged
  uint64_t start_ms, last_burst_ms, last_progress_ms, last_begin_ms, last_ack_sent_ms, last_log_ms;
  bool begin_sent;
  uint32_t logged_acked;
  uint32_t window, burst, timeout_ms;
  uint32_t learned_window, learned_burst;  // survive from one ICE transfer to the next
  uint32_t id_counter;
  uint32_t last_finished_id;
  uint32_t last_finished_size;  // received transfers only (0: not acknowledged again)
};

struct VNetProbe {
  bool active, prober, reply_received, pending, match;
  uint8_t kind, slot;
  uint32_t size, value;
  uint64_t last_sent_ms;
  // The guest's last answer, re-sent when the same probe arrives again.
  bool answered;
  uint8_t answered_match;
};

struct VNetSession {
  VNetSessionConfig cfg;
  VNetSessionCallbacks cb;
  // What the side traffic asks of the session core above it, set by
  // vnet_session_create: a receive pass while it drives a transfer, and the
  // hard resync a finished state transfer may ask for.
  void (*receive_pass)(VNetSession* s);
  void (*hard_resync)(VNetSession* s);
  VNetTransport transport;
  int state;

  // handshake
  uint8_t ready_seen[kVNetSessionSeats];
  bool ready_sent;
  bool start_sent;
  bool starter;
  bool observer;
  uint8_t wire_seat;
  uint64_t last_hello_ms;
  uint64_t last_ready_ms;

  // delay
  uint8_t committed_delay;
  bool delay_pending;
  uint8_t pending_delay;
  uint32_t pending_commit_tick;
  bool delay_sync_sent;
  uint64_t last_delay_sync_ms;

  // input exchange
  uint32_t sim_tick;
  uint32_t peer_ack_tick;
  uint32_t last_bundle_end;
  uint64_t last_bundle_ms;
  bool bundle_sent;
  uint16_t epoch;
  bool suppress_host;
  bool suppress_xfer;

  VNetConfirmEntry local_confirm[kVNetRingSlots];
  VNetConfirmEntry peer_confirm[kVNetRingSlots][kVNetSessionSeats];
  uint64_t confirm_sent_ms[kVNetRingSlots];
  // The tick each slot's send time belongs to: a slot is reused every
  // kVNetRingSlots ticks, faster than the resend pause when ticks run fast.
  uint32_t confirm_sent_tick[kVNetRingSlots];
  bool desync;
  uint32_t desync_tick;
  uint32_t desync_local_hash;
  uint32_t desync_remote_hash;
  uint64_t arrival_ms[kVNetSessionSeats][kVNetRingSlots];
  uint32_t arrival_tick[kVNetSessionSeats][kVNetRingSlots];

  // admission statistics
  uint32_t stall_code;
  uint32_t stall_count;
  uint32_t admitted;
  uint32_t stall_episodes;
  uint64_t stall_start_ms;
  uint32_t stall_ms;
  uint32_t stall_max_ms;

  // ICE (absent on LAN): start or restart time, first "completed" (0 before)
  VNetIceAgent* ice;
  uint64_t ice_start_ms;
  uint64_t ice_completed_ms;

  // liveness
  uint64_t created_ms;
  uint64_t last_peer_ms;
  bool bye_received;
  uint32_t msgs_received;
  uint32_t input_msgs_sent;

  // wire seat -> source address of its first accepted message (LAN)
  uint8_t seat_bound[kVNetWireSeats];
  sockaddr_in seat_addr[kVNetWireSeats];
  uint64_t forged_dropped;

  VNetInputRing local_ring;
  VNetInputRing remote_ring[kVNetSessionSeats];

  // state transfer, probes and side channels (vnet_session_side.cpp)
  VNetTransfer xfer;
  VNetProbe probe;
  int rb_peer_slot;
  VNetQueue<VNetRbSyncEntry, 8> q_rb_sync;
  VNetQueue<VNetSealRowsEntry, 8> q_seal_rows;
  VNetQueue<VNetBaselineEntry, 8> q_baseline;
  VNetQueue<VNetPostEntry, 8> q_post;
  VNetQueue<VNetFrameCommitEntry, 64> q_frame_commit;
  VNetQueue<uint32_t, 8> q_resolved;
  VNetQueue<VNetSioEntry, 32> q_sio;
  bool modset_received;
  char modset_text[kVNetMaxModsetText + 1];
  bool modset_ack_received;
  uint8_t modset_ack_flag;
  char modset_ack_text[kVNetMaxModsetAckText + 1];
};

// Shared between the session's modules.
inline uint64_t vnet_session_now(const VNetSession* s) {
  if (s->cb.clock) return s->cb.clock(s->cb.user);
  return vnet_os_monotonic_ms();
}
inline void vnet_session_send_raw(VNetSession* s, const uint8_t* data, int length) {
  if (length > 0) (void)vnet_transport_send(&s->transport, data, size_t(length));
}
void vnet_session_send_bundle(VNetSession* s, bool ignore_xfer_suppress);
// vnet_session_side.cpp
void vnet_session_side_receive(VNetSession* s, const VNetMsg& m);
void vnet_session_side_pump(VNetSession* s);
void vnet_session_side_release(VNetSession* s);
bool vnet_session_side_active(const VNetSession* s);
void vnet_session_side_stats(const VNetSession* s, VNetSessionStats* out);

