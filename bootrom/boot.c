/* Boot sequence of the boot ROM: kernel set-up, the disc's SYSTEM.CNF, the
   PS-X EXE it names, and the error screen for a disc that cannot boot.

   State: none beyond the kernel words in kernel.h. Invariant: a program is
   entered only after its header was checked against the file's size and
   the RAM it would occupy. */
#include "kernel.h"

extern void k_enter_program(u32 pc, u32 sp, u32 gp);

/* ---- error screen ---- */

/* 5x7 glyphs, rows top to bottom, '#' set. */
static const char font[] =
    "A.###.#...##...#######...##...##...#"
    "B####.#...##...#####.#...##...#####."
    "C.###.#...##....#....#....#...#.###."
    "D####.#...##...##...##...##...#####."
    "E######....#....####.#....#....#####"
    "F######....#....####.#....#....#...."
    "G.###.#...##....#.####...##...#.####"
    "H#...##...##...#######...##...##...#"
    "I.###...#....#....#....#....#...###."
    "J..###...#....#....#....#.#..#..##.."
    "K#...##..#.#.#..##...#.#..#..#.#...#"
    "L#....#....#....#....#....#....#####"
    "M#...###.###.#.##.#.##...##...##...#"
    "N#...##...###..##.#.##..###...##...#"
    "O.###.#...##...##...##...##...#.###."
    "P####.#...##...#####.#....#....#...."
    "Q.###.#...##...##...##.#.##..#..##.#"
    "R####.#...##...#####.#.#..#..#.#...#"
    "S.#####....#.....###.....#....#####."
    "T#####..#....#....#....#....#....#.."
    "U#...##...##...##...##...##...#.###."
    "V#...##...##...##...##...#.#.#...#.."
    "W#...##...##...##.#.##.#.##.#.#.#.#."
    "X#...##...#.#.#...#...#.#.#...##...#"
    "Y#...##...#.#.#...#....#....#....#.."
    "Z#####....#...#...#...#...#....#####"
    "0.###.#...##..###.#.###..##...#.###."
    "1..#...##....#....#....#....#...###."
    "2.###.#...#....#...#...#...#...#####"
    "3####.....#....#.###.....#....#####."
    "4...#...##..#.#.#..#.#####...#....#."
    "5######....####.....#....##...#.###."
    "6..##..#...#....####.#...##...#.###."
    "7#####....#...#...#...#....#....#..."
    "8.###.#...##...#.###.#...##...#.###."
    "9.###.#...##...#.####....#...#..##.."
    "." "........................." ".##.." ".##.."
    ":......##...##.........##...##......"
    "-...............#####..............."
    "_..............................#####"
    "\\#....#.....#.....#.....#.....#....#"
    "/....#....#...#...#...#...#....#...."
    "(...#...#...#....#....#.....#.....#."
    ").#.....#.....#....#....#...#...#..."
    "!..#....#....#....#....#.........#.."
    "?.###.#...#....#...#...#.........#.."
    "=..........#####.....#####.........."
    ",....................##....#...#...."
    "'..#....#...#......................."
    "\0";

static const char* glyph(int c) {
  if (c >= 'a' && c <= 'z') c -= 32;
  for (const char* g = font; *g; g += 36)
    if (*g == c) return g + 1;
  return 0;
}

static void gpu_wait(void) {
  for (u32 n = 0; !(GPUSTAT & 0x04000000u) && n < 100000; ++n) {
  }
}

static void draw_text(int x, int y, const char* s, u32 color) {
  for (; *s; ++s, x += 12) {
    const char* g = glyph(*s);
    if (!g) continue;
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c) {
        const char p = g[r * 5 + c];
        if (p != '#') continue;
        gpu_wait();
        GP0 = 0x60000000u | color;
        GP0 = (u32)(y + r * 2) << 16 | (u32)(x + c * 2);
        GP0 = 2u << 16 | 2u;
      }
  }
}

static void screen_init(u32 bg) {
  GP1 = 0x00000000u;             /* reset */
  GP1 = 0x08000001u;             /* 320x240, NTSC, 15-bit */
  GP1 = 0x06C60260u;             /* horizontal display range */
  GP1 = 0x07040010u;             /* vertical display range */
  GP1 = 0x05000000u;             /* display starts at VRAM 0,0 */
  GP0 = 0xE1000400u;             /* drawing to the display area allowed */
  GP0 = 0xE3000000u;             /* drawing area 0,0 - 319,239 */
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  GP0 = 0x02000000u | bg;        /* fill the screen */
  GP0 = 0x00000000u;
  GP0 = (240u << 16) | 320u;
  GP1 = 0x03000000u;             /* display on */
}

/* Draws text in lines of at most 25 characters, broken at spaces where it
   can be; answers the y below the last line. */
static int draw_wrapped(int y, const char* text, u32 color) {
  char line[26];
  int n = 0;
  while (text[n] && y < 224) {
    int len = 0;
    while (text[n + len] && len < 25) ++len;
    if (text[n + len]) {
      int cut = len;
      while (cut > 0 && text[n + cut] != ' ') --cut;
      if (cut > 0) len = cut;
    }
    for (int i = 0; i < len; ++i) line[i] = text[n + i];
    line[len] = 0;
    draw_text(16, y, line, color);
    y += 20;
    n += len;
    while (text[n] == ' ') ++n;
  }
  return y;
}

