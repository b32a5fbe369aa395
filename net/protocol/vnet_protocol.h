// Peer wire protocol: stateless encoders, one per message kind, and one
// decoder that validates a received datagram before anything reads it.
//
// Every message is a 10-byte header (u32 magic, u16 kind, u32 session id), a
// kind-specific payload and a trailing FNV-1a 32 checksum over every byte
// before it; integers are little-endian. Encoders write into a caller buffer
// and return the length or -1 (nothing usable written). The decoder returns 0
// with the record filled, or -1 for anything short, foreign, corrupt or out
// of range, and never reads outside the datagram. It does not judge session
// id or sender seat: the session does.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The magic a netplay host passes: "VNET" with 'V' in the most significant
// byte, so the wire carries "TENV".
constexpr uint32_t kVNetMagic = (uint32_t('V') << 24) | (uint32_t('N') << 16) | (uint32_t('E') << 8) | 'T';

// Largest datagram a sender builds and the transport receives.
constexpr size_t kVNetMaxDatagram = 1200;
constexpr int kVNetMaxInputFrames = 21;
constexpr int kVNetMaxFramePayload = 32;
constexpr int kVNetMaxChunk = 1120;
constexpr int kVNetMaxSealRows = 24;
constexpr int kVNetMaxModsetText = 1023;
constexpr int kVNetMaxModsetAckText = 95;

// One seat's input for one tick, in the session rings and on the wire. The
// payload is opaque to the library.
struct VNetInputFrame {
  uint32_t tick;
  uint16_t length;  // 0..32
  uint8_t payload[32];
  uint8_t valid;
};

enum VNetMsgKind : uint16_t {
  VNET_MSG_HELLO = 1,
  VNET_MSG_READY = 2,
  VNET_MSG_START = 3,
  VNET_MSG_INPUT = 4,
  VNET_MSG_DELAY_SYNC = 5,
  VNET_MSG_INPUT_CONFIRM = 6,
  VNET_MSG_BYE = 7,
  VNET_MSG_STATE_BEGIN = 8,
  VNET_MSG_STATE_CHUNK = 9,
  VNET_MSG_STATE_ACK = 10,
  VNET_MSG_STATE_PROBE = 11,
  VNET_MSG_STATE_PROBE_REPLY = 12,
  VNET_MSG_SIO_MULTI_XFER = 13,
  VNET_MSG_RB_SYNC = 20,
  VNET_MSG_RB_SEAL_ROWS = 21,
  VNET_MSG_RB_BASELINE = 22,
  VNET_MSG_RB_POST = 23,
  VNET_MSG_RB_FRAME_COMMIT = 24,
  VNET_MSG_RB_RESOLVED = 25,
  VNET_MSG_MODSET = 26,
  VNET_MSG_MODSET_ACK = 27,
};

// One sealed input row of the rollback channel (7 bytes on the wire).
struct VNetSealRow {
  uint16_t buttons;
  uint8_t stick_x;
  uint8_t stick_y;
  uint8_t analog;
  uint8_t invented;
  uint8_t present;
};

// A decoded message; every field not set by its kind is zero.
struct VNetMsg {
  uint16_t kind;
  uint32_t session_id;
  uint8_t sender_seat;
  // HELLO
  uint8_t seat_count;
  uint8_t delay;  // HELLO and DELAY_SYNC
  // START
  uint32_t start_tick;
  // INPUT
  uint8_t frame_count;
  uint16_t resync_epoch;  // INPUT and INPUT_CONFIRM
  uint32_t ack_tick;
  VNetInputFrame frames[kVNetMaxInputFrames];
  // DELAY_SYNC
  uint32_t commit_tick;
  // INPUT_CONFIRM
  uint32_t confirm_tick;
  uint32_t confirm_hash;
  // state transfer
  uint8_t state_kind;
  uint8_t slot;  // STATE_BEGIN and the probes
  uint32_t transfer_id;
  uint32_t size;  // STATE_BEGIN and the probes
  uint32_t checksum;
  uint32_t offset;
  uint32_t acked_bytes;
  uint16_t chunk_length;
  uint8_t chunk[kVNetMaxChunk];
  // probes
  uint8_t probe_kind;
  uint32_t probe_value;
  uint8_t probe_match;
  // SIO
  uint8_t sio_tag;
  uint32_t sio_value;
  uint16_t sio_half0;
  uint16_t sio_half1;
  // RB_SYNC
  uint8_t rb_seat;  // RB_SYNC seat and RB_SEAL_ROWS row seat
  uint8_t rb_op;
  uint8_t rb_flags;
  uint32_t rb_epoch;  // every rollback kind that carries an epoch
  uint32_t rb_values[3];
  // RB_SEAL_ROWS
  uint16_t rb_row_count;
  uint32_t rb_base_tick;
  uint32_t rb_target_tick;  // RB_SEAL_ROWS and RB_POST
  uint32_t rb_first_row;
  VNetSealRow rb_rows[kVNetMaxSealRows];
  // RB_BASELINE
  uint32_t rb_load_tick;
  uint32_t rb_digest;  // RB_BASELINE and RB_POST
  uint32_t rb_ready;
  uint32_t rb_digest2;  // RB_BASELINE and RB_POST
  uint32_t rb_digest3;
  // RB_POST
  uint8_t rb_post_flag;
  // RB_FRAME_COMMIT and RB_RESOLVED
  uint32_t rb_tick;
  uint32_t rb_value;
  // MODSET and MODSET_ACK
  uint8_t modset_result;
  uint16_t text_length;
  char text[kVNetMaxModsetText + 1];
};

