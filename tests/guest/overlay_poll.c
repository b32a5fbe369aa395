/* A game waiting in loaded code: it copies two polling loops above the
   overlay region floor and calls them. The first counts its turns until
   root counter 0 reaches a0 (a device read every turn); the second spins
   until the word at a0 turns non-zero, which only root counter 2's
   interrupt handler does. Results go to OUT: the first loop's turns, the
   counter value it saw last, the flag and the handler's deliveries. */
#define OUT ((volatile unsigned int*)0x80180000)
#define I_STAT (*(volatile unsigned int*)0x1F801070)
#define I_MASK (*(volatile unsigned int*)0x1F801074)
#define T0_COUNT (*(volatile unsigned int*)0x1F801100)
#define T0_MODE (*(volatile unsigned int*)0x1F801104)
#define T2_MODE (*(volatile unsigned int*)0x1F801124)
#define T2_TARGET (*(volatile unsigned int*)0x1F801128)

#define OVL_TIMER 0x800A0000u
/* On the instruction cache's line of the interrupt handler's first word:
   every interrupt taken evicts the flag loop's first line. */
#define OVL_FLAG (0x800A1000u | ((unsigned int)irq_handler & 0xFF0u))

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        /* Sets the flag at OUT[4] and counts deliveries in OUT[5]. */
        ".globl irq_handler\n"
        "irq_handler:\n"
        "  lui   $k0, 0x8018\n"
        "  lw    $k1, 20($k0)\n"
        "  nop\n"
        "  addiu $k1, $k1, 1\n"
        "  sw    $k1, 20($k0)\n"
        "  sw    $k1, 16($k0)\n"
        "  lui   $k1, 0x1F80\n"
        "  sw    $zero, 0x1070($k1)\n"
        "  mfc0  $k0, $14\n"
        "  nop\n"
        "  jr    $k0\n"
        "  rfe\n"
        /* v0 = turns until counter 0 >= a0; its last value goes to a1. */
        ".globl ovl_timer\n"
        "ovl_timer:\n"
        "  lui   $t0, 0x1F80\n"
        "  move  $v0, $zero\n"
        "1:\n"
        "  lw    $v1, 0x1100($t0)\n"
        "  nop\n"
        "  andi  $v1, $v1, 0xFFFF\n"
        "  sltu  $t1, $v1, $a0\n"
        "  bnez  $t1, 1b\n"
        "  addiu $v0, $v0, 1\n"
        "  jr    $ra\n"
        "  sw    $v1, 0($a1)\n"
        ".globl ovl_timer_end\n"
        "ovl_timer_end:\n"
        /* Spins until the word at a0 is not zero; v0 = that word. */
        ".globl ovl_flag\n"
        "ovl_flag:\n"
        "1:\n"
        "  lw    $v0, 0($a0)\n"
        "  nop\n"
        "  beqz  $v0, 1b\n"
        "  nop\n"
        "  jr    $ra\n"
        "  nop\n"
        ".globl ovl_flag_end\n"
        "ovl_flag_end:\n"
        ".set pop\n");

extern const unsigned int irq_handler[], ovl_timer[], ovl_timer_end[], ovl_flag[], ovl_flag_end[];
typedef unsigned int (*Fn)(unsigned int, volatile unsigned int*);

static void copy(unsigned int to, const unsigned int* from, const unsigned int* end) {
  volatile unsigned int* d = (volatile unsigned int*)to;
  while (from < end) *d++ = *from++;
}

int main(void) {
  copy(OVL_TIMER, ovl_timer, ovl_timer_end);
  copy(OVL_FLAG, ovl_flag, ovl_flag_end);
  I_STAT = 0;
  I_MASK = 0;
  T0_MODE = 0; /* free running on the system clock */
  T0_COUNT = 0;
  OUT[1] = ((Fn)OVL_TIMER)(2000, &OUT[2]);
  OUT[4] = 0;
  T2_TARGET = 3000;
  T2_MODE = 0x58; /* reset at target, interrupt at target, repeatedly */
  I_MASK = 0x40;
  OUT[3] = ((Fn)OVL_FLAG)((unsigned int)&OUT[4], 0);
  I_MASK = 0;
  T2_MODE = 0;
  return 0;
}
