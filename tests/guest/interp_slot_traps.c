/* Exceptions raised by instructions in branch delay slots, each reported at
   the branch that owns the slot with CAUSE.BD set, and a system call outside
   a slot for comparison. The exception vector (the BIOS's handler, outside
   this program) keeps EPC and CAUSE and continues at $t9, which each case
   sets to its own continuation; the branch must not take control back, so
   OUT[4], written only at the branch targets, stays 0. With MODE = 1 the
   program instead runs into a BREAK in a delay slot, which ends the run. */
#define OUT ((volatile unsigned int*)0x80180000)
#define MODE (*(volatile unsigned int*)0x80180080)

int main(void) {
  if (MODE == 1) {
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     ".globl brk_branch\n"
                     "brk_branch: beq $zero, $zero, 1f\n\t"
                     "break 5\n\t"
                     "nop\n"
                     "1:\n\t.set pop" : : : "memory");
    OUT[9] = 9;
    return 0;
  }
  OUT[0] = 1;
  __asm__ volatile(".set push\n\t.set noreorder\n\t"
                   "li $a0, 0x10\n\t"
                   /* a system call outside a slot */
                   "la $t9, 1f\n\t"
                   ".globl sc_plain\n"
                   "sc_plain: syscall\n"
                   "1:\n\t"
                   /* in the slot of a taken branch */
                   "la $t9, 2f\n\t"
                   ".globl sc_beq\n"
                   "sc_beq: beq $zero, $zero, 3f\n\t"
                   "syscall\n"
                   "3: sw %0, 16(%0)\n"
                   "2:\n\t"
                   /* in the slot of a branch not taken */
                   "la $t9, 4f\n\t"
                   ".globl sc_bne\n"
                   "sc_bne: bne $zero, $zero, 5f\n\t"
                   "syscall\n"
                   "5: sw %0, 16(%0)\n"
                   "4:\n\t"
                   /* in the slot of a jump */
                   "la $t9, 6f\n\t"
                   ".globl sc_j\n"
                   "sc_j: j 7f\n\t"
                   "syscall\n"
                   "7: sw %0, 16(%0)\n"
                   "6:\n\t"
                   /* a misaligned load in the slot of a taken branch */
                   "la $t9, 8f\n\t"
                   "addiu $t1, %0, 2\n\t"
                   ".globl ae_beq\n"
                   "ae_beq: beq $zero, $zero, 9f\n\t"
                   "lw $t2, 0($t1)\n"
                   "9: sw %0, 16(%0)\n"
                   "8:\n\t"
                   ".set pop"
                   :
                   : "r"(OUT)
                   : "a0", "t1", "t2", "t9", "v0", "v1", "memory");
  OUT[1] = 2;
  /* A software interrupt enabled in the delay slot of a jump is taken where
     the jump lands. */
  __asm__ volatile(".set push\n\t.set noreorder\n\t"
                   "li $t0, 0x100\n\t"
                   "mfc0 $t1, $12\n\t"
                   "nop\n\t"
                   "ori $t1, $t1, 0x101\n\t"
                   "mtc0 $t1, $12\n\t"
                   "nop\n\t"
                   "b sw_target\n\t"
                   "mtc0 $t0, $13\n\t"
                   "sw %0, 16(%0)\n"
                   ".globl sw_target\n"
                   "sw_target: nop\n\t"
                   ".set pop"
                   :
                   : "r"(OUT)
                   : "t0", "t1", "memory");
  OUT[2] = 3;
  return 0;
}
