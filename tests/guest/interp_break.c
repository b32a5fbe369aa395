/* BREAK ends the run with the trap layer's fatal report. */
#define OUT ((volatile unsigned int*)0x80180000)

int main(void) {
  OUT[0] = 0x11;
  __asm__ volatile(".globl brk_site\nbrk_site: break 7, 3" : : : "memory");
  OUT[1] = 0x22;
  return 0;
}
