// Dispatch into guest code that has no trusted native translation. The
// interpreter state the machine core reads (executed-code maps, load/store
// record hooks, run flags) is declared in core/interp_hooks.h.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"
#include "core/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_async_rfe_resume_pc;    // resume PC after an asynchronous RFE, or 0

// Interpreter switches and statistics (process-wide, emulation thread only).
extern int32_t g_dirty_interp_active;
extern uint32_t g_dirty_interp_chain_target;
extern uint32_t g_dirty_safe_resume_pc;
extern int32_t g_cosim_dirty_pump_site;
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;
extern uint64_t g_dirty_ram_aborts;
extern uint64_t g_interp_unaligned_load;
extern uint64_t g_interp_unaligned_store;
extern uint32_t g_interp_unaligned_last_pc;
extern uint32_t g_interp_unaligned_last_addr;
extern int32_t g_nl_exit_code;

extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_async_rfe_fire_count;
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_pczero_count;

extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_insns;

extern int32_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern uint32_t g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;

typedef struct DirtyPcStat {
  uint32_t pc;  // RAM address; 0 marks a free slot
  uint64_t entries;
  uint64_t insns;
  uint64_t fresh_entries;
  uint32_t resident_crc;
  uint8_t resident_known;
  uint32_t entry_ra;
} DirtyPcStat;
#define DIRTY_PC_TABLE_SIZE 0x40000u
extern DirtyPcStat g_dirty_ram_pc_table[DIRTY_PC_TABLE_SIZE];

typedef struct DispatchSiteFrame {
  uint32_t frame;
  uint32_t count;
  uint64_t cycle;
} DispatchSiteFrame;
typedef struct DispatchSiteCounter {
  DispatchSiteFrame history[32];
  uint64_t total;
  uint32_t cur_count;
  uint32_t cur_frame;  // 0xFFFFFFFF before the first entry
  uint32_t max_per_frame;
} DispatchSiteCounter;
extern DispatchSiteCounter g_site_dd954;
extern DispatchSiteCounter g_site_dd264;
extern DispatchSiteCounter g_site_interp;

// Interprets guest code at pc until native code may take over, stop (0 =
// none) is reached, or the instruction budget runs out. 1: handled, continue
// at cpu->pc; 0: declined, the caller runs pc by other means.
int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop);
int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t* next);
int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t resume, int32_t site);
int32_t dirty_ram_interp_is_active(void);
int32_t psx_exec_phase(void);
int32_t psx_game_address_in_text(uint32_t address);
int32_t psx_game_text_native_ok(uint32_t address);
int32_t psx_game_text_native_ok_full(uint32_t address);

// One instruction with the load-delay model. 0: continue at *next; 1: cpu->pc
// holds the next address. *loaded (may be null) receives a delayed value.
int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded);
int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next);
int32_t exec_delay_slot(CPUState* cpu, uint32_t slot, uint32_t* loaded);
uint32_t fetch_word(uint32_t ram_address);
uint32_t dirty_ram_ld_delay_flush(CPUState* cpu);
// Whether a word looks like an instruction the interpreter can run.
int32_t dirty_ram_word_decodable(uint32_t word);
// Re-reads PSX_RELAX_ALIGNMENT, PSX_RECURSION_LIMIT and PSX_DIRTY_ENTRY_POLL.
void dirty_ram_interp_reset_env_cache(void);

// The run flags a jump-buffer owner saves before calling into guest code and
// restores after an escape (execution phase, interpreter-active, safe resume
// pc, check-point site, delay-slot state).
typedef struct DirtyInterpFlags {
  int32_t active;
  int32_t phase;
  uint32_t safe_resume_pc;
  int32_t pump_site;
  int32_t in_slot;
  uint32_t slot_branch_pc;
} DirtyInterpFlags;
void dirty_ram_interp_flags_save(DirtyInterpFlags* out);
void dirty_ram_interp_flags_restore(const DirtyInterpFlags* in);



// Widescreen hooks. The interpreter consults the widescreen engine at its
// code sites only while g_ws_interp_hooks is non-zero; the engine sets it
// whenever a site table, an automatic hook or the backdrop preload is armed,
// so a game without them pays one predictable branch at those instructions.
extern int32_t g_ws_interp_hooks;
extern uint32_t g_ws_backdrop_lo;  // current backdrop table, published for the engine
extern uint32_t g_ws_backdrop_hi;
// 1 when the code around pc compares against both a screen width and a
// screen height (cached per address, code generation and word).
int32_t ws_cull_site(uint32_t pc);
// The backdrop scroll recogniser over n words copied from RAM address w0:
// the kind (0 none, 1, 2) of the instruction at RAM address a.
int32_t psx_ws_backdrop_kind_at(int32_t n, uint32_t w0, uint32_t a, int32_t* magnitude);
// Drops the per-address widescreen caches.
void dirty_ram_ws_cache_reset(void);

// Call/return watch over interpreted JALRs at [g_callret_lo, g_callret_hi).
typedef struct CallretRecord {
  uint64_t cycle;
  uint32_t frame, call_pc, target, sp, ra, r16, r19;
  uint32_t exit_code, exit_pc, exit_ra, exit_sp, exit_r16, exit_r19, exit_r2;
  uint32_t call_bail, rfe_escape_pending, exc_escape_reason, in_exception;
  uint32_t d_static_hits, d_blocks_run, d_exception_entries;  // starting values until the call ends
  uint32_t func;
} CallretRecord;
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern uint64_t g_callret_seq;
extern CallretRecord g_callret_ring[64];
int32_t callret_armed(void);

// Instruction freeze: the n-th offer of an overlay candidate at this RAM
// address (with the FP log on) freezes the instruction log.
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;
extern int32_t g_insn_log_frozen;

#ifdef __cplusplus
}
#endif
