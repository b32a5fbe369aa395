// The geometry coprocessor (COP2). Its 32 data and 32 control registers live
// in CPUState::gte_data / gte_ctrl in canonical form between commands; the
// commands run on a working copy (Tarnwheel::GTE::GTEState).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

void gte_execute(CPUState* cpu, uint32_t command);
uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_canonicalize_cpu_state(CPUState* cpu);
uint64_t gte_get_exec_count(void);
int gte_replay_side_effects_begin(void);
void gte_replay_side_effects_end(void);

// Precision timeline: invalidates the precise-coordinate shadows whenever the
// guest's history is rewound or replayed.
void gte_precision_timeline_invalidate(void);
int gte_precision_speculative_begin(void);
void gte_precision_speculative_end(void);
uint32_t gte_precision_generation(void);
// SWC2 of GTE register reg to address: the stored word keeps the register's
// precise screen position.
void gte_precision_store_word(uint32_t address, uint32_t reg);
// The precise position and depth recorded for a vertex word loaded from a
// guest address; 0 when none is known.
int gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

// Nothing: the SWC2 hook above keeps stored words precise.
void gte_precision_invalidate_word(uint32_t address);
// PGXP tracking on or off.
void gte_precision_tracking_set(int on);

// Geometry correction: a cache from every integer screen position a
// projection produced (in the current generation) to its precise position.
void gte_geometry_correction_set(int on);
uint32_t gte_geometry_correction_enabled(void);
// The switch gte_geometry_correction_enabled answers, for callers that ask
// once per primitive; written only by gte_geometry_correction_set.
extern int gte_geometry_correction_on;
uint32_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* unrecoverable,
                                   uint32_t* ambiguous);
// 1 with the precise position of the vertex word's integer position, else 0.
int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y);

// Facing test on the last NCLIP; translated code branches on it.
uint32_t gte_nclip_precise_bltz(uint32_t mac0);
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);

// Widescreen projection. The display aspect (num:den) sets the horizontal
// squeeze of projected X; with suppression on, vertices at or beyond the far
// threshold stay unscaled (or are widened by the dome ratio when dome
// expansion is on).
void gte_set_display_aspect(int num, int den);
int gte_ws_set_suppress(int on);
void gte_ws_set_far_threshold(int sz);
int gte_ws_get_far_threshold(void);
// Reports the depth statistics of the scaled projections, then resets them.
void gte_ws_get_sz_stats(uint32_t* min, uint32_t* max, uint32_t* count, uint32_t* far_count);
void gte_ws_set_dome_expand(int on, int num, int den);
// At most GTE_WS_DOME_SITE_CAPACITY sites are kept.
#define GTE_WS_DOME_SITE_CAPACITY 32
void gte_ws_configure_dome_sites(const uint32_t* pcs, int n);
// The dome probe: callers of far projections, for finding dome sites.
void gte_dome_probe(int on, int threshold);
int gte_dome_probe_dump(int32_t* pcs, int32_t* counts, int32_t* max_sz, int n);

// Diagnostics the debug server offers; nothing is recorded for them.
uint32_t gte_rtp_ring_total(void);
uint32_t gte_latch_total(void);
uint32_t gte_intpl_ring_total(void);
int gte_rtp_ring_dump_json(char* buffer, size_t size);
int gte_latch_dump_json(char* buffer, size_t size);
int gte_intpl_ring_dump_json(char* buffer, size_t size);
int gte_fstat_dump_json(char* buffer, size_t size);

#ifdef __cplusplus
}  // extern "C"

namespace Tarnwheel {
namespace GTE {

struct GTEState {
  int16_t VX0, VY0, VZ0, VX1, VY1, VZ1, VX2, VY2, VZ2;
  uint32_t SXY0, SXY1, SXY2, SXYP;
  uint16_t SZ0, SZ1, SZ2, SZ3;
  uint32_t RGBC;
  uint32_t RGB0, RGB1, RGB2;
  int16_t RT11, RT12, RT13, RT21, RT22, RT23, RT31, RT32, RT33;
  int32_t TRX, TRY, TRZ;
  int16_t L11, L12, L13, L21, L22, L23, L31, L32, L33;
  int32_t RBK, GBK, BBK;
  int16_t LR1, LR2, LR3, LG1, LG2, LG3, LB1, LB2, LB3;
  int32_t RFC, GFC, BFC;
  int32_t OFX, OFY;
  uint16_t H;
  int16_t DQA;
  int32_t DQB;
  int16_t ZSF3, ZSF4;
  int16_t IR0, IR1, IR2, IR3;
  int32_t MAC0, MAC1, MAC2, MAC3;
  uint16_t OTZ;
  uint32_t LZCS, LZCR;
  uint32_t FLAG;
};

// Fills a working copy from the CPU record, and writes one back in canonical form.
void gte_load_state(const CPUState* cpu, GTEState* s);
void gte_store_state(const GTEState* s, CPUState* cpu);

void gte_rtps(GTEState* s, uint32_t cmd);
void gte_rtpt(GTEState* s, uint32_t cmd);
void gte_nclip(GTEState* s, uint32_t cmd);
void gte_avsz3(GTEState* s, uint32_t cmd);
void gte_avsz4(GTEState* s, uint32_t cmd);
void gte_nccs(GTEState* s, uint32_t cmd);
void gte_ncct(GTEState* s, uint32_t cmd);
void gte_ncds(GTEState* s, uint32_t cmd);
void gte_ncdt(GTEState* s, uint32_t cmd);
void gte_ncs(GTEState* s, uint32_t cmd);
void gte_nct(GTEState* s, uint32_t cmd);
void gte_cdp(GTEState* s, uint32_t cmd);
void gte_cc(GTEState* s, uint32_t cmd);
void gte_dpcs(GTEState* s, uint32_t cmd);
void gte_dpct(GTEState* s, uint32_t cmd);
void gte_dpcl(GTEState* s, uint32_t cmd);
void gte_intpl(GTEState* s, uint32_t cmd);
void gte_mvmva(GTEState* s, uint32_t cmd);
void gte_op(GTEState* s, uint32_t cmd);
void gte_sqr(GTEState* s, uint32_t cmd);
void gte_gpf(GTEState* s, uint32_t cmd);
void gte_gpl(GTEState* s, uint32_t cmd);

uint32_t gte_mfc2(const GTEState* s, uint32_t reg);
void gte_mtc2(GTEState* s, uint32_t reg, uint32_t value);
uint32_t gte_cfc2(const GTEState* s, uint32_t reg);
void gte_ctc2(GTEState* s, uint32_t reg, uint32_t value);

// The reciprocal table of the projection divide (257 entries).
extern const uint8_t kRecipTable[257];
// Unsigned Newton-Raphson divide used by the projection: H / SZ3 in 16.16,
// capped at 0x1FFFF. Requires h < 2 * sz3.
uint32_t gte_divide(uint32_t h, uint32_t sz3);

}  // namespace GTE
}  // namespace Tarnwheel
#endif
