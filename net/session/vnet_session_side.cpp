// Peer session side traffic: state transfer (one blob of up to 8 MiB in
// 1120-byte chunks with a sliding window, cumulative acknowledgements and
// retransmission), state probes, the rollback channel's receive queues, the
// mod-set text slots and the SIO multi-transfer ring.
//
// State lives in the session record (VNetTransfer, VNetProbe, the queues).
// Invariants: at most one transfer buffer exists, allocated only for a
// transfer of 1 .. 8 MiB; a transfer is ready only when the receiver's
// blob matches the announced checksum; while a transfer or a sized probe
// is in progress the transfer suppress flag stops input bundles.
#include <stdio.h>
#include <string.h>

#include <new>

#include "net/session/vnet_session_record.h"

namespace {

// Chunks start at multiples of this size, and the receiver turns an offset into a bit index by
// dividing by it, so both peers must cut a blob the same way.
constexpr uint32_t kChunk = kVNetMaxChunk;
// With 1120-byte chunks, 7490 bits cover offsets 0 to 8388799 (7490 * 1120 - 1), just past the
// 8388608-byte limit, so the short last chunk of a full-size blob has a bit too.
constexpr uint32_t kBitsCover = 8388799;  // highest offset with a chunk bit

// Selects the adaptive pacing. On transport kind 2 the window, burst and timeout move with
// acknowledgements and timeouts; on the others they stay at the fixed defaults.
bool on_ice(const VNetSession* s) { return s->transport.kind == 2; }

// A stored time of 0 means "not set", for example in last_progress_ms and start_ms, so a clock
// reading of 0 is stored as 1.
uint64_t nonzero(uint64_t t) { return t ? t : 1; }

// A negative rb_peer_slot turns the filter off; otherwise only messages from that wire seat pass.
bool peer_slot_ok(const VNetSession* s, const VNetMsg& m) {
  return s->rb_peer_slot < 0 || m.sender_seat == s->rb_peer_slot;
}

bool local_player_seat0(const VNetSession* s) { return !s->observer && s->cfg.local_seat == 0; }

// The two fields written after sending let drive_sender space out the repeats. A repeat does not
// restart the receiver: on_state_begin answers a known id with its current count.
void send_begin(VNetSession* s) {
  uint8_t b[64];
  const VNetTransfer& x = s->xfer;
  vnet_session_send_raw(s, b, vnet_proto_encode_state_begin(b, sizeof b, s->cfg.magic, s->cfg.session_id,
                                                              s->wire_seat, x.kind, x.slot, x.id, x.size, x.checksum));
  s->xfer.last_begin_ms = nonzero(vnet_session_now(s));
  s->xfer.begin_sent = true;
}

// Also keeps the receiver's books: acked then holds the last count reported, which
// vnet_session_side_pump compares with contiguous. The id test keeps an answer about an already
// finished transfer from changing the count of the current one.
void send_ack(VNetSession* s, uint32_t id, uint32_t bytes) {
  if (s->xfer.active && !s->xfer.sending && id == s->xfer.id) s->xfer.acked = bytes;
  uint8_t b[64];
  vnet_session_send_raw(s, b, vnet_proto_encode_state_ack(b, sizeof b, s->cfg.magic, s->cfg.session_id,
                                                            s->wire_seat, id, bytes));
  s->xfer.last_ack_sent_ms = nonzero(vnet_session_now(s));
}

void send_probe(VNetSession* s) {
  uint8_t b[64];
  const VNetProbe& p = s->probe;
  vnet_session_send_raw(s, b, vnet_proto_encode_state_probe(b, sizeof b, s->cfg.magic, s->cfg.session_id,
                                                              s->wire_seat, p.kind, p.slot, p.size, p.value));
  s->probe.last_sent_ms = nonzero(vnet_session_now(s));
}

// Echoes the probe's kind, slot, size and value, because the prober accepts a reply only when all
// four match its open probe. The record must therefore still hold them when this runs.
void send_probe_reply(VNetSession* s, uint8_t match) {
  uint8_t b[64];
  const VNetProbe& p = s->probe;
  vnet_session_send_raw(s, b, vnet_proto_encode_state_probe_reply(b, sizeof b, s->cfg.magic, s->cfg.session_id,
                                                                    s->wire_seat, p.kind, p.slot, match, p.size,
                                                                    p.value));
}

// Closes the probe: after this active and pending are false. vnet_session_state_probe_finish, in
// contrast, forgets the remembered answer as well.
void clear_probe(VNetSession* s) {
  bool answered = s->probe.answered;
  VNetProbe keep = s->probe;
  memset(&s->probe, 0, sizeof s->probe);
  // The guest's last answer is remembered so a repeated probe gets it again.
  if (answered) {
    s->probe.answered = true;
    s->probe.answered_match = keep.answered_match;
    s->probe.kind = keep.kind;
    s->probe.slot = keep.slot;
    s->probe.size = keep.size;
    s->probe.value = keep.value;
  }
}

// Clearing the pointer makes a second call harmless and lets the `!x.buf` tests elsewhere see that
// there is no blob. The other transfer fields are left alone, so use reset_transfer to end a
// transfer.
void free_transfer(VNetSession* s) {
  delete[] s->xfer.buf;
  s->xfer.buf = nullptr;
}

// Clears the transfer, keeping what outlives one: learned ICE window and
// burst, the id counter and the last finished id.
void reset_transfer(VNetSession* s) {
  free_transfer(s);
  VNetTransfer& x = s->xfer;
  uint32_t lw = x.learned_window, lb = x.learned_burst, counter = x.id_counter, last = x.last_finished_id;
  uint32_t last_size = x.last_finished_size;
  // This also zeroes window, burst and timeout, so a new sender needs set_window_defaults after
  // the reset, not before it.
  memset(&x, 0, sizeof x);
  x.learned_window = lw;
  x.learned_burst = lb;
  x.id_counter = counter;
  x.last_finished_id = last;
  x.last_finished_size = last_size;
}

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// On ICE a transfer resumes from what earlier ones learned, within bounds: nothing learned (0)
// gives 32768 bytes and 16 chunks, a learned window of 100000 is kept, and 8192 is raised to
// 32768. Elsewhere the fixed 131072-byte window takes 118 chunks, which is two bursts of up to 64.
void set_window_defaults(VNetSession* s) {
  VNetTransfer& x = s->xfer;
  if (on_ice(s)) {
    x.window = clamp<uint32_t>(x.learned_window, 32768, 262144);
    x.burst = clamp<uint32_t>(x.learned_burst, 16, 64);
    x.timeout_ms = 80;
  } else {
    x.window = 131072;
    x.burst = 64;
    x.timeout_ms = 160;
  }
}

// Sets ready, which has a meaning for each role: the sender's bytes are all acknowledged, or the
// receiver's blob matches its checksum. Once ready is set the early return stops further checks;
// the transfer stays active until vnet_session_state_finish.
void check_completion(VNetSession* s) {
  VNetTransfer& x = s->xfer;
  if (!x.active || x.ready) return;
  if (x.sending) {
    if (x.acked >= x.size) {
      x.ready = true;
      if (on_ice(s)) {
        // A completed transfer can only raise the learned values; timeouts in drive_sender lower
        // them. The next ICE transfer starts from the result.
        if (x.window > x.learned_window) x.learned_window = x.window;
        if (x.burst > x.learned_burst) x.learned_burst = x.burst;
      }
    }
    return;
  }
  if (x.contiguous < x.size || !x.buf) return;
  if (vnet_checksum(x.buf, x.size) == x.checksum) {
    x.ready = true;
    send_ack(s, x.id, x.size);
  } else {
    // Fetch it again: the chunk bits go with the count, so every chunk is
    // taken anew, and an acknowledgement of 0 tells the sender to restart.
    x.contiguous = 0;
    memset(x.bits, 0, sizeof x.bits);
    send_ack(s, x.id, 0);
  }
}

// One sending step: repeat STATE_BEGIN if due, rewind after a timeout, then send at most one burst
// inside the window. It returns at once for a receiver, so the pump can call it for either role.
void drive_sender(VNetSession* s) {
  VNetTransfer& x = s->xfer;
  if (!x.active || !x.sending || x.ready || !x.buf) return;
  if (x.window == 0 || x.burst == 0) set_window_defaults(s);
  if (x.timeout_ms == 0) x.timeout_ms = on_ice(s) ? 80 : 160;
  uint64_t now = vnet_session_now(s);
  // Until a non-zero count is acknowledged the receiver may not know of the transfer, so the
  // announcement is repeated every 40 ms, or every 80 ms on ICE.
  if (x.acked == 0 && (!x.begin_sent || now - x.last_begin_ms >= (on_ice(s) ? 80u : 40u))) send_begin(s);
  if (x.acked < x.size) {
    // Before the first progress the timeout runs from the start of the transfer.
    uint64_t ref = x.last_progress_ms ? x.last_progress_ms : x.start_ms;
    if (now - ref < x.timeout_ms) {
      // After a rewind a late acknowledgement can move acked past next; skipping ahead avoids
      // sending bytes the receiver already has.
      if (x.next < x.acked) x.next = x.acked;
    } else {
      // Nothing was acknowledged for a whole timeout, so everything after the acknowledged prefix
      // is sent again. Restamping the progress time gives the resent data a full timeout before
      // the next rewind.
      x.next = x.acked;
      x.last_progress_ms = nonzero(now);
      if (on_ice(s)) {
        // Each ICE timeout halves the pace down to a floor: window 32768, 16384, 8192 and burst
        // 16, 8, 4. The timeout grows by 20 ms up to 180, so 80 reaches the cap after five
        // timeouts.
        x.window = x.window <= 16383 ? 8192 : x.window / 2;
        x.burst = x.burst <= 7 ? 4 : x.burst / 2;
        x.timeout_ms = x.timeout_ms + 20 > 180 ? 180 : x.timeout_ms + 20;
        // While nothing has been learned yet the value is 0 and this cannot lower it; the first
        // completed ICE transfer sets it.
        if (x.window < x.learned_window) x.learned_window = x.window;
        if (x.burst < x.learned_burst) x.learned_burst = x.burst;
      }
    }
    // The limit bounds where a chunk may start, not where it ends: with acked 0 and a window of
    // 131072, the chunk at 131040 still goes out and next becomes 132160. The cap at size keeps
    // reads inside the buffer.
    uint64_t limit64 = uint64_t(x.acked) + x.window;
    uint32_t limit = limit64 < x.size ? uint32_t(limit64) : x.size;
    uint32_t sent = 0;
    while (x.next < limit && sent < x.burst) {
      uint32_t len = x.size - x.next < kChunk ? x.size - x.next : kChunk;
      uint8_t b[kVNetMaxDatagram];
      vnet_session_send_raw(s, b, vnet_proto_encode_state_chunk(b, sizeof b, s->cfg.magic, s->cfg.session_id,
                                                                  s->wire_seat, x.id, x.next, x.buf + x.next,
                                                                  int(len)));
      // next advances whether or not the transport took the datagram, as the send result is
      // dropped; a lost chunk is recovered by the timeout rewind above.
      x.next += len;
      sent++;
    }
    if (sent) x.last_burst_ms = nonzero(now);
    // Logs when the acknowledged count has changed, otherwise at most every 500 ms.
    if (x.acked != x.logged_acked || now - x.last_log_ms >= 500) {
      uint32_t rate = 0;
      // The product needs 64 bits, since 8388608 * 1000 does not fit in 32. Example: 1048576 bytes
      // in 500 ms gives 2097152 bytes per second, or 2048 KiB/s.
      if (x.start_ms && now > x.start_ms) rate = uint32_t(uint64_t(x.acked) * 1000u / (now - x.start_ms) / 1024u);
      fprintf(stderr, "vnet_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s\n", x.id,
              unsigned(x.kind), x.acked, x.size, rate, x.window, x.burst, x.timeout_ms, on_ice(s) ? " (ice)" : "");
      fflush(stderr);
      x.logged_acked = x.acked;
      x.last_log_ms = now;
    }
  }
  check_completion(s);
}

void on_state_ack(VNetSession* s, const VNetMsg& m) {
  VNetTransfer& x = s->xfer;
  if (!x.active || !x.sending || m.transfer_id != x.id) return;
  // A count of 0 also answers STATE_BEGIN, so it rewinds the sender only once everything has been
  // sent. A blob small enough to be sent whole before that first answer arrives is simply sent
  // again.
  if (m.acked_bytes == 0 && x.acked < x.size && x.next >= x.size) {
    // The receiver found the blob corrupt and starts over.
    x.acked = 0;
    x.next = 0;
    x.last_progress_ms = nonzero(vnet_session_now(s));
    return;
  }
  // Counts are cumulative, so a repeated or reordered older one is ignored and does not refresh
  // the progress time.
  if (m.acked_bytes > x.acked) {
    x.acked = m.acked_bytes < x.size ? m.acked_bytes : x.size;
    x.last_progress_ms = nonzero(vnet_session_now(s));
    x.last_burst_ms = 0;
    if (on_ice(s)) {
      // Each advancing acknowledgement opens ICE pacing a little: 8192 bytes, 2 chunks, and 5 ms
      // off the timeout down to 40. From 32768 the window reaches its 262144 maximum after 28 of
      // them.
      if (x.window <= 262143) x.window = x.window + 8192 > 262144 ? 262144 : x.window + 8192;
      x.burst = x.burst + 2 > 64 ? 64 : x.burst + 2;
      if (x.timeout_ms > 40) x.timeout_ms = x.timeout_ms - 5 < 40 ? 40 : x.timeout_ms - 5;
    }
  }
  check_completion(s);
}

void on_state_begin(VNetSession* s, const VNetMsg& m) {
  if (m.sender_seat == s->wire_seat) return;
  // Kind 5 travels towards seat 0 and kinds 0 to 4 away from it; observers take neither.
  // vnet_session_state_begin applies the same split to the sending side, so a change here must be
  // made there too.
  if (m.state_kind == 5) {
    if (!local_player_seat0(s) || m.sender_seat == 0) return;
  } else if (m.state_kind <= 4) {
    if (s->observer || s->cfg.local_seat == 0) return;
  } else {
    return;
  }
  // Bounds the announced size before it is used for the allocation below.
  if (m.size < 1 || m.size > kVNetMaxBlob) return;
  VNetTransfer& x = s->xfer;
  // The sender repeats STATE_BEGIN until it hears of progress. For a transfer already finished
  // here the answer is the full size, so it stops instead of starting the blob again.
  if (m.transfer_id == x.last_finished_id && x.last_finished_id != 0) {
    send_ack(s, m.transfer_id, m.size);
    return;
  }
  // A repeat for the current transfer reports progress and keeps the chunks already received.
  if (x.active && x.buf && m.transfer_id == x.id) {
    send_ack(s, x.id, x.sending ? x.acked : x.contiguous);
    return;
  }
  clear_probe(s);
  // A new id replaces whatever transfer was held, ready or not, so a data pointer obtained from
  // vnet_session_state_take_ready ends here. Freeing before allocating keeps it to one buffer.
  reset_transfer(s);
  uint8_t* buf = new (std::nothrow) uint8_t[m.size]();
  // No acknowledgement goes out, so the sender's next repeat of STATE_BEGIN tries the allocation
  // again.
  if (!buf) return;
  x.buf = buf;
  x.kind = m.state_kind;
  x.slot = m.slot;
  x.id = m.transfer_id;
  x.size = m.size;
  x.checksum = m.checksum;
  x.active = true;
  s->suppress_xfer = true;
  x.start_ms = nonzero(vnet_session_now(s));
  send_ack(s, x.id, 0);
}

void on_state_chunk(VNetSession* s, const VNetMsg& m) {
  VNetTransfer& x = s->xfer;
  if (x.last_finished_id != 0 && m.transfer_id == x.last_finished_id && !(x.active && x.id == m.transfer_id)) {
    // The sender missed the final acknowledgement of a transfer this side
    // has already finished: without this it would resend forever.
    send_ack(s, m.transfer_id, x.last_finished_size);
    return;
  }
  if (!x.active || x.sending || !x.buf || m.transfer_id != x.id) return;
  uint64_t end = uint64_t(m.offset) + m.chunk_length;
  // Keeps the copy below inside buf. Duplicates pass and merely rewrite the same range, which the
  // sender's rewinds depend on.
  if (m.offset > x.size || m.chunk_length == 0 || end > x.size) return;
  memcpy(x.buf + m.offset, m.chunk, m.chunk_length);
  // Marks the chunk by its start: offset 2240 is index 2, so bit 2 of byte 0.
  if (m.offset <= kBitsCover) {
    uint32_t idx = m.offset / kChunk;
    if (idx < kVNetChunkBits) x.bits[idx / 8] |= uint8_t(1u << (idx % 8));
  }
  uint32_t chunks = (x.size + kChunk - 1) / kChunk;
  // Resumes at the end of the known prefix and walks over set bits, so chunks may arrive in any
  // order. For 2500 bytes (3 chunks) with 0 and 2 present, contiguous is 1120; when chunk 1
  // arrives the walk reaches 3, and 3360 is cut to 2500.
  uint32_t idx = x.contiguous / kChunk;
  while (idx < kVNetChunkBits && idx < chunks && (x.bits[idx / 8] >> (idx % 8) & 1u)) idx++;
  uint64_t contiguous = uint64_t(idx) * kChunk;
  x.contiguous = contiguous < x.size ? uint32_t(contiguous) : x.size;
  uint64_t now = vnet_session_now(s);
  bool complete = x.contiguous >= x.size;
  // ICE acknowledges each accepted chunk, which feeds the sender's pacing. Elsewhere
  // acknowledgements during the transfer are more than 3 ms apart, and vnet_session_side_pump
  // reports whatever was held back.
  if (on_ice(s) || complete || now - x.last_ack_sent_ms > 3) send_ack(s, x.id, x.contiguous);
  check_completion(s);
}

void on_state_probe(VNetSession* s, const VNetMsg& m) {
  if (m.sender_seat == s->wire_seat || s->observer || s->cfg.local_seat == 0 || s->xfer.active) return;
  VNetProbe& p = s->probe;
  // The prober resends until it gets a reply, so the same probe arriving again means the answer
  // may have been lost; it is repeated without asking the host a second time.
  if (p.answered && p.kind == m.probe_kind && p.slot == m.slot && p.size == m.size && p.value == m.probe_value) {
    send_probe_reply(s, p.answered_match);
    return;
  }
  // A resend of a probe that is still unanswered also comes through here and rebuilds the same
  // pending record.
  memset(&p, 0, sizeof p);
  p.active = true;
  p.pending = true;
  p.kind = m.probe_kind;
  p.slot = m.slot;
  p.size = m.size;
  p.value = m.probe_value;
  if (p.size) s->suppress_xfer = true;
}

void on_state_probe_reply(VNetSession* s, const VNetMsg& m) {
  VNetProbe& p = s->probe;
  if (!p.active || !p.prober || p.reply_received || m.sender_seat == s->wire_seat) return;
  // Drops a late reply that belongs to an earlier, different probe.
  if (m.probe_kind != p.kind || m.slot != p.slot || m.size != p.size || m.probe_value != p.value) return;
  p.reply_received = true;
  p.match = m.probe_match != 0;
}

// Cuts text that is too long and terminates the result. cap must be at least 1, because cap - 1
// would wrap for 0.
void copy_text(char* dst, size_t cap, const char* src, size_t n) {
  if (n > cap - 1) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

// Sorts one decoded message into the transfer, the probe or a queue for the host to take. When
// full, the SIO and frame-commit queues lose their oldest entry, while the other queues refuse the
// new one, so a host that stops taking misses later messages there.
void vnet_session_side_receive(VNetSession* s, const VNetMsg& m) {
  bool from_self = m.sender_seat == s->wire_seat;
  switch (m.kind) {
    case VNET_MSG_STATE_BEGIN:
      if (peer_slot_ok(s, m)) on_state_begin(s, m);
      break;
    case VNET_MSG_STATE_CHUNK:
      if (peer_slot_ok(s, m)) on_state_chunk(s, m);
      break;
    case VNET_MSG_STATE_ACK:
      if (peer_slot_ok(s, m)) on_state_ack(s, m);
      break;
    case VNET_MSG_STATE_PROBE:
      if (peer_slot_ok(s, m)) on_state_probe(s, m);
      break;
    case VNET_MSG_STATE_PROBE_REPLY:
      if (peer_slot_ok(s, m)) on_state_probe_reply(s, m);
      break;
    case VNET_MSG_SIO_MULTI_XFER:
      if (!from_self) s->q_sio.push_overwrite({m.sio_tag, m.sio_value, m.sio_half0, m.sio_half1});
      break;
    case VNET_MSG_RB_SYNC:
      if (!from_self && peer_slot_ok(s, m))
        s->q_rb_sync.push({m.rb_epoch, m.rb_values[0], m.rb_values[1], m.rb_values[2], m.rb_seat, m.rb_op, m.rb_flags});
      break;
    case VNET_MSG_RB_SEAL_ROWS:
      if (!from_self) {
        VNetSealRowsEntry e{};
        e.epoch = m.rb_epoch;
        e.base_tick = m.rb_base_tick;
        e.target_tick = m.rb_target_tick;
        e.first_row = m.rb_first_row;
        e.seat = m.rb_seat;
        e.count = m.rb_row_count;
        // Copies the whole fixed array; only the first count rows carry data.
        memcpy(e.rows, m.rb_rows, sizeof e.rows);
        s->q_seal_rows.push(e);
      }
      break;
    case VNET_MSG_RB_BASELINE:
      if (!from_self && peer_slot_ok(s, m))
        s->q_baseline.push({m.rb_epoch, m.rb_load_tick, m.rb_digest, m.rb_ready, m.rb_digest2, m.rb_digest3});
      break;
    case VNET_MSG_RB_POST:
      if (!from_self && peer_slot_ok(s, m))
        s->q_post.push({m.rb_epoch, m.rb_target_tick, m.rb_digest, m.rb_digest2, m.rb_post_flag});
      break;
    case VNET_MSG_RB_FRAME_COMMIT:
      if (!from_self) s->q_frame_commit.push_overwrite({m.rb_tick, m.rb_value});
      break;
    case VNET_MSG_RB_RESOLVED:
      if (!from_self) s->q_resolved.push(m.rb_tick);
      break;
    case VNET_MSG_MODSET:
      if (!from_self) {
        // There is one slot, so a newer text replaces one not yet taken.
        copy_text(s->modset_text, sizeof s->modset_text, m.text, m.text_length);
        s->modset_received = true;
      }
      break;
    case VNET_MSG_MODSET_ACK:
      if (!from_self) {
        copy_text(s->modset_ack_text, sizeof s->modset_ack_text, m.text, m.text_length);
        s->modset_ack_flag = m.modset_result;
        s->modset_ack_received = true;
      }
      break;
    default: break;
  }
}

void vnet_session_side_pump(VNetSession* s) {
  // A receiver acknowledges progress it has not reported yet once per pump:
  // acknowledging only on a chunk's arrival leaves a sender whose window is
  // full waiting for its timeout.
  VNetTransfer& x = s->xfer;
  if (x.active && !x.sending && !x.ready && x.buf && x.contiguous != x.acked) {
    send_ack(s, x.id, x.contiguous);
    x.acked = x.contiguous;
  }
  VNetProbe& p = s->probe;
  // Repeats an unanswered probe every 8 ms; the answering side recognises the repeats.
  if (p.active && p.prober && !p.reply_received && vnet_session_now(s) - p.last_sent_ms >= 8) send_probe(s);
  // Alternates sending and receiving so that acknowledgements arriving now open the window within
  // the same pump. The receive pass may complete the transfer, hence the test on every round. Four
  // rounds of at most 64 chunks cap one pump at 256 chunks.
  for (int round = 0; round < 4 && s->xfer.active && !s->xfer.ready; round++) {
    drive_sender(s);
    s->receive_pass(s);
  }
}

void vnet_session_side_release(VNetSession* s) { free_transfer(s); }

// Stays true for a ready transfer or an answered probe that is still open, unlike
// vnet_session_state_busy, which covers only the waiting part.
bool vnet_session_side_active(const VNetSession* s) { return s->xfer.active || s->probe.active; }

// Activity and kind also cover a probe, the transfer taking precedence; size and progress come
// from the transfer alone.
void vnet_session_side_stats(const VNetSession* s, VNetSessionStats* out) {
  const VNetTransfer& x = s->xfer;
  out->xfer_active = x.active || s->probe.active;
  out->xfer_kind = x.active ? x.kind : s->probe.active ? s->probe.kind : 0;
  out->xfer_sending = x.active && x.sending;
  out->xfer_size = x.size;
  out->xfer_done = x.sending ? x.acked : x.contiguous;
}

// Copies the blob, so the caller may release its data on return. A finished transfer still counts
// as active and makes this return -1 until vnet_session_state_finish is called.
int vnet_session_state_begin(VNetSession* s, uint8_t kind, uint8_t slot, const void* data, uint32_t size) {
  if (!s || s->state != 3 || s->xfer.active || size == 0 || size > kVNetMaxBlob || !data) return -1;
  if (kind <= 4) {
    if (!local_player_seat0(s)) return -1;
  } else if (kind == 5) {
    if (s->observer || s->cfg.local_seat == 0) return -1;
  } else {
    return -1;
  }
  // Allocated before anything is cleared, so a failure leaves the probe and the remembered ids as
  // they were.
  uint8_t* buf = new (std::nothrow) uint8_t[size];
  if (!buf) return -1;
  clear_probe(s);
  reset_transfer(s);
  memcpy(buf, data, size);
  VNetTransfer& x = s->xfer;
  x.buf = buf;
  // Skips 0 on wrap-around, because an id of 0 means no transfer.
  x.id_counter = x.id_counter == 0xFFFFFFFFu ? 1 : x.id_counter + 1;
  // Both directions share last_finished_id, and each peer counts by itself. Bit 30 keeps them
  // apart: the first transfer is id 1 for kinds 0 to 4 but 1073741825 for kind 5.
  x.id = x.id_counter | (kind == 5 ? (1u << 30) : 0u);
  x.kind = kind;
  x.slot = slot;
  x.size = size;
  x.checksum = vnet_checksum(buf, size);
  x.active = true;
  x.sending = true;
  s->suppress_xfer = true;
  x.start_ms = nonzero(vnet_session_now(s));
  set_window_defaults(s);
  send_begin(s);
  // The first burst follows the announcement directly, without waiting for the receiver's answer.
  drive_sender(s);
  return 0;
}

int vnet_session_state_busy(const VNetSession* s) {
  if (!s) return 0;
  const VNetProbe& p = s->probe;
  if (p.active && ((p.prober && !p.reply_received) || (!p.prober && p.pending))) return 1;
  return s->xfer.active && !s->xfer.ready ? 1 : 0;
}

// Does not consume the transfer: it returns 1 on each call until the transfer is finished or
// replaced. The data pointer refers to the session's own buffer, so copy what must outlive that.
int vnet_session_state_take_ready(VNetSession* s, uint8_t* kind, uint8_t* slot, const uint8_t** data,
                                  uint32_t* size) {
  if (!s || !s->xfer.active || !s->xfer.ready) return 0;
  if (kind) *kind = s->xfer.kind;
  if (slot) *slot = s->xfer.slot;
  if (data) *data = s->xfer.buf;
  if (size) *size = s->xfer.size;
  return 1;
}

void vnet_session_state_finish(VNetSession* s, int resync) {
  if (!s) return;
  if (resync) s->hard_resync(s);
  // Read before reset_transfer, which zeroes both.
  uint32_t id = s->xfer.id, size = s->xfer.size;
  bool received = s->xfer.active && !s->xfer.sending;
  reset_transfer(s);
  // The remembered id lets late STATE_BEGIN and chunk messages be answered after the buffer is
  // gone. Without a transfer the id is 0 and the earlier memory stays.
  if (id) {
    s->xfer.last_finished_id = id;
    s->xfer.last_finished_size = received ? size : 0;
  }
  s->suppress_xfer = s->probe.active;
}

uint32_t vnet_session_state_transfer_id(const VNetSession* s) { return s && s->xfer.active ? s->xfer.id : 0; }

// Only the seat 0 player probes, and one probe at a time may await its reply; an answered one is
// simply replaced. Unlike a transfer, a probe may have size 0, and then it does not stop input
// bundles.
int vnet_session_state_probe(VNetSession* s, uint8_t kind, uint8_t slot, uint32_t size, uint32_t value) {
  if (!s || !local_player_seat0(s) || s->state != 3 || s->xfer.active || kind > 4 || size > kVNetMaxBlob) return -1;
  VNetProbe& p = s->probe;
  if (p.active && p.prober && !p.reply_received) return -1;
  memset(&p, 0, sizeof p);
  p.active = true;
  p.prober = true;
  p.kind = kind;
  p.slot = slot;
  p.size = size;
  p.value = value;
  if (size) s->suppress_xfer = true;
  send_probe(s);
  return 0;
}

// Leaves the probe open, so the answer can be read again until vnet_session_state_probe_finish or
// the next probe.
int vnet_session_state_probe_take_reply(VNetSession* s, int* match) {
  if (!s || !s->probe.active || !s->probe.prober || !s->probe.reply_received) return 0;
  if (match) *match = s->probe.match ? 1 : 0;
  return 1;
}

int vnet_session_state_probe_pending(const VNetSession* s, uint8_t* kind, uint8_t* slot, uint32_t* size,
                                     uint32_t* value) {
  if (!s || !s->probe.active || s->probe.prober || !s->probe.pending) return 0;
  if (kind) *kind = s->probe.kind;
  if (slot) *slot = s->probe.slot;
  if (size) *size = s->probe.size;
  if (value) *value = s->probe.value;
  return 1;
}

// Answers the pending probe once; a second call returns -1. What follows depends on the size and
// the answer, as the probe either closes here or stays active for the host to finish.
int vnet_session_state_probe_reply(VNetSession* s, int match) {
  if (!s || !s->probe.active || s->probe.prober || !s->probe.pending) return -1;
  VNetProbe& p = s->probe;
  uint8_t m = match ? 1 : 0;
  send_probe_reply(s, m);
  p.pending = false;
  p.answered = true;
  p.answered_match = m;
  // A size 0 probe leaves input stopped only for a running transfer, and kinds 1 and 4 close at
  // once. A sized probe closes only on a match; after a mismatch it stays active with input still
  // stopped, until a transfer replaces it or the host finishes it.
  if (p.size == 0) {
    s->suppress_xfer = s->xfer.active;
    if (p.kind == 1 || p.kind == 4) clear_probe(s);
  } else if (m) {
    clear_probe(s);
    if (!s->xfer.active) s->suppress_xfer = false;
  }
  return 0;
}

void vnet_session_state_probe_finish(VNetSession* s) {
  if (!s) return;
  memset(&s->probe, 0, sizeof s->probe);
  if (!s->xfer.active) s->suppress_xfer = false;
}

namespace {

// An encoder result of 0 or less becomes -1. A return of 0 means the datagram was handed to the
// transport, not that it arrived.
int send_built(VNetSession* s, int n, const uint8_t* b) {
  if (n <= 0) return -1;
  vnet_session_send_raw(s, b, n);
  return 0;
}

}  // namespace

int vnet_session_send_rb_sync(VNetSession* s, uint32_t epoch, uint32_t v1, uint32_t v2, uint32_t v3, uint8_t seat,
                              uint8_t op, uint8_t flags) {
  if (!s || s->state != 3) return -1;
  uint8_t b[64];
  // The encoder runs while the arguments are evaluated, so b is filled before send_built reads it.
  // The message goes out once and is not repeated here.
  return send_built(s, vnet_proto_encode_rb_sync(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, epoch,
                                                 v1, v2, v3, seat, op, flags),
                    b);
}

// Every output is optional, and an empty queue leaves them all untouched. The entry is removed
// even if the caller asks for none of its fields; the other rollback takes work the same way.
int vnet_session_take_rb_sync(VNetSession* s, uint32_t* epoch, uint32_t* v1, uint32_t* v2, uint32_t* v3,
                              uint8_t* seat, uint8_t* op, uint8_t* flags) {
  VNetRbSyncEntry e{};
  if (!s || !s->q_rb_sync.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (v1) *v1 = e.v1;
  if (v2) *v2 = e.v2;
  if (v3) *v3 = e.v3;
  if (seat) *seat = e.seat;
  if (op) *op = e.op;
  if (flags) *flags = e.flags;
  return 1;
}

int vnet_session_send_rb_seal_rows(VNetSession* s, uint32_t epoch, uint32_t base_tick, uint32_t target_tick,
                                   uint8_t seat, uint32_t first_row, const RbeInputFrame* rows, int count) {
  if (!s || s->state != 3 || !rows || count < 0) return -1;
  // Rows beyond the limit are left out without an error, so a longer run needs several calls with
  // first_row moved on.
  if (count > kVNetMaxSealRows) count = kVNetMaxSealRows;
  VNetSealRow wire[kVNetMaxSealRows];
  // Row ticks are not sent; the receiver rebuilds them from first_row, so rows must be consecutive
  // ticks. Stick values travel as their bit pattern: -1 goes out as 255 and is cast back to -1.
  for (int i = 0; i < count; i++)
    wire[i] = {rows[i].buttons, uint8_t(rows[i].stick_x), uint8_t(rows[i].stick_y), uint8_t(rows[i].analog ? 1 : 0),
               rows[i].invented, rows[i].present};
  uint8_t b[kVNetMaxDatagram];
  return send_built(s, vnet_proto_encode_rb_seal_rows(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat,
                                                      epoch, base_tick, target_tick, seat, first_row, wire, count),
                    b);
}

int vnet_session_take_rb_seal_rows(VNetSession* s, uint32_t* epoch, uint32_t* base_tick, uint32_t* target_tick,
                                   uint8_t* seat, uint32_t* first_row, RbeInputFrame* rows, int* count) {
  static VNetSealRowsEntry e;
  if (!s || !s->q_seal_rows.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (base_tick) *base_tick = e.base_tick;
  if (target_tick) *target_tick = e.target_tick;
  if (seat) *seat = e.seat;
  if (first_row) *first_row = e.first_row;
  // The row count is known only afterwards, so the caller's array must have room for
  // kVNetMaxSealRows rows.
  if (rows) {
    for (int i = 0; i < e.count; i++) {
      RbeInputFrame& r = rows[i];
      // With first_row 100, rows 0, 1 and 2 become ticks 100, 101 and 102.
      r.tick = e.first_row + uint32_t(i);
      r.buttons = e.rows[i].buttons;
      r.stick_x = int8_t(e.rows[i].stick_x);
      r.stick_y = int8_t(e.rows[i].stick_y);
      r.invented = e.rows[i].invented;
      r.present = e.rows[i].present;
      r.analog = e.rows[i].analog ? 1 : 0;
    }
  }
  if (count) *count = e.count;
  return 1;
}

int vnet_session_send_rb_baseline(VNetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t digest,
                                  uint32_t ready, uint32_t digest2, uint32_t digest3) {
  if (!s || s->state != 3) return -1;
  uint8_t b[64];
  return send_built(s, vnet_proto_encode_rb_baseline(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat,
                                                     epoch, load_tick, digest, ready, digest2, digest3),
                    b);
}

int vnet_session_take_rb_baseline(VNetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* digest,
                                  uint32_t* ready, uint32_t* digest2, uint32_t* digest3) {
  VNetBaselineEntry e{};
  if (!s || !s->q_baseline.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (load_tick) *load_tick = e.load_tick;
  if (digest) *digest = e.digest;
  if (ready) *ready = e.ready;
  if (digest2) *digest2 = e.digest2;
  if (digest3) *digest3 = e.digest3;
  return 1;
}

int vnet_session_send_rb_post(VNetSession* s, uint32_t epoch, uint32_t target_tick, uint32_t digest,
                              uint32_t digest2, uint8_t flag) {
  if (!s || s->state != 3) return -1;
  uint8_t b[64];
  return send_built(s, vnet_proto_encode_rb_post(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, epoch,
                                                 target_tick, digest, digest2, flag),
                    b);
}

int vnet_session_take_rb_post(VNetSession* s, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* digest2, uint8_t* flag) {
  VNetPostEntry e{};
  if (!s || !s->q_post.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (target_tick) *target_tick = e.target_tick;
  if (digest) *digest = e.digest;
  if (digest2) *digest2 = e.digest2;
  if (flag) *flag = e.flag;
  return 1;
}

int vnet_session_send_rb_frame_commit(VNetSession* s, uint32_t tick, uint32_t value) {
  if (!s || s->state != 3) return -1;
  uint8_t b[64];
  return send_built(
      s, vnet_proto_encode_rb_frame_commit(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, tick, value),
      b);
}

// The queue keeps the newest 64 entries, so a host that falls behind can see a gap in the ticks.
int vnet_session_take_rb_frame_commit(VNetSession* s, uint32_t* tick, uint32_t* value) {
  VNetFrameCommitEntry e{};
  if (!s || !s->q_frame_commit.pop(&e)) return 0;
  if (tick) *tick = e.tick;
  if (value) *value = e.value;
  return 1;
}

int vnet_session_send_rb_resolved(VNetSession* s, uint32_t tick) {
  if (!s || s->state != 3) return -1;
  uint8_t b[64];
  return send_built(s, vnet_proto_encode_rb_resolved(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, tick),
                    b);
}

int vnet_session_take_rb_resolved(VNetSession* s, uint32_t* tick) {
  uint32_t t = 0;
  if (!s || !s->q_resolved.pop(&t)) return 0;
  if (tick) *tick = t;
  return 1;
}

// Besides the rollback sync, baseline and post messages, this seat also filters state transfers
// and probes. A negative seat accepts every sender.
void vnet_session_set_rb_peer_slot(VNetSession* s, int seat) {
  if (s) s->rb_peer_slot = seat;
}

int vnet_session_send_modset(VNetSession* s, const char* text) {
  if (!s || !text || s->state != 3) return -1;
  uint8_t b[kVNetMaxDatagram];
  return send_built(s, vnet_proto_encode_modset(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, text),
                    b);
}

int vnet_session_take_modset(VNetSession* s, char* buffer, size_t capacity) {
  if (!s || !s->modset_received) return 0;
  // Cleared before the size check, so each text gets one attempt. The buffer must hold the
  // terminator too: a text of 10 characters needs a capacity of 11.
  s->modset_received = false;
  size_t n = strlen(s->modset_text);
  if (!buffer || n >= capacity) return 0;
  memcpy(buffer, s->modset_text, n + 1);
  return 1;
}

int vnet_session_send_modset_ack(VNetSession* s, uint8_t flag, const char* text) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kVNetMaxDatagram];
  return send_built(
      s, vnet_proto_encode_modset_ack(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, flag, text), b);
}

int vnet_session_take_modset_ack(VNetSession* s, uint8_t* flag, char* buffer, size_t capacity) {
  if (!s || !s->modset_ack_received) return 0;
  s->modset_ack_received = false;
  if (flag) *flag = s->modset_ack_flag;
  // Unlike the mod-set text, this one is shortened to fit a small buffer, and the call still
  // returns 1.
  if (buffer && capacity) copy_text(buffer, capacity, s->modset_ack_text, strlen(s->modset_ack_text));
  return 1;
}

int vnet_session_send_sio_multi_xfer(VNetSession* s, uint8_t tag, uint32_t value, uint16_t half1, uint16_t half2) {
  // Also allowed in state 2, while the other sends in this module require state 3.
  if (!s || s->transport.kind == 0 || (s->state != 2 && s->state != 3)) return -1;
  uint8_t b[64];
  int n = vnet_proto_encode_sio_multi_xfer(b, sizeof b, s->cfg.magic, s->cfg.session_id, s->wire_seat, tag, value,
                                           half1, half2);
  if (n <= 0) return -1;
  vnet_session_send_raw(s, b, n);
  // The second copy covers the loss of one datagram. The receiver queues each arrival, so a poller
  // may see the same entry twice.
  vnet_session_send_raw(s, b, n);
  return 0;
}

int vnet_session_poll_sio_multi_xfer(VNetSession* s, uint8_t* tag, uint32_t* value, uint16_t* half1,
                                     uint16_t* half2) {
  VNetSioEntry e{};
  if (!s || !s->q_sio.pop(&e)) return 0;
  if (tag) *tag = e.tag;
  if (value) *value = e.value;
  // The names shift by one: half1 returns the entry's half0, which is the sender's half1, and
  // half2 returns half1.
  if (half1) *half1 = e.half0;
  if (half2) *half2 = e.half1;
  return 1;
}
