// The file block writer: one file into the archive, behind a record header,
// stored or packed, cut into pieces wherever a volume fills. Backup, Append and
// Renew call it once for every file they archive.
#pragma once

#include <cstddef>

#include "platform/dos.h"

namespace tova {

// The longest name a record can hold: its header length must fit in one byte.
inline constexpr std::size_t longestRecordName(bool packed) { return packed ? 231 : 236; }
// The largest file the record's 32-bit signed sizes describe.
inline constexpr std::int64_t largestFile = 0x7FFFFFFF;

// Fills the shared BlockHeader for the file named in filePath from its
// directory entry: kind 'S', headerLength, dataLength, attributes, time, date,
// and in the packed layout originalSize (layoutMark is the command's). 0, or 1
// when the file cannot be archived (a path too long for a record, or a file
// of 2 GB or more): a line naming it is printed, and nothing is written.
int prepareFileHeader(const FindData& entry);

// Writes the file named in filePath, with the header prepared in BlockHeader,
// to the current output (the temporary file with -t, else the open volume).
// 0 when the whole file is in the archive; -1 when it is not (the file could
// not be opened or read, an output failed, or the user gave up) and the caller
// prints "Back up aborted.\n"; 1 when filePath is too long for a record (a line
// names it, nothing is written).
//
// Afterwards BlockHeader holds the last piece's final values, `handle` of the
// VolumeCursor is the output the next record goes to (the temporary file, or
// the current volume when -t is off or a copy happened during this file; with
// -t a fresh temporary file is then open), and outputFull is lowered.
int writeFileRecords();

}  // namespace tova
