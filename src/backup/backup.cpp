// Backup and Append: the heading and estimate, the set's identity and first
// output, every file of every source through the block writer, and the end of
// the set.
#include "backup/backup.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "backup/append_files.h"
#include "backup/backup_messages.h"
#include "backup/pack_ahead.h"
#include "backup/sources.h"
#include "backup/writer.h"
#include "pack/crc.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova {

namespace {

// The stamp of the last set a Backup of this run began.
struct SetStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
SetStamp lastSetStamp;

// The set's date and time from the clock, the second made even. A set begun
// in the same two-second tick as the run's last one waits for the next tick.
void takeSetStamp() {
    Clock& clock = systemClock();
    LocalTime t;
    SetStamp stamp;
    for (;;) {
        t = clock.now();
        t.second = static_cast<std::uint8_t>(t.second & ~1u);
        stamp.date = packDosDate(t.year, t.month, t.day);
        stamp.time = packDosTime(t.hour, t.minute, t.second);
        if (stamp.date != lastSetStamp.date || stamp.time != lastSetStamp.time) break;
        clock.sleepMilliseconds(100);
    }
    lastSetStamp = stamp;
    volumeCursor.setDate = stamp.date;
    volumeCursor.setTime = stamp.time;
    outf(text::setDateTime.data(), int{t.year}, int{t.month}, int{t.day}, int{t.hour}, int{t.minute},
         int{t.second});
}

int abandonWriting();

int aborted() {
    errText(text::backupAborted);
    return abandonWriting();
}

// The archive bit of a file of an -a run is cleared only once its records are
// on the volumes. With -t a file waits in the temporary file until a copy has
// taken it, so the files staged since the last copy are kept here: each path
// as the bytes it shares with the path before (one byte) and the rest with its
// NUL, then the directory's date, time and size of it. Paths of one directory
// share most of their bytes, so a temporary disk of 100000 small files takes
// a few bytes a file.
class StagedFiles {
public:
    void add(std::string_view path, const FindData& entry) {
        std::size_t shared = 0;
        while (shared < last_.size() && shared < path.size() && shared < 255 && last_[shared] == path[shared])
            ++shared;
        bytes_ += static_cast<char>(shared);
        bytes_.append(path.substr(shared));
        bytes_ += '\0';
        put16(entry.date);
        put16(entry.time);
        const auto size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(entry.size, 0, largestFile));
        put16(static_cast<std::uint16_t>(size));
        put16(static_cast<std::uint16_t>(size >> 16));
        last_.assign(path);
        ++count_;
    }

    // Every file kept, or all but the last one added (it is still in the
    // temporary file): its records are on the volumes, and its bit is
    // cleared unless the file changed since it was read (then the next -a
    // run takes it again).
    void clearBits(bool keepLast = false) {
        std::string path, lastPath;
        FindData lastEntry;
        std::size_t at = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::size_t shared = static_cast<std::uint8_t>(bytes_[at++]);
            const std::size_t end = bytes_.find('\0', at);
            path.resize(shared);
            path.append(bytes_, at, end - at);
            at = end + 1;
            FindData staged;
            staged.date = get16(at);
            staged.time = get16(at + 2);
            staged.size = get16(at + 4) | std::int64_t{get16(at + 6)} << 16;
            at += 8;
            if (keepLast && i + 1 == count_) {
                lastPath = path;
                lastEntry = staged;
                break;
            }
            FindData now;
            if (fileSystem().findFirst(path, attr::all, now) == 0 && now.date == staged.date &&
                now.time == staged.time && now.size == staged.size)
                (void)fileSystem().setFileAttributes(path, static_cast<std::uint8_t>(now.attributes & ~attr::archive));
        }
        bytes_.clear();
        last_.clear();
        count_ = 0;
        if (keepLast && !lastPath.empty()) add(lastPath, lastEntry);
    }

private:
    void put16(std::uint16_t value) {
        bytes_ += static_cast<char>(value & 0xFF);
        bytes_ += static_cast<char>(value >> 8);
    }
    std::uint16_t get16(std::size_t at) const {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[at]) |
                                          static_cast<std::uint8_t>(bytes_[at + 1]) << 8);
    }

    std::string bytes_;
    std::string last_;
    std::size_t count_ = 0;
};

// How the files of the command are packed: with one packer in the writing
// thread, or read and packed ahead by workers.
struct Packing {
    std::unique_ptr<PackerState> packer;
    std::unique_ptr<PackAhead> ahead;
};