/* Shows what went wrong on screen and on the character output, then waits
   for ever with interrupts serviced. */
void boot_fail(int code, const char* what, const char* detail) {
  K_BOOT_STATE = 0xE0u | (u32)(code & 0x1F);
  k_printf("boot: error: %s", what);
  if (detail && *detail) k_printf(": %s", detail);
  k_putchar('\n');
  screen_init(0x401800u); /* dark blue (GP0 colours are 0xBBGGRR) */
  draw_text(16, 24, "TARNWHEEL BOOT ROM", 0xFFFFFFu);
  draw_text(16, 56, "THIS DISC CANNOT START", 0x40C0FFu);
  int y = draw_wrapped(96, what, 0xFFFFFFu);
  if (detail && *detail) draw_wrapped(y + 8, detail, 0xC0C0C0u);
  for (;;) {
  }
}

/* ---- SYSTEM.CNF ---- */

static char cnf[2049];

/* Finds the BOOT line's value ("cdrom:\NAME.EXE;1") in the text. */
static int boot_name(const char* text, char* out, int cap) {
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    const char* key = p;
    if ((key[0] | 32) == 'b' && (key[1] | 32) == 'o' && (key[2] | 32) == 'o' && (key[3] | 32) == 't') {
      p = key + 4;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '=') {
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        int n = 0;
        while (*p && *p != '\r' && *p != '\n' && *p != ' ' && *p != '\t' && n < cap - 1) out[n++] = *p++;
        out[n] = 0;
        return n > 0 ? 0 : -1;
      }
    }
    while (*p && *p != '\n') ++p;
  }
  return -1;
}

/* ---- PS-X EXE ---- */

static u32 hdr[512];

static int in_user_ram(u32 a, u32 n) {
  const u32 p = a & 0x1FFFFFFFu;
  return p >= 0x10000u && p <= 0x200000u && n <= 0x200000u - p;
}

void boot_program_returned(u32 result) {
  k_printf("boot: the program returned %x\n", result);
  boot_fail(5, "THE PROGRAM ENDED", "");
}

static void boot_exe(const char* name) {
  const int fd = k_open(name, 1);
  if (fd < 0) boot_fail(3, "FILE NAMED IN SYSTEM.CNF NOT FOUND", name);
  u32 lba, size;
  (void)lba;
  size = (u32)k_lseek(fd, 0, 2);
  k_lseek(fd, 0, 0);
  if (k_read(fd, hdr, 2048) != 2048) boot_fail(4, "BAD EXECUTABLE", "SHORTER THAN ITS HEADER");
  const char* magic = (const char*)hdr;
  static const char want[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
  for (int i = 0; i < 8; ++i)
    if (magic[i] != want[i]) boot_fail(4, "BAD EXECUTABLE", "NOT A PS-X EXE");
  const u32 pc = hdr[4], gp = hdr[5], taddr = hdr[6], tsize = hdr[7];
  const u32 baddr = hdr[10], bsize = hdr[11], saddr = hdr[12], ssize = hdr[13];
  if (tsize == 0 || tsize > size - 2048) boot_fail(4, "BAD EXECUTABLE", "HEADER SIZE LARGER THAN FILE");
  if (!in_user_ram(taddr, tsize)) boot_fail(4, "BAD EXECUTABLE", "LOAD ADDRESS OUTSIDE RAM");
  if ((pc & 3) || !in_user_ram(pc, 4)) boot_fail(4, "BAD EXECUTABLE", "ENTRY OUTSIDE RAM");
  if (bsize && !in_user_ram(baddr, bsize)) boot_fail(4, "BAD EXECUTABLE", "BSS OUTSIDE RAM");
  if (k_read(fd, (void*)taddr, (int)tsize) != (int)tsize) boot_fail(2, "DISC READ ERROR", name);
  k_close(fd);
  if (bsize) k_memset((void*)baddr, 0, bsize);
  const u32 sp = saddr ? saddr + ssize : 0x801FFFF0u;
  k_printf("boot: entering %s at %x\n", name, pc);
  K_BOOT_STATE = 2;
  k_enter_program(pc, sp, gp);
}

void boot_main(void) {
  kernel_init();
  K_BOOT_STATE = 1;
  k_puts("tarnwheel boot ROM");
  DPCR = 0x07654321u;
  DICR = 0;
  GP1 = 0x00000000u;
  const int cd = cd_init();
  if (cd == -2) boot_fail(1, "NO DISC", "");
  if (cd) boot_fail(2, "DISC READ ERROR", "THE DRIVE DOES NOT ANSWER");
  char name[64];
  const int fd = k_open("cdrom:\\SYSTEM.CNF;1", 1);
  if (fd >= 0) {
    const int n = k_read(fd, cnf, 2048);
    k_close(fd);
    cnf[n > 0 ? n : 0] = 0;
    if (boot_name(cnf, name, sizeof name)) boot_fail(3, "SYSTEM.CNF HAS NO BOOT LINE", "");
  } else {
    u32 lba, size;
    const int r = iso_find("cdrom:\\PSX.EXE;1", &lba, &size);
    if (r == -2) boot_fail(2, "DISC READ ERROR", "NO ISO 9660 FILE SYSTEM");
    if (r) boot_fail(3, "NO SYSTEM.CNF ON THE DISC", "");
    for (int i = 0; i < 17; ++i) name[i] = "cdrom:\\PSX.EXE;1"[i];
  }
  boot_exe(name);
}
