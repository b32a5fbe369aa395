// Peer session: lifecycle, handshake, pump, delay changes, liveness, input
// exchange, confirmation and admission (see vnet_session.h).
//
// State: one VNetSession record per match holding the transport, the local
// ring and eight remote rings, the confirmation tables and the statistics.
// Invariants: state only moves 0 -> 1 -> 2 -> 3 (or 1 -> 3); a tick is
// published only when every occupied seat's input for it is present and
// every occupied remote seat confirmed the same resolved-input hash; the
// desync flag, once set, blocks admission until a hard resync. On a LAN
// transport each wire seat is bound to the source address of its first
// accepted message, so nobody else can speak for that seat; a learning host
// adopts its peer only from a greeting for a free player seat.
#include "net/session/vnet_session.h"

#include "net/session/vnet_session_record.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_rings.h"
#include "net/link/vnet_transport.h"

namespace {

// One latch for the whole process, shared by all sessions: the delay mismatch in on_hello is
// printed once, although a greeting peer repeats its HELLO about every 100 ms.
bool g_mismatch_printed = false;

uint64_t now_ms(const VNetSession* s) { return vnet_session_now(s); }

// Several timestamps use 0 for "never happened", so a clock reading of 0 is stored as 1 to stay
// distinguishable from that.
uint64_t nonzero(uint64_t t) { return t ? t : 1; }

// The ICE agent as the transport's datagram operations.
int ice_send(void* context, const uint8_t* data, size_t length) {
  return vnet_ice_agent_send(static_cast<VNetIceAgent*>(context), data, length);
}

int ice_recv(void* context, uint8_t* buffer, size_t capacity, size_t* length) {
  *length = 0;
  size_t n = 0;
  // A failed agent receive is passed on as success with zero length, so the caller sees an empty
  // queue and not an error.
  if (vnet_ice_agent_recv(static_cast<VNetIceAgent*>(context), buffer, capacity, &n) == 0) *length = n;
  return 0;
}

// The user pointer is the session that vnet_session_start_ice handed to the agent. The signal_out
// callback is optional, so signals are dropped without it.
void ice_signal_sink(const VNetSignal* signal, void* user) {
  auto* s = static_cast<VNetSession*>(user);
  if (s->cb.signal_out) s->cb.signal_out(signal, s->cb.user);
}

// Before the match runs: when the direct path stalls, fails, or connects
// but stays silent, restart the agent relay-only (once).
void relay_fallback(VNetSession* s) {
  // Nothing to do if the restart already happened, the agent is relay-only anyway, or there is no
  // TURN server to relay through.
  if (vnet_ice_agent_relay_fallback_done(s->ice) || vnet_ice_agent_is_force_relay(s->ice) ||
      !vnet_ice_agent_has_turn(s->ice))
    return;
  VNetIceFallbackLimits limits = vnet_ice_fallback_limits_from_env();
  if (limits.disabled) return;
  char path[16];
  vnet_ice_agent_selected_info(s->ice, path, sizeof path, nullptr, 0, nullptr, 0);
  VNetIceFallbackInput in{};
  in.state = vnet_ice_agent_state(s->ice);
  in.now_ms = now_ms(s);
  in.start_ms = s->ice_start_ms;
  in.completed_ms = s->ice_completed_ms;
  // One accepted message proves that the path carries traffic; this is how a connected but silent
  // path is told from a working one.
  in.peer_heard = s->msgs_received != 0;
  in.remote_only_private = vnet_ice_agent_remote_only_private(s->ice) != 0;
  in.path = path;
  if (!vnet_ice_fallback_decide(limits, in)) return;
  // Serves only the log line below; the decision itself was made from the limits above.
  uint64_t early = limits.private_ms < limits.stall_ms ? limits.private_ms : limits.stall_ms;
  if (in.remote_only_private)
    printf("vnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both sides can "
           "gather typ relay (early=%llums stall=%llums)\n",
           static_cast<unsigned long long>(early), static_cast<unsigned long long>(limits.stall_ms));
  else
    printf("vnet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n",
           static_cast<unsigned long long>(limits.stall_ms));
  fflush(stdout);
  if (vnet_ice_agent_restart_force_relay(s->ice) != 0) return;
  // The stall clock starts again for the new attempt. State goes back to 0, even from 1 or 2, so
  // that vnet_session_pump waits for the agent to connect again and then restarts the greetings.
  s->ice_start_ms = now_ms(s);
  s->ice_completed_ms = 0;
  s->state = 0;
}

// A configured mask of 0 means that all seats are taken: with 3 seats the result is (1 << 3) - 1,
// binary 111.
uint32_t effective_mask(const VNetSession* s) {
  return s->cfg.seat_mask ? s->cfg.seat_mask : ((1u << s->cfg.seats) - 1u);
}

// The range is checked before the shift, so a negative seat or one at or above the seat count is
// simply not occupied.
bool occupied(const VNetSession* s, int seat) {
  return seat >= 0 && seat < s->cfg.seats && (effective_mask(s) >> seat & 1u);
}

// An observer has no local seat, so for it all occupied seats count as remote.
bool is_local(const VNetSession* s, int seat) { return !s->observer && seat == s->cfg.local_seat; }

// An occupied seat other than the local player's.
bool occupied_remote(const VNetSession* s, int seat) { return occupied(s, seat) && !is_local(s, seat); }

void send(VNetSession* s, const uint8_t* d, int n) { vnet_session_send_raw(s, d, n); }

// The greeting carries the committed delay; on_hello takes it over when it comes from seat 0.
void send_hello(VNetSession* s) {
  uint8_t b[32];
  send(s, b, vnet_proto_encode_hello(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, s->cfg.seats,
                                     s->committed_delay));
}

void send_start(VNetSession* s) {
  uint8_t b[32];
  send(s, b, vnet_proto_encode_start(b, sizeof b, s->cfg.magic, s->cfg.session_id, 0));
}

void send_delay_sync(VNetSession* s) {
  uint8_t b[32];
  send(s, b, vnet_proto_encode_delay_sync(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->pending_delay,
                                          s->pending_commit_tick));
  s->delay_sync_sent = true;
  // The pump reads this time to repeat the message every 50 ms while the change is pending, since
  // a single datagram may be lost.
  s->last_delay_sync_ms = now_ms(s);
}

// The configured and the committed delay are kept equal; change them through here.
void adopt_delay(VNetSession* s, uint8_t d) {
  s->committed_delay = d;
  s->cfg.delay = d;
}

void commit_due_delay(VNetSession* s) {
  // The test is >= and not == because vnet_session_set_sim_tick can jump past the commit tick.
  if (s->delay_pending && s->sim_tick >= s->pending_commit_tick) {
    adopt_delay(s, s->pending_delay);
    s->delay_pending = false;
  }
}

// Empty valid frames for ticks 0 .. D-1 the local ring lacks.
void prime_local(VNetSession* s) {
  // Input sampled at tick t is stored for t + D, so the first D ticks never get a sample. With a
  // delay of 3, sampling at tick 0 fills tick 3, and ticks 0, 1 and 2 need these blanks or the
  // match could not begin.
  for (uint32_t t = 0; t < s->committed_delay; t++) {
    if (vnet_ring_get(&s->local_ring, t, nullptr)) continue;
    VNetInputFrame f{};
    f.tick = t;
    f.valid = 1;
    vnet_ring_store(&s->local_ring, &f);
  }
}

// Resolved frames of tick t for seats 0 .. seats-1; false when an occupied
// seat's input is missing.
bool resolve(const VNetSession* s, uint32_t t, VNetInputFrame* frames) {
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    VNetInputFrame& f = frames[seat];
    if (is_local(s, seat)) {
      if (!vnet_ring_get(&s->local_ring, t, &f)) return false;
    } else if (occupied(s, seat)) {
      if (!vnet_ring_get(&s->remote_ring[seat], t, &f)) return false;
    } else {
      // An empty seat yields the same zeroed frame on each side, so it cannot make the hashes
      // differ.
      memset(&f, 0, sizeof f);
      f.tick = t;
      f.valid = 1;
    }
  }
  return true;
}

