/* Fills the parts of a machine that peers compare: a pseudo-random block of
   RAM, the scratchpad, GTE data and control registers (with COP2 enabled),
   and timer 0's target and mode. OUT[0] the last RAM word written. */
#define OUT ((volatile unsigned int*)0x80180000)
#define REG16(a) (*(volatile unsigned short*)(a))

int main(void) {
  volatile unsigned int* block = (volatile unsigned int*)0x80100000;
  volatile unsigned char* spad = (volatile unsigned char*)0x1F800000;
  unsigned x = 0x12345678u, i;
  for (i = 0; i < 8192; i++) {
    x = x * 1103515245u + 12345u;
    block[i] = x;
  }
  for (i = 0; i < 1024; i++) spad[i] = (unsigned char)(i * 7 + 3);
  __asm__ volatile(
      "mfc0 $t0, $12\n\t"
      "lui  $t1, 0x4000\n\t"
      "or   $t0, $t0, $t1\n\t"
      "mtc0 $t0, $12\n\t"
      "nop\n\t"
      "li   $t0, 0x00330011\n\t"
      "mtc2 $t0, $0\n\t"
      "li   $t0, 0x00000077\n\t"
      "mtc2 $t0, $1\n\t"
      "li   $t0, 0x12340000\n\t"
      "ctc2 $t0, $5\n\t"
      "li   $t0, 0x00000abc\n\t"
      "ctc2 $t0, $26\n\t"
      "nop\n\t"
      :
      :
      : "t0", "t1");
  REG16(0xBF801108) = 0x1234; /* timer 0 target */
  REG16(0xBF801104) = 0x0008; /* timer 0 mode: reset at target */
  OUT[0] = x;
  return 0;
}
