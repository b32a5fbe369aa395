// The GPU core: VRAM, the GP0/GP1 ports, GP0 command execution and the
// widescreen engine's entry points that the executors consult. One interface
// for the whole core; each section names the file that defines it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Ports and control (gpu.cpp) -----------------------------------------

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

// ---- GP0 execution (gpu_execute.cpp) -------------------------------------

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

// ---- Counters (gpu_execute.cpp) ------------------------------------------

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

// ---- State shared with the vblank step (gpu.cpp) -------------------------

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

// ---- Display geometry and readout (gpu_display.cpp) ----------------------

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
// The display width alone, as gpu_get_display_info gives it.
int gpu_display_width(void);

// One display pixel (x, y counted from the display origin) as 8-bit channels
// or as 0xFFRRGGBB: 24-bit pictures are read as packed bytes (black past the
// end of the VRAM row), 15-bit pictures through the screen colour profile.
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y, uint8_t* r,
                           uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y);
// count pixels of display row y from column 0 on, exactly as
// gpu_display_pixel_argb gives them, at a fraction of the per-call cost.
void gpu_display_row_argb(const GpuDisplayInfo* info, uint32_t y, uint32_t* out, int count);
// Screen colour profile: 0 raw, 1 crt, 2 composite, 3 trinitron; anything
// else means raw. PSX_SCREEN overrides it when the table is rebuilt.
void gpu_set_screen_kind(int kind);
int gpu_display_is_depth24(void);
// One 24-bit display row as 0xFFRRGGBB; pixels past the end of the VRAM row
// are opaque black.
void gpu_depth24_present_row(const GpuDisplayInfo* info, int y, uint32_t* out, int count);
// How many 24-bit pixels from VRAM column x on have been uploaded this frame.
int gpu_depth24_rgb_limit(int x, int count);
void gpu_depth24_upload_span_reset(void);
// 1 (and one hold used up) while presents are held after a height change.
int gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);
// One VRAM pixel through the active back end; 0 outside VRAM.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
// left, top, right, bottom, offset x, offset y.
void gpu_get_draw_area(int out[6]);
void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* hres1, int* hres2);

// ---- Split screen and sprite watch -----------------------------------------

// 1 when both halves of a vertical split screen were drawn within the last
// 8 frames.
int gpu_last_frame_vertical_split_screen(void);
// 1 with the watched sprite's position and occlusion flag when sprite
// watching is active and the sprite was seen within max_age_frames frames.
int gpu_sprite_watch_query(int max_age_frames, int* x, int* y, int* flag);

// ---- Vblank and the present hand-off (gpu_vblank.cpp) --------------------

typedef void (*GpuVblankCallback)(void);
void gpu_set_vblank_callback(GpuVblankCallback callback);
// Per-vblank work and the frame hand-off to the host.
void gpu_vblank_tick(void);
// Runs an owed present when the guest is at a safe point (netplay).
void gpu_vblank_flush_present(void);
// Owes one present; returns the previous count.
int gpu_vblank_arm_deferred_present(void);
int gpu_vblank_present_pending(void);
// Forgets an owed present and the flush guard (after a state restore).
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_release_present_flush_guard(void);

// Fade dimmer and vertical drawing-offset statistics of the last closed frame.
extern int32_t g_doff_cnt_last;
extern int32_t g_doff_min_last;
extern int32_t g_doff_max_last;

// ---- Register snapshot (gpu_snapshot.cpp) --------------------------------

// The GPU registers and port state as a packed little-endian stream (VRAM
// travels separately).
int gpu_snapshot_bytes(void);
void gpu_snapshot_write(void* buffer);
// 1 when loaded; 0 (and nothing changed) for a wrong length or a stream
// holding values the GPU could never have had.
int gpu_snapshot_read(const void* buffer, uint32_t length);
int gpu_cosim_snapshot_bytes(void);
void gpu_cosim_snapshot_write(void* buffer);
// The snapshot's fields as one text line, cut to size - 1 characters.
void gpu_cosim_dump(char* buffer, int size);

// ---- CLUT override (gpu_clut_override.cpp) -------------------------------

// Replaces the palette (clut_x, clut_y) of bpp-bit textures on the pages in
// page_mask with count colours installed at (dest_x, dest_row). 0 or -1.
int gpu_clut_override_set(int index, int clut_x, int clut_y, int bpp, uint32_t page_mask,
                          int dest_x, int dest_row, const uint16_t* colours, int count);
void gpu_clut_override_clear(int index);
void gpu_clut_override_stats(uint64_t* hits, uint64_t* installs, uint64_t* restores);

// ---- Diagnostics fed by the executors (debug/) ------------------------------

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
// CLUT override gate (gpu_clut_override.cpp): may restore its VRAM row and,
// for textured primitives, redirect the CLUT field of cmd[2].
void gpu_clut_override_gate(uint32_t opcode, uint32_t* cmd);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(GpuDisplayInfo) == 40, "ten int32");
#endif
