// Entry points of the runcode/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"
#include "core/cpu_state.h"

extern "C" {

// dirty_ram_interp
void dirty_ram_xprobe_call_note(CPUState*, uint32_t, uint32_t, int32_t) {}

// dirty_ram_interp: the newest log records (nothing writes them yet)
DirtyBlockLogRecord g_dirty_ram_block_log = {};
DirtyFlowLogRecord g_dirty_ram_flow_log = {};
DirtyInsnLogRecord g_dirty_ram_insn_log = {};
uint64_t g_dirty_ram_block_log_seq = 0;
uint64_t g_dirty_ram_flow_log_seq = 0;
uint64_t g_dirty_ram_insn_log_seq = 0;

// dirty_ram_interp: execution probe reports
void dirty_ram_xprobe_watch_set(const char*) {}
int32_t dirty_ram_xprobe_watch_count(void) { return 0; }
int32_t dirty_ram_xprobe_watch_get(int32_t, uint32_t*) { return 0; }
void dirty_ram_xprobe_arm(int32_t, int32_t, int32_t) {}
int32_t dirty_ram_xprobe_json(char* buf, int32_t size) {
  if (buf && size > 0) buf[0] = '\0';
  return 0;
}

}  // extern "C"
