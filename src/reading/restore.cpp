#include "reading/restore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/record.h"
#include "archive/volumes.h"
#include "archive/walk.h"
#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "reading/restore_messages.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/dialogue_messages.h"
#include "run/shift_jis.h"

namespace tova {

DosHandle restoreOutput = noHandle;
std::array<bool, maxSources> foundMarks{};

void resetRestoreOutput() { restoreOutput = noHandle; }

bool everyNameFound() {
    for (std::size_t i = 0; i < options.sourceCount; ++i)
        if (!foundMarks[i]) return false;
    return true;
}

namespace {

// The file in hand, from its first record to its last.
struct FileInHand {
    enum class State : std::uint8_t {
        none,
        open,        // being written, under its temporary name
        passedOver,  // its first piece was passed over: its later pieces are too
    };
    State state = State::none;
    std::string archived;               // its name in the set
    std::string path;                   // its name on the disk, after the -x rules
    std::string temp;                   // where it is written until its last piece is in
    std::int64_t written = 0;           // bytes written to it so far
    std::int32_t remainingData = 0;     // of the record in hand
    std::int32_t remainingOriginal = 0; // bytes of the packed file still to come
    std::uint64_t keysAtStart = 0;      // keysRead() when it was begun
    UnpackerState unpacker;             // of a packed file, on the pack blocks
};
FileInHand inHand;
// The headers of the volume in hand, read a window at a time.
RecordWindow recordWindow;
// The directory of the file this command created last: it exists, so the
// directories along it are not asked for again (the files of one directory
// come one after another). Kept only within a Restore or Extract command,
// and forgotten at every volume, as a disk change may have taken it away.
std::string madeDirectory;
bool rememberDirectories = false;

// Files a restored file must never take the place of: the volume files on
// the media of the command's backup drives and the images those media are
// kept in, by identity, so that no spelling of a name reaches them.
std::vector<FileIdentity> protectedFiles;
// Files of this run that a temporary name must not take: those left
// incomplete (a warning line named them), and restored files whose own names
// look like temporary ones.
std::vector<FileIdentity> keptFiles;

bool isExtract() { return options.command == CommandKind::Extract; }
bool sameName(std::string_view typed, std::string_view archived);

int volumeDone() { return isExtract() && everyNameFound() ? 1 : 0; }

bool contains(const std::vector<FileIdentity>& list, const FileIdentity& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void keep(std::string_view path) {
    FileIdentity id;
    if (fileSystem().fileIdentity(path, id) == 0 && !contains(keptFiles, id)) keptFiles.push_back(id);
    diskError.pending = false;
}

// The volumes on the media of `drive` (every medium, or the one in the drive)
// and their image files, added to the files no restored file replaces.
void protectMediaOf(int drive, Media which) {
    std::vector<MediumFile> files;
    if (fileSystem().mediaFiles(drive, which, files) == 0) {
        for (const MediumFile& f : files)
            if ((f.name.empty() || isVolumeName(f.name)) && !contains(protectedFiles, f.identity))
                protectedFiles.push_back(f.identity);
    }
    // A medium that cannot be looked at now is asked about when it is read.
    diskError.pending = false;
}

// A path whose last part has the form of a volume's name, on a drive the set
// is read from. Parts are split at backslashes that are no second byte of a
// double-byte character (a set named with -nソ is TOVAソ.000); empty and "."
// parts name nothing, ".." takes the part before it back, as the drive
// resolves them.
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
    const std::vector<std::string_view> parts = tidyPathParts(path);
    return !parts.empty() && isVolumeName(parts.back());
}

// A file there under `path` that is a volume on the media of the command's
// backup drives, or the image a medium is kept in.
bool isProtectedFile(std::string_view path) {
    FileIdentity id;
    const bool there = fileSystem().fileIdentity(path, id) == 0;
    diskError.pending = false;
    return there && contains(protectedFiles, id);
}

// A restored file that would take the place of a volume the command reads,
// or of the image a medium is kept in, would destroy the set while it is
// read: such a file is passed over. Other files on those drives are restored
// as named.
bool wouldReplaceTheSet(std::string_view path) { return namesBackupVolume(path) || isProtectedFile(path); }

// "TOVA", four digits, ".$$$": the names of files a restore is still
// writing, or left incomplete.
bool hasTemporaryForm(std::string_view name) {
    if (name.size() != 12) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (upperByte(static_cast<std::uint8_t>(name[i])) != "TOVA"[i]) return false;
    for (std::size_t i = 4; i < 8; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return name.substr(8) == ".$$$";
}

// Calls visit(position) for each `\` and `/` of `path` that separates its
// parts as the drive splits them: the byte after a lead byte is its second
// byte, whatever it is, unless the path ends there.
template <class Visit>
void forEachSeparator(std::string_view path, Visit visit) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(path[i]);
        if (isLeadByte(b)) {
            if (i + 1 < path.size()) ++i;
            continue;
        }
        if (b == '\\' || b == '/') visit(i);
    }
}

// Where the last part of a path begins: after its last separator, else after
// a drive's colon.
std::size_t lastPartAt(std::string_view path) {
    std::size_t at = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    forEachSeparator(path, [&](std::size_t i) { at = i + 1; });
    return at;
}

// Makes the directories along `path` (none right after a colon).
void makeDirectoriesAlong(std::string_view path) {
    FileSystem& fs = fileSystem();
    if (!rememberDirectories) madeDirectory.clear();
    forEachSeparator(path, [&](std::size_t i) {
        if (i == 0 || path[i - 1] == ':') return;
        const std::string_view directory = path.substr(0, i);
        const std::string_view made = madeDirectory;
        const bool known = made.substr(0, i) == directory &&
                           (made.size() == i || (made.size() > i && (made[i] == '\\' || made[i] == '/')));
        if (!known) (void)fs.makeDirectory(directory);  // one that exists already is fine
    });
}

void rememberDirectoryOf(std::string_view path) {
    const std::size_t at = lastPartAt(path);
    madeDirectory.clear();
    if (at > 0 && (path[at - 1] == '\\' || path[at - 1] == '/')) madeDirectory.assign(path.substr(0, at - 1));
}

// The number a file's temporary name is first tried with: the same for the
// same path in every run, so that what an interrupted restore left of a file
// is replaced when the file is restored again.
unsigned firstTemporaryNumber(std::string_view path) {
    std::uint32_t hash = 2166136261u;  // FNV-1a over the name as DOS compares it
    for (char c : path) hash = (hash ^ upperByte(static_cast<std::uint8_t>(c))) * 16777619u;
    return hash % 10000;
}

// A file of the temporary form beside `path`, made new for writing: its
// handle (its name in `temp`), or -1. A name this run keeps, the file's own
// name, or one that would reach the set is never taken; one left by an
// earlier run is replaced.
DosHandle createTemporary(std::string_view path, std::string& temp) {
    FileSystem& fs = fileSystem();
    const std::string_view directory = path.substr(0, lastPartAt(path));
    const std::string_view own = path.substr(directory.size());
    const unsigned first = firstTemporaryNumber(path);
    for (unsigned tried = 0; tried < 10000; ++tried) {
        char name[16];
        std::snprintf(name, sizeof name, "TOVA%04u.$$$", (first + tried) % 10000);
        if (sameName(own, name)) continue;
        temp.assign(directory).append(name);
        DosHandle created = fs.create(temp, OpenMode::write, CreateMode::fresh);
        if (created != noHandle) return created;
        FileIdentity id;
        const bool there = fs.fileIdentity(temp, id) == 0;
        diskError.pending = false;
        // Nothing in the way: a failure every name would meet.
        if (!there) return noHandle;
        if (contains(keptFiles, id) || contains(protectedFiles, id)) continue;
        (void)fs.remove(temp);  // what an earlier restore left
        created = fs.create(temp, OpenMode::write, CreateMode::fresh);
        if (created != noHandle) return created;
        // One that cannot be taken away is passed by.
    }
    return noHandle;
}

// The file in hand is not to stay: closed before it was given its
// attributes, and removed by its temporary name (nothing is ever changed by
// its name after the attributes: the name may lead elsewhere by then).
void dropFileInHand() {
    (void)fileSystem().close(restoreOutput);
    restoreOutput = noHandle;
    (void)fileSystem().remove(inHand.temp);
    inHand.state = FileInHand::State::none;
}

// The file in hand is not to get its name: it stays under its temporary one,
// which the warning line gives.
void keepUnderTemporaryName() {
    errf(msg(text::incompleteFile).data(), displayName(inHand.path).c_str(), displayName(inHand.temp).c_str());
    noteShortfall();
    keep(inHand.temp);
}

// The file in hand is given up before its last piece (its data ended early,
// a piece is missing, or the command ends): it stays as far as it came under
// its temporary name, which the warning line gives, so that what was restored
// can be looked at while the next Restore restores the file itself, and an
// old copy of it stays as it was.
void leaveIncomplete() {
    if (inHand.state == FileInHand::State::open) {
        (void)fileSystem().close(restoreOutput);
        restoreOutput = noHandle;
        keepUnderTemporaryName();
    }
    inHand.state = FileInHand::State::none;
}

// The hard disk could not take the file: the line naming it, and the end of the command.
void reportCantWrite() {
    bell();
    errf(msg(text::cantWriteRestored).data(), displayName(inHand.path).c_str());
    errText(msg(text::restoreAborted));
}

// The hard disk took fewer bytes than it was given (full) or failed: the file
// cannot be completed, and what was written of it goes.
void writeFailed() {
    reportCantWrite();
    dropFileInHand();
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
    // Stored data that the window of headers already holds is not read again:
    // it goes to the copy buffer ahead of what is read of the rest (nothing,
    // for a small file), so a file still costs at most one read and one write.
    std::size_t held = 0;
    if (!unpack && inHand.remainingData > 0) {
        const std::span<const std::uint8_t> window = recordWindow.at(in, dataStart);
        held = std::min({window.size(), static_cast<std::size_t>(inHand.remainingData), buffer.size()});
        if (held > 0 && held < static_cast<std::size_t>(inHand.remainingData)) {
            // The rest is read from the volume, after the bytes taken here;
            // where the volume cannot be moved there, all of it is.
            const std::int32_t at =
                seekOnDrive(in, dataStart + static_cast<std::int32_t>(held), Whence::set, volumeDrive());
            if (at == gaveUpAtDiskError) {
                reportAborted();
                return Copied::stopped;
            }
            if (at < 0) held = 0;
        }
        if (held > 0) {
            crcUpdate(window.first(held));
            std::memcpy(buffer.data(), window.data(), held);
            inHand.remainingData -= static_cast<std::int32_t>(held);
            inHand.remainingOriginal = static_cast<std::int32_t>(
                std::max<std::int64_t>(std::int64_t{inHand.remainingOriginal} - static_cast<std::int64_t>(held), 0));
        }
    }
    while (inHand.remainingData > 0 || held > 0) {
        diskError.pending = false;
        DataStep step;
        if (inHand.remainingData > 0)
            step = takeDataStep(unpack ? &inHand.unpacker : nullptr, in, buffer.subspan(held), inHand.remainingData,
                                inHand.remainingOriginal);
        step.produced += static_cast<std::int32_t>(held);
        step.consumed += static_cast<std::int32_t>(held);
        held = 0;
        const auto [produced, consumed] = step;
        if (produced > 0 && fs.write(restoreOutput, buffer.first(static_cast<std::size_t>(produced))) != produced) {
            writeFailed();
            return Copied::stopped;
        }
        inHand.written += produced;
        if (diskError.pending) {
            // The unpacker keeps what it read and did not take yet; it went
            // on as if the piece ended there, so it resumes like a piece.
            if (diskErrorDialogue(volumeDrive()) < 0) {
                reportAborted();
                return Copied::stopped;
            }
            const std::int32_t read = header.dataLength - inHand.remainingData + (unpack ? inHand.unpacker.bufferedCount : 0);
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
        progressAdvance(consumed);
    }
    return Copied::whole;
}

bool keptOnTheDisk(const BlockHeader& header);

// The file's last record is in: what the disk holds under its name judged
// again, CRC and length checked, date, time and attributes given through the
// handle, the close, and then the file takes its name, replacing an old copy
// only now that it is whole.
int completeFile(const BlockHeader& header) {
    FileSystem& fs = fileSystem();
    if (keptOnTheDisk(header)) {
        dropFileInHand();
        errf(msg(text::skippedNewer).data(), displayName(inHand.path).c_str());
        return 0;
    }
    if (runningCrc != header.crc) {
        errf(text::crcError.data(), displayName(inHand.path).c_str());
        if (options.verbose) errf(text::crcValues.data(), unsigned{header.crc}, unsigned{runningCrc});
        noteShortfall();
    }
    // The packed layout carries the size that was read: a piece lost from
    // the middle of a file (an 'I' damaged into a 'B' passes its CRC) shows here.
    if (fixedLengthOf(header) == packedFixedLength && inHand.written != header.originalSize) {
        errf(msg(text::sizeError).data(), displayName(inHand.path).c_str(), static_cast<long>(header.originalSize),
             static_cast<long long>(inHand.written));
        noteShortfall();
    }
    (void)fs.setFileDateTime(restoreOutput, header.date, header.time);
    (void)fs.setHandleAttributes(restoreOutput, header.attributes);
    const int closed = fs.close(restoreOutput);
    restoreOutput = noHandle;
    inHand.state = FileInHand::State::none;
    if (closed < 0) {
        // Its date or attributes may be missing: it is no good copy.
        bell();
        errf(msg(text::cantWriteRestored).data(), displayName(inHand.path).c_str());
        keepUnderTemporaryName();
        errText(msg(text::restoreAborted));
        return -1;
    }
    if (header.kind == Bottom && wouldReplaceTheSet(inHand.path)) {
        // A volume came under the name with a disk changed since the file was begun.
        errf(text::skippedPiece.data(), displayName(inHand.path).c_str());
        keepUnderTemporaryName();
        return 0;
    }
    if (fs.replace(inHand.temp, inHand.path) < 0) {
        bell();
        errf(msg(text::cantCreate).data(), displayName(inHand.path).c_str());
        keepUnderTemporaryName();
        errText(msg(text::restoreAborted));
        return -1;
    }
    if (hasTemporaryForm(inHand.path.substr(lastPartAt(inHand.path)))) keep(inHand.path);
    return 0;
}

// A path that names no file: its last part empty, "." or "..".
bool namesNoFile(std::string_view path) {
    const std::string_view last = path.substr(lastPartAt(path));
    return last.empty() || last == "." || last == "..";
}

// A file that the search does not find, but that opens.
bool opensUnseen(std::string_view path) {
    FileSystem& fs = fileSystem();
    const DosHandle there = fs.open(path, OpenMode::read, false);
    if (there < 0) return false;
    (void)fs.close(there);
    return true;
}

// The file on the disk, as a look at `path` found it (`found`, `entry`) or
// did not, against a record's date and time, as compareWithDiskFile gives it.
int compareWithLook(bool found, const FindData& entry, std::string_view path, std::uint16_t date,
                    std::uint16_t time) {
    // A search that failed is no proof that the file is not there: one that
    // opens is taken as just as new, so that nothing replaces it unasked.
    if (!found) return opensUnseen(path) ? 0 : -1;
    if (entry.date != date) return entry.date > date ? 1 : -1;
    if (entry.time != time) return entry.time > time ? 1 : -1;
    return 0;
}

// A file may have come under the name, or the one there changed, while this
// one was restored (another run, the user during a disk change): the rule
// that let it begin is applied to what is there now, just before it would
// take the name, so that nothing replaces a file unasked.
bool keptOnTheDisk(const BlockHeader& header) {
    if (options.overwrite) return false;
    // A volume of the set there is no copy of the file: the file stays under
    // its temporary name, as completeFile gives it.
    if (header.kind == Bottom && wouldReplaceTheSet(inHand.path)) return false;
    // A file of one record no larger than the copy buffer, with no wait on
    // the user, was written moments after the look that let it begin:
    // looking again would tell nothing new.
    if (header.kind == Single && inHand.written <= static_cast<std::int64_t>(copyBufferSize) &&
        keysRead() == inHand.keysAtStart)
        return false;
    const int disk = compareWithDiskFile(inHand.path, header.date, header.time);
    diskError.pending = false;  // a look that failed is no failure of the restore
    return disk >= 0;
}

// The file of an 'S' or 'T' record begins: the checks on what the disk holds
// (one look at it serves them all), then its temporary file. 0 with the file
// open, 1 when it is passed over, -1 when it cannot be made (the command ends).
int beginFile(std::string_view archived, std::string_view path) {
    FileSystem& fs = fileSystem();
    inHand.archived = archived;
    inHand.path = path;
    inHand.written = 0;
    inHand.state = FileInHand::State::passedOver;
    inHand.keysAtStart = keysRead();
    FindData entry;
    const bool found = fs.lookAt(path, entry) == 0;
    diskError.pending = false;
    // Only a file that is there can be one of the set's.
    if (namesBackupVolume(path) || (found && isProtectedFile(path))) {
        errf(text::skippedPiece.data(), displayName(path).c_str());
        noteShortfall();
        return 1;
    }
    if (!options.overwrite && compareWithLook(found, entry, path, blockHeader.date, blockHeader.time) >= 0) {
        errf(msg(text::skippedNewer).data(), displayName(path).c_str());
        return 1;
    }
    // A directory, or a file DOS would not delete, cannot be replaced.
    const bool blocked = namesNoFile(path) || (found && (entry.attributes & (attr::readOnly | attr::directory)));
    if (!blocked) {
        makeDirectoriesAlong(path);
        restoreOutput = createTemporary(path, inHand.temp);
    }
    if (restoreOutput == noHandle) {
        inHand.state = FileInHand::State::none;
        madeDirectory.clear();
        bell();
        errf(msg(text::cantCreate).data(), displayName(path).c_str());
        errText(msg(text::restoreAborted));
        return -1;
    }
    rememberDirectoryOf(path);
    inHand.state = FileInHand::State::open;
    return 0;
}

// A continuing piece ('I', 'B') that does not go on with the file in hand.
void skipPiece(std::string_view archived, std::string_view path) {
    errf(text::skippedPiece.data(), displayName(path).c_str());
    const bool ofPassedOver = inHand.state == FileInHand::State::passedOver && archived == inHand.archived;
    // The later pieces of a file kept on the disk as it is are no loss.
    if (!ofPassedOver) {
        noteShortfall();
        leaveIncomplete();
    }
}

// A record the damaged-volume scan passed over: named where its header
// still gives the name, and a loss where Restore, or Extract asking for it,
// would have taken it. (What Extract asked for and lost to a nameless
// record is in its not-found lines.)
void recordLost(std::string_view name, std::uint8_t kind) {
    if (isDeletedKind(kind)) return;
    if (name.empty()) {
        if (!isExtract()) noteShortfall();
        return;
    }
    if (isExtract() && matchSourceName(name, LastBackslash::anyByte) < 0) return;
    errf(text::skippedPiece.data(), displayName(name).c_str());
    noteShortfall();
}

// Compares single-byte letters without regard to case; the second byte of a
// double-byte character must be equal.
bool sameName(std::string_view typed, std::string_view archived) {
    if (typed.size() != archived.size()) return false;
    bool same = true;
    walkByteTypes(typed, [&](std::size_t i, int type) {
        const auto a = static_cast<std::uint8_t>(typed[i]);
        const auto b = static_cast<std::uint8_t>(archived[i]);
        if (a != b && (type == 2 || upperByte(a) != upperByte(b))) same = false;
    });
    return same;
}

std::string_view lastComponent(std::string_view name, LastBackslash rule) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] != '\\') continue;
        if (rule == LastBackslash::shiftJis && dbcsByteType(name, i) == 2) continue;
        return name.substr(i + 1);
    }
    return name;
}

