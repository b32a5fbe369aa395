/* The demo's MDEC picture: tables and a run-length coded stream (made at
   build time) fed to the decoder by the CPU, the 15-bit macroblocks read
   back and uploaded to VRAM at (768, 256). */
#include "demo.h"
#include "demo_assets.h"

#define MDEC0 REG32(0x1F801820)
#define MDEC1 REG32(0x1F801824)

static u16 mb[PIC_W / 16][PIC_H / 16][256];

static int put(u32 w) {
  for (u32 n = 0; n < 100000; ++n)
    if (!(MDEC1 & 0x40000000u)) { /* input FIFO not full */
      MDEC0 = w;
      return 0;
    }
  return -1;
}

static void put_bytes_as_words(const u8* p, u32 n) {
  for (u32 i = 0; i < n; i += 4) put((u32)p[i] | (u32)p[i + 1] << 8 | (u32)p[i + 2] << 16 | (u32)p[i + 3] << 24);
}

u32 mdec_decode_picture(void) {
  MDEC1 = 0x80000000u; /* reset */
  put(0x40000001u);    /* quant tables, luma and chroma */
  put_bytes_as_words(mdec_quant, 128);
  put(0x60000000u); /* IDCT matrix */
  put_bytes_as_words((const u8*)mdec_idct, 128);
  /* Decode to 15-bit pixels; macroblocks come out column by column. */
  put(0x20000000u | (3u << 27) | MDEC_STREAM_WORDS);
  u32 got = 0;
  const u32 want = (PIC_W / 16) * (PIC_H / 16) * 128;
  u32* out = (u32*)mb;
  u32 in = 0;
  for (u32 spins = 0; got < want && spins < 2000000; ++spins) {
    if (in < MDEC_STREAM_WORDS && !(MDEC1 & 0x40000000u)) {
      MDEC0 = mdec_stream[in++];
      continue;
    }
    if (!(MDEC1 & 0x80000000u)) { /* output FIFO has data */
      const u32 mbx = got / 128 / (PIC_H / 16), mby = got / 128 % (PIC_H / 16);
      ((u32*)mb[mbx][mby])[got % 128] = MDEC0;
      ++got;
    }
  }
  (void)out;
  for (int x = 0; x < PIC_W / 16; ++x)
    for (int y = 0; y < PIC_H / 16; ++y) gfx_upload(768 + 16 * x, 256 + 16 * y, 16, 16, mb[x][y]);
  char line[96];
  format_line(line, "demo: MDEC gave %d words\n", got);
  say(line);
  return got;
}
