# The game library's vertical-blank counter query as the game carries it,
# reduced to the mode -1 path: the library's variables live on the page
# 0x80090000 (GPUSTAT register address at +0x10, root counter 1 register
# address at +0x14, the cached root counter 1 value at +0x18, the counter at
# +0x1C). Linked at a 16-byte-aligned address.
        .set    noreorder
        .set    noat
        .text
        .globl  vsync_query
vsync_query:
        lui     $v0, 0x8009             # F+0
        lw      $v0, 0x10($v0)          # GPUSTAT register address
        lui     $v1, 0x8009
        lw      $v1, 0x14($v1)          # root counter 1 register address
        addiu   $sp, $sp, -32           # F+16
        sw      $ra, 24($sp)
        sw      $s1, 20($sp)
        sw      $s0, 16($sp)
        lw      $s0, 0($v0)             # F+32: GPUSTAT
        lw      $v0, 0($v1)             # root counter 1
        lui     $v1, 0x8009
        lw      $v1, 0x18($v1)          # cached root counter 1
        nop                             # F+48
        subu    $v0, $v0, $v1
        bltz    $a0, mode_counter
        andi    $s1, $v0, 0xffff
mode_counter:
        lui     $v0, 0x8009             # F+64
        lw      $v0, 0x1c($v0)          # the counter
        j       done
        nop
        .fill   56, 4, 0                # the waiting modes, not taken here
done:
        lw      $ra, 24($sp)            # F+304
        lw      $s1, 20($sp)
        lw      $s0, 16($sp)
        addiu   $sp, $sp, 32
        jr      $ra                     # F+320
        nop
