// Hash confirmation (see rbe_hash_confirm.h). Confirmation moves strictly in
// tick order over ticks both sides recorded with equal digests; only the
// heal rule skips ticks, and only over ones neither side still holds.
#include "net/rollback/rbe_hash_confirm.h"

#include <string.h>

namespace {

// The next tick to confirm; false when the watermark sits at -1.
bool next_tick(const RbeHashConfirm* c, uint32_t* n) {
  if (!c->confirmed) {
    *n = 0;
    return true;
  }
  // As an unsigned tick -1 is 0xFFFFFFFF, the last one there is; adding 1 would wrap and start
  // confirming again at tick 0.
  if (c->confirmed_through == -1) return false;
  *n = uint32_t(c->confirmed_through) + 1;
  return true;
}

bool local_holds(const RbeHashConfirm* c, uint32_t t) {
  uint32_t s = t % kRbeWindow;
  return c->local_valid[s] && c->local_tick[s] == t;
}

bool peer_holds(const RbeHashConfirm* c, uint32_t t) {
  uint32_t s = t % kRbeWindow;
  return c->peer_valid[s] && c->peer_tick[s] == t;
}

// Runs after either side's note, so the order of arrival does not matter. With 4 confirmed, local
// 5 to 7 held and peer 6 and 7 held, the arrival of an equal peer 5 moves the watermark straight
// to 7. A differing digest stops the walk at that tick.
void advance(RbeHashConfirm* c) {
  uint32_t n;
  if (!next_tick(c, &n)) return;
  // Each step needs slot n mod 128 to hold n, so at most 128 steps run.
  while (local_holds(c, n) && peer_holds(c, n) && c->local_digest[n % kRbeWindow] == c->peer_digest[n % kRbeWindow]) {
    c->confirmed_through = int32_t(n);
    c->confirmed = true;
    if (n == 0xFFFFFFFFu) return;
    n++;
  }
}

}  // namespace

void rbe_hc_reset(RbeHashConfirm* c) {
  if (c) memset(c, 0, sizeof *c);
}

void rbe_hc_prime_after(RbeHashConfirm* c, uint32_t tick) {
  if (!c) return;
  // Drops the recorded digests of both sides as well, so any noted before this call no longer
  // count.
  memset(c, 0, sizeof *c);
  c->confirmed_through = int32_t(tick);
  c->confirmed = true;
}

void rbe_hc_note_local(RbeHashConfirm* c, uint32_t tick, uint32_t digest) {
  if (!c) return;
  uint32_t s = tick % kRbeWindow;
  c->local_tick[s] = tick;
  c->local_digest[s] = digest;
  c->local_valid[s] = true;
  advance(c);
}

void rbe_hc_note_peer(RbeHashConfirm* c, uint32_t tick, uint32_t digest) {
  if (!c) return;
  uint32_t s = tick % kRbeWindow;
  c->peer_tick[s] = tick;
  c->peer_digest[s] = digest;
  c->peer_valid[s] = true;
  advance(c);
}

uint32_t rbe_hc_resolved_through(const RbeHashConfirm* c) {
  // 0 means either nothing confirmed or confirmed through tick 0; rbe_hc_confirm_through(c, 0)
  // tells the two apart.
  return c && c->confirmed ? uint32_t(c->confirmed_through) : 0;
}

bool rbe_hc_confirm_through(const RbeHashConfirm* c, uint32_t tick) {
  // The comparison is unsigned because ticks from 0x80000000 up are stored as negative numbers.
  return c && c->confirmed && uint32_t(c->confirmed_through) >= tick;
}

bool rbe_hc_local_digest(const RbeHashConfirm* c, uint32_t tick, uint32_t* digest) {
  if (!c || !local_holds(c, tick)) return false;
  if (digest) *digest = c->local_digest[tick % kRbeWindow];
  return true;
}

bool rbe_hc_peer_digest(const RbeHashConfirm* c, uint32_t tick, uint32_t* digest) {
  if (!c || !peer_holds(c, tick)) return false;
  if (digest) *digest = c->peer_digest[tick % kRbeWindow];
  return true;
}

bool rbe_hc_peek_mismatch(const RbeHashConfirm* c, uint32_t* tick, uint32_t* local_digest, uint32_t* peer_digest) {
  uint32_t n;
  if (!c || !next_tick(c, &n) || !local_holds(c, n) || !peer_holds(c, n)) return false;
  uint32_t s = n % kRbeWindow;
  if (c->local_digest[s] == c->peer_digest[s]) return false;
  if (tick) *tick = n;
  if (local_digest) *local_digest = c->local_digest[s];
  if (peer_digest) *peer_digest = c->peer_digest[s];
  return true;
}

bool rbe_hc_heal_stale_gap(RbeHashConfirm* c) {
  if (!c || !c->confirmed || c->confirmed_through == -1) return false;
  const uint32_t through = uint32_t(c->confirmed_through);
  const uint32_t n = through + 1;
  // While one side still holds the next tick, the other side's digest may yet arrive and be
  // compared, so the gap is not skipped.
  if (local_holds(c, n) || peer_holds(c, n)) return false;
  bool any = false;
  uint32_t best = 0;
  for (uint32_t s = 0; s < kRbeWindow; s++) {
    if (!c->local_valid[s] || !c->peer_valid[s] || c->local_tick[s] != c->peer_tick[s]) continue;
    uint32_t d = c->local_tick[s];
    if (d <= through) continue;
    // A single differing pair beyond the watermark refuses the whole heal, so it cannot step over
    // a disagreement still in the window.
    if (c->local_digest[s] != c->peer_digest[s]) return false;
    if (!any || d > best) best = d;
    any = true;
  }
  if (!any) return false;
  // With 10 confirmed, 11 gone on both sides and equal pairs at 140 and 142, the watermark goes to
  // 142, passing 141 even if only one side holds it.
  c->confirmed_through = int32_t(best);
  return true;
}