// The bytes are laid out by hand: the tick with its low byte first, then for each seat a length
// byte, a zero byte and the payload. Tick 0x0102 becomes 02 01 00 00. All peers must build
// identical bytes, so hashing the structs directly, with their padding and host byte order, would
// not do.
uint32_t resolved_hash(const VNetSession* s, uint32_t t, const VNetInputFrame* frames) {
  uint8_t buf[4 + kVNetSessionSeats * (2 + kVNetMaxFramePayload)];
  size_t n = 0;
  for (int i = 0; i < 4; i++) buf[n++] = uint8_t(t >> (8 * i));
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    uint8_t len = uint8_t(frames[seat].length > kVNetMaxFramePayload ? kVNetMaxFramePayload : frames[seat].length);
    buf[n++] = len;
    buf[n++] = 0;
    memcpy(buf + n, frames[seat].payload, len);
    n += len;
  }
  return vnet_checksum(buf, n);
}

// A later mismatch overwrites an earlier one, so the recorded tick and hashes describe the latest
// one found.
void set_desync(VNetSession* s, uint32_t tick, uint32_t local_hash, uint32_t remote_hash) {
  s->desync = true;
  s->desync_tick = tick;
  s->desync_local_hash = local_hash;
  s->desync_remote_hash = remote_hash;
}

void send_confirm(VNetSession* s, uint32_t tick, uint32_t hash) {
  uint8_t b[32];
  send(s, b, vnet_proto_encode_input_confirm(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, s->epoch,
                                             tick, hash));
  s->confirm_sent_ms[tick % kVNetRingSlots] = nonzero(now_ms(s));
  // Ticks t and t + kVNetRingSlots share a slot. Keeping the tick beside the time lets
  // confirm_sent_at tell whether the time belongs to the tick asked for.
  s->confirm_sent_tick[tick % kVNetRingSlots] = tick;
}

// When this tick's confirm last went out; 0 if never.
uint64_t confirm_sent_at(const VNetSession* s, uint32_t t) {
  uint32_t slot = t % kVNetRingSlots;
  return s->confirm_sent_tick[slot] == t ? s->confirm_sent_ms[slot] : 0;
}

// Resolves and hashes tick t, records the hash and sends it to the peer. Returns 1 when the
// confirm is out, and 0 when an input is missing or a peer's hash disagrees; callers tell the two
// apart by the desync flag.
int prepare_confirm(VNetSession* s, uint32_t t) {
  VNetInputFrame frames[kVNetSessionSeats];
  if (!resolve(s, t, frames)) return 0;
  uint32_t hash = resolved_hash(s, t, frames);
  VNetConfirmEntry& mine = s->local_confirm[t % kVNetRingSlots];
  mine = {t, hash, 1};
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    if (!occupied_remote(s, seat)) continue;
    // A peer's confirm may arrive before this side has all inputs for the tick. That case is
    // compared here; on_confirm covers the opposite order.
    const VNetConfirmEntry& p = s->peer_confirm[t % kVNetRingSlots][seat];
    if (p.valid && p.tick == t && p.hash != hash) {
      set_desync(s, t, hash, p.hash);
      return 0;
    }
  }
  uint64_t sent = confirm_sent_at(s, t);
  // A confirm sent less than 16 ms ago counts as done: sent at 100 and asked again at 110, nothing
  // goes out and the result is still 1.
  if (sent && now_ms(s) - sent < 16) return 1;
  send_confirm(s, t, hash);
  return 1;
}

// Walks from w ticks before `from` up to `to`. Hashes already recorded are sent again to peers
// that seem to need them; missing ones are worked out only when `compute` is set.
void refresh_confirm_window(VNetSession* s, uint32_t from, uint32_t to, bool compute) {
  // With a delay of 3 and a redundancy of 4, w is 15 and is raised to 16; for `from` 100 the walk
  // then starts at tick 84.
  uint32_t w = uint32_t(s->committed_delay) + s->cfg.redundancy + 8;
  if (w < 16) w = 16;
  if (w > 64) w = 64;
  uint32_t start = 0;
  if (w < from) {
    start = from - w;
    if (to < start) to = start;
  }
  // At most one lap of the ring, so that no slot is visited for two different ticks.
  if (to - start >= kVNetRingSlots) to = start + kVNetRingSlots - 1;
  // The lowest of the occupied remote seats' highest ticks, once per call.
  bool any_remote = false;
  uint32_t lowest_high = 0xFFFFFFFFu;
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    if (!occupied_remote(s, seat)) continue;
    any_remote = true;
    uint32_t h = vnet_ring_highest_valid(&s->remote_ring[seat]);
    if (h < lowest_high) lowest_high = h;
  }
  for (uint32_t n = start;; n++) {
    const VNetConfirmEntry& mine = s->local_confirm[n % kVNetRingSlots];
    if (mine.valid && mine.tick == n) {
      // A peer at tick p has sent input up to p + delay. With a delay of 3 and n = 10, a highest
      // tick of 13 means the peer may still be at tick 10 and need this confirm; 14 means it has
      // moved on.
      bool peer_waiting = any_remote && lowest_high <= n + s->committed_delay;
      uint64_t sent = confirm_sent_at(s, n);
      if (peer_waiting && (sent == 0 || now_ms(s) - sent > 15)) send_confirm(s, n, mine.hash);
    } else if (compute) {
      prepare_confirm(s, n);
    }
    // Leaving at the bottom, after the last tick was handled, also ends the loop when `to` is the
    // largest 32-bit value, where a `n <= to` test would never fail.
    if (n == to) break;
  }
}

