# Code that rewrites its own instructions while it runs: each pass of the
# loop stores a new immediate into an ADDIU two words ahead of the store (in
# the same straight run), and a new ADDIU into the loop branch's delay slot.
# The interpreter runs the word in RAM at each fetch, so every pass sees its
# own patch: OUT[0] = 0 + 1 + ... + 99, OUT[1] = 0 + 3 + ... + 297.
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        move    $t0, $zero              # the straight-run site's sum
        move    $t1, $zero              # the delay slot's sum
        move    $t2, $zero              # pass
        li      $t3, 100
        la      $t4, site
        la      $t8, slot
        lui     $t5, 0x2508             # addiu $t0, $t0, 0
        lui     $t9, 0x2529             # addiu $t1, $t1, 0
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
        lui     $at, 0x8018
        sw      $t0, 0($at)
        sw      $t1, 4($at)
        jr      $ra
        move    $v0, $zero
