/* SPDX-License-Identifier: MIT */
/* A .COM: one segment, loaded at 100h after the PSP, code and data first,
   then the zeroed data, the stack of the program's interrupt handlers
   entered from another stack outside a call out, and the stack. The memory
   above the stack is given back to DOS at the start. Linked as ELF; the
   .COM is its loaded part. */
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 6144;
ISR_STACK_SIZE = 2048;

SECTIONS
{
    . = 0x100;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .init_array : { __init_array_start = .; KEEP(*(.init_array .init_array.* .ctors .ctors.*)) __init_array_end = .; }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    . = ALIGN(16);
    . += ISR_STACK_SIZE;
    __isr_stack_top = .;
    . += STACK_SIZE;
    __stack_top = .;
    __paragraphs_needed = (__stack_top + 15) / 16;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}

ASSERT(__init_array_start == __init_array_end, "the program's data must need no constructors: nothing runs them")
ASSERT(__stack_top <= 0xFFFE, "the program does not fit in one segment")
