// What the vblank tick and the present hand-off ask of the memory-card side
// of the serial port. The GPU sits below the devices, so it declares the two
// entry points here and devices/ defines them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 while a memory-card transfer is in flight (for a bounded time when it
// stalls): a netplay present waits for it.
int32_t sio_hold_present_for_card(void);
// Once per vblank: moves a memory-card transfer on that the guest left stuck.
void sio_ovik_card_unstick_pump(void);

#ifdef __cplusplus
}
#endif