// The record in hand, with the volume at its data: its piece of a file
// written, or the record passed over.
RecordTaken restoreRecord(RecordWalk& walk, const BlockHeader& header) {
    // The name as archived; the -x rules change the buffer it stands in.
    const std::string archived(nameIn(filePath));
    int matched = -1;
    if (isExtract()) {
        matched = matchSourceName(archived, LastBackslash::anyByte);
        if (matched < 0) return RecordTaken::passedOver;
    }
    if (isDeletedKind(header.kind)) {
        if (options.verbose) outf(msg(text::isDeleted).data(), displayName(archived).c_str());
        return RecordTaken::passedOver;
    }
    if (options.verbose) outf(text::archivedName.data(), displayName(archived).c_str());
    if (options.useRenameRules) {
        if (applyRenameRules(filePath) < 0) {
            errf(msg(text::cantRename).data(), displayName(archived).c_str());
            return RecordTaken::failed;
        }
        if (options.verbose) outf(text::renamedPath.data(), displayName(nameIn(filePath)).c_str());
    }
    const std::string_view path = nameIn(filePath);

    inHand.remainingData = header.dataLength;
    if (options.crcEveryRecord) runningCrc = 0;
    if (header.kind == Single || header.kind == Top) {
        // A file whose last piece never came stays as far as it came.
        leaveIncomplete();
        runningCrc = 0;
        inHand.remainingOriginal = header.originalSize;
        inHand.unpacker.window = blocks.packWindow;
        inHand.unpacker.buffer = blocks.packOutput;
        resetUnpacker(inHand.unpacker);
        const int begun = beginFile(archived, path);
        if (begun < 0) return RecordTaken::failed;
        if (begun > 0) return RecordTaken::passedOver;
    } else if (inHand.state != FileInHand::State::open || !volumeCursor.continuous || archived != inHand.archived) {
        // A piece without its beginning: the file it would go on with is
        // another, or none, or this volume was taken out of order.
        skipPiece(archived, path);
        if (header.kind == Bottom) inHand.state = FileInHand::State::none;
        return RecordTaken::passedOver;
    }

    switch (copyRecordData(header, walk.dataStart)) {
    case Copied::stopped: return RecordTaken::failed;
    case Copied::cut:
        // The volume ends inside the data: the next volume is read.
        errf(msg(text::endsInsideFile).data(), displayName(inHand.path).c_str());
        leaveIncomplete();
        return RecordTaken::volumeEnded;
    case Copied::whole:
        // Every byte of the data was read, and none beyond it (the
        // unpacker never reads past its limit).
        walk.next = walk.dataStart + header.dataLength;
        break;
    }
    if (header.kind == Single || header.kind == Bottom) {
        if (completeFile(header) < 0) return RecordTaken::failed;
        if (isExtract()) {
            foundMarks[static_cast<std::size_t>(matched)] = true;
            if (everyNameFound()) return RecordTaken::setDone;
        }
    }
    return RecordTaken::dataRead;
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
    FindData entry;
    const bool found = fileSystem().lookAt(path, entry) == 0;
    return compareWithLook(found, entry, path, date, time);
}

