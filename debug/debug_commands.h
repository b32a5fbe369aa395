// The debug server's command table and the recorders that run alongside the
// game for it: the frame history, the fingerprint ring, the one-frame access
// recorder, the one-shot dirty break and the 1 kHz phase sampler. Commands
// run on the emulation thread (debug_server_poll); the sampler is the only
// other thread and writes only its own counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*DebugHandler)(int id, const char* request);

// The handler of a command name (exact, case-sensitive), or null.
DebugHandler debug_commands_find(const char* name);

// Frame history: one entry per recorded frame, slot = frame mod 36,000.
#define DEBUG_HISTORY_FRAMES 36000u
#define DEBUG_SNAPSHOT_SLOTS 4
#define DEBUG_SNAPSHOT_BYTES 128
typedef struct FrameHistoryEntry {
  uint32_t frame;
  int32_t verify;
  int32_t diff_count;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr, cause, epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t disp_off;
  uint16_t pad;
  uint16_t sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  char last_func[32];
  uint32_t snap_addr[DEBUG_SNAPSHOT_SLOTS];
  uint8_t snap[DEBUG_SNAPSHOT_SLOTS][DEBUG_SNAPSHOT_BYTES];
} FrameHistoryEntry;

// The stored entry of frame n, or null when it is not (or no longer) held.
const FrameHistoryEntry* debug_history_entry(uint64_t n);
// One more than the newest recorded frame.
uint64_t debug_history_count(void);

// Memory-snapshot slots copied into every history entry.
extern uint32_t s_snapshot_addrs[DEBUG_SNAPSHOT_SLOTS];
extern int32_t s_snapshot_active[DEBUG_SNAPSHOT_SLOTS];

// Set up by debug_server_init: the recorders' buffers (allocated zeroed
// once, so untouched pages stay uncommitted), the snapshot slots, the
// access recorder from PSX_RECORD_FRAME and the phase sampler thread.
void debug_commands_start(void);
// Stops the phase sampler (the buffers stay).
void debug_commands_stop(void);

// Records the current frame (history, fingerprint ring) and advances the
// host frame counter. Returns 1 when it advanced the counter, 0 when the
// server never started or no CPU record is registered (the caller then
// advances the counter itself).
int debug_server_record_frame(void);
uint64_t debug_server_frame_number(void);

// One access of the recorded frame (kind 0 ramw, 1 spw, 2 mmiow, 3 mmior,
// 4 ramr); nothing unless the recorder is armed for the current frame.
void debug_access_record(uint8_t kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra);

// FMV quiet mode: the per-frame recorders do no capture work while on.
void debug_server_set_fmv_quiet(int on);
int debug_server_fmv_quiet(void);

// Fingerprint globals copied into each fingerprint entry.
extern uint64_t g_fp_wr_hash, g_fp_pc_hash, g_fp_mmio_hash, g_fp_sp_hash;
extern uint64_t g_fp_write_count, g_fp_mmio_count, g_fp_sp_count;

// "{...}" of the command's reply members; the sum of the formatted lengths.
int ce_profile_json(char* buf, int size);

// Command handlers of the run control and the recorders.
void handle_ping(int id, const char* req);
void handle_frame(int id, const char* req);
void handle_pause(int id, const char* req);
void handle_continue(int id, const char* req);
void handle_step(int id, const char* req);
void handle_run_to_frame(int id, const char* req);
void handle_turbo(int id, const char* req);
void handle_turbo_state(int id, const char* req);
void handle_quit(int id, const char* req);
void handle_quit_graceful(int id, const char* req);
void handle_dirty_break_range(int id, const char* req);
void handle_dirty_break_clear(int id, const char* req);
void handle_dirty_break_state(int id, const char* req);
void handle_record_frame(int id, const char* req);
void handle_record_frame_dump(int id, const char* req);
void handle_record_reads_dump(int id, const char* req);
void handle_frame_fingerprint(int id, const char* req);
void handle_phase_profile(int id, const char* req);
void handle_phase_hot(int id, const char* req);
void handle_ce_profile(int id, const char* req);
void handle_stack_profile(int id, const char* req);
void handle_freeze_check(int id, const char* req);
void handle_game_speed(int id, const char* req);
void handle_frame_pacing(int id, const char* req);
void handle_audio_buffer(int id, const char* req);
void handle_frame_gate(int id, const char* req);
void handle_game_options(int id, const char* req);
void handle_history(int id, const char* req);
void handle_get_frame(int id, const char* req);
void handle_frame_range(int id, const char* req);
void handle_first_failure(int id, const char* req);
void handle_read_frame_ram(int id, const char* req);
void handle_set_snapshot(int id, const char* req);
void handle_get_snapshots(int id, const char* req);
void handle_set_input(int id, const char* req);
void handle_press(int id, const char* req);
void handle_clear_input(int id, const char* req);
void handle_input_route_clear(int id, const char* req);
void handle_input_route_append(int id, const char* req);
void handle_input_route_start(int id, const char* req);
void handle_input_route_stop(int id, const char* req);
void handle_input_route_status(int id, const char* req);
void handle_pad_status(int id, const char* req);
void handle_get_registers(int id, const char* req);
void handle_savestate(int id, const char* req);
void handle_savestate_status(int id, const char* req);
void handle_cpu_clock(int id, const char* req);
void handle_vblank_scale(int id, const char* req);
void handle_read_ram(int id, const char* req);
void handle_write_ram(int id, const char* req);
void handle_fill_ram(int id, const char* req);
void handle_write_mem(int id, const char* req);
void handle_mem_words(int id, const char* req);
void handle_ram_dump_file(int id, const char* req);
void handle_synth_recurse(int id, const char* req);
void handle_irq_state(int id, const char* req);
void handle_frame_timeseries(int id, const char* req);

