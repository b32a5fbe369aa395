// Peer session: connects the local peer of a netplay match to the other
// peers over one transport and runs the match protocol: a handshake that
// agrees on seats and input delay and starts at tick 0, redundant INPUT
// bundles with acknowledgement, per-tick resolved-input hashes exchanged in
// INPUT_CONFIRM, admission of a tick only when every occupied seat's input
// is present and confirmed, delay changes, liveness and goodbye.
//
// A session is one owned record (all rings and tables inside); functions
// tolerate a null session and must be called from the thread that owns it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/protocol/rbe_input_frame.h"
#include "net/protocol/vnet_protocol.h"
#include "net/link/vnet_transport.h"

struct VNetSession;

struct VNetSessionConfig {
  uint8_t seats;       // 2..8
  uint8_t local_seat;  // equal to seats for an observer
  uint8_t relay_seat;  // observer's announced wire seat (0: seats); a player's wire seat when non-zero
  uint8_t delay;       // input delay in ticks
  uint8_t redundancy;  // minimum recent ticks in every INPUT bundle
  uint32_t session_id;
  uint32_t magic;
  uint32_t seat_mask;  // occupied seats; 0: every seat below `seats`
};

struct VNetSessionCallbacks {
  // Required: the local input for `tick` into *out (zeroed by the session).
  void (*sample_local)(uint32_t tick, VNetInputFrame* out, void* user);
  // Required: every seat's input for an admitted tick.
  void (*publish)(uint32_t tick, const VNetInputFrame* frames, int count, void* user);
  // Optional: milliseconds on the monotonic clock's scale.
  uint64_t (*clock)(void* user);
  // Optional: ICE signalling records (a VNetSignal each) for the peer.
  void (*signal_out)(const void* signal, void* user);
  void* user;
};

struct VNetSessionStats {
  uint32_t sim_tick;
  uint8_t delay;
  uint8_t local_seat;
  uint8_t seats;
  uint32_t running;
  uint32_t bye_received;
  uint64_t ms_since_peer;
  uint32_t remote_high_tick;
  int32_t remote_lead;
  uint32_t stall_code;
  uint32_t stall_count;
  uint32_t admitted;
  uint32_t stall_episodes;
  uint32_t stall_ms;
  uint32_t stall_max_ms;
  uint32_t desync;
  uint32_t desync_tick;
  uint32_t desync_local_hash;
  uint32_t desync_remote_hash;
  uint32_t ice_state;
  char path[16];
  char local_addr[96];
  char remote_addr[96];
  uint32_t xfer_active;
  uint8_t xfer_kind;
  uint32_t xfer_sending;
  uint32_t xfer_size;
  uint32_t xfer_done;
  uint32_t msgs_received;
  uint32_t input_msgs_sent;
  // Messages of this session dropped for their sender: a seat claimed from
  // another address, a learning host's non-greeting, a datagram from other
  // than the peer or the hub's registered seats.
  uint64_t forged_dropped;
};

enum VNetAdmitStall : uint32_t {
  VNET_STALL_OK = 0,
  VNET_STALL_NOT_RUNNING = 1,
  VNET_STALL_STATE_XFER = 2,
  VNET_STALL_SIM_MISMATCH = 3,
  VNET_STALL_DESYNC = 4,
  VNET_STALL_WAIT_LOCAL_INPUT = 5,
  VNET_STALL_WAIT_REMOTE_INPUT = 6,
  VNET_STALL_WAIT_CONFIRM = 7,
};

const char* vnet_version_string();

// Lifecycle.
VNetSession* vnet_session_create(const VNetSessionConfig* config, const VNetSessionCallbacks* callbacks);
void vnet_session_destroy(VNetSession* s);
int vnet_session_start_lan(VNetSession* s, const char* bind, const char* peer);
// A LAN host without a peer learns it from the first greeting; when the
// lobby knows the guest's host (an IPv4 text), only that host may be
// adopted. Call before or after the start; 0 or -1 (not an IPv4 text).
int vnet_session_expect_peer_host(VNetSession* s, const char* host);
int vnet_session_start_lan_hub(VNetSession* s, const char* bind);
// Runs the session over an ICE agent made from `ice_config` (a
// VNetIceConfig); its signals go to `signal_out`. 0 or -1.
int vnet_session_start_ice(VNetSession* s, const void* ice_config);
// Hands a signalling record (a VNetSignal) from the peer to the ICE agent.
void vnet_session_push_signal(VNetSession* s, const void* signal);
// Runs the session over caller-supplied datagram operations, the pipe the
// ICE agent plugs in (state 1, as after a completed connection).
int vnet_session_start_pipe(VNetSession* s, VNetTransportSendOp send_op, VNetTransportRecvOp recv_op,
                            void* context);
void vnet_session_pump(VNetSession* s);
int vnet_session_wait_recv(VNetSession* s, int timeout_ms);
int vnet_session_send_bye(VNetSession* s);
int vnet_session_peer_disconnected(VNetSession* s, uint32_t timeout_ms);
void vnet_session_touch_peer_liveness(VNetSession* s);
uint32_t vnet_session_ice_state(VNetSession* s);

// Queries.
int vnet_session_is_running(const VNetSession* s);
uint32_t vnet_session_sim_tick(const VNetSession* s);
uint8_t vnet_session_committed_delay(const VNetSession* s);
int vnet_session_local_slot(const VNetSession* s);
int vnet_session_is_observer(const VNetSession* s);
uint8_t vnet_session_wire_seat(const VNetSession* s);
void vnet_session_get_stats(const VNetSession* s, VNetSessionStats* out);
const char* vnet_admit_stall_name(uint32_t code);

