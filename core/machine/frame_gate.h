// The debugging frame gate's vblank tick (internal to core); the gate's
// entry points are declared in core/machine/interrupts.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Adds the gate's value to its guest word, when the gate is set.
void frame_gate_tick(void);

#ifdef __cplusplus
}
#endif
