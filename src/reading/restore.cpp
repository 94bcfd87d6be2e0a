#include "reading/restore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/record.h"
#include "archive/volumes.h"
#include "front/dialogue.h"
#include "front/dialogue_messages.h"
#include "front/entry.h"
#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "reading/restore_messages.h"
#include "reading/walk.h"

namespace tova {

DosHandle restoreOutput = noHandle;
std::array<bool, maxSources> foundMarks{};

namespace {

// The unpacker tests its bound before each item and a match adds up to 18
// bytes, so 32750 keeps every call within the 32768 bytes of the copy buffer.
constexpr std::int32_t produceBound = 32750;
constexpr std::int32_t takeBound = 32767;

bool isLeadByte(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The file in hand, from its first record to its last.
struct FileInHand {
    std::string path;                   // as created, after the -x rules
    std::int32_t remainingData = 0;     // of the record in hand
    std::int32_t remainingOriginal = 0; // bytes of the packed file still to come
};
FileInHand file;
// The directory of the file this command created last: it exists, so the
// directories along it are not asked for again (the files of one directory
// come one after another). Kept only within a Restore or Extract command,
// and forgotten at every volume, as a disk change may have taken it away.
std::string madeDirectory;
bool rememberDirectories = false;
// A file was left incomplete (its data ended early, or its last piece never
// came): the command reads on, but does not end as if all were well.
bool leftIncomplete = false;

bool isExtract() { return options.command == CommandKind::Extract; }

bool everyNameFound() {
    for (std::size_t i = 0; i < options.sourceCount; ++i)
        if (!foundMarks[i]) return false;
    return true;
}

int volumeDone() { return isExtract() && everyNameFound() ? 1 : 0; }

// Closes the file in hand without its date and attributes; with `report` it is
// named as a file whose last piece never came.
void dropOutput(bool report) {
    if (restoreOutput == noHandle) return;
    (void)fileSystem().close(restoreOutput);
    restoreOutput = noHandle;
    if (!report) return;
    errf(msg(text::incompleteFile).data(), displayName(file.path).c_str());
    leftIncomplete = true;
}

// The hard disk could not take the file: the line naming it, and the end of the command.
void reportCantWrite() {
    bell();
    errf(msg(text::cantWriteRestored).data(), displayName(file.path).c_str());
    errText(msg(text::restoreAborted));
}

// The hard disk took fewer bytes than it was given (full) or failed: the file
// cannot be completed. It is removed, so that it is never taken for a good
// copy (its new date would make a later Restore pass it over).
void writeFailed() {
    reportCantWrite();
    (void)fileSystem().close(restoreOutput);
    restoreOutput = noHandle;
    (void)fileSystem().remove(file.path);
}

// A file that would take the place of a volume on a drive the set is read
// from would destroy the set while it is read (a damaged or hostile name can
// say A:\TOVAXXXX.000): such a file is passed over. Other files on those
// drives are restored as named.
bool namesBackupVolume(std::string_view path) {
    int drive = fileSystem().currentDrive();
    if (path.size() >= 2 && path[1] == ':') {
        drive = upperByte(static_cast<std::uint8_t>(path[0])) - 'A';
        path.remove_prefix(2);
    }
    bool backupDrive = false;
    for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
        backupDrive = backupDrive || options.drives[i] == drive;
    if (!backupDrive) return false;
    // The file the path comes to: empty and "." parts name nothing, ".."
    // takes the part before it back, as the drive resolves them.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t cut = std::min(path.find_first_of("\\/"), path.size());
        const std::string_view part = path.substr(0, cut);
        path.remove_prefix(std::min(cut + 1, path.size()));
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    return !parts.empty() && isVolumeName(parts.back());
}

enum class Copied : std::int8_t { whole, cut, stopped };

// The record's data, from the volume's position, to the output file. A read
// of the volume that fails with a disk error holds the disk-error dialogue and
// the copy goes on from the first byte not yet read.
Copied copyRecordData(const BlockHeader& header, std::int32_t dataStart) {
    FileSystem& fs = fileSystem();
    const DosHandle in = volumeCursor.handle;
    const std::span<std::uint8_t> buffer = blocks.copyBuffer;
    const bool unpack = fixedLengthOf(header) == packedFixedLength && header.method == Lzss;
    while (file.remainingData > 0) {
        std::int32_t produced = 0, consumed = 0;
        diskError.pending = false;
        if (unpack) {
            // Nothing left of the announced size while data remains (the file
            // grew while it was backed up, or the size is damaged): the data
            // bounds the copy, not the size.
            const std::int32_t most = file.remainingOriginal > 0 && file.remainingOriginal <= produceBound
                                          ? file.remainingOriginal
                                          : produceBound;
            std::uint16_t limit = static_cast<std::uint16_t>(std::min(file.remainingData, takeBound));
            produced = unpackBuffer(in, buffer, static_cast<std::uint16_t>(most), limit);
            consumed = limit;
        } else {
            const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(file.remainingData), buffer.size());
            // A failed read ends the volume just as its end does.
            consumed = produced = std::max(readWithCrc(in, buffer.first(want)), 0);
        }
        if (produced > 0 && fs.write(restoreOutput, buffer.first(static_cast<std::size_t>(produced))) != produced) {
            writeFailed();
            return Copied::stopped;
        }
        file.remainingOriginal =
            static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{file.remainingOriginal} - produced, 0));
        file.remainingData -= consumed;
        if (diskError.pending) {
            // The unpacker keeps what it read and did not take yet; it went
            // on as if the piece ended there, so it resumes like a piece.
            if (diskErrorDialogue(volumeDrive()) < 0) {
                reportAborted();
                return Copied::stopped;
            }
            const std::int32_t read = header.dataLength - file.remainingData + (unpack ? unpacker.bufferedCount : 0);
            const std::int32_t at = seekOnDrive(in, dataStart + read, Whence::set, volumeDrive());
            if (at == gaveUpAtDiskError) {
                reportAborted();
                return Copied::stopped;
            }
            if (at >= 0) continue;
        }
        // Every call takes a byte unless the volume has ended.
        if (consumed == 0) return Copied::cut;
        if (checkAbortKey(text::abortQuestionRestoring) < 0) return Copied::stopped;
    }
    return Copied::whole;
}

