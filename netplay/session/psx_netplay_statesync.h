// Save and load barriers of a match: the host saves or loads a slot and both
// peers land on the same state at the same tick. The barrier rides on the
// session's state probes and transfers; the driver binds its per-tick flags
// at start (np_sync_bind) and calls the pump, the admission step and the
// wait text. The host's requests and the front end's queries are the
// extern "C" functions of host/frame/frame_calls.h, host/hooks/netplay_calls.h and
// ui/savestate_hooks.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/hooks/netplay_calls.h"

struct VNetSession;

// What the barrier reaches of the driver: its session, seat, mode and the
// per-tick flags a load clears. Pointers stay valid while bound.
struct NpSyncBinding {
  VNetSession* session;
  int is_host;
  int local_seat;
  int32_t* admitted;
  int32_t* staged;
  int32_t* live;
  int32_t* staged_for_tick;
  PsxNetPad* staged_pad;
  void (*clear_starvation)(void);
  void (*reassert_pads)(void);
  // Whether the driver's starvation latch holds (named in the wait text).
  int (*starvation_latched)(void);
  // Rollback mode: the load barrier's admission (1 admitted). Every mode:
  // the reset of the digest comparison (and the rollback tables) at the
  // load sync.
  int rollback;
  int (*admit_load_rb)(void);
  void (*load_sync_reset)(void);
  // Rollback mode: an episode under way admits its own ticks, and its
  // frames re-simulate ticks already played (1 while it does).
  int (*episode_admits)(void);
};

// Binds the driver (a null binding unbinds); either way the barrier is idle.
void np_sync_bind(const NpSyncBinding* binding);
// The barrier's state (an NpBarrierState; idle when unbound).
int np_sync_state(void);
// Moves probes and transfers of the running barrier on (every pump).
void np_sync_pump(void);

// An incoming transfer is watched from its first chunk: one this peer did
// not ask for is dropped at once (and counted); one it waits for that moves
// no byte for kNpXferStallMs is given up with a line, and the barrier that
// waited for it fails (a load or card transfer then ends the match).
constexpr uint32_t kNpXferStallMs = 10000;
enum NpXferVerdict { kNpXferKeep, kNpXferDrop, kNpXferGiveUp };
struct NpXferWatch {
  int watching;
  uint32_t id, done;
  uint64_t since_ms;
};
// The verdict on transfer `id` (0: none) with `done` bytes in at `now_ms`.
NpXferVerdict np_xfer_judge(bool expected, uint32_t id, uint32_t done, uint64_t now_ms, NpXferWatch* watch);
// Applies the verdict to the session's incoming transfer (every pump).
void np_sync_guard_transfer(uint64_t now_ms);
// Transfers dropped in this match because nobody asked for them.
uint32_t np_sync_dropped_transfers(void);
// The admission poll's barrier step: 1 when it decided (the answer in
// *admit), 0 when the ordinary admission decides. Runs after the card sync.
// A save barrier never holds a rollback episode's ticks: it answers -1 then
// (the episode admits them). In rollback mode the frame that takes a save
// staged past its target is the ordinary admission's (0).
int np_sync_admit(int* admit);
// The waiting text while a barrier runs ("" when idle); `stall` is the
// session's admission stall name.
void np_sync_wait_text(char* out, size_t size, const char* stall);
extern "C" {
// Queues the protocol save once the target tick is reached (save armed), on
// a live frame: never while a rollback episode re-simulates.
void np_maybe_stage_target_save(void);
// Once per load barrier: suppress input sending, hard-resync the session,
// prime the delay inputs with the staged pad and reset the digest comparison
// (rollback mode also its tables).
void np_commit_load_sync(void);
}
