// What the volume and staging code shares inside the archive folder: the
// backup drive in use, and the retry of a DOS operation after a disk error.
#pragma once

#include <string>

#include "archive/record.h"
#include "archive/volumes.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova::volumeio {

// The drive number at `driveIndex` in the drives of the options, and its letter.
int backupDrive();
inline char letterOf(int drive) { return static_cast<char>('A' + drive); }

// Drive letter + ":" + rest.
std::string onDrive(int drive, std::string_view rest);

// Only files of the DOS shape of a volume name are volumes; directories and
// labels never are.
inline bool isVolumeEntry(const FindData& entry) {
    return (entry.attributes & (attr::directory | attr::label)) == 0 && isVolumeName(entry.name);
}

inline constexpr int gaveUp = gaveUpAtDiskError;

// Runs `operation` (a result below 0 is a failure) until it succeeds or fails
// without a disk error. A disk error holds the disk-error dialogue for `drive`:
// Retry runs the operation again, Exit gives `gaveUp`. Otherwise the result.
template <class Operation>
auto retryOnDiskError(int drive, Operation operation) -> decltype(operation()) {
    for (;;) {
        // A disk error flagged by an earlier call that nobody asked about is
        // not this operation's.
        diskError.pending = false;
        auto result = operation();
        if (result >= 0 || !diskError.pending) return result;
        if (diskErrorDialogue(drive) < 0) return gaveUp;
    }
}

// The prompt "Change backup disk in [%c:] and hit any key." for `drive`, after
// the bell when `ring` is set; for any key but ESC the platform hears that the
// disk in that drive was changed. 0, or -1 for ESC.
int askForDiskChange(int drive, bool ring);

}  // namespace tova::volumeio
