// Backup sets built by hand for the reading commands' tests: file records with
// their real CRC, packed with the real packer where asked, and volumes put on
// the media of a stack drive with the set's stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/archive_bytes.h"
#include "support/drive_rig.h"

namespace tova::test {

// The stamp of the sets and the date and time of their files.
extern const std::uint16_t setDate, setTime;
extern const std::uint16_t fileDate, fileTime;

std::uint16_t crcOf(const Bytes& bytes);

// A whole file in one 'S' record, stored, with its CRC and the files' stamp.
RecordSpec storedFile(const std::string& name, const Bytes& data, std::uint8_t attributes = 0x20);

// A file packed as the block writer packs it, cut where each volume in turn
// has `rooms` bytes left (none: one piece).
struct PackedPieces {
    std::vector<Bytes> pieces;
    std::uint8_t method = 0;
    std::uint16_t crc = 0;
};
PackedPieces packPieces(const Bytes& data, const std::vector<std::int64_t>& rooms = {});

// The records of a file over as many volumes as it has pieces: 'S', or 'T',
// 'I'... 'B', packed layout when `packed` (then `data` is cut by `rooms` as
// the packer cuts it), else stored pieces of the sizes in `rooms`.
std::vector<Bytes> fileRecords(const std::string& name, const Bytes& data, bool packed,
                               const std::vector<std::int64_t>& rooms = {});

// Volume n of `volumes` as TOVAXXXX.00n on medium n + 1 of stack drive A:.
void putSet(DriveRig& rig, const std::vector<Bytes>& volumes, std::uint16_t date = setDate,
            std::uint16_t time = setTime);

}  // namespace tova::test
