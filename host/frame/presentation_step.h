// The presentation step, last in the per-vblank frame body: reads what the
// GPU displays, decides how it is shown (blank, plain 4:3, native-wide,
// canonical, 24-bit movie), records the decision in the present ring and
// hands the picture to exactly one presenter (OpenGL, Vulkan or the SDL
// software presenter), building a CPU staging image where needed. Also owns
// the netplay presentation mode.
#pragma once

#include <stdint.h>

#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_body.h"  // the frame body's present flags
#include "host/frame/present_mode.h"  // the netplay presentation mode it sets

extern "C" {
// One frame's presentation (the frame body's last step).
void presentation_step(void);
// Stages a 24-bit picture into pixels (row pitch in pixels); nothing is
// written beyond capacity pixels, and a picture that does not fit is not
// staged.
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* pixels, int pitch,
                           int64_t capacity);
// The canonical scale-1 picture of the display, row by row into the staging
// image (rows packed *pw apart); a display larger than the staging image is
// cropped to it (*pw and *rows updated). false without a staging image.
bool present_stage_canonical(const GpuDisplayInfo* info, int* pw, int* rows);
// Called by netplay when a session starts.
void psx_frontend_netplay_force_sw_gpu(void);

// 24-bit movie tracking (reset by state loads).
extern int32_t s_d24_prev_mdec, s_d24_saw_gap, s_d24_cutover_blank;
}
