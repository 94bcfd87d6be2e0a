#include "archive/walk.h"

#include <cstring>
#include <string>

#include "archive/scan.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova {

namespace {

RecordStep cantRead() {
    errf(msg(text::cantReadVolume).data(), volumeCursor.path.c_str());
    reportAborted();
    return RecordStep::failed;
}

// A move or read that failed: with Exit at the disk-error dialogue only the
// abort line is written.
RecordStep failedWith(std::int32_t result) {
    if (result != gaveUpAtDiskError) return cantRead();
    reportAborted();
    return RecordStep::failed;
}

constexpr std::int32_t markEnd = 7;  // kind, header length, the five mark bytes

// The record header at `start`, read again from there after each disk error
// that the user answers with Retry.
std::int32_t readHeaderAt(const RecordWalk& walk, std::int32_t start, BlockHeader& header, std::span<char, 256> name) {
    const DosHandle h = volumeCursor.handle;
    const int drive = volumeDrive();
    for (;;) {
        header = BlockHeader{};
        diskError.pending = false;
        const std::int32_t got = walk.window ? walk.window->readHeader(h, start, header, name, walk.ahead)
                                             : readRecordHeader(h, header, name);
        if (got >= 0 || !diskError.pending) return got;
        if (diskErrorDialogue(drive) < 0) return gaveUpAtDiskError;
        const std::int32_t back = seekOnDrive(h, start, Whence::set, drive);
        if (back < 0) return back;
    }
}

}  // namespace

std::string_view nameIn(std::span<const char, 256> name) {
    return {name.data(), ::strnlen(name.data(), name.size())};
}

bool headerIsSound(const BlockHeader& header, std::span<const char, 256> name) {
    if (!isLayoutMark(header.layoutMark)) return false;
    const std::int32_t fixed = fixedLengthOf(header);
    if (header.headerLength < fixed + 1) return false;
    const std::size_t nameBytes = static_cast<std::size_t>(header.headerLength - fixed);
    if (::strnlen(name.data(), name.size()) >= nameBytes) return false;
    return header.dataLength >= 0;
}

bool methodIsSound(const BlockHeader& header) {
    if (!isPackedMark(header.layoutMark)) return true;
    return header.method == Lzss || header.method == Stored || (header.method == Undecided && header.dataLength == 0);
}

namespace {

// The name of a damaged record, when its header still holds one whole: a
// layout mark, a length that leaves room for a name, the name's bytes read
// and ended by their NUL. Empty otherwise.
std::string_view readableName(const BlockHeader& header, std::span<const char, 256> name, std::int32_t got) {
    if (!isLayoutMark(header.layoutMark)) return {};
    const std::int32_t fixed = fixedLengthOf(header);
    if (header.headerLength < fixed + 1 || got < header.headerLength) return {};
    const std::size_t n = ::strnlen(name.data(), name.size());
    if (n == 0 || n >= static_cast<std::size_t>(header.headerLength - fixed)) return {};
    return {name.data(), n};
}

}  // namespace

int walkSetVolumes(const std::function<int()>& walkVolume) {
    VolumeCursor& v = volumeCursor;
    v.handle = noHandle;
    v.volumeNumber = static_cast<std::int16_t>(options.firstVolume - 1);
    v.driveIndex = 0;
    v.continuous = true;
    for (;;) {
        if (openNextInputVolume() < 0) return -1;
        const int walked = walkVolume();
        if (walked != 0) return walked < 0 ? -1 : 0;
    }
}

int beginRecordWalk(RecordWalk& walk) {
    const DosHandle h = volumeCursor.handle;
    const int drive = volumeDrive();
    const std::int32_t here = seekOnDrive(h, 0, Whence::current, drive);
    const std::int32_t size = here < 0 ? here : seekOnDrive(h, 0, Whence::end, drive);
    const std::int32_t back = size < 0 ? size : seekOnDrive(h, here, Whence::set, drive);
    if (back < 0) {
        failedWith(back);
        return -1;
    }
    RecordWalk fresh;
    fresh.volumeSize = size;
    fresh.scanWindow = walk.scanWindow;
    fresh.judgeMethods = walk.judgeMethods;
    fresh.onLost = walk.onLost;
    fresh.window = walk.window;
    if (fresh.window) fresh.window->clear();
    walk = fresh;
    return 0;
}

RecordStep nextRecord(RecordWalk& walk, BlockHeader& header, std::span<char, 256> name) {
    const DosHandle h = volumeCursor.handle;
    const int drive = volumeDrive();
    // Between two records the command can end cleanly when the run is broken off.
    if (interruptRequested()) {
        reportAborted();
        return RecordStep::failed;
    }
    for (;;) {
        walk.start = walk.next >= 0 ? seekOnDrive(h, walk.next, Whence::set, drive)
                                    : seekOnDrive(h, 0, Whence::current, drive);
        walk.next = -1;
        if (walk.start < 0) return failedWith(walk.start);
        const std::int32_t got = readHeaderAt(walk, walk.start, header, name);
        if (got < 0) return failedWith(got);
        walk.headerRead = got;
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
            damaged = !headerIsSound(header, name) || (walk.judgeMethods && !methodIsSound(header));
        }
        if (!damaged) {
            walk.dataStart = walk.start + header.headerLength;
            walk.ahead = RecordWindow::aheadAfter(header);
            return RecordStep::record;
        }
        // What the scan will pass over, named while its header is in hand.
        const std::string lost(walk.onLost ? readableName(header, name, got) : std::string_view{});
        const std::uint8_t lostKind = header.kind;
        // The scan begins with the byte after the one that cannot begin a
        // record, so every round of this loop moves on.
        const std::int32_t after = seekOnDrive(h, walk.start + 1, Whence::set, drive);
        if (after < 0) return failedWith(after);
        const int found = walk.scanWindow.empty() ? damagedVolumeDialogue() : damagedVolumeDialogue(walk.scanWindow);
        if (found < 0) return RecordStep::failed;
        if (walk.onLost) walk.onLost(lost, lostKind);
    }
}

int walkVolumeRecords(RecordWalk& walk, BlockHeader& header, std::span<char, 256> name,
                      const std::function<RecordTaken()>& take, const std::function<int()>& volumeEnded) {
    if (beginRecordWalk(walk) < 0) return -1;
    for (;;) {
        switch (nextRecord(walk, header, name)) {
        case RecordStep::failed: return -1;
        case RecordStep::endRecord: return 1;
        case RecordStep::volumeEnded: return volumeEnded();
        case RecordStep::record: break;
        }
        switch (take()) {
        case RecordTaken::failed: return -1;
        case RecordTaken::volumeEnded: return volumeEnded();
        case RecordTaken::setDone: return 1;
        case RecordTaken::passedOver:
            if (!skipRecordData(walk, header)) return volumeEnded();
            break;
        case RecordTaken::dataRead: break;
        }
    }
}

bool skipRecordData(RecordWalk& walk, const BlockHeader& header) {
    walk.next = -1;
    if (header.dataLength < 0) return false;
    const std::int64_t end = std::int64_t{walk.dataStart} + header.dataLength;
    if (end > walk.volumeSize) return false;
    walk.next = static_cast<std::int32_t>(end);
    return true;
}

}  // namespace tova
