/* CD-ROM driver, ISO 9660 lookup and the file calls of the boot ROM.

   The driver polls the controller's interrupt flag register (the CD line is
   left masked), reads 2048-byte data sectors through the data port, and
   stops the drive after each run of sectors.

   State: the open-file table (start sector, size, position) and one sector
   buffer. Invariant: a read never runs past the file's recorded size. */
#include "kernel.h"

#define CD_STATUS REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)

#define CD_TIMEOUT 20000000u

static u8 cd_resp[16];
static u8 sector[2048];

static int bcd(int v) { return ((v / 10) << 4) | (v % 10); }

static void cd_ack(void) {
  CD_STATUS = 1;
  CD_REG3 = 0x1F;
  CD_STATUS = 0;
}

/* Waits for the controller's next interrupt; its type (1-5), 0 on timeout. */
static int cd_wait_irq(void) {
  CD_STATUS = 1;
  for (u32 n = 0; n < CD_TIMEOUT; ++n) {
    const int t = CD_REG3 & 7;
    if (t) {
      int i = 0;
      while ((CD_STATUS & 0x20) && i < 16) cd_resp[i++] = CD_REG1;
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

int cd_init(void) {
  CD_STATUS = 1;
  CD_REG2 = 0x1F; /* controller interrupts on; the CD line stays masked in I_MASK */
  cd_ack();
  if (cd_command(0x01, 0, 0) != 3) return -1; /* Getstat */
  if (cd_resp[0] & 0x10) return -2;             /* lid open: no disc */
  const u8 mode = 0x80;                         /* double speed, 2048-byte sectors */
  if (cd_command(0x0E, &mode, 1) != 3) return -1;
  return 0;
}

static int cd_pause(void) {
  if (cd_command(0x09, 0, 0) != 3) return -1;
  const int t = cd_wait_irq();
  cd_ack();
  return t == 2 ? 0 : -1;
}

/* Reads count sectors from lba into dst (2048 bytes each). */
int cd_read_sectors(u32 lba, u32 count, void* dst) {
  if (!count) return 0;
  const u32 a = lba + 150;
  const u8 loc[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
  if (cd_command(0x02, loc, 3) != 3) return -1;
  if (cd_command(0x06, 0, 0) != 3) return -1; /* ReadN */
  u8* out = dst;
  for (u32 s = 0; s < count; ++s) {
    const int t = cd_wait_irq();
    if (t != 1) {
      cd_ack();
      cd_pause();
      return -1;
    }
    CD_STATUS = 0;
    CD_REG3 = 0x80; /* want data */
    for (u32 w = 0; !(CD_STATUS & 0x40) && w < CD_TIMEOUT; ++w) {
    }
    for (int i = 0; i < 2048; ++i) out[i] = CD_REG2;
    CD_REG3 = 0x00;
    out += 2048;
    cd_ack();
  }
  return cd_pause();
}

/* ---- ISO 9660 ---- */

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* Whether the directory record's name (n bytes, ";1" version allowed) names
   the component [c, c + len) regardless of case. */
static int name_matches(const u8* name, int n, const char* c, int len) {
  int m = n;
  for (int i = 0; i < n; ++i)
    if (name[i] == ';') {
      m = i;
      break;
    }
  if (m > 0 && name[m - 1] == '.') --m; /* "NAME." for a file without extension */
  if (m != len) return 0;
  for (int i = 0; i < len; ++i)
    if (upper(name[i]) != upper(c[i])) return 0;
  return 1;
}

/* Searches the directory at (lba, size) for one component. */
static int dir_lookup(u32 lba, u32 size, const char* c, int len, u32* out_lba, u32* out_size, int* is_dir) {
  const u32 sectors = (size + 2047) / 2048;
  if (sectors > 64) return -1;
  for (u32 s = 0; s < sectors; ++s) {
    if (cd_read_sectors(lba + s, 1, sector)) return -2;
    u32 off = 0;
    while (off < 2048) {
      const u32 rl = sector[off];
      if (rl == 0) break;
      if (rl < 34 || off + rl > 2048) return -1;
      const int nl = sector[off + 32];
      if (33u + nl <= rl && name_matches(sector + off + 33, nl, c, len)) {
        *out_lba = le32(sector + off + 2);
        *out_size = le32(sector + off + 10);
        *is_dir = (sector[off + 25] & 2) != 0;
        return 0;
      }
      off += rl;
    }
  }
  return -1;
}

/* path like "cdrom:\DIR\FILE.EXT;1" or "\FILE.EXT". 0 found, -1 missing,
   -2 unreadable disc. */
int iso_find(const char* path, u32* lba, u32* size) {
  const char* p = path;
  for (const char* q = path; *q; ++q)
    if (*q == ':') p = q + 1;
  if (cd_read_sectors(16, 1, sector)) return -2;
  if (sector[0] != 1 || sector[1] != 'C' || sector[2] != 'D' || sector[3] != '0') return -2;
  u32 dlba = le32(sector + 156 + 2), dsize = le32(sector + 156 + 10);
  int is_dir = 1;
  while (*p) {
    while (*p == '\\' || *p == '/') ++p;
    if (!*p) break;
    int len = 0;
    while (p[len] && p[len] != '\\' && p[len] != '/' && p[len] != ';') ++len;
    if (!is_dir) return -1;
    const int r = dir_lookup(dlba, dsize, p, len, &dlba, &dsize, &is_dir);
    if (r) return r;
    p += len;
    if (*p == ';') {
      while (*p && *p != '\\' && *p != '/') ++p;
    }
  }
  if (is_dir) return -1;
  *lba = dlba;
  *size = dsize;
  return 0;
}

/* ---- file calls ---- */

typedef struct {
  u32 used, lba, size, pos;
} File;
static File files[4];

int k_open(const char* name, int mode) {
  (void)mode;
  for (int fd = 0; fd < 4; ++fd) {
    if (files[fd].used) continue;
    u32 lba, size;
    if (iso_find(name, &lba, &size)) return -1;
    files[fd].used = 1;
    files[fd].lba = lba;
    files[fd].size = size;
    files[fd].pos = 0;
    return fd;
  }
  return -1;
}

int k_lseek(int fd, int off, int how) {
  if (fd < 0 || fd > 3 || !files[fd].used) return -1;
  File* f = &files[fd];
  int pos = how == 0 ? off : how == 1 ? (int)f->pos + off : (int)f->size + off;
  if (pos < 0 || (u32)pos > f->size) return -1;
  f->pos = (u32)pos;
  return pos;
}

int k_read(int fd, void* dst, int len) {
  if (fd < 0 || fd > 3 || !files[fd].used || len < 0) return -1;
  File* f = &files[fd];
  u32 left = f->size - f->pos;
  u32 want = (u32)len < left ? (u32)len : left;
  u8* out = dst;
  u32 done = 0;
  while (done < want) {
    const u32 pos = f->pos + done;
    const u32 in = pos % 2048;
    u32 n = 2048 - in;
    if (n > want - done) n = want - done;
    if (in == 0 && n == 2048 && (((u32)out + done) & 3) == 0) {
      /* Whole aligned sectors go straight to the destination. */
      const u32 whole = (want - done) / 2048;
      if (cd_read_sectors(f->lba + pos / 2048, whole, out + done)) return -1;
      done += whole * 2048;
      continue;
    }
    if (cd_read_sectors(f->lba + pos / 2048, 1, sector)) return -1;
    k_memcpy(out + done, sector + in, n);
    done += n;
  }
  f->pos += done;
  return (int)done;
}

int k_close(int fd) {
  if (fd < 0 || fd > 3 || !files[fd].used) return -1;
  files[fd].used = 0;
  return fd;
}
