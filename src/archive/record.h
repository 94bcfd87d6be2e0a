// The archive record: its header, kinds, packing methods, DOS dates and the
// naming of volume files. A volume is records back to back; all integers are
// little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/method.h"
#include "platform/dos.h"

namespace tova {

enum BlockKind : std::uint8_t {
    Single = 'S',
    Top = 'T',
    Inner = 'I',
    Bottom = 'B',
    Dummy = 'D',
    End = 'Z',
};

inline constexpr std::uint8_t plainFixedLength = 18;   // "-tv0-"
inline constexpr std::uint8_t packedFixedLength = 23;  // "-tv1-"
inline constexpr std::string_view plainMark = "-tv0-";
inline constexpr std::string_view packedMark = "-tv1-";
inline constexpr std::string_view recordKinds = "STIBDZstib";

// The fixed part of a record header, as the program holds it.
struct BlockHeader {
    std::uint8_t kind = 0;
    std::uint8_t headerLength = 0;  // fixed part + name + NUL
    std::array<char, 5> layoutMark{};
    std::int32_t dataLength = 0;
    std::uint8_t attributes = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint16_t crc = 0;
    std::uint8_t method = 0;         // packed layout only
    std::int32_t originalSize = 0;   // packed layout only
};

// The one header in memory that writers fill and readers read into, with its name.
extern BlockHeader blockHeader;
extern std::array<char, 256> filePath;

bool isRecordKind(std::uint8_t byte);
bool isPackedMark(std::span<const char, 5> mark);
bool isLayoutMark(std::span<const char, 5> mark);
// 23 for "-tv1-", else 18.
std::uint8_t fixedLengthOf(const BlockHeader& header);

// The first `fixedLength` (18 or 23) bytes of the header in archive order.
void encodeFixedPart(const BlockHeader& header, std::span<std::uint8_t, packedFixedLength> out);
// Fills the fields that `bytes` holds (18 or 23, or fewer: the rest stays).
void decodeFixedPart(std::span<const std::uint8_t> bytes, BlockHeader& header);

// The end record: 'Z', 18, the mark, "Thank you!!".
void makeEndRecord(BlockHeader& header);

// Reads the fixed part, the packed extension when the mark is "-tv1-", and the
// name (headerLength minus the bytes read so far), NUL-terminated within `name`.
// Returns the header bytes read, or -1 when a read failed. A caller compares
// the count with headerLength; a header that cannot be sound (length below the
// fixed part plus one, no NUL, an unknown mark) is for the caller to judge.
// However the length reads, nothing is read past `name`'s 255th byte or
// backwards, `name` always ends with a NUL (empty when no name was read), and
// a volume that ends inside the header gives the bytes there were, their
// fields decoded and the rest of `header` as it was.
std::int32_t readRecordHeader(DosHandle handle, BlockHeader& header, std::span<char, 256> name);

// Record headers read through a window of the volume: a run of small records
// costs one read of the volume, not two or three each. For a volume that
// nothing writes while it is read (List, Restore, Extract).
class RecordWindow {
public:
    // The header at `position`, exactly as readRecordHeader reads it there;
    // the volume stands after its bytes. The window is read again, from
    // `position` on and about `ahead` bytes far, when it does not hold the
    // header.
    std::int32_t readHeader(DosHandle handle, std::int32_t position, BlockHeader& header, std::span<char, 256> name,
                            std::size_t ahead);
    // What the window holds of the volume from `position` on.
    std::span<const std::uint8_t> at(DosHandle handle, std::int32_t position) const;
    // Another volume: nothing held is taken for its bytes.
    void clear();

    static constexpr std::size_t capacity = 32768;
    // How far to read ahead after `header`'s record, for a reader that takes
    // stored data from the window: a whole window after stored data (the
    // next record's data is read with its header, whatever its size) and
    // after a small packed record; little more than a header after a large
    // packed one, whose successor's data the unpacker reads on its own.
    static std::size_t aheadAfter(const BlockHeader& header) {
        const bool stored = !isPackedMark(header.layoutMark) || header.method == Stored;
        return stored || header.dataLength < 8192 ? capacity : 512;
    }

private:
    std::vector<std::uint8_t> bytes_;
    DosHandle handle_ = noHandle;
    std::int32_t start_ = 0;
    std::size_t filled_ = 0;
    bool atEnd_ = false;  // the last read came short: the volume ends with the window
};

// DOS date and time words.
struct DosDate {
    std::uint16_t year;
    std::uint8_t month, day;
};
struct DosTime {
    std::uint8_t hour, minute, second;
};
DosDate unpackDosDate(std::uint16_t date);
DosTime unpackDosTime(std::uint16_t time);
std::uint16_t packDosDate(std::uint16_t year, std::uint8_t month, std::uint8_t day);
std::uint16_t packDosTime(std::uint8_t hour, std::uint8_t minute, std::uint8_t second);

// "TOVA" + volumeName + ".000" with the number written over the last digits;
// a number of more digits runs on over the dot, never past the name's start.
std::string volumeFileName(std::string_view volumeName, int number);
// A name of the DOS shape of a volume: TOVA (in either case), up to four more
// characters (no dot, colon or slash), a dot and three digits.
bool isVolumeName(std::string_view name);
// The number a name of that shape carries: its three digits.
int volumeNumberOf(std::string_view name);

}  // namespace tova
