/* Sorting: 1,024 pseudo-random words by insertion sort into runs of 16,
   then bottom-up merge sort; out[0] a checksum of the result, out[1] 1 when
   it is in order. */
#ifndef OUT
#define OUT ((volatile unsigned int*)0x80180000)
#endif
#define N 1024

static unsigned a[N], b[N];

int main(void) {
  unsigned x = 12345, i, w, lo;
  for (i = 0; i < N; i++) {
    x = x * 1103515245u + 12345u;
    a[i] = x ^ (x >> 13);
  }
  for (lo = 0; lo < N; lo += 16)
    for (i = lo + 1; i < lo + 16; i++) {
      unsigned v = a[i], j = i;
      while (j > lo && a[j - 1] > v) {
        a[j] = a[j - 1];
        j--;
      }
      a[j] = v;
    }
  unsigned *src = a, *dst = b;
  for (w = 16; w < N; w *= 2) {
    for (lo = 0; lo < N; lo += 2 * w) {
      unsigned p = lo, q = lo + w, k = lo, pe = lo + w, qe = lo + 2 * w;
      while (p < pe && q < qe) dst[k++] = src[p] <= src[q] ? src[p++] : src[q++];
      while (p < pe) dst[k++] = src[p++];
      while (q < qe) dst[k++] = src[q++];
    }
    unsigned* t = src;
    src = dst;
    dst = t;
  }
  unsigned sum = 0, ordered = 1;
  for (i = 0; i < N; i++) {
    sum = sum * 31 + src[i];
    if (i && src[i - 1] > src[i]) ordered = 0;
  }
  OUT[0] = sum;
  OUT[1] = ordered;
  return 0;
}
