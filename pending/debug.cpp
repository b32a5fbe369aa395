// Entry points of the debug/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include <cstdio>
#include <cstdlib>

#include "debug/card_data_writes.h"
#include "debug/card_read_summary.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"
#include "debug/event_ring.h"

extern "C" {

// Until the run report and freeze dumps exist, the fatal halt only records
// the reason, says it on stderr and ends the run.
static const char* s_fatal_reason = nullptr;

void psx_fatal_halt(const char* reason) {
  if (!s_fatal_reason) s_fatal_reason = reason ? reason : "(fatal)";
  std::fprintf(stderr, "FATAL: %s\n", s_fatal_reason);
  std::fflush(stderr);
  std::exit(1);
}

const char* psx_fatal_halt_reason(void) { return s_fatal_reason; }

// debug_server
CPUState* debug_cpu_ptr = nullptr;
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
void* g_ram_read_watch_active = nullptr;
uint32_t g_debug_store_hooks = 0;
void debug_server_poll(void) {}
void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t, const uint8_t*) {}

// parity_trace
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}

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
