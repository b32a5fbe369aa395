/* CRC-32 (the zlib polynomial, bit-reflected) over 16 KiB of pseudo-random
   bytes, by a table built first; out[0] the CRC. */
#ifndef OUT
#define OUT ((volatile unsigned int*)0x80180000)
#endif
#define N 16384

static unsigned table[256];
static unsigned char data[N];

int main(void) {
  unsigned i, k, x = 777;
  for (i = 0; i < 256; i++) {
    unsigned c = i;
    for (k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  for (i = 0; i < N; i++) {
    x = x * 1664525u + 1013904223u;
    data[i] = (unsigned char)(x >> 24);
  }
  unsigned crc = 0xFFFFFFFFu;
  for (i = 0; i < N; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  OUT[0] = crc ^ 0xFFFFFFFFu;
  return 0;
}
