// Debug commands that ask the video, geometry, disc, DMA, video-decoder and
// sound devices what they did. They read the devices' own debug getters and
// change only the settings a command names; none writes guest memory or VRAM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The GP1 write trace: a ring the server allocates when it starts (zeroed,
// so its pages stay uncommitted until something records) and resets with the
// other recorders. Nothing in this build appends to it.
#define DEBUG_GP1_TRACE_ENTRIES 524288u
typedef struct Gp1TraceEntry {
  uint64_t seq;
  uint32_t val, func, pc, cpu_pc, ra, sp, a0, a1, sr, epc, frame;
} Gp1TraceEntry;
void debug_gp1_trace_start(void);
void debug_gp1_trace_reset(void);
// Test seam: appends one entry as a producer would (nothing before start).
void debug_gp1_trace_append_for_test(const Gp1TraceEntry* entry);

// GPU and GTE.
void handle_gpu_state(int id, const char* req);
void handle_gpu_opcodes(int id, const char* req);
void handle_gpu_ring_stats(int id, const char* req);
void handle_gpu_frame_dump(int id, const char* req);
void handle_gp1_dump(int id, const char* req);
void handle_capture_quads(int id, const char* req);
void handle_get_quads(int id, const char* req);
void handle_gte_state(int id, const char* req);
void handle_gte_ring_dump(int id, const char* req);
void handle_gte_intpl_dump(int id, const char* req);
void handle_gte_frame_stats(int id, const char* req);
void handle_gte_latch_dump(int id, const char* req);
void handle_geom_correction(int id, const char* req);
void handle_pgxp(int id, const char* req);
void handle_scanline(int id, const char* req);
void handle_interp_dump(int id, const char* req);
void handle_guest_overlays(int id, const char* req);


// CD-ROM and DMA.
void handle_cdrom_state(int id, const char* req);
void handle_cdrom_sector_dump(int id, const char* req);
void handle_cdrom_sector_history(int id, const char* req);
void handle_cdrom_sector_history_clear(int id, const char* req);
void handle_cdrom_command_history(int id, const char* req);
void handle_cdrom_command_history_clear(int id, const char* req);
void handle_cdrom_trace_dump(int id, const char* req);
void handle_cdrom_trace_clear(int id, const char* req);
void handle_cdrom_timing(int id, const char* req);
void handle_cdrom_timing_dump(int id, const char* req);
void handle_cdrom_bursts(int id, const char* req);
void handle_cdrom_instant_rate(int id, const char* req);
void handle_cd_overwrite(int id, const char* req);
void handle_cd_read_log(int id, const char* req);
void handle_warm_cd_route(int id, const char* req);
void handle_fast_loads(int id, const char* req);
void handle_dma_state(int id, const char* req);
void handle_dma_trace_dump(int id, const char* req);
void handle_dma_trace_clear(int id, const char* req);
void handle_dma_cdrom_history(int id, const char* req);

// MDEC, SPU and audio.
void handle_mdec_state(int id, const char* req);
void handle_mdec_trace(int id, const char* req);
void handle_mdec_trace_clear(int id, const char* req);
void handle_fmv_state(int id, const char* req);
void handle_spu_status(int id, const char* req);
void handle_spu_voices(int id, const char* req);
void handle_spu_ram(int id, const char* req);
void handle_spu_events(int id, const char* req);
void handle_spu_events_reset(int id, const char* req);
void handle_audio_events(int id, const char* req);
void handle_audio_wav(int id, const char* req);
void handle_audio_stats(int id, const char* req);

// Widescreen.
void handle_ws_aspect(int id, const char* req);
void handle_ws_margin(int id, const char* req);
void handle_ws_hud_mode(int id, const char* req);
void handle_ws_nw(int id, const char* req);
void handle_ws_aspect_cone_site(int id, const char* req);
void handle_ws_dome(int id, const char* req);
void handle_ws_dome_probe(int id, const char* req);
void handle_ws_far_threshold(int id, const char* req);
void handle_ws_dbg_stretch(int id, const char* req);
void handle_ws_backdrop_stretch(int id, const char* req);
void handle_ws_backdrop_margin(int id, const char* req);
void handle_ws_census(int id, const char* req);
void handle_ws_ui_groups(int id, const char* req);
void handle_ws_backdrop_ring(int id, const char* req);
void handle_qor6_freshfix(int id, const char* req);

#ifdef __cplusplus
}
#endif
