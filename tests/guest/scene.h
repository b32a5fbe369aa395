/* What the small scene programs the product runs from its own disc
   (filter_scene.c, ws_scene.c, xlate_text.c) start with: the registers and
   the status block at 0x801FF000 (0 magic, 1 frames, 8 stage), waiting for
   the GPU and for the next vertical blank, the display set-up and the clear
   to black a frame begins with. */
typedef unsigned int u32;

#define REG32(a) (*(volatile u32*)(a))
#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define GPUSTAT REG32(0x1F801814)
#define K_VSYNC_COUNT (*(volatile u32*)0x8000F00C)
#define STATUS ((volatile u32*)0x801FF000)

static void gpu_wait_idle(void) {
  for (u32 n = 0; !(GPUSTAT & 0x04000000u) && n < 1000000; ++n) {
  }
}

/* The status block's magic, no frame yet, stage 1; the GPU reset to a
   320 x 240 display, then the draw mode (GP0 E1's low bits) and a drawing
   area from (0, 0) to `area_end` (GP0 E4's bits), no offset. */
#define SCENE_START(magic, draw_mode, area_end) \
  do {                                          \
    STATUS[0] = (magic);                        \
    STATUS[1] = 0;                              \
    STATUS[8] = 1;                              \
    GP1 = 0x00000000u;                          \
    GP1 = 0x08000001u; /* 320 x 240 */          \
    GP1 = 0x06C60260u;                          \
    GP1 = 0x07040010u;                          \
    GP1 = 0x05000000u;                          \
    gpu_wait_idle();                            \
    GP0 = 0xE1000000u | (draw_mode);            \
    GP0 = 0xE3000000u;                          \
    GP0 = 0xE4000000u | (area_end);             \
    GP0 = 0xE5000000u;                          \
  } while (0)

/* The display on and the vertical blank the only interrupt let through. */
#define SCENE_DISPLAY_ON()                 \
  do {                                     \
    GP1 = 0x03000000u; /* display on */    \
    I_STAT = ~1u;                          \
    I_MASK = 1;                            \
  } while (0)

/* Until the boot ROM's vertical blank count moves on. */
#define SCENE_WAIT_VBLANK()            \
  do {                                 \
    const u32 v_ = K_VSYNC_COUNT;      \
    while (K_VSYNC_COUNT == v_) {      \
    }                                  \
  } while (0)

/* The whole 320 x 240 screen cleared to black. */
#define SCENE_CLEAR_BLACK()                     \
  do {                                          \
    gpu_wait_idle();                            \
    GP0 = 0x02000000u; /* clear to black */     \
    GP0 = 0x00000000u;                          \
    GP0 = (240u << 16) | 320u;                  \
  } while (0)
