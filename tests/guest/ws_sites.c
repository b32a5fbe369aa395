/* Widescreen code sites as a 4:3 game writes them: a screen-width compare
   (SLTI 320), a signed x bound loaded with LUI and with ADDIU, a field-of-view
   angle loaded with ADDIU and a BLTZ screen cull whose delay slot compares
   with the screen width. Each site has a global label so the test can find
   its address in the ELF. Inputs at OUT[16], OUT[17]; results at OUT[0..4]. */
#define OUT ((volatile int*)0x80180000)

void ws_probe(void);

__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        ".globl ws_probe\n"
        "ws_probe:\n"
        "  lui   $t9, 0x8018\n"
        "  lw    $a0, 0x40($t9)\n"
        "  lw    $a1, 0x44($t9)\n"
        "  nop\n"
        ".globl ws_slti_site\n"
        "ws_slti_site:\n"
        "  slti  $v0, $a0, 320\n"
        "  sw    $v0, 0($t9)\n"
        ".globl ws_lui_site\n"
        "ws_lui_site:\n"
        "  lui   $v1, 160\n"
        "  sw    $v1, 4($t9)\n"
        ".globl ws_addiu_site\n"
        "ws_addiu_site:\n"
        "  addiu $t0, $zero, -160\n"
        "  sw    $t0, 8($t9)\n"
        ".globl ws_angle_site\n"
        "ws_angle_site:\n"
        "  addiu $t1, $zero, 512\n"
        "  sw    $t1, 12($t9)\n"
        "  addiu $t2, $zero, 0\n"
        ".globl ws_bltz_site\n"
        "ws_bltz_site:\n"
        "  bltz  $a1, 1f\n"
        "  slti  $t3, $a1, 320\n"
        "  addiu $t2, $zero, 1\n"
        "1:\n"
        "  sw    $t2, 16($t9)\n"
        "  slti  $t4, $a1, 224\n"
        "  jr    $ra\n"
        "  nop\n"
        ".set pop\n");

int main(void) {
  ws_probe();
  return 0;
}
