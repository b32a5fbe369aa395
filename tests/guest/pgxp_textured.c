/* A textured 3D triangle as a game draws it, for perspective-correct
   texturing: the GTE projects three vertices at different depths with RTPT,
   SWC2 stores SXY0-2, and the vertex words are loaded and stored into a raw
   textured GP0 packet (texels of page 8, 15-bit, u and v 0..63) of an
   ordering-table node, sent by a linked-list DMA.
   Results: OUT[0] polls until the DMA ended (0x7FFFFFFF when it never did). */
#include "pgxp_project.h"

#define OUT ((volatile unsigned*)0x80180000)
#define REG(a) (*(volatile unsigned*)(a))

void pgxp_project(void);

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        /* The image starts here: on to main. */
        "  j     main\n"
        "  nop\n"
        ".globl pgxp_project\n"
        "pgxp_project:\n"
        PGXP_PROJECT_TRIANGLE_ASM
        "  jr    $ra\n"
        "  nop\n"
        ".set pop\n");

int main(void) {
  volatile unsigned* sxy = (volatile unsigned*)0x801A0000;
  volatile unsigned* node = (volatile unsigned*)0x80190000;
  pgxp_project();
  node[0] = 0x07FFFFFFu;
  node[1] = 0x25808080u;
  node[2] = sxy[0];
  node[3] = 0x00000000u;                     /* u 0 v 0, CLUT 0 */
  node[4] = sxy[1];
  node[5] = (0x108u << 16) | 63u;            /* u 63 v 0, page 8 15-bit */
  node[6] = sxy[2];
  node[7] = 63u << 8;                        /* u 0 v 63 */
  REG(0x1F8010F0) |= 0x0800u;
  REG(0x1F8010A0) = (unsigned)node;
  REG(0x1F8010A4) = 0;
  REG(0x1F8010A8) = 0x01000401u;
  unsigned n = 0;
  while ((REG(0x1F8010A8) & 0x01000000u) && n < 0x100000u) ++n;
  OUT[0] = n < 0x100000u ? n : 0x7FFFFFFFu;
  return 0;
}
