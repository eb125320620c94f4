// SPDX-License-Identifier: MIT
// What the DOS kernel needs of a drive's file system: directories as
// numbered slots, files opened by slot, and files created with their
// contents committed at close. FAT volumes and host directories both serve
// it; the kernel keeps DOS's own rules (names, attribute masks, searches).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace pc {

// A name in directory form: 8 name and 3 extension bytes, blank padded.
using DirName = std::array<uint8_t, 11>;

struct DirEntry {
    DirName name{};   // as stored, except that a leading 05h reads as E5h
    uint8_t attrib = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t size = 0;
};

enum class Slot {
    entry,   // a live entry (file, directory or volume label)
    skip,    // a deleted or long-file-name entry
    end,     // no entry here or after it
};

// Results are DOS error codes (platform/dos.h), 0 on success.
class OpenFile {
public:
    // Destroyed without a successful commit, the file stays as it was
    // before it was created.
    virtual ~OpenFile() = default;
    virtual uint32_t size() const = 0;
    // Bytes read, or -1.
    virtual int read(uint32_t pos, uint8_t* buffer, uint32_t count) = 0;
    // Bytes taken: count, or fewer when the volume is full; -1 on error.
    virtual int write(uint32_t pos, const uint8_t* buffer, uint32_t count) = 0;
    // Makes the written contents the file's, with this time and date.
    virtual uint8_t commit(uint16_t time, uint16_t date) = 0;
};

// Directories are named by a 16-bit id, 0 for the root. On FAT the id is
// the directory's first cluster, the number DOS keeps in the find buffer.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // The verdict of the volume check made at the first access: 0 when the
    // volume can be used; later calls give the same verdict.
    virtual uint8_t check() = 0;
    // Why that verdict refuses the volume, where its boot record is to
    // blame and not a read of it; empty otherwise.
    virtual std::string check_failure() const { return {}; }
    virtual bool read_only() const = 0;
    // A FAT32 volume that passed its check: DOS 7.10 refuses INT 25h on
    // it and serves INT 21h 7305h instead. Any other file system says no.
    virtual bool is_fat32() { return false; }
    // The subdirectory `name` of `dir`.
    virtual uint8_t child_dir(uint16_t dir, const DirName& name, uint16_t& out) = 0;
    // Slot `index` of `dir`, in directory order.
    virtual uint8_t slot(uint16_t dir, uint16_t index, Slot& kind, DirEntry& out) = 0;
    // Opens the file in slot `index` of `dir` for reading.
    virtual uint8_t open(uint16_t dir, uint16_t index, std::unique_ptr<OpenFile>& out) = 0;
    // A new file `name` in `dir`, replacing the file in slot `existing`
    // (-1: none) when committed. `attrib`, `time` and `date` are stored.
    virtual uint8_t create(uint16_t dir, const DirName& name, int existing, uint8_t attrib, uint16_t time,
                           uint16_t date, std::unique_ptr<OpenFile>& out) = 0;
};

}   // namespace pc
