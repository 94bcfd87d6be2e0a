// The temporary file of -t and its copy onto the volumes, which cuts records
// where a volume fills and relabels them as the file block writer does.
#include "archive/staging.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/record.h"
#include "archive/staging_messages.h"
#include "archive/volume_io.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "run/blocks.h"
#include "run/dialogue_messages.h"
#include "run/shift_jis.h"

namespace tova {

StagingFile stagingFile;

namespace {

constexpr std::string_view tempFileName = "TOVA_TMP.$$$";

// The entry reserves the staging buffer with -t; a copy never goes without one.
std::span<std::uint8_t> stagingChunk() {
    if (blocks.stagingBuffer.size() >= stagingBufferSize) return blocks.stagingBuffer.first(stagingBufferSize);
    static std::array<std::uint8_t, stagingBufferSize> spare;
    return spare;
}

void closeTempFile() {
    if (stagingFile.handle == noHandle) return;
    (void)fileSystem().close(stagingFile.handle);
    if (volumeCursor.handle == stagingFile.handle) volumeCursor.handle = noHandle;
    stagingFile.handle = noHandle;
}

BlockKind cutKind(std::uint8_t kind) {
    return kind == Single ? Top : kind == Top || kind == Inner ? Inner : static_cast<BlockKind>(kind);
}

// One run of copyTempToVolumes: the record in hand, read into headers of its
// own (the writer's BlockHeader and filePath stay as they are).
class TempCopy {
public:
    TempCopy() : fs_(fileSystem()), temp_(stagingFile.handle), tempPath_(tempFilePath()) {
        tempDrive_ = driveOfPath(tempPath_);
    }

    int run(std::int32_t unfinishedHeader, StagingResult& result);

private:
    int copy(std::int32_t unfinishedHeader, StagingResult& result);
    int tempFailed() {
        errf(msg(text::cantReadTempFile).data(), tempPath_.c_str());
        return -1;
    }
    std::int32_t toVolume(std::span<const std::uint8_t> bytes) {
        VolumeCursor& v = volumeCursor;
        return writeOutput(v.handle, bytes, driveOfPath(v.path), v.path);
    }
    // A move on the current volume: the new position, or -1 when the command ends.
    std::int32_t volumeSeek(std::int32_t offset, Whence whence) {
        VolumeCursor& v = volumeCursor;
        const std::int32_t at = seekOnDrive(v.handle, offset, whence, driveOfPath(v.path));
        if (at == -1) errf(msg(text::cantWrite).data(), v.path.c_str());
        return at < 0 ? -1 : at;
    }
    // A move in the temporary file: the new position, or -1 when the command ends.
    std::int32_t tempSeek(std::int32_t offset, Whence whence) {
        const std::int32_t at = seekOnDrive(temp_, offset, whence, tempDrive_);
        if (at == -1) tempFailed();
        return at < 0 ? -1 : at;
    }
    // A read of the temporary file that starts at `position`; a disk error is
    // retried from there.
    template <class Read>
    std::int32_t readTemp(std::int32_t position, Read read) {
        bool again = false;
        std::int32_t got = volumeio::retryOnDiskError(tempDrive_, [&]() -> std::int32_t {
            if (again && fs_.seek(temp_, position, Whence::set) < 0) return -1;
            again = true;
            return read();
        });
        return got;
    }
    int readHeader(std::int32_t position, std::int32_t copyEnd);
    int rewriteFixedPart(std::uint8_t kind, std::int32_t dataLength);
    int startPiece();