// Delay: 1 when a change was requested or re-announced.
int vnet_session_request_delay_change(VNetSession* s, int delay);

// Input exchange, confirmation and admission.
int vnet_session_try_admit(VNetSession* s, uint32_t tick);
void vnet_session_advance(VNetSession* s);
void vnet_session_set_sim_tick(VNetSession* s, uint32_t tick);
int vnet_session_prepare_local_tip(VNetSession* s, uint32_t tick);
int vnet_session_prime_delay_inputs(VNetSession* s, const uint8_t* payload, int length);
// Gives the local seat `payload` as its input for `tick` when it has none
// there yet, so the input a machine already ran with is the one sent for
// that tick; an input once given is never replaced. Ticks more than 64 from
// the session's tick are refused (their ring slot may hold another tick).
// 1 when stored.
int vnet_session_fix_local_input(VNetSession* s, uint32_t tick, const uint8_t* payload, int length);
void vnet_session_clear_remote_inputs(VNetSession* s);
int vnet_session_peek_input(const VNetSession* s, int seat, uint32_t tick, VNetInputFrame* out);
int vnet_session_peek_remote_input(const VNetSession* s, int seat, uint32_t tick, VNetInputFrame* out);
int64_t vnet_session_remote_arrival_age_ms(VNetSession* s, int seat, uint32_t tick);
int vnet_session_input_desync(const VNetSession* s, uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash);
void vnet_session_hard_resync(VNetSession* s);
void vnet_session_set_input_send_suppress(VNetSession* s, int on);

// State transfer: one blob of 1 .. 8 MiB at a time, chunked with a sliding
// window, acknowledgements and retransmission.
int vnet_session_state_begin(VNetSession* s, uint8_t kind, uint8_t slot, const void* data, uint32_t size);
int vnet_session_state_busy(const VNetSession* s);
int vnet_session_state_take_ready(VNetSession* s, uint8_t* kind, uint8_t* slot, const uint8_t** data,
                                  uint32_t* size);
void vnet_session_state_finish(VNetSession* s, int resync);
// The current transfer's id (0 when none), for hosts and tests.
uint32_t vnet_session_state_transfer_id(const VNetSession* s);

// State probes.
int vnet_session_state_probe(VNetSession* s, uint8_t kind, uint8_t slot, uint32_t size, uint32_t value);
int vnet_session_state_probe_take_reply(VNetSession* s, int* match);
int vnet_session_state_probe_pending(const VNetSession* s, uint8_t* kind, uint8_t* slot, uint32_t* size,
                                     uint32_t* value);
int vnet_session_state_probe_reply(VNetSession* s, int match);
void vnet_session_state_probe_finish(VNetSession* s);

// Rollback channel: sends return 0 or -1; takes return 1 with the oldest
// entry or 0 when the queue is empty.
int vnet_session_send_rb_sync(VNetSession* s, uint32_t epoch, uint32_t v1, uint32_t v2, uint32_t v3, uint8_t seat,
                              uint8_t op, uint8_t flags);
int vnet_session_take_rb_sync(VNetSession* s, uint32_t* epoch, uint32_t* v1, uint32_t* v2, uint32_t* v3,
                              uint8_t* seat, uint8_t* op, uint8_t* flags);
int vnet_session_send_rb_seal_rows(VNetSession* s, uint32_t epoch, uint32_t base_tick, uint32_t target_tick,
                                   uint8_t seat, uint32_t first_row, const RbeInputFrame* rows, int count);
int vnet_session_take_rb_seal_rows(VNetSession* s, uint32_t* epoch, uint32_t* base_tick, uint32_t* target_tick,
                                   uint8_t* seat, uint32_t* first_row, RbeInputFrame* rows, int* count);
int vnet_session_send_rb_baseline(VNetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t digest,
                                  uint32_t ready, uint32_t digest2, uint32_t digest3);
int vnet_session_take_rb_baseline(VNetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* digest,
                                  uint32_t* ready, uint32_t* digest2, uint32_t* digest3);
int vnet_session_send_rb_post(VNetSession* s, uint32_t epoch, uint32_t target_tick, uint32_t digest,
                              uint32_t digest2, uint8_t flag);
int vnet_session_take_rb_post(VNetSession* s, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* digest2, uint8_t* flag);
int vnet_session_send_rb_frame_commit(VNetSession* s, uint32_t tick, uint32_t value);
int vnet_session_take_rb_frame_commit(VNetSession* s, uint32_t* tick, uint32_t* value);
int vnet_session_send_rb_resolved(VNetSession* s, uint32_t tick);
int vnet_session_take_rb_resolved(VNetSession* s, uint32_t* tick);
void vnet_session_set_rb_peer_slot(VNetSession* s, int seat);

// Mod-set text and SIO multi transfers.
int vnet_session_send_modset(VNetSession* s, const char* text);
int vnet_session_take_modset(VNetSession* s, char* buffer, size_t capacity);
int vnet_session_send_modset_ack(VNetSession* s, uint8_t flag, const char* text);
int vnet_session_take_modset_ack(VNetSession* s, uint8_t* flag, char* buffer, size_t capacity);
int vnet_session_send_sio_multi_xfer(VNetSession* s, uint8_t tag, uint32_t value, uint16_t half1, uint16_t half2);
int vnet_session_poll_sio_multi_xfer(VNetSession* s, uint8_t* tag, uint32_t* value, uint16_t* half1,
                                     uint16_t* half2);
