/* Sieve of Eratosthenes over the numbers below 65,536 in a byte array;
   out[0] the count of primes, out[1] the largest. */
#ifndef OUT
#define OUT ((volatile unsigned int*)0x80180000)
#endif
#define N 65536

static unsigned char composite[N];

int main(void) {
  unsigned i, j, count = 0, last = 0;
  for (i = 2; i * i < N; i++)
    if (!composite[i])
      for (j = i * i; j < N; j += i) composite[j] = 1;
  for (i = 2; i < N; i++)
    if (!composite[i]) {
      count++;
      last = i;
    }
  OUT[0] = count;
  OUT[1] = last;
  return 0;
}
