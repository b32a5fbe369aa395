/* A system call (EnterCriticalSection, which the trap layer serves and
   continues after), then a misaligned load that must raise an address error. */
#define OUT ((volatile unsigned int*)0x80180000)

int main(void) {
  OUT[0] = 1;
  __asm__ volatile("li $a0, 1\n\tsyscall" : : : "a0", "v0", "memory");
  OUT[1] = 2;
  {
    volatile unsigned int addr = 0x80180042;
    unsigned int v;
    __asm__ volatile(".set noreorder\n\tlw %0, 0(%1)\n\tnop\n\t.set reorder" : "=r"(v) : "r"(addr));
    OUT[2] = v;
  }
  OUT[3] = 3;
  return 0;
}
