// Intro ordering-table hints. State: the last batch table in general and
// per tag, and the sibling hint, all 0 at start. Invariant: every stored
// value is 0 or an accepted address.
#include "core/game/intro_ot_hints.h"

namespace {

constexpr uint32_t kTagCode = 0x45444F43u;  // "CODE"
constexpr uint32_t kTagGlow = 0x574F4C47u;  // "GLOW"
constexpr uint32_t kTagBox = 0x5F584F42u;   // "BOX_"

uint32_t s_wood_batch_ot = 0;
uint32_t s_wood_batch_ot_code = 0;
uint32_t s_wood_batch_ot_glow = 0;
uint32_t s_wood_batch_ot_box = 0;
uint32_t s_sibling_ot_hint = 0;

bool accepted(uint32_t ot) { return (ot & 3u) == 0 && ot >= 0x800F0000u && ot <= 0x800F7FFFu; }

}  // namespace

extern "C" {

void psx_sarn_note_wood_batch_ot(uint32_t ot) {
  if (accepted(ot)) s_wood_batch_ot = ot;
}

void psx_sarn_note_wood_batch_ot_tagged(uint32_t ot, uint32_t tag) {
  if (!accepted(ot)) return;
  s_wood_batch_ot = ot;
  if (tag == kTagCode) s_wood_batch_ot_code = ot;
  else if (tag == kTagGlow) s_wood_batch_ot_glow = ot;
  else if (tag == kTagBox) s_wood_batch_ot_box = ot;
}

uint32_t psx_sarn_wood_batch_ot(void) {
  if (s_wood_batch_ot_code) return s_wood_batch_ot_code;
  if (s_wood_batch_ot_glow) return s_wood_batch_ot_glow;
  if (s_wood_batch_ot_box) return s_wood_batch_ot_box;
  return s_wood_batch_ot;
}

void psx_sarn_note_sibling_ot_hint(uint32_t ot) {
  if (accepted(ot)) s_sibling_ot_hint = ot;
}

uint32_t psx_sarn_sibling_ot_hint(void) { return s_sibling_ot_hint; }

}  // extern "C"
