# Entry of every guest program: clear .bss, call main, and return main's
# result in $v0 to whoever jumped here (a loader or a test harness), so the
# program behaves like an ordinary function call.
        .set    noreorder
        .section .text.start, "ax"
        .globl  _start
        .ent    _start
_start:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $t0, _bss_start
        la      $t1, _bss_end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
        lw      $ra, 4($sp)
        jr      $ra
        addiu   $sp, $sp, 8
        .end    _start
