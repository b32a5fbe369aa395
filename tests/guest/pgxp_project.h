/* The GTE step both triangle programs share: identity rotation, no
   translation, the screen centre with an eighth of a pixel and projection
   distance 300; V0 (-50, -40, 713), V1 (61, -33, 671) and V2 (9, 55, 820),
   whose projected positions all have a fractional part below one half,
   projected by RTPT; SXY0-2 stored by SWC2 at 0x801A0000. For an __asm__
   block with noreorder and noat set; it leaves $t0 and $t8 changed. */
#define PGXP_PROJECT_TRIANGLE_ASM \
  "  li    $t0, 0x1000\n" \
  "  ctc2  $t0, $0\n" \
  "  ctc2  $t0, $2\n" \
  "  ctc2  $t0, $4\n" \
  "  ctc2  $zero, $1\n" \
  "  ctc2  $zero, $3\n" \
  "  ctc2  $zero, $5\n" \
  "  ctc2  $zero, $6\n" \
  "  ctc2  $zero, $7\n" \
  "  li    $t0, 0x00A02000\n" \
  "  ctc2  $t0, $24\n" \
  "  li    $t0, 0x00780000\n" \
  "  ctc2  $t0, $25\n" \
  "  li    $t0, 300\n" \
  "  ctc2  $t0, $26\n" \
  "  li    $t0, 0xFFD8FFCE\n" \
  "  mtc2  $t0, $0\n" \
  "  li    $t0, 713\n" \
  "  mtc2  $t0, $1\n" \
  "  li    $t0, 0xFFDF003D\n" \
  "  mtc2  $t0, $2\n" \
  "  li    $t0, 671\n" \
  "  mtc2  $t0, $3\n" \
  "  li    $t0, 0x00370009\n" \
  "  mtc2  $t0, $4\n" \
  "  li    $t0, 820\n" \
  "  mtc2  $t0, $5\n" \
  "  nop\n" \
  "  nop\n" \
  "  .word 0x4A080030\n" /* RTPT */ \
  "  lui   $t8, 0x801A\n" \
  "  swc2  $12, 0($t8)\n" \
  "  swc2  $13, 4($t8)\n" \
  "  swc2  $14, 8($t8)\n"
