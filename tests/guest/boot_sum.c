/* The guest program of the start-up tests: a short loop whose result the
   test BIOS reports, so a run shows that the guest really executed. */
#define OUT ((volatile unsigned int*)0x80180000)

int main(void) {
  unsigned s = 7, i;
  for (i = 0; i < 5000; i++) s = s * 31u + (i ^ (s >> 5));
  OUT[0] = s;
  return 0;
}
