// Hash confirmation: a caller-owned sliding window of 128 per-tick state
// digests, the local one and the peer's, advancing a confirmed-through tick
// while both sides agree tick by tick.
//
// State: the record below, embedded in the host's netplay state. Slot = tick
// mod 128; a slot speaks for a tick only while its valid flag is set and its
// stored tick is that tick. `confirmed` false means nothing is confirmed and
// tick 0 is next; otherwise every tick up to `confirmed_through` is
// confirmed. A `confirmed_through` of -1 never advances further.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/protocol/rbe_input_frame.h"

constexpr uint32_t kRbeWindow = 128;

struct RbeHashConfirm {
  uint32_t local_tick[kRbeWindow];
  uint32_t local_digest[kRbeWindow];
  bool local_valid[kRbeWindow];
  uint32_t peer_tick[kRbeWindow];
  uint32_t peer_digest[kRbeWindow];
  bool peer_valid[kRbeWindow];
  int32_t confirmed_through;
  bool confirmed;
};
static_assert(offsetof(RbeHashConfirm, local_digest) == 512 && offsetof(RbeHashConfirm, local_valid) == 1024 &&
                  offsetof(RbeHashConfirm, peer_tick) == 1152 && offsetof(RbeHashConfirm, peer_digest) == 1664 &&
                  offsetof(RbeHashConfirm, peer_valid) == 2176 &&
                  offsetof(RbeHashConfirm, confirmed_through) == 2304 &&
                  offsetof(RbeHashConfirm, confirmed) == 2308 && sizeof(RbeHashConfirm) == 2312,
              "RbeHashConfirm layout");

void rbe_hc_reset(RbeHashConfirm* c);
// Everything up to `tick` counts as confirmed (after a transfer or resume).
void rbe_hc_prime_after(RbeHashConfirm* c, uint32_t tick);
void rbe_hc_note_local(RbeHashConfirm* c, uint32_t tick, uint32_t digest);
void rbe_hc_note_peer(RbeHashConfirm* c, uint32_t tick, uint32_t digest);
// `confirmed_through` when something is confirmed, else 0.
uint32_t rbe_hc_resolved_through(const RbeHashConfirm* c);
bool rbe_hc_confirm_through(const RbeHashConfirm* c, uint32_t tick);
bool rbe_hc_local_digest(const RbeHashConfirm* c, uint32_t tick, uint32_t* digest);
bool rbe_hc_peer_digest(const RbeHashConfirm* c, uint32_t tick, uint32_t* digest);
// True when both sides hold the next tick to confirm with different digests.
bool rbe_hc_peek_mismatch(const RbeHashConfirm* c, uint32_t* tick, uint32_t* local_digest, uint32_t* peer_digest);
// Steps over a next tick neither side still holds, when nothing recorded
// beyond it disagrees; true when the watermark moved.
bool rbe_hc_heal_stale_gap(RbeHashConfirm* c);