// The tick this side acknowledges to its peer: the last one before the
// first tick still missing from the seat's ring, looking from the oldest
// tick this side may still need (what a running session takes without
// question, and no more than the 64 ticks a bundle reaches back), not the
// highest tick held. With the highest, a datagram lost below the peer's
// newest ticks, once out of the bundles' redundancy, was never sent again
// and the match waited for that tick until it timed out.
uint32_t acknowledged_tick(const VNetSession* s, int seat) {
  const VNetInputRing& ring = s->remote_ring[seat];
  const uint32_t high = vnet_ring_highest_valid(&ring);
  // With 100 as the highest tick held, the search for a gap starts at 37.
  uint32_t lo = high >= 63 ? high - 63 : 0;
  if (s->state == 3) {
    // A running session does not need ticks older than W before its own: at tick 100 with a
    // redundancy of 4, W is 12 and gaps below 88 are ignored.
    const uint32_t W = uint32_t(s->cfg.redundancy) + 8;
    const uint32_t need = s->sim_tick >= W ? s->sim_tick - W : 0;
    if (need > lo) lo = need;
  }
  // With 100 as the highest and 95 missing the answer is 94, so the peer resends from 95. A gap at
  // tick 0 gives 0, which send_bundle reads as "nothing confirmed yet".
  for (uint32_t t = lo; t < high; t++)
    if (!vnet_ring_get(&ring, t, nullptr)) return t ? t - 1 : 0;
  return high;
}

void send_bundle(VNetSession* s, bool ignore_xfer_suppress) {
  // An observer has no input to send. `ignore_xfer_suppress` lifts only the transfer's hold; the
  // host's own hold still applies.
  if (s->observer || s->state != 3 || s->suppress_host || (s->suppress_xfer && !ignore_xfer_suppress)) return;
  const uint32_t d = s->committed_delay;
  const uint32_t end = s->sim_tick + d;
  uint64_t now = now_ms(s);
  // The same range is not repeated within 15 ms, which lets callers ask for a bundle freely; once
  // the end tick moves, the bundle goes out at once.
  if (s->bundle_sent && s->last_bundle_end == end && now - s->last_bundle_ms <= 15) return;
  // The window covers at least the ticks from sim_tick to sim_tick + d. At tick 100 with a delay
  // of 3 and a redundancy of 8, end is 103 and first is 96.
  uint32_t window = s->cfg.redundancy ? s->cfg.redundancy : 1;
  if (window < d + 1) window = d + 1;
  uint32_t first = end + 1 >= window ? end + 1 - window : 0;
  if (s->peer_ack_tick < end) {
    // An acknowledged tick of 0 is also what a peer holding nothing sends:
    // tick 0 is resent until the peer acknowledges a later one, or a lost
    // first datagram would leave the peer waiting for tick 0 for good.
    uint32_t resume = s->peer_ack_tick ? s->peer_ack_tick + 1 : 0;
    // A peer far behind gets only the newest 64 ticks: with end 200 and acknowledged tick 100,
    // resume is 137.
    if (end + 1 > 64 && end >= s->peer_ack_tick + 65) resume = end - 63;
    // The acknowledgement can only widen the bundle. If first is 96 and the peer acknowledged 90,
    // the bundle starts at 91; an acknowledgement of 99 leaves the redundant ticks in.
    if (resume < first) first = resume;
  }
  // Ticks near the top of the 32-bit range wrap; a bundle never spans more
  // than the ring holds.
  if (end - first >= kVNetRingSlots) first = end - (kVNetRingSlots - 1);
  // A message has room for one acknowledgement, which describes the seat after the local one; with
  // two seats that is the other player.
  uint32_t ack = acknowledged_tick(s, (s->cfg.local_seat + 1) % s->cfg.seats);
  VNetInputFrame frames[kVNetMaxInputFrames];
  int count = 0;
  bool any = false;
  // Sends the gathered frames as one message and empties the batch. A long range thus becomes
  // several messages with the same acknowledgement.
  auto flush = [&] {
    if (!count) return;
    uint8_t b[kVNetMaxDatagram];
    int n = vnet_proto_encode_input(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, s->epoch, ack,
                                    frames, count);
    if (n > 0) {
      send(s, b, n);
      s->input_msgs_sent++;
      any = true;
    }
    count = 0;
  };
  for (uint32_t t = first;; t++) {
    // A tick missing from the ring is skipped: count stays put, and the next frame found takes its
    // place in the batch.
    if (vnet_ring_get(&s->local_ring, t, &frames[count])) {
      if (frames[count].length > kVNetMaxFramePayload) frames[count].length = kVNetMaxFramePayload;
      if (++count == kVNetMaxInputFrames) flush();
    }
    if (t == end) break;
  }
  flush();
  // Only a real send arms the repeat limit above; otherwise a bundle that sent nothing would hold
  // back the next attempt.
  if (any) {
    s->last_bundle_end = end;
    s->last_bundle_ms = now;
    s->bundle_sent = true;
  }
}

void on_input(VNetSession* s, const VNetMsg& m) {
  // A hard resync restarts ticks at 0, so input from an earlier epoch would be filed under ticks
  // of the new one.
  if (m.resync_epoch != s->epoch) return;
  int seat = m.sender_seat;
  if (seat < s->cfg.seats && !is_local(s, seat)) {
    VNetInputRing& ring = s->remote_ring[seat];
    const uint32_t S = s->sim_tick, D = s->committed_delay, W = uint32_t(s->cfg.redundancy) + 8;
    for (int i = 0; i < m.frame_count; i++) {
      uint32_t t = m.frames[i].tick;
      bool take = true;
      if (s->state == 3) {
        // The normal window while running: at tick 100 with D = 3 and W = 12, ticks 88 to 115 are
        // taken. When W is at least S, there is no lower bound.
        take = t <= S + D + W && (W >= S || t >= S - W);
        if (!take) {
          // Ticks above the window are refused. An older one is taken only if the ring holds
          // nothing at or above it and it lies within 64 ticks of S: at S = 100, tick 60 passes
          // when the highest held is below 60, and tick 30 does not.
          if (vnet_ring_highest_valid(&ring) >= t || t > S + D + W)
            take = false;
          else
            take = S <= 64 || t + 64 >= S;
        }
      }
      // The first copy wins. Bundles repeat ticks, and a repeat must neither replace an input
      // already used in a hash nor renew its arrival time.
      if (!take || vnet_ring_get(&ring, t, nullptr)) continue;
      VNetInputFrame f = m.frames[i];
      f.valid = 1;
      vnet_ring_store(&ring, &f);
      s->arrival_ms[seat][t % kVNetRingSlots] = nonzero(now_ms(s));
      s->arrival_tick[seat][t % kVNetRingSlots] = t;
    }
  }
  // Datagrams may arrive out of order, so an older acknowledgement must not lower the value.
  if (m.ack_tick > s->peer_ack_tick) s->peer_ack_tick = m.ack_tick;
}