// The file's last record is in: CRC, date and time, close, attributes.
int completeFile(const BlockHeader& header) {
    FileSystem& fs = fileSystem();
    if (runningCrc != header.crc) {
        errf(text::crcError.data(), displayName(nameIn(filePath)).c_str());
        if (options.verbose) errf(text::crcValues.data(), unsigned{header.crc}, unsigned{runningCrc});
    }
    (void)fs.setFileDateTime(restoreOutput, header.date, header.time);
    const int closed = fs.close(restoreOutput);
    restoreOutput = noHandle;
    if (closed < 0) {
        // Every byte is in; the file stays.
        reportCantWrite();
        return -1;
    }
    // After the close, so that a read-only file is written first and protected afterwards.
    (void)fs.setFileAttributes(file.path, header.attributes);
    return 0;
}

// Compares single-byte letters without regard to case; the second byte of a
// double-byte character must be equal.
bool sameName(std::string_view typed, std::string_view archived) {
    if (typed.size() != archived.size()) return false;
    std::size_t leadRun = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(typed[i]);
        const auto b = static_cast<std::uint8_t>(archived[i]);
        const bool secondByte = a >= 0x40 && a != 0x7F && a <= 0xFC && leadRun % 2 == 1;
        if (a != b && (secondByte || upperByte(a) != upperByte(b))) return false;
        leadRun = isLeadByte(a) ? leadRun + 1 : 0;
    }
    return true;
}

std::string_view lastComponent(std::string_view name, LastBackslash rule) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] != '\\') continue;
        if (rule == LastBackslash::shiftJis && dbcsByteType(name, i) == 2) continue;
        return name.substr(i + 1);
    }
    return name;
}

}  // namespace

