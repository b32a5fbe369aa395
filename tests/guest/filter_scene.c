/* A scene whose picture shows the texture filter: an 8 x 8 checker of red
   and blue texels (15-bit, at VRAM x 512) drawn as a raw textured quad 16
   times its size, 128 x 128 pixels at (96, 56), every frame on black.
   Status block at 0x801FF000: 0 magic "TWTF", 1 frames, 8 stage (6 once
   the frame loop runs). */
#include "scene.h"

static void exit_critical(void) { __asm__ volatile("li $a0, 2\n\tsyscall" : : : "a0", "v0", "memory"); }

static void upload_checker(void) {
  gpu_wait_idle();
  GP0 = 0xA0000000u;
  GP0 = (0u << 16) | 512u;
  GP0 = (8u << 16) | 8u;
  for (u32 i = 0; i < 64; i += 2) {
    const u32 a = ((i & 7) + (i >> 3)) & 1 ? 0x7C00u : 0x001Fu;
    const u32 b = (((i + 1) & 7) + ((i + 1) >> 3)) & 1 ? 0x7C00u : 0x001Fu;
    GP0 = a | b << 16;
  }
  gpu_wait_idle();
}

int main(void) {
  SCENE_START(0x46545754u /* "TWTF" */, 8u | (2u << 7) /* page 8, 15-bit */, (239u << 10) | 319u);
  upload_checker();
  SCENE_DISPLAY_ON();
  exit_critical();
  STATUS[8] = 6;
  for (u32 frame = 0;; ++frame) {
    SCENE_WAIT_VBLANK();
    SCENE_CLEAR_BLACK();
    gpu_wait_idle();
    /* Raw textured quad: texels (0..8, 0..8) over 128 x 128 pixels. */
    GP0 = 0x2D808080u;
    GP0 = (56u << 16) | 96u;
    GP0 = 0x00000000u; /* CLUT unused, u 0 v 0 */
    GP0 = (56u << 16) | 224u;
    GP0 = (u32)(8u | (2u << 7)) << 16 | 8u; /* page, u 8 v 0 */
    GP0 = (184u << 16) | 96u;
    GP0 = 8u << 8; /* u 0 v 8 */
    GP0 = (184u << 16) | 224u;
    GP0 = (8u << 8) | 8u; /* u 8 v 8 */
    STATUS[1] = frame + 1;
  }
}
