// Input history (see rbe_input_hist.h). Inventions are counted and marked
// invented; promotion of a received input clears the mark.
#include "net/rollback/rbe_input_hist.h"

#include <string.h>

namespace {

// Checks the record's own seat count and the array bound, so a damaged `seats` field still cannot
// index past cells. The null test has to come first.
bool seat_ok(const RbeInputHistory* h, int seat) { return h && seat >= 0 && seat < h->seats && seat < kRbeMaxSeats; }

RbeInputFrame idle_frame(uint32_t tick) {
  RbeInputFrame f{};
  f.tick = tick;
  f.buttons = 0xFFFF;
  f.invented = 1;
  f.present = 1;
  return f;
}

bool store_invention(RbeInputHistory* h, int seat, const RbeInputFrame& f, RbeInputFrame* out) {
  // Replaces whatever the slot held, a received input for the same tick included, so a caller that
  // must keep one has to look it up first.
  h->cells[seat][f.tick % kRbeWindow] = f;
  h->invented_count++;
  if (out) *out = f;
  return true;
}

}  // namespace

void rbe_ih_reset(RbeInputHistory* h, int seats) {
  if (!h) return;
  memset(h, 0, sizeof *h);
  h->seats = seats < 1 ? 1 : seats > kRbeMaxSeats ? kRbeMaxSeats : seats;
}

bool rbe_ih_put(RbeInputHistory* h, int seat, const RbeInputFrame* frame) {
  if (!seat_ok(h, seat) || !frame || !frame->present) return false;
  RbeInputFrame& cell = h->cells[seat][frame->tick % kRbeWindow];
  // Keeps the caller's invented mark and touches no counter, unlike rbe_ih_promote, which clears
  // the mark and counts.
  cell = *frame;
  cell.present = 1;
  return true;
}

bool rbe_ih_promote(RbeInputHistory* h, int seat, const RbeInputFrame* frame) {
  if (!seat_ok(h, seat) || !frame || !frame->present) return false;
  RbeInputFrame& cell = h->cells[seat][frame->tick % kRbeWindow];
  cell.tick = frame->tick;
  cell.buttons = frame->buttons;
  cell.stick_x = frame->stick_x;
  cell.stick_y = frame->stick_y;
  cell.analog = frame->analog;
  cell.invented = 0;
  cell.present = 1;
  h->promoted_count++;
  return true;
}

bool rbe_ih_get(const RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out) {
  if (!seat_ok(h, seat) || !out) return false;
  const RbeInputFrame& cell = h->cells[seat][tick % kRbeWindow];
  if (!cell.present || cell.tick != tick) return false;
  *out = cell;
  return true;
}

bool rbe_ih_invent_idle(RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out) {
  if (!seat_ok(h, seat)) return false;
  return store_invention(h, seat, idle_frame(tick), out);
}

bool rbe_ih_invent_hold_last(RbeInputHistory* h, int seat, uint32_t tick, RbeInputFrame* out) {
  if (!seat_ok(h, seat)) return false;
  RbeInputFrame f = idle_frame(tick);
  const RbeInputFrame* row = h->cells[seat];
  // Walks back from the tick before. The limit of 127 steps keeps off the slot about to be
  // written, and back <= tick stops at tick 0: for tick 3 it tries 2, 1 and 0, and for tick 0 it
  // stays idle.
  for (uint32_t back = 1; back < kRbeWindow && back <= tick; back++) {
    const uint32_t t = tick - back;
    const RbeInputFrame& cell = row[t % kRbeWindow];
    // The cell found may itself be an invention, so one held input carries through a long gap.
    // Only buttons, sticks and analog are taken; the result stays marked invented.
    if (cell.present && cell.tick == t) {
      f.buttons = cell.buttons;
      f.stick_x = cell.stick_x;
      f.stick_y = cell.stick_y;
      f.analog = cell.analog;
      break;
    }
  }
  return store_invention(h, seat, f, out);
}

void rbe_ih_frame_to_contract(const RbeInputFrame* frame, VNetContractFrame* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!frame) return;
  out->tick = frame->tick;
  out->buttons = frame->buttons;
  out->stick_x = frame->stick_x;
  out->stick_y = frame->stick_y;
  out->invented = frame->invented != 0;
}
