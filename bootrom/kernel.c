/* Kernel of the boot ROM: the exception service, the tables behind the
   0xA0/0xB0/0xC0 kernel calls, memory and string functions, character
   output into a ring in kernel RAM, and the error screen that both a disc
   that cannot boot and an unhandled exception end on.

   State: the register save area and stack of the exception handler, the
   exit hook, the three call tables. Invariant: the handler returns to the
   interrupted code with every register as it was, except what a SYSCALL
   answers in v0. */
#include <stdarg.h>

#include "kernel.h"

extern void exc_entry(void);
extern void a0_entry(void);
extern void b0_entry(void);
extern void c0_entry(void);
extern void k_setjmp(void);
extern void k_longjmp(void);
extern void k_return_from_exception(void);

/* Register save area: slot i holds register i, then hi, lo, EPC. */
u32 k_exc_regs[35];
u32 k_exc_stack[512];
/* Custom exit: ra, sp, fp, s0-s7, gp, taken after an interrupt when set. */
static u32* k_exit_hook;
static u32 k_irq_count[11];

void (*k_table_a0[0xC0])(void);
void (*k_table_b0[0x60])(void);
void (*k_table_c0[0x20])(void);

/* ---- character output ---- */

void k_putchar(int c) {
  u32 n = K_TTY_COUNT;
  K_TTY_BUF[n % K_TTY_SIZE] = (char)c;
  K_TTY_COUNT = n + 1;
}

void k_puts(const char* s) {
  while (*s) k_putchar(*s++);
  k_putchar('\n');
}

static void put_num(u32 v, u32 base, int neg, int width, char pad) {
  char buf[12];
  int n = 0;
  do {
    u32 d = v % base;
    buf[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v);
  if (neg) buf[n++] = '-';
  while (width-- > n) k_putchar(pad);
  while (n) k_putchar(buf[--n]);
}

int k_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  u32 start = K_TTY_COUNT;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      k_putchar(*fmt);
      continue;
    }
    ++fmt;
    char pad = ' ';
    int width = 0;
    if (*fmt == '0') pad = '0';
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    switch (*fmt) {
      case 'd': {
        int v = va_arg(ap, int);
        put_num(v < 0 ? (u32)-v : (u32)v, 10, v < 0, width, pad);
        break;
      }
      case 'u': put_num(va_arg(ap, u32), 10, 0, width, pad); break;
      case 'x':
      case 'X':
      case 'p': put_num(va_arg(ap, u32), 16, 0, width, pad); break;
      case 'c': k_putchar(va_arg(ap, int)); break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        while (*s) k_putchar(*s++);
        break;
      }
      case '%': k_putchar('%'); break;
      case 0: --fmt; break;
      default: k_putchar('%'); k_putchar(*fmt); break;
    }
  }
  va_end(ap);
  return (int)(K_TTY_COUNT - start);
}

/* ---- memory and strings ---- */

void* k_memcpy(void* d, const void* s, u32 n) {
  u8* dp = d;
  const u8* sp = s;
  while (n--) *dp++ = *sp++;
  return d;
}

static void* k_memmove(void* d, const void* s, u32 n) {
  u8* dp = d;
  const u8* sp = s;
  if (dp < sp) return k_memcpy(d, s, n);
  while (n--) dp[n] = sp[n];
  return d;
}

void* k_memset(void* d, int c, u32 n) {
  u8* dp = d;
  while (n--) *dp++ = (u8)c;
  return d;
}

static void k_bzero(void* d, u32 n) { k_memset(d, 0, n); }

static int k_memcmp(const void* a, const void* b, u32 n) {
  const u8 *x = a, *y = b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

static void* k_memchr(const void* s, int c, u32 n) {
  const u8* p = s;
  for (; n; --n, ++p)
    if (*p == (u8)c) return (void*)p;
  return 0;
}

int k_strlen(const char* s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

int k_strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return (u8)*a - (u8)*b;
}

static int k_strncmp(const char* a, const char* b, u32 n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return (u8)*a - (u8)*b;
    if (!*a) break;
  }
  return 0;
}

static char* k_strcpy(char* d, const char* s) {
  char* r = d;
  while ((*d++ = *s++)) {
  }
  return r;
}

static char* k_strncpy(char* d, const char* s, u32 n) {
  char* r = d;
  while (n && *s) --n, *d++ = *s++;
  while (n--) *d++ = 0;
  return r;
}

static char* k_strcat(char* d, const char* s) {
  k_strcpy(d + k_strlen(d), s);
  return d;
}

static char* k_strchr(const char* s, int c) {
  for (;; ++s) {
    if (*s == (char)c) return (char*)s;
    if (!*s) return 0;
  }
}

static int k_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
static int k_tolower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
static int k_abs(int v) { return v < 0 ? -v : v; }
static int k_write(int fd, const char* s, int n) {
  (void)fd;
  for (int i = 0; i < n; ++i) k_putchar(s[i]);
  return n;
}
static void k_nop(void) {}

static void k_set_default_exit(void) { k_exit_hook = 0; }
static void k_set_custom_exit(u32* hook) { k_exit_hook = hook; }

/* An unknown or unimplemented call says so and answers -1. */
int k_call_unknown(void) {
  u32 t1;
  __asm__ volatile("move %0, $t1" : "=r"(t1));
  k_printf("boot: kernel call %x not available\n", t1);
  return -1;
}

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

/* ---- the exception service ---- */

static u32 cop0_sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12" : "=r"(v));
  return v;
}
static void set_cop0_sr(u32 v) { __asm__ volatile("mtc0 %0, $12" : : "r"(v)); }

