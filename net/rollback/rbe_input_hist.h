// Input history: per seat, the input actually used (received or predicted)
// for each of the last 128 ticks, in RbeInputFrame cells. Received inputs
// are stored or promoted into it; a missing remote input is invented by
// holding the seat's last known input, or idle.
//
// State: the caller-owned record below. Cell [seat][tick mod 128] speaks for
// a tick only while present and holding exactly that tick. `seats` is 1..8;
// every function refuses a seat outside 0..seats-1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/rollback/rbe_hash_confirm.h"
#include "net/protocol/rbe_input_frame.h"

constexpr int kRbeMaxSeats = 8;

struct RbeInputHistory {
  RbeInputFrame cells[kRbeMaxSeats][kRbeWindow];
  int32_t seats;
  uint32_t invented_count;
  uint32_t promoted_count;
};
static_assert(offsetof(RbeInputHistory, seats) == 12288 && offsetof(RbeInputHistory, invented_count) == 12292 &&
                  offsetof(RbeInputHistory, promoted_count) == 12296 && sizeof(RbeInputHistory) == 12300,
              "RbeInputHistory layout");

void rbe_ih_reset(RbeInputHistory* h, int seats);
bool rbe_ih_put(RbeInputHistory* h, int seat, const RbeInputFrame* frame);
// A received input replacing whatever the slot held (typically a prediction).
bool rbe_ih_promote(RbeInputHistory* h, int seat, const RbeInputFrame* frame);
bool rbe_ih_get(const RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out);
bool rbe_ih_invent_idle(RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out);
bool rbe_ih_invent_hold_last(RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out);
void rbe_ih_frame_to_contract(const RbeInputFrame* frame, VNetContractFrame* out);
