// What the machine calls of the session around it: the host's frame counter,
// netplay and its self-check, savestates, rewind and the boot-state capture,
// the CD-ROM's game start, and the mod runtime and text translation. The
// front end, netplay, menus, devices and mods define these.
#pragma once

#include <stdint.h>
#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- The host frame counter: one per presented vblank, 0 at session start
extern uint64_t s_frame_count;
// Asks the host to end the session through its normal shutdown.
void psx_runtime_request_quit(void);

// ---- Netplay integration
int psx_netplay_active(void);  // 1 while a session runs
int psx_netplay_is_resimulating(void);  // 1 while a rollback replays ticks
void psx_netplay_pump(void);
// Rollback snapshot work and a pending resume, at a safe point.
void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc);
// A recovery PC after the top-level dispatch ended; 0 when none.
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* pc_out);

// ---- Netplay rollback core
// The last known-good guest basic-block PC, 0 when none.
uint32_t psx_netplay_rb_sticky_bb_pc(void);

// ---- Determinism self-check
int psx_selfcheck_enabled(void);
// 1 while a self-check window runs: the vblank present is owed and paid at
// the next safe point, where its snapshot and restores happen too.
int psx_selfcheck_defer_present(void);
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc);

// ---- Savestates: queued save and load requests served at the core's safe point
// Serves the queue; a load resumes the guest elsewhere and does not return.
void savestate_poll(CPUState* cpu, uint32_t resume_pc);

// ---- Rewind: periodic captures and the player's chosen snapshot
// Takes a due capture or loads the chosen snapshot (then does not return).
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc);

// ---- Boot-state capture: when a capture path is armed, writes the machine
// there once (called when the game start is detected) and disarms.
void boot_state_trigger_capture(CPUState* cpu);

// ---- CD-ROM: the game has started; reads switch from the boot speed to the
// game speed.
void cdrom_notify_game_started(void);

// ---- Mod runtime: what other folders call of the committed mod plan
// Applies the committed plan's disc writes and overlays to one sector just
// read (raw 0: 2048 user bytes; raw 1: the 2352-byte raw sector), in place.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

// Runs the vblank plugins of the active mods, in order.
void mod_runtime_on_vblank(void);

// Function-entry plugins registered for pc run with the guest registers;
// 1 when one of them asks to skip the guest function (continue at r31).
int32_t psx_mod_function_entry(uint32_t* regs, uint32_t pc);
// Function-entry plugins registered; while 0 the interpreter does not call
// psx_mod_function_entry at every control transfer.
extern uint32_t g_mod_function_entry_plugins;

// Runs the committed plan's memory writes when target is its configured
// function-entry address; called for every traced function entry.
void mod_runtime_on_dispatch(uint32_t target);

// ---- Guest text translation
// Called for every traced function entry with the guest registers.
void text_xlate_on_dispatch(CPUState* cpu, uint32_t target);

// Told of every CPU-to-VRAM upload so that VRAM patches over it can be
// re-applied. The result is informational.
int text_xlate_vram_upload(int x, int y, unsigned w, int h);

#ifdef __cplusplus
}
#endif
