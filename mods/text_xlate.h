// Guest text translation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Told of every CPU-to-VRAM upload so that VRAM patches over it can be
// re-applied. The result is informational.
int text_xlate_vram_upload(int x, int y, unsigned w, int h);

#ifdef __cplusplus
}
#endif