int matchSourceName(std::string_view archived, LastBackslash rule) {
    const std::string_view last = lastComponent(archived, rule);
    for (std::size_t i = 0; i < options.sourceCount && i < options.sources.size(); ++i) {
        const std::string& entry = options.sources[i];
        const bool wholePath = entry.size() >= 2 && entry[1] == ':';
        if (sameName(entry, wholePath ? archived : last)) return static_cast<int>(i);
    }
    return -1;
}

int compareWithDiskFile(std::string_view path, std::uint16_t date, std::uint16_t time) {
    FileSystem& fs = fileSystem();
    FindData entry;
    if (fs.findFirst(path, attr::all, entry) != 0) {
        // A search that failed is no proof that the file is not there: one
        // that opens is taken as just as new, so that nothing replaces it
        // unasked.
        const DosHandle there = fs.open(path, OpenMode::read, false);
        if (there < 0) return -1;
        (void)fs.close(there);
        return 0;
    }
    if (entry.date != date) return entry.date > date ? 1 : -1;
    if (entry.time != time) return entry.time > time ? 1 : -1;
    return 0;
}

int compareWithDiskFile() { return compareWithDiskFile(nameIn(filePath), blockHeader.date, blockHeader.time); }

DosHandle createOutputFile(std::string_view path) {
    path = path.substr(0, std::min(path.size(), path.find('\0')));
    FileSystem& fs = fileSystem();
    if (!rememberDirectories) madeDirectory.clear();
    std::size_t lastSeparator = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(path[i]);
        if (isLeadByte(b)) {
            // The byte after a lead byte is its second byte, unless the path ends there.
            if (i + 1 < path.size()) ++i;
            continue;
        }
        if (b != '\\' && b != '/') continue;
        lastSeparator = i;
        if (i == 0 || path[i - 1] == ':') continue;
        const std::string_view directory = path.substr(0, i);
        const std::string_view made = madeDirectory;
        const bool known = made.substr(0, i) == directory &&
                           (made.size() == i || (made.size() > i && (made[i] == '\\' || made[i] == '/')));
        if (!known) (void)fs.makeDirectory(directory);  // one that exists already is fine
    }
    const DosHandle created = fs.create(path, OpenMode::write, CreateMode::replace);
    madeDirectory.clear();
    if (created != noHandle && lastSeparator != std::string_view::npos)
        madeDirectory.assign(path.substr(0, lastSeparator));
    return created;
}

int applyRenameRules(std::span<char, 256> path) {
    const std::string_view name = nameIn(path);
    for (std::size_t r = 0; r < options.renameCount && r < options.renameRules.size(); ++r) {
        const RenameRule& rule = options.renameRules[r];
        const std::size_t at = name.find(rule.from);
        if (at == std::string_view::npos) continue;
        if (name.size() - rule.from.size() + rule.to.size() > pathLimit) return -1;
        std::string renamed;
        renamed.reserve(pathLimit);
        renamed.append(name.substr(0, at)).append(rule.to).append(name.substr(at + rule.from.size()));
        std::memcpy(path.data(), renamed.data(), renamed.size());
        path[renamed.size()] = '\0';
        return 0;
    }
    return 0;
}

