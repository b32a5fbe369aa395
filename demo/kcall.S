# Kernel calls of the demo: jumps into the boot ROM's call tables, and the
# two critical-section system calls.
        .set    noreorder
        .text
        .macro  KCALL name, table, num
        .globl  \name
\name:
        li      $t2, \table
        jr      $t2
        li      $t1, \num
        .endm

        KCALL   k_open, 0xB0, 0x32
        KCALL   k_read, 0xB0, 0x34
        KCALL   k_close, 0xB0, 0x36
        KCALL   k_printf, 0xA0, 0x3F
        KCALL   k_memset, 0xA0, 0x2B
        KCALL   k_strlen, 0xA0, 0x1B

        .globl  enter_critical
enter_critical:
        li      $a0, 1
        syscall
        jr      $ra
        nop

        .globl  exit_critical
exit_critical:
        li      $a0, 2
        syscall
        jr      $ra
        nop
