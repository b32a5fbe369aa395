// A session pass around the guest run: the emulated devices initialised in
// their fixed order before the window opens, and the normal end after the
// guest run (exit trace, end lines, shutdown, teardown).
#pragma once

#include <filesystem>

#include "core/hooks/cpu_state.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/presentation_step.h"  // the netplay presentation mode

// init_runtime_devices and finish_session_pass (declared with the front
// end's calls) are defined by this pass.

extern "C" {
// Stops hooks, netplay and rewind, flushes the memory cards, finishes
// overlay capture, closes audio and the players' gamepads and shuts the
// debug server down. Leaves the renderer, the window and SDL to its caller.
void shutdown_runtime(void);
// Both players' gamepads: rumble stopped, closed and forgotten; the rumble
// strengths cleared either way.
void release_player_gamepads(void);
// Writes the exit trace (final registers, function-trace tail, 40 stack
// words) to path; false when the file cannot be opened.
bool psx_write_exit_trace(const CPUState* cpu, const char* path);
}
