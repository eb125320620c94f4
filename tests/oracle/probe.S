# SPDX-License-Identifier: MIT
# A floppy boot sector, and one more sector of code after it, that report
# what the PC's BIOS says about hard disks 80h to 83h: INT 13h 08h, a list
# of one-sector INT 13h 02h reads by cylinder, head and sector for each
# disk, each with a CRC-32 of what the read left in the buffer, and a list
# of requests of the extensions (41h to 49h) for each disk; and first 41h
# and 48h on the floppy it booted from.
#
# Floppy sector 1 is this boot sector, sector 2 the rest of the code. The
# read lists are floppy sectors 3 to 6, one for each disk: byte 0 the
# number of entries (0 to 127), from byte 4 entries of 4 bytes: cylinder
# (word, little endian, bits 0-9 used), head, sector (bits 0-5 used).
#
# The lists of extended requests are floppy sectors 7 to 10: byte 0 the
# number of entries (0 to 31), from byte 16 entries of 16 bytes:
#   0 AH, 1 AL, 2 word: the packet's count (48h: the table's size),
#   4 qword: the packet's first sector, 12 flags (bit 0: fill the buffer
#   with the write pattern first, else with zeros).
# Each request goes with BX = 55AAh, CX = 0, DL the disk, DS:SI the packet
# at 0900h (48h: the table at 0A00h) whose buffer is 1000:0000. The write
# pattern's byte b of sector s of entry n is b ^ s ^ n ^ A5h (low bytes).
#
# Output on port E9h (QEMU's debug console), lowercase hex, one line each:
#   F ah al cf bxxx cxxx            41h on floppy 00h
#   G ah al cf bxxx cxxx            48h on floppy 00h
#   P dd ah ch cl dh dl cf          08h for disk dd
#   R dd nn ah al cf crc32          read nn of disk dd's list
#   X dd nn ah al cf bxxx cxxx cntx crc32
#                                   extended request nn of disk dd: the
#                                   packet's count after it, the CRC of the
#                                   buffer's first min(count, 128) sectors
#   T xx * 74                       after a 48h: its table
#   E                               done
# then a write to port F4h (isa-debug-exit) ends QEMU with status 1.
#
# crc32 is zlib's (reflected, EDB88320h), of the 512-byte buffer (zeroed
# before each read) for R lines.

        .code16
        .text
        .globl  _start

        .set    BUF, 0x0600
        .set    PACKET, 0x0900
        .set    TABLE, 0x0a00
        .set    TABLE_SIZE, 74
        .set    XSEG, 0x1000            # the extended requests' buffer
        .set    CUR_DISK, 0x0580        # the disk, list and entry at work
        .set    CUR_LIST, 0x0582
        .set    CUR_ENTRY, 0x0584
        .set    ANSWER_AX, 0x0586       # the last answer kept
        .set    ANSWER_BX, 0x0588
        .set    ANSWER_CX, 0x058a
        .set    ANSWER_FLAGS, 0x058c
        .set    LISTS, 0x8000
        .set    XLISTS, 0x8800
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

        # the rest of the code and the eight lists: floppy cylinder 0,
        # head 0, sectors 2-10
        movw    $0x0209, %ax
        movw    $0x0002, %cx
        xorw    %dx, %dx
        movw    $0x7e00, %bx
        int     $0x13
        jc      done
        call    floppy_ext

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
        call    ext_list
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
        movl    $0xffffffff, %eax
        call    crc_sector
        notl    %eax
        call    putcrc
        call    newline

        popw    %si
        popw    %bx
        incw    %bp
        jmp     next_entry
list_done:
        ret

# EAX updated with the 512 bytes at ES:SI; SI moves past them.
crc_sector:
        pushw   %bx
        pushw   %cx
        movw    $512, %cx
crc_byte:
        xorb    %es:(%si), %al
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
        popw    %cx
        popw    %bx
        ret

# " xxxxxxxx" of EAX
putcrc:
        pushw   %bx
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
        popw    %bx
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

# ---- floppy sector 2 ----

# AX as " xxxx"
putword_sp:
        pushw   %ax
        movb    %ah, %al
        call    puthex_sp
        popw    %ax
        jmp     puthex

# What a request left, kept: AX, BX, CX and the flags.
keep_answer:
        pushf
        movw    %ax, ANSWER_AX
        movw    %bx, ANSWER_BX
        movw    %cx, ANSWER_CX
        popw    ANSWER_FLAGS
        ret

# The answer kept, as " ah al cf bxxx cxxx".
put_answer:
        movb    ANSWER_AX+1, %al
        call    puthex_sp               # ah
        movb    ANSWER_AX, %al
        call    puthex_sp               # al
        movb    ANSWER_FLAGS, %al
        andb    $1, %al
        call    puthex_sp               # cf
        movw    ANSWER_BX, %ax
        call    putword_sp
        movw    ANSWER_CX, %ax
        jmp     putword_sp

