// Test harness for the codecs: the packer's blocks held by the test between
// guard bytes, an in-memory set of volumes, and the two drivers that use the
// packer and the unpacker the way the block writer and the restore side do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "pack/packer.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"

namespace tova::testing {

// PackWindow and PackOutput (with its spare byte) as the entry reserves them,
// here in one array with guard bytes before, between and after; installed in
// `blocks` for the lifetime of the object.
class CodecBlocks {
public:
    CodecBlocks();
    ~CodecBlocks();
    CodecBlocks(const CodecBlocks&) = delete;
    CodecBlocks& operator=(const CodecBlocks&) = delete;

    std::span<std::uint8_t> window();
    std::span<std::uint8_t> output();
    // True when no guard byte was touched.
    bool guardsIntact() const;

private:
    std::vector<std::uint8_t> memory_;
};

// Made-up data of a few kinds, the same for the same seed.
std::vector<std::uint8_t> textLike(std::size_t size, std::uint32_t seed = 1);
std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed = 1);
std::vector<std::uint8_t> records(std::size_t size, std::uint32_t seed = 1);  // structured binary
std::vector<std::uint8_t> bytesOf(std::string_view text);
std::vector<std::uint8_t> hex(std::initializer_list<int> values);
// The CRC of `bytes` alone; runningCrc stays as it was.
std::uint16_t crcOf(std::span<const std::uint8_t> bytes);

// A memory file system whose writes fail (-1) at chosen calls, counted from 0.
class FailingFileSystem : public MemoryFileSystem {
public:
    std::vector<int> failWrites;
    int writes = 0;
    std::vector<std::size_t> writeSizes;  // every write asked for
    std::int32_t write(DosHandle handle, std::span<const std::uint8_t> buffer) override;
};

// A file packed as the block writer packs it, over volumes A:\V000, A:\V001...
// `rooms` gives the bytes each volume takes in turn; the volumes after the
// last have unlimited room.
struct PackedFile {
    std::vector<std::vector<std::uint8_t>> pieces;  // the data of each volume
    std::uint8_t method = 0;
    std::uint16_t crc = 0;
    std::vector<std::uint8_t> joined() const;
};
PackedFile packAsWriter(FailingFileSystem& fs, std::span<const std::uint8_t> data,
                        const std::vector<std::int64_t>& rooms = {});

// The pieces unpacked as the restore side does, each from its own volume file;
// runningCrc ends as the CRC of what came out.
std::vector<std::uint8_t> unpackAsRestore(MemoryFileSystem& fs,
                                          const std::vector<std::vector<std::uint8_t>>& pieces,
                                          std::int32_t originalSize);

// A test of the codecs: their blocks between guard bytes, checked at the end,
// and a memory file system installed.
class CodecTest : public ::testing::Test {
protected:
    CodecTest() {
        packer.window = codecBlocks.window();
        packer.output = codecBlocks.output();
    }
    CodecBlocks codecBlocks;
    FailingFileSystem fs;
    ScopedPlatform platform{&fs, nullptr};
    // A packer on the blocks above.
    PackerState packer;

    void TearDown() override { EXPECT_TRUE(codecBlocks.guardsIntact()); }
};

}  // namespace tova::testing
