// What the interrupt component's clocks read from the devices: the SPU's
// control register (sample event) and the serial port's progress and card
// transfer (memory-card vblank hold). The running system reads the real
// devices directly; tests install scripted ones with interrupts_set_inputs.
// Internal to core: the table and its reads, inlined into the clocks.
#pragma once

#include <stdint.h>

#include "core/hooks/device_calls.h"
#include "core/machine/interrupts.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const PsxIrqInputs g_irq_real_inputs;  // the real devices
extern const PsxIrqInputs* g_irq_inputs;      // the table in use, never null

static inline int irq_inputs_real(void) { return g_irq_inputs == &g_irq_real_inputs; }

static inline int32_t irq_input_sio_seq(void) {
  return irq_inputs_real() ? (int32_t)g_sio_byte_seq : g_irq_inputs->sio_get_seq();
}

static inline uint32_t irq_input_spu_ctrl(void) {
  return irq_inputs_real() ? *g_spu_ctrl_reg : g_irq_inputs->spu_ctrl_read();
}

static inline int irq_input_card_active(void) { return g_irq_inputs->sio_card_protocol_active(); }

#ifdef __cplusplus
}
#endif
