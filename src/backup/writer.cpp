// One file into the archive: the provisional header, the data in chunks of
// CopyBuffer (stored, or through the packer), the piece ended and a new header
// on the next volume whenever a write comes up short, the hand-over after the
// temporary file was copied, and the final header.
#include "backup/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "backup/backup_messages.h"
#include "backup/pack_ahead.h"
#include "pack/crc.h"
#include "pack/packer.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/dialogue_messages.h"
#include "run/options.h"

namespace tova {

namespace {

std::size_t filePathLength() { return ::strnlen(filePath.data(), filePath.size()); }

bool nameFitsRecord(std::size_t length) { return length <= longestRecordName(options.pack); }

BlockKind cutKind(std::uint8_t kind) { return kind == Single ? Top : Inner; }

// The source file, closed on every way out.
class SourceFile {
public:
    explicit SourceFile(DosHandle handle) : handle_(handle) {}
    ~SourceFile() { close(); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    DosHandle handle() const { return handle_; }
    void close() {
        if (handle_ != noHandle) (void)fileSystem().close(handle_);
        handle_ = noHandle;
    }

private:
    DosHandle handle_;
};

// The values of one call; nothing stays from one file to the next. The file
// is read and packed here with the caller's packer, or was read and packed
// ahead of its turn (`ahead`).
class FileWriter {
public:
    FileWriter(PackerState* packer, AheadFile* ahead) : packer_(packer), ahead_(ahead) {}
    int run();

private:
    DosHandle output() const { return volumeCursor.handle; }
    bool toTempFile() const {
        return options.useTempFile && stagingFile.handle != noHandle && volumeCursor.handle == stagingFile.handle;
    }
    std::string outputPath() const { return toTempFile() ? tempFilePath() : volumeCursor.path; }
    int outputDrive() const { return driveOfPath(outputPath()); }

    std::int32_t put(std::span<const std::uint8_t> bytes) {
        return writeOutput(output(), bytes, outputDrive(), outputPath());
    }
    std::int32_t position();
    int seekTo(std::int32_t position);
    int writeFailed();

    std::span<const std::uint8_t> headerBytes();
    int rewriteFixedPart(std::size_t length);
    int startPieceOnVolume();
    int startFirstPiece();
    int endPiece(bool flushing);
    int handOver();
    int rollOver(bool flushing) { return toTempFile() ? handOver() : endPiece(flushing); }

    int readChunk(DosHandle source, std::span<const std::uint8_t>& chunk);
    int writeChunk(std::span<const std::uint8_t> chunk);
    int flushPacked();
    int writeWhole(DosHandle source);
    int writeWholeAhead();
    int writeRecordWhole(std::span<const std::uint8_t> record);
    int finish(bool written);
    void abandonPiece();

    // The packer's side, here or ahead; packChunk folds the consumed bytes
    // into runningCrc as a packBuffer of the block writer's own does.
    std::int32_t packChunk(std::span<const std::uint8_t> chunk, std::uint16_t& consumed);
    std::int32_t flushChunk();
    std::uint8_t method() const {
        return ahead_ ? ahead_->method() : packer_ ? packer_->currentMethod : std::uint8_t{Undecided};
    }
    bool outputFull() const { return ahead_ ? ahead_->outputFull() : packer_ && packer_->outputFull; }
    void lowerOutputFull() {
        if (ahead_) ahead_->lowerOutputFull();
        if (packer_) packer_->outputFull = false;
    }
    std::uint16_t lastWritten() const { return ahead_ ? ahead_->written() : packer_ ? packer_->written : 0; }

    PackerState* packer_;
    AheadFile* ahead_;

