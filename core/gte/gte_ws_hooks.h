// The widescreen engine's answers the GTE asks for while it projects. The
// engine lives in gpu/, above the core, so the GTE declares the entry points
// here and gpu/ defines them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Tells the widescreen layer that this frame projects 3D vertices (1 for
// RTPS, 3 for RTPT).
void psx_ws_note_gte_project(int count);
// Non-zero when NCLIP should also compute a facing sign from precise
// coordinates.
int gpu_ws_precise_nclip_enabled(void);
// 1 when a widescreen mode is on but this frame is shown as plain 4:3.
int gpu_ws_present_native_43(void);
// Geometry correction changed: the GPU decides again whether PGXP tracking
// must run.
void gpu_pgxp_rederive_enable(void);

#ifdef __cplusplus
}
#endif