// The display ring: the displayed picture and the whole VRAM of frame n,
// kept for the last 64 recorded frames (PSX_DISPLAY_RING=0 switches it off).
// The display ring captures frames only from the first display-ring
// command on (or this call).
void debug_display_ring_want(void);
void debug_display_ring_capture(uint64_t n);

// Picture commands.
void handle_screenshot(int id, const char* req);
void handle_screenshot_file(int id, const char* req);
void handle_screenshot_hires(int id, const char* req);
void handle_wide_shot(int id, const char* req);
void handle_wide_full(int id, const char* req);
void handle_dump_buffer(int id, const char* req);
void handle_present_shot(int id, const char* req);
void handle_present_shot_seq(int id, const char* req);
void handle_screenshot_present(int id, const char* req);
void handle_screenshot_present_status(int id, const char* req);
void handle_display_ring_stats(int id, const char* req);
void handle_display_ring_get(int id, const char* req);
void handle_display_ring_aux(int id, const char* req);
void handle_vram_peek(int id, const char* req);
void handle_gl_fbo_peek(int id, const char* req);
void handle_gl_vram_diff(int id, const char* req);
void handle_present_ring(int id, const char* req);
void handle_gl_present_ring(int id, const char* req);
void handle_gl_coh_ring(int id, const char* req);

// Front-end, knob and machine-state commands.
void handle_pad_probe(int id, const char* req);
void handle_menu_state(int id, const char* req);
void handle_menu_click(int id, const char* req);
void handle_menu_move(int id, const char* req);
void handle_menu_key(int id, const char* req);
void handle_menu_settings_save(int id, const char* req);
void handle_osd_toast(int id, const char* req);
void handle_savestate_menu_state(int id, const char* req);
void handle_rewind_state(int id, const char* req);
void handle_gl_wide_fast(int id, const char* req);
void handle_gl_ws_ablate(int id, const char* req);
void handle_gl_interp(int id, const char* req);
void handle_turbo_loads(int id, const char* req);
void handle_turbo_audio_sink(int id, const char* req);
void handle_poke_code(int id, const char* req);
void handle_timers_state(int id, const char* req);
void handle_bios_info(int id, const char* req);
void handle_xlate(int id, const char* req);
// Run-time code commands: interpreter statistics, the instruction freeze,
// the register watches and the BIOS-call and dispatch logs.
void handle_dirty_ram_stats(int id, const char* req);
void handle_dirty_ram_unsupported(int id, const char* req);
void handle_dirty_insn_gate(int id, const char* req);
void handle_insn_freeze(int id, const char* req);
void handle_insn_freeze_status(int id, const char* req);
void handle_insn_freeze_target(int id, const char* req);
void handle_insn_freeze_snapshot(int id, const char* req);
void handle_ra_load_watch(int id, const char* req);
void handle_s3_smear_watch(int id, const char* req);
void handle_hle_dump(int id, const char* req);
void handle_bioscall_dump(int id, const char* req);
void handle_unknown_dispatch_log(int id, const char* req);

// PC probes: up to 16 physical PCs. Adds each PC of a text list (commas,
// blanks, tabs or newlines between C-notation numbers; at most 511
// characters read); 0, repeats and PCs past the 16th are skipped.
void pc_probe_parse_list(const char* text);
void handle_pc_probe_arm(int id, const char* req);
void handle_pc_probe_dump(int id, const char* req);
void handle_pc_probe_clear(int id, const char* req);

