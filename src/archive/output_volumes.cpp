// Output volumes: closing and stamping the full one, the next disk, clearing
// old sets off it, creating the next volume file; the end record.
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

enum class DiskState { clear, alreadyInSet, gaveUp };

// Steps through every entry of the disk in `drive`: a volume of this set means
// the disk was not changed; any other volume is offered for deletion (deleted
// without a question under -d). Directories, labels and other names are left,
// and `othersLeft` tells whether anything is.
DiskState clearOldVolumes(int drive, bool& othersLeft) {
    FileSystem& fs = fileSystem();
    VolumeCursor& v = volumeCursor;
    for (;;) {
        othersLeft = false;
        v.path = onDrive(drive, "\\*.*");
        FindData entry;
        int found = retryOnDiskError(drive, [&] { return fs.findFirst(v.path, attr::all, entry); });
        if (found == gaveUp) return DiskState::gaveUp;
        bool restart = false;
        while (found == 0 && !restart) {
            if (isVolumeEntry(entry)) {
                if (entry.date == v.setDate && entry.time == v.setTime) return DiskState::alreadyInSet;
                v.path = onDrive(drive, entry.name);
                bool remove = !options.confirmDelete ||
                              askYesNo(textf(msg(text::deleteOld).data(), v.path.c_str()), Stream::out,
                                       true, " %c\n");
                if (!remove || fs.remove(v.path) != 0) othersLeft = true;
            } else {
                othersLeft = true;
            }
            diskError.pending = false;
            found = fs.findNext(entry);
            if (found < 0 && diskError.pending) {
                // The listing broke off: look at the disk again from its start.
                if (diskErrorDialogue(drive) < 0) return DiskState::gaveUp;
                restart = true;
            }
        }
        if (!restart) return DiskState::clear;
    }
}

// 1 when an entry of exactly that name exists, 0 when not, gaveUp.
int entryExists(int drive, const std::string& path) {
    FileSystem& fs = fileSystem();
    FindData entry;
    int found = retryOnDiskError(drive, [&] { return fs.findFirst(path, attr::all, entry); });
    if (found == gaveUp) return gaveUp;
    if (found == 0) return 1;
    // A search that failed is no proof that the name is free: the create that
    // follows would truncate a file kept there. A file that opens is there.
    const DosHandle there = retryOnDiskError(drive, [&] { return fs.open(path, OpenMode::read, false); });
    if (there == gaveUp) return gaveUp;
    if (there < 0) return 0;
    (void)fs.close(there);
    return 1;
}

// An entry that holds the new volume's name (an old volume kept with N) goes to
// the name with 'A', 'B', ... in place of the first extension character. 0, or
// -1 after a line naming it when it cannot be moved.
int moveAside(int drive) {
    const std::string& path = volumeCursor.path;
    int exists = entryExists(drive, path);
    if (exists == gaveUp) return -1;
    if (exists == 0) return 0;
    std::string aside = path;
    const std::size_t first = aside.rfind('.') + 1;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        aside[first] = letter;
        int taken = entryExists(drive, aside);
        if (taken == gaveUp) return -1;
        if (taken) continue;
        int moved = retryOnDiskError(drive, [&] { return fileSystem().rename(path, aside); });
        if (moved == gaveUp) return -1;
        if (moved == 0) return 0;
        break;
    }
    // Creating the volume now would truncate the file the user chose to keep.
    errf(msg(text::cantMoveAside).data(), path.c_str());
    return -1;
}

}  // namespace

int openNextOutputVolume() {
    VolumeCursor& v = volumeCursor;
    int drive = volumeio::backupDrive();

    const bool previous = stagingFile.currentVolume != noHandle;
    if (previous) (void)closeOutputVolume();
    // A run broken off begins no volume (and clears no old set off a disk),
    // as when the user gives up at the disk change.
    if (interruptRequested()) return -1;
    // A number past the three digits would make a name that no reader takes.
    if (v.volumeNumber < 0 || v.volumeNumber > lastVolumeNumber) {
        errf(msg(text::volumeNumberTooHigh).data(), int{v.volumeNumber});
        return -1;
    }
    // With two drives the next volume goes to the other drive unasked.
    if (previous && options.driveCount == 1 && volumeio::askForDiskChange(drive, true) < 0) return -1;

    bool othersLeft = false;
    for (;;) {
        DiskState state = clearOldVolumes(drive, othersLeft);
        if (state == DiskState::gaveUp) return -1;
        if (state == DiskState::clear) break;
        bell();
        errf(msg(text::alreadyExists).data(), letterOf(drive));
        if (volumeio::askForDiskChange(drive, false) < 0) return -1;
    }

    v.path = onDrive(drive, volumeFileName(options.volumeName.data(), v.volumeNumber));
    outf(text::backupDiskNo.data(), int{v.volumeNumber}, v.path.c_str());
    if (moveAside(drive) < 0) return -1;

    DosHandle created = retryOnDiskError(drive, [&] { return fileSystem().create(v.path, OpenMode::write); });
    if (created < 0) {
        if (created != gaveUp) errf(msg(text::cantCreateVolume).data(), v.path.c_str());
        return -1;
    }
    v.handle = created;
    stagingFile.currentVolume = created;
    v.emptyDiskVolume = othersLeft ? noHandle : created;
    v.driveIndex = static_cast<std::uint16_t>((v.driveIndex + 1) % std::max<int>(options.driveCount, 1));
    ++v.volumeNumber;
    return 0;
}