void exc_service(u32 cause, u32* regs) {
  const u32 code = (cause >> 2) & 31;
  if (code == 0) {
    /* Interrupts: acknowledge every enabled line that is up, counting each. */
    const u32 up = I_STAT & I_MASK & 0x7FF;
    for (int i = 0; i < 11; ++i)
      if (up & (1u << i)) ++k_irq_count[i];
    if (up & 1) K_VSYNC_COUNT = K_VSYNC_COUNT + 1;
    I_STAT = ~up;
    if (k_exit_hook) {
      /* The custom exit continues at the hook's ra with v0 = 1. */
      regs[31] = k_exit_hook[0];
      regs[29] = k_exit_hook[1];
      regs[30] = k_exit_hook[2];
      for (int i = 0; i < 8; ++i) regs[16 + i] = k_exit_hook[3 + i];
      regs[28] = k_exit_hook[11];
      regs[2] = 1;
      regs[34] = k_exit_hook[0];
    }
    return;
  }
  if (code == 8) {
    /* SYSCALL: 1 enters a critical section (answers whether interrupts were
       on), 2 leaves it; the mode stack's previous bits are what RFE restores. */
    u32 sr = cop0_sr();
    if (regs[4] == 1) {
      regs[2] = (sr >> 2) & 1;
      sr &= ~4u;
    } else if (regs[4] == 2) {
      sr |= 4u | 0x400u;
    }
    set_cop0_sr(sr);
    regs[34] += 4;
    return;
  }
  static const char* names[] = {"INT", "MOD", "TLBL", "TLBS", "ADEL", "ADES", "IBE", "DBE",
                                "SYSCALL", "BREAK", "RI", "CPU", "OVF"};
  k_printf("boot: exception %s at %x (badvaddr?)\n", code < 13 ? names[code] : "?", regs[34]);
  boot_fail(0xEF, "UNHANDLED EXCEPTION", code < 13 ? names[code] : "?");
}

/* ---- installation ---- */

static void put_jump_stub(u32 at, void (*target)(void)) {
  /* lui k0/t0, hi; addiu, lo; jr; nop -- the vector stub uses k0, the call
     stubs t0 (the callers' t1 holds the function number). */
  const u32 t = (u32)target;
  const u32 reg = at == 0x80000080u ? 26 : 8;
  const u32 hi = (t + 0x8000u) >> 16;
  volatile u32* p = (volatile u32*)at;
  p[0] = 0x3C000000u | (reg << 16) | hi;
  p[1] = 0x24000000u | (reg << 21) | (reg << 16) | (t & 0xFFFFu);
  p[2] = 0x00000008u | (reg << 21);
  p[3] = 0;
}

#define SET(t, n, f) t[n] = (void (*)(void))(f)

void kernel_init(void) {
  K_TTY_COUNT = 0;
  K_TTY_MAGIC = 0x30595454u; /* "TTY0" */
  K_VSYNC_COUNT = 0;
  for (u32 i = 0; i < 0xC0; ++i) SET(k_table_a0, i, k_call_unknown);
  for (u32 i = 0; i < 0x60; ++i) SET(k_table_b0, i, k_call_unknown);
  for (u32 i = 0; i < 0x20; ++i) SET(k_table_c0, i, k_call_unknown);
  SET(k_table_a0, 0x00, k_open);
  SET(k_table_a0, 0x01, k_lseek);
  SET(k_table_a0, 0x02, k_read);
  SET(k_table_a0, 0x03, k_write);
  SET(k_table_a0, 0x04, k_close);
  SET(k_table_a0, 0x0E, k_abs);
  SET(k_table_a0, 0x13, k_setjmp);
  SET(k_table_a0, 0x14, k_longjmp);
  SET(k_table_a0, 0x15, k_strcat);
  SET(k_table_a0, 0x17, k_strcmp);
  SET(k_table_a0, 0x18, k_strncmp);
  SET(k_table_a0, 0x19, k_strcpy);
  SET(k_table_a0, 0x1A, k_strncpy);
  SET(k_table_a0, 0x1B, k_strlen);
  SET(k_table_a0, 0x1E, k_strchr);
  SET(k_table_a0, 0x25, k_toupper);
  SET(k_table_a0, 0x26, k_tolower);
  SET(k_table_a0, 0x28, k_bzero);
  SET(k_table_a0, 0x29, k_memcmp);
  SET(k_table_a0, 0x2A, k_memcpy);
  SET(k_table_a0, 0x2B, k_memset);
  SET(k_table_a0, 0x2C, k_memmove);
  SET(k_table_a0, 0x2E, k_memchr);
  SET(k_table_a0, 0x3C, k_putchar);
  SET(k_table_a0, 0x3E, k_puts);
  SET(k_table_a0, 0x3F, k_printf);
  SET(k_table_a0, 0x44, k_nop); /* FlushCache: no cache to flush here */
  SET(k_table_b0, 0x17, k_return_from_exception);
  SET(k_table_b0, 0x18, k_set_default_exit);
  SET(k_table_b0, 0x19, k_set_custom_exit);
  SET(k_table_b0, 0x32, k_open);
  SET(k_table_b0, 0x33, k_lseek);
  SET(k_table_b0, 0x34, k_read);
  SET(k_table_b0, 0x35, k_write);
  SET(k_table_b0, 0x36, k_close);
  SET(k_table_b0, 0x3D, k_putchar);
  SET(k_table_b0, 0x3F, k_puts);
  k_exit_hook = 0;
  put_jump_stub(0x80000080u, exc_entry);
  put_jump_stub(0x800000A0u, a0_entry);
  put_jump_stub(0x800000B0u, b0_entry);
  put_jump_stub(0x800000C0u, c0_entry);
  /* Vector in RAM from now on (BEV off), interrupts still off. */
  set_cop0_sr(0);
  I_STAT = 0;
  I_MASK = 0;
}