// One file into the archive in its turn, and its archive bit after it.
int backUpFile(std::string_view path, const FindData& entry, StagedFiles& staged, PackerState* packer,
               AheadFile* ahead) {
    std::memcpy(filePath.data(), path.data(), path.size());
    filePath[path.size()] = '\0';
    if (prepareFileHeader(entry) != 0) return 0;
    const std::uint32_t copiesBefore = stagingFile.copies;
    const int written = ahead ? writeFileRecords(*ahead) : writeFileRecords(packer);
    if (written < 0) return -1;
    // Only a file now on the volumes counts as backed up.
    if (written != 0 || !options.archiveOnly) return 0;
    if (!options.useTempFile) {
        (void)fileSystem().setFileAttributes(filePath.data(),
                                              static_cast<std::uint8_t>(entry.attributes & ~attr::archive));
        return 0;
    }
    staged.add(path, entry);
    // A copy during this file took every file staged before it; this one
    // too, when it went on straight onto the volumes.
    if (!tempFileHoldsRecords())
        staged.clearBits();
    else if (stagingFile.copies != copiesBefore)
        staged.clearBits(true);
    return 0;
}

class BackupFiles : public SourceVisitor {
public:
    BackupFiles(std::string_view source, StagedFiles& staged, Packing& packing)
        : source_(source), staged_(staged), packing_(packing) {
        report = true;
    }

    void listBuilt(const DirNode& first) override {
        outf(text::listProgress.data(), first.name);
        for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
            outf(text::listDrive.data(), static_cast<char>('A' + options.drives[i]));
        outText("\n");
        diskError.code = 0;
    }

    void listFailed() override {
        errf(msg(text::directoryFailed).data(), source_.c_str());
        noteShortfall();
    }

    int file(std::string_view path, const FindData& entry, bool inList) override {
        (void)inList;
        if (options.archiveOnly && !(entry.attributes & attr::archive)) return 0;
        if (packing_.ahead) return packing_.ahead->add(path, entry, recordCanHold(path, entry, options.pack));
        return backUpFile(path, entry, staged_, packing_.packer.get(), nullptr);
    }

private:
    std::string source_;
    StagedFiles& staged_;
    Packing& packing_;
};

// The searches of the estimate and the walk, kept for each other.
class SearchesKept {
public:
    SearchesKept() { fileSystem().keepSearches(true); }
    ~SearchesKept() { end(); }
    SearchesKept(const SearchesKept&) = delete;
    SearchesKept& operator=(const SearchesKept&) = delete;
    void end() {
        if (std::exchange(on_, false)) fileSystem().keepSearches(false);
    }

private:
    bool on_ = true;
};

// A source that matches something, if only an empty directory.
bool anySourceExists() {
    for (std::size_t i = 0; i < options.sourceCount; ++i) {
        FindData entry;
        if (fileSystem().findFirst(options.sources[i], attr::all, entry) == 0) return true;
    }
    return false;
}

// A writing command (Backup, Append, Renew) ends early: the open output
// volume is stamped and closed, so that the set's last volume keeps the set's
// stamp, and the temporary file is closed and left on its disk. Always -1.
int abandonWriting() {
    if (options.command == CommandKind::Append || options.command == CommandKind::Renew) endSetAfterGivingUp();
    (void)closeOutputVolume();
    if (stagingFile.handle != noHandle) {
        (void)fileSystem().close(stagingFile.handle);
        if (volumeCursor.handle == stagingFile.handle) volumeCursor.handle = noHandle;
        stagingFile.handle = noHandle;
    }
    return -1;
}

// The end of a writing command's set: the last copy of the temporary file, the
// end record, the stamp and close of the last volume. 0, or -1 with the
// command ended as abandonWriting does ("Back up aborted.\n" where the set has
// been reached but cannot be finished).
int finishWriting() {
    if (options.useTempFile && finishStaging() < 0) return abandonWriting();
    if (writeEndRecord() < 0) return aborted();
    // A last volume that may not carry the set's stamp is no finished set.
    const std::string last = volumeCursor.path;
    if (closeOutputVolume() < 0) {
        errf(msg(text::cantWrite).data(), last.c_str());
        return aborted();
    }
    return 0;
}

}  // namespace

void startBackupRun() { lastSetStamp = {}; }