void on_confirm(VNetSession* s, const VNetMsg& m) {
  // The seat is checked because it indexes the confirm table below.
  if (m.resync_epoch != s->epoch || m.sender_seat >= s->cfg.seats) return;
  uint32_t t = m.confirm_tick;
  // Stored even when this side has no hash for the tick yet; prepare_confirm and
  // vnet_session_try_admit look it up later.
  s->peer_confirm[t % kVNetRingSlots][m.sender_seat] = {t, m.confirm_hash, 1};
  const VNetConfirmEntry& mine = s->local_confirm[t % kVNetRingSlots];
  if (mine.valid && mine.tick == t && mine.hash != m.confirm_hash) set_desync(s, t, mine.hash, m.confirm_hash);
}

void on_hello(VNetSession* s, const VNetMsg& m) {
  if (m.seat_count != s->cfg.seats) return;
  // From state 2 on the pump stops its regular HELLO but goes on sending READY.
  if (s->state == 1) s->state = 2;
  // Seat 0 decides the delay: it never takes one from others, and the others, observers included,
  // take it from seat 0 alone.
  if (s->cfg.local_seat == 0 || m.sender_seat != 0) return;
  uint8_t d = m.delay;
  if (d < 2 || d > 20 || d == s->committed_delay) return;
  // Before the match runs, a larger delay needs more blank ticks, hence the priming. After tick 0,
  // a new delay goes through DELAY_SYNC, which names the tick where it takes effect.
  if (s->state != 3) {
    adopt_delay(s, d);
    prime_local(s);
  } else if (s->sim_tick == 0) {
    adopt_delay(s, d);
  } else if (!g_mismatch_printed) {
    g_mismatch_printed = true;
    fprintf(stderr, "vantle-net: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
            unsigned(s->committed_delay), unsigned(d));
    fflush(stderr);
  }
}

void on_start(VNetSession* s, const VNetMsg& m) {
  // The starter repeats START for each late READY or HELLO; a second one must not set the tick
  // back in a running match.
  if (s->state == 3) return;
  s->state = 3;
  s->sim_tick = m.start_tick;
  // Primed before sending, so the blank opening ticks are already in the first bundle.
  prime_local(s);
  send_bundle(s, false);
}

void on_delay_sync(VNetSession* s, const VNetMsg& m) {
  // A delay the ring cannot hold (or one no request could make) is refused.
  if (m.delay > 20) return;
  // With nothing running, or with the commit tick already reached, the delay applies at once.
  // Otherwise it is parked, and commit_due_delay applies it when sim_tick gets there.
  if (s->state != 3 || s->sim_tick >= m.commit_tick) {
    adopt_delay(s, m.delay);
    s->delay_pending = false;
  } else {
    // The flag also makes this side's pump send DELAY_SYNC until the change is committed.
    s->delay_pending = true;
    s->pending_delay = m.delay;
    s->pending_commit_tick = m.commit_tick;
  }
}

bool same_source(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// False for a message that claims a wire seat bound to another address (or
// the local wire seat) on a LAN transport.
bool seat_source_ok(VNetSession* s, const VNetMsg& m, const sockaddr_in& from) {
  // START and DELAY_SYNC carry no sender seat, so there is nothing to compare, and only transport
  // kind 1 (LAN) is held to source addresses.
  if (s->transport.kind != 1 || m.kind == VNET_MSG_START || m.kind == VNET_MSG_DELAY_SYNC) return true;
  int seat = m.sender_seat;
  if (seat == s->wire_seat) {
    s->forged_dropped++;
    return false;
  }
  // This check has a side effect: the first message for a seat binds it to the sender's address
  // and port.
  if (!s->seat_bound[seat]) {
    s->seat_bound[seat] = 1;
    s->seat_addr[seat] = from;
    return true;
  }
  if (same_source(s->seat_addr[seat], from)) return true;
  s->forged_dropped++;
  return false;
}

// While a LAN host still learns its peer, the only message that may name
// it is a well-formed greeting (HELLO with our seat count, or READY) from a
// player seat below `seats` that nobody holds yet, sent from the expected
// host when the lobby named one. Anything else would let a third party who
// guessed the session id take the seat or stall the handshake.
bool adoptable(const VNetSession* s, const VNetMsg& m, const sockaddr_in& from) {
  if (!vnet_transport_may_adopt(&s->transport, &from)) return false;
  if (m.kind == VNET_MSG_HELLO) {
    if (m.seat_count != s->cfg.seats) return false;
  } else if (m.kind != VNET_MSG_READY) {
    return false;
  }
  int seat = m.sender_seat;
  return seat < s->cfg.seats && seat != s->wire_seat && !is_local(s, seat) && !s->seat_bound[seat];
}

void receive(VNetSession* s) {
  // Each datagram overwrites it, so a handler must copy what it wants to keep.
  static VNetMsg msg;  // large; the session runs on one thread
  // What was queued goes out before reading: a reply can only come to it.
  vnet_transport_flush(&s->transport);
  // The limit bounds the work of one call; datagrams beyond it wait for a later one. An active
  // transfer raises it from 64 to 512.
  int limit = s->xfer.active ? 512 : 64;
  for (int i = 0; i < limit; i++) {
    uint8_t buf[kVNetMaxDatagram];
    sockaddr_in from{};
    int n = vnet_transport_recv_from(&s->transport, buf, sizeof buf, &from);
    if (n <= 0) break;
    // An undecodable datagram or one from another session is skipped, not treated as the end of
    // the queue, but it counts towards the limit.
    if (vnet_proto_decode(buf, size_t(n), s->cfg.magic, &msg) != 0 || msg.session_id != s->cfg.session_id) continue;
    // Must come before seat_source_ok, which binds a free seat as it checks. The other way round,
    // a refused sender would already hold the seat, and adoptable would turn down even a proper
    // greeting because the seat is bound.
    if (vnet_transport_learning(&s->transport) && !adoptable(s, msg, from)) {
      s->forged_dropped++;
      continue;
    }
    if (!seat_source_ok(s, msg, from)) continue;
    // Reached only after both checks passed, so a refused message cannot settle who the peer is.
    vnet_transport_accept_pending_peer(&s->transport);
    // An accepted message of whatever kind counts as a sign of life.
    s->last_peer_ms = nonzero(now_ms(s));
    s->msgs_received++;
    switch (msg.kind) {
      case VNET_MSG_HELLO:
        on_hello(s, msg);
        break;
      case VNET_MSG_READY:
        // An observer's wire seat may lie at or above the seat count; its READY then has no entry
        // here and does not hold up the start.
        if (msg.sender_seat < s->cfg.seats) s->ready_seen[msg.sender_seat] = 1;
        break;
      case VNET_MSG_START: on_start(s, msg); break;
      case VNET_MSG_INPUT: on_input(s, msg); break;
      case VNET_MSG_INPUT_CONFIRM: on_confirm(s, msg); break;
      case VNET_MSG_DELAY_SYNC: on_delay_sync(s, msg); break;
      case VNET_MSG_BYE:
        if (msg.sender_seat != s->wire_seat) s->bye_received = true;
        break;
      default: vnet_session_side_receive(s, msg); break;
    }
    // A peer that missed START keeps announcing itself: answer it again.
    if ((msg.kind == VNET_MSG_READY || msg.kind == VNET_MSG_HELLO) && s->starter && s->start_sent &&
        occupied(s, msg.sender_seat)) {
      // HELLO goes first so that the peer knows the delay when on_start primes its ring.
      send_hello(s);
      send_start(s);
    }
  }
}

// Sends made inside one public call leave together at its end (one system
// call for an INPUT bundle and its confirm).
struct HeldSends {
  VNetTransport* t;
  explicit HeldSends(VNetSession* s) : t(&s->transport) { vnet_transport_hold_sends(t); }
  // Runs on each return path, so the early stalls in vnet_session_try_admit also send what they
  // queued.
  ~HeldSends() { vnet_transport_release_sends(t); }
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;
};

// Returns 0 so that vnet_session_try_admit can return it directly. Refusals in a row form one
// episode: three of them followed by an admission add 1 to stall_episodes, while stall_count
// reaches 3 and is reset.
uint32_t stall(VNetSession* s, uint32_t code) {
  if (s->stall_count == 0) s->stall_episodes++;
  s->stall_count++;
  uint64_t now = now_ms(s);
  if (s->stall_start_ms == 0) s->stall_start_ms = nonzero(now);
  s->stall_ms = now > s->stall_start_ms ? uint32_t(now - s->stall_start_ms) : 0;
  if (s->stall_ms > s->stall_max_ms) s->stall_max_ms = s->stall_ms;
  s->stall_code = code;
  return 0;
}

}  // namespace

