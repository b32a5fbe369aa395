// Peer wire protocol: encoders and the decoder (see vnet_protocol.h). No
// state; every read of a received datagram is checked against its length
// first.
#include "net/protocol/vnet_protocol.h"

#include <string.h>

namespace {

// Magic (4 bytes), kind (2) and session id (4), so each kind's own fields start at offset 10.
constexpr size_t kHeader = 10;
// The checksum that ends every datagram.
constexpr size_t kTrailer = 4;

// Little-endian on the wire whatever the host's byte order: 0x1234 is stored as 34 12. Writing
// single bytes also lets fields sit at unaligned offsets.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift; a plain byte would become a signed int, and a value of
// 0x80 or more shifted by 24 would not fit it.
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Header into buf, payload area zeroed up to body_end (the checksum offset).
inline void begin(uint8_t* buf, size_t body_end, uint32_t magic, uint16_t kind, uint32_t session_id) {
  // Zeroing gives the gaps between fields a fixed value, so no old buffer contents are sent. The
  // caller must have checked the capacity already.
  memset(buf, 0, body_end);
  put32(buf, magic);
  put16(buf + 4, kind);
  put32(buf + 6, session_id);
}

// Must be the last step of an encoder, since a later write to the body would no longer match the
// checksum. It covers the header and body but not itself; body_end 14 gives a datagram of 18
// bytes.
inline int finish(uint8_t* buf, size_t body_end) {
  put32(buf + body_end, vnet_proto_checksum(buf, body_end));
  return int(body_end + kTrailer);
}

// The fixed-size kinds: capacity check, header, and the seat byte when given.
inline bool fixed(uint8_t* buf, size_t cap, size_t min_cap, size_t length, uint32_t magic,
                  uint16_t kind, uint32_t session_id) {
  // min_cap can exceed length: HELLO asks for 20 bytes of room but sends 18. Once this succeeds,
  // the body is zero and the caller fills in only its own fields.
  if (!buf || cap < min_cap || cap < length) return false;
  begin(buf, length - kTrailer, magic, kind, session_id);
  return true;
}

// Shared by both text kinds. The text is cut at limit and sent with its length but without a
// terminator; a null text is sent as length 0.
int encode_text(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id, uint16_t kind,
                uint8_t sender_seat, uint8_t flag, const char* text, size_t limit) {
  size_t n = text ? strnlen(text, limit) : 0;
  // 10 bytes of header, 4 for seat, flag and text length, and 4 of checksum: "abc" gives 21 bytes.
  size_t length = 18 + n;
  if (!buf || cap < length) return -1;
  begin(buf, length - kTrailer, magic, kind, session_id);
  buf[10] = sender_seat;
  buf[11] = flag;
  put16(buf + 12, uint16_t(n));
  if (n) memcpy(buf + 14, text, n);
  return finish(buf, length - kTrailer);
}

}  // namespace

