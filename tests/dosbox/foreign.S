# SPDX-License-Identifier: MIT
# An INT 13h made as DOS makes it: from a stack and with a buffer in a
# segment that is not the program's; and, as a disk cache may make it from
# a timer interrupt, while the program itself is not calling out.
# uint32_t foreign_int13(uint32_t seg, uint32_t ax, uint32_t cx, uint32_t dx)
# gives FLAGS in the high word and AX in the low word; the stack and the
# buffer are at seg:0400. Every request starts with the same flags.
        .code16
        .text
        .globl  foreign_int13
foreign_int13:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %esi
        movl    24(%esp), %eax
        movl    28(%esp), %ecx
        movl    32(%esp), %edx
        movl    %esp, saved_esp
        movw    %ss, saved_ss
        movw    %si, %ss
        movl    $0x400, %esp
        movw    %si, %es
        movw    $0x400, %bx
        pushw   $0x0216                 # IF, AF and PF set: the same flags
        popfw                           # into every request
        int     $0x13
        pushfw
        popw    %si
        movw    %cs:saved_ss, %ss
        movl    %cs:saved_esp, %esp
        pushw   %ss
        popw    %es
        movzwl  %ax, %eax
        shll    $16, %esi
        orl     %esi, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

        .data
saved_esp:
        .long   0
saved_ss:
        .word   0
        .section .note.GNU-stack, "", @progbits
