/* The demo's sound: a looping ADPCM voice (built here with filter 0, whose
   samples are plain 4-bit values) sent to sound RAM by DMA, keyed on and
   off in a rhythm, with the reverb unit on. */
#include "demo.h"

#define SPU(off) REG16(0x1F801C00 + (off))
#define SPUCNT SPU(0x1AA)
#define SPUSTAT SPU(0x1AE)

#define SAMPLE_ADDR 0x1000u
#define REVERB_BASE 0x70000u

static u32 sample[4 * 4]; /* four 16-byte ADPCM blocks */

static void make_sample(void) {
  u8* p = (u8*)sample;
  for (int b = 0; b < 4; ++b) {
    u8* blk = p + 16 * b;
    blk[0] = 0x00 | 0; /* shift 0, filter 0 */
    blk[1] = b == 0 ? 0x04 : b == 3 ? 0x03 : 0x00; /* loop start, loop end + repeat */
    for (int i = 0; i < 28; ++i) {
      /* One period of a triangle over 28 samples: -8..7. */
      const int t = i < 14 ? -8 + i : 7 - (i - 14);
      const u8 nib = (u8)(t & 15);
      if (i & 1)
        blk[2 + i / 2] |= (u8)(nib << 4);
      else
        blk[2 + i / 2] = nib;
    }
  }
}

static void spu_wait(void) {
  for (u32 n = 0; (SPUSTAT & 0x0400) && n < 100000; ++n) {
  }
}

static void set_mode(u16 mode) {
  SPUCNT = (u16)((SPUCNT & ~0x30u) | mode);
  for (u32 n = 0; (SPUSTAT & 0x30u) != mode && n < 100000; ++n) {
  }
}

void sound_init(void) {
  SPUCNT = 0;
  SPU(0x180) = 0;
  SPU(0x182) = 0;
  make_sample();
  SPUCNT = 0xC000u;
  /* Sample to sound RAM by DMA channel 4. */
  SPU(0x1AC) = 0x0004;                 /* transfer control: normal */
  SPU(0x1A6) = SAMPLE_ADDR / 8;        /* transfer address */
  set_mode(0x20);                      /* DMA write */
  DMA_MADR(4) = (u32)sample;
  DMA_BCR(4) = (1u << 16) | 16u;        /* one block of 16 words */
  DMA_CHCR(4) = 0x01000201u;
  for (u32 n = 0; (DMA_CHCR(4) & 0x01000000u) && n < 100000; ++n) {
  }
  spu_wait();
  set_mode(0x00);
  /* Reverb: work area at the top of sound RAM, a small room. */
  SPU(0x1A2) = REVERB_BASE / 8;
  static const u16 room[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                               0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                               0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                               0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) SPU(0x1C0 + 2 * i) = room[i];
  SPU(0x184) = 0x2000; /* reverb output volume */
  SPU(0x186) = 0x2000;
  SPU(0x198) = 0x0001; /* voice 0 into the reverb */
  SPU(0x19A) = 0;
  /* Voice 0. */
  SPU(0x000) = 0x3000;
  SPU(0x002) = 0x3000;
  SPU(0x004) = 0x0800;             /* pitch: half of 44.1 kHz */
  SPU(0x006) = SAMPLE_ADDR / 8;
  SPU(0x008) = 0x000F;             /* attack fast, sustain level full */
  SPU(0x00A) = 0x0008;             /* sustain, release */
  SPU(0x00E) = SAMPLE_ADDR / 8;
  SPU(0x180) = 0x3FFF;
  SPU(0x182) = 0x3FFF;
  SPUCNT = 0xC080u; /* on, unmuted, reverb master on */
}

void sound_tick(u32 frame) {
  /* A note every second, held for a third of it; the reverb tail follows. */
  if (frame % 60 == 0) {
    SPU(0x004) = (u16)(0x0600 + 0x100 * ((frame / 60) % 4));
    SPU(0x188) = 1;
    SPU(0x18A) = 0;
  } else if (frame % 60 == 20) {
    SPU(0x18C) = 1;
    SPU(0x18E) = 0;
  }
}
