/* A scene whose picture shows the texture filter: an 8 x 8 checker of red
   and blue texels (15-bit, at VRAM x 512) drawn as a raw textured quad 16
   times its size, 128 x 128 pixels at (96, 56), every frame on black.
   Status block at 0x801FF000: 0 magic "TWTF", 1 frames, 8 stage (6 once
   the frame loop runs). */
typedef unsigned int u32;

#define REG32(a) (*(volatile u32*)(a))
#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define GPUSTAT REG32(0x1F801814)
#define K_VSYNC_COUNT (*(volatile u32*)0x8000F00C)
#define STATUS ((volatile u32*)0x801FF000)

static void exit_critical(void) { __asm__ volatile("li $a0, 2\n\tsyscall" : : : "a0", "v0", "memory"); }

static void gpu_wait_idle(void) {
  for (u32 n = 0; !(GPUSTAT & 0x04000000u) && n < 1000000; ++n) {
  }
}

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
  STATUS[0] = 0x46545754u; /* "TWTF" */
  STATUS[1] = 0;
  STATUS[8] = 1;
  GP1 = 0x00000000u;
  GP1 = 0x08000001u; /* 320 x 240 */
  GP1 = 0x06C60260u;
  GP1 = 0x07040010u;
  GP1 = 0x05000000u;
  gpu_wait_idle();
  GP0 = 0xE1000000u | 8u | (2u << 7); /* page 8, 15-bit */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  upload_checker();
  GP1 = 0x03000000u; /* display on */
  I_STAT = ~1u;
  I_MASK = 1;
  exit_critical();
  STATUS[8] = 6;
  for (u32 frame = 0;; ++frame) {
    const u32 v = K_VSYNC_COUNT;
    while (K_VSYNC_COUNT == v) {
    }
    gpu_wait_idle();
    GP0 = 0x02000000u; /* clear to black */
    GP0 = 0x00000000u;
    GP0 = (240u << 16) | 320u;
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