void vnet_session_send_bundle(VNetSession* s, bool ignore_xfer_suppress) { send_bundle(s, ignore_xfer_suppress); }

const char* vnet_version_string() { return "0.1.0"; }

const char* vnet_admit_stall_name(uint32_t code) {
  // Indexed by stall code, so the order must match the VNET_STALL_ values.
  static const char* const names[] = {"ok",           "not_running",      "state_xfer",        "sim_mismatch",
                                      "desync",       "wait_local_input", "wait_remote_input", "wait_confirm"};
  return code < 8 ? names[code] : "unknown";
}

VNetSession* vnet_session_create(const VNetSessionConfig* config, const VNetSessionCallbacks* callbacks) {
  // Sampling and publishing are called without a null check later, so both are required here;
  // signal_out may be left out.
  if (!config || !callbacks || !callbacks->sample_local || !callbacks->publish) return nullptr;
  // A local seat equal to the seat count is allowed and makes the session an observer.
  if (config->seats < 2 || config->seats > kVNetSessionSeats || config->local_seat > config->seats) return nullptr;
  bool observer = config->local_seat == config->seats;
  // An observer must not speak on the wire as a player: with 2 seats, a relay seat of 1 is
  // refused, while 0 (none given) and 2 pass.
  if (observer && config->relay_seat != 0 && config->relay_seat < config->seats) return nullptr;
  VNetSession* s = new (std::nothrow) VNetSession;
  if (!s) return nullptr;
  // Zero is the starting value of flags, counters and timestamps, where it means "never"; only the
  // fields that differ need setting below.
  memset(s, 0, sizeof *s);
  s->cfg = *config;
  s->cb = *callbacks;
  // receive is local to this file, so the pointer in the record is how other code holding the
  // session can run a receive pass.
  s->receive_pass = receive;
  s->hard_resync = vnet_session_hard_resync;
  s->observer = observer;
  if (observer) {
    s->wire_seat = config->relay_seat ? config->relay_seat : config->seats;
  } else {
    s->wire_seat = config->relay_seat ? config->relay_seat : config->local_seat;
    // Seat 0 alone sends START of its own accord from the pump.
    s->starter = config->local_seat == 0;
  }
  s->state = 0;
  s->committed_delay = config->delay;
  s->rb_peer_slot = -1;
  s->created_ms = vnet_os_monotonic_ms();
  vnet_transport_init(&s->transport);
  vnet_transport_set_session(&s->transport, config->magic, config->session_id);
  return s;
}

void vnet_session_destroy(VNetSession* s) {
  if (!s) return;
  vnet_session_side_release(s);
  // With ICE the transport's context is the agent itself, so the transport is shut down before the
  // agent is destroyed.
  vnet_transport_shutdown(&s->transport);
  vnet_ice_agent_destroy(s->ice);
  s->ice = nullptr;
  delete s;
}

int vnet_session_start_lan(VNetSession* s, const char* bind, const char* peer) {
  if (!s || vnet_transport_start_lan(&s->transport, bind, peer) != 0) return -1;
  s->state = 1;
  // A zero time makes the next pump greet at once instead of waiting out the 100 ms interval.
  s->last_hello_ms = 0;
  return 0;
}

int vnet_session_expect_peer_host(VNetSession* s, const char* host) {
  return s ? vnet_transport_expect_host(&s->transport, host) : -1;
}

int vnet_session_start_lan_hub(VNetSession* s, const char* bind) {
  if (!s || vnet_transport_start_lan_hub(&s->transport, bind) != 0) return -1;
  s->state = 1;
  s->last_hello_ms = 0;
  return 0;
}

int vnet_session_start_ice(VNetSession* s, const void* ice_config) {
  if (!s || !ice_config) return -1;
  vnet_ice_agent_destroy(s->ice);
  // The agent keeps the session as its callback pointer, so the session must outlive it;
  // vnet_session_destroy takes care of that.
  s->ice = vnet_ice_agent_create(static_cast<const VNetIceConfig*>(ice_config), ice_signal_sink, s);
  if (!s->ice) return -1;
  vnet_transport_shutdown(&s->transport);
  vnet_transport_start_external(&s->transport, ice_send, ice_recv, s->ice);
  s->ice_start_ms = now_ms(s);
  s->ice_completed_ms = 0;
  if (vnet_ice_agent_start_gathering(s->ice) != 0) return -1;
  // Unlike the LAN and pipe starts, the session stays in state 0: no greeting goes out until the
  // pump sees the agent connected.
  s->state = 0;
  return 0;
}

void vnet_session_push_signal(VNetSession* s, const void* signal) {
  if (s && s->ice && signal) vnet_ice_agent_push_signal(s->ice, static_cast<const VNetSignal*>(signal));
}

int vnet_session_start_pipe(VNetSession* s, VNetTransportSendOp send_op, VNetTransportRecvOp recv_op,
                            void* context) {
  if (!s || vnet_transport_start_external(&s->transport, send_op, recv_op, context) != 0) return -1;
  // There is no connection phase to wait for with caller-supplied operations, so greeting can
  // begin with the next pump.
  s->state = 1;
  s->last_hello_ms = 0;
  return 0;
}