# 41h and 48h on the floppy.
floppy_ext:
        movw    $0x4100, %ax
        movw    $0x55aa, %bx
        xorw    %cx, %cx
        xorw    %dx, %dx
        int     $0x13
        call    keep_answer
        movb    $'F', %al
        call    putc
        call    put_answer
        call    newline

        movw    $TABLE, %si
        movw    $TABLE_SIZE, (%si)
        movw    $0x4800, %ax
        movw    $0x55aa, %bx
        xorw    %cx, %cx
        xorw    %dx, %dx
        int     $0x13
        call    keep_answer
        movb    $'G', %al
        call    putc
        call    put_answer
        jmp     newline

# The extended requests of disk BL's list.
ext_list:
        pushw   %bx
        movb    %bl, CUR_DISK
        movzbw  %bl, %si
        subw    $0x80, %si
        shlw    $9, %si
        addw    $XLISTS, %si
        movw    %si, CUR_LIST
        xorw    %bp, %bp                # the entry's number
ext_next:
        movw    CUR_LIST, %si
        movw    %bp, %ax
        cmpb    (%si), %al
        jae     ext_end
        movw    %bp, %di
        shlw    $4, %di
        addw    %si, %di
        addw    $16, %di
        movw    %di, CUR_ENTRY

        # the buffer: the write pattern or zeros, over min(count, 128)
        # sectors; DI's low byte is the byte's number in its sector
        call    ext_sectors
        movb    12(%di), %dl
        andb    $1, %dl
        negb    %dl                     # FFh: the pattern; 00h: zeros
        movw    %bp, %bx
        xorb    $0xa5, %bl
        movw    $XSEG, %ax
        movw    %ax, %es
        xorw    %di, %di
        xorb    %dh, %dh                # the sector
ext_fill_sector:
        cmpb    %cl, %dh
        jae     ext_filled
ext_fill_byte:
        movw    %di, %ax
        xorb    %dh, %al
        xorb    %bl, %al
        andb    %dl, %al
        stosb
        testw   $0x1ff, %di
        jnz     ext_fill_byte
        incb    %dh
        jmp     ext_fill_sector
ext_filled:
        xorw    %ax, %ax
        movw    %ax, %es

        # the packet; for 48h the table, zeroed, its size from the entry
        movw    CUR_ENTRY, %di
        movw    $PACKET, %si
        movw    $16, (%si)
        movw    2(%di), %ax
        movw    %ax, 2(%si)
        movw    $0, 4(%si)
        movw    $XSEG, 6(%si)
        movl    4(%di), %eax
        movl    %eax, 8(%si)
        movl    8(%di), %eax
        movl    %eax, 12(%si)
        cmpb    $0x48, (%di)
        jne     ext_call
        movw    $TABLE, %di
        movw    $(TABLE_SIZE / 2), %cx
        xorw    %ax, %ax
        rep stosw
        movw    CUR_ENTRY, %di
        movw    2(%di), %ax
        movw    $TABLE, %si
        movw    %ax, (%si)
ext_call:
        movw    CUR_ENTRY, %di
        movb    (%di), %ah
        movb    1(%di), %al
        movw    $0x55aa, %bx
        xorw    %cx, %cx
        movb    CUR_DISK, %dl
        int     $0x13
        call    keep_answer

        movb    $'X', %al
        call    putc
        movb    CUR_DISK, %al
        call    puthex_sp               # dd
        movw    %bp, %ax
        call    puthex_sp               # nn
        call    put_answer
        movw    PACKET+2, %ax
        call    putword_sp              # the packet's count

        call    ext_sectors
        movw    $XSEG, %ax
        movw    %ax, %es
        xorw    %si, %si
        movl    $0xffffffff, %eax
        jcxz    ext_crc_done
ext_crc:
        call    crc_sector
        loop    ext_crc
ext_crc_done:
        notl    %eax
        call    putcrc
        xorw    %ax, %ax
        movw    %ax, %es
        call    newline

        movw    CUR_ENTRY, %di
        cmpb    $0x48, (%di)
        jne     ext_done
        movb    $'T', %al
        call    putc
        movw    $TABLE, %si
        movw    $TABLE_SIZE, %cx
ext_table:
        lodsb
        call    puthex_sp
        loop    ext_table
        call    newline
ext_done:
        incw    %bp
        jmp     ext_next
ext_end:
        popw    %bx
        ret

# CX: min(the count of the entry, 128) sectors, none for 48h; DI the entry.
ext_sectors:
        movw    CUR_ENTRY, %di
        xorw    %cx, %cx
        cmpb    $0x48, (%di)
        je      ext_sectors_done
        movw    2(%di), %cx
        cmpw    $128, %cx
        jbe     ext_sectors_done
        movw    $128, %cx
ext_sectors_done:
        ret

        .org    0x3fe
        .byte   0, 0
