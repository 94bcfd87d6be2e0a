/*
 * Walks the records of the open input volume at volumeCursor.handle. beginRecordWalk must come
 * first, as it measures the volume against which skipRecordData checks each record's end.
 * nextRecord then reads one header at a time, and its caller either takes the data itself or calls
 * skipRecordData, which leaves the next start in walk.next. A header that fails the checks leads
 * to damagedVolumeDialogue, after which reading resumes from wherever the handle then stands.
 */
#include "reading/walk.h"

#include <cstring>

#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "front/dialogue.h"
#include "reading/scan.h"

namespace tova {

namespace {

RecordStep cantRead() {
    errf(msg(text::cantReadVolume).data(), volumeCursor.path.c_str());
    reportAborted();
    return RecordStep::failed;
}

constexpr std::int32_t markEnd = 7;  // kind, header length, the five mark bytes

}  // namespace

std::string_view nameIn(std::span<const char, 256> name) {
    return {name.data(), ::strnlen(name.data(), name.size())};
}

// The name must end with a NUL inside the bytes that the header length leaves for it. With a
// headerLength 5 above the fixed part, strnlen must find the NUL within those 5 bytes, so the name
// has at most 4.
bool headerIsSound(const BlockHeader& header, std::span<const char, 256> name) {
    if (!isLayoutMark(header.layoutMark)) return false;
    const std::int32_t fixed = fixedLengthOf(header);
    if (header.headerLength < fixed + 1) return false;
    const std::size_t nameBytes = static_cast<std::size_t>(header.headerLength - fixed);
    if (::strnlen(name.data(), name.size()) >= nameBytes) return false;
    return header.dataLength >= 0;
}

int beginRecordWalk(RecordWalk& walk) {
    FileSystem& fs = fileSystem();
    const DosHandle h = volumeCursor.handle;
    const std::int32_t here = fs.seek(h, 0, Whence::current);
    const std::int32_t size = here < 0 ? -1 : fs.seek(h, 0, Whence::end);
    // The handle goes back to where it stood, so measuring does not move the walk.
    if (size < 0 || fs.seek(h, here, Whence::set) < 0) {
        cantRead();
        return -1;
    }
    walk = RecordWalk{};
    walk.volumeSize = size;
    return 0;
}

RecordStep nextRecord(RecordWalk& walk, BlockHeader& header, std::span<char, 256> name) {
    FileSystem& fs = fileSystem();
    const DosHandle h = volumeCursor.handle;
    for (;;) {
        // walk.next serves one round only: it is cleared at once, so a start left by an earlier
        // skip cannot be used again after the handle has moved.
        walk.start = walk.next >= 0 ? walk.next : fs.seek(h, 0, Whence::current);
        walk.next = -1;
        if (walk.start < 0) return cantRead();
        header = BlockHeader{};
        const std::int32_t got = readRecordHeader(h, header, name);
        if (got < 0) return cantRead();
        if (got == 0) return RecordStep::volumeEnded;

        bool damaged = !isRecordKind(header.kind);
        if (!damaged) {
            if (header.kind == End) return RecordStep::endRecord;
            if (header.kind == Dummy) return RecordStep::volumeEnded;
            // A header that the end of the file cuts ends the volume's content;
            // there is nothing after it to look for.
            if (got < markEnd) return RecordStep::volumeEnded;
            const std::int32_t fixed = isLayoutMark(header.layoutMark) ? fixedLengthOf(header) : plainFixedLength;
            if (got < fixed) return RecordStep::volumeEnded;
            if (header.headerLength >= fixed + 1 && got < header.headerLength) return RecordStep::volumeEnded;
            damaged = !headerIsSound(header, name);
        }
        if (!damaged) {
            walk.dataStart = walk.start + header.headerLength;
            return RecordStep::record;
        }
        // The scan begins with the byte after the one that cannot begin a
        // record, so every round of this loop moves on.
        if (fs.seek(h, walk.start + 1, Whence::set) < 0) return cantRead();
        if (damagedVolumeDialogue() < 0) return RecordStep::failed;
    }
}

bool skipRecordData(RecordWalk& walk, const BlockHeader& header) {
    walk.next = -1;
    if (header.dataLength < 0) return false;
    // The sum is made in 64 bits, since a large dataLength could overflow 32. Data that runs past
    // this volume's end gives false before any seek, with walk.next left at -1.
    const std::int64_t end = std::int64_t{walk.dataStart} + header.dataLength;
    if (end > walk.volumeSize) return false;
    if (fileSystem().seek(volumeCursor.handle, static_cast<std::int32_t>(end), Whence::set) < 0) return false;
    walk.next = static_cast<std::int32_t>(end);
    return true;
}

}  // namespace tova
