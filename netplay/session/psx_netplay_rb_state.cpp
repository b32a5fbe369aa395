// The rollback core's lowest file: it defines the records every core file
// shares (the per-episode wire state g_rbw, the state that outlives an
// episode g_rbx and the media tracker g_rbm, all declared in
// psx_netplay_rb_state.h) and the small steps every core file uses: the
// clock, the local seat and the rewind cooldown. It calls no other core
// file; every other core file may call it.
//
// State owned here: g_rbw, g_rbx, g_rbm (cleared by the episode and media
// resets the core's cold reset runs). Invariants: a cooldown never moves
// earlier while set (it only rises until cleared); rb_since never answers a
// negative span when the clock went back.
#include <stdio.h>

#include "core/util/host_time.h"
#include "netplay/session/psx_netplay_rb_state.h"

RbWireState g_rbw;
RbEpisodeShared g_rbx;

uint64_t rb_now_ms() { return psx_host_mono_ms(); }
uint64_t rb_since(uint64_t t0) {
  const uint64_t n = psx_host_mono_ms();
  return n >= t0 ? n - t0 : 0;
}
int rb_local_seat() { return g_rbc.bound && g_rbc.b.local_seat ? int(*g_rbc.b.local_seat) : -1; }

RbMediaState g_rbm;

// ---- Rewind cooldown

// Sets the cooldown to at least `from` + ticks (0 clears it).
void rb_cooldown_from(uint32_t from, uint32_t ticks, const char* reason) {
  if (!ticks) {
    rb_cooldown_clear(reason);
    return;
  }
  const uint32_t until = from + ticks < from ? UINT32_MAX : from + ticks;
  if (until > g_rbc.rewind_cooldown_until) g_rbc.rewind_cooldown_until = until;
  g_rbc.promote_sweep = 1;
  fprintf(stderr, "tarnwheel: rb rewind cooldown until sim=%u (%s)\n", g_rbc.rewind_cooldown_until, reason);
  fflush(stderr);
}

void rb_cooldown_apply(uint32_t ticks, const char* reason) { rb_cooldown_from(rb_sim(), ticks, reason); }

void rb_cooldown_clear(const char* reason) {
  g_rbc.rewind_cooldown_until = 0;
  g_rbc.promote_sweep = 0;
  fprintf(stderr, "tarnwheel: rb rewind cooldown cleared (%s)\n", reason);
  fflush(stderr);
}

// ---- The engine's episode

bool rb_active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t rb_phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }
