# SPDX-License-Identifier: MIT
# The entry of the .COM: DOS jumps to 100h with CS = DS = ES = SS = the PSP
# and the program's block reaching to the segment at PSP:2.

        .code16
        .section .text.start, "ax"
        .globl  _start
_start:
        cld
# A 386 first, in instructions an 8086 has. An 8086 keeps bits 12-15 of
# FLAGS set; on a 286 an instruction of the 386 raises exception 6, whose
# vector points to no_386 meanwhile.
        pushfw
        popw    %ax
        andw    $0x0FFF, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      no_386
        movw    $0x3506, %ax
        int     $0x21
        movw    %es, saved_int6 + 2
        movw    %bx, saved_int6
        movw    $0x2506, %ax
        movw    $on_286, %dx
        int     $0x21
        .byte   0x66, 0x89, 0xC0        # MOV EAX, EAX
        call    restore_int6
        pushw   %cs
        popw    %es
        movw    %cs, %ax
        movw    2, %dx
        subw    %ax, %dx
        cmpw    $__paragraphs_needed, %dx
        jb      no_memory
        movl    $__stack_top, %esp
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   runtime_start
no_memory:
        movw    $no_memory_end - no_memory_text, %cx
        movw    $no_memory_text, %dx
        jmp     refuse
on_286:
        pushw   %cs
        popw    %ds
        call    restore_int6
no_386:
        movw    $no_386_end - no_386_text, %cx
        movw    $no_386_text, %dx
# The text at DX, CX bytes long, on the error stream, then exit status 1.
refuse:
        movw    $0x4000, %ax
        movw    $2, %bx
        int     $0x21
        movw    $0x4C01, %ax
        int     $0x21
restore_int6:
        pushw   %ds
        movw    $0x2506, %ax
        ldsw    saved_int6, %dx
        int     $0x21
        popw    %ds
        ret
saved_int6:
        .word   0, 0
no_memory_text:
        .ascii  "Out of memory.\n"
no_memory_end:
no_386_text:
        .ascii  "This program requires a 386 processor or higher.\n"
no_386_end:

        .section .note.GNU-stack, "", @progbits
