// SPDX-License-Identifier: MIT
#include <stddef.h>
#include <string.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/state.h"
#include "record/check_record.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = (uint8_t)gen();
    return bytes;
}

check_record random_record(unsigned seed) {
    check_record rec;
    auto bytes = random_bytes(sizeof rec, seed);
    memcpy(&rec, bytes.data(), sizeof rec);
    return rec;
}

TEST(WordChecksum, WorkedExamples) {
    std::string pairs;
    for (int i = 0; i < 17; ++i) pairs += std::string("\x01\x00", 2);
    struct Case {
        std::string bytes;
        uint32_t sum;
    } cases[] = {
        {"abc", 0x6261}, {"ab", 0x6261}, {"abcd", 0x12B27}, {pairs, 0x10000}, {"", 0}, {"a", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(word_checksum(c.bytes.data(), (uint16_t)c.bytes.size()), c.sum)
            << "bytes: " << c.bytes.size();
}

TEST(WordChecksum, LargestCountDoesNotWrap) {
    std::vector<uint8_t> ones(65535, 0xFF);
    EXPECT_EQ(word_checksum(ones.data(), 65535), 32767u * 0xFFFFu);
}

TEST(WordChecksum, PiecesOfEvenLengthGiveTheSumOfOneCall) {
    auto data = random_bytes(65535, 7);
    uint32_t whole = word_checksum(data.data(), (uint16_t)data.size());
    for (uint32_t piece : {2u, 30u, 32u, 1000u, 61440u}) {
        uint32_t sum = 0;
        for (uint32_t offset = 0; offset < data.size(); offset += piece) {
            uint32_t n = std::min<uint32_t>(piece, (uint32_t)data.size() - offset);
            sum = word_checksum_from(sum, offset, data.data() + offset, (uint16_t)n);
        }
        EXPECT_EQ(sum, whole) << "pieces of " << piece;
    }
}

// Word k of the data rotated left by k mod 16, summed: the definition, word
// by word, against the sum taken in rounds of 16 words.
TEST(WordChecksum, MatchesItsDefinitionFromEveryStartForEveryLength) {
    auto data = random_bytes(200, 3);
    for (uint32_t start = 0; start < 40; start += 2) {
        for (uint16_t length = 0; length <= 130; ++length) {
            uint32_t expected = 5;
            for (uint32_t k = 0; k < length / 2u; ++k) {
                const unsigned w = data[2 * k] | data[2 * k + 1] << 8, r = (start / 2 + k) % 16;
                expected += uint16_t(w << r | w >> (16 - r));
            }
            ASSERT_EQ(word_checksum_from(5, start, data.data(), length), expected) << start << " " << length;
        }
    }
}

// The sum the Linux build takes with vector code against the plain code a
// real DOS runs: any length, any alignment of the buffer, any start in the
// data, and words at both ends of their range, which the vector form's
// bias must carry.
TEST(WordChecksum, FastFormEqualsThePlainCode) {
    const size_t size = 65535 + 64;
    std::vector<uint8_t> highest(size, 0xFF), sign(size, 0);
    for (size_t i = 1; i < size; i += 2) sign[i] = 0x80;
    const std::vector<uint8_t> random = random_bytes(size, 5);
    const std::vector<uint8_t>* kinds[] = {&highest, &sign, &random};
    std::mt19937 gen(11);
    for (const std::vector<uint8_t>* data : kinds) {
        for (unsigned n = 0; n < 600; ++n) {
            const size_t align = gen() % 64;
            // Every short length, then any up to the largest.
            const uint16_t length = uint16_t(n < 200 ? n : gen() % 65536);
            const uint32_t offset = 2 * (gen() % 64), start = gen();
            const uint8_t* p = data->data() + align;
            ASSERT_EQ(word_checksum_from(start, offset, p, length),
                      word_checksum_plain(start, offset, p, length))
                << "length " << length << ", alignment " << align << ", offset " << offset;
        }
    }
}

TEST(Record, AllZeroRecordSealsToZero) {
    check_record rec{};
    seal_record(&rec);
    EXPECT_EQ(get32(rec.record_sum), 0u);
    EXPECT_EQ(verify_record(&rec), 1);
}

TEST(Record, SealedRecordVerifiesAndStaysAsItWas) {
    check_record rec = random_record(1);
    seal_record(&rec);
    check_record copy = rec;
    EXPECT_EQ(verify_record(&rec), 1);
    EXPECT_EQ(memcmp(&rec, &copy, sizeof rec), 0);
}

// The emergency scan sums each sector once, whatever record it belongs to,
// many sectors in one call.
TEST(Record, SumOfItsSectorsTakenAloneIsTheSumASealStores) {
    for (unsigned seed = 10; seed < 20; ++seed) {
        check_record rec = random_record(seed);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&rec);
        uint32_t sums[RECORD_SECTORS], sectors = 0;
        sector_sums(far_block(&rec), RECORD_SECTORS, sums);
        for (unsigned s = 0; s < RECORD_SECTORS; ++s) {
            EXPECT_EQ(sums[s], word_checksum_plain(0, 0, bytes + s * SECTOR_SIZE, SECTOR_SIZE));
            sectors += sums[s];
        }
        const uint32_t from_sectors = record_sum_of(sectors, rec.record_sum);
        seal_record(&rec);
        EXPECT_EQ(from_sectors, get32(rec.record_sum)) << "seed " << seed;
    }
}

// A scan's window of sectors, summed several at a time on the emulated PC:
// every count a track and its carry can have, with words at both ends of
// their range, each sum the plain code's.
TEST(Record, SectorSumsOfAWindowEqualThePlainCode) {
    const uint16_t MOST = 2 + 63;
    const size_t size = size_t(MOST) * SECTOR_SIZE;
    std::vector<uint8_t> highest(size, 0xFF), sign(size, 0);
    for (size_t i = 1; i < size; i += 2) sign[i] = 0x80;
    const std::vector<uint8_t> random = random_bytes(size, 13);
    const std::vector<uint8_t>* kinds[] = {&highest, &sign, &random};
    for (const std::vector<uint8_t>* data : kinds) {
        for (uint16_t count = 0; count <= MOST; ++count) {
            std::vector<uint32_t> sums(MOST + 1, 0xDEADBEEF);
            sector_sums(far_block(const_cast<uint8_t*>(data->data())), count, sums.data());
            for (uint16_t s = 0; s < count; ++s)
                ASSERT_EQ(sums[s], word_checksum_plain(0, 0, data->data() + s * SECTOR_SIZE, SECTOR_SIZE))
                    << "sector " << s << " of " << count;
            EXPECT_EQ(sums[count], 0xDEADBEEF) << count << " sectors";
        }
    }
}

TEST(Record, EverySingleChangedByteFailsVerification) {
    check_record sealed = random_record(2);
    seal_record(&sealed);
    const size_t sum_at = offsetof(check_record, record_sum);
    for (size_t at = 0; at < sizeof sealed; ++at) {
        if (at >= sum_at && at < sum_at + 4) continue;
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            check_record rec = sealed;
            reinterpret_cast<uint8_t*>(&rec)[at] ^= flip;
            ASSERT_EQ(verify_record(&rec), 0) << "byte " << at << " xor " << int(flip);
        }
    }
}

