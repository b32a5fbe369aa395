# Code shapes for the delay-slot test of overlay manifests: each label is
# the start of a range a test lists.
        .set noreorder
        .text
        .globl plain_fn
plain_fn:                       # a leaf: its JR's slot is a plain ALU op
        addiu   $v0, $a0, 1
        jr      $ra
        addu    $v0, $v0, $a1
        .globl branch_end
branch_end:                     # listed without its last word, the BEQ ends the range
        addiu   $t0, $zero, 3
        beq     $a0, $t0, plain_fn
        nop
        .globl jr_beq
jr_beq:                         # a JR whose delay slot holds another branch
        jr      $ra
        beq     $a0, $zero, plain_fn
        nop
        .globl likely_fn
likely_fn:                      # a branch-likely (MIPS II) word inside the range
        addiu   $t1, $zero, 1
        .set mips2
        beql    $a0, $t1, plain_fn
        nop
        .set mips1
        jr      $ra
        nop
        .globl cop_branch
cop_branch:                     # a coprocessor branch
        bc0f    plain_fn
        nop
        jr      $ra
        nop
