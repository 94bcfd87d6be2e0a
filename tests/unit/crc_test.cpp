/*
 * Checks a table-driven 16-bit CRC at three levels: the table, the update over memory, and file
 * reads and writes that fold in their bytes. The levels share the global runningCrc, which carries
 * on from call to call, so tests set it before they compare. crcByBytes takes its start value as a
 * parameter and leaves the global alone, which makes it the reference for the others.
 */
#include <gtest/gtest.h>

#include "support/codec_harness.h"
#include "pack/crc.h"

using namespace tova;
using namespace tova::testing;

namespace {

// The update exactly as defined: one table look-up per byte.
std::uint16_t crcByBytes(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0) {
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>(crcTable[(b ^ crc) & 0xFF] ^ (crc >> 8));
    return crc;
}

}  // namespace

TEST(Crc, TableEntriesAndTheBuildLeaveTheRunningValue) {
    runningCrc = 0x1234;
    buildCrcTable();
    EXPECT_EQ(runningCrc, 0x1234);
    EXPECT_EQ(crcTable[0], 0x0000);
    EXPECT_EQ(crcTable[1], 0xC0C1);
    // 0x80 shifts down to 1 in seven steps, and the eighth leaves the polynomial itself, 0xA001.
    EXPECT_EQ(crcTable[128], 0xA001);
    EXPECT_EQ(crcTable[255], 0x4040);
}

TEST(Crc, CheckValues) {
    buildCrcTable();
    EXPECT_EQ(crcOf({}), 0x0000);
    EXPECT_EQ(crcOf(bytesOf("123456789")), 0xBB3D);
    EXPECT_EQ(crcOf(bytesOf("abc")), 0x9738);
    runningCrc = 0x5555;
    EXPECT_EQ(crcUpdate({}), 0x5555);  // a count of 0 changes nothing
}

TEST(Crc, WideUpdateEqualsTheByteRuleForEveryLengthStartAndSplit) {
    auto data = randomBytes(4000, 7);
    for (std::size_t start = 0; start < 16; ++start)
        for (std::size_t length = 0; length < 300; ++length) {
            auto part = std::span(data).subspan(start, length);
            // A different start value for most pairs, cut to 16 bits: start 1 and length 2 give
            // 4161.
            const auto from = static_cast<std::uint16_t>(start * 4099 + length * 31);
            runningCrc = from;
            ASSERT_EQ(crcUpdate(part), crcByBytes(part, from)) << start << "+" << length;
        }
    const std::uint16_t whole = crcByBytes(data);
    for (std::size_t cut : {1u, 15u, 16u, 17u, 1000u, 3999u}) {
        runningCrc = 0;
        crcUpdate(std::span(data).first(cut));
        EXPECT_EQ(crcUpdate(std::span(data).subspan(cut)), whole) << cut;
    }
}

TEST(Crc, ShortWriteFoldsInOnlyWhatWasWrittenAndFailuresNothing) {
    FailingFileSystem fs;
    ScopedPlatform platform(&fs, nullptr);
    fs.capacity[0] = 1000;
    auto data = textLike(1500);
    DosHandle h = fs.create("A:\\V", OpenMode::write, CreateMode::replace);

    runningCrc = 0;
    ASSERT_EQ(writeWithCrc(h, data), 1000);
    EXPECT_EQ(runningCrc, crcByBytes(std::span(data).first(1000)));

    // The rest on the next disk continues the same value.
    fs.capacity[0] = 1500;
    // 1000 of the 1500 bytes are used, so exactly the last 500 fit.
    ASSERT_EQ(writeWithCrc(h, std::span(data).subspan(1000)), 500);
    EXPECT_EQ(runningCrc, crcByBytes(data));

    const std::uint16_t before = runningCrc;
    // Makes the next write the one that fails.
    fs.failWrites = {fs.writes};
    EXPECT_EQ(writeWithCrc(h, data), -1);
    std::vector<std::uint8_t> buffer(100);
    EXPECT_EQ(readWithCrc(h, buffer), -1);  // opened for writing only
    EXPECT_EQ(readWithCrc(999, buffer), -1);
    EXPECT_EQ(runningCrc, before);
    fs.close(h);
}

TEST(Crc, ReadsFoldInTheBytesReadUpToTheEnd) {
    MemoryFileSystem fs;
    ScopedPlatform platform(&fs, nullptr);
    fs.addFile("C:\\F", "123456789");
    DosHandle h = fs.open("C:\\F", OpenMode::read, false);
    std::vector<std::uint8_t> buffer(4);
    runningCrc = 0;
    EXPECT_EQ(readWithCrc(h, buffer), 4);
    EXPECT_EQ(readWithCrc(h, buffer), 4);
    EXPECT_EQ(readWithCrc(h, buffer), 1);
    // A read at the end gives 0 and leaves the value as it was; 4 + 4 + 1 bytes match the one-pass
    // check value.
    EXPECT_EQ(readWithCrc(h, buffer), 0);
    EXPECT_EQ(runningCrc, 0xBB3D);
    fs.close(h);
}
