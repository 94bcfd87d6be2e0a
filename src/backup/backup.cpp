// Backup and Append: the heading and estimate, the set's identity and first
// output, every file of every source through the block writer, and the end of
// the set.
#include "backup/backup.h"

#include <cstring>
#include <string>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "backup/backup_messages.h"
#include "backup/sources.h"
#include "backup/writer.h"
#include "front/dialogue.h"
#include "front/options.h"
#include "pack/crc.h"

namespace tova {

SetStamp lastSetStamp;

namespace {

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

int aborted() {
    errText(text::backupAborted);
    return abandonWriting();
}

class BackupFiles : public SourceVisitor {
public:
    explicit BackupFiles(std::string_view source) : source_(source) { report = true; }

    void listBuilt(const DirNode& first) override {
        outf(text::listProgress.data(), first.name);
        for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i)
            outf(text::listDrive.data(), static_cast<char>('A' + options.drives[i]));
        outText("\n");
        diskError.code = 0;
    }

    void listFailed() override { errf(msg(text::directoryFailed).data(), source_.c_str()); }

    int file(std::string_view path, const FindData& entry, bool inList) override {
        (void)inList;
        if (options.archiveOnly && !(entry.attributes & attr::archive)) return 0;
        std::memcpy(filePath.data(), path.data(), path.size());
        filePath[path.size()] = '\0';
        if (prepareFileHeader(entry) != 0) return 0;
        const int written = writeFileRecords();
        if (written < 0) return -1;
        // Only a file now in the archive counts as backed up.
        if (written == 0 && options.archiveOnly)
            (void)fileSystem().setFileAttributes(filePath.data(),
                                                  static_cast<std::uint8_t>(entry.attributes & ~attr::archive));
        return 0;
    }

private:
    std::string source_;
};

}  // namespace

int abandonWriting() {
    (void)closeOutputVolume();
    if (stagingFile.handle != noHandle) {
        (void)fileSystem().close(stagingFile.handle);
        if (volumeCursor.handle == stagingFile.handle) volumeCursor.handle = noHandle;
        stagingFile.handle = noHandle;
    }
    return -1;
}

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

int backupCommand() {
    VolumeCursor& v = volumeCursor;
    const bool append = options.command == CommandKind::Append;
    v.handle = noHandle;
    const std::int64_t started = systemClock().seconds();

    outText(append ? text::appendStart : text::backupStart);
    outText("\n");
    estimateBackupSize();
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

    for (std::size_t i = 0; i < options.sourceCount; ++i) {
        const std::string& source = options.sources[i];
        BackupFiles files(source);
        const int walked = walkSource(source, files);
        if (walked < 0) return aborted();
        if (walked == 1) errf(msg(text::notExist).data(), source.c_str());
    }

    if (finishWriting() < 0) return -1;

    const std::int64_t elapsed = systemClock().seconds() - started;
    outf(text::backupTime.data(), static_cast<long long>(elapsed / 3600), static_cast<long long>(elapsed / 60 % 60),
         static_cast<long long>(elapsed % 60));
    return 0;
}

}  // namespace tova
