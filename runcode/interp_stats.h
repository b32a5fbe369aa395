// The interpreter's statistics and diagnostic switches: what the debug
// server, freeze dumps, the crash report, tests and benchmarks read by name,
// and the watch ranges they arm. The interpreter (runcode/dirty_ram_interp.cpp)
// defines and updates them; nothing here changes how guest code runs. All of
// them are process-wide and touched on the emulation thread only; counters
// only grow.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Chaining -------------------------------------------------------------

// Guest address at which the last interpretation run handed control back;
// an entry at exactly this address continues a chain and is not counted as
// a fresh entry.
extern uint32_t g_dirty_interp_chain_target;

// ---- Unsupported and misaligned instructions -------------------------------

// The instruction executor met an instruction it does not handle (cleared
// by the dispatcher at every entry).
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;          // its address
extern uint32_t g_unsupported_insn;        // its word
extern const char* g_unsupported_reason;   // why, as text
extern uint64_t g_dirty_ram_aborts;        // unsupported instructions met, in all
// Misaligned accesses carried out (PSX_RELAX_ALIGNMENT) instead of raising an
// address error, and the instruction and data address of the last one.
extern uint64_t g_interp_unaligned_load;
extern uint64_t g_interp_unaligned_store;
extern uint32_t g_interp_unaligned_last_pc;
extern uint32_t g_interp_unaligned_last_addr;
// How the last native call from inside the interpreter ended: 11 the call
// bailed, 12 it left a pc to continue at, 13 it returned normally.
extern int32_t g_nl_exit_code;

// ---- Counters ---------------------------------------------------------------

extern uint64_t g_dirty_window_dispatches;        // entries that reached interpretation
extern uint64_t g_dirty_ram_insns_run;            // interpreted instructions, delay slots included
extern uint64_t g_dirty_ram_blocks_run;           // runs ended by handing control back
extern uint64_t g_dirty_ram_native_handoffs;      // runs ended because native code may take over
extern uint64_t g_dirty_ram_guard_yields;         // runs ended by the instruction budget
extern uint64_t g_dirty_ram_unsupported_midblock; // runs ended by an unsupported instruction
                                                  // after at least one instruction ran
extern uint64_t g_dirty_pump_count;               // interrupt check points forced by the
                                                  // 4,096-instruction gap at exit
extern uint64_t g_dirty_pump_max_gap_insns;       // longest run of interpreted instructions
                                                  // between two interrupt check points
extern uint64_t g_sentinel_reach_dirty;           // entries at the sentinel address 0x80000048
extern uint64_t g_pczero_count;                   // exits that left pc at 0

// ---- Last unsupported instruction of a run ----------------------------------

// Written when a run ends on an unsupported instruction after at least one
// instruction ran; the instruction budget writes the first three with the
// reason "instruction guard".
extern uint32_t g_dirty_ram_last_unsupported_pc;        // its address
extern uint32_t g_dirty_ram_last_unsupported_insn;      // its word
extern const char* g_dirty_ram_last_unsupported_reason; // why, as text
extern uint32_t g_dirty_ram_last_unsupported_entry;     // entry address of that run
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;  // register 31 at that moment
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;  // register 29 at that moment
extern uint32_t g_dirty_ram_last_unsupported_insns;     // instructions the run had completed

// ---- First exit with pc 0 (latched once) -------------------------------------

extern int32_t g_pczero_latched;     // 1 once the latch below is filled
extern uint32_t g_pczero_addr;       // entry address of the run
extern uint32_t g_pczero_ra;         // register 31
extern uint32_t g_pczero_in_exc;     // psx_get_in_exception() at that exit
extern uint32_t g_pczero_async_rfe;  // g_async_rfe_resume_pc at that exit
extern uint32_t g_pczero_dirty_safe; // g_dirty_safe_resume_pc at that exit

// ---- Per-address statistics --------------------------------------------------

// One record per RAM address at which interpretation started, open-addressed
// by address (128 probes; an address that finds no slot keeps no record).
typedef struct DirtyPcStat {
  uint32_t pc;              // RAM address (top three bits cleared); 0 marks a free slot
  uint64_t entries;         // entries at this address
  uint64_t insns;           // instructions interpreted by runs that started here
  uint64_t fresh_entries;   // entries that did not continue a chain
  uint32_t resident_crc;    // CRC of the resident overlay code here, refreshed at
                            // each fresh entry
  uint8_t resident_known;   // the flag the CRC query returned with it
  uint32_t entry_ra;        // register 31 at the last fresh entry
} DirtyPcStat;
#define DIRTY_PC_TABLE_SIZE 0x40000u
extern DirtyPcStat g_dirty_ram_pc_table[DIRTY_PC_TABLE_SIZE];