// 32-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^32. Encoder
// and decoder share it, so a change here breaks exchange with peers that still use the old form.
// Null data or a zero length gives the start value.
uint32_t vnet_proto_checksum(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t h = 0x811C9DC5u;
  if (!p) return h;
  for (size_t i = 0; i < length; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// The same checksum under a second name; the two must stay equal.
uint32_t vnet_checksum(const void* data, size_t length) { return vnet_proto_checksum(data, length); }

// Byte 13 is unused and stays zero, which brings the body to offset 14.
int vnet_proto_encode_hello(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat, uint8_t seat_count, uint8_t delay) {
  if (!fixed(buf, cap, 20, 18, magic, VNET_MSG_HELLO, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = seat_count;
  buf[12] = delay;
  return finish(buf, 14);
}

int vnet_proto_encode_ready(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat) {
  if (!fixed(buf, cap, 18, 18, magic, VNET_MSG_READY, session_id)) return -1;
  buf[10] = sender_seat;
  return finish(buf, 14);
}

int vnet_proto_encode_bye(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                          uint8_t sender_seat) {
  if (!fixed(buf, cap, 18, 18, magic, VNET_MSG_BYE, session_id)) return -1;
  buf[10] = sender_seat;
  return finish(buf, 14);
}

// Has no sender seat: the tick takes bytes 10 to 13, which is why the decoder leaves sender_seat
// at 0 for this kind.
int vnet_proto_encode_start(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint32_t start_tick) {
  if (!fixed(buf, cap, 20, 18, magic, VNET_MSG_START, session_id)) return -1;
  put32(buf + 10, start_tick);
  return finish(buf, 14);
}

// Works in two passes. The first checks each frame and adds up the size, the second writes, so a
// refused call leaves buf untouched.
int vnet_proto_encode_input(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat, uint16_t resync_epoch, uint32_t ack_tick,
                            const VNetInputFrame* frames, int count) {
  if (!buf || cap < 32 || !frames || count < 1 || count > kVNetMaxInputFrames) return -1;
  // The frames follow the header, seat, count, epoch (2 bytes) and acknowledged tick (4).
  size_t pos = 18;
  for (int i = 0; i < count; i++) {
    size_t n = frames[i].length;
    if (n > size_t(kVNetMaxFramePayload)) return -1;
    // Each frame costs 6 bytes, tick and length, plus its payload. Two frames with 4 bytes each
    // end at 18 + 10 + 10 = 38, so cap must be at least 42.
    if (pos + 6 + n + kTrailer > cap) return -1;
    pos += 6 + n;
  }
  begin(buf, pos, magic, VNET_MSG_INPUT, session_id);
  buf[10] = sender_seat;
  buf[11] = uint8_t(count);
  put16(buf + 12, resync_epoch);
  put32(buf + 14, ack_tick);
  pos = 18;
  for (int i = 0; i < count; i++) {
    put32(buf + pos, frames[i].tick);
    put16(buf + pos + 4, frames[i].length);
    memcpy(buf + pos + 6, frames[i].payload, frames[i].length);
    pos += 6 + frames[i].length;
  }
  return finish(buf, pos);
}

// The delay takes byte 10, where most kinds carry the sender seat; the decoder makes the same
// exception. Bytes 11 to 13 stay zero.
int vnet_proto_encode_delay_sync(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t delay, uint32_t commit_tick) {
  if (!fixed(buf, cap, 24, 22, magic, VNET_MSG_DELAY_SYNC, session_id)) return -1;
  buf[10] = delay;
  put32(buf + 14, commit_tick);
  return finish(buf, 18);
}

int vnet_proto_encode_input_confirm(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                    uint8_t sender_seat, uint16_t resync_epoch, uint32_t tick,
                                    uint32_t hash) {
  if (!fixed(buf, cap, 28, 26, magic, VNET_MSG_INPUT_CONFIRM, session_id)) return -1;
  buf[10] = sender_seat;
  // The epoch sits at the odd offset 11 here, not at 12 as in an input datagram. The decoder reads
  // it from the same place, so the two must be changed together.
  put16(buf + 11, resync_epoch);
  put32(buf + 14, tick);
  put32(buf + 18, hash);
  return finish(buf, 22);
}

// Announces a transfer: the chunks and acknowledgements carry the same transfer_id, and size and
// blob_checksum describe the whole blob rather than this datagram. Byte 13 stays zero.
int vnet_proto_encode_state_begin(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint8_t state_kind, uint8_t slot,
                                  uint32_t transfer_id, uint32_t size, uint32_t blob_checksum) {
  if (!fixed(buf, cap, 32, 30, magic, VNET_MSG_STATE_BEGIN, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = state_kind;
  buf[12] = slot;
  put32(buf + 14, transfer_id);
  put32(buf + 18, size);
  put32(buf + 22, blob_checksum);
  return finish(buf, 26);
}

// Refuses an empty or oversized chunk instead of cutting it, so the caller has to split the blob.
// The offset is sent as given.
int vnet_proto_encode_state_chunk(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t transfer_id, uint32_t offset,
                                  const void* data, int length) {
  if (!data || length < 1 || length > kVNetMaxChunk) return -1;
  // 26 bytes before the data and 4 after it: a chunk of 100 bytes makes a datagram of 130.
  size_t total = 30 + size_t(length);
  if (!fixed(buf, cap, total, total, magic, VNET_MSG_STATE_CHUNK, session_id)) return -1;
  buf[10] = sender_seat;
  put32(buf + 14, transfer_id);
  put32(buf + 18, offset);
  put16(buf + 22, uint16_t(length));
  memcpy(buf + 26, data, size_t(length));
  return finish(buf, 26 + size_t(length));
}

int vnet_proto_encode_state_ack(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                uint8_t sender_seat, uint32_t transfer_id, uint32_t acked_bytes) {
  if (!fixed(buf, cap, 26, 26, magic, VNET_MSG_STATE_ACK, session_id)) return -1;
  buf[10] = sender_seat;
  put32(buf + 14, transfer_id);
  put32(buf + 18, acked_bytes);
  return finish(buf, 22);
}

// Shares its layout with the reply, so the decoder handles both in one case. Byte 13, which holds
// the match result in a reply, stays zero here.
int vnet_proto_encode_state_probe(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint8_t probe_kind, uint8_t slot,
                                  uint32_t size, uint32_t value) {
  if (!fixed(buf, cap, 28, 26, magic, VNET_MSG_STATE_PROBE, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = probe_kind;
  buf[12] = slot;
  put32(buf + 14, size);
  put32(buf + 18, value);
  return finish(buf, 22);
}

int vnet_proto_encode_state_probe_reply(uint8_t* buf, size_t cap, uint32_t magic,
                                        uint32_t session_id, uint8_t sender_seat,
                                        uint8_t probe_kind, uint8_t slot, uint8_t match,
                                        uint32_t size, uint32_t value) {
  if (!fixed(buf, cap, 28, 26, magic, VNET_MSG_STATE_PROBE_REPLY, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = probe_kind;
  buf[12] = slot;
  buf[13] = match;
  put32(buf + 14, size);
  put32(buf + 18, value);
  return finish(buf, 22);
}

// The fields are packed without gaps from byte 10 to 19, so the 32-bit value starts at 12 and not
// at 14 as in the state messages.
int vnet_proto_encode_sio_multi_xfer(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                     uint8_t sender_seat, uint8_t tag, uint32_t value,
                                     uint16_t half0, uint16_t half1) {
  if (!fixed(buf, cap, 24, 24, magic, VNET_MSG_SIO_MULTI_XFER, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = tag;
  put32(buf + 12, value);
  put16(buf + 16, half0);
  put16(buf + 18, half1);
  return finish(buf, 20);
}

// seat is separate from sender_seat and goes to byte 11, ahead of the epoch, although it comes
// after the values in the parameter list.
int vnet_proto_encode_rb_sync(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t sender_seat, uint32_t epoch, uint32_t v1, uint32_t v2,
                              uint32_t v3, uint8_t seat, uint8_t op, uint8_t flags) {
  if (!fixed(buf, cap, 36, 34, magic, VNET_MSG_RB_SYNC, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = seat;
  buf[12] = op;
  buf[13] = flags;
  put32(buf + 14, epoch);
  put32(buf + 18, v1);
  put32(buf + 22, v2);
  put32(buf + 26, v3);
  return finish(buf, 30);
}

// Sends a run of rows for one seat, starting at first_row. Zero rows are allowed and give a
// datagram of 34 bytes; the rows pointer may then be null.
int vnet_proto_encode_rb_seal_rows(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                   uint8_t sender_seat, uint32_t epoch, uint32_t base_tick,
                                   uint32_t target_tick, uint8_t row_seat, uint32_t first_row,
                                   const VNetSealRow* rows, int count) {
  if (count < 0) return -1;
  // A longer run is cut, not refused. The caller must apply the same limit when it works out the
  // next first_row, or the rows that were cut are skipped.
  if (count > kVNetMaxSealRows) count = kVNetMaxSealRows;
  if (count > 0 && !rows) return -1;
  // 30 bytes before the rows, 7 for each row and 4 of checksum: 10 rows give 104 bytes.
  size_t total = 34 + 7 * size_t(count);
  if (!fixed(buf, cap, total, total, magic, VNET_MSG_RB_SEAL_ROWS, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = row_seat;
  put16(buf + 12, uint16_t(count));
  put32(buf + 14, epoch);
  put32(buf + 18, base_tick);
  put32(buf + 22, target_tick);
  put32(buf + 26, first_row);
  uint8_t* p = buf + 30;
  // Rows are written field by field, so the wire format does not depend on how the compiler lays
  // out VNetSealRow.
  for (int i = 0; i < count; i++, p += 7) {
    put16(p, rows[i].buttons);
    p[2] = rows[i].stick_x;
    p[3] = rows[i].stick_y;
    p[4] = rows[i].analog;
    p[5] = rows[i].invented;
    p[6] = rows[i].present;
  }
  return finish(buf, total - kTrailer);
}

// The 32-bit fields start at 12, leaving byte 11 zero. digest2 and digest3 come after ready on the
// wire, not next to digest.
int vnet_proto_encode_rb_baseline(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t epoch, uint32_t load_tick,
                                  uint32_t digest, uint32_t ready, uint32_t digest2,
                                  uint32_t digest3) {
  if (!fixed(buf, cap, 40, 40, magic, VNET_MSG_RB_BASELINE, session_id)) return -1;
  buf[10] = sender_seat;
  put32(buf + 12, epoch);
  put32(buf + 16, load_tick);
  put32(buf + 20, digest);
  put32(buf + 24, ready);
  put32(buf + 28, digest2);
  put32(buf + 32, digest3);
  return finish(buf, 36);
}

// flag is the last parameter but goes to byte 11, ahead of the 32-bit fields.
int vnet_proto_encode_rb_post(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t sender_seat, uint32_t epoch, uint32_t target_tick,
                              uint32_t digest, uint32_t digest2, uint8_t flag) {
  if (!fixed(buf, cap, 32, 32, magic, VNET_MSG_RB_POST, session_id)) return -1;
  buf[10] = sender_seat;
  buf[11] = flag;
  put32(buf + 12, epoch);
  put32(buf + 16, target_tick);
  put32(buf + 20, digest);
  put32(buf + 24, digest2);
  return finish(buf, 28);
}

int vnet_proto_encode_rb_frame_commit(uint8_t* buf, size_t cap, uint32_t magic,
                                      uint32_t session_id, uint8_t sender_seat, uint32_t tick,
                                      uint32_t value) {
  if (!fixed(buf, cap, 24, 24, magic, VNET_MSG_RB_FRAME_COMMIT, session_id)) return -1;
  buf[10] = sender_seat;
  put32(buf + 12, tick);
  put32(buf + 16, value);
  return finish(buf, 20);
}

int vnet_proto_encode_rb_resolved(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t tick) {
  if (!fixed(buf, cap, 20, 20, magic, VNET_MSG_RB_RESOLVED, session_id)) return -1;
  buf[10] = sender_seat;
  put32(buf + 12, tick);
  return finish(buf, 16);
}

// The flag byte is sent as 0 and the decoder does not read it for this kind.
int vnet_proto_encode_modset(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                             uint8_t sender_seat, const char* text) {
  return encode_text(buf, cap, magic, session_id, VNET_MSG_MODSET, sender_seat, 0, text,
                     kVNetMaxModsetText);
}

// The result travels in the flag byte, and the text has its own limit, separate from that of the
// request.
int vnet_proto_encode_modset_ack(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t sender_seat, uint8_t result, const char* text) {
  return encode_text(buf, cap, magic, session_id, VNET_MSG_MODSET_ACK, sender_seat, result, text,
                     kVNetMaxModsetAckText);
}

namespace {

// Minimum datagram length of a kind, checksum included; 0 for an invalid kind.
size_t min_length(uint16_t kind) {
  // Each value equals the shortest datagram the matching encoder can produce. The decoder reads
  // fixed offsets relying on it, so a longer fixed part needs a larger value here, and a new kind
  // without an entry is refused.
  switch (kind) {
    case VNET_MSG_HELLO:
    case VNET_MSG_READY:
    case VNET_MSG_START:
    case VNET_MSG_BYE:
    case VNET_MSG_MODSET:
    case VNET_MSG_MODSET_ACK: return 18;
    case VNET_MSG_DELAY_SYNC:
    // For an input datagram this covers only the part before the frames; the decoder checks each
    // frame by itself.
    case VNET_MSG_INPUT: return 22;
    case VNET_MSG_RB_RESOLVED: return 20;
    case VNET_MSG_SIO_MULTI_XFER:
    case VNET_MSG_RB_FRAME_COMMIT: return 24;
    case VNET_MSG_INPUT_CONFIRM:
    case VNET_MSG_STATE_ACK:
    case VNET_MSG_STATE_PROBE:
    case VNET_MSG_STATE_PROBE_REPLY: return 26;
    case VNET_MSG_STATE_BEGIN:
    // Covers a chunk's fixed part without data; the decoder checks the data length separately.
    case VNET_MSG_STATE_CHUNK: return 30;
    case VNET_MSG_RB_POST: return 32;
    case VNET_MSG_RB_SYNC:
    case VNET_MSG_RB_SEAL_ROWS: return 34;
    case VNET_MSG_RB_BASELINE: return 40;
    default: return 0;
  }
}

}  // namespace

// Checks magic, checksum and minimum length before reading any field of a kind's body. m is
// cleared first, so fields the kind does not carry read as 0. After -1, m may already hold the
// kind, session id and some fields, and must not be used.
int vnet_proto_decode(const uint8_t* d, size_t len, uint32_t expected_magic, VNetMsg* m) {
  if (m) memset(m, 0, sizeof *m);
  if (!m || !d || len < kHeader) return -1;
  if (get32(d) != expected_magic) return -1;
  m->kind = get16(d + 4);
  m->session_id = get32(d + 6);
  // len is at least 10 here, so the subtraction cannot wrap. A datagram of 10 to 13 bytes would
  // have its checksum overlap the header, but the minimum length below refuses it.
  if (vnet_proto_checksum(d, len - kTrailer) != get32(d + len - kTrailer)) return -1;
  size_t need = min_length(m->kind);
  if (need == 0 || len < need) return -1;
  const size_t body_end = len - kTrailer;  // the checksum's offset
  // These two kinds carry other data at byte 10.
  if (m->kind != VNET_MSG_START && m->kind != VNET_MSG_DELAY_SYNC) m->sender_seat = d[10];

  switch (m->kind) {
    case VNET_MSG_HELLO:
      m->seat_count = d[11];
      m->delay = d[12];
      break;
    case VNET_MSG_READY:
    case VNET_MSG_BYE: break;
    case VNET_MSG_START: m->start_tick = get32(d + 10); break;
    case VNET_MSG_INPUT: {
      uint8_t count = d[11];
      // The count comes from the datagram and indexes m->frames, so it is bounded before the loop.
      if (count < 1 || count > kVNetMaxInputFrames) return -1;
      m->frame_count = count;
      m->resync_epoch = get16(d + 12);
      m->ack_tick = get32(d + 14);
      size_t pos = 18;
      for (int i = 0; i < count; i++) {
        // Compares the bytes left, not pos plus a size, and tests the order first so that the
        // unsigned subtraction cannot wrap.
        if (body_end < pos || body_end - pos < 6) return -1;
        uint16_t n = get16(d + pos + 4);
        // The length must fit both the frame's payload limit and the bytes left. With body_end 38
        // and pos 28, 4 bytes remain after the tick and length, so n may be at most 4.
        if (n > kVNetMaxFramePayload || body_end - pos - 6 < n) return -1;
        VNetInputFrame& f = m->frames[i];
        f.tick = get32(d + pos);
        f.length = n;
        memcpy(f.payload, d + pos + 6, n);
        // Bytes left over after the last frame are ignored.
        pos += 6 + size_t(n);
      }
      break;
    }
    case VNET_MSG_DELAY_SYNC:
      m->delay = d[10];
      m->commit_tick = get32(d + 14);
      break;
    case VNET_MSG_INPUT_CONFIRM:
      m->resync_epoch = get16(d + 11);
      m->confirm_tick = get32(d + 14);
      m->confirm_hash = get32(d + 18);
      break;
    case VNET_MSG_STATE_BEGIN:
      m->state_kind = d[11];
      m->slot = d[12];
      m->transfer_id = get32(d + 14);
      m->size = get32(d + 18);
      m->checksum = get32(d + 22);
      break;
    case VNET_MSG_STATE_CHUNK: {
      uint16_t n = get16(d + 22);
      // The minimum length of 30 keeps len - 30 from wrapping; a datagram of 130 bytes may carry
      // up to 100 bytes of data.
      if (n < 1 || n > kVNetMaxChunk || len - 30 < n) return -1;
      m->transfer_id = get32(d + 14);
      // The offset is passed on as sent. Comparing it with the size of the transfer is up to the
      // receiver, as that size came in an earlier STATE_BEGIN and nothing is kept between calls.
      m->offset = get32(d + 18);
      m->chunk_length = n;
      memcpy(m->chunk, d + 26, n);
      break;
    }
    case VNET_MSG_STATE_ACK:
      m->transfer_id = get32(d + 14);
      m->acked_bytes = get32(d + 18);
      break;
    case VNET_MSG_STATE_PROBE:
    case VNET_MSG_STATE_PROBE_REPLY:
      m->probe_kind = d[11];
      m->slot = d[12];
      // For a plain probe probe_match keeps the 0 from the initial clearing.
      if (m->kind == VNET_MSG_STATE_PROBE_REPLY) m->probe_match = d[13];
      m->size = get32(d + 14);
      m->probe_value = get32(d + 18);
      break;
    case VNET_MSG_SIO_MULTI_XFER:
      m->sio_tag = d[11];
      m->sio_value = get32(d + 12);
      m->sio_half0 = get16(d + 16);
      m->sio_half1 = get16(d + 18);
      break;
    case VNET_MSG_RB_SYNC:
      m->rb_seat = d[11];
      m->rb_op = d[12];
      m->rb_flags = d[13];
      m->rb_epoch = get32(d + 14);
      m->rb_values[0] = get32(d + 18);
      m->rb_values[1] = get32(d + 22);
      m->rb_values[2] = get32(d + 26);
      break;
    case VNET_MSG_RB_SEAL_ROWS: {
      uint16_t count = get16(d + 12);
      // Bounds the count by the row array and by the bytes present: a datagram of 104 bytes has
      // room for (104 - 34) / 7 = 10 rows. A count of 0 passes and leaves the row array zero.
      if (count > kVNetMaxSealRows || len - 34 < 7 * size_t(count)) return -1;
      m->rb_seat = d[11];
      m->rb_row_count = count;
      m->rb_epoch = get32(d + 14);
      m->rb_base_tick = get32(d + 18);
      m->rb_target_tick = get32(d + 22);
      m->rb_first_row = get32(d + 26);
      const uint8_t* p = d + 30;
      // Must step and read exactly as the loop in vnet_proto_encode_rb_seal_rows does, 7 bytes to
      // a row.
      for (int i = 0; i < count; i++, p += 7) {
        VNetSealRow& r = m->rb_rows[i];
        r.buttons = get16(p);
        r.stick_x = p[2];
        r.stick_y = p[3];
        r.analog = p[4];
        r.invented = p[5];
        r.present = p[6];
      }
      break;
    }
    case VNET_MSG_RB_BASELINE:
      m->rb_epoch = get32(d + 12);
      m->rb_load_tick = get32(d + 16);
      m->rb_digest = get32(d + 20);
      m->rb_ready = get32(d + 24);
      m->rb_digest2 = get32(d + 28);
      m->rb_digest3 = get32(d + 32);
      break;
    case VNET_MSG_RB_POST:
      m->rb_post_flag = d[11];
      m->rb_epoch = get32(d + 12);
      m->rb_target_tick = get32(d + 16);
      m->rb_digest = get32(d + 20);
      m->rb_digest2 = get32(d + 24);
      break;
    case VNET_MSG_RB_FRAME_COMMIT:
      m->rb_tick = get32(d + 12);
      m->rb_value = get32(d + 16);
      break;
    case VNET_MSG_RB_RESOLVED: m->rb_tick = get32(d + 12); break;
    case VNET_MSG_MODSET:
    case VNET_MSG_MODSET_ACK: {
      uint16_t n = get16(d + 12);
      size_t limit = m->kind == VNET_MSG_MODSET ? 1024 : 96;
      // n has to stay below the limit, not equal it, because the terminator is added after the
      // text: the last index written is at most 1023 or 95.
      if (n >= limit || len - 18 < n) return -1;
      if (m->kind == VNET_MSG_MODSET_ACK) m->modset_result = d[11];
      m->text_length = n;
      memcpy(m->text, d + 14, n);
      // The terminator is not part of the datagram, so it has to be added before m->text can be
      // used as a string.
      m->text[n] = 0;
      break;
    }
    // A kind that has a length in min_length but no case here is refused instead of being returned
    // with an empty body.
    default: return -1;
  }
  return 0;
}