    FileSystem& fs_;
    DosHandle temp_;
    std::string tempPath_;
    int tempDrive_ = 0;
    BlockHeader header_;
    std::array<char, 256> name_{};
    std::int32_t headerPos_ = 0;  // of the piece in hand, on the current volume
    std::int32_t count_ = 0;      // of its data bytes there
    bool inHand_ = false;         // a piece whose header there is not yet its last word
};

// The record at `position` of the temporary file, whole before `copyEnd`.
int TempCopy::readHeader(std::int32_t position, std::int32_t copyEnd) {
    header_ = BlockHeader{};
    std::int32_t got = readTemp(position, [&] { return readRecordHeader(temp_, header_, name_); });
    const std::int32_t fixed = fixedLengthOf(header_);
    if (got < fixed || header_.headerLength < fixed + 1 || got != header_.headerLength ||
        header_.headerLength > copyEnd - position)
        return tempFailed();
    return 0;
}

// The fixed part of the piece in hand over its header with `kind` and
// `dataLength`; the volume's position stays where it was.
int TempCopy::rewriteFixedPart(std::uint8_t kind, std::int32_t dataLength) {
    const std::int32_t end = volumeSeek(0, Whence::current);
    if (end < 0 || volumeSeek(headerPos_, Whence::set) < 0) return -1;
    BlockHeader image = header_;
    image.kind = kind;
    image.dataLength = dataLength;
    std::array<std::uint8_t, packedFixedLength> bytes{};
    encodeFixedPart(image, bytes);
    // On a full volume only what fits stays of it, as of the header it replaces.
    if (toVolume(std::span(bytes).first(fixedLengthOf(header_))) < 0) return -1;
    return volumeSeek(end, Whence::set) < 0 ? -1 : 0;
}

// The header and name of the record in hand at the volume's position. A
// header that does not fit whole becomes a 'D' record, and it goes again at
// the start of the next volume.
int TempCopy::startPiece() {
    std::array<std::uint8_t, 256> bytes{};
    std::array<std::uint8_t, packedFixedLength> fixedBytes{};
    for (;;) {
        headerPos_ = volumeSeek(0, Whence::current);
        if (headerPos_ < 0) return -1;
        count_ = 0;
        inHand_ = true;
        const std::size_t fixed = fixedLengthOf(header_);
        const std::size_t length = header_.headerLength;
        encodeFixedPart(header_, fixedBytes);
        std::memcpy(bytes.data(), fixedBytes.data(), fixed);
        std::memcpy(bytes.data() + fixed, name_.data(), length - fixed);
        const std::int32_t stored = toVolume(std::span(bytes).first(length));
        if (stored < 0) return -1;
        if (static_cast<std::size_t>(stored) == length) return 0;
        if (rewriteFixedPart(Dummy, header_.dataLength) < 0) return -1;
        inHand_ = false;
        // Every disk of the drive would cut it the same way.
        if (atStartOfEmptyDisk(headerPos_)) return diskTooSmall();
        if (openNextOutputVolume() < 0) return -1;
    }
}

// A copy that gives up leaves the piece in hand as a 'D' record of the bytes
// it holds, never under a header that says more.
int TempCopy::run(std::int32_t unfinishedHeader, StagingResult& result) {
    const int copied = copy(unfinishedHeader, result);
    if (copied < 0 && inHand_) giveUpRecord(volumeCursor.handle, headerPos_, header_, count_);
    if (copied == 0) ++stagingFile.copies;
    return copied;
}

int TempCopy::copy(std::int32_t unfinishedHeader, StagingResult& result) {
    VolumeCursor& v = volumeCursor;
    result = StagingResult{};
    // The end of the copy: what lies after it (the start of a header that did
    // not fit) is not copied.
    if (temp_ == noHandle) return tempFailed();
    const std::int32_t copyEnd = tempSeek(0, Whence::current);
    if (copyEnd < 0) return -1;
    outText(msg(text::writeTempFile));
    outText("\n");
    outf(text::tempFileSize.data(), static_cast<long>(copyEnd));
    const ProgressPhase progress(copyEnd);

    // Opening a volume must not close the temporary file.
    v.handle = noHandle;
    if (tempSeek(0, Whence::set) < 0) return -1;
    if (stagingFile.currentVolume != noHandle) {
        v.handle = stagingFile.currentVolume;
    } else if (options.command == CommandKind::Append || options.command == CommandKind::Renew) {
        if (seekEndRecord() < 0) return -1;
    } else if (openNextOutputVolume() < 0) {
        return -1;
    }
    result.headerPos = volumeSeek(0, Whence::current);
    if (result.headerPos < 0) return -1;

    const std::span<std::uint8_t> chunk = stagingChunk();
    std::int32_t position = 0;  // in the temporary file
    while (position < copyEnd) {
        if (readHeader(position, copyEnd) < 0) return -1;
        progressItem(name_.data());
        progressAdvance(header_.headerLength);
        if (startPiece() < 0) return -1;
        // The writer's unfinished record goes up to the end of the copy; its
        // dataLength is still the provisional one.
        const bool unfinished = position == unfinishedHeader;
        position += header_.headerLength;
        std::int32_t left = copyEnd - position;
        if (!unfinished) left = std::clamp<std::int32_t>(header_.dataLength, 0, left);

        std::int32_t& count = count_;  // of this record's data, on the current volume
        bool rolledOver = false;
        bool ended = false;      // the temporary file ended inside this record
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int32_t>(left, stagingBufferSize));
            const std::int32_t got = readTemp(position, [&] { return fs_.read(temp_, chunk.first(want)); });
            if (got < 0) return tempFailed();
            if (got == 0) {
                ended = true;
                break;
            }
            position += got;
            left -= got;
            progressAdvance(got);
            std::int32_t done = 0;
            for (;;) {
                const std::int32_t stored =
                    toVolume(chunk.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(got - done)));
                if (stored < 0) return -1;
                count += stored;
                done += stored;
                if (done == got) break;
                // The volume is full. A piece with data is cut here; a header
                // without data becomes 'D' and keeps its kind for the next volume.
                if (count > 0) header_.kind = cutKind(header_.kind);
                header_.dataLength = count;
                if (rewriteFixedPart(count > 0 ? header_.kind : std::uint8_t{Dummy}, count) < 0) return -1;
                inHand_ = false;
                // Not one byte behind a header at the start of an empty disk.
                if (count == 0 && atStartOfEmptyDisk(headerPos_)) return diskTooSmall();
                if (openNextOutputVolume() < 0) return -1;
                count = 0;
                rolledOver = true;
                if (startPiece() < 0) return -1;
            }
        }