int restoreVolume() {
    RecordWalk walk;
    if (beginRecordWalk(walk) < 0) return -1;
    BlockHeader& header = blockHeader;
    for (;;) {
        switch (nextRecord(walk, header, filePath)) {
        case RecordStep::failed: return -1;
        case RecordStep::endRecord: return 1;
        case RecordStep::volumeEnded: return volumeDone();
        case RecordStep::record: break;
        }
        // The name as archived; the -x rules change the buffer it stands in.
        const std::string_view archived = nameIn(filePath);
        auto skip = [&] { return skipRecordData(walk, header); };

        int matched = -1;
        if (isExtract()) {
            matched = matchSourceName(archived, LastBackslash::anyByte);
            if (matched < 0) {
                if (!skip()) return volumeDone();
                continue;
            }
        }
        if (isDeletedKind(header.kind)) {
            if (options.verbose) outf(msg(text::isDeleted).data(), displayName(archived).c_str());
            if (!skip()) return volumeDone();
            continue;
        }
        if (options.verbose) outf(text::archivedName.data(), displayName(archived).c_str());
        if (options.useRenameRules) {
            if (applyRenameRules(filePath) < 0) {
                errf(msg(text::cantRename).data(), displayName(archived).c_str());
                return -1;
            }
            if (options.verbose) outf(text::renamedPath.data(), displayName(nameIn(filePath)).c_str());
        }
        const std::string_view path = nameIn(filePath);

        file.remainingData = header.dataLength;
        if (options.crcEveryRecord) runningCrc = 0;
        if (header.kind == Single || header.kind == Top) {
            // A file whose last piece never came is closed as it is.
            dropOutput(true);
            runningCrc = 0;
            file.remainingOriginal = header.originalSize;
            resetUnpacker();
            if (namesBackupVolume(path)) {
                errf(text::skippedPiece.data(), displayName(path).c_str());
                if (!skip()) return volumeDone();
                continue;
            }
            if (!options.overwrite && compareWithDiskFile() >= 0) {
                errf(msg(text::skippedNewer).data(), displayName(path).c_str());
                if (!skip()) return volumeDone();
                continue;
            }
            restoreOutput = createOutputFile(path);
            if (restoreOutput == noHandle) {
                bell();
                errf(msg(text::cantCreate).data(), displayName(path).c_str());
                errText(msg(text::restoreAborted));
                return -1;
            }
            file.path = path;
        } else if (!volumeCursor.continuous || restoreOutput == noHandle) {
            // A piece without its beginning, or on a volume taken out of order.
            // A file begun on the volumes before stays as far as it came,
            // named, so that its new date is never taken for a good copy.
            errf(text::skippedPiece.data(), displayName(path).c_str());
            dropOutput(true);
            if (!skip()) return volumeDone();
            continue;
        }

        switch (copyRecordData(header, walk.dataStart)) {
        case Copied::stopped: return -1;
        case Copied::cut:
            // The volume ends inside the data: the file stays as far as it
            // came, and the next volume is read.
            errf(msg(text::endsInsideFile).data(), displayName(file.path).c_str());
            dropOutput(false);
            leftIncomplete = true;
            return volumeDone();
        case Copied::whole:
            // Every byte of the data was read, and none beyond it (the
            // unpacker never reads past its limit).
            walk.next = walk.dataStart + header.dataLength;
            break;
        }
        if (header.kind == Single || header.kind == Bottom) {
            if (completeFile(header) < 0) return -1;
            if (isExtract()) {
                foundMarks[static_cast<std::size_t>(matched)] = true;
                if (everyNameFound()) return 1;
            }
        }
    }
}

int restoreCommand() {
    buildCrcTable();
    volumeCursor.handle = noHandle;
    foundMarks.fill(false);
    madeDirectory.clear();
    rememberDirectories = true;
    leftIncomplete = false;

    outText(isExtract() ? text::extractTitle : text::restoreTitle);
    for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
        outf(text::sourceDrive.data(), static_cast<char>('A' + options.drives[i]));
    outText(text::toHardDisk);

    volumeCursor.volumeNumber = static_cast<std::int16_t>(options.firstVolume - 1);
    volumeCursor.driveIndex = 0;
    volumeCursor.continuous = true;

    int result = 0;
    for (;;) {
        if (openNextInputVolume() < 0) {
            result = -1;
            break;
        }
        madeDirectory.clear();
        const int walked = restoreVolume();
        if (walked < 0) result = -1;
        if (walked != 0) break;
    }

    rememberDirectories = false;
    if (volumeCursor.handle != noHandle) {
        (void)fileSystem().close(volumeCursor.handle);
        volumeCursor.handle = noHandle;
    }
    // After an abort the file stays as far as it was written; at the end of
    // the set a file still open never got its last piece.
    dropOutput(result == 0);
    if (result < 0) return -1;
    if (isExtract())
        for (std::size_t i = 0; i < options.sourceCount; ++i)
            if (!foundMarks[i]) outf(text::notFound.data(), displayName(options.sources[i]).c_str());
    return leftIncomplete ? -1 : 0;
}

}  // namespace tova
