/*
 * Builds records and volumes in memory for tests to read back. A file's bytes are cut into pieces,
 * either by the packer or plainly by the sizes in `rooms`, and each piece becomes one record whose
 * kind tells its place in the file. The caller joins records into volumes, and those go onto the
 * numbered media of drive A. The CRC helper borrows the program's global running CRC and puts it
 * back.
 */
#include "support/set_builder.h"

#include "archive/record.h"
#include "pack/crc.h"
#include "platform/testing/doubles.h"
#include "support/codec_harness.h"

namespace tova::test {

const std::uint16_t setDate = packDosDate(1995, 6, 15);
const std::uint16_t setTime = packDosTime(12, 34, 56);
const std::uint16_t fileDate = packDosDate(1994, 3, 14);
const std::uint16_t fileTime = packDosTime(9, 26, 52);

// `runningCrc` is global state that `crcUpdate` works on, so it starts from 0 here and gets its
// old value back: a caller halfway through a CRC of its own is not disturbed.
std::uint16_t crcOf(const Bytes& bytes) {
    const std::uint16_t saved = runningCrc;
    runningCrc = 0;
    const std::uint16_t value = crcUpdate(bytes);
    runningCrc = saved;
    return value;
}

RecordSpec storedFile(const std::string& name, const Bytes& data, std::uint8_t attributes) {
    RecordSpec r;
    r.name = name;
    r.data = data;
    r.attributes = attributes;
    r.date = fileDate;
    r.time = fileTime;
    r.crc = crcOf(data);
    return r;
}

PackedPieces packPieces(const Bytes& data, const std::vector<std::int64_t>& rooms) {
    testing::CodecBlocks codecBlocks;
    testing::FailingFileSystem memoryFs;
    testing::ScopedPlatform use(&memoryFs, nullptr);
    testing::PackedFile f = testing::packAsWriter(memoryFs, data, rooms);
    PackedPieces p;
    // Copied out, because the packed file is local to this call.
    for (auto& piece : f.pieces) p.pieces.push_back(piece);
    p.method = f.method;
    p.crc = f.crc;
    return p;
}

std::vector<Bytes> fileRecords(const std::string& name, const Bytes& data, bool packed,
                               const std::vector<std::int64_t>& rooms) {
    std::vector<Bytes> pieces;
    std::uint8_t method = Stored;
    std::uint16_t crc = crcOf(data);
    if (packed) {
        PackedPieces p = packPieces(data, rooms);
        pieces = p.pieces;
        method = p.method;
        crc = p.crc;
    } else {
        std::size_t at = 0;
        // Ten bytes with rooms {4, 3} give pieces of 4, 3 and 3. A room larger than what remains
        // takes just the remainder.
        for (std::int64_t room : rooms) {
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(room), data.size() - at);
            pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        // Added even when nothing is left, so an empty file still gets one record.
        pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    }
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        RecordSpec r = storedFile(name, pieces[i]);
        const bool first = i == 0, last = i + 1 == pieces.size();
        // One piece is 'S'; three pieces are 'T', 'I', 'B'.
        r.kind = first && last ? 'S' : first ? 'T' : last ? 'B' : 'I';
        r.packed = packed;
        r.method = method;
        r.originalSize = static_cast<std::int32_t>(data.size());
        // `storedFile` set the CRC of this piece alone. The last record carries the whole file's
        // CRC instead, and earlier ones carry 0.
        r.crc = last ? crc : 0;
        records.push_back(recordBytes(r));
    }
    return records;
}

void putSet(DriveRig& rig, const std::vector<Bytes>& volumes, std::uint16_t date, std::uint16_t time) {
    for (std::size_t i = 0; i < volumes.size(); ++i)
        rig.putFile(rig.medium('A', static_cast<int>(i) + 1), volumeFileName("XXXX", static_cast<int>(i)),
                    volumes[i], date, time);
}

}  // namespace tova::test