int appendFiles(const std::function<std::string_view()>& nextName) {
    VolumeCursor& v = volumeCursor;
    v.handle = noHandle;
    // With -t the walk to the end record comes with the first copy.
    const int opened = options.useTempFile ? createTempFile() : seekEndRecord();
    if (opened < 0) return abandonWriting();
    if (options.useTempFile) v.handle = stagingFile.handle;

    buildCrcTable();
    blockHeader = BlockHeader{};
    const std::string_view mark = options.pack ? packedMark : plainMark;
    std::memcpy(blockHeader.layoutMark.data(), mark.data(), mark.size());

    const std::unique_ptr<PackerState> packer = options.pack ? packerOnRunBlocks() : nullptr;
    for (std::string_view name = nextName(); !name.empty(); name = nextName()) {
        // An empty file is no copy with a key check of its own.
        if (interruptRequested()) return aborted();
        std::memcpy(filePath.data(), name.data(), name.size());
        filePath[name.size()] = '\0';
        FindData entry;
        // Only a regular file can be archived again; anything else ends the
        // command before a byte is written.
        if (fileSystem().findFirst(name, attr::all, entry) != 0 ||
            (entry.attributes & (attr::directory | attr::label)) != 0) {
            errf(text::renewFileNotFound.data(), displayName(name).c_str());
            return aborted();
        }
        // A path too long for a record, or a file of 2 GB or more, has its
        // line and is passed over.
        if (prepareFileHeader(entry) != 0) continue;
        if (writeFileRecords(packer.get()) < 0) return aborted();
    }
    return finishWriting();
}

int backupCommand() {
    VolumeCursor& v = volumeCursor;
    const bool append = options.command == CommandKind::Append;
    v.handle = noHandle;
    const std::int64_t started = systemClock().seconds();

    outText(append ? text::appendStart : text::backupStart);
    outText("\n");
    // The walk over the sources finds what the estimate found: each
    // directory is read once for both.
    SearchesKept kept;
    if (estimateBackupSize() < 0) {
        // Nothing is begun: the command's abort line, as when it is broken
        // off at its first disk.
        if (append)
            reportAborted();
        else
            errText(text::backupAborted);
        return -1;
    }
    // With nothing to save, no old volume is asked about or deleted and the
    // set to append to stays as it was.
    if (!anySourceExists()) {
        for (std::size_t i = 0; i < options.sourceCount; ++i)
            errf(msg(text::notExist).data(), options.sources[i].c_str());
        errText(msg(text::nothingToBackUp));
        return -1;
    }
    v.driveIndex = 0;
    int opened;
    if (append) {
        v.volumeNumber = static_cast<std::int16_t>(options.firstVolume - 1);
        // With -t the walk to the end record comes with the first copy.
        opened = options.useTempFile ? createTempFile() : seekEndRecord();
    } else {
        v.volumeNumber = options.firstVolume;
        takeSetStamp();
        opened = options.useTempFile ? createTempFile() : openNextOutputVolume();
    }
    if (opened < 0) return abandonWriting();
    if (options.useTempFile) v.handle = stagingFile.handle;

    buildCrcTable();
    const std::string_view mark = options.pack ? packedMark : plainMark;
    std::memcpy(blockHeader.layoutMark.data(), mark.data(), mark.size());

    StagedFiles staged;
    Packing packing;
    if (options.pack && platform().packingThreads > 1) {
        packing.ahead = std::make_unique<PackAhead>(platform().packingThreads, [&](AheadFile& file) {
            return backUpFile(file.path(), file.entry(), staged, nullptr, &file);
        });
        if (packing.ahead->workers() == 0) packing.ahead.reset();
    }
    if (options.pack && !packing.ahead) packing.packer = packerOnRunBlocks();
    for (std::size_t i = 0; i < options.sourceCount; ++i) {
        const std::string& source = options.sources[i];
        BackupFiles files(source, staged, packing);
        int walked = walkSource(source, files);
        // The files walked ahead have their turns before the source's last word.
        if (walked >= 0 && packing.ahead && packing.ahead->drain() < 0) walked = -1;
        if (walked < 0) {
            packing.ahead.reset();
            return aborted();
        }
        if (walked == 1) {
            errf(msg(text::notExist).data(), source.c_str());
            noteShortfall();
        }
    }

    packing.ahead.reset();
    kept.end();
    const std::uint32_t copiesBefore = stagingFile.copies;
    const int finished = finishWriting();
    if (stagingFile.copies != copiesBefore) staged.clearBits();
    if (finished < 0) return -1;

    const std::int64_t elapsed = systemClock().seconds() - started;
    outf(text::backupTime.data(), static_cast<long long>(elapsed / 3600), static_cast<long long>(elapsed / 60 % 60),
         static_cast<long long>(elapsed % 60));
    return 0;
}

}  // namespace tova