int closeOutputVolume() {
    VolumeCursor& v = volumeCursor;
    const DosHandle volume = stagingFile.currentVolume;
    if (volume == noHandle) return 0;
    FileSystem& fs = fileSystem();
    int result = fs.setFileDateTime(volume, v.setDate, v.setTime);
    if (fs.close(volume) < 0) result = -1;
    stagingFile.currentVolume = noHandle;
    if (v.handle == volume) v.handle = noHandle;
    if (v.emptyDiskVolume == volume) v.emptyDiskVolume = noHandle;
    if (v.givenUpOn == volume) v.givenUpOn = noHandle;
    return result < 0 ? -1 : 0;
}

int writeEndRecord() {
    VolumeCursor& v = volumeCursor;
    // Only a volume that is open can be full.
    if (v.handle == noHandle) return -1;
    makeEndRecord(blockHeader);
    std::array<std::uint8_t, packedFixedLength> bytes{};
    encodeFixedPart(blockHeader, bytes);
    const auto record = std::span<const std::uint8_t>(bytes).first(plainFixedLength);

    std::int32_t stored = writeOutput(v.handle, record, driveOfPath(v.path), v.path);
    if (stored < 0) return -1;
    if (stored == 0) {
        // Not one byte fitted: the end record gets a volume of its own.
        if (openNextOutputVolume() < 0) return -1;
        stored = writeOutput(v.handle, record, driveOfPath(v.path), v.path);
        // A set without its end record is no finished set.
        if (stored == 0 && atStartOfEmptyDisk(0)) return diskTooSmall();
    }
    return 0;
}

bool atStartOfEmptyDisk(std::int32_t position) {
    const VolumeCursor& v = volumeCursor;
    return position == 0 && v.emptyDiskVolume != noHandle && v.emptyDiskVolume == stagingFile.currentVolume &&
           v.handle == v.emptyDiskVolume;
}

int diskTooSmall() {
    errf(msg(text::diskTooSmall).data(), letterOf(driveOfPath(volumeCursor.path)));
    return -1;
}

void giveUpRecord(DosHandle handle, std::int32_t headerPos, const BlockHeader& header, std::int32_t bytesThere) {
    FileSystem& fs = fileSystem();
    if (handle == noHandle || fs.seek(handle, headerPos, Whence::set) < 0) return;
    BlockHeader dead = header;
    dead.kind = Dummy;
    dead.dataLength = bytesThere;
    std::array<std::uint8_t, packedFixedLength> bytes{};
    encodeFixedPart(dead, bytes);
    (void)fs.write(handle, std::span<const std::uint8_t>(bytes).first(fixedLengthOf(dead)));
    if (handle == stagingFile.currentVolume) {
        volumeCursor.givenUpOn = handle;
        volumeCursor.givenUpAt = headerPos;
    }
}

void endSetAfterGivingUp() {
    VolumeCursor& v = volumeCursor;
    FileSystem& fs = fileSystem();
    const DosHandle volume = stagingFile.currentVolume;
    if (volume == noHandle) return;
    // Where the whole records end: the record given up here, else the end of
    // what was written (the temporary file holds the rest).
    const std::int32_t at =
        v.givenUpOn == volume ? fs.seek(volume, v.givenUpAt, Whence::set) : fs.seek(volume, 0, Whence::current);
    if (at < 0) return;
    BlockHeader end = blockHeader;
    makeEndRecord(end);
    std::array<std::uint8_t, packedFixedLength> bytes{};
    encodeFixedPart(end, bytes);
    const auto record = std::span<const std::uint8_t>(bytes).first(plainFixedLength);
    // Nothing written over the old end record yet: it stays as it is.
    std::array<std::uint8_t, plainFixedLength> there{};
    if (fs.read(volume, there) == plainFixedLength && there[0] == End &&
        std::equal(there.begin() + 7, there.end(), record.begin() + 7))
        return;
    if (fs.seek(volume, at, Whence::set) != at) return;
    (void)fs.write(volume, record);
}

}  // namespace tova
