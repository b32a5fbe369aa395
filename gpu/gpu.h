// The GPU core: VRAM, the GP0/GP1 ports, GP0 command execution and the
// widescreen engine's entry points that the executors consult.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Ports and control ---------------------------------------------------

// Resets everything and clears VRAM; called when a session starts its devices.
void gpu_init(void);
// GP1(00h) calls it with 0 (VRAM kept).
void gpu_reset_state(int clear_vram);

// Words of a GP0 command by its opcode (low 8 bits of the argument), command
// word included: 0 unknown, -1 polyline.
int gp0_command_word_count(uint32_t opcode);

// Guest address of the next GP0 word (0xFFFFFFFF when unknown).
void gpu_set_gp0_source(uint32_t address);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat(void);
uint32_t gpu_read_gpuread(void);

// VRAM: 1024 x 512 pixels of 16 bits, row-major.
uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);

// ---- GP0 execution -------------------------------------------------------

// Runs the command assembled in the command buffer.
void gp0_execute_command(void);
void prepare_precise_triangle(int i0, int i1, int i2, const int x[3], const int y[3]);
void prepare_texture_triangle(int i0, int i1, int i2);
// Perspective weights from three vertex depths: 0 (and the weights left
// alone) when a depth is 0, else 1 with the weights scaled so the largest is 1.
int gpu_perspective_weights(const uint16_t z[3], float q[3]);

void gp0_exec_mono_quad(void);
void gp0_exec_textured_quad(void);
void gp0_exec_shaded_quad(void);
void gp0_exec_shaded_textured_quad(void);
void gp0_exec_textured_rect(void);
// 1 when the triangle's bounding box lies wholly outside the drawing area.
int draw_area_out_bbox(const int x[3], const int y[3]);
// The X range a primitive may cover in back-end coordinates.
void draw_area_host_x_bounds(int* left, int* right);

// ---- Counters ------------------------------------------------------------

uint32_t gpu_get_opcode_count(uint32_t op);
uint64_t gpu_get_gp0_count(void);
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                       uint64_t* copy);
void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                                  uint64_t* no_source, uint64_t* no_depth);

// Shaded-quad capture: final vertex positions and colours of up to 32 quads.
typedef struct GpuShadedQuadCapture {
  int32_t x[4];
  int32_t y[4];
  uint32_t colour24[4];
} GpuShadedQuadCapture;

void gpu_arm_shaded_quad_capture(void);
int gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** records);

// ---- State shared with the vblank step -----------------------------------

// Vertical drawing-offset statistics of this frame.
extern int32_t g_doff_cnt_this;
extern int32_t g_doff_min_this;
extern int32_t g_doff_max_this;
// GPUSTAT poll hack firings.
extern uint64_t g_pollhack_vblank_count;
// The last four distinct display-start X values set by GP1(05h), oldest
// first; the widescreen engine treats them as the game's frame buffers.
extern int ws_fb_base[4];
extern int ws_fb_n;

// ---- Display geometry ----------------------------------------------------

typedef struct GpuDisplayInfo {
  int32_t display_x;
  int32_t display_y;
  int32_t width;
  int32_t height;
  int32_t frame_height;
  int32_t top_line;
  int32_t skipped_lines;
  int32_t screen_offset_y;
  int32_t depth24;
  int32_t disabled;
} GpuDisplayInfo;

void gpu_get_display_info(GpuDisplayInfo* out);

// ---- Diagnostics fed by the executors ------------------------------------

void gp0_ring_record(const uint32_t* words, int count);
// Sprite watch: a textured sprite with this CLUT and texture position was
// drawn at raw x, y with this colour; and a primitive's raw box to test
// against the occluder. Callers test the two switches first.
extern int spw_active;
extern int spw_occ_armed;
void gpu_spw_note_sighting(int clut_x, int clut_y, int u, int v, int x, int y, uint32_t colour24);
void spw_occlude(int x, int y, int w, int h);
// Transfer histories: a CPU-to-VRAM transfer starts / receives a data word; a
// VRAM-to-CPU transfer starts / hands out a GPUREAD value (done = it ended).
void gpu_a0_history_start(int x, int y, int w, int h);
void gpu_a0_history_word(uint32_t word);
void gpu_c0_history_start(int x, int y, int w, int h);
void gpu_c0_history_read(uint32_t value, int done);
// CLUT override gate: may restore its VRAM row and, for textured primitives,
// redirect the CLUT field of cmd[2].
void gpu_clut_override_gate(uint32_t opcode, uint32_t* cmd);

// Per-vblank work and the frame hand-off to the host.
void gpu_vblank_tick(void);
// Forgets an owed present (after a state restore).
void gpu_vblank_clear_deferred_present(void);
// Runs a present owed during netplay, when presenting is safe now.
void gpu_vblank_flush_present(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(GpuDisplayInfo) == 40, "ten int32");
#endif
