/*
 * Checks how record headers are written and read in the plain and packed layouts, and how DOS
 * dates, times and volume names are packed and judged. The record tests share one path: abcHeader
 * fills a BlockHeader, recordBytes lays it out with a name and data, and the fixture places those
 * bytes in its file system for readRecordHeader to decode. What comes back is compared with the
 * return value, the file position and the shared name buffer, so a header that reads well but
 * leaves the handle in the wrong place still fails. The remaining tests call the packing, naming
 * and kind functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "archive/record.h"
#include "pack/crc.h"
#include "support/codec_harness.h"

using namespace tova;
using namespace tova::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies five characters and no terminator, so the mark passed in must hold at least five.
void setMark(BlockHeader& h, std::string_view mark) { std::memcpy(h.layoutMark.data(), mark.data(), 5); }

// C:\ABC.TXT, 3 bytes "abc", archive, 15 June 1995 12:34:56.
BlockHeader abcHeader(bool packed) {
    BlockHeader h;
    h.kind = Single;
    setMark(h, packed ? packedMark : plainMark);
    // The length counts the fixed part, the ten characters of the name and its NUL: 18 + 10 + 1 =
    // 29 for the plain layout, 23 + 10 + 1 = 34 for the packed one.
    h.headerLength = static_cast<std::uint8_t>((packed ? packedFixedLength : plainFixedLength) + 10 + 1);
    h.dataLength = 3;
    h.attributes = 0x20;
    h.time = packDosTime(12, 34, 56);
    h.date = packDosDate(1995, 6, 15);
    // The CRC is carried in a global between calls, so it is cleared first; otherwise the result
    // would depend on what ran before.
    runningCrc = 0;
    h.crc = crcUpdate(bytesOf("abc"));
    h.method = Stored;
    h.originalSize = 3;
    return h;
}

// A record as a writer puts it down: fixed part, name with NUL, data.
Bytes recordBytes(const BlockHeader& h, std::string_view name, std::string_view data) {
    std::array<std::uint8_t, packedFixedLength> fixed{};
    encodeFixedPart(h, fixed);
    // The buffer has room for the longer layout, and just the part that belongs to this header's
    // layout is copied, 18 or 23 bytes.
    Bytes out(fixed.begin(), fixed.begin() + fixedLengthOf(h));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

class Records : public ::testing::Test {
protected:
    FailingFileSystem fs;
    // Declared after fs, so it is destroyed first and does not outlive the file system it points
    // to.
    ScopedPlatform platform{&fs, nullptr};
    std::array<char, 256> name{};

    // Uses one fixed path, so a second call replaces the bytes of the volume before it. The caller
    // closes the handle.
    DosHandle volume(const Bytes& bytes) {
        fs.files["A:\\TOVAXXXX.000"].bytes = bytes;
        return fs.open("A:\\TOVAXXXX.000", OpenMode::read, false);
    }
    // A seek by zero from the current place moves nothing and returns the offset.
    std::int32_t position(DosHandle h) { return fs.seek(h, 0, Whence::current); }
};

}  // namespace

TEST_F(Records, ThePlainAndThePackedRecordOfAbcTxt) {
    const Bytes plain = hex({0x53, 0x1D, 0x2D, 0x74, 0x76, 0x30, 0x2D, 0x03, 0x00, 0x00, 0x00, 0x20, 0x5C, 0x64, 0xCF, 0x1E,
                             0x38, 0x97, 0x43, 0x3A, 0x5C, 0x41, 0x42, 0x43, 0x2E, 0x54, 0x58, 0x54, 0x00, 0x61, 0x62, 0x63});
    EXPECT_EQ(recordBytes(abcHeader(false), "C:\\ABC.TXT", "abc"), plain);

    Bytes packed = recordBytes(abcHeader(true), "C:\\ABC.TXT", "abc");
    // 34 header bytes and 3 data bytes. The checks below show that the packed layout differs in
    // its length byte, its mark and five extra bytes.
    ASSERT_EQ(packed.size(), 37u);
    EXPECT_EQ(packed[1], 0x22);
    EXPECT_EQ(Bytes(packed.begin() + 2, packed.begin() + 7), bytesOf("-tv1-"));
    EXPECT_EQ(Bytes(packed.begin() + 7, packed.begin() + 18), Bytes(plain.begin() + 7, plain.begin() + 18));
    // The method byte, 0x20, and then the original size 3 in four bytes, low byte first.
    EXPECT_EQ(Bytes(packed.begin() + 18, packed.begin() + 23), hex({0x20, 0x03, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(packed.begin() + 23, packed.end()), Bytes(plain.begin() + 18, plain.end()));

    // Both read back field for field, and the position is at the data.
    for (const Bytes& bytes : {plain, packed}) {
        DosHandle h = volume(bytes);
        BlockHeader got;
        ASSERT_EQ(readRecordHeader(h, got, name), bytes[1]);
        EXPECT_EQ(position(h), bytes[1]);
        EXPECT_STREQ(name.data(), "C:\\ABC.TXT");
        BlockHeader want = abcHeader(bytes[1] == 0x22);
        std::array<std::uint8_t, packedFixedLength> a{}, b{};
        if (bytes[1] != 0x22) {  // the plain layout holds no method or size
            got.method = want.method;
            got.originalSize = want.originalSize;
        }
        encodeFixedPart(got, a);
        encodeFixedPart(want, b);
        EXPECT_EQ(a, b);
        fs.close(h);
    }
}

TEST_F(Records, TheEndRecordWhateverTheMark) {
    for (std::string_view mark : {plainMark, packedMark}) {
        BlockHeader h = abcHeader(false);
        setMark(h, mark);
        // The header still holds the values of an ordinary file, so the test also shows that they
        // are overwritten. The 11 letters of the text fill the 11 bytes from the data length to
        // the CRC, giving 2 + 5 + 11 = 18.
        makeEndRecord(h);
        std::array<std::uint8_t, packedFixedLength> fixed{};
        encodeFixedPart(h, fixed);
        Bytes bytes = hex({0x5A, 0x12});
        bytes.insert(bytes.end(), mark.begin(), mark.end());
        for (char c : std::string_view("Thank you!!")) bytes.push_back(static_cast<std::uint8_t>(c));
        EXPECT_EQ(Bytes(fixed.begin(), fixed.begin() + 18), bytes);
        EXPECT_EQ(h.headerLength, 18);
        EXPECT_EQ(h.crc, 0x2121);  // "!!"
    }
}

TEST_F(Records, AVolumeOfBothLayoutsReadsEachRecordByItsOwnMark) {
    BlockHeader a = abcHeader(false), b = abcHeader(true);
    b.kind = Top;
    b.headerLength = 23 + 17 + 1;
    b.dataLength = 2;
    b.method = Lzss;
    b.originalSize = 1000;
    Bytes volumeBytes = recordBytes(a, "C:\\ABC.TXT", "abc");
    Bytes second = recordBytes(b, "C:\\DIR\\LONGER.DAT", "zz");
    volumeBytes.insert(volumeBytes.end(), second.begin(), second.end());
    DosHandle h = volume(volumeBytes);
    BlockHeader got;
    ASSERT_EQ(readRecordHeader(h, got, name), 29);
    // Skipping the data from where the header read stopped must land on the next record: 29 + 3 =
    // 32.
    ASSERT_EQ(fs.seek(h, got.dataLength, Whence::current), 32);
    ASSERT_EQ(readRecordHeader(h, got, name), 23 + 17 + 1);
    EXPECT_EQ(got.kind, Top);
    EXPECT_EQ(got.method, Lzss);
    EXPECT_EQ(got.originalSize, 1000);
    EXPECT_EQ(got.dataLength, 2);
    EXPECT_STREQ(name.data(), "C:\\DIR\\LONGER.DAT");
    fs.close(h);
}

TEST_F(Records, HeadersThatCannotBeSoundNeverReadPastTheNameOrBackwards) {
    struct Case {
        int headerLength;
        bool packed;
        std::size_t nameBytes;  // bytes present after the fixed part
        std::int32_t expected;
        std::size_t nameLength;
    };
    const Case cases[] = {
        {0, false, 20, 18, 0},      // below the fixed part: no name read
        {18, false, 20, 18, 0},     // no room even for the NUL
        {5, true, 20, 23, 0},
        {255, false, 300, 255, 237},  // a name with no NUL: cut, and terminated
        {255, true, 300, 255, 232},
        {60, false, 10, 28, 10},    // the volume ends inside the name
    };
    for (const auto& c : cases) {
        BlockHeader h = abcHeader(c.packed);
        h.headerLength = static_cast<std::uint8_t>(c.headerLength);
        std::array<std::uint8_t, packedFixedLength> fixed{};
        encodeFixedPart(h, fixed);
        Bytes bytes(fixed.begin(), fixed.begin() + fixedLengthOf(h));
        bytes.insert(bytes.end(), c.nameBytes, 'N');
        // Filled with a non-zero byte, so that a name left without its terminator shows up in the
        // length check.
        name.fill('\x7F');
        DosHandle h2 = volume(bytes);
        BlockHeader got;
        EXPECT_EQ(readRecordHeader(h2, got, name), c.expected) << c.headerLength;
        EXPECT_EQ(std::strlen(name.data()), c.nameLength) << c.headerLength;
        EXPECT_EQ(name[255], '\0');
        EXPECT_EQ(position(h2), c.expected);
        fs.close(h2);
    }

    // A volume that ends inside the fixed part, and a failed read.
    DosHandle h = volume(hex({0x53, 0x1D, 0x2D, 0x74, 0x76, 0x31, 0x2D, 0x03, 0x00, 0x00, 0x00}));
    BlockHeader got;
    EXPECT_EQ(readRecordHeader(h, got, name), 11);
    EXPECT_EQ(got.kind, Single);
    EXPECT_EQ(got.dataLength, 3);
    EXPECT_EQ(name[0], '\0');
    fs.close(h);
    DosHandle writeOnly = fs.create("A:\\W", OpenMode::write, CreateMode::replace);
    EXPECT_EQ(readRecordHeader(writeOnly, got, name), -1);
    fs.close(writeOnly);
}

TEST(DosDateTime, PackingAndUnpackingAreUnsignedWords) {
    // The hour starts at bit 11, the minute at bit 5, and seconds count in twos: 12 * 2048 + 34 *
    // 32 + 28 = 25692 = 0x645C.
    EXPECT_EQ(packDosTime(12, 34, 56), 0x645C);
    EXPECT_EQ(packDosDate(1995, 6, 15), 0x1ECF);
    EXPECT_EQ(packDosTime(12, 34, 57), 0x645C);  // an odd second goes down
    const std::uint16_t late = packDosTime(23, 59, 59);
    EXPECT_EQ(late, 0xBF7D);  // past 16:00 the top bit is set
    DosTime t = unpackDosTime(late);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 58);
    // Years count from 1980 in seven bits, so 2107 is the last one that fits: 127 * 512 + 12 * 32
    // + 31 = 0xFF9F.
    const std::uint16_t far = packDosDate(2107, 12, 31);
    EXPECT_EQ(far, 0xFF9F);
    DosDate d = unpackDosDate(far);
    EXPECT_EQ(d.year, 2107);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(d.day, 31);
    d = unpackDosDate(0x1ECF);
    EXPECT_EQ(d.year, 1995);
    EXPECT_EQ(d.month, 6);
    EXPECT_EQ(d.day, 15);
}

TEST(VolumeNames, DigitsOverTheEndOfTheTemplate) {
    struct Case {
        std::string_view name;
        int number;
        std::string_view expected;
    };
    const Case cases[] = {
        {"XXXX", 0, "TOVAXXXX.000"}, {"AB", 12, "TOVAAB.012"}, {"XXXX", 7, "TOVAXXXX.007"},
        {"XXXX", 123, "TOVAXXXX.123"}, {"XXXX", 999, "TOVAXXXX.999"},
        // Past 999 the digits run over the dot but never past the name's start.
        {"XXXX", 1000, "TOVAXXXX1000"}, {"", 123456789, "23456789"},
    };
    // With an empty name the template TOVA.000 has eight characters, so of the nine digits in
    // 123456789 the first is dropped.
    for (const auto& c : cases) EXPECT_EQ(volumeFileName(c.name, c.number), c.expected);
}

// The accepted shape is TOVA in either case, up to four bytes of name, a dot and three digits. A
// backslash is accepted as the second byte of a double-byte character but refused on its own.
TEST(VolumeNames, OnlyTheDosShapeCounts) {
    // "TOVA" + 表 + "AB": the second byte of 表 is 0x5C.
    for (std::string_view yes : {"TOVAXXXX.000", "TOVA.001", "TOVAAB.012", "tovaxxxx.999", "TOVA\x95\x5C" "AB.000"})
        EXPECT_TRUE(isVolumeName(yes)) << yes;
    for (std::string_view no : {"TOVA-photos.001", "TOVAXXXXX.000", "TOVAXXXX.00", "TOVAXXXX.0001", "TOVAXXXX.00A",
                                "TOV.000", "XTOVA.000", "TOVA.B.000", "TOVAXXXX000", "TOVAX\\X.000", ""})
        EXPECT_FALSE(isVolumeName(no)) << no;
}

TEST(RecordKinds, ExactlyTheTenLetters) {
    int count = 0;
    for (int b = 0; b < 256; ++b) count += isRecordKind(static_cast<std::uint8_t>(b));
    // The count over all byte values, with the ten distinct letters accepted below, proves that no
    // other byte passes.
    EXPECT_EQ(count, 10);
    for (char c : std::string_view("STIBDZstib")) EXPECT_TRUE(isRecordKind(static_cast<std::uint8_t>(c)));
    EXPECT_FALSE(isRecordKind(0));
    EXPECT_FALSE(isRecordKind('z'));
    EXPECT_FALSE(isRecordKind('d'));
}