TEST(Record, WordsSixteenApartExchangedGoUnnoticed) {
    check_record rec = random_record(3);
    seal_record(&rec);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&rec);
    // Words 512 and 528: same rotation, both inside the boot sector.
    std::swap(bytes[1024], bytes[1056]);
    std::swap(bytes[1025], bytes[1057]);
    EXPECT_EQ(verify_record(&rec), 1);
}

TEST(Record, HeaderIsTheTextAndItsNulWithByte39LeftAlone) {
    logic_reset();
    current_rec.header[39] = 0x55;
    init_header(&current_rec);
    EXPECT_EQ(std::string(current_rec.header, 38), "KORVELT Mar 10, 1992 - checksum file.\x1A");
    EXPECT_EQ(current_rec.header[38], 0);
    EXPECT_EQ(current_rec.header[39], 0x55);
    logic_reset();
}

TEST(Record, LayoutOffsetsAndSizes) {
    check_record rec{};
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&rec);
    auto at = [&](const void* field) { return size_t((const uint8_t*)field - base); };
    struct Field {
        const char* name;
        size_t offset, size, expected_offset, expected_size;
    } fields[] = {
        {"header", at(rec.header), sizeof rec.header, 0, 40},
        {"dos_version", at(rec.dos_version), sizeof rec.dos_version, 40, 2},
        {"drive", at(rec.drive), sizeof rec.drive, 42, 2},
        {"bios_drive", at(&rec.bios_drive), 1, 44, 1},
        {"bios_cyl", at(&rec.bios_cyl), 1, 45, 1},
        {"bios_head", at(&rec.bios_head), 1, 46, 1},
        {"bios_sect", at(&rec.bios_sect), 1, 47, 1},
        {"comspec", at(rec.comspec), sizeof rec.comspec, 48, 80},
        {"volume_label", at(rec.volume_label), sizeof rec.volume_label, 128, 14},
        {"sys_ms", at(&rec.sys_ms), 1, 142, 1},
        {"sys_ibm", at(&rec.sys_ibm), 1, 143, 1},
        {"bio_entry", at(&rec.bio_entry), sizeof rec.bio_entry, 144, 22},
        {"dos_entry", at(&rec.dos_entry), sizeof rec.dos_entry, 166, 22},
        {"shell_entry", at(&rec.shell_entry), sizeof rec.shell_entry, 188, 22},
        {"self_entry", at(&rec.self_entry), sizeof rec.self_entry, 210, 22},
        {"bio_sum", at(rec.bio_sum), sizeof rec.bio_sum, 232, 4},
        {"dos_sum", at(rec.dos_sum), sizeof rec.dos_sum, 236, 4},
        {"shell_sum", at(rec.shell_sum), sizeof rec.shell_sum, 240, 4},
        {"self_sum", at(rec.self_sum), sizeof rec.self_sum, 244, 4},
        {"record_sum", at(rec.record_sum), sizeof rec.record_sum, 248, 4},
        {"stamp", at(rec.stamp), sizeof rec.stamp, 252, 4},
        {"reserved", at(rec.reserved), sizeof rec.reserved, 256, 256},
        {"boot_sector", at(rec.boot_sector), sizeof rec.boot_sector, 512, 512},
        {"mbr", at(rec.mbr), sizeof rec.mbr, 1024, 512},
        {"bio_entry.time", at(rec.bio_entry.time), 2, 145, 2},
        {"bio_entry.date", at(rec.bio_entry.date), 2, 147, 2},
        {"bio_entry.size", at(rec.bio_entry.size), 4, 149, 4},
        {"bio_entry.name", at(rec.bio_entry.name), sizeof rec.bio_entry.name, 153, 13},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, f.expected_offset) << f.name;
        EXPECT_EQ(f.size, f.expected_size) << f.name;
    }
    EXPECT_EQ(sizeof rec, 1536u);
}

TEST(Record, NumbersAreLittleEndianAndRootPathFollowsTheBackslash) {
    check_record rec{};
    put32(rec.stamp, 0x1A2B3C4D);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(bytes[252], 0x4D);
    EXPECT_EQ(bytes[255], 0x1A);
    memcpy(rec.bio_entry.name, "IO.SYS", 7);
    rec.bio_entry.size[3] = '\\';
    EXPECT_EQ(bytes[152], 0x5C);
    EXPECT_STREQ(root_path(rec.bio_entry), "\\IO.SYS");
}

}   // namespace
