/* A small guest program with code, read-only data, initialised data and
   .bss, so that its PS-X EXE carries every kind of section. */
static const char message[] = "tarnwheel guest";
int counter = 7;
int scratch[64];

int main(void) {
  int sum = counter;
  for (int i = 0; message[i] != 0; ++i) {
    scratch[i & 63] += message[i];
    sum += scratch[i & 63];
  }
  return sum;
}
