// A session pass around the guest run: the emulated devices initialised in
// their fixed order before the window opens, and the normal end after the
// guest run (exit trace, end lines, shutdown, teardown).
#pragma once

#include <filesystem>

#include "core/cpu_state.h"
#include "pending/host_boot_config.h"

// Chooses the render back end, initialises the devices, mounts and
// identifies the disc, registers the game's text image, sets the disc speed
// and binds the memory cards. False only when a disc path was given and the
// drive could not mount it (the reason is on stderr).
bool init_runtime_devices(char** argv, PsxBootConfig& config,
                          const std::filesystem::path& mounted_disc, bool rematch);

// After the guest run: 0 normal end (exit status 0), 1 rematch (another
// session pass), 2 failed after saying why (exit status 1).
int finish_session_pass(CPUState* cpu, PsxBootConfig& config);

// Netplay presentation state written at device initialisation, read by the
// window and the frame body.
extern int s_netplay_gl_present, s_netplay_sim_native_scale;

extern "C" {
// Stops hooks, netplay and rewind, flushes the memory cards, finishes
// overlay capture, closes audio and the players' gamepads and shuts the
// debug server down. Leaves the renderer, the window and SDL to its caller.
void shutdown_runtime(void);
// Writes the exit trace (final registers, function-trace tail, 40 stack
// words) to path; false when the file cannot be opened.
bool psx_write_exit_trace(const CPUState* cpu, const char* path);
}
