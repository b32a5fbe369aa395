/* A 3D triangle as a game draws it: the GTE projects three vertices with
   RTPT (their screen positions have fractional parts), SWC2 stores SXY0-2,
   and the vertex words are moved with LW, ADDIU and SW into a GP0 packet of
   an ordering-table node whose header and command word are built with
   LUI/ORI. The packet is sent by a linked-list DMA (the program waits for
   it), then the same packet is written through the GP0 port.
   Inputs: OUT[16] bit 0 send by DMA, bit 1 write through the port.
   Results: OUT[0] polls until the DMA ended (0x7FFFFFFF when it never did). */
#include "pgxp_project.h"

#define OUT ((volatile unsigned*)0x80180000)

void pgxp_triangle(void);

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        ".globl pgxp_triangle\n"
        "pgxp_triangle:\n"
        PGXP_PROJECT_TRIANGLE_ASM
        /* The node at 0x80190000: header (4 words, end of list), command. */
        "  lui   $t9, 0x8019\n"
        "  lui   $t0, 0x04FF\n"
        "  ori   $t0, $t0, 0xFFFF\n"
        "  sw    $t0, 0($t9)\n"
        "  lui   $t1, 0x2000\n"
        "  ori   $t1, $t1, 0x40F0\n"
        "  sw    $t1, 4($t9)\n"
        /* The vertex words. */
        "  lw    $t2, 0($t8)\n"
        "  lw    $t3, 4($t8)\n"
        "  lw    $t5, 8($t8)\n"
        "  addiu $t4, $t3, 0\n"
        "  addiu $t6, $t5, 8\n"
        "  addiu $t7, $t6, -8\n"
        "  sw    $t2, 8($t9)\n"
        "  sw    $t4, 12($t9)\n"
        "  sw    $t7, 16($t9)\n"
        "  lui   $a3, 0x8018\n"
        "  lw    $a2, 0x40($a3)\n"
        "  nop\n"
        "  andi  $at, $a2, 1\n"
        "  beq   $at, $zero, 2f\n"
        "  li    $v0, 0\n"
        /* Linked-list DMA on channel 2, enabled in DPCR; wait for its end. */
        "  lui   $a0, 0x1F80\n"
        "  lw    $t0, 0x10F0($a0)\n"
        "  nop\n"
        "  ori   $t0, $t0, 0x0800\n"
        "  sw    $t0, 0x10F0($a0)\n"
        "  sw    $t9, 0x10A0($a0)\n"
        "  sw    $zero, 0x10A4($a0)\n"
        "  lui   $t0, 0x0100\n"
        "  ori   $t0, $t0, 0x0401\n"
        "  sw    $t0, 0x10A8($a0)\n"
        "  lui   $a1, 0x0100\n"
        "  lui   $v1, 0x0010\n"
        "1:\n"
        "  lw    $t0, 0x10A8($a0)\n"
        "  nop\n"
        "  and   $t0, $t0, $a1\n"
        "  beq   $t0, $zero, 2f\n"
        "  nop\n"
        "  addiu $v0, $v0, 1\n"
        "  bne   $v0, $v1, 1b\n"
        "  nop\n"
        "  lui   $v0, 0x7FFF\n"
        "  ori   $v0, $v0, 0xFFFF\n"
        "2:\n"
        "  sw    $v0, 0($a3)\n"
        /* The same packet through the GP0 port. */
        "  andi  $at, $a2, 2\n"
        "  beq   $at, $zero, 3f\n"
        "  lui   $a0, 0x1F80\n"
        "  lw    $t0, 4($t9)\n"
        "  lw    $t1, 8($t9)\n"
        "  sw    $t0, 0x1810($a0)\n"
        "  lw    $t0, 12($t9)\n"
        "  sw    $t1, 0x1810($a0)\n"
        "  lw    $t1, 16($t9)\n"
        "  sw    $t0, 0x1810($a0)\n"
        "  sw    $t1, 0x1810($a0)\n"
        "3:\n"
        "  jr    $ra\n"
        "  nop\n"
        ".set pop\n");

int main(void) {
  pgxp_triangle();
  return 0;
}
