// SPDX-License-Identifier: MIT
// The numbers of the PC that both the program and the emulated machine
// speak: sector size, interrupt vectors, BIOS functions and statuses, DOS
// errors, attributes and the find buffer, the partition table.
#pragma once

#include <stdint.h>

enum { SECTOR_SIZE = 512 };

// Interrupt vectors.
enum : uint8_t {
    INT_DISK = 0x13,
    INT_KEYBOARD = 0x16,
    INT_CTRL_BREAK = 0x1B,
    INT_DOS = 0x21,
    INT_TERMINATE = 0x22,   // the terminate address DOS jumps to when a program ends
    INT_ABS_READ = 0x25,
};

// INT 13h functions (AH).
enum : uint8_t {
    BIOS_RESET = 0x00,
    BIOS_READ = 0x02,
    BIOS_WRITE = 0x03,
    BIOS_PARAMS = 0x08,
    // The extensions: 41h asks whether a drive has them (BX = 55AAh in,
    // AA55h back, CX the subsets, AH the version).
    BIOS_EXT_CHECK = 0x41,
    BIOS_EXT_READ = 0x42,   // by sector number, from the disk address packet at DS:SI
    BIOS_EXT_WRITE = 0x43,
    BIOS_EXT_VERIFY = 0x44,
    BIOS_EXT_LOCK = 0x45,
    BIOS_EXT_EJECT = 0x46,
    BIOS_EXT_SEEK = 0x47,
    BIOS_EXT_PARAMS = 0x48,   // the drive's parameters, into the buffer at DS:SI
    BIOS_EXT_MEDIA_CHANGED = 0x49,
};

// INT 13h 41h.
enum : uint16_t { EXT_CHECK_ASKED = 0x55AA, EXT_CHECK_ANSWER = 0xAA55 };
// Its subsets in CX: 42h-44h, 47h and 48h; 45h, 46h, 48h and 49h; 48h's
// enhanced parameters.
enum : uint16_t { EXT_SUBSET_ACCESS = 0x01, EXT_SUBSET_REMOVABLE = 0x02, EXT_SUBSET_EDD = 0x04 };

// The disk address packet of INT 13h 42h, 43h, 44h and 47h: its size, the
// count (word), the buffer's far pointer, the first sector (qword).
enum { DAP_COUNT = 2, DAP_BUFFER = 4, DAP_LBA = 8, DAP_SIZE = 16 };

// INT 13h status codes (AH).
enum : uint8_t {
    BIOS_OK = 0x00,
    BIOS_BAD_REQUEST = 0x01,
    BIOS_WRITE_PROTECTED = 0x03,
    BIOS_SECTOR_NOT_FOUND = 0x04,
    BIOS_DMA_BOUNDARY = 0x09,   // a transfer of more than 64 KiB
    BIOS_BAD_TRACK = 0x0C,      // the drive refused the sectors
    BIOS_BAD_SECTOR = 0x10,
    BIOS_CONTROLLER_FAILED = 0x20,
    BIOS_SEEK_FAILED = 0x40,
    BIOS_NOT_READY = 0x80,   // timeout: no disk, or the image is held elsewhere
    BIOS_NOT_REMOVABLE = 0xB2,
    BIOS_WRITE_FAULT = 0xCC,
};

// BIOS drive numbers: floppies from 00h, hard disks from 80h. Bit 7 marks a
// hard disk, the low four bits its number.
enum : uint8_t { FIRST_HARD_DISK = 0x80, HARD_DISK_BIT = 0x80, HARD_DISK_NUMBER_BITS = 0x0F };

// CL of an INT 13h request, and of the 08h answer: the sector in bits 0-5,
// cylinder bits 8-9 in bits 6-7.
enum : uint8_t { CL_SECTOR_BITS = 0x3F, CL_CYLINDER_BITS = 0xC0 };

// INT 16h functions (AH).
enum : uint8_t {
    KEY_WAIT = 0x00,
    KEY_PEEK = 0x01,
};

