# SPDX-License-Identifier: MIT
# A floppy boot sector that reports what the PC's BIOS says about hard
# disks 80h to 83h: INT 13h 08h, and a list of one-sector INT 13h 02h reads
# by cylinder, head and sector for each disk, each with a CRC-32 of what
# the read left in the buffer.
#
# The lists are floppy sectors 2 to 5, one for each disk: byte 0 the number
# of entries (0 to 127), from byte 4 entries of 4 bytes: cylinder (word,
# little endian, bits 0-9 used), head, sector (bits 0-5 used).
#
# Output on port E9h (QEMU's debug console), lowercase hex, one line each:
#   P dd ah ch cl dh dl cf          08h for disk dd
#   R dd nn ah al cf crc32          read nn of disk dd's list
#   E                               done
# then a write to port F4h (isa-debug-exit) ends QEMU with status 1.
#
# crc32 is zlib's (reflected, EDB88320h) over the 512-byte buffer, which is
# zeroed before each read.

        .code16
        .text
        .globl  _start

        .set    BUF, 0x0600
        .set    LISTS, 0x1000
        .set    DISKS, 4
        .set    DEBUGCON, 0xe9
        .set    DEBUG_EXIT, 0xf4

_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    $0x7c00, %sp
        sti
        ljmp    $0, $start2
start2:
        cld

        # the four lists: floppy cylinder 0, head 0, sectors 2-5
        movw    $0x0204, %ax
        movw    $0x0002, %cx
        xorw    %dx, %dx
        movw    $LISTS, %bx
        int     $0x13
        jc      done

        movb    $0x80, %bl              # the disk
next_disk:
        pushw   %bx
        movb    $0x08, %ah
        movb    %bl, %dl
        xorw    %di, %di
        int     $0x13
        pushf
        pushw   %dx
        pushw   %cx
        pushw   %ax
        movb    $'P', %al
        call    putc
        movb    %bl, %al
        call    puthex_sp               # dd
        popw    %ax
        movb    %ah, %al
        call    puthex_sp               # ah
        popw    %cx
        movb    %ch, %al
        call    puthex_sp
        movb    %cl, %al
        call    puthex_sp
        popw    %dx
        movb    %dh, %al
        call    puthex_sp
        movb    %dl, %al
        call    puthex_sp
        popw    %ax
        andb    $1, %al
        call    puthex_sp               # cf
        call    newline
        popw    %bx

        call    read_list
        incb    %bl
        cmpb    $(0x80 + DISKS), %bl
        jb      next_disk

done:
        movb    $'E', %al
        call    putc
        call    newline
        xorb    %al, %al
        outb    %al, $DEBUG_EXIT
hang:
        cli
        hlt
        jmp     hang

# The reads of disk BL's list.
read_list:
        movzbw  %bl, %si
        subw    $0x80, %si
        shlw    $9, %si
        addw    $LISTS, %si             # the list
        xorw    %bp, %bp                # the entry
next_entry:
        movw    %bp, %ax
        cmpb    (%si), %al
        jae     list_done

        pushw   %bx
        pushw   %si
        movw    $BUF, %di
        movw    $256, %cx
        xorw    %ax, %ax
        rep stosw

        movw    %bp, %di
        shlw    $2, %di
        addw    %si, %di
        addw    $4, %di
        movw    (%di), %ax              # cylinder
        movb    %al, %ch
        movb    %ah, %cl
        andb    $3, %cl
        shlb    $6, %cl
        movb    3(%di), %al
        andb    $0x3f, %al
        orb     %al, %cl
        movb    2(%di), %dh
        movb    %bl, %dl
        movw    $BUF, %bx
        movw    $0x0201, %ax
        int     $0x13
        pushf
        pushw   %ax

        movb    $'R', %al
        call    putc
        movw    %sp, %di
        movb    6(%di), %al             # the saved BX: the disk
        call    puthex_sp
        movw    %bp, %ax
        call    puthex_sp               # nn
        popw    %ax
        pushw   %ax
        movb    %ah, %al
        call    puthex_sp               # ah
        popw    %ax
        call    puthex_sp               # al
        popw    %ax
        andb    $1, %al
        call    puthex_sp               # cf

        movw    $BUF, %si
        movw    $512, %cx
        movl    $0xffffffff, %eax
crc_byte:
        xorb    (%si), %al
        incw    %si
        movb    $8, %bl
crc_bit:
        shrl    $1, %eax
        jnc     crc_skip
        xorl    $0xedb88320, %eax
crc_skip:
        decb    %bl
        jnz     crc_bit
        loop    crc_byte
        notl    %eax

        movl    %eax, %edx
        movb    $' ', %al
        call    putc
        movb    $4, %bl
crc_out:
        roll    $8, %edx
        movb    %dl, %al
        call    puthex
        decb    %bl
        jnz     crc_out
        call    newline

        popw    %si
        popw    %bx
        incw    %bp
        jmp     next_entry
list_done:
        ret

# AL as " xx"
puthex_sp:
        pushw   %ax
        movb    $' ', %al
        call    putc
        popw    %ax
# AL as "xx"
puthex:
        pushw   %ax
        shrb    $4, %al
        call    putnib
        popw    %ax
putnib:
        andb    $0x0f, %al
        addb    $'0', %al
        cmpb    $'9', %al
        jbe     putc
        addb    $('a' - '0' - 10), %al
putc:
        outb    %al, $DEBUGCON
        ret

newline:
        movb    $'\n', %al
        jmp     putc

        .org    0x1fe
        .byte   0x55, 0xaa