        if (!unfinished && !ended && rolledOver) {
            if (header_.kind == Top || header_.kind == Inner) header_.kind = Bottom;
            header_.dataLength = count;
            if (rewriteFixedPart(header_.kind, count) < 0) return -1;
        }
        // A whole record's header now says what is there; the writer's own
        // record stays in hand until it takes it over.
        if (!unfinished) inHand_ = false;
        result = StagingResult{headerPos_, count, header_.kind};
        if (ended) break;
        if (checkAbortKey(text::abortQuestionWriting) < 0) return -1;
    }
    stagingFile.currentVolume = v.handle;
    return 0;
}

}  // namespace

std::string tempFilePath() {
    std::string path = options.tempDir;
    if (path.empty()) return path;
    // A 0x5C that is the second byte of a double-byte character is no separator.
    if (path.back() != '\\' || dbcsByteType(path, path.size() - 1) == 2) path += '\\';
    path += tempFileName;
    return path;
}

int createTempFile() {
    FileSystem& fs = fileSystem();
    closeTempFile();
    const std::string path = tempFilePath();
    DosHandle handle = noHandle;
    if (!path.empty()) {
        (void)fs.remove(path);
        // Never through a link planted under the fixed name: the name must be new.
        handle = fs.create(path, OpenMode::readWrite, CreateMode::exclusive);
    }
    if (handle < 0) {
        errText(msg(text::cantMakeTempFile));
        return -1;
    }
    stagingFile.handle = handle;
    outText(msg(text::openTempFile));
    outText("\n");
    return 0;
}

void deleteTempFile() {
    closeTempFile();
    const std::string path = tempFilePath();
    if (!path.empty()) (void)fileSystem().remove(path);
}

int copyTempToVolumes(std::int32_t unfinishedHeader, StagingResult& result) {
    TempCopy copy;
    return copy.run(unfinishedHeader, result);
}

bool tempFileHoldsRecords() {
    if (stagingFile.handle == noHandle) return false;
    return fileSystem().seek(stagingFile.handle, 0, Whence::current) != 0;
}

int finishStaging() {
    const bool toTemp = stagingFile.handle != noHandle && volumeCursor.handle == stagingFile.handle;
    // A command that has reached no volume yet still gets its first one (or
    // the set's end record) from this copy, even from an empty file.
    if (toTemp || stagingFile.currentVolume == noHandle) {
        StagingResult ignored;
        if (copyTempToVolumes(noUnfinishedRecord, ignored) < 0) {
            closeTempFile();  // what it holds stays on its disk
            return -1;
        }
    }
    deleteTempFile();
    return 0;
}

}  // namespace tova
