// Input volumes: finding the next volume of a set on the backup drives,
// checking its number and stamp, and the Append walk to the end record.
#include <algorithm>
#include <array>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volume_io.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"

namespace tova {

using volumeio::gaveUp;
using volumeio::isVolumeEntry;
using volumeio::letterOf;
using volumeio::onDrive;
using volumeio::retryOnDiskError;

namespace {

// How each command takes its volumes.
struct CommandWay {
    std::string_view heading;
    bool promptAlways;  // the change prompt before every further volume, even with two drives
    bool check;         // the order and set check
    bool advance;       // the next volume on the next drive
    OpenMode mode;      // read-only where nothing is ever written back
};

const CommandWay& wayOf(CommandKind command) {
    static const CommandWay list{text::listHeading, false, true, false, OpenMode::read};
    static const CommandWay restore{text::restoreHeading, false, true, true, OpenMode::read};
    static const CommandWay extract{text::extractHeading, false, true, true, OpenMode::read};
    static const CommandWay append{text::appendHeading, true, false, false, OpenMode::readWrite};
    static const CommandWay erase{text::deleteHeading, false, true, true, OpenMode::readWrite};
    static const CommandWay undelete{text::undeleteHeading, false, true, true, OpenMode::readWrite};
    static const CommandWay renew{text::renewHeading, false, true, true, OpenMode::readWrite};
    switch (command) {
    case CommandKind::List: return list;
    case CommandKind::Restore: return restore;
    case CommandKind::Extract: return extract;
    case CommandKind::Delete: return erase;
    case CommandKind::Undelete: return undelete;
    case CommandKind::Renew: return renew;
    default: return append;  // the walk to the end record
    }
}

int volumeNumberOf(std::string_view name) {
    int number = 0;
    for (char c : name.substr(name.find('.') + 1)) number = number * 10 + (c - '0');
    return number;
}

// The volume that comes next in the set: its number, and its stamp once the
// set has one.
bool isNextVolume(const FindData& entry) {
    const VolumeCursor& v = volumeCursor;
    return volumeNumberOf(entry.name) == v.volumeNumber + 1 &&
           (v.setDate == 0 || (entry.date == v.setDate && entry.time == v.setTime));
}

// 1 with a volume of the disk in `entry`, 0 when there is none, gaveUp. A disk
// holding several volumes gives the one that comes next in the set, else one
// of the next number (copied without its date: the question follows, and a Y
// reads on from there instead of reading the first volume again), else the
// first in directory order: a set whose volumes were all copied into one
// directory is read through as it was from its floppies.
int findVolume(int drive, FindData& entry) {
    FileSystem& fs = fileSystem();
    volumeCursor.path = onDrive(drive, "\\TOVA*.*");
    FindData first;
    bool haveFirst = false;
    bool firstIsNextNumber = false;
    int found = retryOnDiskError(drive, [&] { return fs.findFirst(volumeCursor.path, attr::all, entry); });
    if (found == gaveUp) return gaveUp;
    while (found == 0) {
        if (isVolumeEntry(entry)) {
            if (isNextVolume(entry)) return 1;
            const bool nextNumber = volumeNumberOf(entry.name) == volumeCursor.volumeNumber + 1;
            if (!haveFirst || (nextNumber && !firstIsNextNumber)) {
                first = entry;
                haveFirst = true;
                firstIsNextNumber = nextNumber;
            }
        }
        diskError.pending = false;
        found = fs.findNext(entry);
        if (found < 0 && diskError.pending) {
            // Past the first volume the disk is still read as if the search
            // had stopped there.
            if (haveFirst) {
                diskError.pending = false;
                break;
            }
            return diskErrorDialogue(drive) < 0 ? gaveUp : 0;
        }
    }
    if (!haveFirst) return 0;
    entry = first;
    return 1;
}

int giveUpReading(const Message& message) {
    errf(msg(message).data(), volumeCursor.path.c_str());
    reportAborted();
    return -1;
}

}  // namespace

int openNextInputVolume() {
    VolumeCursor& v = volumeCursor;
    FileSystem& fs = fileSystem();
    const CommandWay& way = wayOf(options.command);
    const int drive = volumeio::backupDrive();

    if (v.handle != noHandle) {
        // Reading leaves a volume's stamp alone.
        (void)fs.close(v.handle);
        if (stagingFile.currentVolume == v.handle) stagingFile.currentVolume = noHandle;
        v.handle = noHandle;
        if ((options.driveCount == 1 || way.promptAlways) && volumeio::askForDiskChange(drive, true) < 0)
            return -1;
    }

    for (;;) {
        FindData entry;
        int found = findVolume(drive, entry);
        if (found == gaveUp) {
            reportAborted();
            return -1;
        }
        if (found == 0) {
            bell();
            errf(msg(text::volumeNotFound).data(), letterOf(drive));
            if (console().readKey() == 27) return -1;
            errText("\n");
            continue;
        }

        v.path = onDrive(drive, entry.name);
        const bool definesSet = v.setDate == 0;
        if (definesSet) {
            v.setDate = entry.date;
            v.setTime = entry.time;
        }
        const int number = volumeNumberOf(entry.name);
        outf(way.heading.data(), v.path.c_str(), number);
        const DosDate date = unpackDosDate(entry.date);
        const DosTime time = unpackDosTime(entry.time);
        outf(text::backupDateTime.data(), int{date.year}, int{date.month}, int{date.day}, int{time.hour},
             int{time.minute}, int{time.second});

        if (way.check) {
            if (number == v.volumeNumber + 1 && entry.date == v.setDate && entry.time == v.setTime) {
                v.continuous = true;
            } else if (askYesNo(textf(msg(text::confirmDisk).data(), letterOf(drive)), Stream::out, true,
                                " %c\n")) {
                v.continuous = false;
            } else {
                // A disk the user turned down does not define the set.
                if (definesSet) v.setDate = v.setTime = 0;
                if (volumeio::askForDiskChange(drive, false) < 0) return -1;
                continue;
            }
        }
        v.volumeNumber = static_cast<std::int16_t>(number);

        DosHandle opened = retryOnDiskError(drive, [&] { return fs.open(v.path, way.mode); });
        if (opened == gaveUp) {
            reportAborted();
            return -1;
        }
        if (opened < 0) return giveUpReading(text::cantOpenVolume);
        v.handle = opened;
        if (way.advance)
            v.driveIndex = static_cast<std::uint16_t>((v.driveIndex + 1) % std::max<int>(options.driveCount, 1));
        return 0;
    }
}

int seekEndRecord() {
    VolumeCursor& v = volumeCursor;
    FileSystem& fs = fileSystem();
    // The walk's own header and name: the writer's record is never touched.
    BlockHeader header;
    std::array<char, 256> name{};
    for (;;) {
        if (openNextInputVolume() < 0) return -1;
        const std::int32_t size = fs.seek(v.handle, 0, Whence::end);
        if (size < 0 || fs.seek(v.handle, 0, Whence::set) < 0) return giveUpReading(text::cantReadVolume);
        for (;;) {
            const std::int32_t start = fs.seek(v.handle, 0, Whence::current);
            if (start < 0) return giveUpReading(text::cantReadVolume);
            header = BlockHeader{};
            const std::int32_t got = readRecordHeader(v.handle, header, name);
            if (got < 0) return giveUpReading(text::cantReadVolume);
            if (got == 0 || header.kind == Dummy) break;  // on with the next volume
            if (header.kind == End) {
                // A cut end record counts too: it is known by its kind byte.
                if (fs.seek(v.handle, start, Whence::set) < 0) return giveUpReading(text::cantReadVolume);
                ++v.volumeNumber;
                stagingFile.currentVolume = v.handle;
                return 0;
            }
            const std::int32_t fixed = fixedLengthOf(header);
            if (fixed == packedFixedLength && got < packedFixedLength) return giveUpReading(text::cantReadVolume);
            // A header that cannot be sound, or that the volume cuts, ends the
            // volume; so does data that would pass its end.
            if (got < fixed || header.headerLength < fixed + 1 || got < header.headerLength) break;
            const std::int32_t dataStart = start + header.headerLength;
            if (header.dataLength < 0 || header.dataLength > size - dataStart) break;
            if (fs.seek(v.handle, dataStart + header.dataLength, Whence::set) < 0)
                return giveUpReading(text::cantReadVolume);
        }
    }
}

}  // namespace tova