// INT 21h functions (AH) the program calls.
enum : uint8_t {
    DOS_SELECT_DRIVE = 0x0E,
    DOS_GET_DRIVE = 0x19,
    DOS_SET_DTA = 0x1A,
    DOS_SET_VECTOR = 0x25,
    DOS_GET_DTA = 0x2F,
    DOS_GET_VERSION = 0x30,
    DOS_BOOT_DRIVE = 0x33,   // with AL = 05h
    DOS_GET_VECTOR = 0x35,
    DOS_CREATE = 0x3C,
    DOS_OPEN = 0x3D,
    DOS_CLOSE = 0x3E,
    DOS_READ = 0x3F,
    DOS_WRITE = 0x40,
    DOS_ATTRIBUTES = 0x43,   // with AL = 00h: get, into CX
    DOS_IOCTL = 0x44,        // with AL = 00h: a handle's device information, into DX
    DOS_ALLOCATE = 0x48,     // BX paragraphs; AX the block's segment
    DOS_RESIZE = 0x4A,       // ES the block, BX its new size in paragraphs
    DOS_EXIT = 0x4C,
    DOS_FIND_FIRST = 0x4E,
    DOS_FIND_NEXT = 0x4F,
    DOS_FILE_TIME = 0x57,   // with AL = 00h: get
    DOS_TRUENAME = 0x60,
    DOS_FAT32 = 0x73,   // DOS 7.10: with AL = 05h, the extended absolute read and write
};

// INT 25h's error for an old-form read of a drive of more than 65535
// sectors, and from DOS 7.10 for any read of a FAT32 drive.
enum : uint16_t { ABS_UNKNOWN_MEDIA = 0x0207 };

// INT 21h 7305h: CX = FFFFh, DL the drive (1 = A), SI the mode, DS:BX
// INT 25h's packet. SI bit 0 is a write, bits 13-14 what a write holds.
enum : uint8_t { DOS_FAT32_ABSOLUTE = 0x05 };
enum : uint16_t { ABSOLUTE_READ = 0x0000, ABSOLUTE_WRITE = 0x0001, ABSOLUTE_MODE_BITS = 0x6001 };

// Bits of the device information of INT 21h 4400h. A handle of a file has
// the character-device bit clear.
enum : uint16_t { DEVICE_CONSOLE_INPUT = 0x01, DEVICE_CONSOLE_OUTPUT = 0x02, DEVICE_CHARACTER = 0x80 };

// DOS error codes.
enum : uint8_t {
    DOS_OK = 0x00,
    DOS_INVALID_FUNCTION = 0x01,
    DOS_FILE_NOT_FOUND = 0x02,
    DOS_PATH_NOT_FOUND = 0x03,
    DOS_TOO_MANY_FILES = 0x04,
    DOS_ACCESS_DENIED = 0x05,
    DOS_INVALID_HANDLE = 0x06,
    DOS_NO_MEMORY = 0x08,
    DOS_BAD_BLOCK = 0x09,
    DOS_INVALID_DRIVE = 0x0F,
    DOS_NO_MORE_FILES = 0x12,
    DOS_WRITE_PROTECTED = 0x13,
    DOS_READ_FAULT = 0x1E,
    DOS_GENERAL_FAILURE = 0x1F,
};

// Attribute bits.
enum : uint8_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
    ATTR_BITS = 0x3F,   // the six bits DOS defines
    // A long file name's slot carries all four low bits.
    ATTR_LONG_NAME = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME,
    // What a search for files asks for: every file, hidden and system ones
    // included, but no directory and no label.
    ATTR_ANY_FILE = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE,
};

// Find buffer layout (43 bytes at the DTA).
enum {
    FIND_RESERVED = 0,   // 21 bytes of search state kept by DOS
    FIND_ATTRIB = 21,
    FIND_TIME = 22,
    FIND_DATE = 24,
    FIND_SIZE = 26,
    FIND_NAME = 30,   // NUL-terminated NAME.EXT
    FIND_NAME_SIZE = 13,
    FIND_BUFFER_SIZE = 43,
};

// The partition table of a master boot record.
enum {
    MBR_TABLE = 0x1BE,
    MBR_ENTRY_SIZE = 16,
    MBR_ENTRIES = 4,
    MBR_SIGNATURE = 0x1FE,   // 55h AAh
    PART_BOOT_FLAG = 0,
    PART_START_HEAD = 1,
    PART_START_SECTOR = 2,   // bits 0-5; bits 6-7 are cylinder bits 8-9
    PART_START_CYLINDER = 3,
    PART_TYPE = 4,
    PART_END_HEAD = 5,
    PART_END_SECTOR = 6,
    PART_END_CYLINDER = 7,
    PART_START_LBA = 8,
    PART_SECTORS = 12,
};

// Partition types: the FAT volumes DOS gives a letter, and the extended
// partitions that hold logical drives.
enum : uint8_t {
    PART_FAT12 = 0x01,
    PART_FAT16_SMALL = 0x04,   // below 32 MiB
    PART_EXTENDED = 0x05,
    PART_FAT16 = 0x06,
    PART_FAT32 = 0x0B,
    PART_FAT32_LBA = 0x0C,
    PART_FAT16_LBA = 0x0E,
    PART_EXTENDED_LBA = 0x0F,
};
