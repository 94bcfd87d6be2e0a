// Input volumes: finding the next volume of a set on the backup drives,
// checking its number and stamp, and the Append walk to the end record.
#include <algorithm>
#include <array>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volume_io.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "archive/walk.h"
#include "run/blocks.h"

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

// The volume that comes next in the set: its number, and its stamp once the
// set has one.
bool isNextVolume(const FindData& entry) {
    const VolumeCursor& v = volumeCursor;
    return volumeNumberOf(entry.name) == v.volumeNumber + 1 &&
           (v.setDate == 0 || (entry.date == v.setDate && entry.time == v.setTime));
}

// How near a volume found on the disk comes to the one wanted; lower is nearer.
int nearness(const FindData& entry) {
    const VolumeCursor& v = volumeCursor;
    const int number = volumeNumberOf(entry.name);
    if (number == v.volumeNumber + 1) return 0;
    if (number > v.volumeNumber + 1)
        return v.setDate == 0 || (entry.date == v.setDate && entry.time == v.setTime) ? 1 : 2;
    return 3;
}

// 1 with a volume of the disk in `entry`, 0 when there is none, gaveUp. A disk
// holding several volumes gives the one that comes next in the set, else one
// of the next number (copied without its date: the question follows, and a Y
// reads on from there instead of reading the first volume again), else the
// lowest-numbered one above the volume just read, of the set before any other
// (a volume missing in the middle: a Y reads on after the gap), else the
// first in directory order: a set whose volumes were all copied into one
// directory is read through as it was from its floppies.
int findVolume(int drive, FindData& entry) {
    FileSystem& fs = fileSystem();
    volumeCursor.path = onDrive(drive, "\\TOVA*.*");
    FindData best;
    int bestNearness = 4;
    int found = retryOnDiskError(drive, [&] { return fs.findFirst(volumeCursor.path, attr::all, entry); });
    if (found == gaveUp) return gaveUp;
    while (found == 0) {
        if (isVolumeEntry(entry)) {
            if (isNextVolume(entry)) return 1;
            const int near = nearness(entry);
            if (near < bestNearness ||
                (near == bestNearness && near < 3 && volumeNumberOf(entry.name) < volumeNumberOf(best.name))) {
                best = entry;
                bestNearness = near;
            }
        }
        diskError.pending = false;
        found = fs.findNext(entry);
        if (found < 0 && diskError.pending) {
            // Past the first volume the disk is still read as if the search
            // had stopped there.
            if (bestNearness < 4) {
                diskError.pending = false;
                break;
            }
            return diskErrorDialogue(drive) < 0 ? gaveUp : 0;
        }
    }
    if (bestNearness == 4) return 0;
    entry = best;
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
            if (takeKey() == escKey) return -1;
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
    // The walk's own header and name: the writer's record is never touched.
    BlockHeader header;
    std::array<char, 256> name{};
    for (;;) {
        if (openNextInputVolume() < 0) return -1;
        RecordWalk walk;
        // Inside a staging copy the copy buffer may hold the rest of a chunk
        // that the writer has still to write: a scan of damage looks through
        // the staging buffer, free until the copy moves data.
        if (stagingFile.handle != noHandle) walk.scanWindow = blocks.stagingBuffer;
        const int walked = walkVolumeRecords(
            walk, header, name, [] { return RecordTaken::passedOver; },
            [&] {
                // A packed header that the volume cuts is no place to go on from.
                if (walk.headerRead > 0 && header.kind != Dummy && fixedLengthOf(header) == packedFixedLength &&
                    walk.headerRead < packedFixedLength)
                    return giveUpReading(text::cantReadVolume);
                return 0;  // on with the next volume
            });
        if (walked < 0) return -1;
        if (walked == 0) continue;
        // At the end record; a cut one counts too: it is known by its kind byte.
        const std::int32_t at = seekOnDrive(v.handle, walk.start, Whence::set, volumeDrive());
        if (at < 0) {
            if (at != gaveUp) errf(msg(text::cantReadVolume).data(), v.path.c_str());
            reportAborted();
            return -1;
        }
        ++v.volumeNumber;
        stagingFile.currentVolume = v.handle;
        // The volume keeps the set's stamp through every write to come,
        // so that a run ended before the close leaves it there.
        (void)fileSystem().setFileDateTime(v.handle, v.setDate, v.setTime);
        return 0;
    }
}

}  // namespace tova
