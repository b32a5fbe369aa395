// Code-generation host: the part of the setup host that finds the installed
// game project, knows where its product executable is built, steps aside for
// an up-to-date product at start, answers --setup-selfcheck, relaunches into
// a fresh build and leaves its decisions in small sidecar and stamp files.
//
// The host is the same for every game; a game binds it with one
// configuration record (launcher/setup/codegen_setup.cpp). Its state is one
// instance per process, shared by the host's files and read by the tests;
// every text buffer is terminated and every copy truncated to its buffer.
// A path that does not fit its buffer counts as not found. Calls into the
// host must not overlap (the launcher runs one setup job at a time).
#pragma once

#include <stddef.h>

#include "host/hooks/launcher_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

// The game's binding. Empty or null texts take their defaults; a record
// without cmake_target or exe_basename counts as no configuration at all.
typedef struct TarnwheelCodegenHostConfig {
  const char* display_name;          // "Game"
  const char* project_root_env;      // "TARNWHEEL_PROJECT_ROOT"
  const char* build_dir_env;         // "TARNWHEEL_BUILD_DIR"
  const char* force_setup_env;       // "TARNWHEEL_FORCE_SETUP"
  const char* cli_script;            // "tarnwheel/tarnwheel_cli.py"
  const char* project_marker;        // "game.toml"
  const char* game_config;           // "game.toml"
  const char* game_dispatch;         // "generated/SLUS_999.02_dispatch.c"
  const char* build_folder;          // see resolve_build_paths
  const char* cmake_target;          // required
  const char* exe_basename;          // required
  const char* update_repo;           // owner/name; empty: no update source
  const char* update_asset;          // release archive name, %s the version
  const char* rebuild_note;          // wizard text when a build folder is known
  const char* console_rebuild_note;  // not read by this host
  const char* generate_only_note;    // wizard text without a build folder
  int open_bios;                     // the game runs on the open BIOS
} TarnwheelCodegenHostConfig;

// ---- Module state -------------------------------------------------------
extern const TarnwheelCodegenHostConfig* g_cfg;
extern int g_ready;  // 1 after a full initialisation
extern char g_display[128];
extern char g_cmake_target[256];
extern char g_exe_basename[256];
extern char g_project_root[1024];
extern char g_cli_path[1100];
extern char g_game_toml[1100];
extern char g_python[512];
extern char g_cmake[512];
extern char g_build_dir[1100];
extern char g_exe_path[1100];
extern char g_helper_path[1100];
extern char g_toolchain_bin[1400];
extern char g_cli_toolchain_bin[1400];
extern char g_tc_repair_note[320];
extern char g_stale_note[640];
extern char g_loop_breaker_note[1024];
extern char g_wizard_bios[1100];
extern int g_wizard_bios_explicit;
extern char g_wizard_discs[8][1024];
extern int g_wizard_disc_count;

// ---- Initialisation, project root and build paths -------------------------
// 1 ready; 0 no configuration or no project root; -1 no generator script;
// -2 no game configuration file.
int tarnwheel_codegen_host_init(const TarnwheelCodegenHostConfig* cfg);
int discover_project_root(void);
int looks_like_project_root(const char* folder);
int walk_up_for_project_root(const char* folder);
int try_hollick_src_current(const char* folder);
int resolve_cli_path(const char* root, char out[1100]);
int resolve_host_exe_dir(char out[1100]);
int resolve_build_paths(void);

// ---- Path helpers ---------------------------------------------------------
// Both '/' and '\\' separate; the results answer whether the text fitted.
int join_path(char* out, size_t size, const char* a, const char* b);
int dirname_copy(char* out, size_t size, const char* path);
// First line, trailing blanks, tabs, CR and LF removed: 1 when any is left.
int read_line_file(const char* path, char* buf, size_t size);
// Empty or null value: removes the file; else the value and a newline,
// replaced in one step. Failures are ignored.
void write_line_file(const char* path, const char* value);
int absolutize_existing_file(char out[1100], const char* path);
// A version file of `folder`: its first 63 bytes, trailing blanks and line
// ends removed; empty when absent or when the path does not fit.
void read_version_file(const char* folder, const char* name, char out[64]);
void mkdir_p(const char* path);
// A folder (followed through links) goes with everything in it; a link
// goes as a link, its target untouched.
void rmtree_path(const char* path);
int path_is_under_dir(const char* path, const char* folder);
int host_paths_same_file(const char* a, const char* b);

// ---- Sidecar and stamp files ------------------------------------------------
void write_sidecar_near_exe(const char* exe_path, const char* file_name, const char* value);
void write_project_toolchain_stamp(const char* bin_folder);
void clear_project_toolchain_stamp(void);

// ---- Forwarding, relaunch and self-check -----------------------------------
// Answers --setup-selfcheck (ends the process), or replaces the process by an
// up-to-date product executable, or returns so the setup host runs on.
void tarnwheel_codegen_host_forward_if_built(const TarnwheelCodegenHostConfig* cfg, int argc,
                                             char** argv);
// Records the sidecars and execs the executable the launcher names with
// --launcher; never returns.
void tarnwheel_codegen_host_relaunch_or_exit(const char* disc_path);
// 1 when the generated sources are missing; 0 when present, without a
// usable record or without a project root.
int tarnwheel_codegen_host_sources_missing(const TarnwheelCodegenHostConfig* cfg);
// The same for the bound record.
int host_sources_missing(void);
int bios_backends_missing(void);
// 1 product missing, 2 built from other sources, 0 current; the versions
// read are returned (empty when absent).
int host_product_build_stale(char sources_version[64], char build_version[64]);
void persist_relaunch_sidecars(const char* exe_path, const char* disc_path);

// ---- Later parts of the host that these and the binding unit call -----------
// Progress: the caller's user value, a text (or none) and a fraction from 0
// to 1 (-1: text only).
typedef void (*TarnwheelCodegenProgressFn)(void* user, const char* text, float fraction);
// Toolchain: locate the active bin folder, put it into the children's
// environment, find Python.
int resolve_toolchain_bin(char* out, size_t size);
void activate_toolchain_path(void);
int find_python(void);
// Generate and build in one go; 1 when built (the product's path in out).
int tarnwheel_codegen_host_generate_and_build(const char* disc_path, char* out, size_t out_size,
                                              char* err, size_t err_size,
                                              TarnwheelCodegenProgressFn progress, void* user);
// Hands the launcher the setup callbacks, texts and disc set.
void tarnwheel_codegen_host_apply(VantleLauncherCGameInfo* info, const TarnwheelCodegenHostConfig* cfg);
// 1 when a newer release of the game exists.
int tarnwheel_codegen_host_update_check(char* local_version, size_t local_size,
                                        char* remote_version, size_t remote_size, int force);
// 1 when the update is downloaded and its script written (its path in out).
int tarnwheel_codegen_host_update_apply(char* out, size_t out_size, char* err, size_t err_size,
                                        TarnwheelCodegenProgressFn progress, void* user);

#ifdef __cplusplus
}
#endif
