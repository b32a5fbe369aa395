// What the debug server reads and drives of the host input side, and the
// input-latency measurement: the devices and players as JSON, a player's
// current pad word, events pushed into the game window, and the press-to-
// sample lag of player 1 (written into the ring of present_ring.h). State
// owned: the pending measurement. Emulation thread only.
#pragma once

#include <stdint.h>

extern "C" {
// JSON fragment (no braces) of SDL's joysticks and the two players; its
// length, 0 for a null buffer or size <= 0. Texts from devices are escaped.
int psx_host_pad_devices_json(char* buf, int size);
// Slot 0 or 1's pad word from its own device; -1 when there is none.
int psx_host_pad_mask_for_slot(unsigned slot);
// 1 when SDL took the (last) event; 0 without a game window or on failure.
int psx_host_inject_mouse_move(int x, int y);
int psx_host_inject_mouse_click(int x, int y);
int psx_host_inject_key(int key);
// Run at the start of every pad sampling: completes a pending measurement
// from an earlier frame and starts one on a new press of player 1.
void host_input_lag_sample(void);
}
