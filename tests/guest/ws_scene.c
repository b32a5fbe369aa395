/* A small 4:3 game scene with every kind of widescreen code site a game's
   table can name, run by the product from its own disc:
   - a backdrop: a flat quad over nearly the whole screen;
   - two HUD corners: 16 x 16 rectangles at the top-left and top-right;
   - a cull site: SLTI 320 decides whether a bar whose right end lies at
     x 326, past the 4:3 edge, is drawn (a bar centred left of the screen's
     right third, so the HUD corner rule leaves it in place);
   - an angle site: a field of view loaded with ADDIU 512;
   - a dome site: one call of the projection routine whose return address
     the table names, beside a plain call projecting the same vertex.
   Results go to the status block at 0x801FF000 (the words the product's
   probe reports): 0 magic "TWWS", 1 frames, 2 the cull answer, 3 the angle,
   4 SX of the plain projection, 5 SX from the dome site, 8 stage (6 once the
   frame loop runs). The sites have global labels for the test to find. */
#include "scene.h"

int ws_visible(int x);
int ws_fov(void);
int ws_project(int x);
int ws_project_plain(int x);
int ws_project_dome(int x);
void ws_exit_critical(void);

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        /* 1 when an object at x is on screen: the game's own 4:3 test. */
        ".globl ws_visible\n"
        "ws_visible:\n"
        ".globl ws_cull_site\n"
        "ws_cull_site:\n"
        "  slti  $v0, $a0, 320\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl ws_fov\n"
        "ws_fov:\n"
        ".globl ws_angle_site\n"
        "ws_angle_site:\n"
        "  addiu $v0, $zero, 512\n"
        "  jr    $ra\n"
        "  nop\n"
        /* RTPS of (x, 0, 500) with a unit rotation, offset 160, 120 and
           projection distance 200; returns SX2. */
        ".globl ws_project\n"
        "ws_project:\n"
        "  addiu $t0, $zero, 0x1000\n"
        "  ctc2  $t0, $0\n"
        "  ctc2  $zero, $1\n"
        "  ctc2  $t0, $2\n"
        "  ctc2  $zero, $3\n"
        "  ctc2  $t0, $4\n"
        "  ctc2  $zero, $5\n"
        "  ctc2  $zero, $6\n"
        "  ctc2  $zero, $7\n"
        "  lui   $t0, 160\n"
        "  ctc2  $t0, $24\n"
        "  lui   $t0, 120\n"
        "  ctc2  $t0, $25\n"
        "  addiu $t0, $zero, 200\n"
        "  ctc2  $t0, $26\n"
        "  andi  $t0, $a0, 0xFFFF\n"
        "  mtc2  $t0, $0\n"
        "  addiu $t0, $zero, 500\n"
        "  mtc2  $t0, $1\n"
        "  nop\n"
        "  nop\n"
        "  .word 0x4A180001\n" /* RTPS */
        "  mfc2  $v0, $14\n"
        "  nop\n"
        "  sll   $v0, $v0, 16\n"
        "  jr    $ra\n"
        "  sra   $v0, $v0, 16\n"
        /* The same projection from two callers: the dome site is the JAL of
           the second. */
        ".globl ws_project_plain\n"
        "ws_project_plain:\n"
        "  addiu $sp, $sp, -8\n"
        "  sw    $ra, 4($sp)\n"
        "  jal   ws_project\n"
        "  nop\n"
        "  lw    $ra, 4($sp)\n"
        "  addiu $sp, $sp, 8\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl ws_project_dome\n"
        "ws_project_dome:\n"
        "  addiu $sp, $sp, -8\n"
        "  sw    $ra, 4($sp)\n"
        ".globl ws_dome_site\n"
        "ws_dome_site:\n"
        "  jal   ws_project\n"
        "  nop\n"
        "  lw    $ra, 4($sp)\n"
        "  addiu $sp, $sp, 8\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl ws_exit_critical\n"
        "ws_exit_critical:\n"
        "  addiu $a0, $zero, 2\n"
        "  syscall\n"
        "  jr    $ra\n"
        "  nop\n"
        ".set pop\n");

static void rect(int x, int y, int w, int h, u32 rgb) {
  gpu_wait_idle();
  GP0 = 0x60000000u | rgb;
  GP0 = (u32)(y & 0xFFFF) << 16 | (u32)(x & 0xFFFF);
  GP0 = (u32)h << 16 | (u32)w;
}

static void flat_quad(int x0, int y0, int x1, int y1, u32 rgb) {
  gpu_wait_idle();
  GP0 = 0x28000000u | rgb;
  GP0 = (u32)y0 << 16 | (u32)x0;
  GP0 = (u32)y0 << 16 | (u32)x1;
  GP0 = (u32)y1 << 16 | (u32)x0;
  GP0 = (u32)y1 << 16 | (u32)x1;
}

int main(void) {
  SCENE_START(0x53575754u /* "TWWS" */, 0x400u, (511u << 10) | 1023u);
  SCENE_DISPLAY_ON();
  ws_exit_critical();
  STATUS[8] = 6;
  for (u32 frame = 0;; ++frame) {
    SCENE_WAIT_VBLANK();
    SCENE_CLEAR_BLACK();
    flat_quad(8, 16, 312, 224, 0x602000u);  /* dark blue backdrop */
    rect(0, 0, 16, 16, 0x0000FFu);           /* red top-left corner */
    rect(304, 0, 16, 16, 0x00FF00u);         /* green top-right corner */
    const int seen = ws_visible(326);
    if (seen) rect(100, 112, 226, 16, 0x00FFFFu); /* yellow bar */
    STATUS[2] = (u32)seen;
    STATUS[3] = (u32)ws_fov();
    STATUS[4] = (u32)ws_project_plain(100);
    STATUS[5] = (u32)ws_project_dome(100);
    STATUS[1] = frame + 1;
  }
}
