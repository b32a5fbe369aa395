/* An interrupt taken while the interpreter runs this program. Vblank is
   pending from the start but masked; unmasking it lets the next interrupt
   check deliver it. The handler counts the delivery, keeps what the CPU
   showed it (EPC, CAUSE, SR), acknowledges the interrupt and returns with
   RFE in the delay slot of its jump back to EPC. */
#define OUT ((volatile unsigned int*)0x80180000)
#define I_MASK (*(volatile unsigned int*)0x1F801074)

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
        "  mfc0  $k1, $14\n"
        "  nop\n"
        "  sw    $k1, 16($k0)\n"
        "  mfc0  $k1, $13\n"
        "  nop\n"
        "  sw    $k1, 20($k0)\n"
        "  mfc0  $k1, $12\n"
        "  nop\n"
        "  sw    $k1, 24($k0)\n"
        "  lui   $k1, 0x1F80\n"
        "  sw    $zero, 0x1070($k1)\n"
        "  mfc0  $k0, $14\n"
        "  nop\n"
        "  jr    $k0\n"
        "  rfe\n"
        ".set pop\n");

static unsigned __attribute__((noinline)) mix(unsigned s, unsigned n, unsigned k) {
  for (unsigned i = 0; i < n; i++) s = s * k + (i ^ (s >> 5));
  return s;
}

int main(void) {
  unsigned s = mix(1, 500, 3);
  OUT[1] = OUT[0]; /* nothing is delivered while the line is masked */
  I_MASK = 1;
  s = mix(s, 500, 5);
  OUT[2] = s;
  OUT[3] = OUT[0];
  return 0;
}