void vnet_session_pump(VNetSession* s) {
  if (!s) return;
  HeldSends held(s);
  if (s->ice) {
    // Only before the match runs, because a restart puts the state back to 0.
    if (s->state != 3) relay_fallback(s);
    vnet_ice_agent_poll(s->ice);
    if (s->state == 0 && vnet_ice_agent_state(s->ice) == 4) {
      s->state = 1;
      s->last_hello_ms = 0;
      if (!s->ice_completed_ms) s->ice_completed_ms = nonzero(now_ms(s));
    }
  }
  // Reading comes before the sends below, so the state and READY marks they depend on are current
  // in the same pass.
  receive(s);
  uint64_t now = now_ms(s);
  if (s->state == 1 && (s->last_hello_ms == 0 || now - s->last_hello_ms > 99)) {
    send_hello(s);
    s->last_hello_ms = nonzero(now);
  }
  if (s->state == 1 || s->state == 2) {
    if (!s->ready_sent || now - s->last_ready_ms > 99) {
      uint8_t b[32];
      send(s, b, vnet_proto_encode_ready(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat));
      s->ready_sent = true;
      s->last_ready_ms = now;
    }
    // A session never receives its own READY, so it marks its own seat here; without this the
    // starter would wait forever.
    if (!s->observer) s->ready_seen[s->cfg.local_seat] = 1;
    bool all = true;
    for (int seat = 0; seat < s->cfg.seats; seat++)
      if (occupied(s, seat) && !s->ready_seen[seat]) all = false;
    if (all && s->starter && !s->start_sent) {
      // HELLO first: a seat that joined after the last one learns the delay
      // before it starts.
      send_hello(s);
      send_start(s);
      s->start_sent = true;
      // The same tick that send_start puts in the message, so all sides begin at 0.
      s->sim_tick = 0;
      s->state = 3;
      prime_local(s);
      send_bundle(s, false);
    }
  }
  vnet_session_side_pump(s);
  if (s->state == 3) {
    // With `compute` off this only repeats confirms already worked out; new hashes are made in
    // vnet_session_try_admit.
    refresh_confirm_window(s, s->sim_tick, s->sim_tick + s->committed_delay, false);
    // While input is held back, a HELLO every 250 ms keeps the peer's liveness time fresh, so it
    // does not take this side for gone.
    if ((s->suppress_host || s->suppress_xfer) && now - s->last_hello_ms > 249) {
      send_hello(s);
      s->last_hello_ms = nonzero(now);
    }
  }
  send_bundle(s, false);
  if (s->state == 3 && s->delay_pending && (!s->delay_sync_sent || now - s->last_delay_sync_ms >= 50))
    send_delay_sync(s);
}

int vnet_session_wait_recv(VNetSession* s, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  // Checked first because buffered datagrams have already left the socket, and polling it would
  // not report them.
  if (s && vnet_transport_has_buffered(&s->transport)) return 1;
  if (s && s->transport.kind == 1) return vnet_os_poll_recv(s->transport.socket, timeout_ms) == 1 ? 1 : 0;
  // Other transports give no socket to wait on, so this sleeps for the full time and returns 0
  // even if something arrived; the caller should pump regardless of the result.
  vnet_os_sleep_micros(uint32_t(timeout_ms) * 1000u);
  return 0;
}

int vnet_session_send_bye(VNetSession* s) {
  if (!s || s->transport.kind == 0) return -1;
  uint8_t b[32];
  int n = vnet_proto_encode_bye(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat);
  // BYE is neither acknowledged nor repeated later, so three copies guard against loss; the
  // receiver only sets a flag, which makes extra copies harmless.
  for (int i = 0; i < 3; i++) send(s, b, n);
  return 0;
}

int vnet_session_peer_disconnected(VNetSession* s, uint32_t timeout_ms) {
  if (!s) return 0;
  if (s->bye_received) return 1;
  // A timeout of 0 turns off the silence check, while a received BYE is still reported above.
  if (timeout_ms == 0) return 0;
  uint64_t now = vnet_os_monotonic_ms();
  // The first comparison protects the unsigned subtraction: a time later than now would wrap to a
  // huge age and report a live peer as gone.
  if (s->last_peer_ms) return s->last_peer_ms < now && now - s->last_peer_ms >= timeout_ms ? 1 : 0;
  if (s->state == 1 || s->state == 3) {
    // Before anyone was heard, the wait counts from creation and is far longer: a timeout of 1000
    // ms gives 60000, raised to 90000, and 5000 ms gives 300000.
    uint64_t limit = uint64_t(timeout_ms) * 60u;
    if (limit < 90000) limit = 90000;
    return now - s->created_ms > limit ? 1 : 0;
  }
  return 0;
}

// Lets the caller count the peer as alive without a message from it; after a BYE it changes
// nothing.
void vnet_session_touch_peer_liveness(VNetSession* s) {
  if (s && !s->bye_received) s->last_peer_ms = nonzero(now_ms(s));
}

uint32_t vnet_session_ice_state(VNetSession* s) { return s ? vnet_ice_agent_state(s->ice) : 0; }

int vnet_session_is_running(const VNetSession* s) { return s && s->state == 3 ? 1 : 0; }
uint32_t vnet_session_sim_tick(const VNetSession* s) { return s ? s->sim_tick : 0; }
uint8_t vnet_session_committed_delay(const VNetSession* s) { return s ? s->committed_delay : 0; }
int vnet_session_local_slot(const VNetSession* s) { return s ? s->cfg.local_seat : -1; }
int vnet_session_is_observer(const VNetSession* s) { return s && s->observer ? 1 : 0; }
uint8_t vnet_session_wire_seat(const VNetSession* s) { return s ? s->wire_seat : 0; }

void vnet_session_get_stats(const VNetSession* s, VNetSessionStats* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!s) return;
  VNetSession* ms = const_cast<VNetSession*>(s);
  out->sim_tick = s->sim_tick;
  out->delay = s->committed_delay;
  out->local_seat = s->cfg.local_seat;
  out->seats = s->cfg.seats;
  out->running = s->state == 3;
  out->bye_received = s->bye_received;
  uint64_t now = now_ms(ms);
  out->ms_since_peer = s->last_peer_ms && now > s->last_peer_ms ? now - s->last_peer_ms : 0;
  bool any_remote = false;
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    if (!occupied_remote(s, seat)) continue;
    any_remote = true;
    uint32_t h = vnet_ring_highest_valid(&s->remote_ring[seat]);
    if (h > out->remote_high_tick) out->remote_high_tick = h;
  }
  // Signed on purpose: at tick 100, a highest remote tick of 103 gives 3 and one of 98 gives -2.
  out->remote_lead = any_remote ? int32_t(out->remote_high_tick - s->sim_tick) : 0;
  out->stall_code = s->stall_code;
  out->stall_count = s->stall_count;
  out->admitted = s->admitted;
  out->stall_episodes = s->stall_episodes;
  // A stall still in progress is measured up to now for the report only; the record itself stays
  // unchanged.
  uint32_t cur = s->stall_ms;
  if (s->stall_start_ms && now > s->stall_start_ms) cur = uint32_t(now - s->stall_start_ms);
  out->stall_ms = cur;
  out->stall_max_ms = cur > s->stall_max_ms ? cur : s->stall_max_ms;
  out->desync = s->desync;
  out->desync_tick = s->desync_tick;
  out->desync_local_hash = s->desync_local_hash;
  out->desync_remote_hash = s->desync_remote_hash;
  out->ice_state = s->ice ? vnet_ice_agent_state(s->ice) : 0;
  if (!s->ice) {
    snprintf(out->path, sizeof out->path, "lan");
  } else {
    vnet_ice_agent_selected_info(s->ice, out->path, sizeof out->path, out->local_addr, sizeof out->local_addr,
                                 out->remote_addr, sizeof out->remote_addr);
    // A failed agent overrides whatever path it last reported. In states other than 3, 4 and 5,
    // "pending" stands in only when no path is known.
    if (out->ice_state == 5)
      snprintf(out->path, sizeof out->path, "failed");
    else if (out->ice_state != 3 && out->ice_state != 4 && (!out->path[0] || !strcmp(out->path, "unknown")))
      snprintf(out->path, sizeof out->path, "pending");
  }
  vnet_session_side_stats(s, out);
  out->msgs_received = s->msgs_received;
  out->input_msgs_sent = s->input_msgs_sent;
  out->forged_dropped = s->forged_dropped + s->transport.hub_claims_dropped + s->transport.foreign_dropped;
}

