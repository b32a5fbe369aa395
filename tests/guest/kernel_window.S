# A piece of BIOS kernel as the ROM holds it, copied to RAM 0x1000 at boot.
# The BIOS rewrites the first four words after copying (a patch range); the
# kernel function after them is a body with translated code.
        .set    noreorder
        .text
patch:  nop
        nop
        nop
        nop
body:   addiu   $v0, $v0, 1
        addiu   $v1, $v1, 2
        jr      $ra
        nop
