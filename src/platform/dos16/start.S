# The entry of the .COM: DOS jumps to 100h with CS = DS = ES = SS = the PSP
# and the program's block reaching to the segment at PSP:2.

        .code16
        .section .text.start, "ax"
        .globl  _start
_start:
        cld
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
        movw    $0x4000, %ax
        movw    $2, %bx
        movw    $no_memory_end - no_memory_text, %cx
        movw    $no_memory_text, %dx
        int     $0x21
        movw    $0x4C01, %ax
        int     $0x21
no_memory_text:
        .ascii  "Out of memory.\n"
no_memory_end:

        .section .note.GNU-stack, "", @progbits
