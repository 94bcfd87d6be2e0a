/*
 * Holds the state of the open volume and carries out moves and writes on a drive, repeating them
 * after a disk error. writeOutput first learns its position through seekOnDrive, and both go
 * through retryOnDiskError, which keeps giving up (-2) apart from other failures (-1). The drive
 * passed along must be the one the handle's file lies on, since the disk-error dialogue is held
 * for it.
 */
#include "archive/volumes.h"

#include <algorithm>

#include "archive/staging.h"
#include "archive/volume_io.h"
#include "archive/volume_messages.h"
#include "run/shift_jis.h"

namespace tova {

VolumeCursor volumeCursor;

// Handles are only forgotten here, not closed, so open files must be closed first. The volume
// number, drive index, path and copy count keep their values.
void resetVolumeState() {
    volumeCursor.setDate = 0;
    volumeCursor.setTime = 0;
    volumeCursor.handle = noHandle;
    volumeCursor.emptyDiskVolume = noHandle;
    volumeCursor.givenUpOn = noHandle;
    stagingFile.handle = noHandle;
    stagingFile.currentVolume = noHandle;
}

namespace volumeio {

int backupDrive() {
    // At least 1, so that the modulo below never divides by zero. The index wraps round the
    // drives: with two of them, index 3 selects entry 1.
    const int count = std::max<int>(options.driveCount, 1);
    return options.drives[static_cast<std::size_t>(volumeCursor.driveIndex % count)];
}

std::string onDrive(int drive, std::string_view rest) {
    std::string path(1, letterOf(drive));
    path += ':';
    path += rest;
    return path;
}

int askForDiskChange(int drive, bool ring) {
    if (ring) bell();
    if (waitForKey(textf(msg(text::changeDisk).data(), letterOf(drive))) < 0) return -1;
    fileSystem().diskChanged(drive);
    return 0;
}

}  // namespace volumeio

int driveOfPath(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        const std::uint8_t letter = upperByte(static_cast<std::uint8_t>(path[0]));
        if (letter >= 'A' && letter <= 'Z') return letter - 'A';
    }
    return fileSystem().currentDrive();
}

int volumeDrive() { return driveOfPath(volumeCursor.path); }

std::int32_t seekOnDrive(DosHandle handle, std::int32_t offset, Whence whence, int drive) {
    return volumeio::retryOnDiskError(drive, [&] { return fileSystem().seek(handle, offset, whence); });
}

std::int32_t writeOutput(DosHandle handle, std::span<const std::uint8_t> bytes, int drive,
                         std::string_view path) {
    FileSystem& fs = fileSystem();
    // A failed write may have moved the position; the retry starts where this one did.
    const std::int32_t start = seekOnDrive(handle, 0, Whence::current, drive);
    if (start == volumeio::gaveUp) return -1;
    bool again = false;
    const std::int32_t stored = volumeio::retryOnDiskError(drive, [&]() -> std::int32_t {
        // Only a repeat moves back: a write begun at 4096 that failed at 4608 starts again at
        // 4096. With no known start (-1) it goes on from wherever the position is.
        if (again && start >= 0 && fs.seek(handle, start, Whence::set) < 0) return -1;
        again = true;
        return fs.write(handle, bytes);
    });
    if (stored >= 0) return stored;
    if (stored != volumeio::gaveUp) errf(msg(text::cantWrite).data(), std::string(path).c_str());
    return -1;
}

}  // namespace tova