// Entries per frame at fixed game addresses: g_site_dd954 at 0x8001A954,
// g_site_dd264 at 0x80046264; g_site_interp is reported and never updated.
// The frame is the low 32 bits of s_frame_count.
typedef struct DispatchSiteFrame {
  uint32_t frame;  // the frame closed
  uint32_t count;  // entries in it
  uint64_t cycle;  // psx_cycle_count when it was closed
} DispatchSiteFrame;
typedef struct DispatchSiteCounter {
  DispatchSiteFrame history[32];  // closed frames; slot = total modulo 32
  uint64_t total;                 // frames closed so far
  uint32_t cur_count;             // entries in the current frame
  uint32_t cur_frame;             // frame being counted; 0xFFFFFFFF before the first entry
  uint32_t max_per_frame;         // largest count of a closed frame
} DispatchSiteCounter;
extern DispatchSiteCounter g_site_dd954;
extern DispatchSiteCounter g_site_dd264;
extern DispatchSiteCounter g_site_interp;

// ---- Call/return watch --------------------------------------------------------

// One interpreted JALR inside the watch, written when it runs and completed
// when the call ends.
typedef struct CallretRecord {
  uint64_t cycle;  // psx_cycle_count at the call
  uint32_t frame, call_pc, target, sp, ra, r16, r19;  // frame, JALR address, target and
                                                      // registers at the call (ra: the link)
  uint32_t exit_code, exit_pc, exit_ra, exit_sp, exit_r16, exit_r19, exit_r2;  // how it ended
  uint32_t call_bail, rfe_escape_pending, exc_escape_reason, in_exception;     // escape state
                                                                               // at the end
  uint32_t d_static_hits, d_blocks_run, d_exception_entries;  // starting values until the call ends
  uint32_t func;   // function being traced at the end
} CallretRecord;
// The watch covers JALRs at [g_callret_lo, g_callret_hi) while lo < hi; the
// debug server sets the range.
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern uint64_t g_callret_seq;               // records written so far
extern CallretRecord g_callret_ring[64];     // slot = sequence modulo 64
int32_t callret_armed(void);                 // 1 when g_callret_lo < g_callret_hi

// ---- Instruction freeze ---------------------------------------------------------

// The n-th offer of an overlay candidate at this RAM address (with the FP
// log on) freezes the instruction log.
extern uint32_t g_insn_freeze_addr;   // RAM address watched; 0 off
extern uint32_t g_insn_freeze_nth;    // which offer freezes the log
extern uint32_t g_insn_freeze_count;  // offers at the address so far
extern int32_t g_insn_log_frozen;     // 1 once the log stopped changing

// ---- Newest records of the interpreter's block, flow and instruction logs ----

// Each log keeps only its newest record and a count of records made.
typedef struct DirtyBlockLogRecord {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
} DirtyBlockLogRecord;
typedef struct DirtyFlowLogRecord {
  uint64_t seq;
  uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
} DirtyFlowLogRecord;
typedef struct DirtyInsnLogRecord {
  uint64_t seq;
  uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1,
      current_tcb, task_ptr, task_mode, task_submode, frame;
  uint8_t transferred;
} DirtyInsnLogRecord;
extern DirtyBlockLogRecord g_dirty_ram_block_log;
extern DirtyFlowLogRecord g_dirty_ram_flow_log;
extern DirtyInsnLogRecord g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_block_log_seq;
extern uint64_t g_dirty_ram_flow_log_seq;
extern uint64_t g_dirty_ram_insn_log_seq;

// ---- Execution probe (reports for the debug server; the lockstep reports are in runcode/ls_shadow.h) ----

// Replaces the probe's watch list (null empties it); later reads of the
// environment list are skipped.
void dirty_ram_xprobe_watch_set(const char* text);
int32_t dirty_ram_xprobe_watch_count(void);
int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* out);
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
int32_t dirty_ram_xprobe_json(char* buffer, int32_t size);
// Thresholds (read from PSX_XPROBE_FRAME_TRIP, _STK_KB and _WARMUP at the
// first note or report unless armed before): calls noted per frame above
// which the run halts (0 or less: never), a host-stack figure only
// reported, and the first frame that may trip.
extern int32_t g_xprobe_frame_trip;
extern int32_t g_xprobe_stk_kb;
extern int32_t g_xprobe_warmup;
extern int32_t g_xprobe_env_done;
// Nesting of mixed native/interpreted calls as native code keeps it; reset
// at each new frame the probe sees.
extern int32_t g_mixed_depth;

// Writes a marker into the instruction log (nothing while it is frozen).
void dirty_ram_log_marker(uint32_t pc, uint32_t target, int32_t kind);
// Entry-site report: the three site counters; one site's part.
int32_t dirty_ram_re954_json(char* buffer, int32_t size);
int32_t site_json(char* buffer, int32_t size, const char* name, const DispatchSiteCounter* site);

// Interpreter control entry points kept as stubs (no caller).
void interp_init(void);
int32_t interp_step(void);
int32_t interp_run(void);
int32_t interp_hit_breakpoint(void);
int32_t interp_break_add(uint32_t address);  // -1: breakpoints are not supported
int32_t interp_break_remove(uint32_t address);
void interp_break_clear_all(void);
void interp_trace_enable(int32_t on);
int32_t interp_trace_count(void);
int32_t interp_trace_get(int32_t index, uint32_t* out);

#ifdef __cplusplus
}
#endif
