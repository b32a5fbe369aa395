/* Integer arithmetic, calls and branches for the interpreter tests. */
#define OUT ((volatile unsigned int*)0x80180000)

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int main(void) {
  volatile int a = -7, b = 2;
  volatile unsigned ua = 100000, ub = 7;
  volatile int x = 0x12345678, y = 0x09ABCDEF;
  long long p = (long long)x * y;
  unsigned s = 0, i;
  OUT[0] = fib(15);
  OUT[1] = a / b;
  OUT[2] = a % b;
  OUT[3] = ua / ub;
  OUT[4] = ua % ub;
  OUT[5] = (unsigned)(a * 123456);
  OUT[6] = (unsigned)p;
  OUT[7] = (unsigned)(p >> 32);
  for (i = 0; i < 1000; i++) s += (i * i) ^ (i >> 3);
  OUT[8] = s;
  /* With a = -7 the logical shift gives 0x1FFFFFFF and the arithmetic one 0xFFFFFFFF, so their XOR
     is 0xE0000000. */
  OUT[9] = ((unsigned)a >> 3) ^ (unsigned)(a >> 3) ^ (ua << 5);
  /* One bit per comparison: -7 < 2 holds signed, but as unsigned -7 is 0xFFFFFFF9, so the sum is
     1. */
  OUT[10] = (a < b) + 2 * (ua < ub) + 4 * ((unsigned)a < ub);
  return 0;
}
