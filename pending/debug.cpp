// Entry points of the debug/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/diag_hooks.h"

extern "C" {

// crash_trace
void psx_crash_trace_dump(const char*, int) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }

// debug_server
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
uint64_t g_dispatch_static_hits = 0;
void* g_ram_read_watch_active = nullptr;
uint32_t g_debug_store_hooks = 0;
void debug_server_poll(void) {}
void debug_server_wait_if_paused(void) {}
void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t, const uint8_t*) {}
void debug_server_log_restore_event(int, uint32_t, uint32_t) {}
void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}

// parity_trace
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
int parity_trace_is_armed(void) { return 0; }
void parity_trace_record(int, uint32_t, uint32_t, uint32_t, uint32_t, parity_trace_reader, CPUState*) {}

// card_data_writes
void card_data_writes_check(uint32_t, uint32_t, uint32_t) {}
void card_data_writes_arm(uint8_t, uint16_t, uint8_t, uint8_t) {}

// card_read_summary
void card_read_summary_record(uint8_t, uint8_t, uint16_t, uint8_t, uint8_t, const uint8_t*) {}

// event_ring
int event_ring_record(int, int) { return 0; }
int event_ring_record_aux(int, int, uint32_t) { return 0; }

// device_trace
void device_trace_note(uint32_t, uint32_t) {}

}  // extern "C"

#include "host/front_calls.h"
extern "C" {
// crash handlers
void psx_crash_trace_install_handlers(void) {}
}  // extern "C"
extern "C" {
// parity and device-event traces
void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void parity_trace_arm(int) {}
void device_trace_arm(int) {}
}  // extern "C"

// ---- Until runtime perf sections, the latency ring, the post-load probe,
// the freeze heartbeat and the debug server's shutdown land (called by the
// frame body, pacing and shutdown).
#include "host/frame_calls.h"

extern "C" {
uint64_t runtime_perf_section_begin(void) { return 0; }
void runtime_perf_section_end(uint64_t, int) {}
void runtime_perf_frame_begin(void) {}
void runtime_perf_frame_end(void) {}
void runtime_perf_diag_tick(void) {}
void latency_ring_mark(int) {}
void latency_ring_frame_begin(void) {}
void latency_ring_restamp_input(void) {}
void latency_ring_set_present_mode(int) {}
void post_load_probe_on_vblank(int, int) {}
void post_load_probe_arm(void) {}
void freeze_heartbeat_start(const char*) {}
void debug_server_shutdown(void) {}
}  // extern "C"

// Latency statistics of presents
#include "host/present_hooks.h"
extern "C" {
void latency_ring_set_backend(const char*) {}
}  // extern "C"

// ---- Until the crash trace's exit origin and the freeze heartbeat's pause
// land (called by the host's event step).
#include "host/event_hooks.h"
extern "C" {
void psx_crash_trace_set_exit_origin(const char*) {}
void freeze_heartbeat_set_paused(int) {}
}  // extern "C"
