// Widescreen queries the GTE makes while projecting.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Tells the widescreen layer that this frame projects 3D vertices (1 or 3).
void psx_ws_note_gte_project(int count);
// Non-zero when NCLIP should also compute a facing sign from precise coordinates.
int gpu_ws_precise_nclip_enabled(void);

#ifdef __cplusplus
}
#endif
