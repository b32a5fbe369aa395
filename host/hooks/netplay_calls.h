// What the front end's admission barrier and pad capture ask of netplay
// (netplay/ defines these; the barrier lives in host/session/netplay_barrier.cpp),
// and the 8-byte pad sample both sides exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One tick's pad of one seat; also the input payload on the wire.
struct PsxNetPad {
  uint16_t buttons;  // active-low; 0xFFFF: nothing pressed
  uint8_t left_x, left_y, right_x, right_y;  // 0x80 centre
  uint8_t analog;
  uint8_t valid;
};
static_assert(sizeof(PsxNetPad) == 8, "PsxNetPad is 8 bytes");
static_assert(offsetof(PsxNetPad, left_x) == 2 && offsetof(PsxNetPad, analog) == 6 &&
                  offsetof(PsxNetPad, valid) == 7,
              "PsxNetPad layout");

extern "C" {
int psx_netplay_is_running(void);
int psx_netplay_input_player(void);
void psx_netplay_normalize_pad(PsxNetPad* pad);
void psx_netplay_stage_local(const PsxNetPad* pad);
int psx_netplay_needs_local_sample(void);
int psx_netplay_poll_admit(void);
int psx_netplay_running_liveness_timeout_ms(void);
// How long a load barrier may wait for its state transfer and the peer's
// readiness before the match ends (90 s).
int psx_netplay_load_stall_timeout_ms(void);
int psx_netplay_peer_disconnected(uint32_t timeout_ms);
void psx_netplay_touch_peer_liveness(void);
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_digest, uint32_t* remote_digest);
int psx_netplay_wait_recv(int timeout_ms);
int psx_netplay_consume_load_apply_failed(void);
int psx_netplay_live_pad_buttons(uint16_t* out);
int psx_netplay_seat_name(int seat, char* buf, size_t size);
// 1 with what differs in `text` when the peer plays another disc or build.
int psx_netplay_identity_mismatch(char* text, size_t size);
// 1 with the first tick whose machine digests differ when nothing will heal
// it (a match without rollback).
int psx_netplay_diverged(uint32_t* tick, uint32_t* local_digest, uint32_t* remote_digest);
// The device-level pad trace: one captured sample of a player's device.
void psx_netplay_pad_trace_dev(int device, int fallback, int sdl_start, uint16_t buttons);
// Start-button bisect switches the barrier consults (read once each).
int psx_start_bisect_spin_log(void);
int psx_start_bisect_no_tiphold_capture(void);
int psx_start_bisect_no_gc_update_in_admit(void);
// The lobby client's pump (the barrier keeps it serviced while it waits).
void psx_lobby_pump(void);
}

// One player's device as a netplay sample: 1 when the player has a device.
int capture_pad_slot_exclusive(int player_index, PsxNetPad* out, int sio_slot);
