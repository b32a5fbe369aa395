/* The whole-machine savestate proof's guest: the demo's drawing (GTE cube
   and sprite through linked-list GPU DMA), its ADPCM voice with reverb and
   its pad reading, plus, every frame, data sectors read from the disc
   through CD-ROM DMA (runs of eight, Setloc/ReadN/Pause, the controller
   polled while waiting for vblank) and the three root counters running
   (one resetting at a target, one on hblanks, one on the system clock / 8).
   Built with the demo's sources; what it did is kept at 0x801FF100. */
#include "demo.h"

#define CD_STATUS REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)
#define T_COUNT(n) REG32(0x1F801100 + 16 * (n))
#define T_MODE(n) REG32(0x1F801104 + 16 * (n))
#define T_TARGET(n) REG32(0x1F801108 + 16 * (n))

#define FIRST_LBA 16u
#define LBA_SPAN 96u
#define RUN 8u
#define SPIN 4000000u

typedef struct ProofStatus {
  u32 magic; /* "PRFT" */
  u32 frames;
  u32 sectors;
  u32 sector_sum;
  u32 cd_errors;
  u32 t0, t1, t2;
  u32 pad;
} ProofStatus;
#define PROOF ((volatile ProofStatus*)0x801FF100)

static u32 sector_buf[512];
static int reading;
static u32 next_lba = FIRST_LBA;
static u32 run_left;

static int bcd(int v) { return ((v / 10) << 4) | (v % 10); }

static void cd_ack(void) {
  CD_STATUS = 1;
  CD_REG3 = 0x1F;
  CD_STATUS = 0;
}

/* The controller's pending interrupt type (0 none), its responses drained. */
static int cd_take_irq(void) {
  CD_STATUS = 1;
  const int t = CD_REG3 & 7;
  if (t) {
    for (int i = 0; (CD_STATUS & 0x20) && i < 16; ++i) (void)CD_REG1;
  }
  CD_STATUS = 0;
  return t;
}

static int cd_wait_irq(void) {
  for (u32 n = 0; n < SPIN; ++n) {
    const int t = cd_take_irq();
    if (t) return t;
  }
  return 0;
}

static int cd_command(int cmd, const u8* params, int n) {
  for (u32 w = 0; (CD_STATUS & 0x80) && w < SPIN; ++w) {
  }
  cd_ack();
  for (int i = 0; i < n; ++i) CD_REG2 = params[i];
  CD_REG1 = (u8)cmd;
  const int t = cd_wait_irq();
  cd_ack();
  return t;
}

static void cd_start_run(void) {
  const u32 a = next_lba + 150;
  const u8 loc[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
  if (cd_command(0x02, loc, 3) != 3 || cd_command(0x06, 0, 0) != 3) {
    PROOF->cd_errors = PROOF->cd_errors + 1;
    return;
  }
  reading = 1;
  run_left = RUN;
}

static void cd_stop_run(void) {
  reading = 0;
  if (cd_command(0x09, 0, 0) != 3 || cd_wait_irq() != 2) PROOF->cd_errors = PROOF->cd_errors + 1;
  cd_ack();
}

/* One sector, when the controller has one: through DMA channel 3. */
static void cd_poll(void) {
  if (!reading) return;
  const int t = cd_take_irq();
  if (!t) return;
  if (t != 1) {
    cd_ack();
    PROOF->cd_errors = PROOF->cd_errors + 1;
    cd_stop_run();
    return;
  }
  CD_STATUS = 0;
  CD_REG3 = 0x80; /* want data */
  DMA_MADR(3) = (u32)sector_buf;
  DMA_BCR(3) = 0x00010200u; /* one block of 512 words */
  DMA_CHCR(3) = 0x11000000u;
  for (u32 w = 0; (DMA_CHCR(3) & 0x01000000u) && w < SPIN; ++w) {
  }
  CD_REG3 = 0x00;
  cd_ack();
  u32 sum = PROOF->sector_sum;
  for (int i = 0; i < 512; ++i) sum = (sum << 1 | sum >> 31) ^ sector_buf[i];
  PROOF->sector_sum = sum;
  PROOF->sectors = PROOF->sectors + 1;
  if (++next_lba >= FIRST_LBA + LBA_SPAN) next_lba = FIRST_LBA;
  if (--run_left == 0) cd_stop_run();
}

int main(void) {
  PROOF->magic = 0x54465250u;
  PROOF->frames = 0;
  PROOF->sectors = 0;
  PROOF->sector_sum = 0;
  PROOF->cd_errors = 0;
  DPCR = DPCR | 0x08888888u;
  gfx_init();
  mdec_decode_picture();
  sound_init();
  T_TARGET(0) = 0x3000;
  T_MODE(0) = 0x0018; /* reset at the target, its interrupt flag raised there */
  T_MODE(1) = 0x0100; /* hblanks */
  T_MODE(2) = 0x0200; /* system clock / 8 */
  CD_STATUS = 1;
  CD_REG2 = 0x1F;
  cd_ack();
  const u8 mode = 0x80; /* double speed, 2048-byte sectors */
  cd_command(0x0E, &mode, 1);
  I_STAT = ~1u;
  I_MASK = 1;
  exit_critical();
  int x = 144, y = 160, angle = 0;
  for (u32 frame = 0;; ++frame) {
    if (!reading) cd_start_run();
    const u32 v = K_VSYNC_COUNT;
    while (K_VSYNC_COUNT == v) cd_poll();
    const u32 pad = pad_read(0) & 0xFFFF;
    PROOF->pad = pad;
    if (!(pad & 0x0020) && x < 288) x += 2;
    if (!(pad & 0x0040) && y < 208) y += 2;
    sound_tick(frame);
    const Sprite ball = {x, y};
    gfx_frame(angle, &ball, 1);
    angle += 24;
    PROOF->t0 = T_COUNT(0);
    PROOF->t1 = T_COUNT(1);
    PROOF->t2 = T_COUNT(2);
    PROOF->frames = frame + 1;
  }
}
