# Reset, the exception entry and the kernel-call entries of the boot ROM.
#
# The exception handler saves every register in the kernel's save area, runs
# the C service routine on its own stack, and returns to EPC (moved past a
# SYSCALL by the service routine) with RFE in the jump's delay slot.
        .set    noreorder
        .set    noat

        .section .text.reset, "ax"
        .globl  _reset
_reset:
        lui     $t0, 0x0040             # BEV on until the RAM vector exists
        mtc0    $t0, $12
        nop
        mtc0    $zero, $13
        la      $sp, 0x8000FF00
        la      $t0, _rom_data          # copy the kernel's initialised data
        la      $t1, _data_start
        la      $t2, _data_end
1:      beq     $t1, $t2, 2f
        nop
        lw      $t3, 0($t0)
        addiu   $t0, $t0, 4
        sw      $t3, 0($t1)
        b       1b
        addiu   $t1, $t1, 4
2:      la      $t1, _bss_start
        la      $t2, _bss_end
3:      beq     $t1, $t2, 4f
        nop
        sw      $zero, 0($t1)
        b       3b
        addiu   $t1, $t1, 4
4:      jal     boot_main
        nop
5:      b       5b
        nop

        .section .text.bev, "ax"
bev_vector:
        la      $k0, exc_entry
        jr      $k0
        nop

        .text
# ---- exception entry ---------------------------------------------------
        .globl  exc_entry
exc_entry:
        la      $k0, k_exc_regs
        sw      $at, 4($k0)
        sw      $v0, 8($k0)
        sw      $v1, 12($k0)
        sw      $a0, 16($k0)
        sw      $a1, 20($k0)
        sw      $a2, 24($k0)
        sw      $a3, 28($k0)
        sw      $t0, 32($k0)
        sw      $t1, 36($k0)
        sw      $t2, 40($k0)
        sw      $t3, 44($k0)
        sw      $t4, 48($k0)
        sw      $t5, 52($k0)
        sw      $t6, 56($k0)
        sw      $t7, 60($k0)
        sw      $s0, 64($k0)
        sw      $s1, 68($k0)
        sw      $s2, 72($k0)
        sw      $s3, 76($k0)
        sw      $s4, 80($k0)
        sw      $s5, 84($k0)
        sw      $s6, 88($k0)
        sw      $s7, 92($k0)
        sw      $t8, 96($k0)
        sw      $t9, 100($k0)
        sw      $gp, 112($k0)
        sw      $sp, 116($k0)
        sw      $fp, 120($k0)
        sw      $ra, 124($k0)
        mfhi    $t0
        mflo    $t1
        sw      $t0, 128($k0)
        sw      $t1, 132($k0)
        mfc0    $a0, $13
        mfc0    $t0, $14
        nop
        sw      $t0, 136($k0)
        la      $sp, k_exc_stack + 2040
        jal     exc_service
        move    $a1, $k0
        .globl  exc_return
exc_return:
        la      $k0, k_exc_regs
        lw      $t0, 128($k0)
        lw      $t1, 132($k0)
        mthi    $t0
        mtlo    $t1
        lw      $at, 4($k0)
        lw      $v0, 8($k0)
        lw      $v1, 12($k0)
        lw      $a0, 16($k0)
        lw      $a1, 20($k0)
        lw      $a2, 24($k0)
        lw      $a3, 28($k0)
        lw      $t0, 32($k0)
        lw      $t1, 36($k0)
        lw      $t2, 40($k0)
        lw      $t3, 44($k0)
        lw      $t4, 48($k0)
        lw      $t5, 52($k0)
        lw      $t6, 56($k0)
        lw      $t7, 60($k0)
        lw      $s0, 64($k0)
        lw      $s1, 68($k0)
        lw      $s2, 72($k0)
        lw      $s3, 76($k0)
        lw      $s4, 80($k0)
        lw      $s5, 84($k0)
        lw      $s6, 88($k0)
        lw      $s7, 92($k0)
        lw      $t8, 96($k0)
        lw      $t9, 100($k0)
        lw      $gp, 112($k0)
        lw      $sp, 116($k0)
        lw      $fp, 120($k0)
        lw      $ra, 124($k0)
        lw      $k0, 136($k0)
        nop
        jr      $k0
        rfe

# ---- kernel-call tables --------------------------------------------------
# Callers jump to 0xA0, 0xB0 or 0xC0 with the function number in $t1; the
# stubs there jump here, and the function returns straight to the caller.
        .macro  CALL_ENTRY name, table, count
        .globl  \name
\name:
        sltiu   $t2, $t1, \count
        beqz    $t2, 1f
        sll     $t2, $t1, 2
        la      $t0, \table
        addu    $t0, $t0, $t2
        lw      $t0, 0($t0)
        nop
        jr      $t0
        nop
1:      la      $t0, k_call_unknown
        jr      $t0
        nop
        .endm

        CALL_ENTRY a0_entry, k_table_a0, 0xC0
        CALL_ENTRY b0_entry, k_table_b0, 0x60
        CALL_ENTRY c0_entry, k_table_c0, 0x20

# ---- setjmp / longjmp (A0:13, A0:14) and ReturnFromException (B0:17) -----
        .globl  k_setjmp
k_setjmp:
        sw      $ra, 0($a0)
        sw      $sp, 4($a0)
        sw      $fp, 8($a0)
        sw      $s0, 12($a0)
        sw      $s1, 16($a0)
        sw      $s2, 20($a0)
        sw      $s3, 24($a0)
        sw      $s4, 28($a0)
        sw      $s5, 32($a0)
        sw      $s6, 36($a0)
        sw      $s7, 40($a0)
        sw      $gp, 44($a0)
        jr      $ra
        move    $v0, $zero

        .globl  k_longjmp
k_longjmp:
        lw      $ra, 0($a0)
        lw      $sp, 4($a0)
        lw      $fp, 8($a0)
        lw      $s0, 12($a0)
        lw      $s1, 16($a0)
        lw      $s2, 20($a0)
        lw      $s3, 24($a0)
        lw      $s4, 28($a0)
        lw      $s5, 32($a0)
        lw      $s6, 36($a0)
        lw      $s7, 40($a0)
        lw      $gp, 44($a0)
        jr      $ra
        move    $v0, $a1

        .globl  k_return_from_exception
k_return_from_exception:
        la      $t0, exc_return
        jr      $t0
        nop

# Enters a loaded program: a0 entry, a1 stack, a2 gp. The program's return
# lands in boot_program_returned.
        .globl  k_enter_program
k_enter_program:
        move    $sp, $a1
        move    $fp, $a1
        move    $gp, $a2
        la      $ra, k_program_exit
        jr      $a0
        nop

# A program that returns lands here with its result in $v0.
k_program_exit:
        la      $t0, boot_program_returned
        jr      $t0
        move    $a0, $v0
