/* Video of the demo: display set-up, VRAM uploads, the GTE-projected cube
   and sprites sorted into an ordering table and sent by linked-list DMA.
   Two display buffers at VRAM y 0 and 256; textures live at x 640 and up
   (the status text's strip at x 768, y 0). */
#include "demo.h"

#define OT_LEN 1024
#define PRIM_WORDS 1024

static u32 ot[2][OT_LEN];
static u32 prims[2][PRIM_WORDS];
static u32 prim_used;
static int buf;

/* ---- fixed-point sine (4096 = one turn, result in 1.12) ---- */
static int isin(int a) {
  a &= 4095;
  int s = 1;
  if (a >= 2048) {
    a -= 2048;
    s = -1;
  }
  const int q = (a * (2048 - a)) >> 4;
  return s * (16384 * q / (327680 - q));
}
static int icos(int a) { return isin(a + 1024); }

void gpu_wait_idle(void) {
  for (u32 n = 0; !(GPUSTAT & 0x04000000u) && n < 1000000; ++n) {
  }
}

static void dma_wait(int ch) {
  for (u32 n = 0; (DMA_CHCR(ch) & 0x01000000u) && n < 1000000; ++n) {
  }
}

void gfx_upload(int x, int y, int w, int h, const u16* pixels) {
  gpu_wait_idle();
  GP0 = 0x01000000u; /* clear the texture cache */
  GP0 = 0xA0000000u;
  GP0 = (u32)y << 16 | (u32)x;
  GP0 = (u32)h << 16 | (u32)w;
  const u32 words = (u32)(w * h + 1) / 2;
  const u32* p = (const u32*)pixels;
  for (u32 i = 0; i < words; ++i) GP0 = p[i];
}

static u16 tex[64 * 64];
static u16 ball[16 * 16];

static void make_textures(void) {
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const int check = ((x >> 3) ^ (y >> 3)) & 1;
      const u32 r = check ? 31 : (u32)(x >> 1), g = (u32)(y >> 1), b = check ? 8 : 24;
      tex[y * 64 + x] = (u16)(r | g << 5 | b << 10);
    }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy;
      /* 0 is transparent for sprites: outside the disc stays 0. */
      ball[y * 16 + x] = d > 225 ? 0 : (u16)(31 | (u32)(31 - d / 8) << 5 | (u32)(d / 10) << 10 | 0x8000u);
    }
}

/* GP1 display set-up, 320x240, and both buffers cleared. */
void gfx_init(void) {
  GP1 = 0x00000000u;
  GP1 = 0x08000001u;
  GP1 = 0x06C60260u;
  GP1 = 0x07040010u;
  GP1 = 0x05000000u;
  GP1 = 0x04000002u; /* DMA: CPU to GP0 */
  gpu_wait_idle();
  GP0 = 0xE1000400u;
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (511u << 10) | 1023u;
  GP0 = 0xE5000000u;
  GP0 = 0x02101010u;
  GP0 = 0x00000000u;
  GP0 = (512u << 16) | 640u;
  make_textures();
  gfx_upload(640, 0, 64, 64, tex);
  gfx_upload(704, 0, 16, 16, ball);
  GP1 = 0x03000000u;
  STATUS->stage = 1;
}

/* ---- GTE ---- */

#define GTE_CTC(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(v))
#define GTE_MTC(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(v))
#define GTE_MFC(reg, out) __asm__ volatile("nop\n\tnop\n\tmfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define GTE_CMD(w) __asm__ volatile("nop\n\tnop\n\t.word " #w "\n\tnop\n\tnop")

