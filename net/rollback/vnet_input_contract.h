// Input contract: the pure decision whether a received input that differs
// from the one the simulation held for a tick matters. A verdict above 1
// lets the host replace the held value without re-simulating. Also a
// classifier of corrections and a few stick predicates. No state, no
// allocation, no logging; every hook is optional.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/protocol/rbe_input_frame.h"

struct VNetInputContractParams {
  int32_t release_box;
  int32_t press_box;
  int32_t tiny_delta;
  int32_t small_delta;
  int32_t dead_zone;
  int32_t sign_min;
  int32_t sign_gate;
  int32_t max_axis_delta;
  int32_t dash_gate;
  uint8_t digital_tilt;
};
static_assert(offsetof(VNetInputContractParams, dash_gate) == 32 &&
                  offsetof(VNetInputContractParams, digital_tilt) == 36 && sizeof(VNetInputContractParams) == 40,
              "VNetInputContractParams layout");

struct VNetInputContractOps {
  void* user;
  bool (*same_input)(void* user);
  bool (*same_buttons)(void* user);
  bool (*delta_accept)(void* user, int dx, int dy, int tiny_delta, bool held_invented);
  bool (*veto)(void* user);
  bool (*hash_confirm_gate)(void* user);
  bool (*significance)(void* user);
};
static_assert(sizeof(VNetInputContractOps) == 7 * sizeof(void*), "seven slots");

void vnet_input_contract_params_init_defaults(VNetInputContractParams* params);
// Verdict 0..9; `past`: the tick was already simulated.
int vnet_input_contract_stick_replace_decide(const VNetContractFrame* held, const VNetContractFrame* received,
                                             bool past, const VNetInputContractParams* params,
                                             const VNetInputContractOps* ops);
bool vnet_input_contract_stick_replace_is_release(const VNetContractFrame* held, const VNetContractFrame* received,
                                                  const int32_t* threshold);
bool vnet_input_contract_correction_is_significant(const VNetContractFrame* held, const VNetContractFrame* received,
                                                   bool digital, const VNetInputContractParams* params);
// Class 0..5: 0 buttons differ, 1 release, 2 pressed from centre, 3 tiny,
// 4 small, 5 anything else.
int vnet_input_contract_classify_correction(const VNetContractFrame* held, const VNetContractFrame* received,
                                            const VNetInputContractParams* params);
bool vnet_input_contract_stick_looks_analog(int x, int y, const VNetInputContractParams* params);
bool vnet_input_contract_stick_same_analog_intent(int hx, int hy, int rx, int ry,
                                                  const VNetInputContractParams* params);
bool vnet_input_contract_stick_dash_gate_disagree_x(int hx, int rx, const VNetInputContractParams* params);
