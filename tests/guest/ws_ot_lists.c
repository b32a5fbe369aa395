/* Ordering tables laid out the way a game builds its frame: a table of empty
   nodes chained from the far end down to slot 0, and GP0 packets linked into
   slots. The scenario number is read at IN; the DMA start address is written
   at OUT[0]. Scenario 5 rewrites one packet of scenario 1's list in place
   (run after the DMA has started). */
#define IN (*(volatile unsigned*)0x80180040)
#define OUT ((volatile unsigned*)0x80180000)
#define OT ((volatile unsigned*)0x80100000)
#define NSLOTS 4

static volatile unsigned* pool;

static void ot_clear(int n) {
  int i;
  OT[0] = 0x00FFFFFF;
  for (i = 1; i < n; ++i) OT[i] = (unsigned)&OT[i - 1] & 0xFFFFFF;
}

static volatile unsigned* packet(int words) {
  volatile unsigned* p = pool;
  pool += words + 1;
  return p;
}

static void link(int slot, volatile unsigned* p, int words) {
  p[0] = (unsigned)words << 24 | (OT[slot] & 0xFFFFFF);
  OT[slot] = (OT[slot] & 0xFF000000) | ((unsigned)p & 0xFFFFFF);
}

/* A textured 8x8 sprite (GP0 74h) at x, y with a CLUT word. */
static volatile unsigned* sprite(int slot, int x, int y, unsigned clut) {
  volatile unsigned* p = packet(3);
  p[1] = 0x74808080;
  p[2] = (unsigned)y << 16 | ((unsigned)x & 0xFFFF);
  p[3] = clut << 16;
  link(slot, p, 3);
  return p;
}

static void flat_triangle(int slot, int x) {
  volatile unsigned* p = packet(4);
  p[1] = 0x20404040;
  p[2] = 40 << 16 | (unsigned)x;
  p[3] = 40 << 16 | (unsigned)(x + 30);
  p[4] = 80 << 16 | (unsigned)x;
  link(slot, p, 4);
}

int main(void) {
  int i;
  unsigned s = IN;
  pool = (volatile unsigned*)0x80110000;
  if (s == 5) {
    /* scenario 1's triangle in slot 2 moves */
    ((volatile unsigned*)0x80110000)[2] = 44 << 16 | 20;
    return 0;
  }
  ot_clear(NSLOTS);
  OUT[0] = (unsigned)&OT[NSLOTS - 1];
  if (s == 1) {
    /* A world triangle first (rank 1), then the UI in the nearest slot
       (rank 3): two digits 10 pixels apart with one CLUT right of the
       centre (alone, the left one would stay centred), a label at the left; and ten sprites of an older rank (1). */
    flat_triangle(2, 20);
    sprite(0, 206, 10, 0x7F00);
    sprite(0, 216, 10, 0x7F00);
    sprite(0, 8, 200, 0x7E00);
    for (i = 0; i < 10; ++i) sprite(2, 100 + 10 * i, 120, 0x7D00);
  } else if (s == 2) {
    /* 32 sprites in the nearest slot */
    for (i = 0; i < 32; ++i) sprite(0, 10 * i, 16 * (i & 7), 0x7C00 + (unsigned)i * 64);
  } else if (s == 3) {
    /* the list starts at a packet node, not at an empty one */
    volatile unsigned* p = sprite(NSLOTS - 1, 300, 10, 0x7F00);
    p[0] = 3u << 24 | ((unsigned)&OT[NSLOTS - 1] & 0xFFFFFF);
    OT[NSLOTS - 1] = 0x00FFFFFF & (unsigned)&OT[NSLOTS - 2];
    OUT[0] = (unsigned)p;
  } else if (s == 4) {
    /* slot 0 leads back to the far end: the list never ends */
    sprite(0, 300, 10, 0x7F00);
    OT[0] = (unsigned)&OT[NSLOTS - 1] & 0xFFFFFF;
  } else if (s == 6) {
    /* a packet whose words run past its node: the node holds 2 of 3 words */
    volatile unsigned* p = sprite(0, 300, 10, 0x7F00);
    p[0] = (p[0] & 0xFFFFFF) | 2u << 24;
    sprite(0, 8, 10, 0x7E00);
  }
  return 0;
}
