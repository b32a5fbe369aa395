/* Functions checked by the overlay shadow comparison: the program copies
   three small functions above the overlay region floor and calls them,
   OUT[0] counting the rounds, so a test can run it under the comparison
   and hold the result to a plain interpreted run. */
#define OUT ((volatile unsigned int*)0x80180000)

#define SH_FN 0x800A0000u
#define SH_OVER 0x800A0100u
#define SH_CALLER 0x800A0300u

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        /* v0 = ((a0 + 3) << 2) ^ a0, added to the word at a1. */
        ".globl sh_fn\n"
        "sh_fn:\n"
        "  lw    $t0, 0($a1)\n"
        "  addiu $v0, $a0, 3\n"
        "  sll   $t1, $v0, 2\n"
        "  xor   $v0, $t1, $a0\n"
        "  addu  $t0, $t0, $v0\n"
        "  sw    $t0, 0($a1)\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl sh_fn_end\n"
        "sh_fn_end:\n"
        /* v0 = a0 + 1 (its library claims sh_fn's bytes too). */
        ".globl sh_over\n"
        "sh_over:\n"
        "  jr    $ra\n"
        "  addiu $v0, $a0, 1\n"
        ".globl sh_over_end\n"
        "sh_over_end:\n"
        /* Calls the leaf at 0x800A0200 twice: v0 = a0 + 2. */
        ".globl sh_caller\n"
        "sh_caller:\n"
        "  addiu $sp, $sp, -8\n"
        "  sw    $ra, 4($sp)\n"
        "  jal   0x800A0200\n"
        "  nop\n"
        "  jal   0x800A0200\n"
        "  move  $a0, $v0\n"
        "  lw    $ra, 4($sp)\n"
        "  addiu $sp, $sp, 8\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl sh_caller_end\n"
        "sh_caller_end:\n"
        ".set pop\n");

extern const unsigned int sh_fn[], sh_fn_end[], sh_over[], sh_over_end[], sh_caller[], sh_caller_end[];
typedef unsigned int (*Fn)(unsigned int, volatile unsigned int*);

static void copy(unsigned int to, const unsigned int* from, const unsigned int* end) {
  volatile unsigned int* d = (volatile unsigned int*)to;
  while (from < end) *d++ = *from++;
}

int main(void) {
  copy(SH_FN, sh_fn, sh_fn_end);
  copy(SH_OVER, sh_over, sh_over_end);
  /* The leaf: jr ra; addiu v0, a0, 1. */
  ((volatile unsigned int*)0x800A0200u)[0] = 0x03E00008u;
  ((volatile unsigned int*)0x800A0200u)[1] = 0x24820001u;
  copy(SH_CALLER, sh_caller, sh_caller_end);
  const Fn fn = (Fn)SH_FN, over = (Fn)SH_OVER, caller = (Fn)SH_CALLER;
  unsigned int s = 0;
  for (unsigned int i = 0; i < 40; i++) {
    s = s * 7 + fn(i, &OUT[2]);
    s += over(i, 0);
    OUT[0] = i + 1;
  }
  OUT[1] = s;
  OUT[3] = caller(5, 0);
  OUT[4] = caller(OUT[3], 0);
  return 0;
}
