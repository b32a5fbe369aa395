// The binding the netplay driver hands the rollback core: pointers into the
// driver's own state and the two calls the core makes back into it. Owns no
// state; the core keeps the binding it was given until the next bind.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "net/rollback/rbe_hash_confirm.h"
#include "net/rollback/rbe_input_hist.h"
#include "net/session/vnet_session.h"

// Eleven pointer-sized slots; every pointer may be null and is read at use.
struct PsxNetplayRbBinding {
  VNetSession** session;
  CPUState** cpu;
  RbeInputHistory* history;
  RbeHashConfirm* hash_confirm;
  uint32_t* bios_checksum;
  uint32_t* entry_pc;
  int32_t* seats;
  uint32_t* local_seat;
  int32_t* input_delay;
  void (*publish_history)(uint32_t sim);
  void (*apply_frame)(int seat, uint32_t sim, uint16_t buttons, int stick_x, int stick_y, uint8_t analog);
};
static_assert(sizeof(PsxNetplayRbBinding) == 11 * sizeof(void*), "eleven pointer-sized slots");
