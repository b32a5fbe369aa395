/* A guest function a mods test skips at its entry: each call adds its
 * argument to a counter the test reads. */
#define OUT ((volatile unsigned int*)0x80180000)

__attribute__((noinline)) void mod_target(unsigned v) {
  OUT[1] += v;
  OUT[2] = 0xDEAD;
}

int main(void) {
  OUT[1] = 0;
  OUT[2] = 0;
  mod_target(5);
  mod_target(7);
  OUT[0] = 0x600D;
  return 0;
}
