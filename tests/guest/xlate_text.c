/* A small game that shows Japanese text the way a game does, for text
   translation tables to act on, run by the product from its own disc:
   - show(text) prints a Shift-JIS record through the boot ROM's printf
     (one line each): a greeting the tables translate and a farewell they
     do not know;
   - a 16 x 2 text picture goes to VRAM at (640, 256) by a CPU-to-VRAM copy;
   - after 600 more calls of a tiny function, the message kept at the fixed
     address xl_message (Shift-JIS, NUL-terminated) is printed, and the two
     bytes at xl_separator (a full-width space) are copied into the status
     block.
   Results go to the status block at 0x801FF000: 0 magic "TWXL", 1 frames,
   7 the separator's two bytes, 8 stage (6 once the frame loop runs). */
#include "scene.h"

typedef unsigned short u16;
typedef unsigned char u8;

#define KCALL(name, table, num)                                            \
  __asm__(".text\n.set push\n.set noreorder\n.globl " #name "\n" #name ":\n" \
          "  li $t2, " #table "\n  jr $t2\n  li $t1, " #num "\n.set pop\n")

KCALL(k_printf, 0xA0, 0x3F);
int k_printf(const char* fmt, ...);

static void exit_critical(void) { __asm__ volatile("li $a0, 2\n\tsyscall" : : : "a0", "v0", "memory"); }

/* Each record follows a 0, as a game's string table lays them out. */
static const char records[] =
    "\0"
    /* こんにちは */
    "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\0"
    /* さようなら */
    "\x82\xb3\x82\xe6\x82\xa4\x82\xc8\x82\xe7";
#define GREETING (records + 1)
#define FAREWELL (records + 12)

/* あいうえお */
char xl_message[12] = "\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8";
u8 xl_separator[4] = {0x40, 0x81, 0, 0};

/* The text picture: two rows of 16 pixels. */
static const u16 picture[32] = {
    0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008,
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010,
    0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017, 0x0018,
    0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
};

__attribute__((noinline)) void show(const char* text) { k_printf("%s\n", text); }

static volatile u32 ticks;
__attribute__((noinline)) void tick(u32 n) { ticks += n; }

static void upload_picture(void) {
  gpu_wait_idle();
  GP0 = 0x01000000u; /* clear the texture cache */
  GP0 = 0xA0000000u;
  GP0 = (256u << 16) | 640u;
  GP0 = (2u << 16) | 16u;
  for (int i = 0; i < 32; i += 2) GP0 = (u32)picture[i] | (u32)picture[i + 1] << 16;
  gpu_wait_idle();
}

int main(void) {
  SCENE_START(0x4C585754u /* "TWXL" */, 0x400u, (511u << 10) | 1023u);
  SCENE_DISPLAY_ON();
  exit_critical();

  show(GREETING);
  show(FAREWELL);
  upload_picture();
  for (u32 i = 0; i < 600; ++i) tick(i);
  k_printf("%s\n", xl_message);
  STATUS[7] = (u32)xl_separator[0] | (u32)xl_separator[1] << 8;
  STATUS[8] = 6;
  for (u32 frame = 0;; ++frame) {
    SCENE_WAIT_VBLANK();
    STATUS[7] = (u32)xl_separator[0] | (u32)xl_separator[1] << 8;
    STATUS[1] = frame + 1;
  }
}
