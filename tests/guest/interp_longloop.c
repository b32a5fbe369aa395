/* A loop long enough to cross the instruction budget several times. */
#define OUT ((volatile unsigned int*)0x80180000)

int main(void) {
  unsigned s = 1, i;
  for (i = 0; i < 600000; i++) s = s * 1664525u + 1013904223u + (s >> 7);
  OUT[0] = s;
  return 0;
}