    std::uint8_t fixedLength_ = plainFixedLength;
    std::int32_t headerPos_ = 0;
    // headerPos_ is the piece's header in the output as it stands (not while a
    // copy or a roll-over may have changed the output).
    bool pieceKnown_ = false;
    std::int32_t pieceLength_ = 0;
    std::int32_t totalRead_ = 0;
    std::int32_t expectedSize_ = 0;
    std::int64_t totalWritten_ = 0;
    std::array<std::uint8_t, 256> header_{};
    // The read of the source made before its first header was written, which
    // readChunk hands on when the ordinary way takes over.
    struct EarlyRead {
        std::int32_t got = 0;
        bool diskError = false;
        bool last = false;  // fewer bytes than asked: the file ended there
        std::span<const std::uint8_t> data;
    };
    // The read that ended the source came back short of what it asked, as a
    // DOS read says the end: no further read of it is needed.
    bool sourceEnded_ = false;
    EarlyRead early_{};
    bool earlyHeld_ = false;  // early_ not yet handed on
    BlockHeader provisional_{};  // the first header as the ordinary way writes it
};

std::int32_t FileWriter::position() {
    const std::int32_t at = seekOnDrive(output(), 0, Whence::current, outputDrive());
    if (at == -1) errf(msg(text::cantWrite).data(), outputPath().c_str());
    return at;
}

int FileWriter::seekTo(std::int32_t at) {
    const std::int32_t moved = seekOnDrive(output(), at, Whence::set, outputDrive());
    if (moved >= 0) return 0;
    if (moved == -1) errf(msg(text::cantWrite).data(), outputPath().c_str());
    return -1;
}

// A write of the packer that failed: 0 to write again after the disk-error
// dialogue, or -1 when the command ends.
int FileWriter::writeFailed() {
    if (diskError.pending) return diskErrorDialogue(outputDrive());
    errf(msg(text::cantWrite).data(), outputPath().c_str());
    return -1;
}

// The fixed part of the shared header, then filePath and its NUL.
std::span<const std::uint8_t> FileWriter::headerBytes() {
    std::array<std::uint8_t, packedFixedLength> fixed{};
    encodeFixedPart(blockHeader, fixed);
    const std::size_t name = filePathLength();
    std::memcpy(header_.data(), fixed.data(), fixedLength_);
    std::memcpy(header_.data() + fixedLength_, filePath.data(), name);
    header_[fixedLength_ + name] = 0;
    return std::span(header_).first(fixedLength_ + name + 1);
}

// The first `length` bytes of the fixed part over the piece's header; the
// output's position stays where it was.
int FileWriter::rewriteFixedPart(std::size_t length) {
    const std::int32_t end = position();
    if (end < 0 || seekTo(headerPos_) < 0) return -1;
    if (length > 0 && put(headerBytes().first(length)) < 0) return -1;
    return seekTo(end);
}

// The piece's header at the volume's position. One that does not fit whole
// leaves a 'D' record of the bytes it took, and goes again at the start of
// the next volume, as often as volumes fill.
int FileWriter::startPieceOnVolume() {
    for (;;) {
        headerPos_ = position();
        if (headerPos_ < 0) return -1;
        pieceKnown_ = true;
        const std::int32_t stored = put(headerBytes());
        if (stored < 0) return -1;
        if (stored >= blockHeader.headerLength) return 0;
        const std::uint8_t kind = blockHeader.kind;
        const std::uint8_t length = blockHeader.headerLength;
        blockHeader.kind = Dummy;
        blockHeader.headerLength = static_cast<std::uint8_t>(stored);
        const int rewritten = rewriteFixedPart(std::min<std::size_t>(static_cast<std::size_t>(stored), fixedLength_));
        blockHeader.kind = kind;
        blockHeader.headerLength = length;
        if (rewritten < 0) return -1;
        pieceKnown_ = false;
        // Every disk of the drive would cut it the same way.
        if (atStartOfEmptyDisk(headerPos_)) return diskTooSmall();
        if (openNextOutputVolume() < 0) return -1;
    }
}

// The provisional header of the file's first piece.
int FileWriter::startFirstPiece() {
    if (!toTempFile()) return startPieceOnVolume();
    headerPos_ = position();
    if (headerPos_ < 0) return -1;
    pieceKnown_ = true;
    std::int32_t stored = put(headerBytes());
    if (stored < 0) return -1;
    if (stored >= blockHeader.headerLength) return 0;

    // The temporary disk is full: what it holds goes to the volumes, and the
    // header, which lies beyond the end of that copy, into a fresh file.
    if (seekTo(headerPos_) < 0) return -1;
    pieceKnown_ = false;
    StagingResult ignored;
    if (copyTempToVolumes(noUnfinishedRecord, ignored) < 0) return -1;
    if (createTempFile() < 0) return -1;
    volumeCursor.handle = stagingFile.handle;
    pieceLength_ = 0;
    headerPos_ = position();
    if (headerPos_ < 0) return -1;
    pieceKnown_ = true;
    stored = put(headerBytes());
    if (stored < 0) return -1;
    if (stored >= blockHeader.headerLength) return 0;

    // Not even one header fits on the temporary disk: the file goes straight
    // to the volumes, and the next one into a fresh temporary file again.
    if (seekTo(headerPos_) < 0) return -1;
    pieceKnown_ = false;
    volumeCursor.handle = stagingFile.currentVolume;
    return startPieceOnVolume();
}

// The output volume is full: the piece's header gets its final values (or
// 'D' when no data byte fitted behind it), and the file goes on behind a new
// header on the next volume. At the final flush the piece is always cut.
int FileWriter::endPiece(bool flushing) {
    BlockHeader& h = blockHeader;
    std::uint8_t heldKind = h.kind;
    // Not one data byte behind a header at the start of an empty disk: no
    // disk of the drive holds more, so rolling over would never end.
    const bool tooSmall = pieceLength_ == 0 && atStartOfEmptyDisk(headerPos_);
    if (!tooSmall && (pieceLength_ > 0 || flushing)) {
        h.kind = cutKind(h.kind);
        h.dataLength = pieceLength_;
        h.crc = runningCrc;
        h.method = method();
    } else {
        h.kind = Dummy;
    }
    if (rewriteFixedPart(fixedLength_) < 0) return -1;
    pieceKnown_ = false;
    if (tooSmall) return diskTooSmall();
    if (openNextOutputVolume() < 0) return -1;
    totalWritten_ += pieceLength_;
    pieceLength_ = 0;
    if (h.kind == Dummy) h.kind = heldKind;
    return startPieceOnVolume();
}

// The temporary disk is full inside the data: the copy puts the record in hand
// on the volumes, and the rest of the file goes straight there.
int FileWriter::handOver() {
    // The copy cuts pieces from this record's header as the temporary file
    // holds it, so that header must carry the method decided for the file,
    // not the provisional one.
    blockHeader.method = method();
    if (options.pack && rewriteFixedPart(fixedLength_) < 0) return -1;
    StagingResult result;
    pieceKnown_ = false;
    if (copyTempToVolumes(headerPos_, result) < 0) return -1;
    totalWritten_ += pieceLength_ - result.pieceLength;
    headerPos_ = result.headerPos;
    pieceKnown_ = true;
    pieceLength_ = result.pieceLength;
    blockHeader.kind = result.kind;
    return 0;
}

// One read of the source into `chunk` (empty at its end). A disk error is
// retried from the same place after the dialogue.
int FileWriter::readChunk(DosHandle source, std::span<const std::uint8_t>& chunk) {
    FileSystem& fs = fileSystem();
    for (;;) {
        if (ahead_) {
            if (ahead_->next(chunk) == 0) return 0;
        } else if (earlyHeld_) {
            earlyHeld_ = false;
            const EarlyRead& e = early_;
            diskError.pending = e.diskError;
            if (e.got >= 0) {
                chunk = e.data;
                sourceEnded_ = e.last;
                return 0;
            }
        } else {
            diskError.pending = false;
            const std::int32_t got = fs.read(source, blocks.copyBuffer.first(copyBufferSize));
            if (got >= 0) {
                chunk = blocks.copyBuffer.first(static_cast<std::size_t>(got));
                sourceEnded_ = got < static_cast<std::int32_t>(copyBufferSize);
                return 0;
            }
        }
        if (!diskError.pending) {
            errf(msg(text::cantReadFile).data(), filePath.data());
            return -1;
        }
        if (diskErrorDialogue(driveOfPath(filePath.data())) < 0) return -1;
        if ((ahead_ ? ahead_->readFrom(totalRead_) : fs.seek(source, totalRead_, Whence::set)) < 0) {
            errf(msg(text::cantReadFile).data(), filePath.data());
            return -1;
        }
    }
}

std::int32_t FileWriter::packChunk(std::span<const std::uint8_t> chunk, std::uint16_t& consumed) {
    if (ahead_) return ahead_->pack(output(), chunk, consumed);
    const std::int32_t written = packBuffer(*packer_, output(), chunk, consumed);
    crcUpdate(chunk.first(consumed));
    return written;
}

std::int32_t FileWriter::flushChunk() { return ahead_ ? ahead_->flush(output()) : flushPacker(*packer_, output()); }

// One chunk of the file, rolling over as often as the output fills.
int FileWriter::writeChunk(std::span<const std::uint8_t> chunk) {
    const bool pack = options.pack;
    while (!chunk.empty() || (pack && outputFull())) {
        std::int32_t written = 0;
        std::size_t consumed = 0;
        if (pack && (method() == Lzss || method() == Undecided)) {
            const std::int32_t start = position();
            if (start < 0) return -1;
            diskError.pending = false;
            std::uint16_t taken = 0;
            written = packChunk(chunk, taken);
            consumed = taken;
            if (written < 0) {
                // What reached the output before the failed write counts;
                // the block that failed stays pending and goes again.
                pieceLength_ += lastWritten();
                totalRead_ += static_cast<std::int32_t>(consumed);
                chunk = chunk.subspan(consumed);
                if (writeFailed() < 0 || seekTo(start + lastWritten()) < 0) return -1;
                continue;
            }
        } else {
            written = put(chunk);
            if (written < 0) return -1;
            crcUpdate(chunk.first(static_cast<std::size_t>(written)));
            consumed = static_cast<std::size_t>(written);
        }
        pieceLength_ += written;
        totalRead_ += static_cast<std::int32_t>(consumed);
        if (consumed < chunk.size() || (pack && outputFull())) {
            if (rollOver(false) < 0) return -1;
        }
        chunk = chunk.subspan(consumed);
    }
    return 0;
}

// What PackOutput still holds, over as many volumes as it needs.
int FileWriter::flushPacked() {
    bool first = true;
    for (;;) {
        if (!first) {
            if (rollOver(true) < 0) return -1;
            lowerOutputFull();
        }
        first = false;
        std::int32_t written;
        for (;;) {
            const std::int32_t start = position();
            if (start < 0) return -1;
            diskError.pending = false;
            written = flushChunk();
            if (written >= 0) break;
            if (writeFailed() < 0 || seekTo(start) < 0) return -1;
        }
        pieceLength_ += written;
        if (!outputFull()) return 0;
    }
}

// A stored file that fits behind its header in the copy buffer is read before
// anything is written; whole, it goes to the output with its final header in
// one write: 1. Otherwise (the read failed or filled the buffer, or the volume
// filled inside the record) the ordinary way writes it from its first header
// on, with the read made here, and every byte comes out as that way makes it: 0.
// -1 when the output failed.
int FileWriter::writeWhole(DosHandle source) {
    FileSystem& fs = fileSystem();
    const std::span<std::uint8_t> buffer = blocks.copyBuffer.first(copyBufferSize);
    const std::size_t headerSize = headerBytes().size();
    // One read: a short one ends the file, a full one may not.
    EarlyRead& e = early_;
    diskError.pending = false;
    e.got = fs.read(source, buffer.subspan(headerSize));
    e.diskError = diskError.pending;
    e.data = buffer.subspan(headerSize, static_cast<std::size_t>(std::max(e.got, 0)));
    e.last = e.got >= 0 && static_cast<std::size_t>(e.got) < buffer.size() - headerSize;
    earlyHeld_ = true;
    if (!e.last) return 0;
    BlockHeader& h = blockHeader;
    provisional_ = h;
    crcUpdate(e.data);
    h.dataLength = h.originalSize = static_cast<std::int32_t>(e.data.size());
    h.crc = runningCrc;
    h.method = method();
    std::memcpy(buffer.data(), headerBytes().data(), headerSize);
    return writeRecordWhole(buffer.first(headerSize + e.data.size()));
}

// A packed file read and packed whole ahead of its turn goes to the output
// with its final header in one write, as writeWhole does for a small stored
// file, with the results of writeWhole.
int FileWriter::writeWholeAhead() {
    AheadFile::Whole w;
    if (!ahead_->whole(w)) return 0;
    BlockHeader& h = blockHeader;
    provisional_ = h;
    const std::size_t dataLength = w.stream.size() + w.flushed.size();
    h.dataLength = static_cast<std::int32_t>(dataLength);
    h.originalSize = static_cast<std::int32_t>(w.size);
    h.crc = runningCrc = w.crc;
    h.method = w.method;
    const std::span<const std::uint8_t> header = headerBytes();
    std::vector<std::uint8_t>& record = ahead_->recordBuffer();
    record.resize(header.size() + dataLength);
    std::uint8_t* at = record.data();
    for (const auto part : {header, w.stream, w.flushed}) {
        if (!part.empty()) std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    const int written = writeRecordWhole(record);
    if (written > 0) ahead_->tookWhole();
    return written;
}

// The record prepared in BlockHeader and `record` (its header and data) in
// one write: 1. When the volume fills inside it, the header's provisional
// values come back and the ordinary way writes the file from its first
// header on: 0. -1 when the output failed.
int FileWriter::writeRecordWhole(std::span<const std::uint8_t> record) {
    BlockHeader& h = blockHeader;
    headerPos_ = position();
    const std::int32_t stored = headerPos_ < 0 ? -1 : put(record);
    if (stored == static_cast<std::int32_t>(record.size())) {
        pieceKnown_ = true;
        pieceLength_ = h.dataLength;
        totalRead_ = h.originalSize;
        return 1;
    }
    h = provisional_;
    runningCrc = 0;
    // A first header that failed leaves the 'D' it leaves the ordinary way.
    pieceKnown_ = headerPos_ >= 0;
    if (stored < 0) return -1;
    pieceKnown_ = false;
    return seekTo(headerPos_) < 0 ? -1 : 0;
}

// The last piece's header with the file's totals (`written`: in the output already).
int FileWriter::finish(bool written) {
    BlockHeader& h = blockHeader;
    if (expectedSize_ != totalRead_) errText(msg(text::sizeChanged));
    h.dataLength = pieceLength_;
    h.originalSize = totalRead_;
    h.crc = runningCrc;
    h.method = method();
    totalWritten_ += pieceLength_;
    if (h.kind == Top || h.kind == Inner) h.kind = Bottom;
    return written ? 0 : rewriteFixedPart(fixedLength_);
}

// A file that is not archived to its end (it cannot be read, an output
// failed, the user gave up): the piece in hand becomes a 'D' record of the
// bytes it holds, so that no reader takes what is there for the whole file.
void FileWriter::abandonPiece() {
    if (!pieceKnown_) return;
    pieceKnown_ = false;
    giveUpRecord(output(), headerPos_, blockHeader, pieceLength_);
}

int FileWriter::run() {
    BlockHeader& h = blockHeader;
    if (!nameFitsRecord(filePathLength())) {
        errf(msg(text::pathTooLong).data(), filePath.data());
        noteShortfall();
        return 1;
    }
    if (options.useTempFile && stagingFile.handle != noHandle) volumeCursor.handle = stagingFile.handle;
    fixedLength_ = options.pack ? packedFixedLength : plainFixedLength;

    // Read ahead, the file was opened then.
    SourceFile source(ahead_ ? noHandle : fileSystem().open(filePath.data(), OpenMode::read));
    if (ahead_ ? ahead_->openFailed() : source.handle() < 0) {
        errf(msg(text::cantOpenFile).data(), filePath.data());
        return -1;
    }
    if (options.verbose) outf(text::verboseName.data(), filePath.data());
    progressItem(filePath.data());

    totalWritten_ = 0;
    expectedSize_ = h.dataLength;
    pieceLength_ = 0;
    runningCrc = 0;
    totalRead_ = 0;
    if (packer_) {
        packer_->currentMethod = Undecided;
        resetPacker(*packer_);
    }

    const bool small = !options.pack && !options.useTempFile &&
                       expectedSize_ + std::int64_t{fixedLength_} + static_cast<std::int64_t>(filePathLength()) + 1 <
                           std::int64_t{copyBufferSize};
    const int whole = small                                   ? writeWhole(source.handle())
                      : ahead_ && !options.useTempFile ? writeWholeAhead()
                                                        : 0;
    if (whole < 0 || (whole == 0 && startFirstPiece() < 0)) {
        abandonPiece();
        return -1;
    }
    if (whole > 0 && totalRead_ > 0) {
        if (checkAbortKey(text::abortQuestionWriting) < 0) {
            // Given up as the ordinary way gives it up after the data.
            blockHeader = provisional_;
            abandonPiece();
            return -1;
        }
        progressAdvance(totalRead_);
    }

    for (; whole == 0;) {
        std::span<const std::uint8_t> chunk;
        if (readChunk(source.handle(), chunk) < 0) {
            abandonPiece();
            return -1;
        }
        if (chunk.empty()) break;
        if (writeChunk(chunk) < 0) {
            abandonPiece();
            return -1;
        }
        if (checkAbortKey(text::abortQuestionWriting) < 0) {
            abandonPiece();
            return -1;
        }
        progressAdvance(static_cast<std::int64_t>(chunk.size()));
        if (sourceEnded_) break;
    }

    if (options.pack) {
        if (whole == 0 && method() == Lzss && flushPacked() < 0) {
            abandonPiece();
            return -1;
        }
        if (method() == Undecided && expectedSize_ > 0) {
            outText(text::packUndecided);
            outText("\n");
        }
    }
    // After a copy the file went straight to the volumes; the next one goes
    // into a fresh temporary file.
    if (options.useTempFile && !toTempFile() && createTempFile() < 0) {
        abandonPiece();
        return -1;
    }
    source.close();
    if (finish(whole > 0) < 0) {
        abandonPiece();
        return -1;
    }
    if (options.verbose && options.pack)
        outf(text::packedSize.data(), static_cast<long long>(h.originalSize), static_cast<long long>(totalWritten_));
    lowerOutputFull();
    return 0;
}

}  // namespace

int prepareFileHeader(const FindData& entry) {
    const std::size_t name = filePathLength();
    if (!nameFitsRecord(name)) {
        errf(msg(text::pathTooLong).data(), filePath.data());
        noteShortfall();
        return 1;
    }
    if (entry.size > largestFile) {
        errf(msg(text::fileTooLarge).data(), filePath.data());
        noteShortfall();
        return 1;
    }
    BlockHeader& h = blockHeader;
    h.kind = Single;
    h.dataLength = static_cast<std::int32_t>(entry.size);
    h.attributes = entry.attributes;
    h.time = entry.time;
    h.date = entry.date;
    h.headerLength = static_cast<std::uint8_t>(name + (options.pack ? packedFixedLength : plainFixedLength) + 1);
    if (options.pack) h.originalSize = h.dataLength;
    return 0;
}

std::unique_ptr<PackerState> packerOnRunBlocks() {
    auto packer = std::make_unique<PackerState>();
    packer->window = blocks.packWindow;
    packer->output = blocks.packOutput;
    return packer;
}

int writeFileRecords(PackerState* packer) {
    // Without a packer of the caller's, a packed file gets one of its own.
    std::unique_ptr<PackerState> own;
    if (options.pack && !packer) {
        own = packerOnRunBlocks();
        packer = own.get();
    }
    FileWriter writer(options.pack ? packer : nullptr, nullptr);
    return writer.run();
}

int writeFileRecords(AheadFile& file) {
    FileWriter writer(nullptr, &file);
    return writer.run();
}

}  // namespace tova
