/* The demo program: shared declarations. */
#ifndef DEMO_H
#define DEMO_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define GPUSTAT REG32(0x1F801814)
#define DPCR REG32(0x1F8010F0)
#define DMA_MADR(ch) REG32(0x1F801080 + 16 * (ch))
#define DMA_BCR(ch) REG32(0x1F801084 + 16 * (ch))
#define DMA_CHCR(ch) REG32(0x1F801088 + 16 * (ch))

/* The boot ROM's vblank counter (a kernel word it documents). */
#define K_VSYNC_COUNT (*(volatile u32*)0x8000F00C)

/* What the demo has done, at a fixed address for whoever watches it. */
typedef struct DemoStatus {
  u32 magic;        /* "TWDM" */
  u32 frames;       /* frames drawn */
  s32 obj_x, obj_y; /* the sprite pad 1 moves */
  u32 file_size;    /* DATA\LEVEL.DAT as read after boot */
  u32 file_crc;
  u32 mdec_words;   /* words the MDEC produced */
  u32 pad;          /* last pad buttons (active low) */
  u32 stage;        /* 1 video, 2 textures, 3 MDEC, 4 sound, 5 file, 6 running */
  u32 errors;
  u32 card;         /* last byte of the memory-card write ('G' when stored) */
  u32 ovl_value;    /* what the code overlays have folded in, frame by frame */
  u32 ovl_loads;    /* overlay files read by CD-ROM DMA */
  u32 ovl_which;    /* 1 overlay A in place, 2 overlay B, 0 none */
  s32 obj2_x, obj2_y; /* the sprite pad 2 moves (shown while pad 2 answers) */
  u32 pad2;         /* pad 2's last buttons, PAD_ABSENT set when none answered */
} DemoStatus;
#define STATUS ((volatile DemoStatus*)0x801FF000)

int k_open(const char* name, int mode);
int k_read(int fd, void* dst, int len);
int k_close(int fd);
int k_printf(const char* fmt, ...);
void* k_memset(void* d, int c, u32 n);
int k_strlen(const char* s);
void enter_critical(void);
void exit_critical(void);

void gfx_init(void);
void gfx_upload(int x, int y, int w, int h, const u16* pixels);
/* A player's sprite, where that player's pad moved it. */
typedef struct Sprite {
  s32 x, y;
} Sprite;
/* One frame: the cube at `angle`, the first `sprites` of `sprite` (player
   1's first) and everything else on screen. */
void gfx_frame(int angle, const Sprite* sprite, int sprites);
/* Status text: the last TEXT_LINES lines said, at the bottom of the screen;
   their pixels in a strip of VRAM at (TEXT_X, 8 * line), text_width[line]
   pixels wide (6 a character). */
#define TEXT_LINES 4
#define TEXT_MAX_W 252
#define TEXT_X 768
extern u32 text_width[TEXT_LINES];
void say(const char* text);
void format_line(char* out, const char* fmt, ...);
void gpu_wait_idle(void);
u32 mdec_decode_picture(void);
void sound_init(void);
void sound_tick(u32 frame);
/* A pad's buttons (active low) on port 0 or 1; PAD_ABSENT is set in the
   answer when no pad answered there. */
#define PAD_ABSENT 0x10000u
u32 pad_read(int port);
int card_write(u32 sector, const u8* data);
/* The code overlays: both linked to run at OVERLAY_BASE, u32 f(frame, value). */
#define OVERLAY_BASE 0x800C0000u
int overlay_locate(const char* name, u32* lba, u32* size);
int overlay_read(u32 lba, u32 size, void* dst);

#endif
