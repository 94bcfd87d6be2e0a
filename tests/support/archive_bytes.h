// Archive records as bytes, for fixtures and checks: build the records of a
// volume by hand, and take a written volume apart again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tova::test {

using Bytes = std::vector<std::uint8_t>;

// One record to build. dataLength < 0 means data.size().
struct RecordSpec {
    char kind = 'S';
    std::string name = "C:\\FILE.TXT";
    Bytes data;
    bool packed = false;          // "-tv1-" and the 23-byte fixed part
    std::int32_t dataLength = -1;
    std::uint8_t attributes = 0x20;
    std::uint16_t time = 0, date = 0, crc = 0;
    std::uint8_t method = ' ';
    std::int32_t originalSize = -1;  // < 0: data.size()
};

Bytes recordBytes(const RecordSpec& record);
// The 18 bytes of the end record.
Bytes endRecordBytes(bool packed = false);
// Records back to back.
Bytes join(const std::vector<Bytes>& parts);
Bytes textBytes(std::string_view text);
// The bytes of a file on the host (none when it cannot be read).
Bytes fileBytes(const std::filesystem::path& path);
// `size` bytes of a pattern that shows any shift or gap.
Bytes patterned(std::size_t size, std::uint32_t seed = 1);

// A record read back from a volume. A record the volume cuts holds what there is.
struct ParsedRecord {
    char kind = 0;
    std::uint8_t headerLength = 0;
    std::int32_t dataLength = 0;
    std::string name;
    Bytes data;
    std::size_t offset = 0;  // of its header in the volume
    // The rest of a whole fixed part (zero when the volume cuts it).
    bool packed = false;     // "-tv1-"
    std::uint8_t attributes = 0;
    std::uint16_t time = 0, date = 0, crc = 0;
    std::uint8_t method = 0;          // packed layout only
    std::int32_t originalSize = 0;    // packed layout only
};

// The records of a volume up to its end, a 'D' or the end record (included).
std::vector<ParsedRecord> parseVolume(std::span<const std::uint8_t> volume);
// The kinds of the records, as text ("TD", "BSZ").
std::string kindsOf(const std::vector<ParsedRecord>& records);

// CRC-16/ARC, bit by bit.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
// An LZSS stream of the packed layout, decoded by a plain model of the format.
Bytes unpackLzss(std::span<const std::uint8_t> stream);

}  // namespace tova::test
