/* ChangeThread (system call 3) to the thread that is running: there is
   nothing to switch, and the program goes on after the system call, both
   for a plain one and for one in the delay slot of a taken branch. */
#define OUT ((volatile unsigned int*)0x80180000)
#define CURRENT_TCB (**(unsigned int* volatile*)0x80000108)

int main(void) {
  unsigned int self = CURRENT_TCB;
  OUT[0] = 1;
  {
    register unsigned int a0 __asm__("a0") = 3;
    register unsigned int a1 __asm__("a1") = self;
    __asm__ volatile("syscall" : "+r"(a0), "+r"(a1) : : "v0", "v1", "memory");
  }
  OUT[1] = 2;
  {
    register unsigned int a0 __asm__("a0") = 3;
    register unsigned int a1 __asm__("a1") = self;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "beq $zero, $zero, 1f\n\t"
                     "syscall\n\t"
                     "sw %2, 8(%2)\n" /* skipped: the branch is taken */
                     "1:\n\t.set pop"
                     : "+r"(a0), "+r"(a1)
                     : "r"(OUT)
                     : "v0", "v1", "memory");
  }
  OUT[3] = 4;
  return 0;
}