uint32_t vnet_proto_checksum(const void* data, size_t length);
uint32_t vnet_checksum(const void* data, size_t length);

int vnet_proto_encode_hello(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat, uint8_t seat_count, uint8_t delay);
int vnet_proto_encode_ready(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat);
int vnet_proto_encode_start(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint32_t start_tick);
int vnet_proto_encode_input(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t sender_seat, uint16_t resync_epoch, uint32_t ack_tick,
                            const VNetInputFrame* frames, int count);
int vnet_proto_encode_delay_sync(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t delay, uint32_t commit_tick);
int vnet_proto_encode_input_confirm(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                    uint8_t sender_seat, uint16_t resync_epoch, uint32_t tick,
                                    uint32_t hash);
int vnet_proto_encode_bye(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                          uint8_t sender_seat);
int vnet_proto_encode_state_begin(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint8_t state_kind, uint8_t slot,
                                  uint32_t transfer_id, uint32_t size, uint32_t blob_checksum);
int vnet_proto_encode_state_chunk(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t transfer_id, uint32_t offset,
                                  const void* data, int length);
int vnet_proto_encode_state_ack(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                uint8_t sender_seat, uint32_t transfer_id, uint32_t acked_bytes);
int vnet_proto_encode_state_probe(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint8_t probe_kind, uint8_t slot,
                                  uint32_t size, uint32_t value);
int vnet_proto_encode_state_probe_reply(uint8_t* buf, size_t cap, uint32_t magic,
                                        uint32_t session_id, uint8_t sender_seat,
                                        uint8_t probe_kind, uint8_t slot, uint8_t match,
                                        uint32_t size, uint32_t value);
int vnet_proto_encode_sio_multi_xfer(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                     uint8_t sender_seat, uint8_t tag, uint32_t value,
                                     uint16_t half0, uint16_t half1);
int vnet_proto_encode_rb_sync(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t sender_seat, uint32_t epoch, uint32_t v1, uint32_t v2,
                              uint32_t v3, uint8_t seat, uint8_t op, uint8_t flags);
int vnet_proto_encode_rb_seal_rows(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                   uint8_t sender_seat, uint32_t epoch, uint32_t base_tick,
                                   uint32_t target_tick, uint8_t row_seat, uint32_t first_row,
                                   const VNetSealRow* rows, int count);
int vnet_proto_encode_rb_baseline(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t epoch, uint32_t load_tick,
                                  uint32_t digest, uint32_t ready, uint32_t digest2,
                                  uint32_t digest3);
int vnet_proto_encode_rb_post(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t sender_seat, uint32_t epoch, uint32_t target_tick,
                              uint32_t digest, uint32_t digest2, uint8_t flag);
int vnet_proto_encode_rb_frame_commit(uint8_t* buf, size_t cap, uint32_t magic,
                                      uint32_t session_id, uint8_t sender_seat, uint32_t tick,
                                      uint32_t value);
int vnet_proto_encode_rb_resolved(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t sender_seat, uint32_t tick);
int vnet_proto_encode_modset(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                             uint8_t sender_seat, const char* text);
int vnet_proto_encode_modset_ack(uint8_t* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t sender_seat, uint8_t result, const char* text);

// 0 with *out filled, or -1 (the record is cleared whenever it is given).
int vnet_proto_decode(const uint8_t* data, size_t length, uint32_t expected_magic, VNetMsg* out);