int vnet_session_request_delay_change(VNetSession* s, int delay) {
  if (!s || s->state != 3) return 0;
  // Clamped to the range on_hello accepts: 1 becomes 2 and 50 becomes 20.
  uint8_t d = uint8_t(delay < 2 ? 2 : delay > 20 ? 20 : delay);
  uint32_t candidate;
  // Asking for the delay already in force matters only while another change is pending, which it
  // then replaces; otherwise there is nothing to do.
  if (d == s->committed_delay) {
    if (!s->delay_pending) return 0;
    candidate = s->sim_tick + 2u * d + 8u;
  } else {
    // The switch lies far enough ahead for the message to reach the peer first: at tick 100 with a
    // delay of 3 it is set for 114.
    candidate = s->sim_tick + 2u * s->committed_delay + 8u;
    if (!s->delay_pending) {
      s->delay_pending = true;
      s->pending_delay = d;
      s->pending_commit_tick = candidate;
      send_delay_sync(s);
      return 1;
    }
  }
  // Asking again for the same pending delay keeps its commit tick, so repeated calls cannot push
  // the change back forever.
  if (!(s->sim_tick < s->pending_commit_tick && s->pending_delay == d)) {
    s->pending_delay = d;
    s->pending_commit_tick = candidate;
  }
  send_delay_sync(s);
  return 1;
}

// Tries to release one tick: samples local input, exchanges confirms and publishes if all agree.
// It does not move sim_tick; after a 1 the caller must call vnet_session_advance, or the same tick
// could be published again.
int vnet_session_try_admit(VNetSession* s, uint32_t tick) {
  if (!s) return 0;
  HeldSends held(s);
  if (s->state != 3) return stall(s, VNET_STALL_NOT_RUNNING);
  if (s->suppress_xfer && vnet_session_side_active(s)) return stall(s, VNET_STALL_STATE_XFER);
  if (tick != s->sim_tick) return stall(s, VNET_STALL_SIM_MISMATCH);
  if (s->desync) return stall(s, VNET_STALL_DESYNC);
  const uint32_t d = s->committed_delay;
  // Input sampled now is meant for tick + d. The ring is checked first because a stalled tick is
  // tried many times, and an input that may already be sent must not change.
  if (!s->observer && !vnet_ring_get(&s->local_ring, tick + d, nullptr)) {
    VNetInputFrame f{};
    s->cb.sample_local(tick, &f, s->cb.user);
    f.tick = tick + d;
    f.valid = 1;
    if (f.length > kVNetMaxFramePayload) f.length = kVNetMaxFramePayload;
    vnet_ring_store(&s->local_ring, &f);
    send_bundle(s, false);
  }
  refresh_confirm_window(s, tick, tick + d, true);
  // With a delay of 0 the sample just stored is for this very tick, so only a delayed input can be
  // missing.
  if (!s->observer && !vnet_ring_get(&s->local_ring, tick, nullptr) && d > 0) {
    send_bundle(s, false);
    return stall(s, VNET_STALL_WAIT_LOCAL_INPUT);
  }
  for (int seat = 0; seat < s->cfg.seats; seat++) {
    if (occupied_remote(s, seat) && !vnet_ring_get(&s->remote_ring[seat], tick, nullptr)) {
      // The peer may be waiting for this side's input as well, so each refused attempt offers it
      // again, within the 15 ms limit of send_bundle.
      send_bundle(s, false);
      return stall(s, VNET_STALL_WAIT_REMOTE_INPUT);
    }
  }
  VNetInputFrame frames[kVNetSessionSeats];
  if (!resolve(s, tick, frames)) return stall(s, VNET_STALL_WAIT_REMOTE_INPUT);
  uint32_t hash = resolved_hash(s, tick, frames);
  // A 0 here means either a mismatch or a missing input; the desync flag decides which stall code
  // is reported.
  if (!prepare_confirm(s, tick)) return stall(s, s->desync ? VNET_STALL_DESYNC : VNET_STALL_WAIT_CONFIRM);
  if (s->desync) return stall(s, VNET_STALL_DESYNC);
  const VNetConfirmEntry& mine = s->local_confirm[tick % kVNetRingSlots];
  if (mine.hash != hash) {
    set_desync(s, tick, hash, mine.hash);
    return stall(s, VNET_STALL_DESYNC);
  }
  bool confirmed = mine.valid && mine.tick == tick;
  for (int seat = 0; seat < s->cfg.seats && confirmed; seat++) {
    if (!occupied_remote(s, seat)) continue;
    // The tick is compared as well as the valid mark, because the slot may still hold a confirm
    // from an earlier lap of the ring.
    const VNetConfirmEntry& p = s->peer_confirm[tick % kVNetRingSlots][seat];
    if (!(p.valid && p.tick == tick && p.hash == hash)) confirmed = false;
  }
  if (confirmed) {
    s->cb.publish(tick, frames, s->cfg.seats, s->cb.user);
    uint64_t now = now_ms(s);
    // Closes the running stall: its final length goes into the maximum before the timer is cleared
    // for the next one.
    if (s->stall_start_ms) {
      s->stall_ms = now > s->stall_start_ms ? uint32_t(now - s->stall_start_ms) : 0;
      if (s->stall_ms > s->stall_max_ms) s->stall_max_ms = s->stall_ms;
      s->stall_start_ms = 0;
    } else {
      s->stall_ms = 0;
    }
    s->admitted++;
    s->stall_code = 0;
    s->stall_count = 0;
    return 1;
  }
  prepare_confirm(s, tick);
  send_bundle(s, false);
  return stall(s, VNET_STALL_WAIT_CONFIRM);
}