static void gte_setup(int ax, int ay) {
  const int sx = isin(ax), cx = icos(ax), sy = isin(ay), cy = icos(ay);
  const int m11 = cy, m12 = (sy * sx) >> 12, m13 = (sy * cx) >> 12;
  const int m21 = 0, m22 = cx, m23 = -sx;
  const int m31 = -sy, m32 = (cy * sx) >> 12, m33 = (cy * cx) >> 12;
  GTE_CTC(0, (u32)(m11 & 0xFFFF) | (u32)m12 << 16);
  GTE_CTC(1, (u32)(m13 & 0xFFFF) | (u32)m21 << 16);
  GTE_CTC(2, (u32)(m22 & 0xFFFF) | (u32)m23 << 16);
  GTE_CTC(3, (u32)(m31 & 0xFFFF) | (u32)m32 << 16);
  GTE_CTC(4, (u32)m33);
  GTE_CTC(5, 0u);
  GTE_CTC(6, 0u);
  GTE_CTC(7, 600u);
  GTE_CTC(24, 160u << 16);
  GTE_CTC(25, 120u << 16);
  GTE_CTC(26, 300u);
  GTE_CTC(30, 1024u);
}

static const s16 verts[8][3] = {{-80, -80, -80}, {80, -80, -80}, {-80, 80, -80}, {80, 80, -80},
                                {-80, -80, 80},  {80, -80, 80},  {-80, 80, 80},  {80, 80, 80}};
