; SPDX-License-Identifier: MIT
; QUIT.COM: ends QEMU through its isa-debug-exit device at port F4h, which
; makes QEMU exit with status (AL * 2) + 1: 1 here.
        org     100h
        xor     al, al
        out     0F4h, al
        cli
halt:   hlt
        jmp     halt
