# The same patching loop run once through KSEG0 and once through KSEG1 (the
# uncached view of the same RAM): the second pass jumps into the uncached
# alias and runs, patches and returns from there. OUT[0]/OUT[1] hold the
# cached pass's sums, OUT[2]/OUT[3] the uncached one's, OUT[4] the address
# the uncached pass ran at (its return address from the JALR).
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $a0, 0x80180000
        jal     patch_loop
        nop
        la      $t0, patch_loop
        lui     $at, 0x2000
        or      $t0, $t0, $at           # the KSEG1 alias
        la      $a0, 0x80180008
        jalr    $t0
        nop
        lw      $ra, 4($sp)
        move    $v0, $zero
        jr      $ra
        addiu   $sp, $sp, 8

# Sums like interp_patch_loop into 0($a0) and 4($a0); the patch sites are
# found from where the code runs, so the uncached pass patches (and runs)
# its own alias.
patch_loop:
        move    $v1, $ra
        bal     here
        nop
here:   move    $t4, $ra                # where this code runs
        lui     $at, 0x8018
        sw      $t4, 16($at)
        addiu   $t8, $t4, slot - here
        addiu   $t4, $t4, site - here
        move    $t0, $zero
        move    $t1, $zero
        move    $t2, $zero
        li      $t3, 100
        lui     $t5, 0x2508
        lui     $t9, 0x2529
loop:
        or      $t6, $t5, $t2
        sw      $t6, 0($t4)
        sll     $t7, $t2, 1
        addu    $t7, $t7, $t2
        or      $t7, $t9, $t7
        sw      $t7, 0($t8)
site:   addiu   $t0, $t0, 0
        addiu   $t2, $t2, 1
        bne     $t2, $t3, loop
slot:   addiu   $t1, $t1, 0
        sw      $t0, 0($a0)
        sw      $t1, 4($a0)
        jr      $v1
        nop
