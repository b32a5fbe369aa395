// Save and load barrier rules (see psx_netplay_barriers.h). Stateless: the
// barrier record lives in the driver; these functions decide only from the
// view handed in, so a peer's slot number or transfer kind is judged before
// the driver reads or writes a slot file.
#include "netplay/match/psx_netplay_barriers.h"

#include <stdio.h>

#include "netplay/match/psx_netplay_cards.h"

namespace {

// Indexed directly by NpBarrierState, so the entries must keep the enum's order and cover every
// state up to kNpBarrierLoadReady.
const char* const kWaitText[] = {"",           "mc_upload",  "mc_probe", "mc_xfer",      "save_coord", "save_probe",
                                 "save_xfer",  "load_probe", "load_xfer", "load_applying", "load_ready"};

}  // namespace

void np_barrier_wait_text(int state, const char* detail, char* out, size_t size) {
  if (!out || !size) return;
  // An out-of-range state is treated as idle, which keeps the table index in bounds.
  if (state < 0 || state > kNpBarrierLoadReady) state = kNpBarrierIdle;
  // Relies on applying and ready being the last two states; a null detail still leaves the '+', as
  // in "load_ready+".
  if (state >= kNpBarrierLoadApplying)
    snprintf(out, size, "%s+%s", kWaitText[state], detail ? detail : "");
  else
    snprintf(out, size, "%s", kWaitText[state]);
}

// With 12 slots, -1 becomes 0 and 12 becomes 11.
int np_barrier_clamp_slot(int slot) { return slot < 0 ? 0 : slot >= kNpSlotCount ? kNpSlotCount - 1 : slot; }

// At tick 100, a delay of 3 gives 105, while a zero or negative delay gives 103.
uint32_t np_barrier_save_target(uint32_t now, int input_delay) {
  return now + uint32_t(input_delay > 0 ? input_delay : 1) + 2u;
}

bool np_barrier_accept_probe(const NpBarrierView& v, uint8_t kind, uint8_t slot) {
  bool ok = false;
  if (kind == kNpKindSave || kind == kNpKindLoad) ok = slot < kNpSlotCount;
  else if (kind == kNpKindCards) ok = !v.is_host && !v.cards_synced;
  if (!ok) fprintf(stderr, "tarnwheel: netplay dropped state probe kind=%u slot=%u\n", kind, slot);
  return ok;
}

// Card kinds ignore v.state and go by role and cards_synced, because np_cards_pump passes an idle
// view during the card sync.
bool np_barrier_expects_transfer(const NpBarrierView& v, uint8_t kind) {
  switch (kind) {
    case kNpKindSave:
      return !v.is_host && v.state == kNpBarrierSaveTransfer;
    case kNpKindLoad:
      return !v.is_host && v.state == kNpBarrierLoadTransfer;
    case kNpKindCards:
      return !v.is_host && !v.cards_synced;
    case kNpKindCardUpload:
      return v.is_host && !v.cards_synced;
    default:
      return false;
  }
}

// Unknown kinds are already refused by np_barrier_expects_transfer. An upload must be exactly 4
// bytes or at least 0x20004, so a truncated card is refused; np_check_card_upload then reads its
// presence byte.
bool np_barrier_accept_transfer(const NpBarrierView& v, uint8_t kind, uint8_t slot, size_t size) {
  bool ok = np_barrier_expects_transfer(v, kind);
  if (kind == kNpKindSave || kind == kNpKindLoad)
    ok = ok && slot < kNpSlotCount && int(slot) == v.slot;
  else if (kind == kNpKindCards)
    ok = ok && size >= kNpCardBlobSize;
  else if (kind == kNpKindCardUpload)
    ok = ok && int(slot) == v.card_seat && (size == kNpCardUploadNone || size >= kNpCardUploadSize);
  if (!ok)
    fprintf(stderr, "tarnwheel: netplay dropped state transfer kind=%u slot=%u (%zu bytes)\n", kind, slot, size);
  return ok;
}