DosHandle createOutputFile(std::string_view path) {
    path = path.substr(0, std::min(path.size(), path.find('\0')));
    makeDirectoriesAlong(path);
    const DosHandle created = fileSystem().create(path, OpenMode::write, CreateMode::replace);
    madeDirectory.clear();
    if (created != noHandle) rememberDirectoryOf(path);
    return created;
}

DataStep takeDataStep(UnpackerState* unpacker, DosHandle handle, std::span<std::uint8_t> buffer,
                      std::int32_t& remainingData, std::int32_t& remainingOriginal) {
    // The unpacker tests its bound before each item and a match adds up to 18
    // bytes, so 32750 keeps every call within the 32768 bytes of the copy buffer.
    constexpr std::int32_t produceBound = 32750;
    constexpr std::int32_t takeBound = 32767;
    DataStep step;
    if (unpacker) {
        // Nothing left of the announced size while data remains (the file
        // grew while it was backed up, or the size is damaged): the data
        // bounds the copy, not the size.
        const std::int32_t most =
            remainingOriginal > 0 && remainingOriginal <= produceBound ? remainingOriginal : produceBound;
        std::uint16_t limit = static_cast<std::uint16_t>(std::min(remainingData, takeBound));
        step.produced = unpackBuffer(*unpacker, handle, buffer, static_cast<std::uint16_t>(most), limit);
        step.consumed = limit;
    } else {
        const auto want = std::min<std::size_t>(static_cast<std::size_t>(remainingData), buffer.size());
        // A failed read ends the volume just as its end does.
        step.consumed = step.produced = std::max(readWithCrc(handle, buffer.first(want)), 0);
    }
    remainingOriginal =
        static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{remainingOriginal} - step.produced, 0));
    remainingData -= step.consumed;
    return step;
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
    walk.judgeMethods = true;
    walk.window = &recordWindow;
    walk.onLost = recordLost;
    BlockHeader& header = blockHeader;
    return walkVolumeRecords(walk, header, filePath, [&] { return restoreRecord(walk, header); }, volumeDone);
}

