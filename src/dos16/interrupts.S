# SPDX-License-Identifier: MIT
# Calls out of the program through the vector table, far calls to a saved
# handler, and the interrupt entries of the program's own handlers. The
# program runs with CS = DS = ES = SS and owns the upper halves of the
# 32-bit registers; what it calls is 16-bit code that may change any of
# the 16-bit ones.

        .code16
        .text

# What a call out may still put on the program's stack before it changes to
# a stack of its own: the return frame, and the registers DOS keeps there.
# A handler of the program entered from another stack runs below that.
        OUT_RESERVE = 512
        FLAGS_ARITH = 0x08D5
        ISR_ENTRIES = 4
        ISR_ENTRY_SIZE = 4

# The registers of the real_regs at %ebp; BP and DS last.
.macro load_regs
        movw    14(%ebp), %es
        movw    0(%ebp), %ax
        movw    2(%ebp), %bx
        movw    4(%ebp), %cx
        movw    6(%ebp), %dx
        movw    8(%ebp), %si
        movw    10(%ebp), %di
        pushw   16(%ebp)
        movw    12(%ebp), %bp
        popw    %ds
.endm

# Keeps the caller's registers and r, and moves the point below which the
# program's handlers run, for what comes back through call_done.
.macro enter_call_out
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   real_out_esp
        movl    24(%esp), %ebp
        movl    28(%esp), %eax
        pushl   %ebp
        leal    -OUT_RESERVE(%esp), %ebx
        movl    %ebx, real_out_esp
.endm

# void real_int(real_regs* r, uint32_t n)
        .globl  real_int
real_int:
        enter_call_out
        movzbl  %al, %eax
        movw    $call_done, %bx
        cmpb    $0x25, %al
        je      1f
        cmpb    $0x26, %al
        jne     2f
1:      movw    $drop_flags, %bx
2:      pushfw                          # the program's flags, with the
        popw    %dx                     # arithmetic ones of *r: services
        andw    $~FLAGS_ARITH, %dx      # that report nothing in carry
        movw    18(%ebp), %cx           # leave it as it was
        andw    $FLAGS_ARITH, %cx
        orw     %cx, %dx
        pushw   %dx                     # FLAGS, CS and IP, as INT pushes them
        pushw   %cs
        pushw   %bx
        xorw    %cx, %cx
        movw    %cx, %fs
        pushl   %fs:(,%eax,4)           # the vector: offset, then segment
        load_regs
        cli
        lretw

# INT 25h and 26h return with RETF: the caller's flags are still there.
drop_flags:
        movzwl  %sp, %esp
        leal    2(%esp), %esp
        jmp     call_done

# void real_far_call(real_regs* r, uint32_t target)
        .globl  real_far_call
real_far_call:
        enter_call_out
        pushw   18(%ebp)                # the flags the handler's IRET takes
        pushw   %cs
        pushw   $call_done
        pushl   %eax                    # target: offset, then segment
        load_regs
        lretw

# Every register and the flags go back into *r. Neither the MOVZX nor the
# LEA above touches the flags.
call_done:
        movzwl  %sp, %esp
        pushfw
        pushw   %ds
        pushw   %es
        pushw   %bp
        pushw   %di
        pushw   %si
        pushw   %dx
        pushw   %cx
        pushw   %bx
        pushw   %ax
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movl    20(%esp), %edi
        movw    %sp, %si
        movw    $10, %cx
        cld
        rep movsw
        addl    $24, %esp
        popl    real_out_esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

# The interrupt entries: each pushes its number, then the common part.
        .globl  real_isr_entries
real_isr_entries:
        .irp    entry, 0, 1, 2, 3
        .byte   0x6a, \entry            # PUSH imm8
        .byte   0xeb, isr_common - . - 1    # JMP short; `.` is this byte
        .endr
        .if     . - real_isr_entries - ISR_ENTRIES * ISR_ENTRY_SIZE
        .error  "the interrupt entries are not ISR_ENTRY_SIZE apart"
        .endif

# The handler runs on the program's stack: where the interrupted code is,
# when that is the program's; else below the point where the program
# called out, or, outside a call, on the stack kept for that. A handler
# entered from another stack while this one runs goes below it in turn.
isr_common:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        cld
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, %dx
        movl    %esp, %ebx
        cmpw    %ax, %dx
        je      1f
        movw    %ax, %ss
        movl    real_out_esp, %esp
1:      pushw   %dx
        pushl   %ebx
        pushl   real_out_esp
        subl    $48, %esp               # the frame's copy, sizeof(isr_frame)
        movw    %sp, %di
        movw    %bx, %si
        movw    %dx, %ds
        movw    $24, %cx
        rep movsw
        movw    %ax, %ds
        leal    -OUT_RESERVE(%esp), %eax
        movl    %eax, real_out_esp
        movzwl  %sp, %eax
        pushl   %eax
        calll   real_isr
        addl    $4, %esp
        movw    %sp, %si
        movw    52(%esp), %di
        movw    56(%esp), %es
        movw    $24, %cx
        cld
        rep movsw
        addl    $48, %esp
        popl    real_out_esp
        popl    %ebx
        popw    %dx
        movw    %dx, %ss
        movl    %ebx, %esp
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        addw    $2, %sp                 # the entry's number
        iretw

        .data
        .globl  real_out_esp
        .balign 4
real_out_esp:
        .long   __isr_stack_top

        .section .note.GNU-stack, "", @progbits
