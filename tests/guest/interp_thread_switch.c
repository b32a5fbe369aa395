/* Thread 0 of a guest with three threads. It unmasks vblank, which is already
   pending, and spins, so the interrupt is taken at a check point of the
   interpreted loop. The interrupt handler below stands for the guest
   kernel's: it counts deliveries (OUT[0]), keeps the EPC of delivery n in
   OUT[n], makes the TCB named in OUT[16 + n] (when non-zero) the current
   thread, acknowledges and returns with RFE in the delay slot of its jump
   back to EPC. The runtime then switches threads from inside the loop. */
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
        "  sll   $k1, $k1, 2\n"
        "  addu  $k0, $k0, $k1\n"
        "  mfc0  $k1, $14\n"
        "  nop\n"
        "  sw    $k1, 0($k0)\n"
        "  lw    $k1, 64($k0)\n"
        "  nop\n"
        "  beq   $k1, $zero, 1f\n"
        "  nop\n"
        "  lui   $k0, 0x8000\n"
        "  lw    $k0, 0x108($k0)\n"
        "  nop\n"
        "  sw    $k1, 0($k0)\n"
        "1:\n"
        "  lui   $k1, 0x1F80\n"
        "  sw    $zero, 0x1070($k1)\n"
        "  mfc0  $k0, $14\n"
        "  nop\n"
        "  jr    $k0\n"
        "  rfe\n"
        ".set pop\n");

int main(void) {
  I_MASK = 1;
  for (;;) OUT[15]++;
  return 0;
}
