// Entry points of the core/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/cpu_state.h"
#include "core/data_shards.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/traps.h"

extern "C" {

// data_shards
int32_t g_ds_recording = 0;
void ds_note_read(uint32_t, uint32_t) {}
void ds_note_write(uint32_t, uint32_t) {}
void ds_note_dma_write(void) {}
void ds_note_thread_switch(void) {}

}  // extern "C"

#include "core/traps.h"
extern "C" {
// bail ledger counter
uint64_t g_psx_bail_first = 0;
}

#include "host/front_calls.h"
extern "C" {
// vsync-query load accelerator sites
void psx_vsync_query_hle_add_event_horizon_site(int) {}
void psx_vsync_query_hle_add_extra_event_horizon_site(int) {}
}  // extern "C"
extern "C" {
// game hooks
void psx_game_run_start_hooks(void) {}
}  // extern "C"

// ---- Until the game hooks, the function trace's ring and the BIOS HLE boot
// turbo land (called by the session pass and the frame body).
#include "host/frame_calls.h"

extern "C" {
void psx_game_run_vblank_hooks(void) {}
void psx_game_run_stop_hooks(void) {}
}  // extern "C"

// Guest overlay registry: nothing registers in this build.
#include "core/psx_guest_overlay.h"
extern "C" {
int psx_guest_overlay_count(void) { return 0; }
const PsxGuestOverlay* psx_guest_overlay_at(int) { return nullptr; }
int psx_guest_overlay_any_needs_present(void) { return 0; }
}  // extern "C"

// ---- Until the game's event and frame hooks land (called by the host's
// event step): no hook claims an event.
#include "host/event_hooks.h"
extern "C" {
int psx_game_run_event_hooks(void*) { return 0; }
void psx_game_run_frame_hooks(void) {}
}  // extern "C"
