/* Times the MDEC's output DMA against root counter 2: a 15-bit macroblock is
   decoded with DMA channel 1 already started and waiting for output; the
   decisive store (the command's last parameter word) is made with no device
   access after it, and the guest then watches the destination in RAM alone.
   OUT[0] = cycles from just before that store to the first output word
   seen in RAM, OUT[1] = to the last (the transfer's completion). */
#define OUT ((volatile unsigned int*)0x80180000)
#define IO32(a) (*(volatile unsigned int*)(0xBF800000u + ((a)-0x1F800000u)))

#define MDEC_DATA 0x1F801820
#define MDEC_CTRL 0x1F801824
#define D1_MADR 0x1F801090
#define D1_BCR 0x1F801094
#define D1_CHCR 0x1F801098
#define DPCR 0x1F8010F0
#define T2_COUNT 0x1F801120
#define T2_MODE 0x1F801124

#define MARK 0xDEADBEEFu

/* Cr = Cb = 0, the four Y blocks at their brightest: one DC word each. */
static const unsigned int params[6] = {0xFE000000u, 0xFE000000u, 0xFE0001FFu,
                                       0xFE0001FFu, 0xFE0001FFu, 0xFE0001FFu};

int main(void) {
  volatile unsigned int* dst = (volatile unsigned int*)0xA0100000u; /* uncached view */
  unsigned int t0, t1, t2;
  int i;
  for (i = 0; i < 128; i++) dst[i] = MARK;
  IO32(MDEC_CTRL) = 0x80000000u; /* reset */
  IO32(MDEC_CTRL) = 0x60000000u; /* data-in and data-out requests */
  IO32(MDEC_DATA) = 0x60000000u; /* scale table: a first column only */
  for (i = 0; i < 32; i++) IO32(MDEC_DATA) = i < 4 ? 0x7FF87FF8u : 0;
  IO32(DPCR) = IO32(DPCR) | 0x88u;
  IO32(D1_MADR) = 0x00100000u;
  IO32(D1_BCR) = (4u << 16) | 32u; /* 128 words */
  IO32(D1_CHCR) = 0x01000200u;     /* to RAM, block mode, start: waits for output */
  IO32(T2_MODE) = 0;               /* system clock, counting from 0 */
  IO32(MDEC_DATA) = 0x38000006u;   /* decode, 15-bit, six parameter words */
  for (i = 0; i < 5; i++) IO32(MDEC_DATA) = params[i];
  t0 = IO32(T2_COUNT);
  IO32(MDEC_DATA) = params[5];
  while (dst[0] == MARK) {
  }
  t1 = IO32(T2_COUNT);
  while (dst[127] == MARK) {
  }
  t2 = IO32(T2_COUNT);
  OUT[0] = (t1 - t0) & 0xFFFFu;
  OUT[1] = (t2 - t0) & 0xFFFFu;
  return 0;
}