static const u8 faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                               {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
static const u32 face_rgb[6][4] = {
    {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF}, {0, 0, 0, 0}, {0xFF00FF, 0x00FFFF, 0xFFFF00, 0x202020},
    {0, 0, 0, 0}, {0x3060FF, 0x3060FF, 0xFF6030, 0xFF6030}, {0, 0, 0, 0}};

static u32* alloc_prim(u32 words) {
  if (prim_used + words > PRIM_WORDS) return 0;
  u32* p = &prims[buf][prim_used];
  prim_used += words;
  return p;
}

static void add_prim(u32 z, u32* p, u32 len) {
  if (z >= OT_LEN) z = OT_LEN - 1;
  p[0] = (len << 24) | (ot[buf][z] & 0x00FFFFFFu);
  ot[buf][z] = (ot[buf][z] & 0xFF000000u) | ((u32)p & 0x00FFFFFFu);
}

static inline u32 xyz(const s16* v) { return (u32)(u16)v[0] | (u32)(u16)v[1] << 16; }

static void draw_cube(int angle) {
  gte_setup(angle / 2, angle);
  for (int f = 0; f < 6; ++f) {
    const s16 *a = verts[faces[f][0]], *b = verts[faces[f][1]], *c = verts[faces[f][2]],
              *d = verts[faces[f][3]];
    GTE_MTC(0, xyz(a));
    GTE_MTC(1, (u32)a[2]);
    GTE_MTC(2, xyz(b));
    GTE_MTC(3, (u32)b[2]);
    GTE_MTC(4, xyz(c));
    GTE_MTC(5, (u32)c[2]);
    GTE_CMD(0x4A280030); /* RTPT */
    GTE_CMD(0x4B400006); /* NCLIP */
    s32 nclip;
    GTE_MFC(24, nclip);
    if (nclip <= 0) continue;
    u32 s0, s1, s2;
    GTE_MFC(12, s0);
    GTE_MFC(13, s1);
    GTE_MFC(14, s2);
    GTE_MTC(0, xyz(d));
    GTE_MTC(1, (u32)d[2]);
    GTE_CMD(0x4A180001); /* RTPS */
    u32 s3, otz;
    GTE_MFC(14, s3);
    GTE_CMD(0x4B68002E); /* AVSZ4 */
    GTE_MFC(7, otz);
    if (f & 1) {
      /* Textured quad: colour, then vertex and texture coordinate pairs. */
      u32* p = alloc_prim(10);
      if (!p) return;
      p[1] = 0x2C808080u;
      p[2] = s0;
      p[3] = 0u << 16 | (0 << 8) | 0;        /* clut unused, u 0 v 0 */
      p[4] = s1;
      p[5] = (0x10Au << 16) | (0 << 8) | 63; /* 15-bit texture page at x 640 */
      p[6] = s2;
      p[7] = (63u << 8) | 0;
      p[8] = s3;
      p[9] = (63u << 8) | 63;
      add_prim(otz >> 1, p, 9);
    } else {
      /* Gouraud quad: a colour per vertex. */
      u32* p = alloc_prim(9);
      if (!p) return;
      p[1] = 0x38000000u | face_rgb[f][0];
      p[2] = s0;
      p[3] = face_rgb[f][1];
      p[4] = s1;
      p[5] = face_rgb[f][2];
      p[6] = s2;
      p[7] = face_rgb[f][3];
      p[8] = s3;
      add_prim(otz >> 1, p, 8);
    }
  }
}

/* Each player's ball tinted its own way (texture colour, 0x80 keeps a
   channel): player 1's as drawn, player 2's green to blue. */
static const u32 sprite_tint[2] = {0x808080u, 0xFF8020u};

static void draw_sprites(const Sprite* sprite, int sprites) {
  /* The pad-moved balls: a draw-mode packet, then a 16x16 textured
     rectangle each (texel 0 is transparent). */
  u32* mode = alloc_prim(2);
  if (!mode) return;
  for (int i = 0; i < sprites && i < 2; ++i) {
    u32* p = alloc_prim(5);
    if (!p) return;
    p[1] = 0x64000000u | sprite_tint[i];
    p[2] = (u32)sprite[i].y << 16 | (u32)sprite[i].x;
    p[3] = (0u << 8) | 0u; /* u 0 v 0 of the page at x 704 */
    p[4] = (16u << 16) | 16u;
    add_prim(1, p, 4);
  }
  mode[1] = 0xE100040Bu | (2u << 7); /* texture page x 704 (11), 15-bit */
  add_prim(2, mode, 1);
  /* The MDEC picture in the top-left corner. */
  u32* m2 = alloc_prim(2);
  u32* pic = alloc_prim(5);
  if (!m2 || !pic) return;
  pic[1] = 0x65808080u; /* raw texture */
  pic[2] = (8u << 16) | 8u;
  pic[3] = 0;
  pic[4] = (32u << 16) | 64u;
  add_prim(3, pic, 4);
  m2[1] = 0xE100040Cu | (2u << 7) | (1u << 4); /* page x 768, y 256 */
  add_prim(4, m2, 1);
  /* A Gouraud triangle as the floor. */
  u32* t = alloc_prim(7);
  if (!t) return;
  t[1] = 0x30402010u;
  t[2] = (239u << 16) | 0u;
  t[3] = 0x104020u;
  t[4] = (239u << 16) | 319u;
  t[5] = 0x201040u;
  t[6] = (180u << 16) | 160u;
  add_prim(OT_LEN - 1, t, 6);
}

/* The status lines over everything else: one raw-texture rectangle each
   from the text strip (texture page x 768, y 0), in the bottom rows. */
static void draw_text(void) {
  for (int l = 0; l < TEXT_LINES; ++l) {
    if (!text_width[l]) continue;
    u32* p = alloc_prim(5);
    if (!p) return;
    p[1] = 0x65808080u;
    p[2] = (u32)(204 + 9 * l) << 16 | 8u;
    p[3] = (u32)(8 * l) << 8;
    p[4] = (8u << 16) | text_width[l];
    add_prim(0, p, 4);
  }
  u32* mode = alloc_prim(2);
  if (!mode) return;
  mode[1] = 0xE100040Cu | (2u << 7);
  add_prim(0, mode, 1);
}

void gfx_frame(int angle, const Sprite* sprite, int sprites) {
  buf ^= 1;
  prim_used = 0;
  /* The ordering table is cleared by DMA channel 6 into a reverse chain. */
  DMA_MADR(6) = (u32)&ot[buf][OT_LEN - 1];
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x11000002u;
  dma_wait(6);
  draw_cube(angle);
  draw_sprites(sprite, sprites);
  draw_text();
  /* Draw into the buffer not on screen. */
  const u32 y0 = buf ? 256u : 0u;
  gpu_wait_idle();
  GP0 = 0xE3000000u | (y0 << 10);
  GP0 = 0xE4000000u | ((y0 + 239u) << 10) | 319u;
  GP0 = 0xE5000000u | (y0 << 11);
  GP0 = 0x02180808u;
  GP0 = y0 << 16;
  GP0 = (240u << 16) | 320u;
  gpu_wait_idle();
  dma_wait(2);
  DMA_MADR(2) = (u32)&ot[buf][OT_LEN - 1];
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  dma_wait(2);
  gpu_wait_idle();
  GP1 = 0x05000000u | (y0 << 10);
}
