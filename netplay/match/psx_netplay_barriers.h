// Save and load barriers of a match: the barrier states with their wait
// texts, the host's slot and target-tick rules, and the checks every probe
// and transfer from the peer passes before anything acts on it (and before
// any file is written).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum NpBarrierState {
  kNpBarrierIdle = 0,
  kNpBarrierCardUpload,
  kNpBarrierCardProbe,
  kNpBarrierCardTransfer,
  kNpBarrierSaveArmed,
  kNpBarrierSaveProbe,
  kNpBarrierSaveTransfer,
  kNpBarrierLoadProbe,
  kNpBarrierLoadTransfer,
  kNpBarrierLoadApplying,
  kNpBarrierLoadReady,
};

// Probe and transfer kinds on the wire.
enum NpStateKind : uint8_t {
  kNpKindSave = 0,
  kNpKindLoad = 1,
  kNpKindCards = 2,
  kNpKindCardUpload = 5,
};

constexpr int kNpSlotCount = 12;
constexpr uint32_t kNpLoadReadyValue = 0x4C4F4144u;  // "LOAD"

// What a barrier shows while it waits ("" for idle); the applying and
// ready states carry `detail` after a '+'.
void np_barrier_wait_text(int state, const char* detail, char* out, size_t size);
int np_barrier_clamp_slot(int slot);
// The tick both peers save at: now + input delay (1 for none) + 2.
uint32_t np_barrier_save_target(uint32_t now, int input_delay);

// What this peer's barrier looks like when something arrives.
struct NpBarrierView {
  int state;
  int is_host;
  int slot;          // the barrier's slot
  int cards_synced;  // the memory-card sync is done
  int card_seat;     // the seat whose pad is port 1
};
// A peer's probe: kind known to this side, slot in range. False with one line.
bool np_barrier_accept_probe(const NpBarrierView& v, uint8_t kind, uint8_t slot);
// A transfer of `kind` is one this barrier waits for (its slot and size are
// checked once it has arrived).
bool np_barrier_expects_transfer(const NpBarrierView& v, uint8_t kind);
// A finished transfer: the kind this barrier waits for, the barrier's slot
// (or the card seat for an upload) and a size the kind can hold. False with
// one line; nothing may then be written.
bool np_barrier_accept_transfer(const NpBarrierView& v, uint8_t kind, uint8_t slot, size_t size);