// The cycle watch: observes one call target (returns 1 while it stays
// armed) and whether it is armed. The dirty-break check calls the observer.
int debug_cyc_watch_observe(uint32_t target);
int debug_cyc_watch_armed(void);
void handle_cyc_watch(int id, const char* req);
void handle_cyc_watch_dump(int id, const char* req);
void handle_cyc_watch_clear(int id, const char* req);

// Context rings and the call/return window.
void debug_server_log_probe(void);
void debug_server_cyc_observe(void);
void debug_server_trace_dispatch(void);
void handle_probe_trace(int id, const char* req);
void handle_probe_clear(int id, const char* req);
void handle_d44_ring(int id, const char* req);
void handle_irqctx_ring(int id, const char* req);
void handle_sp_ring(int id, const char* req);
void handle_disp_ring(int id, const char* req);
void handle_callret_watch(int id, const char* req);

// Writes each run of dirty RAM pages to "<dir>/<CRC-32>.bin".
void handle_overlay_dump(int id, const char* req);
// The host's last load transitions (reading, loading, load turbo).
void handle_load_transitions(int id, const char* req);
// The overlay loader's switches.
void handle_overlay_rescan(int id, const char* req);
void handle_overlay_native_on(int id, const char* req);
void handle_overlay_native_off(int id, const char* req);
void handle_overlay_native_event_granularity(int id, const char* req);
void handle_overlay_irq_suppress_on(int id, const char* req);
void handle_overlay_irq_suppress_off(int id, const char* req);
void handle_overlay_irq_ratelimit(int id, const char* req);
// The overlay loader's status, candidates, block list, call ring, shadow
// comparison, function-pair and capture files, continuation probe and the
// autocompile provider (debug_overlay_commands.cpp).
void handle_overlay_loader_status(int id, const char* req);
void handle_overlay_candidates(int id, const char* req);
void handle_overlay_native_block(int id, const char* req);
void handle_overlay_native_ring(int id, const char* req);
void handle_overlay_diff_on(int id, const char* req);
void handle_overlay_diff_off(int id, const char* req);
void handle_overlay_shadow_dump(int id, const char* req);
void handle_overlay_shadow_detail(int id, const char* req);
void handle_overlay_fp_dump(int id, const char* req);
void handle_overlay_capture_dump(int id, const char* req);
void handle_overlay_cps_probe(int id, const char* req);
void handle_autocompile_run(int id, const char* req);
void handle_autocompile_status(int id, const char* req);
// The interpreter's newest-record logs and their files, the execution probe
// and the lockstep comparisons (debug_interp_log_commands.cpp).
void handle_dirty_block_log(int id, const char* req);
void handle_dirty_flow_log(int id, const char* req);
void handle_dirty_insn_log(int id, const char* req);
void handle_dirty_block_dump_file(int id, const char* req);
void handle_dirty_insn_dump_file(int id, const char* req);
void handle_xprobe_watch(int id, const char* req);
void handle_xprobe_arm(int id, const char* req);
void handle_xprobe(int id, const char* req);
void handle_lockstep(int id, const char* req);
void handle_lockstep_func(int id, const char* req);
// Arms the PC probes from PSX_SARN_INTRO_PROBE and PSX_PC_PROBE at start-up.
void debug_pc_probe_arm_from_env(void);

// Reports of the accelerators, counters and histories: pad devices, input
// lag, the savestate input trace, misaligned accesses, event distances,
// vblank counters, CPU/VRAM transfer histories, kernel bless, idle skip,
// the vsync-query shortcut and data shards.
void handle_pad_devices(int id, const char* req);
void handle_input_lag(int id, const char* req);
void handle_savestate_input_trace(int id, const char* req);
void handle_unaligned_stats(int id, const char* req);
void handle_cycles_to_next_event(int id, const char* req);
void handle_vblank_rate(int id, const char* req);
void handle_a0_history(int id, const char* req);
void handle_c0_history(int id, const char* req);
void handle_kernel_bless(int id, const char* req);
void handle_idle_skip(int id, const char* req);
void handle_vsync_query_hle(int id, const char* req);
void handle_data_shards(int id, const char* req);
// Appends "[" at *pos, the words as "0x%08X" strings separated by commas,
// then "]", advancing *pos. Words stop once *pos reaches size - 16, so the
// bracket always fits; an empty list gives "[]".
void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, size_t count);

#ifdef __cplusplus
}
#endif
