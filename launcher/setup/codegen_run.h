// The code-generation host's runs of the generator and the build, and the
// setup choices it records (launcher/setup/codegen_run.cpp). All use the host's
// state of tarnwheel_codegen_host.h; calls must not overlap.
#pragma once

#include <stddef.h>

#include "launcher/setup/tarnwheel_codegen_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The text of `"key":"` in a progress line up to its closing quote (a
// backslash keeps the next character as it is); its length, 0 when absent.
size_t json_get_string(const char* line, const char* key, char* out, size_t size);
// The number after `"key":` (blanks skipped); -1 when absent or unreadable.
double json_get_number(const char* line, const char* key);
// Runs argv (null-terminated; looked up on the host's PATH without a slash)
// with the host's environment, output read as progress events. 1 on exit
// status 0, else 0 with one message.
int run_cli_posix(char* const* argv, TarnwheelCodegenProgressFn progress, void* user, char* err,
                  size_t err_size, const char* label);
int host_prepare_generate(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                          TarnwheelCodegenProgressFn progress, void* user);
int host_rebuild_game_ex(const char* disc, int pgo, char* out, size_t out_size, char* err, size_t err_size,
                         TarnwheelCodegenProgressFn progress, void* user);
int host_rebuild_game(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                      TarnwheelCodegenProgressFn progress, void* user);
int host_pgo_optimize(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                      TarnwheelCodegenProgressFn progress, void* user);
// The launcher's persist callbacks: stage and record the disc (or set) and
// the BIOS; a null BIOS leaves the BIOS choice alone.
void host_persist_setup(void* ctx, const char* disc, const char* bios);
void host_persist_setup_discs(void* ctx, const char* const* discs, int count, const char* bios);
// The multi-disc roster of game.toml ([game] discs = [...]); its count, 0
// for fewer than two discs.
int load_game_toml_disc_roster(void);
// The note for a generate that finished within six hours yet left sources
// missing (also written to stderr); null when there is none.
const char* host_loop_breaker_note(void);

#ifdef __cplusplus
}
#endif