void vnet_session_advance(VNetSession* s) {
  if (!s) return;
  s->sim_tick++;
  // Applied after the increment, so the new tick is already sampled with the new delay.
  commit_due_delay(s);
}

void vnet_session_set_sim_tick(VNetSession* s, uint32_t tick) {
  if (!s) return;
  s->sim_tick = tick;
  commit_due_delay(s);
}

// Fills each gap in the local ring from `tick` to tick + delay. If the delay grows from 3 to 5 at
// tick 100, the ring ends at 102, and 103 to 105 are filled here.
int vnet_session_prepare_local_tip(VNetSession* s, uint32_t tick) {
  if (!s || s->state != 3 || tick != s->sim_tick) return 0;
  VNetInputFrame sample{};
  bool sampled = false;
  for (uint32_t t = tick;; t++) {
    if (!vnet_ring_get(&s->local_ring, t, nullptr)) {
      // Sampled at the first gap and reused for the others, so the callback runs once at most, and
      // not at all when nothing is missing.
      if (!sampled) {
        s->cb.sample_local(tick, &sample, s->cb.user);
        if (sample.length > kVNetMaxFramePayload) sample.length = kVNetMaxFramePayload;
        sampled = true;
      }
      VNetInputFrame f = sample;
      f.tick = t;
      f.valid = 1;
      vnet_ring_store(&s->local_ring, &f);
    }
    if (t == tick + s->committed_delay) break;
  }
  send_bundle(s, false);
  return 1;
}

int vnet_session_fix_local_input(VNetSession* s, uint32_t tick, const uint8_t* payload, int length) {
  if (!s || s->state != 3 || !payload || length < 1 || length > kVNetMaxFramePayload) return 0;
  // Subtracts the smaller from the larger, since the unsigned difference would wrap for ticks in
  // the past.
  const uint32_t away = tick >= s->sim_tick ? tick - s->sim_tick : s->sim_tick - tick;
  // A tick further than half the ring away could take the slot of one still in use, and an input
  // already held may have been sent, so both are refused.
  if (away > kVNetRingSlots / 2 || vnet_ring_get(&s->local_ring, tick, nullptr)) return 0;
  VNetInputFrame f{};
  f.tick = tick;
  f.length = uint16_t(length);
  memcpy(f.payload, payload, size_t(length));
  f.valid = 1;
  vnet_ring_store(&s->local_ring, &f);
  return 1;
}

int vnet_session_prime_delay_inputs(VNetSession* s, const uint8_t* payload, int length) {
  if (!s || s->state != 3 || !payload || length < 1 || length > kVNetMaxFramePayload) return 0;
  for (uint32_t i = 0; i < s->committed_delay; i++) {
    VNetInputFrame f{};
    // Unlike prime_local, this starts at the current tick and does not check what the ring holds:
    // at tick 50 with a delay of 3 it writes 50, 51 and 52.
    f.tick = s->sim_tick + i;
    f.length = uint16_t(length);
    memcpy(f.payload, payload, size_t(length));
    f.valid = 1;
    vnet_ring_store(&s->local_ring, &f);
  }
  // Clearing the repeat limit and the host's hold, which a hard resync sets, lets the bundle below
  // go out at once, even during a transfer.
  s->bundle_sent = false;
  s->last_bundle_end = 0;
  s->last_bundle_ms = 0;
  s->suppress_host = false;
  send_bundle(s, true);
  return 1;
}

void vnet_session_clear_remote_inputs(VNetSession* s) {
  if (!s) return;
  for (int seat = 0; seat < kVNetSessionSeats; seat++)
    if (!is_local(s, seat)) vnet_ring_clear(&s->remote_ring[seat]);
  // Local input is offered again from further back: with end at 200 the next bundle starts at 137.
  s->peer_ack_tick = 0;
}

int vnet_session_peek_input(const VNetSession* s, int seat, uint32_t tick, VNetInputFrame* out) {
  if (!s || !out || seat < 0 || seat >= s->cfg.seats) return 0;
  return vnet_ring_get(is_local(s, seat) ? &s->local_ring : &s->remote_ring[seat], tick, out);
}

int vnet_session_peek_remote_input(const VNetSession* s, int seat, uint32_t tick, VNetInputFrame* out) {
  if (!s || seat < 0 || seat >= s->cfg.seats || is_local(s, seat)) return 0;
  // An occupied seat needs an output frame to report its input; an empty seat always has one, a
  // blank valid frame for the tick asked for.
  if (occupied(s, seat)) return out ? vnet_ring_get(&s->remote_ring[seat], tick, out) : 0;
  if (out) {
    memset(out, 0, sizeof *out);
    out->tick = tick;
    out->valid = 1;
  }
  return 1;
}

int64_t vnet_session_remote_arrival_age_ms(VNetSession* s, int seat, uint32_t tick) {
  if (!s || seat < 0 || seat >= s->cfg.seats || is_local(s, seat)) return -1;
  uint64_t at = s->arrival_ms[seat][tick % kVNetRingSlots];
  // Gives -1 when no arrival is on record or the slot now belongs to another tick, which keeps
  // "unknown" apart from an age of 0.
  if (at == 0 || s->arrival_tick[seat][tick % kVNetRingSlots] != tick) return -1;
  uint64_t now = now_ms(s);
  return now > at ? int64_t(now - at) : 0;
}

// Each output pointer may be null; they are written only when a mismatch is on record.
int vnet_session_input_desync(const VNetSession* s, uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash) {
  if (!s || !s->desync) return 0;
  if (tick) *tick = s->desync_tick;
  if (local_hash) *local_hash = s->desync_local_hash;
  if (remote_hash) *remote_hash = s->desync_remote_hash;
  return 1;
}

void vnet_session_hard_resync(VNetSession* s) {
  if (!s) return;
  vnet_ring_clear(&s->local_ring);
  for (VNetInputRing& r : s->remote_ring) vnet_ring_clear(&r);
  memset(s->local_confirm, 0, sizeof s->local_confirm);
  memset(s->peer_confirm, 0, sizeof s->peer_confirm);
  memset(s->confirm_sent_ms, 0, sizeof s->confirm_sent_ms);
  memset(s->confirm_sent_tick, 0, sizeof s->confirm_sent_tick);
  s->desync = false;
  s->desync_tick = s->desync_local_hash = s->desync_remote_hash = 0;
  // on_input and on_confirm drop messages from a different epoch, so both sides must resync before
  // they exchange input again.
  s->epoch = uint16_t(s->epoch + 1);
  s->bundle_sent = false;
  s->sim_tick = 0;
  s->peer_ack_tick = 0;
  // Input stays held back until vnet_session_prime_delay_inputs or
  // vnet_session_set_input_send_suppress releases it; the session itself remains in its state and
  // keeps its committed delay.
  s->suppress_host = true;
  s->delay_pending = false;
}

void vnet_session_set_input_send_suppress(VNetSession* s, int on) {
  if (s) s->suppress_host = on != 0;
}