void startRestoreRun() {
    keptFiles.clear();
    inHand = FileInHand{};
}

int restoreCommand() {
    buildCrcTable();
    foundMarks.fill(false);
    madeDirectory.clear();
    rememberDirectories = true;
    inHand.state = FileInHand::State::none;

    outText(isExtract() ? text::extractTitle : text::restoreTitle);
    for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
        outf(text::sourceDrive.data(), static_cast<char>('A' + options.drives[i]));
    outText(text::toHardDisk);

    protectedFiles.clear();
    for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
        protectMediaOf(options.drives[i], Media::all);

    const int result = walkSetVolumes([] {
        progressBegin(0, volumeCursor.path);
        // The disk now in the drive may be one that was not there before.
        protectMediaOf(volumeDrive(), Media::inDrive);
        madeDirectory.clear();
        return restoreVolume();
    });

    rememberDirectories = false;
    if (volumeCursor.handle != noHandle) {
        (void)fileSystem().close(volumeCursor.handle);
        volumeCursor.handle = noHandle;
    }
    // A file still open, at the end of the set or after an abort, never got
    // its last piece.
    leaveIncomplete();
    if (result < 0) return -1;
    if (isExtract())
        for (std::size_t i = 0; i < options.sourceCount; ++i)
            if (!foundMarks[i]) {
                outf(text::notFound.data(), displayName(options.sources[i]).c_str());
                noteShortfall();
            }
    return 0;
}

}  // namespace tova
