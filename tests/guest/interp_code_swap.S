# A loop that calls a function on a page of its own and keeps what each call
# answered: OUT[1 + i] for call i. The test overwrites the function's code
# by DMA while the loop runs; every call made after the transfer must run
# the new code.
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        lui     $s0, 0x8018
        li      $s1, 2000
        move    $s2, $zero
1:      jal     swapped_fn
        nop
        sw      $v0, 4($s0)
        addiu   $s2, $s2, 1
        bne     $s2, $s1, 1b
        addiu   $s0, $s0, 4
        lw      $ra, 4($sp)
        move    $v0, $zero
        jr      $ra
        addiu   $sp, $sp, 8

        .balign 4096
        .globl  swapped_fn
swapped_fn:
        ori     $v0, $zero, 1
        jr      $ra
        nop
