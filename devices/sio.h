// Serial port: pads and memory cards behind the SIO registers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
void sio_tick(uint32_t n);

// A memory-card hand-off needs I_MASK bit 7 kept set while it runs.
int sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);

// Timed transfers; cycles to the next interrupt among the I_STAT bits in
// mask (0xFFFFFFFF: none).
void sio_advance(uint32_t cycles);
uint32_t sio_cycles_to_irq(uint32_t mask);
// Progress sequence number: changes whenever the port makes progress.
int32_t sio_get_seq(void);
// Non-zero while a memory-card transfer is in progress.
int sio_card_protocol_active(void);
// Per-frame step of the memory-card unstick workaround.
void sio_ovik_card_unstick_pump(void);

#ifdef __cplusplus
}
#endif
