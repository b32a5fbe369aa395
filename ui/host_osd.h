// The on-screen display: toasts, the status line, the host volume with its
// bar, and the compositor that draws every in-game overlay over the SDL
// software presenter's frame. The hardware presenters fetch the same images
// and composite them themselves. Emulation/present thread only.
#pragma once

#include <stdint.h>

struct SDL_Renderer;

#ifdef __cplusplus
extern "C" {
#endif

// A toast for duration_ms (2000 when 0 or less); null or empty text is
// ignored; the text is cut to 63 bytes at a character boundary.
void host_osd_push(const char* text, int duration_ms);
// The persistent status line; null or empty removes it.
void host_osd_set_status(const char* text);
void host_osd_show_volume(int percent, int duration_ms);

int host_volume_get(void);  // 0..100
void host_volume_set(int value);
// Adds delta (clamped to 0..100), shows the bar for 2000 ms, returns the
// new volume.
int host_volume_adjust(int delta);

// The layout unit from the output height; a changed unit redraws the images.
void host_osd_set_layout(int width, int height);
int host_osd_needs_present(void);
// The toast (or else the status line) image; 0 with null/0 outputs when
// there is none. Each output may be null.
int host_osd_image(const uint32_t** pixels, int* w, int* h);
int host_osd_volume_image(const uint32_t** pixels, int* w, int* h);
// After a present: drops the clearing request once nothing is active;
// returns whether anything is still active.
int host_osd_present_done(void);

// Composites every overlay with SDL's 2D renderer (null is ignored) and
// leaves the renderer's logical size, viewport, clip and scale as it found
// them.
void host_osd_draw_sdl(SDL_Renderer* renderer);
// Destroys the compositor's textures and forgets their renderer: call it
// before destroying a renderer host_osd_draw_sdl has drawn with.
void host_osd_sdl_forget(void);

#ifdef __cplusplus
}
#endif
