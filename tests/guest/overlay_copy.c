/* A game loading an overlay: it copies two small leaf functions above the
   overlay region floor and calls them, while root counter 2 interrupts it.
   Between calls it rewrites one word of the first copy and puts it back;
   the second function stores into its own code. The handler only counts
   its deliveries (OUT[0]), so what the program computes does not depend on
   when they come. */
#define OUT ((volatile unsigned int*)0x80180000)
#define I_STAT (*(volatile unsigned int*)0x1F801070)
#define I_MASK (*(volatile unsigned int*)0x1F801074)
#define T2_MODE (*(volatile unsigned int*)0x1F801124)
#define T2_TARGET (*(volatile unsigned int*)0x1F801128)

#define OVL_FN 0x800A0000u
#define OVL_SELF 0x800A1000u

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        ".globl irq_handler\n"
        "irq_handler:\n"
        "  lui   $k0, 0x8018\n"
        "  lw    $k1, 0($k0)\n"
        "  nop\n"
        "  addiu $k1, $k1, 1\n"
        "  sw    $k1, 0($k0)\n"
        "  lui   $k1, 0x1F80\n"
        "  sw    $zero, 0x1070($k1)\n"
        "  mfc0  $k0, $14\n"
        "  nop\n"
        "  jr    $k0\n"
        "  rfe\n"
        /* v0 = ((a0 + 3) << 2) ^ a0, added to the word at a1; t0 and t1
           are left holding the sum and the shifted value. */
        ".globl ovl_fn\n"
        "ovl_fn:\n"
        "  lw    $t0, 0($a1)\n"
        "  addiu $v0, $a0, 3\n"
        "  sll   $t1, $v0, 2\n"
        "  xor   $v0, $t1, $a0\n"
        "  addu  $t0, $t0, $v0\n"
        "  sw    $t0, 0($a1)\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl ovl_fn_end\n"
        "ovl_fn_end:\n"
        /* Stores a0 into its own last word. */
        ".globl ovl_self\n"
        "ovl_self:\n"
        "  lui   $t0, 0x800A\n"
        "  sw    $a0, 0x1010($t0)\n"
        "  jr    $ra\n"
        "  nop\n"
        "  .word 0\n"
        ".globl ovl_self_end\n"
        "ovl_self_end:\n"
        ".set pop\n");

extern const unsigned int ovl_fn[], ovl_fn_end[], ovl_self[], ovl_self_end[];
typedef unsigned int (*Fn)(unsigned int, volatile unsigned int*);

static void copy(unsigned int to, const unsigned int* from, const unsigned int* end) {
  volatile unsigned int* d = (volatile unsigned int*)to;
  while (from < end) *d++ = *from++;
}

int main(void) {
  copy(OVL_FN, ovl_fn, ovl_fn_end);
  copy(OVL_SELF, ovl_self, ovl_self_end);
  volatile unsigned int* code = (volatile unsigned int*)OVL_FN;
  const Fn fn = (Fn)OVL_FN;
  const Fn self = (Fn)OVL_SELF;

  T2_TARGET = 3000;
  T2_MODE = 0x58; /* reset at target, interrupt at target, repeatedly */
  I_STAT = 0;
  I_MASK = 0x40;

  unsigned int s = 0;
  for (unsigned int i = 0; i < 200; i++) s = s * 7 + fn(i, &OUT[2]);
  OUT[1] = s;
  const unsigned int word = code[1];
  code[1] = word + 2; /* addiu v0,a0,5 */
  OUT[3] = fn(7, &OUT[4]);
  code[1] = word;
  OUT[5] = fn(7, &OUT[6]);
  OUT[7] = fn(9, &OUT[6]);
  self(0x1234, 0);
  self(0x5678, 0);
  OUT[8] = ((volatile unsigned int*)OVL_SELF)[4];
  I_MASK = 0;
  T2_MODE = 0;
  OUT[9] = OUT[0] != 0;
  return 0;
}
