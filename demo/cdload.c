/* The demo's own CD-ROM loader for its two code overlays: the files are
   found through the disc's ISO 9660 directories and read whole by CD-ROM
   DMA straight to where they run (the boot ROM's file calls read through
   the data port instead). Polls the controller's interrupt flags with the
   CD line masked, as the boot ROM does. */
#include "demo.h"

#define CD_STATUS REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)
#define CD_TIMEOUT 20000000u

/* Its own page: a DMA into a page that also holds code marks that code as
   rewritten, and the runtime then interprets it. */
static u8 dir_sector[2048] __attribute__((aligned(4096)));

static int bcd(int v) { return ((v / 10) << 4) | (v % 10); }

static void cd_ack(void) {
  CD_STATUS = 1;
  CD_REG3 = 0x1F;
  CD_STATUS = 0;
}

static int cd_wait_irq(void) {
  CD_STATUS = 1;
  for (u32 n = 0; n < CD_TIMEOUT; ++n) {
    const int t = CD_REG3 & 7;
    if (t) {
      while (CD_STATUS & 0x20) (void)CD_REG1;
      CD_STATUS = 0;
      return t;
    }
  }
  CD_STATUS = 0;
  return 0;
}

static int cd_command(int cmd, const u8* params, int n) {
  for (u32 w = 0; (CD_STATUS & 0x80) && w < CD_TIMEOUT; ++w) {
  }
  cd_ack();
  CD_STATUS = 0;
  for (int i = 0; i < n; ++i) CD_REG2 = params[i];
  CD_REG1 = (u8)cmd;
  const int t = cd_wait_irq();
  cd_ack();
  return t;
}

/* count sectors from lba to dst (word aligned), each by one DMA. */
static int cd_dma_read(u32 lba, u32 count, void* dst) {
  const u32 a = lba + 150;
  const u8 loc[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
  if (cd_command(0x02, loc, 3) != 3) return -1;
  if (cd_command(0x06, 0, 0) != 3) return -1; /* ReadN */
  u32 out = (u32)dst;
  int bad = 0;
  for (u32 s = 0; s < count && !bad; ++s) {
    if (cd_wait_irq() != 1) {
      bad = 1;
      break;
    }
    CD_STATUS = 0;
    CD_REG3 = 0x80; /* want data */
    for (u32 w = 0; !(CD_STATUS & 0x40) && w < CD_TIMEOUT; ++w) {
    }
    DMA_MADR(3) = out;
    DMA_BCR(3) = 0; /* one sector's words */
    DMA_CHCR(3) = 0x11000000u;
    for (u32 w = 0; (DMA_CHCR(3) & 0x01000000u) && w < CD_TIMEOUT; ++w) {
    }
    CD_REG3 = 0x00;
    out += 2048;
    cd_ack();
  }
  if (cd_command(0x09, 0, 0) != 3) return -1; /* Pause */
  const int t = cd_wait_irq();
  cd_ack();
  return bad || t != 2 ? -1 : 0;
}

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* One name in the directory at (lba, size): 0 and its extent, or -1. */
static int dir_find(u32 lba, u32 size, const char* name, u32* out_lba, u32* out_size) {
  int len = k_strlen(name);
  for (u32 s = 0; s < (size + 2047) / 2048 && s < 16; ++s) {
    if (cd_dma_read(lba + s, 1, dir_sector)) return -1;
    for (u32 off = 0; off + 34 <= 2048;) {
      const u32 rl = dir_sector[off];
      if (rl < 34 || off + rl > 2048) break;
      const int nl = dir_sector[off + 32];
      int same = 33u + nl <= rl && nl >= len;
      for (int i = 0; same && i < len; ++i) same = dir_sector[off + 33 + i] == (u8)name[i];
      if (same && (nl == len || dir_sector[off + 33 + len] == ';')) {
        *out_lba = le32(dir_sector + off + 2);
        *out_size = le32(dir_sector + off + 10);
        return 0;
      }
      off += rl;
    }
  }
  return -1;
}

int overlay_locate(const char* name, u32* lba, u32* size) {
  if (cd_dma_read(16, 1, dir_sector)) return -1;
  u32 dlba = le32(dir_sector + 156 + 2), dsize = le32(dir_sector + 156 + 10);
  if (dir_find(dlba, dsize, "DATA", &dlba, &dsize)) return -1;
  return dir_find(dlba, dsize, name, lba, size);
}

int overlay_read(u32 lba, u32 size, void* dst) { return cd_dma_read(lba, (size + 2047) / 2048, dst); }
