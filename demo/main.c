/* Demo program of the tarnwheel project: a spinning textured and Gouraud
   cube made with the GTE and drawn through an ordering table by linked-list
   DMA, a sprite for each of two players that their pad moves (player 2's
   shown while a pad answers on port 2), a picture decoded by the MDEC, a
   looping ADPCM voice with reverb, a file read from the disc after boot, a
   save written to the memory card and two code overlays read by CD-ROM DMA
   in turn to one address and called every frame. What it prints it also
   shows at the bottom of the screen. */
#include "demo.h"

static u8 file_buf[8192];
/* A status line being formatted. */
static char line[96];

static u32 crc32(const u8* p, u32 n) {
  u32 c = 0xFFFFFFFFu;
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

static void read_level(void) {
  const int fd = k_open("cdrom:\\DATA\\LEVEL.DAT;1", 1);
  if (fd < 0) {
    say("demo: LEVEL.DAT not found\n");
    STATUS->errors = STATUS->errors + 1;
    return;
  }
  /* Two reads: a partial sector first, then the rest. */
  int n = k_read(fd, file_buf, 1000);
  if (n == 1000) {
    const int m = k_read(fd, file_buf + 1000, sizeof file_buf - 1000);
    if (m > 0) n += m;
  }
  k_close(fd);
  STATUS->file_size = (u32)n;
  STATUS->file_crc = crc32(file_buf, (u32)n);
  format_line(line, "demo: LEVEL.DAT %d bytes, crc %x\n", n, STATUS->file_crc);
  say(line);
}

/* A save on the memory card: block 1's first frame, then its directory
   frame (in use, first block, one block long, the demo's file name). */
static void save_to_card(void) {
  static u8 frame[128];
  static const char title[] = "SCTARNWHEEL DEMO SAVE";
  for (int i = 0; i < 128; ++i) frame[i] = 0;
  for (int i = 0; title[i]; ++i) frame[i] = (u8)title[i];
  frame[64] = (u8)(STATUS->file_crc & 0xFF);
  int end = card_write(64, frame);
  for (int i = 0; i < 128; ++i) frame[i] = 0;
  frame[0] = 0x51;
  frame[5] = 0x20; /* 8192 bytes */
  frame[8] = 0xFF;
  frame[9] = 0xFF;
  static const char name[] = "BATWDM-00001DEMO";
  for (int i = 0; name[i]; ++i) frame[10 + i] = (u8)name[i];
  u8 x = 0;
  for (int i = 0; i < 127; ++i) x ^= frame[i];
  frame[127] = x;
  if (end == 'G') end = card_write(1, frame);
  STATUS->card = (u32)end;
  format_line(line, "demo: memory card write %s\n", end == 'G' ? "done" : "failed");
  say(line);
}

/* The two overlay files' places on the disc. */
static u32 ovl_lba[2], ovl_size[2];

static void find_overlays(void) {
  static const char* const names[2] = {"OVL_A.BIN", "OVL_B.BIN"};
  for (int i = 0; i < 2; ++i) {
    if (overlay_locate(names[i], &ovl_lba[i], &ovl_size[i]) || ovl_size[i] == 0 || ovl_size[i] > 0x8000) {
      format_line(line, "demo: %s not found\n", names[i]);
      say(line);
      STATUS->errors = STATUS->errors + 1;
      ovl_size[i] = 0;
    }
  }
}

/* From frame 128 on, every 64 frames the other overlay replaces the one in
   place (the read holds the frame loop up for a few frames); the files are
   looked up on the first read. */
static void overlay_frame(u32 frame) {
  if (frame == 128) find_overlays();
  if (frame >= 128 && ((frame - 128) & 63) == 0) {
    const int which = (int)(((frame - 128) >> 6) & 1);
    STATUS->ovl_which = 0;
    if (ovl_size[which] && overlay_read(ovl_lba[which], ovl_size[which], (void*)OVERLAY_BASE) == 0) {
      STATUS->ovl_which = (u32)which + 1;
      STATUS->ovl_loads = STATUS->ovl_loads + 1;
    } else {
      STATUS->errors = STATUS->errors + 1;
    }
  }
  if (STATUS->ovl_which) STATUS->ovl_value = ((u32(*)(u32, u32))OVERLAY_BASE)(frame, STATUS->ovl_value);
}

/* A sprite moved two pixels a frame by the pad's directions (active low),
   kept on screen. One instruction tests the right edge for every player:
   the game.toml's widescreen table names it. */
static void __attribute__((noinline)) move_sprite(u32 pad, Sprite* s) {
  if (!(pad & 0x0020) && s->x < 288) s->x += 2; /* right */
  if (!(pad & 0x0080) && s->x > 0) s->x -= 2;   /* left */
  if (!(pad & 0x0010) && s->y > 0) s->y -= 2;   /* up */
  if (!(pad & 0x0040) && s->y < 208) s->y += 2; /* down */
}

static void wait_vsync(void) {
  const u32 v = K_VSYNC_COUNT;
  while (K_VSYNC_COUNT == v) {
  }
}

int main(void) {
  STATUS->magic = 0x4D445754u; /* "TWDM" */
  STATUS->frames = 0;
  STATUS->errors = 0;
  STATUS->ovl_value = 0;
  STATUS->ovl_loads = 0;
  STATUS->ovl_which = 0;
  say("demo: start\n");
  DPCR = DPCR | 0x08888888u;
  gfx_init();
  STATUS->stage = 2;
  STATUS->mdec_words = mdec_decode_picture();
  STATUS->stage = 3;
  sound_init();
  STATUS->stage = 4;
  read_level();
  save_to_card();
  STATUS->stage = 5;
  /* Vblank interrupts on: the boot ROM's handler counts them. */
  I_STAT = ~1u;
  I_MASK = 1;
  exit_critical();
  STATUS->stage = 6;
  Sprite sprite[2] = {{144, 160}, {176, 160}};
  int angle = 0;
  u32 pad2 = PAD_ABSENT | 0xFFFF;
  for (u32 frame = 0;; ++frame) {
    wait_vsync();
    const u32 pad = pad_read(0);
    STATUS->pad = pad & 0xFFFF;
    move_sprite(pad, &sprite[0]);
    move_sprite(pad2, &sprite[1]);
    STATUS->obj_x = sprite[0].x;
    STATUS->obj_y = sprite[0].y;
    STATUS->obj2_x = sprite[1].x;
    STATUS->obj2_y = sprite[1].y;
    sound_tick(frame);
    gfx_frame(angle, sprite, pad2 & PAD_ABSENT ? 1 : 2);
    overlay_frame(frame);
    angle += 24;
    STATUS->frames = frame + 1;
    /* Pad 2 once the frame's work is done (a missing pad costs the wait
       for an acknowledge that never comes): its answer moves player 2's
       sprite in the next frame. */
    pad2 = pad_read(1);
    STATUS->pad2 = pad2;
  }
}
