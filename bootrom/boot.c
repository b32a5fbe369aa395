/* Boot sequence of the boot ROM: kernel set-up, the disc's SYSTEM.CNF and
   the PS-X EXE it names; a disc that cannot boot ends on the kernel's error
   screen.

   State: none beyond the kernel words in kernel.h. Invariant: a program is
   entered only after its header was checked against the file's size and
   the RAM it would occupy. */
#include "kernel.h"

extern void k_enter_program(u32 pc, u32 sp, u32 gp);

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
