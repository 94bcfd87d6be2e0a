// Restore and Extract: every live file of a set, or the files named on the
// command line, back to the hard disk with their date, time and attributes,
// across as many volumes as the set has; and the pieces of it that List,
// Delete, Undelete and Renew use too.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pack/unpacker.h"
#include "platform/dos.h"
#include "run/options.h"

namespace tova {

// The file being rebuilt; none between files.
extern DosHandle restoreOutput;
// Every command starts with no file being rebuilt.
void resetRestoreOutput();
// One mark for each entry of options.sources: a file it named has been
// completed (Extract), or marked (Delete, Undelete).
extern std::array<bool, maxSources> foundMarks;
// Whether every entry of options.sources has its mark.
bool everyNameFound();

// A run begins: no file of it is kept from the temporary names yet.
void startRestoreRun();

// The Restore and Extract command. 0 when the set was read to its end record
// (Extract: or every name was found), -1 on failure or abort.
int restoreCommand();
// Walks the records of the open input volume from its position. 1 at the end
// record (Extract: or when every name is found), 0 when the volume's content
// has ended and the next volume is wanted, -1 on failure or abort.
int restoreVolume();

// Makes the directories along `path` (none right after a colon) and creates
// the file, emptied, for writing: its handle, or -1. (A restore writes each
// file under a temporary name beside it and gives it its name when whole.)
DosHandle createOutputFile(std::string_view path);
// One step of a record's data as Restore takes it, from the volume at
// `handle` (at the first byte not yet taken) into `buffer`, the copy buffer:
// unpacked with `unpacker` where one is given, else copied as it stands, and
// folded into runningCrc either way. `remainingData`, the record's bytes not
// yet taken, and `remainingOriginal`, the file's bytes still to come by its
// announced size, are brought down by what the step took and produced; with
// none of the size left while data remains, the data bounds the step. A
// step that takes nothing met the end of the volume or a failed read.
struct DataStep {
    std::int32_t produced = 0;  // bytes into `buffer`
    std::int32_t consumed = 0;  // bytes of the record taken
};
DataStep takeDataStep(UnpackerState* unpacker, DosHandle handle, std::span<std::uint8_t> buffer,
                      std::int32_t& remainingData, std::int32_t& remainingOriginal);

// Applies the first -x rule whose `from` occurs in the NUL-terminated path, to
// its first occurrence, in place. 0, or -1 (the path unchanged) when the
// result would pass 255 bytes.
int applyRenameRules(std::span<char, 256> path);

// The date and time of `path` on the disk against a record's: 1 when the disk
// file is newer, 0 when both are the same, -1 when there is no such file or the
// archived copy is newer. Hidden, system and read-only files and directories
// count as found.
int compareWithDiskFile(std::string_view path, std::uint16_t date, std::uint16_t time);

// Where the last component of an archived name begins.
enum class LastBackslash : std::uint8_t {
    anyByte,   // the last 0x5C byte, whatever character it is part of (Extract)
    shiftJis,  // the last one that is not the second byte of a double-byte character
               // (Delete, Undelete)
};
// The index of the first entry of options.sources that names the archived
// name, or -1. An entry with a drive ("C:...") must equal the whole name, any
// other the last component; single-byte letters compare without regard to case,
// every other byte exactly; there are no wildcards.
int matchSourceName(std::string_view archived, LastBackslash rule);

}  // namespace tova
