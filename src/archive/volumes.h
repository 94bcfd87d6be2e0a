// The volumes of a set on the backup drives: writing and rolling over output
// volumes, finding and checking input volumes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archive/record.h"
#include "platform/dos.h"

namespace tova {

struct VolumeCursor {
    DosHandle handle = noHandle;   // the volume, or the temporary file while staging
    std::int16_t volumeNumber = 0; // writing: the next volume's number; reading: the open one's
    std::uint16_t driveIndex = 0;  // index into options.drives
    std::uint16_t setDate = 0;     // the set's identity; 0 = not yet known
    std::uint16_t setTime = 0;
    std::string path;              // e.g. A:TOVAXXXX.012; also the search patterns
    bool continuous = true;        // reading only
    // Writing: the open output volume when this command created it on a disk
    // that held nothing else, so that it began with all of the disk's room.
    DosHandle emptyDiskVolume = noHandle;
    // Writing: a volume where a record in hand was given up, and its header there.
    DosHandle givenUpOn = noHandle;
    std::int32_t givenUpAt = 0;
};

extern VolumeCursor volumeCursor;

// Every command starts with no volume and no temporary file open and the
// set's date and time not yet known: the cursor and the staging file
// (staging.h) back to that start.
void resetVolumeState();

// The highest number a volume's three-digit extension holds.
inline constexpr int lastVolumeNumber = 999;

// Output volumes.
//
// The open output volume of a command is kept in stagingFile.currentVolume
// (staging.h): openNextOutputVolume and seekEndRecord set it to the volume they
// leave open, closeOutputVolume sets it to none. `handle` is that volume too,
// except while the writer points it at the temporary file.

// Stamps and closes the open output volume (if any), asks for the next disk
// (one drive), clears old sets off it, creates the next volume file and makes
// it `handle` and the open output volume. 0, or -1 when the user gave up or the
// volume cannot be made (a line naming it is printed then); the caller prints
// its abort line.
int openNextOutputVolume();
// Stamps the open output volume with the set's date and time and closes it;
// `handle` is none afterwards if it was that volume. -1 when the stamp or the
// close failed (the volume may not carry the set's stamp).
int closeOutputVolume();
// The end record at `handle`'s position, on a new volume when not one byte of
// it fits. 0, or -1 when that roll-over or the write failed, or when not one
// byte of it fits on an empty disk either (a line says so).
int writeEndRecord();

// True when `position` is the start of the open output volume and that volume
// was made on an empty disk: what does not fit there fits on no disk of the drive.
bool atStartOfEmptyDisk(std::int32_t position);
// The line that says the backup drive's disks are too small to hold a record
// header and one byte of data, even when empty. Always -1.
int diskTooSmall();

// A writing command gives up with a record in hand whose header lies at
// `headerPos` of `handle` (the open output volume or the temporary file) with
// `bytesThere` data bytes behind it: the header becomes a 'D' record of those
// bytes, as for a failed write, so that no reader takes them for the file.
// Best effort: the output may be what failed.
void giveUpRecord(DosHandle handle, std::int32_t headerPos, const BlockHeader& header, std::int32_t bytesThere);
// Append and Renew write over the set's end record. When they give up while
// the set's last volume is still open, the set ends again where its whole
// records end (over the record given up there, if any), so that the set stays
// readable and can be appended to. Best effort.
void endSetAfterGivingUp();

// Input volumes.

// Closes `handle` (if open), asks for the next disk as the command's table
// says, finds the next volume, announces and checks it, and opens it: read-only
// for List, Restore and Extract, for reading and writing otherwise. 0, or -1
// when the user gave up or the volume cannot be opened.
int openNextInputVolume();
// The Append walk: from the next input volume to the set's end record, which
// `handle` is left positioned at, as the open output volume; `volumeNumber` is
// then the number of the next new volume. 0, or -1.
int seekEndRecord();

// The result of an operation below whose disk-error dialogue the user ended
// with Exit: the command ends, with its abort line and nothing more.
inline constexpr std::int32_t gaveUpAtDiskError = -2;

// A move of the position of a file of the run on `drive` (a volume, or the
// temporary file) that a disk error does not end: the disk-error dialogue, and
// the move again, until it works or the user gives up. The new position, -1
// when it failed otherwise, or gaveUpAtDiskError.
std::int32_t seekOnDrive(DosHandle handle, std::int32_t offset, Whence whence, int drive);

// The drive of the open volume, from its path.
int volumeDrive();

// One write to an output file of the run (a volume, or the temporary file) on
// `drive`: the count stored, short when the disk is full, or -1. A disk error
// holds the disk-error dialogue and the write is tried again at the same
// position until it works or the user gives up; any other failure prints a
// line naming `path`. -1 means the command ends (its caller prints the abort
// line).
std::int32_t writeOutput(DosHandle handle, std::span<const std::uint8_t> bytes, int drive,
                         std::string_view path);

// The drive number (0 for A:) of a DOS path: its drive letter, else the
// current drive.
int driveOfPath(std::string_view path);

}  // namespace tova
